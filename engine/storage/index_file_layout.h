// On-disk layout of the current (version 6) index file: the 512-byte
// header with the 32 root and data-root pages, and the 768-byte index
// definitions of the 32 slots. Like the data file layout, both classes hold
// the exact disk image and read or write values through named offsets.
// Plain values; any thread that owns the object.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "engine/storage/table_layout.h"

namespace zeprim {

namespace index_header {
// Change counter, version and signature lie at the common start
// (TTableHeaderImage).
constexpr size_t kSize = kTableHeaderSize;
constexpr size_t kFirstFreePage = 25;        // i32
constexpr size_t kNextPageNo = 29;           // i32
constexpr size_t kSecondaryIndexCount = 33;  // u8
constexpr size_t kRootPage = 34;             // 32 x i32
constexpr size_t kDataRootPage = 162;        // 32 x i32
constexpr size_t kModifiedMark = 290;        // u8, ignored when read
}  // namespace index_header

namespace index_definition {
constexpr size_t kSize = 768;
constexpr size_t kName = 0;  // short string of 60
constexpr size_t kNameRoom = 60;
constexpr size_t kKeyLength = 61;    // u16
constexpr size_t kDescending = 126;  // u8
constexpr size_t kCaseInsensitive = 127;
constexpr size_t kUnique = 128;
constexpr size_t kCompression = 129;      // u8, TIndexCompression
constexpr size_t kFieldCount = 130;       // u8, 1-128
constexpr size_t kFieldDescending = 131;  // 128 x u8
constexpr size_t kFieldNumbers = 259;     // 128 x u16
constexpr size_t kTextIndex = 515;        // u8
constexpr size_t kRemovalMark = 517;      // u8, memory only (repair)
}  // namespace index_definition

constexpr size_t kIndexSlots = 32;
constexpr size_t kTextIndexSlot = 31;
constexpr size_t kMaxSecondaryIndexes = 30;
constexpr size_t kMaxIndexFields = 128;
constexpr size_t kIndexDefinitionAreaOffset = 512;
constexpr size_t kIndexDefinitionAreaSize = kIndexSlots * index_definition::kSize;  // 24576
constexpr size_t kIndexFileHeaderSize = kIndexDefinitionAreaOffset + kIndexDefinitionAreaSize;
constexpr uint16_t kTextIndexKeyLength = 68;
constexpr const char* kTextIndexName = "Sys Text";

enum TIndexCompression : uint8_t {
  icNone = 0,
  icDuplicateByte = 1,
  icTrailingByte = 2,
  icFull = 3,
};

class TIndexHeader : public TTableHeaderImage {
 public:
  TIndexHeader() : TTableHeaderImage(index_header::kModifiedMark) {}

  int32_t FirstFreePage() const;
  void SetFirstFreePage(int32_t v);
  int32_t NextPageNo() const;
  void SetNextPageNo(int32_t v);
  uint8_t SecondaryIndexCount() const;
  void SetSecondaryIndexCount(uint8_t v);
  int32_t RootPage(size_t slot) const;
  void SetRootPage(size_t slot, int32_t v);
  int32_t DataRootPage(size_t slot) const;
  void SetDataRootPage(size_t slot, int32_t v);
};

class TIndexDefinition {
 public:
  TIndexDefinition() { Clear(); }
  void Clear() { image_.fill(0); }
  std::span<uint8_t> Image() { return image_; }
  std::span<const uint8_t> Image() const { return image_; }
  bool operator==(const TIndexDefinition& other) const { return image_ == other.image_; }

  std::string Name() const;
  void SetName(std::string_view v);
  uint16_t KeyLength() const;
  void SetKeyLength(uint16_t v);
  bool Descending() const;
  void SetDescending(bool v);
  bool CaseInsensitive() const;
  void SetCaseInsensitive(bool v);
  bool Unique() const;
  void SetUnique(bool v);
  uint8_t Compression() const;
  void SetCompression(uint8_t v);
  uint8_t FieldCount() const;
  void SetFieldCount(uint8_t v);
  bool FieldDescending(size_t i) const;
  void SetFieldDescending(size_t i, bool v);
  uint16_t FieldNumber(size_t i) const;
  void SetFieldNumber(size_t i, uint16_t v);
  bool TextIndex() const;
  void SetTextIndex(bool v);
  bool RemovalMark() const;
  void SetRemovalMark(bool v);

  // Slot 0 without a primary key: unique, one key field 65535, key length 5.
  static TIndexDefinition RecordIDIndex();
  // Slot 31 over the given fields (none when the table has no text index).
  static TIndexDefinition TextIndexDefinition();

 private:
  std::array<uint8_t, index_definition::kSize> image_{};
};

}  // namespace zeprim
