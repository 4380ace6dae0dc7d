/*
 * Checks a converted table against the table it came from by walking both sets of live records in
 * physical order and pairing them by physical record number. Each mismatch in field definitions,
 * record identifiers or values becomes either an explained change, when a conversion rule or the
 * repair's log accounts for it, or a difference. CompareTables produces a TCompareResult with
 * status 0 (no differences), 1 (differences) or 2 (unreadable or unsuitable input); CompareReport
 * and PrintCompare turn it into lines. CompareFolders pairs tables by name, and RunCompare chooses
 * between the table and folder forms and combines the statuses.
 */
#include "tools/table_compare.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <set>

#include "components/earlier_typed_reader.h"
#include "components/table_inspector.h"
#include "components/typed_table_reader.h"
#include "engine/upgrade/legacy_format.h"
#include "platform/collation.h"
#include "support/field_types.h"
#include "support/file_names.h"
#include "tools/tool_common.h"

namespace zeprim::tool {

namespace fs = std::filesystem;

namespace {

// How many differences are listed before the count.
constexpr int kShownDifferences = 10;
// How many of the conversion's documented changes are listed.
constexpr size_t kShownExplained = 20;
// Field names hold at most this many characters; a longer new name is cut.
constexpr size_t kNameRoom = 60;

// Values are equal when they are the same value of the same kind: doubles
// bit for bit, decimals by digits and scale, texts and BLOBs by bytes. A
// value that cannot be read equals nothing.
bool SameValue(const TTypedValue& a, const TTypedValue& b) {
  // A NULL and an integer zero, for example, are different because their kinds differ.
  if (a.Kind != b.Kind) return false;
  switch (a.Kind) {
    case TValueKind::kNull:
      return true;
    case TValueKind::kUnreadable:
      return false;
    case TValueKind::kFloat:
    case TValueKind::kTimestamp:
      // Because the bytes are compared, -0.0 and 0.0 differ, while two NaNs with identical bits
      // are equal.
      return std::memcmp(&a.Float, &b.Float, sizeof a.Float) == 0;
    case TValueKind::kDecimal:
      return a.Decimal == b.Decimal;
    case TValueKind::kText:
    case TValueKind::kBytes:
      return a.Bytes == b.Bytes;
    default:
      // Every other kind, such as integers, booleans, dates and times, compares by Integer alone.
      return a.Integer == b.Integer;
  }
}

// Either side of a comparison: the live records in physical order.
class TRecordSource {
 public:
  // The virtual destructor lets the unique_ptr in CompareTables destroy either concrete reader.
  virtual ~TRecordSource() = default;
  virtual bool Next() = 0;
  virtual const TTypedRecord& Record() const = 0;
};

class TCurrentSource : public TRecordSource {
 public:
  TCurrentSource(const std::string& folder, const std::string& name, const TPasswordSource& p)
      : reader_(folder, name, p) {}
  bool Next() override { return reader_.Next(); }
  const TTypedRecord& Record() const override { return reader_.Record(); }
  // The table's field definitions are read through here to get the first side's names and types.
  const TTypedTableReader& Reader() const { return reader_; }

 private:
  TTypedTableReader reader_;
};

class TEarlierSource : public TRecordSource {
 public:
  explicit TEarlierSource(const TInspectedTable& info) : reader_(info) {}
  bool Next() override { return reader_.Next(); }
  const TTypedRecord& Record() const override { return reader_.Record(); }
  // Supplies the earlier table's field names, field types and renumbered-record flags before
  // reading starts.
  TEarlierTypedReader& Reader() { return reader_; }

 private:
  TEarlierTypedReader reader_;
};

// A failure of the earlier side met while both are read.
struct TOldReadError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct TSide {
  std::string Folder, Name;
};

// A folder, or an argument that names no data file, sets error and yields nothing.
std::optional<TSide> Locate(const std::string& arg, std::string& error) {
  std::optional<TTableArg> ta = ParseTableArg(arg);
  if (!ta || ta->DataFile.empty()) {
    error = arg + ": no such table (give its data file or its name with its folder)";
    return std::nullopt;
  }
  return TSide{ta->Folder, ta->Name};
}

// What the repair's log says it did to physical records and field names.
struct TRepairMends {
  std::set<uint32_t> Deleted, Renumbered, Blobs;
  std::vector<std::string> NameLines;  // the lines of renamed fields
};

TRepairMends ReadRepairLog(const std::vector<std::string>& lines) {
  // The regex is static, so it is compiled once for all calls.
  static const std::regex record("physical record # ([0-9]+)");
  TRepairMends m;
  for (const std::string& line : lines) {
    // Name lines are kept whole and need no record number, unlike the lines below.
    if (line.rfind("Invalid field name", 0) == 0 ||
        line.find("is a reserved field name") != std::string::npos) {
      m.NameLines.push_back(line);
      continue;
    }
    std::smatch match;
    // Only lines that contain "error fixed" and a "physical record # N" count. For example, a line
    // that begins "Record ID " and contains both puts N into Renumbered.
    if (line.find("error fixed") == std::string::npos || !std::regex_search(line, match, record))
      continue;
    const uint32_t n = static_cast<uint32_t>(std::stoul(match[1].str()));
    // The tests run in order, so a deleted record is never also counted as renumbered or mended.
    if (line.find("physical record deleted") != std::string::npos)
      m.Deleted.insert(n);
    else if (line.rfind("Record ID ", 0) == 0)
      m.Renumbered.insert(n);
    else if (line.find("BLOB") != std::string::npos)
      m.Blobs.insert(n);
  }
  return m;
}

// True when cut equals full or is full cut to the room of a field name.
bool SameOrCut(const std::string& cut, const std::string& full) {
  if (cut == full) return true;
  // For example, a 70-character full name matches its first 58 characters but not its first 40; a
  // full name of 60 characters or fewer must match exactly.
  return full.size() > kNameRoom && full.compare(0, cut.size(), cut) == 0 &&
         Utf8Length(cut) >= kNameRoom - 3;
}

// Why the conversion renamed field number (from 1) from old to renamed,
// when a rule of the upgrade or the repair gives that name: a reserved
// name, a name that cannot start as it does, a duplicate of an earlier
// field's name, a blank name. Empty when no rule does.
std::string RenameRule(const std::vector<std::string>& oldNames, size_t i,
                       const std::string& renamed) {
  const std::string& old = oldNames[i];
  const std::string number = std::to_string(i + 1);
  // This catches an empty name as well, which keeps the old[0] read below in range. Blank field 3
  // is explained only when it became "Repaired_Fld3".
  if (old.find_first_not_of(' ') == std::string::npos)
    return renamed == "Repaired_Fld" + number ? "a blank name" : "";
  // The expected new name is the old one with a leading underscore, so "RecordID" becomes
  // "_RecordID", possibly cut to the name room.
  if ((SameName(old, "RecordID") || SameName(old, "RecordHash")) && SameOrCut(renamed, "_" + old))
    return "a reserved name";
  const unsigned char first = static_cast<unsigned char>(old[0]);
  // isalpha decides ASCII letters; any byte of 0x80 or above counts as a valid start, so "1st" is
  // expected as "_1st" and "Émile" is kept.
  const bool validStart = first == '_' || std::isalpha(first) || first >= 0x80;
  if (!validStart && SameOrCut(renamed, "_" + old))
    return "a name cannot start with '" + old.substr(0, 1) + "'";
  // A duplicate of an earlier field gets "_", its own number and the base name. Field 4 named
  // "Total", after field 2 named "Total", should become "_4Total", and "9x" should become "_4_9x".
  for (size_t j = 0; j < i; ++j) {
    if (!SameName(oldNames[j], old)) continue;
    const std::string base = validStart ? old : "_" + old;
    if (SameOrCut(renamed, "_" + number + base))
      return "the name of field " + std::to_string(j + 1);
  }
  return std::string();
}

// The repair's log line about the field's name, if the log has one.
bool Logged(const std::vector<std::string>& lines, const std::string& old) {
  // This only changes the explanation's wording and never decides whether a rename is explained.
  for (const std::string& line : lines)
    if (line.find("for field " + old + " ") != std::string::npos ||
        line.find("'" + old + "'") != std::string::npos)
      return true;
  return false;
}

}  // namespace

TCompareResult CompareTables(const std::string& oldArg, const std::string& newArg,
                             const std::vector<std::string>& passwords,
                             const std::vector<std::string>& repairLog) {
  TCompareResult res;
  // Returns a copy of res with the status and error set, so the table name gathered so far goes
  // with the failure.
  auto fail = [&](int status, const std::string& error) {
    res.Status = status;
    res.Error = error;
    return res;
  };
  std::string error;
  std::optional<TSide> oldSide = Locate(oldArg, error);
  if (!oldSide) return fail(2, error);
  std::optional<TSide> newSide = Locate(newArg, error);
  if (!newSide) return fail(2, error);
  res.Table = newSide->Name;
  TPasswordSource source{passwords};
  TInspectedTable oldInfo = InspectTableUtf8(oldSide->Folder, oldSide->Name, source);
  TInspectedTable newInfo = InspectTableUtf8(newSide->Folder, newSide->Name, source);
  // From here on, reports name the table as the inspection reports it rather than as the argument
  // spelled it.
  res.Table = newInfo.Name;
  // The first side may be an earlier or a current table; the second must be current.
  const bool oldEarlier = IsLegacyVersion(oldInfo.Version);
  if (!oldEarlier && oldInfo.Version != kCurrentTableVersion)
    return fail(2, oldArg + ": not a table of a known version");
  // An earlier-format second table is either not yet converted (both sides earlier) or given in
  // the wrong order (first side current).
  if (newInfo.Version != kCurrentTableVersion)
    return fail(2, newArg + ": " +
                       (IsLegacyVersion(newInfo.Version)
                            ? std::string(oldEarlier ? "version " + newInfo.Release +
                                                           ": not converted; run `zeprim convert` "
                                                           "first"
                                                     : "version " + newInfo.Release +
                                                           " is an earlier format; give the "
                                                           "earlier table (the copy in old) "
                                                           "first and the converted table second")
                            : std::string("not a table of a known version")));
  for (const auto* t : {&oldInfo, &newInfo})
    if (t->Encrypted && !t->PasswordAtHand)
      return fail(2, (t == &oldInfo ? oldArg : newArg) +
                         ": encrypted; give its password in --password-file FILE (one a line)");

  // Both sides, read in physical order.
  std::unique_ptr<TRecordSource> older;
  std::vector<std::string> oldNames;
  std::vector<uint8_t> oldTypes;
  std::vector<bool> renumbered;
  try {
    // Only the earlier reader knows which records it renumbered; for a current first side,
    // renumbered stays empty and only the repair log can explain a new identifier.
    if (oldEarlier) {
      auto e = std::make_unique<TEarlierSource>(oldInfo);
      oldNames = e->Reader().FieldNames();
      oldTypes = e->Reader().FieldTypes();
      renumbered = e->Reader().RenumberedRecords();
      older = std::move(e);
    } else {
      auto c = std::make_unique<TCurrentSource>(oldSide->Folder, oldSide->Name, source);
      for (const TInspectedField& f : c->Reader().Table().Fields) {
        oldNames.push_back(f.Name);
        oldTypes.push_back(f.Type);
      }
      older = std::move(c);
    }
  } catch (const std::exception& e) {
    return fail(2, oldArg + ": cannot be read: " + e.what());
  }
  // With an empty log, nothing is explained by the log, and only the naming rules and the earlier
  // reader's flags explain changes.
  const TRepairMends mends = ReadRepairLog(repairLog);

  // Renames are counted apart so that ValuesExplained can tell whether any explained change
  // touched the records.
  size_t renames = 0;  // explained changes that are no change of a value
  auto explain = [&](const std::string& text) {
    // Every explained change is counted, but only the first kShownExplained are kept as text.
    if (res.ExplainedCount++ < kShownExplained) res.Explained.push_back(text);
  };
  auto differ = [&](const std::string& text) {
    ++res.Differing;
    // Every difference is counted, but only the first kShownDifferences are kept as text.
    if (res.Differences.size() < kShownDifferences) res.Differences.push_back(text);
  };
  // Field definitions: same count, same names but for the conversion's renames.
  if (oldNames.size() != newInfo.Fields.size())
    return fail(1, oldArg + " has " + std::to_string(oldNames.size()) + " fields, " + newArg +
                       " has " + std::to_string(newInfo.Fields.size()) +
                       ": not a conversion of it");
  for (size_t i = 0; i < oldNames.size(); ++i) {
    const std::string& a = oldNames[i];
    const std::string& b = newInfo.Fields[i].Name;
    // A type change is a difference even when the name is unchanged, and the name is still checked
    // after it.
    if (oldTypes[i] != newInfo.Fields[i].Type)
      differ("field '" + b + "': type " + std::to_string(oldTypes[i]) + " became " +
             std::to_string(newInfo.Fields[i].Type));
    if (a == b) continue;
    const std::string rule = RenameRule(oldNames, i, b);
    if (rule.empty()) {
      differ("field " + std::to_string(i + 1) + ": '" + a + "' is named '" + b + "'");
      continue;
    }
    explain("field '" + a + "' renamed to '" + b + "' (" + rule + ")" +
            (Logged(mends.NameLines, a) ? ", as the conversion's log says" : ""));
    ++renames;
  }

  // An earlier record with no converted counterpart is explained only when the repair's log says
  // it deleted that physical record.
  auto missing = [&](uint32_t no) {
    const std::string text = "record " + std::to_string(no) + ": missing from the converted table";
    if (mends.Deleted.count(no))
      explain(text + " (the repair deleted it: its key is a duplicate in a unique index)");
    else
      differ(text);
  };
  try {
    // The second side's reader is built inside the try, so a failure to open it is reported
    // against newArg.
    TCurrentSource newer(newSide->Folder, newSide->Name, source);
    // Earlier-side failures are rethrown as TOldReadError so the catches below can blame the right
    // argument. That catch has to come first because TOldReadError is also a std::exception.
    auto nextOld = [&]() {
      try {
        return older->Next();
      } catch (const std::exception& e) {
        throw TOldReadError(e.what());
      }
    };
    // This is a merge of two ascending runs of record numbers. With old 1, 2, 4 and new 1, 4,
    // record 2 is reported missing when new 4 is reached.
    bool haveOld = nextOld();
    while (newer.Next()) {
      const TTypedRecord& r = newer.Record();
      while (haveOld && older->Record().RecordNo < r.RecordNo) {
        missing(older->Record().RecordNo);
        haveOld = nextOld();
      }
      const std::string at = "record " + std::to_string(r.RecordNo);
      // The earlier cursor is not moved here. With old 1, 3 and new 1, 2, 3, new record 2 is a
      // difference, and old 3 still pairs with new 3.
      if (!haveOld || older->Record().RecordNo != r.RecordNo) {
        differ(at + ": not a live record of the " + std::string(oldEarlier ? "earlier" : "first") +
               " table");
        continue;
      }
      const TTypedRecord& old = older->Record();
      // Only paired records are counted.
      ++res.Records;
      if (old.RecordID != r.RecordID) {
        const std::string text = at + ": record identifier " + std::to_string(old.RecordID) +
                                 " became " + std::to_string(r.RecordID);
        // renumbered is indexed by physical record number, and the bound check covers an empty
        // vector or a short one.
        if ((r.RecordNo < renumbered.size() && renumbered[r.RecordNo]) ||
            mends.Renumbered.count(r.RecordNo))
          explain(text + " (the repair renumbers a zero or duplicate identifier)");
        else
          differ(text);
      }
      // Values are compared up to the shorter record.
      for (size_t i = 0; i < old.Values.size() && i < r.Values.size(); ++i) {
        const TTypedValue& before = old.Values[i];
        const TTypedValue& after = r.Values[i];
        if (SameValue(before, after)) continue;
        const std::string field = at + " field '" + newInfo.Fields[i].Name + "'";
        // The text after the kUnreadableBlob prefix is the earlier reader's reason, and it is
        // shown in the message.
        if (before.Kind == TValueKind::kUnreadable && before.Bytes.rfind(kUnreadableBlob, 0) == 0) {
          // A chain the earlier readers cannot follow: the repair cuts it.
          const std::string text = field + ": its earlier BLOB cannot be read (" +
                                   std::string(before.Bytes.substr(std::strlen(kUnreadableBlob))) +
                                   ") and is now " + ShownValue(after);
          if (after.IsNull())
            explain(text + " (the repair cut the BLOB chain)");
          else if (mends.Blobs.count(r.RecordNo))
            explain(text + " (the repair mended the BLOB chain)");
          else
            differ(text);
          continue;
        }
        const std::string text = field + ": " + ShownValue(before) + " became " + ShownValue(after);
        // Any other change is explained only in a BLOB field of a record whose chain the log says
        // was mended, and only when the new value is readable.
        if (mends.Blobs.count(r.RecordNo) && oldTypes[i] == kFieldTypeBlob &&
            after.Kind != TValueKind::kUnreadable)
          explain(text + " (the repair mended the BLOB chain)");
        else
          differ(text);
      }
      haveOld = nextOld();
    }
    // Earlier records left after the converted table ends are all missing.
    for (; haveOld; haveOld = nextOld()) missing(older->Record().RecordNo);
  } catch (const TOldReadError& e) {
    return fail(2, oldArg + ": cannot be read: " + e.what());
  } catch (const std::exception& e) {
    return fail(2, newArg + ": cannot be read: " + e.what());
  }
  // Explained changes never raise the status, so a conversion that only renamed and repaired still
  // gives 0.
  res.Status = res.Differing == 0 ? 0 : 1;
  // For example, two renames plus one renumbered identifier give 3 explained against 2 renames, so
  // the summary mentions the changes shown.
  res.ValuesExplained = res.ExplainedCount > renames;
  return res;
}

std::vector<std::string> CompareReport(const TCompareResult& r) {
  std::vector<std::string> out;
  // Status 2 gives no lines; PrintCompare writes the error to standard error instead.
  if (r.Status == 2) return out;
  for (const std::string& e : r.Explained) out.push_back(r.Table + ": " + e);
  // With 25 explained changes, 20 are listed and then a line says 5 more.
  if (r.ExplainedCount > r.Explained.size())
    out.push_back(r.Table + ": " + std::to_string(r.ExplainedCount - r.Explained.size()) +
                  " more changes of the conversion like those above");
  // A status 1 carrying an error, such as a field count mismatch, gets no summary line.
  if (!r.Error.empty()) return out;
  if (r.Differing == 0) {
    out.push_back(r.Table + ": " + std::to_string(r.Records) + " records, all values identical" +
                  (!r.ValuesExplained ? "" : " but for the changes shown above"));
    return out;
  }
  for (const std::string& d : r.Differences) out.push_back(r.Table + ": " + d);
  out.push_back(r.Table + ": " + std::to_string(r.Records) + " records compared, " +
                std::to_string(r.Differing) + " differences");
  return out;
}

void PrintCompare(const TCompareResult& r) {
  // The report goes to standard output and any error to standard error.
  for (const std::string& line : CompareReport(r)) std::printf("%s\n", line.c_str());
  if (!r.Error.empty()) std::fprintf(stderr, "zeprim: %s\n", r.Error.c_str());
}

std::vector<TCompareResult> CompareFolders(const std::string& oldFolder,
                                           const std::string& newFolder,
                                           const std::vector<std::string>& passwords) {
  std::vector<TCompareResult> out;
  const std::vector<std::string> olds = TablesOfFolder(oldFolder);
  const std::vector<std::string> news = TablesOfFolder(newFolder);
  // An exact name is preferred; otherwise the first name equal without regard to letter case is
  // used, and an empty result means no match.
  auto find = [](const std::vector<std::string>& names, const std::string& name) {
    for (const std::string& n : names)
      if (n == name) return n;
    for (const std::string& n : names)
      if (SameTextIgnoreCase(n, name)) return n;
    return std::string();
  };
  for (const std::string& name : news) {
    const std::string old = find(olds, name);
    // A table only in the second folder becomes a one-difference result without opening either
    // folder's files.
    if (old.empty()) {
      TCompareResult r;
      r.Table = name;
      r.Status = 1;
      r.Differing = 1;
      r.Differences.push_back("not in " + oldFolder);
      out.push_back(r);
      continue;
    }
    // The joined path is parsed again by Locate as a table argument.
    out.push_back(CompareTables((fs::path(oldFolder) / old).string(),
                                (fs::path(newFolder) / name).string(), passwords));
  }
  // Tables only in the first folder are reported after all the pairs, again as one difference
  // each.
  for (const std::string& name : olds) {
    if (!find(news, name).empty()) continue;
    TCompareResult r;
    r.Table = name;
    r.Status = 1;
    r.Differing = 1;
    r.Differences.push_back("missing from " + newFolder);
    out.push_back(r);
  }
  return out;
}

int RunCompare(const std::string& oldArg, const std::string& newArg,
               const std::vector<std::string>& passwords) {
  std::error_code ec;
  // ec is ignored, so a path that does not exist counts as not a folder and is compared as a
  // table.
  const bool oldDir = fs::is_directory(oldArg, ec), newDir = fs::is_directory(newArg, ec);
  if (oldDir != newDir) {
    // The message names whichever argument is the folder.
    std::fprintf(stderr, "zeprim: compare: give two tables or two folders (%s is %s)\n",
                 (oldDir ? oldArg : newArg).c_str(), "a folder");
    return 2;
  }
  if (!oldDir) {
    TCompareResult r = CompareTables(oldArg, newArg, passwords);
    PrintCompare(r);
    return r.Status;
  }
  const std::vector<TCompareResult> all = CompareFolders(oldArg, newArg, passwords);
  // This list is empty only when neither folder holds a table.
  if (all.empty()) {
    std::fprintf(stderr, "zeprim: %s and %s hold no tables (no *.dat files)\n", oldArg.c_str(),
                 newArg.c_str());
    return 2;
  }
  int status = 0;
  size_t identical = 0, differing = 0, failed = 0;
  for (const TCompareResult& r : all) {
    PrintCompare(r);
    // The worst status wins: 2 over 1 over 0.
    status = std::max(status, r.Status);
    (r.Status == 0 ? identical : r.Status == 1 ? differing : failed)++;
  }
  std::printf("%zu tables compared: %zu identical, %zu with differences, %zu not read\n",
              all.size(), identical, differing, failed);
  return status;
}

}  // namespace zeprim::tool
