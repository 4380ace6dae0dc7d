#include "tools/table_compare.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>

#include "components/table_inspector.h"
#include "engine/core/data_engine.h"
#include "engine/upgrade/legacy_blob_file.h"
#include "engine/upgrade/legacy_field_definition.h"
#include "engine/upgrade/legacy_format.h"
#include "engine/upgrade/legacy_record.h"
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

// A file read with the C++ library only: the earlier table is never opened
// through the engine, never locked and never written.
class TReadOnlySource : public TLegacySource {
 public:
  TReadOnlySource(const std::string& path, std::string table)
      : in_(path, std::ios::binary), table_(std::move(table)) {
    std::error_code ec;
    size_ = fs::file_size(path, ec);
    if (ec) size_ = 0;
    if (!in_) throw std::runtime_error("cannot read " + path);
  }
  uint64_t Size() override { return size_; }
  size_t ReadAt(uint64_t offset, std::span<uint8_t> dest) override {
    if (offset >= size_) return 0;
    in_.clear();
    in_.seekg(static_cast<std::streamoff>(offset));
    in_.read(reinterpret_cast<char*>(dest.data()), static_cast<std::streamsize>(dest.size()));
    return static_cast<size_t>(in_.gcount());
  }
  std::string TableName() const override { return table_; }

 private:
  std::ifstream in_;
  uint64_t size_ = 0;
  std::string table_;
};

using TValues = std::vector<TTypedValue>;

bool SameValue(const TTypedValue& a, const TTypedValue& b) {
  if (a.Kind != b.Kind) return false;
  using K = TTypedValue::TKind;
  switch (a.Kind) {
    case K::kNull: return true;
    case K::kInteger: return a.Integer == b.Integer;
    case K::kBoolean: return a.Boolean == b.Boolean;
    case K::kReal: return std::memcmp(&a.Real, &b.Real, sizeof a.Real) == 0 || a.Real == b.Real;
    default: return a.Text == b.Text;
  }
}

std::string Shown(const TTypedValue& v) {
  using K = TTypedValue::TKind;
  switch (v.Kind) {
    case K::kNull: return "NULL";
    case K::kInteger: return std::to_string(v.Integer);
    case K::kBoolean: return v.Boolean ? "TRUE" : "FALSE";
    case K::kReal: return FloatToStrGeneral(v.Real, '.');
    case K::kBytes: return std::to_string(v.Text.size()) + " bytes";
    default: {
      std::string s = v.Text.size() > 60 ? v.Text.substr(0, 60) + "..." : v.Text;
      return "'" + s + "'";
    }
  }
}

// The values of one earlier record, decoded from the earlier layouts on
// their own (not through the upgrade's conversion).
TValues LegacyValues(const LegacyRecord& r, const std::vector<LegacyFieldDefinition>& fields,
                     uint8_t version, uint32_t codePage, TLegacyBlobFileReader* blobs) {
  using K = TTypedValue::TKind;
  TValues out(fields.size());
  for (size_t i = 0; i < fields.size(); ++i) {
    const LegacyFieldDefinition& f = fields[i];
    TTypedValue& v = out[i];
    if (f.IsBlob()) {
      LegacyBlobReference ref = r.BlobReference(i);
      if (ref.Flag == 0) continue;
      std::vector<uint8_t> bytes;
      if (ref.FirstBlock != 0) {
        if (!blobs) throw std::runtime_error("field " + f.Name + " has a value but the table has no BLOB file");
        bytes = blobs->ReadValue(blobs->BlockNoOfReference(ref.FirstBlock));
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
          v.Text = CodePageToUtf8(codePage, std::string_view(reinterpret_cast<const char*>(b.data()), len), false);
        }
        break;
      }
      case kFieldTypeDate: v.Text = FormatFieldDate(GetI32(b, 0)); break;
      case kFieldTypeTime: v.Text = IsoTime(GetI32(b, 0)); break;
      case kFieldTypeTimestamp: v.Text = IsoTimestamp(GetDouble(b, 0)); break;
      case kFieldTypeBoolean: v.Boolean = GetU16(b, 0) != 0; break;
      case kFieldTypeSmallInt: v.Integer = static_cast<int16_t>(GetU16(b, 0)); break;
      case kFieldTypeWord: v.Integer = GetU16(b, 0); break;
      case kFieldTypeInteger: v.Integer = GetI32(b, 0); break;
      case kFieldTypeLargeInt: v.Integer = static_cast<int64_t>(GetU64(b, 0)); break;
      case kFieldTypeFloat: v.Real = GetDouble(b, 0); break;
      case kFieldTypeDecimal:
        v.Text = CurrToStrGeneral(DecimalToMoney(b.first(kDecimalValueWidth)), '.');
        break;
      default: v.Text = std::string(reinterpret_cast<const char*>(b.data()), b.size()); break;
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
                                                       header_.BlobBlockSize,
                                                       header_.IsEncrypted(), dataSeeds);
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
  // The record identifier and values of live record r (IsLive first).
  std::pair<int32_t, TValues> Values(uint32_t r) {
    records_->Read(r, image_);
    LegacyRecord rec(image_, fields_, header_.TableVersion);
    return {rec.RecordID(),
            LegacyValues(rec, fields_, header_.TableVersion, codePage_, blobs_.get())};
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

std::optional<TSide> Locate(const std::string& arg) {
  std::optional<TTableArg> ta = ParseTableArg(arg);
  std::error_code ec;
  if (!ta || ta->DataFile.empty()) {
    std::fprintf(stderr, "zeprim: %s: no such table (give its data file or its name with its folder)\n",
                 arg.c_str());
    return std::nullopt;
  }
  return TSide{ta->Folder, ta->Name};
}

}  // namespace

int RunCompare(const std::string& oldArg, const std::string& newArg,
               const std::vector<std::string>& passwords) {
  std::optional<TSide> oldSide = Locate(oldArg), newSide = Locate(newArg);
  if (!oldSide || !newSide) return 2;
  TPasswordSource source{passwords};
  TInspectedTable oldInfo = InspectTableUtf8(oldSide->Folder, oldSide->Name, source);
  TInspectedTable newInfo = InspectTableUtf8(newSide->Folder, newSide->Name, source);
  if (!IsLegacyVersion(oldInfo.Version)) {
    std::fprintf(stderr,
                 "zeprim: %s: version %s is not an earlier format; give the copy in the backup "
                 "folder (old) first and the converted table second\n",
                 oldArg.c_str(), oldInfo.Release.empty() ? "unknown" : oldInfo.Release.c_str());
    return 2;
  }
  if (newInfo.Version != 6) {
    std::fprintf(stderr, "zeprim: %s: %s\n", newArg.c_str(),
                 newInfo.Release.empty() ? "not a table of a known version"
                                         : ("version " + newInfo.Release +
                                            ": not converted; run `zeprim convert` first").c_str());
    return 2;
  }
  if (newInfo.Encrypted && !newInfo.PasswordAtHand) {
    std::fprintf(stderr,
                 "zeprim: %s: encrypted; give its password in --password-file FILE (one a line)\n",
                 newArg.c_str());
    return 2;
  }

  // The earlier table, read with the earlier-format readers.
  std::unique_ptr<TEarlierTable> earlier;
  try {
    earlier = std::make_unique<TEarlierTable>(oldInfo);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zeprim: %s: cannot be read: %s\n", oldArg.c_str(), e.what());
    return 2;
  }
  const std::vector<LegacyFieldDefinition>& oldFields = earlier->Fields();

  std::vector<std::string> explained, differences;
  size_t differing = 0;
  auto differ = [&](const std::string& text) {
    ++differing;
    if (differences.size() < kShownDifferences) differences.push_back(text);
  };
  // Field definitions: same count, same names but for the documented renames.
  if (oldFields.size() != newInfo.Fields.size()) {
    std::fprintf(stderr, "zeprim: %s has %zu fields, %s has %zu: not a conversion of it\n",
                 oldArg.c_str(), oldFields.size(), newArg.c_str(), newInfo.Fields.size());
    return 1;
  }
  for (size_t i = 0; i < oldFields.size(); ++i) {
    const std::string& a = oldFields[i].Name;
    const std::string& b = newInfo.Fields[i].Name;
    if (a == b) continue;
    if ((SameName(a, "RecordID") || SameName(a, "RecordHash")) && b == "_" + a)
      explained.push_back("field '" + a + "' renamed to '" + b + "' (a reserved name)");
    else
      differ("field " + std::to_string(i + 1) + ": '" + a + "' is named '" + b + "'");
    if (oldFields[i].FieldType != newInfo.Fields[i].Type)
      differ("field '" + b + "': type " + std::to_string(oldFields[i].FieldType) + " became " +
             std::to_string(newInfo.Fields[i].Type));
  }

  size_t compared = 0;
  std::vector<bool> seen(size_t{earlier->RecordCount()} + 1, false);
  try {
    uint32_t codePage = 0;
    DumpTable(
        newSide->Folder, newSide->Name, source,
        [&](const TInspectedTable& t) { codePage = TableCodePage(t); },
        [&](const TDumpedRecord& r) {
          std::pair<int32_t, TValues> old;
          try {
            if (!earlier->IsLive(r.RecordNo)) {
              differ("record " + std::to_string(r.RecordNo) +
                     ": not a live record of the earlier table");
              return;
            }
            old = earlier->Values(r.RecordNo);
          } catch (const std::exception& e) {
            throw TEarlierReadError(e.what());
          }
          seen[r.RecordNo] = true;
          ++compared;
          if (old.first != r.RecordID)
            differ("record " + std::to_string(r.RecordNo) + ": record identifier " +
                   std::to_string(old.first) + " became " + std::to_string(r.RecordID));
          const TValues& before = old.second;
          for (size_t i = 0; i < before.size() && i < newInfo.Fields.size(); ++i) {
            TTypedValue after = TypedValueOf(newInfo.Fields[i], r, i, codePage);
            if (!SameValue(before[i], after))
              differ("record " + std::to_string(r.RecordNo) + " field '" + newInfo.Fields[i].Name +
                     "': " + Shown(before[i]) + " became " + Shown(after));
          }
        });
    for (uint32_t no = 1; no <= earlier->RecordCount(); ++no)
      if (!seen[no] && earlier->IsLive(no))
        differ("record " + std::to_string(no) + ": missing from the converted table");
  } catch (const TEarlierReadError& e) {
    std::fprintf(stderr, "zeprim: %s: cannot be read: %s\n", oldArg.c_str(), e.what());
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zeprim: %s: cannot be read: %s\n", newArg.c_str(), e.what());
    return 2;
  }

  for (const std::string& e : explained) std::printf("%s: %s\n", newInfo.Name.c_str(), e.c_str());
  if (differing == 0) {
    std::printf("%s: %zu records, all values identical\n", newInfo.Name.c_str(), compared);
    return 0;
  }
  for (const std::string& d : differences) std::printf("%s: %s\n", newInfo.Name.c_str(), d.c_str());
  std::printf("%s: %zu records compared, %zu differences\n", newInfo.Name.c_str(), compared,
              differing);
  return 1;
}

}  // namespace zeprim::tool
