/*
 * Turns one index definition into a key layout and uses it to build record keys and text-index
 * keys and to order keys. The constructor resolves each key field once into a segment, giving its
 * record offset, key offset, width, direction and whether it is collated. It also checks the
 * definition's stored key length against the recomputed one. `BuildKey` and `CompareKeys` then
 * only walk these segments. When no segment is descending or collated, comparison falls back to a
 * single `memcmp` over the key.
 */
#include "engine/storage/index_keys.h"

#include <algorithm>
#include <cstring>

#include "engine/errors/engine_error.h"
#include "engine/storage/data_file.h"
#include "engine/storage/data_file_layout.h"
#include "engine/storage/page_layout.h"
#include "support/byte_order.h"
#include "support/field_key.h"
#include "support/field_types.h"
#include "support/locale_compare.h"

namespace zeprim {

namespace {

// `memcmp` may return any magnitude, so results are folded to -1, 0 or 1 before callers negate
// them.
int Sign(int v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

int CompareRaw(const uint8_t* a, const uint8_t* b, size_t n) {
  // A zero-length comparison returns 0 without touching the pointers.
  return n == 0 ? 0 : Sign(std::memcmp(a, b, n));
}

// Size of one key field: presence byte + key form.
size_t FieldKeySize(const TFieldDescriptor& f) { return FieldKeyWidth(f.ToDefinition()) + 1; }

}  // namespace

TFieldLookup FieldLookupOf(const TDataFile& data) {
  // The lookup holds `data` by reference, so it must not outlive the data file.
  return [&data](uint16_t no) { return data.FieldByNumber(no); };
}

std::string IndexDisplayName(size_t slot, const TIndexDefinition& definition) {
  return slot == 0 ? std::string("Primary") : definition.Name();
}

uint16_t ComputeKeyLength(const TIndexDefinition& definition, const TFieldLookup& fieldOf,
                          uint32_t pageSize, const std::string& indexName,
                          const std::string& databaseName, const std::string& tableName) {
  auto fail = [&]() {
    RaiseTableError(ZEPRIM_INVALIDKEY, databaseName, tableName, std::string(), indexName);
  };
  size_t sum = 0;
  const size_t count = definition.FieldCount();
  // Field count is checked before any field is looked up.
  if (count < 1 || count > kMaxIndexFields) fail();
  for (size_t i = 0; i < count; ++i) {
    const TFieldDescriptor* f = fieldOf(definition.FieldNumber(i));
    // Missing, BLOB and calculated fields cannot be key fields.
    if (f == nullptr || f->IsBlob() || f->Calculated()) fail();
    sum += FieldKeySize(*f);
  }
  // Three keys must fit a page after its header. A 512-byte page allows (512 − 13) / 3 = 166
  // bytes. If the page is no larger than its header, the limit is 0 and every index fails.
  const size_t pageLimit = pageSize > page_header::kSize ? (pageSize - page_header::kSize) / 3 : 0;
  if (sum < 1 || sum > kMaxKeyFieldsSize || sum > pageLimit) fail();
  // For example, one integer field gives 5 unique or 9 non-unique.
  return static_cast<uint16_t>(sum + (definition.Unique() ? 0 : 4));
}

TIndexKeys::TIndexKeys(size_t slot, const TIndexDefinition& definition, const TFieldLookup& fieldOf,
                       uint32_t localeId, uint32_t pageSize, const std::string& databaseName,
                       const std::string& tableName)
    : slot_(slot),
      unique_(definition.Unique()),
      textIndex_(definition.TextIndex()),
      caseInsensitive_(definition.CaseInsensitive()),
      localeId_(localeId),
      indexName_(IndexDisplayName(slot, definition)) {
  // The text index skips the field checks: its key fields name indexed text fields and do not form
  // the key.
  if (textIndex_) {
    // The key fields of the text index only name the fields whose words
    // are indexed; the key itself has a fixed form.
    keyLength_ = kTextIndexKeyLength;
    if (definition.KeyLength() != keyLength_)
      RaiseTableError(ZEPRIM_INDEXCORRUPT, databaseName, tableName, std::string(), indexName_);
    return;
  }
  keyLength_ = ComputeKeyLength(definition, fieldOf, pageSize, indexName_, databaseName, tableName);
  // A stored length that differs from the recomputed one means the header no longer matches the
  // table's fields.
  if (definition.KeyLength() != keyLength_)
    RaiseTableError(ZEPRIM_INDEXCORRUPT, databaseName, tableName, std::string(), indexName_);
  size_t pos = 0;
  plainBytes_ = true;
  for (size_t i = 0; i < definition.FieldCount(); ++i) {
    const TFieldDescriptor* f = fieldOf(definition.FieldNumber(i));
    TSegment s;
    s.Field = f->ToDefinition();
    // Pseudo fields have no null-flag byte and are always present.
    s.Pseudo = f->FieldNo() == kRecordIDFieldNo || f->FieldNo() == kRecordHashFieldNo ||
               definition.FieldNumber(i) >= kRecordHashFieldNo;
    s.RecordOffset = f->Offset();
    s.KeyOffset = pos;
    s.Width = FieldKeyWidth(s.Field);
    s.Descending = definition.FieldDescending(i);
    // String fields are collated only when a locale is set. Otherwise they compare as bytes.
    s.Collated = s.Field.DataType == kFieldTypeString && localeId_ != 0;
    if (s.Descending || s.Collated) plainBytes_ = false;
    // For a real field, the value starts one byte after its null flag.
    const size_t valueStart = s.RecordOffset + (s.Pseudo ? 0 : 1);
    const size_t valueWidth =
        s.Field.DataType == kFieldTypeDecimal ? kDecimalValueWidth : s.Field.PhysicalSize;
    // The record must reach the furthest byte any key field reads. `BuildKey` rejects shorter
    // images.
    recordBytesNeeded_ = std::max(recordBytesNeeded_, valueStart + valueWidth);
    // Each segment takes its key form plus one presence byte.
    pos += s.Width + 1;
    segments_.push_back(std::move(s));
  }
  if (!unique_)
    recordBytesNeeded_ = std::max<size_t>(recordBytesNeeded_, record_layout::kRecordID + 4);
}

void TIndexKeys::BuildKey(std::span<const uint8_t> record, std::span<uint8_t> key) const {
  // Text-index keys come only from `BuildTextKey`.
  if (key.size() < keyLength_ || textIndex_) RaiseEngineError(ZEPRIM_INDEXCORRUPT);
  if (record.size() < recordBytesNeeded_) RaiseEngineError(ZEPRIM_FILECORRUPT);
  // Zero-filling first makes unused bytes compare equal.
  std::fill(key.begin(), key.begin() + keyLength_, 0);
  for (const TSegment& s : segments_) {
    const size_t valueStart = s.RecordOffset + (s.Pseudo ? 0 : 1);
    const size_t valueWidth =
        s.Field.DataType == kFieldTypeDecimal ? kDecimalValueWidth : s.Field.PhysicalSize;
    // A null field's value area is zero, so its key form is that of zero
    // behind the presence byte 0.
    key[s.KeyOffset] = s.Pseudo ? 1 : (record[s.RecordOffset] != 0 ? 1 : 0);
    FieldKeyForm(s.Field, record.subspan(valueStart, valueWidth), caseInsensitive_, localeId_,
                 key.subspan(s.KeyOffset + 1, s.Width));
  }
  if (!unique_)
    Int32KeyForm(GetI32(record, record_layout::kRecordID), key.subspan(keyLength_ - 4u, 4));
}

void TIndexKeys::BuildTextKey(uint16_t fieldNo, std::string_view word, int32_t recordID,
                              std::span<uint8_t> key) const {
  if (key.size() < kTextIndexKeyLength) RaiseEngineError(ZEPRIM_INDEXCORRUPT);
  std::fill(key.begin(), key.begin() + kTextIndexKeyLength, 0);
  key[text_key::kMark] = 1;
  // Big-endian storage lets a byte comparison order keys by field number.
  PutU16BE(key, text_key::kFieldNo, fieldNo);
  // Longer words are cut to 61 bytes. The rest of the word area stays zero.
  const size_t n = std::min(word.size(), text_key::kWordSize);
  char* w = reinterpret_cast<char*>(key.data() + text_key::kWord);
  std::memcpy(w, word.data(), n);
  LocaleUpperCase(localeId_, w, n);
  Int32KeyForm(recordID, key.subspan(text_key::kRecordID, 4));
}

int TIndexKeys::CompareKeys(const uint8_t* a, const uint8_t* b, size_t length) const {
  if (textIndex_) {
    // For the text index, mark and field number compare as bytes, then the word by collation, then
    // the record identifier as bytes. A shorter length stops at whatever part it ends in.
    int r = CompareRaw(a, b, std::min<size_t>(length, text_key::kWord));
    if (r != 0 || length <= text_key::kWord) return r;
    const size_t w = std::min(length - text_key::kWord, text_key::kWordSize);
    r = CompareCollated(localeId_, reinterpret_cast<const char*>(a + text_key::kWord),
                        reinterpret_cast<const char*>(b + text_key::kWord), false, w);
    if (r != 0 || length <= text_key::kRecordID) return Sign(r);
    return CompareRaw(a + text_key::kRecordID, b + text_key::kRecordID,
                      std::min<size_t>(length - text_key::kRecordID, 4));
  }
  if (plainBytes_) return CompareRaw(a, b, length);
  size_t pos = 0;
  for (const TSegment& s : segments_) {
    // A length shorter than the key compares only a prefix, so a search can match on leading
    // fields.
    if (pos >= length) return 0;
    const size_t n = std::min(s.Width + 1, length - pos);
    int r;
    if (s.Collated) {
      // The presence byte decides first, so a null (0) sorts before any value, even under
      // collation.
      r = Sign(static_cast<int>(a[pos]) - static_cast<int>(b[pos]));
      if (r == 0 && n > 1)
        r = Sign(CompareCollated(localeId_, reinterpret_cast<const char*>(a + pos + 1),
                                 reinterpret_cast<const char*>(b + pos + 1), false, n - 1));
    } else {
      r = CompareRaw(a + pos, b + pos, n);
    }
    // Descending inverts only the segment that differs.
    if (r != 0) return s.Descending ? -r : r;
    pos += s.Width + 1;
  }
  // The record identifier of a non-unique index, always ascending.
  return pos < length ? CompareRaw(a + pos, b + pos, length - pos) : 0;
}

}  // namespace zeprim
