#include "tools/table_compare.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <set>

#include "components/table_inspector.h"
#include "engine/base/data_engine.h"
#include "engine/upgrade/legacy_blob_file.h"
#include "engine/upgrade/legacy_field_definition.h"
#include "engine/upgrade/legacy_format.h"
#include "engine/upgrade/legacy_record.h"
#include "engine/upgrade/legacy_source.h"
#include "engine/upgrade/legacy_table_header.h"
#include "platform/code_page.h"
#include "platform/text_convert.h"
#include "support/byte_order.h"
#include "support/field_text.h"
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

// The earlier table is read with the C++ library only: never opened through
// the engine, never locked and never written. A file that cannot be opened
// fails at once.
class TReadOnlySource : public TLegacyFileSource {
 public:
  TReadOnlySource(const std::string& path, std::string table)
      : TLegacyFileSource(path, std::move(table)) {
    if (!IsOpen()) throw std::runtime_error("cannot read " + path);
  }
};

using TValues = std::vector<TTypedValue>;

bool SameValue(const TTypedValue& a, const TTypedValue& b) {
  if (a.Kind != b.Kind) return false;
  using K = TTypedValue::TKind;
  switch (a.Kind) {
    case K::kNull:
      return true;
    case K::kInteger:
      return a.Integer == b.Integer;
    case K::kBoolean:
      return a.Boolean == b.Boolean;
    case K::kReal:
      return std::memcmp(&a.Real, &b.Real, sizeof a.Real) == 0 || a.Real == b.Real;
    default:
      return a.Text == b.Text;
  }
}

std::string Shown(const TTypedValue& v) {
  using K = TTypedValue::TKind;
  switch (v.Kind) {
    case K::kNull:
      return "NULL";
    case K::kInteger:
      return std::to_string(v.Integer);
    case K::kBoolean:
      return v.Boolean ? "TRUE" : "FALSE";
    case K::kReal:
      return FloatToStrGeneral(v.Real, '.');
    case K::kBytes:
      return std::to_string(v.Text.size()) + " bytes";
    default: {
      std::string s = v.Text.size() > 60 ? v.Text.substr(0, 60) + "..." : v.Text;
      return "'" + s + "'";
    }
  }
}

// The values of one earlier record, decoded from the earlier layouts on
// their own (not through the upgrade's conversion).
// unreadable[i] is set for a BLOB field whose chain cannot be read (its
// value is then null here); the repair cuts such a chain.
TValues LegacyValues(const LegacyRecord& r, const std::vector<LegacyFieldDefinition>& fields,
                     uint8_t version, uint32_t codePage, TLegacyBlobFileReader* blobs,
                     std::vector<std::string>& unreadable) {
  using K = TTypedValue::TKind;
  TValues out(fields.size());
  unreadable.assign(fields.size(), std::string());
  for (size_t i = 0; i < fields.size(); ++i) {
    const LegacyFieldDefinition& f = fields[i];
    TTypedValue& v = out[i];
    if (f.IsBlob()) {
      LegacyBlobReference ref = r.BlobReference(i);
      if (ref.Flag == 0) continue;
      std::vector<uint8_t> bytes;
      if (ref.FirstBlock != 0) {
        if (!blobs)
          throw std::runtime_error("field " + f.Name +
                                   " has a value but the table has no BLOB file");
        try {
          bytes = blobs->ReadValue(blobs->BlockNoOfReference(ref.FirstBlock));
        } catch (const std::exception& e) {
          unreadable[i] = e.what();
          continue;
        }
      }
      std::string raw(bytes.begin(), bytes.end());
      if (f.SubType == kSubTypeMemo) {
        v.Kind = K::kText;
        v.Text = CodePageToUtf8(codePage, raw, false);
      } else {
        v.Kind = K::kBytes;
        v.Text = raw;
      }
      continue;
    }
    if (f.IsAutoInc()) {
      v.Kind = K::kInteger;
      v.Integer = r.AutoIncValue(i);
      continue;
    }
    if (!r.HasValue(i)) continue;
    if (f.IsBcd() && version < kLegacyVersion300) {
      int64_t money = 0;
      if (!LegacyDecimalToMoney(r.DecimalCode(i), money))
        throw std::runtime_error("field " + f.Name + ": a decimal outside the money range");
      v.Kind = K::kDecimal;
      v.Text = CurrToStrGeneral(RoundMoney(money, std::min<uint8_t>(f.ConvertedBcdPlaces, 4)), '.');
      continue;
    }
    std::span<const uint8_t> b = r.ValueBytes(i);
    TInspectedField as;
    as.Type = f.FieldType;
    as.SubType = f.SubType;
    v.Kind = KindOfField(as);
    switch (f.FieldType) {
      case kFieldTypeString: {
        if (f.SubType == kSubTypeWideChar) {
          // UTF-16 units to UTF-8, unit by unit, as the dump writes them.
          for (size_t k = 0; k + 1 < b.size(); k += 2) {
            char16_t c = static_cast<char16_t>(b[k] | (b[k + 1] << 8));
            if (c == 0) break;
            if (c < 0x80) {
              v.Text += static_cast<char>(c);
            } else if (c < 0x800) {
              v.Text += static_cast<char>(0xC0 | (c >> 6));
              v.Text += static_cast<char>(0x80 | (c & 0x3F));
            } else {
              v.Text += static_cast<char>(0xE0 | (c >> 12));
              v.Text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
              v.Text += static_cast<char>(0x80 | (c & 0x3F));
            }
          }
        } else {
          size_t len = strnlen(reinterpret_cast<const char*>(b.data()), b.size());
          v.Text = CodePageToUtf8(
              codePage, std::string_view(reinterpret_cast<const char*>(b.data()), len), false);
        }
        break;
      }
      case kFieldTypeDate:
        v.Text = FormatFieldDate(GetI32(b, 0));
        break;
      case kFieldTypeTime:
        v.Text = IsoTime(GetI32(b, 0));
        break;
      case kFieldTypeTimestamp:
        v.Text = IsoTimestamp(GetDouble(b, 0));
        break;
      case kFieldTypeBoolean:
        v.Boolean = GetU16(b, 0) != 0;
        break;
      case kFieldTypeSmallInt:
        v.Integer = static_cast<int16_t>(GetU16(b, 0));
        break;
      case kFieldTypeWord:
        v.Integer = GetU16(b, 0);
        break;
      case kFieldTypeInteger:
        v.Integer = GetI32(b, 0);
        break;
      case kFieldTypeLargeInt:
        v.Integer = static_cast<int64_t>(GetU64(b, 0));
        break;
      case kFieldTypeFloat:
        v.Real = GetDouble(b, 0);
        break;
      case kFieldTypeDecimal:
        v.Text = CurrToStrGeneral(DecimalToMoney(b.first(kDecimalValueWidth)), '.');
        break;
      default:
        v.Text = std::string(reinterpret_cast<const char*>(b.data()), b.size());
        break;
    }
  }
  return out;
}

// The earlier table's records, read on demand by record number, so that
// the comparison's memory does not grow with the table.
class TEarlierTable {
 public:
  TEarlierTable(const TInspectedTable& info) : data_(info.DataPath, info.Name) {
    TDataEngine& engine = GetEngine();
    TLegacySeedPair headerSeeds{engine.LegacyHeaderSeeds[0], engine.LegacyHeaderSeeds[1]};
    TLegacySeedPair dataSeeds{engine.LegacyDataSeeds[0], engine.LegacyDataSeeds[1]};
    header_ = ReadLegacyTableHeader(data_, headerSeeds);
    fields_ = ReadLegacyFieldDefinitions(data_, header_, dataSeeds);
    codePage_ = TableCodePage(info);
    for (LegacyFieldDefinition& f : fields_) f.Name = CodePageToUtf8(codePage_, f.Name, false);
    if (!info.BlobPath.empty()) {
      blobSource_ = std::make_unique<TReadOnlySource>(info.BlobPath, info.Name);
      blobs_ = std::make_unique<TLegacyBlobFileReader>(*blobSource_, header_.TableVersion,
                                                       header_.BlobBlockSize, header_.IsEncrypted(),
                                                       dataSeeds);
    }
    records_ = std::make_unique<TLegacyRecordReader>(data_, header_, dataSeeds);
    records_->CheckRecordArea();
  }
  const std::vector<LegacyFieldDefinition>& Fields() const { return fields_; }
  uint32_t RecordCount() const { return records_->RecordCount(); }
  bool IsLive(uint32_t r) {
    if (r < 1 || r > RecordCount()) return false;
    records_->Read(r, image_);
    return !LegacyRecord(image_, fields_, header_.TableVersion).IsDeleted();
  }
  struct TRecord {
    int32_t ID = 0;
    TValues Values;
    std::vector<std::string> Unreadable;  // per field: why its BLOB cannot be read
  };
  // The record identifier and values of live record r (IsLive first).
  TRecord Values(uint32_t r) {
    records_->Read(r, image_);
    LegacyRecord rec(image_, fields_, header_.TableVersion);
    TRecord out;
    out.ID = rec.RecordID();
    out.Values =
        LegacyValues(rec, fields_, header_.TableVersion, codePage_, blobs_.get(), out.Unreadable);
    return out;
  }
  // The physical records whose identifier the repair gives a new number:
  // 0, or one that a record before it (deleted or not) already holds.
  std::vector<bool> RenumberedRecords() {
    std::vector<std::pair<int32_t, uint32_t>> ids;
    ids.reserve(RecordCount());
    for (uint32_t r = 1; r <= RecordCount(); ++r) {
      records_->Read(r, image_);
      ids.emplace_back(LegacyRecord(image_, fields_, header_.TableVersion).RecordID(), r);
    }
    std::sort(ids.begin(), ids.end());
    std::vector<bool> out(size_t{RecordCount()} + 1, false);
    for (size_t k = 0; k < ids.size(); ++k)
      if (ids[k].first == 0 || (k > 0 && ids[k - 1].first == ids[k].first))
        out[ids[k].second] = true;
    return out;
  }

 private:
  TReadOnlySource data_;
  LegacyTableHeader header_;
  std::vector<LegacyFieldDefinition> fields_;
  uint32_t codePage_ = 0;
  std::unique_ptr<TReadOnlySource> blobSource_;
  std::unique_ptr<TLegacyBlobFileReader> blobs_;
  std::unique_ptr<TLegacyRecordReader> records_;
  std::vector<uint8_t> image_;
};

// A read failure of the earlier table met while the converted one is read.
struct TEarlierReadError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct TSide {
  std::string Folder, Name;
};

std::optional<TSide> Locate(const std::string& arg, std::string& error) {
  std::optional<TTableArg> ta = ParseTableArg(arg);
  if (!ta || ta->DataFile.empty()) {
    error = arg + ": no such table (give its data file or its name with its folder)";
    return std::nullopt;
  }
  return TSide{ta->Folder, ta->Name};
}

// What the repair's log says it did to physical records.
struct TRepairMends {
  std::set<uint32_t> Deleted, Renumbered, Blobs;
};

TRepairMends ReadRepairLog(const std::vector<std::string>& lines) {
  static const std::regex record("physical record # ([0-9]+)");
  TRepairMends m;
  for (const std::string& line : lines) {
    std::smatch match;
    if (line.find("error fixed") == std::string::npos || !std::regex_search(line, match, record))
      continue;
    const uint32_t n = static_cast<uint32_t>(std::stoul(match[1].str()));
    if (line.find("physical record deleted") != std::string::npos)
      m.Deleted.insert(n);
    else if (line.rfind("Record ID ", 0) == 0)
      m.Renumbered.insert(n);
    else if (line.find("BLOB") != std::string::npos)
      m.Blobs.insert(n);
  }
  return m;
}

}  // namespace

TCompareResult CompareTables(const std::string& oldArg, const std::string& newArg,
                             const std::vector<std::string>& passwords,
                             const std::vector<std::string>& repairLog) {
  TCompareResult res;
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
  res.Table = newInfo.Name;
  if (!IsLegacyVersion(oldInfo.Version))
    return fail(2, oldArg + ": version " + (oldInfo.Release.empty() ? "unknown" : oldInfo.Release) +
                       " is not an earlier format; give the copy in the backup folder (old) "
                       "first and the converted table second");
  if (newInfo.Version != 6)
    return fail(2,
                newArg + ": " +
                    (newInfo.Release.empty() ? std::string("not a table of a known version")
                                             : "version " + newInfo.Release +
                                                   ": not converted; run `zeprim convert` first"));
  if (newInfo.Encrypted && !newInfo.PasswordAtHand)
    return fail(2, newArg + ": encrypted; give its password in --password-file FILE (one a line)");

  // The earlier table, read with the earlier-format readers.
  std::unique_ptr<TEarlierTable> earlier;
  std::vector<bool> renumbered;
  try {
    earlier = std::make_unique<TEarlierTable>(oldInfo);
    renumbered = earlier->RenumberedRecords();
  } catch (const std::exception& e) {
    return fail(2, oldArg + ": cannot be read: " + e.what());
  }
  const std::vector<LegacyFieldDefinition>& oldFields = earlier->Fields();
  const TRepairMends mends = ReadRepairLog(repairLog);

  size_t renames = 0;  // explained changes that are no change of a value
  auto explain = [&](const std::string& text) {
    if (res.ExplainedCount++ < kShownExplained) res.Explained.push_back(text);
  };
  auto differ = [&](const std::string& text) {
    ++res.Differing;
    if (res.Differences.size() < kShownDifferences) res.Differences.push_back(text);
  };
  // Field definitions: same count, same names but for the documented renames.
  if (oldFields.size() != newInfo.Fields.size())
    return fail(1, oldArg + " has " + std::to_string(oldFields.size()) + " fields, " + newArg +
                       " has " + std::to_string(newInfo.Fields.size()) +
                       ": not a conversion of it");
  for (size_t i = 0; i < oldFields.size(); ++i) {
    const std::string& a = oldFields[i].Name;
    const std::string& b = newInfo.Fields[i].Name;
    if (oldFields[i].FieldType != newInfo.Fields[i].Type)
      differ("field '" + b + "': type " + std::to_string(oldFields[i].FieldType) + " became " +
             std::to_string(newInfo.Fields[i].Type));
    if (a == b) continue;
    if ((SameName(a, "RecordID") || SameName(a, "RecordHash")) && b == "_" + a) {
      explain("field '" + a + "' renamed to '" + b + "' (a reserved name)");
      ++renames;
    } else {
      differ("field " + std::to_string(i + 1) + ": '" + a + "' is named '" + b + "'");
    }
  }

  std::vector<bool> seen(size_t{earlier->RecordCount()} + 1, false);
  try {
    uint32_t codePage = 0;
    DumpTable(
        newSide->Folder, newSide->Name, source,
        [&](const TInspectedTable& t) { codePage = TableCodePage(t); },
        [&](const TDumpedRecord& r) {
          const std::string at = "record " + std::to_string(r.RecordNo);
          TEarlierTable::TRecord old;
          try {
            if (!earlier->IsLive(r.RecordNo)) {
              differ(at + ": not a live record of the earlier table");
              return;
            }
            old = earlier->Values(r.RecordNo);
          } catch (const std::exception& e) {
            throw TEarlierReadError(e.what());
          }
          seen[r.RecordNo] = true;
          ++res.Records;
          if (old.ID != r.RecordID) {
            const std::string text = at + ": record identifier " + std::to_string(old.ID) +
                                     " became " + std::to_string(r.RecordID);
            if (renumbered[r.RecordNo] || mends.Renumbered.count(r.RecordNo))
              explain(text + " (the repair renumbers a zero or duplicate identifier)");
            else
              differ(text);
          }
          for (size_t i = 0; i < old.Values.size() && i < newInfo.Fields.size(); ++i) {
            TTypedValue after = TypedValueOf(newInfo.Fields[i], r, i, codePage);
            const std::string field = at + " field '" + newInfo.Fields[i].Name + "'";
            if (!old.Unreadable[i].empty()) {
              // A chain the earlier readers cannot follow: the repair cuts it.
              const std::string text = field + ": its earlier BLOB cannot be read (" +
                                       old.Unreadable[i] + ") and is now " + Shown(after);
              if (after.Kind == TTypedValue::TKind::kNull)
                explain(text + " (the repair cut the BLOB chain)");
              else if (mends.Blobs.count(r.RecordNo))
                explain(text + " (the repair mended the BLOB chain)");
              else
                differ(text);
              continue;
            }
            if (SameValue(old.Values[i], after)) continue;
            const std::string text =
                field + ": " + Shown(old.Values[i]) + " became " + Shown(after);
            if (mends.Blobs.count(r.RecordNo) && oldFields[i].IsBlob())
              explain(text + " (the repair mended the BLOB chain)");
            else
              differ(text);
          }
        });
    for (uint32_t no = 1; no <= earlier->RecordCount(); ++no) {
      if (seen[no] || !earlier->IsLive(no)) continue;
      const std::string text =
          "record " + std::to_string(no) + ": missing from the converted table";
      if (mends.Deleted.count(no))
        explain(text + " (the repair deleted it: its key is a duplicate in a unique index)");
      else
        differ(text);
    }
  } catch (const TEarlierReadError& e) {
    return fail(2, oldArg + ": cannot be read: " + e.what());
  } catch (const std::exception& e) {
    return fail(2, newArg + ": cannot be read: " + e.what());
  }
  res.Status = res.Differing == 0 ? 0 : 1;
  res.ValuesExplained = res.ExplainedCount > renames;
  return res;
}

std::vector<std::string> CompareReport(const TCompareResult& r) {
  std::vector<std::string> out;
  if (r.Status == 2) return out;
  for (const std::string& e : r.Explained) out.push_back(r.Table + ": " + e);
  if (r.ExplainedCount > r.Explained.size())
    out.push_back(r.Table + ": " + std::to_string(r.ExplainedCount - r.Explained.size()) +
                  " more changes of the conversion like those above");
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
  for (const std::string& line : CompareReport(r)) std::printf("%s\n", line.c_str());
  if (!r.Error.empty()) std::fprintf(stderr, "zeprim: %s\n", r.Error.c_str());
}

int RunCompare(const std::string& oldArg, const std::string& newArg,
               const std::vector<std::string>& passwords) {
  TCompareResult r = CompareTables(oldArg, newArg, passwords);
  PrintCompare(r);
  return r.Status;
}

}  // namespace zeprim::tool
