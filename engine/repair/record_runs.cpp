#include "engine/repair/record_runs.h"

#include <algorithm>
#include <span>

#include "engine/storage/buffer.h"
#include "engine/storage/data_file.h"
#include "support/scope_guard.h"

namespace zeprim {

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

}  // namespace zeprim
