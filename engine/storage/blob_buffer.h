// TBlobBuffer: one BLOB value open in one cursor: the value's bytes in
// memory, where it came from (record, field, first block, BlobID), how it
// was opened and how often. The cursor's TBlobBufferList creates, finds and
// frees these; while one is open, its handle stands in the record image in
// place of the first block number. Owned by that list; one thread at a time,
// under the table's locks.
#pragma once

#include <cstdint>
#include <vector>

#include "support/safe_object.h"

namespace zeprim {

class TBufferCursor;

// Open modes of a BLOB value.
constexpr uint8_t kBlobModeRead = 0;
constexpr uint8_t kBlobModeWrite = 2;    // may be changed and is written back
constexpr uint8_t kBlobModeNoWrite = 3;  // never written back

class TBlobBuffer : public TSafeObject {
 public:
  TBufferCursor* Cursor = nullptr;
  bool Modified = false;
  int32_t BlobID = 0;
  uint16_t FieldNo = 0;
  int32_t FirstBlock = 0;
  uint32_t RecordNo = 0;
  std::vector<uint8_t> Value;     // the value's bytes (uncompressed)
  bool HasCopy = false;           // a copy of the bytes as read was asked for
  std::vector<uint8_t> ReadCopy;  // for comparison (text index of memos)
  uint8_t Mode = kBlobModeRead;
  uint32_t OpenCount = 0;
  int32_t RemoteHandle = 0;  // remote sessions only

  uint32_t Length() const { return static_cast<uint32_t>(Value.size()); }
};

}  // namespace zeprim
