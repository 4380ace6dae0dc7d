// TBlobFile: the BLOB file of a table (current format) as a buffered file
// whose units are fixed-size blocks (TBlock). A value is a chain of blocks
// stamped with its BlobID; free blocks form a last-in-first-out chain whose
// head is in the header. Besides the kind operations it takes and frees
// blocks and reads, writes and deletes whole chains; every chain walk checks
// links against the file and refuses a block met twice, so a damaged file
// ends in 8963 or 8711 rather than a loop.
//
// Owned by the shared table, beside its data file (which holds the block
// size and the BlobID counter); used only under that table's locks.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "engine/storage/blob_file_layout.h"
#include "engine/storage/buffered_file.h"
#include "engine/storage/table_file_header.h"

namespace zeprim {

class TDataFile;

// One block: the 18-byte block header kept apart, the data area of
// BlobBlockSize - 18 bytes in the buffer.
class TBlock : public TBuffer {
 public:
  explicit TBlock(TBufferedFile* owner);

  void Assign(const TBuffer& other) override;
  void Clear(uint8_t init) override;
  // Zeroes header and data of a block being taken into use; marks it dirty.
  void Reset();

  int32_t PrevBlock() const { return prev_; }
  void SetPrevBlock(int32_t v);
  int32_t NextBlock() const { return next_; }
  void SetNextBlock(int32_t v);
  uint16_t UsedCount() const { return used_; }
  void SetUsedCount(uint16_t v);
  int32_t BlobID() const { return blobID_; }
  void SetBlobID(int32_t v);
  uint32_t StoredLength() const { return storedLength_; }
  void SetStoredLength(uint32_t v);

  // Copies at most the used count from offset; returns the bytes copied.
  // 10029 when count exceeds the block's data area.
  uint32_t ReadData(uint32_t offset, uint32_t count, uint8_t* dest) const;
  // Sets the used count to offset + count and copies; 10029 when that
  // exceeds the data area.
  void WriteData(uint32_t offset, uint32_t count, const uint8_t* source);

 protected:
  void ReadImage(std::span<const uint8_t> image) override;
  void WriteImage(std::span<uint8_t> image) const override;

 private:
  int32_t prev_ = 0;
  int32_t next_ = 0;
  uint16_t used_ = 0;
  int32_t blobID_ = 0;
  uint32_t storedLength_ = 0;
};

class TBlobFile : public TBufferedFile {
 public:
  TBlobFile(TFileRegistry& registry, TBufferedFileOwner* table, TDataFile& dataFile);
  ~TBlobFile() override;

  std::string GetName() const override;
  // Opens, reads and checks version and signature, sets up the cache.
  void Open() override;
  void Create() override;

  // --- kind operations ---
  std::unique_ptr<TBuffer> NewBuffer() override;
  [[noreturn]] void RaiseCorrupt() override;
  void CheckCanGrow() override;
  void BufferAppended() override;
  uint32_t CacheCapacity() override;
  uint32_t ReadAheadMaxOf() override { return 1; }
  uint32_t BufferSize() const override;
  uint32_t BufferDataSize() const override;
  int64_t HeaderSize() const override { return blob_header::kSize; }
  uint32_t BufferCount() const override;
  uint32_t ChangeCount() const override { return header_.ChangeCount(); }
  uint32_t RecentScanCount() const override { return 4; }
  uint32_t CapacityIncrement() const override { return 32; }
  uint32_t ReadAheadCount(TBufferCursor* cursor, uint8_t direction) override;
  void ReadHeader() override;
  bool WriteHeader(bool force) override;
  void MarkHeaderChanged() override;
  void Empty() override;
  void CheckHeader() override;
  bool VerifyStructure(TBufferCursor* cursor, bool verifyOnly) override;
  bool ReloadHeaderIfChanged() override;

  TBlobHeader& Header() { return header_; }
  bool HeaderModified() const { return headerState_.Modified(); }
  int32_t FirstFreeBlock() const { return header_.FirstFreeBlock(); }
  void SetFirstFreeBlock(int32_t v);

  // --- blocks and chains ---
  // Block n pinned (release with ReleaseBuffer); retries a bounded number
  // of times when the caches were stale.
  TBlock* FetchBlock(TBufferCursor* cursor, uint32_t n);
  // The head of the free chain or a new block, cleared, pinned.
  TBlock* TakeBlock(TBufferCursor* cursor);
  // Puts the block at the head of the free chain.
  void FreeBlock(TBlock* block);

  enum class TReadResult { rrOk, rrChanged };
  // Reads the stored bytes of the chain starting at firstBlock whose blocks
  // carry blobID. rrChanged when a block carries another BlobID (the value
  // was rewritten since the record was read). 8963 for broken links or a
  // block met twice, 8711 for a chain shorter than the stored length.
  TReadResult ReadChain(TBufferCursor* cursor, int32_t firstBlock, int32_t blobID,
                        std::vector<uint8_t>& stored);
  // Writes stored bytes, stamped with blobID, into the chain starting at
  // firstBlock (0: a new chain), reusing its blocks and freeing the ones
  // left over; returns the first block. The old chain's blocks must carry
  // oldBlobID (the value's identifier as read), as ChainBlocks checks.
  int32_t WriteChain(TBufferCursor* cursor, int32_t firstBlock, int32_t oldBlobID, int32_t blobID,
                     std::span<const uint8_t> stored);
  // Stamps every block of the chain (carrying oldBlobID) with blobID and
  // frees it.
  void DeleteChain(TBufferCursor* cursor, int32_t firstBlock, int32_t oldBlobID, int32_t blobID);
  // The blocks of the chain starting at firstBlock (0: none), each checked
  // as reading checks it: a link in range, no block met twice, and the
  // owner's blobID in every block, the last one's link included. Any
  // failure is 8963 before the caller has changed anything.
  std::vector<uint32_t> ChainBlocks(TBufferCursor* cursor, int32_t firstBlock, int32_t blobID);

 private:
  void CheckLink(int32_t link) const;

  TDataFile& data_;
  TBlobHeader header_;
  TTableFileHeader headerState_;
};

}  // namespace zeprim
