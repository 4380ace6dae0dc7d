// TIndexKeys: the key layout of one index of a table, built from the index
// definition and the table's field descriptors. It builds the key of a
// record (a presence byte and the key form of each key field, then the
// record identifier when the index is not unique), builds text-index keys
// (field number, upper-cased word, record identifier), and compares keys:
// bytes, but strings by the table's collation and descending fields
// negated. Also computes and checks key lengths (10026).
//
// Plain value made by whoever maintains the index (TIndexMaintenance, the
// repair); immutable after construction, so any thread may compare with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/storage/index_file_layout.h"
#include "support/field_definition.h"

namespace zeprim {

class TDataFile;
class TFieldDescriptor;

// Largest sum of the key fields' sizes (presence byte + key form each).
constexpr size_t kMaxKeyFieldsSize = 4106;

namespace text_key {
constexpr size_t kMark = 0;     // u8: 1
constexpr size_t kFieldNo = 1;  // u16 big-endian
constexpr size_t kWord = 3;     // 61 bytes, upper case, zero-filled
constexpr size_t kWordSize = 61;
constexpr size_t kRecordID = 64;  // 32-bit key form
}  // namespace text_key

// Field descriptor by number (65535 and 65534 the pseudo fields); null when
// the table has no such field.
using TFieldLookup = std::function<const TFieldDescriptor*(uint16_t fieldNo)>;
TFieldLookup FieldLookupOf(const TDataFile& data);

// The name an index goes by in messages: "Primary" for slot 0.
std::string IndexDisplayName(size_t slot, const TIndexDefinition& definition);

// Sum over the key fields of (FieldKeyWidth + 1) (the record identifier 5,
// the record hash 17) plus 4 when the index is not unique. 10026 naming the
// index and the table when the fields' sum lies outside 1..4106 or exceeds
// (pageSize - 13) div 3, or a key field does not exist or is a BLOB.
uint16_t ComputeKeyLength(const TIndexDefinition& definition, const TFieldLookup& fieldOf,
                          uint32_t pageSize, const std::string& indexName,
                          const std::string& databaseName, const std::string& tableName);

class TIndexKeys {
 public:
  struct TSegment {
    TFieldDefinition Field;
    size_t RecordOffset = 0;  // of the null-flag byte; of the value for pseudo fields
    bool Pseudo = false;      // no null-flag byte, always present
    size_t KeyOffset = 0;     // of the presence byte in the key
    size_t Width = 0;         // FieldKeyWidth
    bool Descending = false;
    bool Collated = false;  // a string compared by the locale
  };

  // Raises 10026 (as ComputeKeyLength) for sizes out of range and 8965 when
  // the definition's stored key length disagrees with its fields.
  TIndexKeys(size_t slot, const TIndexDefinition& definition, const TFieldLookup& fieldOf,
             uint32_t localeId, uint32_t pageSize, const std::string& databaseName,
             const std::string& tableName);

  size_t Slot() const { return slot_; }
  uint16_t KeyLength() const { return keyLength_; }
  bool Unique() const { return unique_; }
  bool TextIndex() const { return textIndex_; }
  bool CaseInsensitive() const { return caseInsensitive_; }
  uint32_t LocaleID() const { return localeId_; }
  const std::string& IndexName() const { return indexName_; }
  const std::vector<TSegment>& Segments() const { return segments_; }
  // Record size the key fields need (the largest offset + width read).
  size_t RecordBytesNeeded() const { return recordBytesNeeded_; }
  // CompareKeys is memcmp over the whole key (no collated string, no
  // descending field, not the text index).
  bool ComparesAsBytes() const { return plainBytes_ && !textIndex_; }

  // key (KeyLength bytes) := the key of the record image. Not for the text
  // index. 8962 for an image shorter than the key fields need.
  void BuildKey(std::span<const uint8_t> record, std::span<uint8_t> key) const;
  // key (68 bytes) := 1, field number, the word upper-cased in the locale
  // (at most 61 characters), the record identifier's key form.
  void BuildTextKey(uint16_t fieldNo, std::string_view word, int32_t recordID,
                    std::span<uint8_t> key) const;

  // -1, 0 or 1 over the first length bytes of a and b.
  int CompareKeys(const uint8_t* a, const uint8_t* b, size_t length) const;
  int CompareKeys(const uint8_t* a, const uint8_t* b) const {
    return CompareKeys(a, b, keyLength_);
  }

 private:
  size_t slot_;
  uint16_t keyLength_ = 0;
  bool unique_ = false;
  bool textIndex_ = false;
  bool caseInsensitive_ = false;
  bool plainBytes_ = false;  // the whole key compares as unsigned bytes
  uint32_t localeId_ = 0;
  std::string indexName_;
  std::vector<TSegment> segments_;
  size_t recordBytesNeeded_ = 0;
};

}  // namespace zeprim
