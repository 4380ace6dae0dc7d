/*
 * Reads a data file's records in order for a repair pass. TSequentialRuns widens a buffered file's
 * read-ahead and cache limit while it lives. TRecordRuns::Get reads runs of records straight from
 * the file into run_ and hands each one out through scratch_, or falls back to pinning the record
 * in the cache with PinRecord. TDigestedRecords copies batches of images from a TRecordRuns on the
 * caller's thread and digests the following batch asynchronously while the caller works through
 * the current one. Taking records in ascending order keeps to the prefetched batch; any jump reads
 * and digests afresh.
 */
#include "engine/repair/record_runs.h"

#include <algorithm>
#include <cstring>
#include <span>
#include <system_error>
#include <thread>

#include "engine/repair/index_key_sort.h"
#include "engine/storage/buffer.h"
#include "engine/storage/buffered_file.h"
#include "engine/storage/data_file.h"
#include "engine/storage/data_file_layout.h"
#include "platform/os_thread.h"
#include "support/scope_guard.h"

namespace zeprim {

TSequentialRuns::TSequentialRuns(TBufferedFile* file) : file_(file) {
  if (file_ == nullptr || file_->BufferSize() == 0) {
    file_ = nullptr;
    return;
  }
  saved_ = file_->ReadAheadMax;
  // For example, a buffer size of 4,096 gives 256 units and a cache limit of 512 units, which is
  // two runs; a buffer larger than 1 MiB gives 1 unit.
  const uint32_t units = std::max<uint32_t>(1, kRunBytes / file_->BufferSize());
  file_->RaiseCacheLimit(2 * units);
  // The read-ahead is only ever raised, never lowered.
  file_->ReadAheadMax = std::max(saved_, units);
}

TSequentialRuns::~TSequentialRuns() {
  if (file_ != nullptr) file_->ReadAheadMax = saved_;
}

TBuffer* PinRecord(TDataFile& data, TBufferCursor* cursor, uint32_t n, bool readAhead) {
  // The table is held exclusively, so its caches are never stale; the
  // retries only guard against a reload all the same.
  TBuffer* pinned = nullptr;
  // Up to 8 tries; a false return from GetBuffer means retry, and giving up raises the corrupt
  // error.
  for (int attempt = 0; attempt < 8 && pinned == nullptr; ++attempt) {
    TBuffer* b = nullptr;
    if (data.GetBuffer(cursor, n, b, {.ReadAhead = readAhead, .Direction = kDirectionForward}))
      pinned = b;
  }
  if (pinned == nullptr) data.RaiseCorrupt();
  return pinned;
}

TRecordRuns::TRecordRuns(TDataFile& data, TBufferCursor* cursor, uint32_t physical, bool direct)
    : data_(data), cursor_(cursor), physical_(physical), readAhead_(direct) {
  const uint32_t size = data.BufferSize();
  // A zero buffer size would divide by zero in perRun_, so it always uses the cache.
  direct_ = direct && size > 0;
  if (direct_) {
    perRun_ = std::max<uint32_t>(1, kRunBytes / size);
    run_.resize(size_t{perRun_} * size);
    scratch_ = data.NewBuffer();
  }
}

TRecordRuns::~TRecordRuns() { Release(); }

void TRecordRuns::Release() {
  if (pinned_ != nullptr) data_.ReleaseBuffer(pinned_);
  pinned_ = nullptr;
}

const uint8_t* TRecordRuns::Get(uint32_t n) {
  Release();
  if (direct_ && n >= 1 && n <= physical_) {
    // A record the cache holds wins over the run, since the repair may have changed it there.
    if (TBuffer* cached = data_.FindCached(n)) return cached->Data();
    const size_t size = data_.BufferSize();
    if (n < runFirst_ || n >= runFirst_ + runCount_) {
      // The last run is clipped: with physical 1000, n 900 and perRun_ 256, count is 101.
      const uint32_t count = std::min(perRun_, physical_ - n + 1);
      const int64_t want = static_cast<int64_t>(count) * static_cast<int64_t>(size);
      int64_t got = 0;
      data_.Lock();
      // The guard unlocks if Seek or Read throws; Run unlocks early on success.
      TScopeGuard unlock([&] { data_.Unlock(); });
      data_.Seek(0, data_.UnitOffset(n));
      got = data_.Read(run_.data(), want, true);
      unlock.Run();
      runFirst_ = n;
      // A count of 0 keeps n outside the run on the next call.
      runCount_ = got == want ? count : 0;
      // A short read: this and the later records through the cache, which
      // reports them as it always has.
      if (got != want) direct_ = false;
    }
    if (direct_) {
      scratch_->LoadImage({run_.data() + size_t{n - runFirst_} * size, size});
      return scratch_->Data();
    }
  }
  // Also the path for n outside 1..physical_.
  pinned_ = PinRecord(data_, cursor_, n, readAhead_);
  return pinned_->Data();
}

// ---------------------------------------------------------------- digests

uint32_t RecordsPerBatch(size_t recordSize) {
  // For example, a recordSize of 100 gives 10,485, clamped to 4,096; 1,000 gives 1,048; anything
  // over 1 MiB gives 1.
  constexpr size_t kBatchBytes = size_t{1} << 20, kMostRecords = 4096;
  return static_cast<uint32_t>(
      std::clamp<size_t>(kBatchBytes / std::max<size_t>(recordSize, 1), 1, kMostRecords));
}

TDigestedRecords::TDigestedRecords(TRecordRuns& runs, uint32_t physical, size_t recordSize,
                                   size_t hashFrom, std::function<void(uint8_t*)> blank)
    : runs_(runs),
      physical_(physical),
      size_(recordSize),
      batchRecords_(RecordsPerBatch(recordSize)),
      hashFrom_(std::min(hashFrom, recordSize)),
      blank_(std::move(blank)) {}

TDigestedRecords::~TDigestedRecords() {
  if (working_.valid()) working_.wait();
}

void TDigestedRecords::Read(TBatch& batch, uint32_t first) {
  batch.First = first;
  // With physical_ 10000, a batch of 4096 and first 8193, Count is 1808; a first past physical_
  // gives 0, which StartNext takes as the end.
  batch.Count = first > physical_ ? 0 : std::min(batchRecords_, physical_ - first + 1);
  batch.Images.resize(size_t{batch.Count} * size_);
  batch.Digests.resize(batch.Count);
  batch.Digested.assign(batch.Count, 0);
  batch.Failures.assign(batch.Count, nullptr);
  for (uint32_t i = 0; i < batch.Count; ++i) {
    try {
      const uint8_t* image = runs_.Get(first + i);
      std::copy(image, image + size_,
                batch.Images.begin() + static_cast<std::ptrdiff_t>(i * size_));
      // Deleted records stay at 0, so Digest skips them and Get hands out a null digest.
      batch.Digested[i] = image[record_layout::kStatus] != record_layout::kStatusDeleted;
    } catch (...) {
      // The error is kept per record and raised by Get only when that record is asked for.
      batch.Failures[i] = std::current_exception();
    }
  }
}

void TDigestedRecords::Digest(TBatch& batch, size_t part, size_t parts) const {
  // Shares split by integer arithmetic: Count 10 with 4 parts gives 0-2, 2-5, 5-7 and 7-10.
  const size_t from = batch.Count * part / parts, to = batch.Count * (part + 1) / parts;
  // Groups of records digested side by side, from blanked copies.
  constexpr size_t kGroup = 64;
  std::vector<uint8_t> copies(kGroup * size_);
  std::vector<const uint8_t*> hashed;
  std::vector<size_t> which;
  TDigest digests[kGroup];
  auto flush = [&] {
    // Each hashed copy covers size_ - hashFrom_ bytes; the constructor clamps hashFrom_ to size_,
    // so this never underflows.
    DigestSameLength(hashed.data(), size_ - hashFrom_, hashed.size(), digests);
    for (size_t g = 0; g < which.size(); ++g) batch.Digests[which[g]] = digests[g];
    hashed.clear();
    which.clear();
  };
  for (size_t i = from; i < to; ++i) {
    if (batch.Digested[i] == 0) continue;
    uint8_t* copy = copies.data() + which.size() * size_;
    std::memcpy(copy, batch.Images.data() + i * size_, size_);
    blank_(copy);
    hashed.push_back(copy + hashFrom_);
    which.push_back(i);
    if (which.size() == kGroup) flush();
  }
  if (!which.empty()) flush();
}

void TDigestedRecords::StartNext() {
  Read(next_, current_.First + current_.Count);
  if (next_.Count == 0) return;
  try {
    // The task touches only next_, which Get uses again only after get() or wait().
    working_ = StartAsync([this] { Digest(next_, 0, 1); });
  } catch (const std::system_error&) {
    // No thread to be had: Get reads and digests the batch when it comes.
  }
}

const uint8_t* TDigestedRecords::Get(uint32_t n, const TDigest*& digest) {
  if (n < current_.First || n >= current_.First + current_.Count) {
    // Only the batch that directly follows is taken from the task. Otherwise the task is waited
    // for first, so that next_ is no longer in use when StartNext reads into it.
    if (working_.valid() && n == next_.First) {
      working_.get();  // a failure to work them out is raised here
      std::swap(current_, next_);
    } else {
      // The first batch (or a jump): read and digested here, on every core.
      if (working_.valid()) working_.wait();
      working_ = {};
      Read(current_, n);
      // A batch whose digests were not all worked out is never handed out.
      TScopeGuard drop([&] { current_.Count = 0; });
      const size_t parts = std::max(1u, std::thread::hardware_concurrency());
      RunInParallel(parts, [&](size_t part) { Digest(current_, part, parts); });
      drop.Dismiss();
    }
    // After the swap, next_ holds the old batch, whose vectors Read reuses.
    StartNext();
  }
  const uint32_t i = n - current_.First;
  // The records ahead and their digests (worked out on another core) are
  // on their way while this one is checked.
  constexpr uint32_t kAhead = 8;
  // Prefetches only within the current batch, 8 records ahead.
  if (i + kAhead < current_.Count) {
    const uint8_t* ahead = current_.Images.data() + size_t{i + kAhead} * size_;
    // One prefetch per 64 bytes of the record image.
    for (size_t at = 0; at < size_; at += 64) __builtin_prefetch(ahead + at);
    __builtin_prefetch(&current_.Digests[i + kAhead]);
  }
  if (current_.Failures[i]) std::rethrow_exception(current_.Failures[i]);
  digest = current_.Digested[i] != 0 ? &current_.Digests[i] : nullptr;
  return current_.Images.data() + size_t{i} * size_;
}

}  // namespace zeprim
