// On-disk layout of the current (version 6) BLOB file: the 512-byte header,
// the 18-byte block header and the 8-byte BLOB reference kept in a record.
// TBlobHeader holds the exact disk image and reads or writes values through
// named offsets. Plain values; any thread that owns the object.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "engine/storage/table_layout.h"

namespace zeprim {

namespace blob_header {
constexpr size_t kSize = 512;
constexpr size_t kChangeCount = 0;     // u32
constexpr size_t kTableVersion = 8;    // u8
constexpr size_t kSignature = 9;       // 16 bytes
constexpr size_t kFirstFreeBlock = 25; // i32
constexpr size_t kNextBlockNo = 29;    // i32
constexpr size_t kModifiedMark = 33;   // u8, ignored when read
}  // namespace blob_header

namespace blob_block {
constexpr size_t kPrevBlock = 0;     // i32
constexpr size_t kNextBlock = 4;     // i32; in a free block the next free block
constexpr size_t kUsedCount = 8;     // u16
constexpr size_t kBlobID = 10;       // i32
constexpr size_t kStoredLength = 14; // u32, first block only
constexpr size_t kHeaderSize = 18;
}  // namespace blob_block

namespace blob_reference {
constexpr size_t kFirstBlock = 0;  // i32; 0 when empty, negative while open in a cursor
constexpr size_t kBlobID = 4;      // i32
constexpr size_t kSize = 8;
}  // namespace blob_reference

constexpr uint32_t kMinBlobBlockSize = 64;
constexpr uint32_t kMaxBlobBlockSize = 65536;

class TBlobHeader {
 public:
  TBlobHeader() { Clear(); }
  void Clear() { image_.fill(0); }
  std::span<uint8_t> Image() { return image_; }
  std::span<const uint8_t> Image() const { return image_; }

  uint32_t ChangeCount() const;
  void SetChangeCount(uint32_t v);
  uint8_t TableVersion() const;
  void SetTableVersion(uint8_t v);
  std::array<uint8_t, 16> Signature() const;
  void SetSignature(std::span<const uint8_t> digest);
  int32_t FirstFreeBlock() const;
  void SetFirstFreeBlock(int32_t v);
  int32_t NextBlockNo() const;
  void SetNextBlockNo(int32_t v);
  void SetModifiedMark(bool v);

 private:
  std::array<uint8_t, blob_header::kSize> image_{};
};

}  // namespace zeprim
