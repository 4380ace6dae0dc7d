#include "engine/storage/buffered_file.h"

#include <algorithm>
#include <climits>

#include "engine/base/base_file.h"
#include "engine/errors/engine_error.h"
#include "support/scope_guard.h"

namespace zeprim {

namespace {

// One write of a run of dirty units is cut at this size, so that a cache
// grown inside a long transaction never needs a giant write buffer.
constexpr uint64_t kMaxWriteBytes = 8u << 20;

}  // namespace

uint32_t CacheCapacityFor(int32_t maxSize, int32_t maxCount, uint32_t dataSize, uint32_t overhead) {
  int64_t count = std::max<int64_t>(1, maxCount);
  if (dataSize == 0) return static_cast<uint32_t>(count);
  int64_t bySize = std::max<int64_t>(0, maxSize) / (int64_t{dataSize} + overhead);
  return static_cast<uint32_t>(std::max<int64_t>(1, std::min(count, bySize)));
}

TBufferedFile::TBufferedFile(TFileRegistry& registry, TBufferedFileOwner* table)
    : TEngineFile(registry), table_(table) {}

TBufferedFile::~TBufferedFile() { DropBuffers(); }

void TBufferedFile::Open() {
  if (!Active) TEngineFile::Open();
}

void TBufferedFile::Close() {
  if (!Active) return;
  DropBuffers();
  TEngineFile::Close();
}

void TBufferedFile::Create() { TEngineFile::Create(); }

uint32_t TBufferedFile::ReadAheadCount(TBufferCursor*, uint8_t) { return 1; }

void TBufferedFile::InitCache() {
  stats_ = TBufferStatistics();
  cacheLimit_ = std::max<uint32_t>(1, CacheCapacity());
  ReadAheadMax = std::max<uint32_t>(1, ReadAheadMaxOf());
}

int64_t TBufferedFile::FileEnd() const {
  return HeaderSize() + static_cast<int64_t>(BufferCount()) * BufferSize();
}

// ---- recently-used list and sorted cache ----

void TBufferedFile::LinkNewest(TBuffer* b) {
  b->Older = newest_;
  b->Newer = nullptr;
  if (newest_) newest_->Newer = b;
  newest_ = b;
  if (!oldest_) oldest_ = b;
}

void TBufferedFile::Unlink(TBuffer* b) {
  if (b->Newer)
    b->Newer->Older = b->Older;
  else if (newest_ == b)
    newest_ = b->Older;
  if (b->Older)
    b->Older->Newer = b->Newer;
  else if (oldest_ == b)
    oldest_ = b->Newer;
  b->Newer = b->Older = nullptr;
}

void TBufferedFile::MoveToNewest(TBuffer* b) {
  if (newest_ == b) return;
  Unlink(b);
  LinkNewest(b);
}

TBuffer* TBufferedFile::FindCached(uint32_t n) const {
  auto it = cached_.find(n);
  return it != cached_.end() ? it->second : nullptr;
}

void TBufferedFile::InsertCached(TBuffer* buffer) { cached_[buffer->BufferNo] = buffer; }

void TBufferedFile::UnlistCached(TBuffer* buffer) {
  auto it = cached_.find(buffer->BufferNo);
  if (it == cached_.end() || it->second != buffer) RaiseCorrupt();
  cached_.erase(it);
}

void TBufferedFile::RenumberCached(TBuffer* buffer, uint32_t n) {
  auto it = cached_.find(buffer->BufferNo);
  if (it == cached_.end() || it->second != buffer || cached_.count(n) != 0) RaiseCorrupt();
  auto slot = cached_.extract(it);
  slot.key() = n;
  cached_.insert(std::move(slot));
  buffer->BufferNo = n;
}

void TBufferedFile::FreeBuffers(const std::vector<TBuffer*>& buffers) {
  if (buffers.empty()) return;
  for (TBuffer* b : buffers) {
    Unlink(b);
    auto it = cached_.find(b->BufferNo);
    if (it != cached_.end() && it->second == b) cached_.erase(it);
  }
  std::erase_if(owned_, [&](const std::unique_ptr<TBuffer>& b) {
    return std::find(buffers.begin(), buffers.end(), b.get()) != buffers.end();
  });
}

TBuffer* TBufferedFile::FindVictim() {
  for (TBuffer* b = oldest_; b; b = b->Newer)
    if (!b->Dirty && b->PinCount == 0) return b;
  return nullptr;
}

// A buffer for unit n, cleared with init, at the newest end of the list and
// in Cached at its place.
TBuffer* TBufferedFile::ObtainBuffer(uint8_t init, uint32_t n) {
  if (cached_.size() >= cacheLimit_) {
    TBuffer* victim = FindVictim();
    if (!victim && !(table_ && table_->InTransaction())) {
      FlushBuffers(true);
      victim = FindVictim();
    }
    if (victim) {
      RenumberCached(victim, n);
      MoveToNewest(victim);
      victim->Clear(init);
      return victim;
    }
    // Everything is pinned or dirty (inside a transaction nothing may be
    // written before commit): grow instead, by at least an eighth, so that
    // a long transaction does not search the whole cache every few units.
    cacheLimit_ += std::max({uint32_t{1}, CapacityIncrement(), cacheLimit_ / 8});
  }
  owned_.push_back(NewBuffer());
  TBuffer* b = owned_.back().get();
  b->Clear(init);
  b->BufferNo = n;
  LinkNewest(b);
  InsertCached(b);
  return b;
}

// ---- GetBuffer and reading ----

bool TBufferedFile::GetBuffer(TBufferCursor* cursor, uint32_t n, TBuffer*& buffer,
                              const TGetBufferOptions& options) {
  const uint8_t init = options.Init;
  const bool readAhead = options.ReadAhead;
  const uint8_t direction = options.Direction;
  buffer = nullptr;
  if (n == 0) RaiseCorrupt();
  uint32_t count = BufferCount();
  if (count < UINT32_MAX && n == count + 1) {
    CheckCanGrow();
    TBuffer* b = FindCached(n);
    if (b) {
      // A leftover of a unit that no longer exists: start it afresh.
      if (b->PinCount > 0) RaiseCorrupt();
      MoveToNewest(b);
      b->Clear(init);
    } else {
      b = ObtainBuffer(init, n);
    }
    ++b->PinCount;
    ++stats_.Hits;
    BufferAppended();
    buffer = b;
    return true;
  }

  uint32_t scan = RecentScanCount();
  TBuffer* b = newest_;
  for (uint32_t i = 0; b && i < scan; ++i, b = b->Older) {
    if (b->BufferNo == n) {
      MoveToNewest(b);
      ++stats_.Hits;
      ++b->PinCount;
      buffer = b;
      return true;
    }
  }
  if ((b = FindCached(n)) != nullptr) {
    MoveToNewest(b);
    ++stats_.Hits;
    ++b->PinCount;
    buffer = b;
    return true;
  }

  // The staleness check and the read run under the table's read lock.
  struct TMissLock {
    TBufferedFileOwner* table;
    bool held;
    ~TMissLock() {
      if (held) table->EndMissRead();
    }
  } missLock{table_, false};
  if (table_ && !table_->StrictChangeDetection()) {
    missLock.held = table_->BeginMissRead();
    if (table_->RefreshIfStale(cursor)) return false;
  }
  uint32_t units = 1;
  if (readAhead && direction != kDirectionNone) {
    int64_t wanted = std::max<uint32_t>(1, options.Units > 0 ? std::min(options.Units, ReadAheadMax)
                                                             : ReadAheadCount(cursor, direction));
    // Never past either end of the unit area: forward up to the last unit,
    // backward down to unit 1 (the bytes before it are the header).
    int64_t available = direction == kDirectionBackward ? int64_t{n} : int64_t{count} - n + 1;
    units = static_cast<uint32_t>(std::max<int64_t>(1, std::min(wanted, available)));
  }
  ReadBuffers(init, n, direction, units);
  b = FindCached(n);
  if (!b) RaiseCorrupt();
  MoveToNewest(b);
  ++b->PinCount;
  buffer = b;
  return true;
}

void TBufferedFile::ReleaseBuffer(TBuffer* buffer) {
  if (buffer && buffer->PinCount > 0) --buffer->PinCount;
  if (buffer && buffer->Detached && buffer->PinCount == 0)
    std::erase_if(detached_, [&](const std::unique_ptr<TBuffer>& b) { return b.get() == buffer; });
}

uint32_t TBufferedFile::DirtyCount() const {
  uint32_t n = 0;
  for (const auto& b : owned_)
    if (b->Dirty) ++n;
  return n;
}

void TBufferedFile::ReadBuffers(uint8_t init, uint32_t n, uint8_t direction, uint32_t count) {
  ++stats_.ReadsStarted;
  const uint32_t unit = BufferSize();
  if (n == 0 || unit == 0) RaiseCorrupt();
  count = std::max<uint32_t>(1, std::min<uint32_t>(count, UINT32_MAX / unit));
  if (direction == kDirectionBackward) count = std::min(count, n);
  const uint32_t first = direction == kDirectionBackward ? n - count + 1 : n;

  struct TReadRange {
    TBufferedFile* file;
    ~TReadRange() {
      file->ReadLength = 0;
      file->ReadOffset = 0;
    }
  } range{this};
  ReadLength = count * unit;
  ReadOffset = UnitOffset(first);
  if (readCapacity_ < ReadLength) {
    readBuffer_.reset(new uint8_t[ReadLength]);
    readCapacity_ = ReadLength;
  }

  if (!BaseFile) RaiseEngineError(ZEPRIM_READERR, GetName());
  int64_t got;
  {
    auto guard = BaseFile->LockGuard();
    if (Seek(0, ReadOffset) != ReadOffset) RaiseEngineError(ZEPRIM_READERR, GetName());
    got = TEngineFile::Read(readBuffer_.get(), ReadLength, true);
  }
  ++stats_.ReadsDone;
  stats_.BytesRead += static_cast<uint64_t>(got);
  if (got != ReadLength) {
    bool shortAllowed = table_ && (Exclusive || table_->InTransaction()) && table_->Written();
    if (!shortAllowed) {
      // A unit beyond the ones the header counts is a bad link; a unit the
      // header counts that the file does not hold is a failed read.
      if (n > BufferCount()) RaiseCorrupt();
      RaiseEngineError(ZEPRIM_READERR, GetName());
    }
  }

  const uint32_t whole = static_cast<uint32_t>(got / unit);
  auto place = [&](uint32_t u) {
    std::span<uint8_t> image(readBuffer_.get() + static_cast<size_t>(u - first) * unit, unit);
    if (TBuffer* cachedUnit = FindCached(u)) {
      if (cachedUnit->PinCount == 0 && !cachedUnit->Dirty) cachedUnit->LoadImage(image);
      return;
    }
    TBuffer* b = ObtainBuffer(init, u);
    // Never leave a buffer numbered u without u's content.
    TScopeGuard free([&] { FreeBuffers({b}); });
    b->LoadImage(image);
    free.Dismiss();
  };
  // Order chosen so that the requested unit is placed last (newest).
  if (direction == kDirectionBackward) {
    for (uint32_t u = first; u <= n && u - first < whole; ++u) place(u);
  } else {
    for (uint32_t i = std::min(whole, count); i > 0; --i) place(first + i - 1);
  }
}

// ---- writing back ----

bool TBufferedFile::FlushBuffers(bool forEviction) {
  flushList_.clear();
  for (const auto& [number, b] : cached_) {
    if (!b->Dirty) continue;
    if (b->PinCount > 0) {
      if (!forEviction) RaiseCorrupt();
      continue;
    }
    int64_t offset = UnitOffset(b->BufferNo);
    if (ReadLength > 0 && offset >= ReadOffset && offset < ReadOffset + int64_t{ReadLength})
      continue;  // its unit is being read: keep it for later
    flushList_.push_back(b);
  }
  if (flushList_.empty()) return false;
  // In file order, so that consecutive units go out in one write.
  std::sort(flushList_.begin(), flushList_.end(),
            [](const TBuffer* x, const TBuffer* y) { return x->BufferNo < y->BufferNo; });

  struct TReleaseWrite {
    std::vector<uint8_t>& buffer;
    ~TReleaseWrite() {
      buffer.clear();
      buffer.shrink_to_fit();
    }
  } release{writeBuffer_};
  const uint32_t unit = BufferSize();
  const size_t maxRun = std::max<uint64_t>(1, kMaxWriteBytes / std::max<uint32_t>(1, unit));
  size_t i = 0;
  while (i < flushList_.size()) {
    size_t j = i + 1;
    while (j < flushList_.size() && j - i < maxRun &&
           flushList_[j]->BufferNo == flushList_[j - 1]->BufferNo + 1)
      ++j;
    const size_t runLength = j - i;
    writeBuffer_.resize(runLength * unit);
    // The units are not on disk until the write is done: they stay dirty.
    TScopeGuard stayDirty([&] {
      for (size_t k = 0; k < runLength; ++k) flushList_[i + k]->Dirty = true;
    });
    {
      for (size_t k = 0; k < runLength; ++k)
        flushList_[i + k]->SaveImage(std::span<uint8_t>(writeBuffer_.data() + k * unit, unit));
      auto guard = BaseFile ? BaseFile->LockGuard() : std::unique_lock<std::recursive_mutex>();
      int64_t offset = UnitOffset(flushList_[i]->BufferNo);
      if (!BaseFile || Seek(0, offset) != offset) RaiseEngineError(ZEPRIM_WRITEERR, GetName());
      TEngineFile::Write(writeBuffer_.data(), static_cast<int64_t>(writeBuffer_.size()));
    }
    stayDirty.Dismiss();
    if (table_) table_->SetWritten();
    ++stats_.Writes;
    i = j;
  }
  return true;
}

void TBufferedFile::WriteUnits(uint32_t first, std::span<const uint8_t> images) {
  const uint32_t unit = BufferSize();
  if (first == 0 || unit == 0 || images.size() % unit != 0) RaiseCorrupt();
  const uint64_t count = images.size() / unit;
  if (count == 0) return;
  if (first - 1 + count > UINT32_MAX) RaiseCorrupt();
  // A cached copy would stand for the unit instead of what is written now.
  std::vector<TBuffer*> stale;
  auto take = [&](TBuffer* b) {
    if (b->PinCount > 0) RaiseCorrupt();
    stale.push_back(b);
  };
  if (count <= cached_.size()) {
    for (uint64_t u = first; u < first + count; ++u)
      if (TBuffer* b = FindCached(static_cast<uint32_t>(u))) take(b);
  } else {
    for (const auto& [number, b] : cached_)
      if (number - uint64_t{first} < count) take(b);
  }
  FreeBuffers(stale);
  {
    if (!BaseFile) RaiseEngineError(ZEPRIM_WRITEERR, GetName());
    auto guard = BaseFile->LockGuard();
    const int64_t offset = UnitOffset(first);
    if (Seek(0, offset) != offset) RaiseEngineError(ZEPRIM_WRITEERR, GetName());
    TEngineFile::Write(images.data(), static_cast<int64_t>(images.size()));
  }
  if (table_) table_->SetWritten();
  ++stats_.Writes;
}

void TBufferedFile::ShrinkCache() {
  const uint32_t capacity = std::max<uint32_t>(1, CacheCapacity());
  bool flushed = false;
  std::vector<TBuffer*> doomed;
  while (cached_.size() > capacity) {
    TBuffer* victim = FindVictim();
    if (!victim && !flushed && !(table_ && table_->InTransaction())) {
      flushed = true;
      FlushBuffers(true);
      victim = FindVictim();
    }
    if (!victim) break;
    Unlink(victim);
    UnlistCached(victim);
    doomed.push_back(victim);
  }
  std::sort(doomed.begin(), doomed.end());
  std::erase_if(owned_, [&](const std::unique_ptr<TBuffer>& b) {
    return std::binary_search(doomed.begin(), doomed.end(), b.get());
  });
  cacheLimit_ = std::max<uint32_t>(static_cast<uint32_t>(cached_.size()), capacity);
  readBuffer_.reset();
  readCapacity_ = 0;
}

void TBufferedFile::DropBuffers() {
  newest_ = oldest_ = nullptr;
  cached_.clear();
  // A pinned buffer is never freed under its user: it leaves the cache and
  // goes when it is released.
  for (auto& b : owned_) {
    if (b->PinCount == 0) continue;
    b->Detached = true;
    b->Newer = b->Older = nullptr;
    detached_.push_back(std::move(b));
  }
  owned_.clear();
  readBuffer_.reset();
  readCapacity_ = 0;
}

void TBufferedFile::Empty() {
  // The cached units are cut off with the file; written back later they
  // would bring the old bytes back beyond the new end.
  DropBuffers();
  {
    if (!BaseFile) RaiseEngineError(ZEPRIM_WRITEERR, GetName());
    auto guard = BaseFile->LockGuard();
    if (Seek(0, HeaderSize()) != HeaderSize()) RaiseEngineError(ZEPRIM_WRITEERR, GetName());
    TEngineFile::Write(nullptr, 0);
  }
  if (table_ && table_->ForceBufferFlush()) Flush();
  if (table_) table_->SetWritten();
}

// ---- header transfers ----

void TBufferedFile::ReadHeaderBytes(std::span<uint8_t> image) {
  if (!BaseFile) RaiseEngineError(ZEPRIM_READERR, GetName());
  auto guard = BaseFile->LockGuard();
  if (Seek(0, 0) != 0) RaiseEngineError(ZEPRIM_READERR, GetName());
  TEngineFile::Read(image.data(), static_cast<int64_t>(image.size()), false);
}

void TBufferedFile::WriteHeaderBytes(std::span<const uint8_t> image) {
  if (!BaseFile) RaiseEngineError(ZEPRIM_WRITEERR, GetName());
  {
    auto guard = BaseFile->LockGuard();
    if (Seek(0, 0) != 0) RaiseEngineError(ZEPRIM_WRITEERR, GetName());
    TEngineFile::Write(image.data(), static_cast<int64_t>(image.size()));
  }
  if (table_) table_->SetWritten();
}

// ---- the table flush ----

void FlushTableFiles(TBufferedFileOwner& table, TBufferedFile* dataFile, TBufferedFile* indexFile,
                     TBufferedFile* blobFile, const TTableFlushOptions& options) {
  const bool forceFlush = options.ForceFlush, shrink = options.Shrink;
  const bool forceDataHeader = options.ForceDataHeader;
  const bool forceIndexHeader = options.ForceIndexHeader;
  const bool forceBlobHeader = options.ForceBlobHeader;
  auto open = [](TBufferedFile* f) { return f && f->Active; };
  if (table.InTransaction()) {
    if (open(dataFile) && forceDataHeader) dataFile->MarkHeaderChanged();
    if (open(indexFile) && forceIndexHeader) indexFile->MarkHeaderChanged();
    if (open(blobFile) && forceBlobHeader) blobFile->MarkHeaderChanged();
    return;
  }
  const bool flushOS = forceFlush || table.ForceBufferFlush();
  // Returns whether the file's header was written.
  auto flushFile = [&](TBufferedFile* f, bool forceHeader) {
    bool wroteUnits = f->FlushBuffers(false);
    bool wroteHeader = f->WriteHeader(forceHeader || wroteUnits);
    bool wroteDescriptors = f->WriteDescriptorsIfChanged();
    if ((wroteUnits || wroteHeader || wroteDescriptors) && flushOS) f->Flush();
    if (shrink) f->ShrinkCache();
    return wroteHeader;
  };
  bool dataHeader = false, otherHeader = false;
  if (open(dataFile)) dataHeader = flushFile(dataFile, forceDataHeader);
  if (open(indexFile)) otherHeader |= flushFile(indexFile, forceIndexHeader);
  if (open(blobFile)) otherHeader |= flushFile(blobFile, forceBlobHeader);
  // Every change bumps the data file's change counter, which is what other
  // processes compare.
  if (open(dataFile) && !dataHeader && otherHeader) {
    dataFile->WriteHeader(true);
    if (flushOS) dataFile->Flush();
  }
}

}  // namespace zeprim
