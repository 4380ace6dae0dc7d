/*
 * Stores BLOB values as chains of fixed-size blocks in a buffered file. Each block holds links to
 * the previous and next block, a count of bytes used and the owning value's BlobID; the first
 * block of a chain also holds the value's full stored length. TBlock maps a block's file image to
 * these fields and marks itself dirty when one changes. TBlobFile keeps the header (version,
 * signature, next block number, head of the free chain), hands out blocks from the free chain or
 * the end of the file, and reads, writes and deletes whole chains. Every walk of a chain checks
 * each link against the block count, detects loops and compares BlobIDs. A value rewritten by
 * another writer thus returns rrChanged, and damage raises a corruption error instead of reading
 * or freeing another value's blocks.
 */
#include "engine/storage/blob_file.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "engine/base/data_engine.h"
#include "engine/errors/engine_error.h"
#include "engine/storage/data_file.h"
#include "support/byte_order.h"
#include "support/scope_guard.h"

namespace zeprim {

namespace bb = blob_block;

namespace {
// Attempts at a unit when the caches keep turning out stale: each attempt
// reloads them, so more than a few means another process is rewriting the
// table faster than it can be read.
constexpr int kFetchAttempts = 8;
}  // namespace

// ---------------------------------------------------------------- TBlock

TBlock::TBlock(TBufferedFile* owner) : TBuffer(owner) {}

// The block's own header fields are copied only when other is also a TBlock; any other buffer gets
// only the base copy.
void TBlock::Assign(const TBuffer& other) {
  TBuffer::Assign(other);
  if (const auto* b = dynamic_cast<const TBlock*>(&other)) {
    prev_ = b->prev_;
    next_ = b->next_;
    used_ = b->used_;
    blobID_ = b->blobID_;
    storedLength_ = b->storedLength_;
  }
}

void TBlock::Clear(uint8_t init) {
  TBuffer::Clear(init);
  prev_ = next_ = 0;
  used_ = 0;
  blobID_ = 0;
  storedLength_ = 0;
}

// Unlike Clear, this zeroes the data bytes itself and marks the block dirty, so a reused block is
// written out with none of its old bytes or links.
void TBlock::Reset() {
  std::fill(data_.begin(), data_.end(), 0);
  prev_ = next_ = 0;
  used_ = 0;
  blobID_ = 0;
  storedLength_ = 0;
  Dirty = true;
}

// Each setter marks the block dirty only when the value actually changes.
#define ZEPRIM_BLOCK_SETTER(Name, Type, member) \
  void TBlock::Set##Name(Type v) {              \
    if (member == v) return;                    \
    member = v;                                 \
    Dirty = true;                               \
  }
ZEPRIM_BLOCK_SETTER(PrevBlock, int32_t, prev_)
ZEPRIM_BLOCK_SETTER(NextBlock, int32_t, next_)
ZEPRIM_BLOCK_SETTER(UsedCount, uint16_t, used_)
ZEPRIM_BLOCK_SETTER(BlobID, int32_t, blobID_)
ZEPRIM_BLOCK_SETTER(StoredLength, uint32_t, storedLength_)
#undef ZEPRIM_BLOCK_SETTER

uint32_t TBlock::ReadData(uint32_t offset, uint32_t count, uint8_t* dest) const {
  // A count larger than the block's capacity is an error even when fewer bytes are in use. used_
  // is clamped to the capacity in case the stored count is too large.
  if (count > AllocatedSize()) RaiseEngineError(ZEPRIM_INVALIDBLOBLEN, Owner->GetName());
  uint32_t used = std::min<uint32_t>(used_, AllocatedSize());
  if (offset >= used) return 0;
  // For example, 100 bytes used, offset 90 and count 50 copy 10 bytes.
  uint32_t n = std::min(count, used - offset);
  std::memcpy(dest, Data() + offset, n);
  return n;
}

void TBlock::WriteData(uint32_t offset, uint32_t count, const uint8_t* source) {
  // The test is written as offset > size - count so it cannot overflow. With capacity 1000, offset
  // 600 and count 500, 600 > 500 raises.
  if (count > AllocatedSize() || offset > AllocatedSize() - count)
    RaiseEngineError(ZEPRIM_INVALIDBLOBLEN, Owner->GetName());
  // The used count becomes offset + count even when it was larger before. Writing 10 bytes at 0
  // into a block that used 500 leaves it using 10.
  SetUsedCount(static_cast<uint16_t>(offset + count));
  std::memcpy(Data() + offset, source, count);
  Dirty = true;
}

// Header fields come from fixed offsets. The data copy stops at the shorter of the buffer and the
// image's data part.
void TBlock::ReadImage(std::span<const uint8_t> image) {
  prev_ = GetI32(image, bb::kPrevBlock);
  next_ = GetI32(image, bb::kNextBlock);
  used_ = GetU16(image, bb::kUsedCount);
  blobID_ = GetI32(image, bb::kBlobID);
  storedLength_ = GetU32(image, bb::kStoredLength);
  size_t n = std::min<size_t>(data_.size(), image.size() - bb::kHeaderSize);
  std::memcpy(data_.data(), image.data() + bb::kHeaderSize, n);
}

void TBlock::WriteImage(std::span<uint8_t> image) const {
  PutI32(image, bb::kPrevBlock, prev_);
  PutI32(image, bb::kNextBlock, next_);
  PutU16(image, bb::kUsedCount, used_);
  PutI32(image, bb::kBlobID, blobID_);
  PutU32(image, bb::kStoredLength, storedLength_);
  size_t n = std::min<size_t>(data_.size(), image.size() - bb::kHeaderSize);
  std::memcpy(image.data() + bb::kHeaderSize, data_.data(), n);
}

// ---------------------------------------------------------------- TBlobFile

TBlobFile::TBlobFile(TFileRegistry& registry, TBufferedFileOwner* table, TDataFile& dataFile)
    : TBufferedFile(registry, table), data_(dataFile), headerState_(*this, header_, true) {}

TBlobFile::~TBlobFile() = default;

std::string TBlobFile::GetName() const {
  return table_ ? table_->OwnerTableName() : TEngineFile::GetName();
}

void TBlobFile::RaiseCorrupt() {
  RaiseTableError(ZEPRIM_MEMOCORRUPT, table_ ? table_->OwnerDatabaseName() : std::string(),
                  GetName());
}

void TBlobFile::Open() {
  TBufferedFile::Open();
  header_.Clear();
  ReadHeader();
  const std::string db = table_ ? table_->OwnerDatabaseName() : std::string();
  // Versions below 7 raise old-version; any other mismatch raises bad-signature. The signature
  // itself is checked only once the version matches.
  if (header_.TableVersion() != kCurrentTableVersion) {
    RaiseTableError(header_.TableVersion() < 7 ? ZEPRIM_OLDVERSION : ZEPRIM_BADSIGNATURE, db,
                    GetName());
  }
  if (!GetEngine().CheckSignature(header_.Signature().data()))
    RaiseTableError(ZEPRIM_BADSIGNATURE, db, GetName());
  InitCache();
}

void TBlobFile::Create() {
  TBufferedFile::Create();
  header_.Clear();
  header_.SetTableVersion(kCurrentTableVersion);
  header_.SetSignature(GetEngine().SignatureDigest());
  // Block numbers start at 1, so 0 can mean "no block" in links, the free-chain head and record
  // fields.
  header_.SetNextBlockNo(1);
  headerState_.Created();
}

std::unique_ptr<TBuffer> TBlobFile::NewBuffer() { return std::make_unique<TBlock>(this); }

void TBlobFile::CheckCanGrow() {
  // The sum is done in 64 bits so a file near the limit cannot wrap around past the check.
  if (static_cast<uint64_t>(FileEnd()) + BufferSize() > GetEngine().MaxFileSize())
    RaiseTableError(ZEPRIM_TABLEFULL, table_ ? table_->OwnerDatabaseName() : std::string(),
                    GetName());
}

void TBlobFile::BufferAppended() {
  // Each block appended at the end raises NextBlockNo, from which BufferCount is derived.
  header_.SetNextBlockNo(header_.NextBlockNo() + 1);
  headerState_.SetModified();
}

uint32_t TBlobFile::CacheCapacity() {
  TDataEngine& engine = GetEngine();
  return CacheCapacityFor(engine.MaxTableBlobBufferSize, engine.MaxTableBlobBufferCount,
                          BufferDataSize(), 56);
}

uint32_t TBlobFile::BufferSize() const { return data_.BlobBlockSize(); }
uint32_t TBlobFile::BufferDataSize() const {
  uint32_t size = data_.BlobBlockSize();
  // A block size at or below the header size gives 0 data bytes, which ReadChain and WriteChain
  // treat as corruption.
  return size > bb::kHeaderSize ? size - static_cast<uint32_t>(bb::kHeaderSize) : 0;
}
uint32_t TBlobFile::BufferCount() const {
  int32_t next = header_.NextBlockNo();
  // NextBlockNo is one past the last block: 1 means no blocks, and 5 means blocks 1 to 4.
  return next > 1 ? static_cast<uint32_t>(next - 1) : 0;
}

uint32_t TBlobFile::ReadAheadCount(TBufferCursor* cursor, uint8_t) {
  if (!cursor) return 1;
  // Reads at least one block, and never more than ReadAheadMax, whatever the cursor asks for.
  return std::max<uint32_t>(1, std::min(cursor->BlobReadAhead(), ReadAheadMax));
}

void TBlobFile::ReadHeader() { headerState_.Read(); }
bool TBlobFile::WriteHeader(bool force) { return headerState_.Write(force); }
void TBlobFile::MarkHeaderChanged() { headerState_.MarkChanged(); }
bool TBlobFile::ReloadHeaderIfChanged() { return headerState_.ReloadIfChanged(); }

void TBlobFile::Empty() {
  TBufferedFile::Empty();
  header_.SetTableVersion(kCurrentTableVersion);
  header_.SetNextBlockNo(1);
  header_.SetFirstFreeBlock(0);
  headerState_.SetModified();
}

void TBlobFile::CheckHeader() {
  int32_t first = header_.FirstFreeBlock();
  // A free-chain head of 0 means there are no free blocks; any other head must name an existing
  // block.
  if (first == 0) return;
  if (first < 1 || static_cast<uint32_t>(first) > BufferCount())
    RaiseTableError(ZEPRIM_HEADERCORRUPT, table_ ? table_->OwnerDatabaseName() : std::string(),
                    GetName());
}

bool TBlobFile::VerifyStructure(TBufferCursor*, bool) {
  // Block alignment and the counters are examined by the repair pass; here
  // only the header's own consistency is answered.
  try {
    CheckHeader();
    return true;
  } catch (const EZEPRIMEngineError&) {
    return false;
  }
}

void TBlobFile::SetFirstFreeBlock(int32_t v) {
  if (header_.FirstFreeBlock() == v) return;
  header_.SetFirstFreeBlock(v);
  headerState_.SetModified();
}

// ---------------------------------------------------------------- blocks

void TBlobFile::CheckLink(int32_t link) const {
  // 0 passes as the end of a chain, so callers test for 0 before fetching.
  if (link < 0 || static_cast<uint32_t>(link) > BufferCount())
    const_cast<TBlobFile*>(this)->RaiseCorrupt();
}

TBlock* TBlobFile::FetchBlock(TBufferCursor* cursor, uint32_t n) {
  // n may be one past the last block so that TakeBlock can append. A GetBuffer that fails is
  // retried up to kFetchAttempts times before the file is declared corrupt.
  if (n < 1 || n > BufferCount() + 1) RaiseCorrupt();
  for (int attempt = 0; attempt < kFetchAttempts; ++attempt) {
    TBuffer* buffer = nullptr;
    // Reads ahead only as far as ReadAheadMax allows: one block, except
    // during a pass over the whole file.
    if (GetBuffer(cursor, n, buffer, {.ReadAhead = true, .Direction = kDirectionForward}))
      return static_cast<TBlock*>(buffer);
  }
  TBlobFile::RaiseCorrupt();
}

// Takes the head of the free chain, checking its next link before unlinking it, or appends block
// BufferCount()+1 when the chain is empty. The block comes back reset and still held, so the
// caller must release it.
TBlock* TBlobFile::TakeBlock(TBufferCursor* cursor) {
  int32_t first = header_.FirstFreeBlock();
  CheckLink(first);
  uint32_t n = first != 0 ? static_cast<uint32_t>(first) : BufferCount() + 1;
  TBlock* block = FetchBlock(cursor, n);
  if (first != 0) {
    int32_t link = block->NextBlock();
    // A head that links to itself would stay on the free chain after being handed out.
    if (link < 0 || static_cast<uint32_t>(link) > BufferCount() || link == first) {
      ReleaseBuffer(block);
      RaiseCorrupt();
    }
    SetFirstFreeBlock(link);
  }
  block->Reset();
  return block;
}

void TBlobFile::FreeBlock(TBlock* block) {
  // Freeing the head again would link it to itself and hand it out twice.
  if (static_cast<int32_t>(block->BufferNo) == header_.FirstFreeBlock()) RaiseCorrupt();
  // The block is pushed onto the front of the free chain: its next link becomes the old head.
  block->SetNextBlock(header_.FirstFreeBlock());
  block->Dirty = true;
  SetFirstFreeBlock(static_cast<int32_t>(block->BufferNo));
}

// Returns rrChanged, releasing the block, as soon as any block's BlobID differs from blobID,
// meaning the value was rewritten or freed since the record was read. A first block of 0 is an
// empty value.
TBlobFile::TReadResult TBlobFile::ReadChain(TBufferCursor* cursor, int32_t firstBlock,
                                            int32_t blobID, std::vector<uint8_t>& stored) {
  stored.clear();
  if (firstBlock == 0) return TReadResult::rrOk;
  CheckLink(firstBlock);
  const uint32_t capacity = BufferDataSize();
  if (capacity == 0) RaiseCorrupt();
  std::unordered_set<uint32_t> seen;
  TBlock* block = FetchBlock(cursor, static_cast<uint32_t>(firstBlock));
  if (block->BlobID() != blobID) {
    ReleaseBuffer(block);
    return TReadResult::rrChanged;
  }
  // Only the first block carries the length. With 10 blocks of 500 data bytes, a length over 5000
  // raises end-of-BLOB.
  const uint64_t length = block->StoredLength();
  // A stored length that no chain of this file could hold is a short chain.
  if (length > static_cast<uint64_t>(BufferCount()) * capacity) {
    ReleaseBuffer(block);
    RaiseTableError(ZEPRIM_ENDOFBLOB, table_ ? table_->OwnerDatabaseName() : std::string(),
                    GetName());
  }
  // The buffer grows with the blocks actually read, so a damaged length
  // never sizes it beyond the chain that is there.
  stored.reserve(static_cast<size_t>(std::min<uint64_t>(length, 1u << 20)));
  uint64_t done = 0;
  uint32_t n = static_cast<uint32_t>(firstBlock);
  while (true) {
    if (!seen.insert(n).second) {
      ReleaseBuffer(block);
      RaiseCorrupt();
    }
    if (block->BlobID() != blobID) {
      ReleaseBuffer(block);
      return TReadResult::rrChanged;
    }
    // Only length bytes are taken in all. For example, a length of 1200 with capacity 500 takes
    // 500, 500 and 200.
    uint32_t take = static_cast<uint32_t>(std::min<uint64_t>(capacity, length - done));
    stored.insert(stored.end(), block->Data(), block->Data() + take);
    done += take;
    int32_t next = block->NextBlock();
    ReleaseBuffer(block);
    // A chain that ends (next 0) before length bytes are read is caught below.
    if (done >= length || next == 0) break;
    CheckLink(next);
    n = static_cast<uint32_t>(next);
    block = FetchBlock(cursor, n);
  }
  if (done < length)
    RaiseTableError(ZEPRIM_ENDOFBLOB, table_ ? table_->OwnerDatabaseName() : std::string(),
                    GetName());
  return TReadResult::rrOk;
}

// Lists the chain's block numbers in order after checking every link, loop and owner, without
// changing any block. This lets WriteChain and DeleteChain fail before they touch anything.
std::vector<uint32_t> TBlobFile::ChainBlocks(TBufferCursor* cursor, int32_t firstBlock,
                                             int32_t blobID) {
  std::vector<uint32_t> blocks;
  if (firstBlock == 0) return blocks;
  std::unordered_set<uint32_t> seen;
  for (int32_t n = firstBlock; n != 0;) {
    CheckLink(n);
    if (!seen.insert(static_cast<uint32_t>(n)).second) RaiseCorrupt();
    TBlock* block = FetchBlock(cursor, static_cast<uint32_t>(n));
    const int32_t owner = block->BlobID();
    const int32_t next = block->NextBlock();
    ReleaseBuffer(block);
    // A link into a block the value does not own (another value's, a free
    // one) is damage: following it would hand that block over.
    if (owner != blobID) RaiseCorrupt();
    blocks.push_back(static_cast<uint32_t>(n));
    n = next;
  }
  return blocks;
}

// Rewrites the value into the old chain's blocks in order, takes more when needed, then frees the
// old chain's surplus; returns the new first block. With capacity 500 and 1200 bytes, needed is 3.
// An old chain of 5 blocks keeps its first 3 and frees 2; an old chain of 1 keeps it and takes 2
// more.
int32_t TBlobFile::WriteChain(TBufferCursor* cursor, int32_t firstBlock, int32_t oldBlobID,
                              int32_t blobID, std::span<const uint8_t> stored) {
  const uint32_t capacity = BufferDataSize();
  if (capacity == 0) RaiseCorrupt();
  // The whole old chain is checked before a byte of it changes.
  const std::vector<uint32_t> old = ChainBlocks(cursor, firstBlock, oldBlobID);
  // needed is at least 1, so an empty value still gets one block with stored length 0.
  const size_t needed = std::max<size_t>(1, (stored.size() + capacity - 1) / capacity);
  // Every further block is taken before anything is written, so that a
  // file that cannot grow, or a damaged free chain, fails with the value
  // as it was (and its write-back can be tried again); blocks taken by then
  // go back to the free chain.
  std::vector<uint32_t> blocks(old.begin(), old.begin() + std::min(old.size(), needed));
  std::unordered_set<uint32_t> seen(old.begin(), old.end());
  const size_t fromOld = blocks.size();
  // If TakeBlock or the loop check raises, the blocks taken so far go back to the free chain; the
  // old chain has not been changed by then.
  TScopeGuard giveBack([&] {
    for (size_t i = fromOld; i < blocks.size(); ++i) {
      TBlock* back = FetchBlock(cursor, blocks[i]);
      TScopeGuard release([&] { ReleaseBuffer(back); });
      FreeBlock(back);
      release.Run();
    }
  });
  while (blocks.size() < needed) {
    TBlock* taken = TakeBlock(cursor);
    const uint32_t n = taken->BufferNo;
    // Released at once: TakeBlock already reset it, and it is fetched again below to be filled.
    ReleaseBuffer(taken);
    // A free chain that leads into the value's own blocks, or loops.
    if (!seen.insert(n).second) RaiseCorrupt();
    blocks.push_back(n);
  }
  giveBack.Dismiss();
  size_t done = 0;
  for (size_t i = 0; i < needed; ++i) {
    TBlock* block = FetchBlock(cursor, blocks[i]);
    TScopeGuard release([&] { ReleaseBuffer(block); });
    // The links are rebuilt from the block list, so reused old blocks lose their old links.
    block->SetPrevBlock(i == 0 ? 0 : static_cast<int32_t>(blocks[i - 1]));
    block->SetNextBlock(i + 1 < needed ? static_cast<int32_t>(blocks[i + 1]) : 0);
    block->SetBlobID(blobID);
    // Only the first block carries the stored length; the others hold 0.
    block->SetStoredLength(i == 0 ? static_cast<uint32_t>(stored.size()) : 0);
    const uint32_t take = static_cast<uint32_t>(std::min<size_t>(capacity, stored.size() - done));
    block->WriteData(0, take, stored.data() + done);
    done += take;
    release.Run();
  }
  if (done != stored.size())
    RaiseTableError(ZEPRIM_ENDOFBLOB, table_ ? table_->OwnerDatabaseName() : std::string(),
                    GetName());
  // The rest of a longer old chain goes to the free chain.
  for (size_t i = needed; i < old.size(); ++i) {
    TBlock* spare = FetchBlock(cursor, old[i]);
    // Surplus old blocks take the new BlobID before they are freed, so a reader holding the old ID
    // stops at them.
    spare->SetBlobID(blobID);
    TScopeGuard release([&] { ReleaseBuffer(spare); });
    FreeBlock(spare);
    release.Run();
  }
  return static_cast<int32_t>(blocks[0]);
}

// Frees every block of the chain, stamped with blobID so that readers still holding oldBlobID get
// rrChanged. A first block of 0 frees nothing.
void TBlobFile::DeleteChain(TBufferCursor* cursor, int32_t firstBlock, int32_t oldBlobID,
                            int32_t blobID) {
  // Nothing is freed before every link of the chain has been checked.
  for (uint32_t n : ChainBlocks(cursor, firstBlock, oldBlobID)) {
    TBlock* block = FetchBlock(cursor, n);
    block->SetBlobID(blobID);
    TScopeGuard release([&] { ReleaseBuffer(block); });
    FreeBlock(block);
    release.Run();
  }
}

}  // namespace zeprim
