// TBlobBufferList: the BLOB values that one cursor has open (at most 128),
// with the cursor's BLOB operations: open (reading the chain, retrying once
// with a fresh record when another writer changed the value), read, write,
// truncate, size, close, and the write-back of changed values when the
// record is inserted or updated. An open value is named in the cursor's
// record image by a negative handle in place of its first block number, so
// it can never be taken for a block; the handle is replaced by the block
// number in the image that goes to the file.
//
// Stands in for the cursor's part of the BLOB operations until the cursor
// exists: it needs only the table's data and BLOB files and the cursor's
// TBufferCursor. Owned by the cursor; one thread at a time, under the
// table's locks.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "engine/storage/blob_buffer.h"

namespace zeprim {

class TDataFile;
class TBlobFile;
class TFieldDescriptor;

class TBlobBufferList {
 public:
  static constexpr size_t kMaxOpenValues = 128;

  // blobFile may be null only for a table without BLOB fields.
  TBlobBufferList(TDataFile& dataFile, TBlobFile* blobFile, TBufferCursor* cursor);
  ~TBlobBufferList();
  TBlobBufferList(const TBlobBufferList&) = delete;
  TBlobBufferList& operator=(const TBlobBufferList&) = delete;

  // Opens the value of BLOB field fieldNo of the record image (or counts
  // one more opening when it is open already) and returns its length.
  // 9494 with 128 values open; 9998 for a handle that is not open. The
  // record number is taken from image offset 1 (put there when the record
  // was read).
  uint32_t OpenBlob(uint16_t fieldNo, std::span<uint8_t> record, uint8_t mode, bool keepCopy);
  // Copies min(count, length - offset) bytes; returns the number copied.
  uint32_t ReadBlob(uint16_t fieldNo, std::span<const uint8_t> record, uint32_t offset,
                    uint32_t count, uint8_t* dest);
  // Only in mode 2 (false otherwise): grows the value to offset + count
  // when larger and copies. 10029 when the value would pass 4 GB.
  bool WriteBlob(uint16_t fieldNo, std::span<const uint8_t> record, uint32_t offset, uint32_t count,
                 const uint8_t* source);
  // Only in mode 2 (false otherwise): sets the length; new bytes are zero.
  bool TruncateBlob(uint16_t fieldNo, std::span<const uint8_t> record, uint32_t newLength);
  uint32_t GetBlobSize(uint16_t fieldNo, std::span<const uint8_t> record);
  // Counts one closing; the last frees the value and puts its first block
  // number back into the record image.
  void CloseBlob(uint16_t fieldNo, std::span<uint8_t> record);

  // The open value named by the field's handle in the image; 10030 when the
  // field holds no open handle.
  TBlobBuffer* Buffer(uint16_t fieldNo, std::span<const uint8_t> record);
  size_t OpenValues() const;

  // Before a record is written: every open, changed value that may be
  // written back gets a new BlobID and is written to (or, when empty,
  // removed from) the BLOB file. cursorImage keeps the handles and receives
  // the new BlobIDs and null flags; fileImage (a copy of it) receives the
  // first block numbers in place of the handles.
  void WriteBack(std::span<uint8_t> cursorImage, std::span<uint8_t> fileImage);
  // What the open values stand at before a write-back (first block and
  // whether changed, per slot), so that a record that is not written after
  // all can take back what the write-back did.
  struct TWriteBackState {
    std::array<int32_t, kMaxOpenValues> FirstBlock{};
    std::array<bool, kMaxOpenValues> Modified{};
  };
  TWriteBackState SaveWriteBackState() const;
  // Undoes a write-back since `before`: each chain it made is freed, and
  // every value it wrote is changed again and has the chain it had (none for
  // a new value), so that the next write-back writes it anew.
  void UndoWriteBack(const TWriteBackState& before);
  // Frees the chains of every BLOB field of a record being deleted.
  void DeleteRecordBlobs(std::span<const uint8_t> record);
  // Frees every open value without writing it.
  void DropAll();

 private:
  const TFieldDescriptor& BlobField(uint16_t fieldNo) const;
  TBlobBuffer* SlotOf(int32_t handle) const;
  void ReadValue(TBlobBuffer& b, const TFieldDescriptor& f, std::span<uint8_t> record);
  TBlobFile& Blobs() const;

  TDataFile& data_;
  TBlobFile* blobs_;
  TBufferCursor* cursor_;
  std::array<std::unique_ptr<TBlobBuffer>, kMaxOpenValues> slots_;
};

}  // namespace zeprim
