// The BLOB file of an earlier table: LegacyBlobHeader (512 bytes),
// LegacyBlobBlock, and TLegacyBlobFileReader, which reads blocks
// (unscrambled, with the byte-offset links of tables before 3.00 turned into
// block numbers) and whole values by following their chains. Blocks and the
// header's free block come as they are stored, damaged links included (the
// repair pass after an upgrade mends them); only the block area must lie in
// the file. Reading a whole value checks every link it follows. The reader
// uses its source; one thread at a time.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "engine/upgrade/legacy_format.h"
#include "engine/upgrade/legacy_source.h"

namespace zeprim {

struct LegacyBlobHeader {
  static constexpr size_t kChangeCount = 0;
  static constexpr size_t kFirstFreeBlock = 9;
  static constexpr size_t kBlockAreaEnd = 13;

  uint32_t ChangeCount = 0;
  int32_t FirstFreeBlock = 0;  // as stored: byte offset before 3.00, number in 3.00
  int32_t BlockAreaEnd = 0;    // as stored: byte offset past the last block before
                               // 3.00, next block number in 3.00

  // Reads an unscrambled 512-byte image (fewer: ZEPRIM_READERR).
  static LegacyBlobHeader Parse(const TLegacySource& context, std::span<const uint8_t> image);
};

struct LegacyBlobBlock {
  // Offsets of the 18-byte block header.
  static constexpr size_t kPrevBlock = 0;
  static constexpr size_t kNextBlock = 4;
  static constexpr size_t kUsedBytes = 8;
  static constexpr size_t kBlobID = 10;
  static constexpr size_t kStoredLength = 14;
  static constexpr size_t kData = 18;

  // Block numbers, converted from byte offsets before 3.00 where greater
  // than 0, and otherwise as stored: they may name no block of the file.
  int32_t PrevBlock = 0;
  int32_t NextBlock = 0;
  int32_t StoredNextLink = 0;  // the next link as the file holds it
  uint16_t UsedBytes = 0;
  uint32_t BlobID = 0;  // not valid before 2.00
  uint32_t StoredLength = 0;
  // The whole block, unscrambled, links at 0 and 4 rewritten as block numbers.
  std::vector<uint8_t> Image;

  std::span<const uint8_t> Data() const { return std::span<const uint8_t>(Image).subspan(kData); }
};

class TLegacyBlobFileReader {
 public:
  // Reads the header. version is the table's, blockSize the data header's
  // BLOB block size (outside 64 to 65536: ZEPRIM_BLOBLIMIT, 9498). The
  // block area must lie wholly in the file (else ZEPRIM_READERR). A
  // block-area end of 0 or less, or one before the first block, means no
  // blocks; one off a block boundary counts the whole blocks before it.
  TLegacyBlobFileReader(TLegacySource& source, uint8_t version, uint32_t blockSize, bool encrypted,
                        TLegacySeedPair dataSeeds);

  const LegacyBlobHeader& Header() const { return header_; }
  uint32_t BlockSize() const { return blockSize_; }
  // Blocks the file holds; the current header's NextBlockNo is this + 1.
  uint32_t BlockCount() const { return blockCount_; }
  // The header's first free block, converted when not 0 and otherwise as
  // stored: it may name no block of the file.
  int32_t FirstFreeBlockNo() const { return firstFree_; }
  // A link or header reference as the upgrade carries it over: before 3.00
  // a byte offset greater than 0 becomes a block number (truncating), any
  // other value stays as it is.
  int32_t ConvertedLink(int32_t stored) const;

  // Block number of a reference kept in a record, a block link or the
  // header: a byte offset before 3.00 (0 or less: none), a block number in
  // 3.00 (0: none). Anything that names no block of the file (negative in
  // 3.00, not on a block boundary, beyond the last block) fails with
  // ZEPRIM_MEMOCORRUPT.
  uint32_t BlockNoOfReference(int32_t reference) const;

  // Reads block blockNo (1 to BlockCount): unscrambled (two runs: the 18
  // header bytes, then the rest) and with its links converted.
  LegacyBlobBlock ReadBlock(uint32_t blockNo);

  // Reads the value whose chain starts at block firstBlockNo (0: empty),
  // following the next links. A chain that leaves the file, meets a block
  // twice, uses more bytes than a block holds or does not add up to its
  // stored length fails with ZEPRIM_MEMOCORRUPT.
  std::vector<uint8_t> ReadValue(uint32_t firstBlockNo);

 private:
  TLegacySource& source_;
  uint8_t version_;
  uint32_t blockSize_;
  bool encrypted_;
  TLegacySeedPair dataSeeds_;
  LegacyBlobHeader header_;
  uint32_t blockCount_ = 0;
  int32_t firstFree_ = 0;
};

}  // namespace zeprim
