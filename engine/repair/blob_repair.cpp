#include "engine/repair/blob_repair.h"

#include <algorithm>
#include <memory>
#include <string>
#include <unordered_set>

#include "engine/core/data_cursor.h"
#include "engine/core/data_session.h"
#include "engine/repair/repair_report.h"
#include "engine/storage/blob_file.h"
#include "engine/storage/data_file.h"
#include "support/scope_guard.h"

namespace zeprim {

bool CheckBlobFileHeader(TRepairReport& report, uint32_t& blockCount) {
  TDataCursor& cursor = report.Cursor();
  TBlobFile& blobs = cursor.BlobFile();
  TBlobHeader& header = blobs.Header();
  const uint32_t before = report.Findings();
  const int64_t blockSize = cursor.DataFile().BlobBlockSize();
  const int64_t headerSize = static_cast<int64_t>(blob_header::kSize);
  const int64_t length = blobs.GetSize();
  int64_t whole = 0;
  // 1. The block area holds whole blocks.
  if (length > headerSize && blockSize > 0) {
    const int64_t area = length - headerSize;
    whole = area / blockSize;
    if (area % blockSize != 0) {
      report.Finding("BLOB blocks not aligned on even block size boundaries");
      if (report.Repairing()) {
        blobs.DropBuffers();
        blobs.Lock();
        TScopeGuard unlock([&] { blobs.Unlock(); });
        blobs.Seek(0, headerSize + whole * blockSize);
        blobs.Write(nullptr, 0);
        unlock.Run();
        TDataSession* session = cursor.Session();
        if (session != nullptr && session->ForceBufferFlush) blobs.Flush();
      }
    }
  }
  if (whole > 2147483646) whole = 2147483646;
  // 2. The block count.
  if (header.NextBlockNo() != whole + 1) {
    report.Finding("Physical BLOB block count not correct");
    if (report.Repairing()) header.SetNextBlockNo(static_cast<int32_t>(whole + 1));
  }
  // References are checked against blocks that are both in the file and
  // counted by the header: a block past the header's count would be taken
  // for an append (a repair has made the two agree by now).
  blockCount = std::min(static_cast<uint32_t>(whole), blobs.BufferCount());
  // 3. The head of the free block chain, against the blocks there are.
  const int32_t first = header.FirstFreeBlock();
  if (first != 0 && (whole == 0 || first < 1 || first > whole)) {
    report.Finding("Invalid free BLOB block pointer in header");
    if (report.Repairing()) header.SetFirstFreeBlock(0);
  }
  // 4.
  if (report.Repairing()) {
    header.SetTableVersion(kCurrentTableVersion);
    blobs.MarkHeaderChanged();
  }
  return report.Findings() == before;
}

namespace {

// Keeps one block pinned and gives it back on every path.
class TBlockPin {
 public:
  TBlockPin(TBlobFile& file, TBufferCursor* cursor, uint32_t n)
      : file_(file), block_(file.FetchBlock(cursor, n)) {}
  ~TBlockPin() { Release(); }
  TBlockPin(const TBlockPin&) = delete;
  TBlockPin& operator=(const TBlockPin&) = delete;
  TBlock* operator->() const { return block_; }
  void Release() {
    if (block_ != nullptr) file_.ReleaseBuffer(block_);
    block_ = nullptr;
  }

 private:
  TBlobFile& file_;
  TBlock* block_;
};

}  // namespace

bool CheckBlobChain(TRepairReport& report, int32_t& firstBlock, bool stampBlobIds,
                    const TBlobChainOwner& owner, uint32_t blockCount, TClaimedBlocks& claimed) {
  // 1.
  if (firstBlock == 0) return true;
  TDataCursor& cursor = report.Cursor();
  TBlobFile& blobs = cursor.BlobFile();
  const bool repair = report.Repairing();
  const uint32_t before = report.Findings();
  // Made only for a finding: most chains are sound.
  auto where = [&] {
    return " in BLOB file for physical record # " + std::to_string(owner.RecordNo) +
           " (logical record ID of " + std::to_string(owner.RecordID) + ")";
  };
  const char* const fixed = ", error fixed";
  const int64_t capacity = blobs.BufferDataSize();
  if (claimed.size() < static_cast<size_t>(blockCount) + 1) claimed.resize(blockCount + 1u, false);
  auto isClaimed = [&](uint32_t n) { return claimed[n]; };
  // A first block another value keeps already is not this value's.
  if (firstBlock < 1 || static_cast<uint32_t>(firstBlock) > blockCount || capacity <= 0 ||
      isClaimed(static_cast<uint32_t>(firstBlock))) {
    report.Finding("Invalid BLOB offset" + where(), fixed);
    if (repair) firstBlock = 0;
    return false;
  }
  const uint32_t first = static_cast<uint32_t>(firstBlock);
  int64_t stored = 0;
  {
    TBlockPin block(blobs, &cursor, first);
    // 2. The first block carries the record's BLOB identifier.
    if (block->BlobID() != owner.BlobID) {
      if (stampBlobIds) {
        if (repair) block->SetBlobID(owner.BlobID);
      } else {
        report.Finding("Invalid BLOB offset" + where(), fixed);
        if (repair) firstBlock = 0;
        return false;
      }
    }
    // 3.
    if (repair) block->SetPrevBlock(0);
    // 4. The stored length is read as the signed value it was written as.
    stored = static_cast<int32_t>(block->StoredLength());
    if (stored <= 0) {
      report.Finding("BLOB size mismatch" + where(), fixed);
      if (repair) firstBlock = 0;
      return false;
    }
  }

  // 5. The walk; a block met twice ends it, so it ends within blockCount steps.
  std::vector<uint32_t> kept{first};
  // The blocks of a short chain are searched in kept; a long one gets a set.
  constexpr size_t kShortChain = 32;
  std::unordered_set<uint32_t> seen;
  auto met = [&](uint32_t n) {
    if (kept.size() <= kShortChain) return std::find(kept.begin(), kept.end(), n) != kept.end();
    if (seen.empty()) seen.insert(kept.begin(), kept.end());
    return seen.count(n) != 0;
  };
  int64_t counted = 0;
  uint32_t current = first;
  bool sizeReported = false;
  auto block = std::make_unique<TBlockPin>(blobs, &cursor, current);
  while ((*block)->NextBlock() != 0) {
    const int64_t used = (*block)->UsedCount();
    const int64_t expected = std::min<int64_t>(capacity, stored - counted);
    if (used != expected) {
      report.Finding("Invalid block size" + where(), fixed);
      sizeReported = true;
      if (repair) (*block)->SetNextBlock(0);
      break;
    }
    const int32_t next = (*block)->NextBlock();
    if (next < 1 || static_cast<uint32_t>(next) > blockCount) {
      report.Finding("Invalid intra-block pointer" + where(), fixed);
      if (repair) (*block)->SetNextBlock(0);
      break;
    }
    if (met(static_cast<uint32_t>(next))) {
      report.Finding("Recursive intra-block pointer" + where(), fixed);
      if (repair) (*block)->SetNextBlock(0);
      break;
    }
    // A block that completes the stored length ends the value: its link
    // leads into blocks the value does not have (reading never follows it).
    // So does a link to a block an earlier value keeps.
    if (counted + used >= stored || isClaimed(static_cast<uint32_t>(next))) {
      report.Finding("Invalid intra-block pointer" + where(), fixed);
      if (repair) (*block)->SetNextBlock(0);
      break;
    }
    auto nextBlock = std::make_unique<TBlockPin>(blobs, &cursor, static_cast<uint32_t>(next));
    if ((*nextBlock)->BlobID() != owner.BlobID) {
      if (stampBlobIds) {
        if (repair) (*nextBlock)->SetBlobID(owner.BlobID);
      } else {
        nextBlock.reset();
        report.Finding("Invalid intra-block pointer" + where(), fixed);
        if (repair) (*block)->SetNextBlock(0);
        break;
      }
    }
    counted += used;
    if (repair) (*nextBlock)->SetPrevBlock(static_cast<int32_t>(current));
    if (!seen.empty()) seen.insert(static_cast<uint32_t>(next));
    kept.push_back(static_cast<uint32_t>(next));
    current = static_cast<uint32_t>(next);
    block = std::move(nextBlock);
  }
  // 6. A used count beyond the data area is damage of the count, never
  // bytes of the value: the block holds what the stored length leaves for
  // it (at most its capacity), and the value keeps its length.
  int64_t lastUsed = (*block)->UsedCount();
  if (lastUsed > capacity) {
    if (!sizeReported) report.Finding("Invalid block size" + where(), fixed);
    lastUsed = std::clamp<int64_t>(stored - counted, 0, capacity);
    if (repair) (*block)->SetUsedCount(static_cast<uint16_t>(lastUsed));
  }
  counted += lastUsed;
  block.reset();
  if (counted != stored) {
    report.Finding("BLOB size mismatch" + where(), fixed);
    if (repair) {
      if (counted == 0) {
        // Nothing is left of the value: the field becomes null, as a value
        // of length 0 is stored (a first block with length 0 is itself a
        // size mismatch).
        firstBlock = 0;
        return false;
      }
      if (lastUsed == 0 && kept.size() > 1) {
        // A last block that holds nothing stays out of the value: with the
        // length fixed, the block before it completes the value, and a link
        // out of that block is itself damage.
        TBlockPin previous(blobs, &cursor, kept[kept.size() - 2]);
        previous->SetNextBlock(0);
        kept.pop_back();
      }
      TBlockPin head(blobs, &cursor, first);
      head->SetStoredLength(static_cast<uint32_t>(counted));
    }
  }
  for (uint32_t n : kept) claimed[n] = true;
  return report.Findings() == before;
}

bool CheckFreeBlockChain(TRepairReport& report, uint32_t blockCount,
                         const TClaimedBlocks& claimed) {
  TDataCursor& cursor = report.Cursor();
  TBlobFile& blobs = cursor.BlobFile();
  const bool repair = report.Repairing();
  const std::string text = "Invalid free BLOB block pointer in header";
  auto kept = [&](uint32_t n) { return n < claimed.size() && claimed[n]; };
  const int32_t first = blobs.FirstFreeBlock();
  // A head outside the blocks was reported by the header check.
  if (first < 1 || static_cast<uint32_t>(first) > blockCount) return true;
  if (kept(static_cast<uint32_t>(first))) {
    report.Finding(text);
    if (repair) blobs.SetFirstFreeBlock(0);
    return false;
  }
  // A block met twice ends the walk, so it ends within blockCount steps.
  std::vector<bool> seen(static_cast<size_t>(blockCount) + 1, false);
  seen[static_cast<uint32_t>(first)] = true;
  uint32_t current = static_cast<uint32_t>(first);
  while (true) {
    TBlockPin block(blobs, &cursor, current);
    const int32_t next = block->NextBlock();
    if (next == 0) return true;
    if (next < 1 || static_cast<uint32_t>(next) > blockCount || seen[static_cast<uint32_t>(next)] ||
        kept(static_cast<uint32_t>(next))) {
      report.Finding(text);
      if (repair) block->SetNextBlock(0);
      return false;
    }
    seen[static_cast<uint32_t>(next)] = true;
    current = static_cast<uint32_t>(next);
  }
}

}  // namespace zeprim
