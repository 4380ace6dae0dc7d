/*
 * Gives a read-only, typed view of an earlier-format table. TFiles opens the data file, reads the
 * header with the header seeds, then the field definitions and record area with the data seeds,
 * and opens a BLOB reader only when the inspection found a BLOB file. The reader turns field names
 * into UTF-8 through the locale's code page. Next walks physical record numbers from 1 and skips
 * deleted records, and Decode refills one reused value per field whose texts and bytes live in an
 * arena string rebuilt for each record.
 */
#include "components/earlier_typed_reader.h"

#include <algorithm>
#include <stdexcept>

#include "engine/base/data_engine.h"
#include "engine/upgrade/legacy_blob_file.h"
#include "engine/upgrade/legacy_field_definition.h"
#include "engine/upgrade/legacy_format.h"
#include "engine/upgrade/legacy_record.h"
#include "engine/upgrade/legacy_source.h"
#include "engine/upgrade/legacy_table_header.h"
#include "platform/code_page.h"
#include "platform/nls.h"
#include "support/field_types.h"

namespace zeprim {

namespace {

// The earlier table is read with the C++ library only: never opened through
// the engine, never locked and never written.
class TReadOnlySource : public TLegacyFileSource {
 public:
  TReadOnlySource(const std::string& path, std::string table)
      : TLegacyFileSource(path, std::move(table)) {
    // A file that cannot be opened fails construction with its path rather than leaving a reader
    // over nothing.
    if (!IsOpen()) throw std::runtime_error("cannot read " + path);
  }
};

}  // namespace

struct TEarlierTypedReader::TFiles {
  explicit TFiles(const TInspectedTable& info) : data(info.DataPath, info.Name) {
    TDataEngine& engine = GetEngine();
    const TLegacySeedPair headerSeeds{engine.LegacyHeaderSeeds[0], engine.LegacyHeaderSeeds[1]};
    seeds = {engine.LegacyDataSeeds[0], engine.LegacyDataSeeds[1]};
    // The header comes first because the definitions, the BLOB reader and the record reader all
    // take its version, block size or encryption flag.
    header = ReadLegacyTableHeader(data, headerSeeds);
    fields = ReadLegacyFieldDefinitions(data, header, seeds);
    // With no BLOB file, blobs stays null and Decode reports each BLOB value that has a first
    // block as unreadable.
    if (!info.BlobPath.empty()) {
      blobSource = std::make_unique<TReadOnlySource>(info.BlobPath, info.Name);
      blobs = std::make_unique<TLegacyBlobFileReader>(
          *blobSource, header.TableVersion, header.BlobBlockSize, header.IsEncrypted(), seeds);
    }
    records = std::make_unique<TLegacyRecordReader>(data, header, seeds);
    records->CheckRecordArea();
  }
  TReadOnlySource data;
  TLegacySeedPair seeds{};
  LegacyTableHeader header;
  std::vector<LegacyFieldDefinition> fields;
  std::unique_ptr<TReadOnlySource> blobSource;
  std::unique_ptr<TLegacyBlobFileReader> blobs;
  std::unique_ptr<TLegacyRecordReader> records;
};

TEarlierTypedReader::TEarlierTypedReader(const TInspectedTable& info)
    : files_(std::make_unique<TFiles>(info)) {
  // A locale with no ANSI code page (0) falls back to the system code page.
  uint32_t cp = AnsiCodePageOfLocale(info.LocaleID);
  text_ = std::make_unique<TCodePageText>(cp == 0 ? kSystemCodePage : cp);
  for (const LegacyFieldDefinition& f : files_->fields) {
    std::string name;
    text_->AppendUtf8(f.Name, name);
    names_.push_back(name);
    types_.push_back(f.FieldType);
  }
  values_.resize(files_->fields.size());
  record_.Values = values_;
}

TEarlierTypedReader::~TEarlierTypedReader() = default;

uint32_t TEarlierTypedReader::RecordCount() const { return files_->records->RecordCount(); }

std::vector<bool> TEarlierTypedReader::RenumberedRecords() {
  std::vector<std::pair<int32_t, uint32_t>> ids;
  ids.reserve(RecordCount());
  // Deleted records are read too, since their identifiers also count, and image_ is overwritten
  // with each one.
  for (uint32_t r = 1; r <= RecordCount(); ++r) {
    files_->records->Read(r, image_);
    ids.emplace_back(LegacyRecord(image_, files_->fields, files_->header.TableVersion).RecordID(),
                     r);
  }
  // Pairs sort by identifier, then by record number, so among equal identifiers the lowest record
  // keeps it: records 3 and 7 both holding 12 sort as (12,3),(12,7), and only out[7] is set.
  std::sort(ids.begin(), ids.end());
  std::vector<bool> out(size_t{RecordCount()} + 1, false);
  for (size_t k = 0; k < ids.size(); ++k)
    if (ids[k].first == 0 || (k > 0 && ids[k - 1].first == ids[k].first)) out[ids[k].second] = true;
  return out;
}

bool TEarlierTypedReader::Next() {
  while (next_ <= RecordCount()) {
    // Post-increment leaves next_ past the record returned; once it passes RecordCount every call
    // returns false.
    const uint32_t no = next_++;
    files_->records->Read(no, image_);
    if (LegacyRecord(image_, files_->fields, files_->header.TableVersion).IsDeleted()) continue;
    Decode(no);
    return true;
  }
  return false;
}

void TEarlierTypedReader::Decode(uint32_t recordNo) {
  const uint8_t version = files_->header.TableVersion;
  const LegacyRecord r(image_, files_->fields, version);
  record_.RecordNo = recordNo;
  record_.RecordID = r.RecordID();
  // Values hold arena offsets until the end because appending may move the arena's storage.
  arena_.clear();
  for (size_t i = 0; i < values_.size(); ++i) {
    const LegacyFieldDefinition& f = files_->fields[i];
    TTypedValue& v = values_[i];
    v = TTypedValue();
    if (f.IsBlob()) {
      const LegacyBlobReference ref = r.BlobReference(i);
      // Flag 0 leaves the value null; a nonzero flag with FirstBlock 0 gives an empty value.
      if (ref.Flag == 0) continue;
      std::vector<uint8_t> bytes;
      if (ref.FirstBlock != 0) {
        try {
          if (!files_->blobs) throw std::runtime_error("the table has no BLOB file");
          bytes = files_->blobs->ReadValue(files_->blobs->BlockNoOfReference(ref.FirstBlock));
        } catch (const std::exception& e) {
          v.Kind = TValueKind::kUnreadable;
          const size_t start = arena_.size();
          // The reason text goes into the arena, so it is resolved like any other value.
          arena_ += std::string(kUnreadableBlob) + e.what();
          SetArenaSpan(v, start, arena_.size() - start);
          continue;
        }
      }
      const size_t start = arena_.size();
      const std::string_view raw(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      // Memo bytes are converted from the table's code page to UTF-8; other BLOB subtypes are kept
      // byte for byte.
      if (f.SubType == kSubTypeMemo) {
        v.Kind = TValueKind::kText;
        text_->AppendUtf8(raw, arena_);
      } else {
        v.Kind = TValueKind::kBytes;
        arena_ += raw;
      }
      SetArenaSpan(v, start, arena_.size() - start);
      continue;
    }
    // Auto-increment values are read before the HasValue test, so they never come out null.
    if (f.IsAutoInc()) {
      v.Kind = TValueKind::kInteger;
      v.Integer = r.AutoIncValue(i);
      continue;
    }
    if (!r.HasValue(i)) continue;
    if (f.IsBcd() && version < kLegacyVersion300) {
      // The decimal the upgrade writes: the money value at the places the
      // field converts to.
      int64_t money = 0;
      try {
        if (!LegacyDecimalToMoney(r.DecimalCode(i), money)) throw std::range_error("range");
        const auto stored = MoneyToDecimal(money, f.ConvertedBcdPlaces);
        DecodeDecimal(stored, v.Decimal);
        v.Kind = TValueKind::kDecimal;
      } catch (const std::exception&) {
        v.Kind = TValueKind::kUnreadable;
        v.Bytes = "a decimal outside the money range";
      }
      continue;
    }
    const std::span<const uint8_t> b = r.ValueBytes(i);
    const TFieldDecoding d{f.FieldType, f.SubType, static_cast<uint32_t>(b.size())};
    // A fixed-size type stored narrower than its width is marked unreadable instead of being
    // decoded from too few bytes.
    if (!FieldTypeHasSize(d.Type) && d.Width < FieldValueWidth(d.Type, d.SubType, 0)) {
      v.Kind = TValueKind::kUnreadable;
      v.Bytes = "a field whose width cannot hold its type";
      continue;
    }
    DecodeFieldValue(d, b, *text_, arena_, v);
  }
  for (TTypedValue& v : values_) ResolveArenaSpan(v, arena_);
}

}  // namespace zeprim
