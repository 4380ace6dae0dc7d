#include "engine/repair/record_runs.h"

#include <algorithm>
#include <span>

#include "engine/repair/index_key_sort.h"
#include "engine/storage/buffer.h"
#include "engine/storage/buffered_file.h"
#include "engine/storage/data_file.h"
#include "engine/storage/data_file_layout.h"
#include "support/scope_guard.h"

namespace zeprim {

TSequentialRuns::TSequentialRuns(TBufferedFile* file) : file_(file) {
  if (file_ == nullptr || file_->BufferSize() == 0) {
    file_ = nullptr;
    return;
  }
  saved_ = file_->ReadAheadMax;
  const uint32_t units = std::max<uint32_t>(1, kRunBytes / file_->BufferSize());
  file_->RaiseCacheLimit(2 * units);
  file_->ReadAheadMax = std::max(saved_, units);
}

TSequentialRuns::~TSequentialRuns() {
  if (file_ != nullptr) file_->ReadAheadMax = saved_;
}

TBuffer* PinRecord(TDataFile& data, TBufferCursor* cursor, uint32_t n, bool readAhead) {
  // The table is held exclusively, so its caches are never stale; the
  // retries only guard against a reload all the same.
  TBuffer* pinned = nullptr;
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
    if (TBuffer* cached = data_.FindCached(n)) return cached->Data();
    const size_t size = data_.BufferSize();
    if (n < runFirst_ || n >= runFirst_ + runCount_) {
      const uint32_t count = std::min(perRun_, physical_ - n + 1);
      const int64_t want = static_cast<int64_t>(count) * static_cast<int64_t>(size);
      int64_t got = 0;
      data_.Lock();
      TScopeGuard unlock([&] { data_.Unlock(); });
      data_.Seek(0, data_.UnitOffset(n));
      got = data_.Read(run_.data(), want, true);
      unlock.Run();
      runFirst_ = n;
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
  pinned_ = PinRecord(data_, cursor_, n, readAhead_);
  return pinned_->Data();
}

// ---------------------------------------------------------------- digests

TDigestedRecords::TDigestedRecords(TRecordRuns& runs, uint32_t physical, size_t recordSize,
                                   std::function<TDigest(const uint8_t*)> digest)
    : runs_(runs), physical_(physical), size_(recordSize), digest_(std::move(digest)) {}

void TDigestedRecords::Fill(uint32_t first) {
  first_ = first;
  count_ = std::min(kBatchRecords, physical_ - first + 1);
  images_.resize(size_t{count_} * size_);
  digests_.resize(count_);
  digested_.assign(count_, 0);
  failures_.assign(count_, nullptr);
  for (uint32_t i = 0; i < count_; ++i) {
    try {
      const uint8_t* image = runs_.Get(first + i);
      std::copy(image, image + size_, images_.begin() + static_cast<std::ptrdiff_t>(i * size_));
      digested_[i] = image[record_layout::kStatus] != record_layout::kStatusDeleted;
    } catch (...) {
      failures_[i] = std::current_exception();
    }
  }
  // A few slices per core, each with records enough to pay for its thread.
  constexpr uint32_t kSliceRecords = 512;
  const size_t slices = (count_ + kSliceRecords - 1) / kSliceRecords;
  RunInParallel(slices, [&](size_t slice) {
    const uint32_t end =
        std::min<uint32_t>(count_, static_cast<uint32_t>((slice + 1) * kSliceRecords));
    for (uint32_t i = static_cast<uint32_t>(slice * kSliceRecords); i < end; ++i)
      if (digested_[i] != 0) digests_[i] = digest_(images_.data() + i * size_);
  });
}

const uint8_t* TDigestedRecords::Get(uint32_t n, const TDigest*& digest) {
  if (n < first_ || n >= first_ + count_) Fill(n);
  const uint32_t i = n - first_;
  if (failures_[i]) std::rethrow_exception(failures_[i]);
  digest = digested_[i] != 0 ? &digests_[i] : nullptr;
  return images_.data() + size_t{i} * size_;
}

}  // namespace zeprim
