/*
 * Reads the BLOB file of an earlier table. The constructor checks the block size, reads and
 * unscrambles the header, works out how many blocks the file holds, and refuses a block area that
 * runs past the file. ReadBlock fetches one block by number, unscrambles it and rewrites its links
 * as block numbers, keeping the next link as stored. ReadValue walks a chain from its first block,
 * turning each stored next link back into a block number through BlockNoOfReference, and checks
 * for loops, per-block byte counts and the total length. Every lookup is bounded by blockCount_,
 * which is fixed once the constructor has run.
 */
#include "engine/upgrade/legacy_blob_file.h"

#include <algorithm>
#include <unordered_set>

#include "engine/errors/error_codes.h"
#include "support/byte_order.h"

namespace zeprim {

LegacyBlobHeader LegacyBlobHeader::Parse(const TLegacySource& context,
                                         std::span<const uint8_t> image) {
  // The three fields sit at offsets 0, 9 and 13, so a short image must be refused before any of
  // them is read.
  if (image.size() < kLegacyBlobHeaderSize) LegacyRaise(context, ZEPRIM_READERR);
  LegacyBlobHeader h;
  h.ChangeCount = GetU32(image, kChangeCount);
  h.FirstFreeBlock = GetI32(image, kFirstFreeBlock);
  h.BlockAreaEnd = GetI32(image, kBlockAreaEnd);
  return h;
}

TLegacyBlobFileReader::TLegacyBlobFileReader(TLegacySource& source, uint8_t version,
                                             uint32_t blockSize, bool encrypted,
                                             TLegacySeedPair dataSeeds)
    : source_(source),
      version_(version),
      blockSize_(blockSize),
      encrypted_(encrypted),
      dataSeeds_(dataSeeds) {
  // Checked first, so every later offset and block-number computation works with a size inside the
  // allowed range.
  if (blockSize < kLegacyMinBlobBlockSize || blockSize > kLegacyMaxBlobBlockSize)
    LegacyRaise(source_, ZEPRIM_BLOBLIMIT);
  std::vector<uint8_t> image(kLegacyBlobHeaderSize);
  LegacyReadExact(source_, 0, image);
  if (encrypted_) LegacyUnscramble(image, static_cast<uint32_t>(image.size()), dataSeeds_);
  header_ = LegacyBlobHeader::Parse(source_, image);

  // An end of 0 or less leaves no blocks; so does one before the first
  // block. One off a block boundary counts the whole blocks before it (the
  // conversion truncates).
  if (header_.BlockAreaEnd > 0) {
    int64_t next = header_.BlockAreaEnd;
    // In 3.00 the stored end is already the next block number, so 7 means six blocks. Before 3.00
    // it is a byte offset: per the damage tests, 512 + 6 * 64 - 3 gives next 6 and so five blocks.
    if (version_ < kLegacyVersion300) {
      next = header_.BlockAreaEnd < static_cast<int32_t>(kLegacyBlobHeaderSize)
                 ? 1
                 : LegacyBlobOffsetToBlockNo(header_.BlockAreaEnd, blockSize_);
    }
    // Subtracting in int64 and clamping at 0 before the cast turns a next of 1 or less into no
    // blocks rather than a wrapped count.
    blockCount_ = static_cast<uint32_t>(std::max<int64_t>(next - 1, 0));
  }
  // A block area beyond the file has no bound: refused.
  const uint64_t need = kLegacyBlobHeaderSize + static_cast<uint64_t>(blockCount_) * blockSize_;
  // Example: six 64-byte blocks need 512 + 384 = 896 bytes, so a file one block shorter fails
  // here.
  if (source_.Size() < need)
    LegacyRaise(source_, ZEPRIM_READERR, std::string(), "BLOB block area cut short");
  // Header references convert whenever they are not 0.
  firstFree_ = header_.FirstFreeBlock;
  // Unlike ConvertedLink, negative offsets convert too. The damage tests expect a stored -2 to
  // become -7 and 100 to become -5 before 3.00.
  if (version_ < kLegacyVersion300 && header_.FirstFreeBlock != 0)
    firstFree_ =
        static_cast<int32_t>(LegacyBlobOffsetToBlockNo(header_.FirstFreeBlock, blockSize_));
}

int32_t TLegacyBlobFileReader::ConvertedLink(int32_t stored) const {
  // Only positive offsets before 3.00 convert. 0, negatives and every 3.00 value pass through, so
  // damaged links reach the repair pass unchanged.
  if (version_ >= kLegacyVersion300 || stored <= 0) return stored;
  // An int32 offset over a block of 64 bytes or more stays in range.
  return static_cast<int32_t>(LegacyBlobOffsetToBlockNo(stored, blockSize_));
}

// Returns 0 for none and otherwise a number from 1 to blockCount_. ReadValue relies on that 0 to
// end a chain.
uint32_t TLegacyBlobFileReader::BlockNoOfReference(int32_t reference) const {
  int64_t blockNo = 0;
  if (version_ >= kLegacyVersion300) {
    if (reference < 0)
      LegacyRaise(source_, ZEPRIM_MEMOCORRUPT, std::string(), "negative BLOB block number");
    blockNo = reference;
  } else {
    if (reference <= 0) return 0;
    // Measured from the end of the header, so 512 + 64 + 1 leaves a remainder of 1 and fails.
    const int64_t area = static_cast<int64_t>(reference) - kLegacyBlobHeaderSize;
    if (area < 0 || area % blockSize_ != 0)
      LegacyRaise(source_, ZEPRIM_MEMOCORRUPT, std::string(),
                  "BLOB reference off a block boundary");
    blockNo = LegacyBlobOffsetToBlockNo(reference, blockSize_);
  }
  // Applies to both formats. A 3.00 reference of 7 in a six-block file fails here.
  if (blockNo > blockCount_)
    LegacyRaise(source_, ZEPRIM_MEMOCORRUPT, std::string(), "BLOB reference beyond the last block");
  return static_cast<uint32_t>(blockNo);
}

LegacyBlobBlock TLegacyBlobFileReader::ReadBlock(uint32_t blockNo) {
  if (blockNo == 0 || blockNo > blockCount_)
    LegacyRaise(source_, ZEPRIM_MEMOCORRUPT, std::string(), "BLOB block number out of range");
  LegacyBlobBlock block;
  block.Image.resize(blockSize_);
  // Block numbering starts at 1, because 0 means none.
  const uint64_t offset = kLegacyBlobHeaderSize + static_cast<uint64_t>(blockNo - 1) * blockSize_;
  LegacyReadExact(source_, offset, block.Image);
  std::span<uint8_t> image(block.Image);
  if (encrypted_) {
    LegacyUnscramble(image.first(kLegacyBlobBlockHeaderSize),
                     static_cast<uint32_t>(kLegacyBlobBlockHeaderSize), dataSeeds_);
    LegacyUnscramble(image.subspan(kLegacyBlobBlockHeaderSize),
                     static_cast<uint32_t>(blockSize_ - kLegacyBlobBlockHeaderSize), dataSeeds_);
  }
  // The raw link is kept because BlockNoOfReference expects the stored form, not an already
  // converted number.
  block.StoredNextLink = GetI32(image, LegacyBlobBlock::kNextBlock);
  block.PrevBlock = ConvertedLink(GetI32(image, LegacyBlobBlock::kPrevBlock));
  block.NextBlock = ConvertedLink(block.StoredNextLink);
  // Rewriting the image means anything reading Image sees block numbers at offsets 0 and 4.
  PutI32(image, LegacyBlobBlock::kPrevBlock, block.PrevBlock);
  PutI32(image, LegacyBlobBlock::kNextBlock, block.NextBlock);
  block.UsedBytes = GetU16(image, LegacyBlobBlock::kUsedBytes);
  block.BlobID = GetU32(image, LegacyBlobBlock::kBlobID);
  block.StoredLength = GetU32(image, LegacyBlobBlock::kStoredLength);
  return block;
}

std::vector<uint8_t> TLegacyBlobFileReader::ReadValue(uint32_t firstBlockNo) {
  std::vector<uint8_t> value;
  if (firstBlockNo == 0) return value;
  // Each block number may appear once, so a looping chain stops after at most blockCount_ reads.
  std::unordered_set<uint32_t> seen;
  uint32_t stored = 0;
  for (uint32_t blockNo = firstBlockNo; blockNo != 0;) {
    if (!seen.insert(blockNo).second)
      LegacyRaise(source_, ZEPRIM_MEMOCORRUPT, std::string(), "BLOB chain meets a block twice");
    const LegacyBlobBlock block = ReadBlock(blockNo);
    if (blockNo == firstBlockNo) {
      // Only the first block's stored length counts. The length fields of later blocks are
      // ignored.
      stored = block.StoredLength;
      // Capped by the block area's size, so a damaged length cannot force a huge allocation.
      value.reserve(std::min<uint64_t>(stored, static_cast<uint64_t>(blockCount_) * blockSize_));
    }
    // With 64-byte blocks each block holds at most 46 data bytes, so 47 fails. The second test
    // stops the value from growing past its stored length partway through the chain.
    if (block.UsedBytes > blockSize_ - kLegacyBlobBlockHeaderSize ||
        value.size() + block.UsedBytes > stored)
      LegacyRaise(source_, ZEPRIM_MEMOCORRUPT, std::string(), "BLOB block holds too many bytes");
    value.insert(value.end(), block.Data().begin(), block.Data().begin() + block.UsedBytes);
    // A whole value is read only through links that name blocks.
    blockNo = BlockNoOfReference(block.StoredNextLink);
  }
  // Catches a chain that ends early, such as a 10-byte value whose stored length says 11.
  if (value.size() != stored)
    LegacyRaise(source_, ZEPRIM_MEMOCORRUPT, std::string(), "BLOB chain shorter than its length");
  return value;
}

}  // namespace zeprim
