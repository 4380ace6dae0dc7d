// On-disk layout of the current (version 6) BLOB file: the 512-byte header,
// the 18-byte block header and the 8-byte BLOB reference kept in a record.
// TBlobHeader holds the exact disk image and reads or writes values through
// named offsets. Plain values; any thread that owns the object.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/storage/table_layout.h"

namespace zeprim {

namespace blob_header {
// Change counter, version and signature lie at the common start
// (TTableHeaderImage).
constexpr size_t kSize = kTableHeaderSize;
constexpr size_t kFirstFreeBlock = 25;  // i32
constexpr size_t kNextBlockNo = 29;     // i32
constexpr size_t kModifiedMark = 33;    // u8, ignored when read
}  // namespace blob_header

namespace blob_block {
constexpr size_t kPrevBlock = 0;      // i32
constexpr size_t kNextBlock = 4;      // i32; in a free block the next free block
constexpr size_t kUsedCount = 8;      // u16
constexpr size_t kBlobID = 10;        // i32
constexpr size_t kStoredLength = 14;  // u32, first block only
constexpr size_t kHeaderSize = 18;
}  // namespace blob_block

namespace blob_reference {
constexpr size_t kFirstBlock = 0;  // i32; 0 when empty, negative while open in a cursor
constexpr size_t kBlobID = 4;      // i32
constexpr size_t kSize = 8;
}  // namespace blob_reference

constexpr uint32_t kMinBlobBlockSize = 64;
constexpr uint32_t kMaxBlobBlockSize = 65536;

class TBlobHeader : public TTableHeaderImage {
 public:
  TBlobHeader() : TTableHeaderImage(blob_header::kModifiedMark) {}

  int32_t FirstFreeBlock() const;
  void SetFirstFreeBlock(int32_t v);
  int32_t NextBlockNo() const;
  void SetNextBlockNo(int32_t v);
};

}  // namespace zeprim
