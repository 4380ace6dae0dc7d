// The table upgrade: records converted to the current form.
//
// Records go in batches of some thousands. The caller's thread reads a
// batch with one read and hands it to helper threads (one per further
// core), which convert and hash it in chunks while the caller reads the
// next batch; the caller takes chunks too while it waits. Then the caller
// appends and reports the batch's records one by one in record order. A
// record that cannot be read or converted ends the pass there: the records
// before it are appended and reported first, then its error passes, as
// when the records went one at a time. At most two batches are held.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

#include "engine/upgrade/table_upgrade_internal.h"
#include "platform/os_thread.h"

namespace zeprim::upgrade_detail {

namespace {

// A batch holds about 2 MB of earlier or new records at most (more than
// the source's read window, so that its read goes straight into the
// batch); its chunks are what a thread converts at a time.
constexpr size_t kBatchBytes = 2u << 20;
constexpr uint32_t kBatchRecords = 16384;
constexpr uint32_t kChunkRecords = 256;

// One batch of records on its way: read, converted, appended.
struct TRecordBatch {
  uint32_t First = 0;  // number of its first record
  uint32_t Count = 0;  // records read
  std::exception_ptr ReadFailure;
  std::vector<uint8_t> Old, New;
  // Per chunk: the first record (index in the batch) that failed, or the
  // chunk's end, and its error.
  std::vector<uint32_t> FailedAt;
  std::vector<std::exception_ptr> Failure;
  size_t ChunksLeft = 0;  // under the pool's lock
};

// Helper threads that run the chunks of posted batches in the order they
// were posted. The work must not raise. The threads end when the pool goes,
// after the chunk they are running; one caller thread.
class TChunkPool {
 public:
  using TWork = std::function<void(TRecordBatch&, uint32_t chunk)>;

  TChunkPool(size_t helpers, TWork work) : work_(std::move(work)) {
    threads_.reserve(helpers);
    for (size_t t = 0; t < helpers; ++t) {
      try {
        threads_.push_back(StartThread([this] { Loop(); }));
      } catch (const std::system_error&) {
        break;  // fewer helpers: Finish runs what they leave
      }
    }
  }
  ~TChunkPool() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
      queue_.clear();
    }
    posted_.notify_all();
    for (std::thread& t : threads_) t.join();
  }
  TChunkPool(const TChunkPool&) = delete;
  TChunkPool& operator=(const TChunkPool&) = delete;

  void Post(TRecordBatch& batch, uint32_t chunks) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      batch.ChunksLeft = chunks;
      for (uint32_t c = 0; c < chunks; ++c) queue_.emplace_back(&batch, c);
    }
    posted_.notify_all();
  }
  // Returns when every chunk of the batch has run; runs queued chunks on
  // the caller's thread meanwhile.
  void Finish(TRecordBatch& batch) {
    std::unique_lock<std::mutex> lock(mutex_);
    while (batch.ChunksLeft > 0) {
      if (!queue_.empty())
        RunOne(lock);
      else
        done_.wait(lock);
    }
  }

 private:
  void Loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      posted_.wait(lock, [this] { return stop_ || !queue_.empty(); });
      if (stop_) return;
      RunOne(lock);
    }
  }
  void RunOne(std::unique_lock<std::mutex>& lock) {
    auto [batch, chunk] = queue_.front();
    queue_.pop_front();
    lock.unlock();
    work_(*batch, chunk);
    lock.lock();
    if (--batch->ChunksLeft == 0) done_.notify_all();
  }

  TWork work_;
  std::mutex mutex_;
  std::condition_variable posted_, done_;
  std::deque<std::pair<TRecordBatch*, uint32_t>> queue_;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace

void TTableUpgrade::PlanRecordConversion() {
  steps_.clear();
  blobAreas_.clear();
  uint32_t blobOrdinal = 0;
  for (size_t i = 0; i < fields_.size(); ++i) {
    const LegacyFieldDefinition& f = fields_[i];
    const TFieldDescriptor& d = descriptors_[i];
    TFieldStep s;
    s.Field = i;
    s.From = f.Offset;
    s.At = d.Offset();
    const size_t p = d.PhysicalSize();
    if (f.IsBlob()) {
      s.BlobOrdinal = ++blobOrdinal;
      blobAreas_.emplace_back(s.At, p + 1);
      if (header_.TableVersion >= kLegacyVersion300) {
        s.Kind = TFieldStep::kCopy;
        s.Width = std::min<size_t>(f.LayoutWidth, p + 1);
      } else {
        s.Kind = TFieldStep::kBlobOffset;
      }
    } else if (f.IsBcd() && header_.TableVersion < kLegacyVersion300) {
      s.Kind = TFieldStep::kDecimalCode;
    } else if (f.IsAutoInc()) {
      s.Kind = TFieldStep::kAutoInc;
      s.Width = std::min<size_t>(f.LayoutWidth, p);
    } else {
      s.Kind = TFieldStep::kCopy;
      s.Width = std::min<size_t>(f.LayoutWidth, p + 1);
    }
    steps_.push_back(s);
  }
}

void TTableUpgrade::ConvertRecord(std::span<const uint8_t> old, uint32_t r,
                                  std::span<uint8_t> rec) const {
  // Every byte no field sets is zero.
  std::fill(rec.begin(), rec.end(), 0);
  std::memcpy(rec.data(), old.data(), kLegacyRecordHeaderSize);
  for (const TFieldStep& s : steps_) {
    switch (s.Kind) {
      case TFieldStep::kCopy:
        std::memcpy(rec.data() + s.At, old.data() + s.From, s.Width);
        break;
      case TFieldStep::kAutoInc:
        rec[s.At] = 1;
        std::memcpy(rec.data() + s.At + 1, old.data() + s.From, s.Width);
        break;
      case TFieldStep::kBlobOffset: {
        LegacyRecord lr(old, fields_, header_.TableVersion);
        LegacyBlobReference ref = lr.BlobReference(s.Field);
        rec[s.At] = ref.Flag;
        // Converted when greater than 0, as stored otherwise; one that
        // names no block is mended by the repair pass (the field becomes
        // null). An int32 offset over 64 bytes or more stays in range.
        int32_t block = ref.FirstBlock;
        if (block > 0)
          block = static_cast<int32_t>(LegacyBlobOffsetToBlockNo(block, header_.BlobBlockSize));
        PutI32(rec, s.At + 1, block);
        uint32_t id = ref.HasBlobID ? ref.BlobID : (r - 1) * header_.BlobFieldCount + s.BlobOrdinal;
        PutU32(rec, s.At + 5, id);
        break;
      }
      case TFieldStep::kDecimalCode: {
        const uint8_t flag = old[s.From];
        rec[s.At] = flag;
        // A null value keeps an all-zero value area, the current null.
        if (flag == 0) break;
        const LegacyFieldDefinition& f = fields_[s.Field];
        LegacyRecord lr(old, fields_, header_.TableVersion);
        int64_t money = 0;
        if (!LegacyDecimalToMoney(lr.DecimalCode(s.Field), money))
          throw EConvertError("The decimal value of the field '" + f.Name +
                              "' is outside the range of the money type");
        MoneyToDecimal(money, f.ConvertedBcdPlaces, rec.subspan(s.At + 1, kDecimalValueWidth));
        break;
      }
    }
  }
}

size_t TTableUpgrade::HashRoom() const {
  size_t width = 0;
  for (const auto& [at, w] : blobAreas_) width += w;
  return kHashGroup * width;
}

void TTableUpgrade::HashRecords(uint8_t* first, size_t count,
                                std::vector<uint8_t>& saved) const noexcept {
  // The hash is taken over the record from its first field with every BLOB
  // field's area zero (a BLOB field writes nothing outside its area): the
  // areas are put aside and zeroed for the digests, then put back. The
  // records of a group are digested side by side.
  const size_t size = newRecordSize_;
  const uint8_t* hashed[kHashGroup] = {};
  TDigest digests[kHashGroup];
  uint8_t* to = saved.data();
  for (size_t r = 0; r < count; ++r) {
    uint8_t* rec = first + r * size;
    for (const auto& [at, width] : blobAreas_) {
      std::memcpy(to, rec + at, width);
      std::memset(rec + at, 0, width);
      to += width;
    }
    hashed[r] = rec + record_layout::kFirstField;
  }
  DigestSameLength(hashed, size - record_layout::kFirstField, count, digests);
  const uint8_t* from = saved.data();
  for (size_t r = 0; r < count; ++r) {
    uint8_t* rec = first + r * size;
    for (const auto& [at, width] : blobAreas_) {
      std::memcpy(rec + at, from, width);
      from += width;
    }
    std::memcpy(rec + record_layout::kRecordHash, digests[r].data(), digests[r].size());
  }
}

void TTableUpgrade::ConvertRecords(TTableUnitWriter& out) {
  const std::string step = "Upgrading records for " + table_;
  PhaseStart();
  TLegacyRecordReader records(*reader_, header_, dataSeeds_);
  const uint32_t count = records.RecordCount();
  const size_t oldSize = records.RecordSize(), newSize = newRecordSize_;
  PlanRecordConversion();

  const uint32_t batchRecords = static_cast<uint32_t>(std::clamp<size_t>(
      kBatchBytes / std::max(oldSize, newSize), 1, std::min(kBatchRecords, std::max(count, 1u))));
  const uint32_t batchChunks = (batchRecords + kChunkRecords - 1) / kChunkRecords;
  // Two batches: the one being appended and the one being converted.
  TRecordBatch batches[2];
  for (TRecordBatch& b : batches) {
    b.Old.resize(batchRecords * oldSize);
    b.New.resize(batchRecords * newSize);
    b.FailedAt.resize(batchChunks);
    b.Failure.resize(batchChunks);
  }
  auto convert = [&](TRecordBatch& b, uint32_t chunk) {
    const uint32_t from = chunk * kChunkRecords;
    const uint32_t to = std::min(b.Count, from + kChunkRecords);
    b.FailedAt[chunk] = to;
    b.Failure[chunk] = nullptr;
    uint32_t i = from;
    // Converted records not yet hashed start here; hashed a group at a time.
    uint32_t unhashed = from;
    std::vector<uint8_t> saved;
    try {
      saved.resize(HashRoom());
      for (; i < to; ++i) {
        std::span<uint8_t> image(b.Old.data() + i * oldSize, oldSize);
        std::span<uint8_t> rec(b.New.data() + i * newSize, newSize);
        records.Unscramble(image);
        ConvertRecord(image, b.First + i, rec);
        if (i + 1 - unhashed == kHashGroup) {
          HashRecords(b.New.data() + size_t{unhashed} * newSize, kHashGroup, saved);
          unhashed = i + 1;
        }
      }
    } catch (...) {
      b.FailedAt[chunk] = i;
      b.Failure[chunk] = std::current_exception();
    }
    // The records before a failure are written: they take their hashes.
    if (saved.size() == HashRoom())
      HashRecords(b.New.data() + size_t{unhashed} * newSize, i - unhashed, saved);
  };
  // A thread per core, the caller's among them, where there are chunks to
  // share.
  const size_t threads =
      count > kChunkRecords ? std::min(std::thread::hardware_concurrency(), 8u) : 1;
  TChunkPool pool(threads > 0 ? threads - 1 : 0, convert);
  auto read = [&](TRecordBatch& b, uint32_t first) {
    b.First = first;
    b.ReadFailure = nullptr;
    b.Count =
        records.ReadRun(first, std::min(batchRecords, count - first + 1), b.Old, b.ReadFailure);
    pool.Post(b, (b.Count + kChunkRecords - 1) / kChunkRecords);
  };

  uint32_t next = 1;
  if (count > 0) {
    read(batches[0], next);
    next += batches[0].Count;
  }
  for (size_t k = 0; count > 0; ++k) {
    TRecordBatch& b = batches[k % 2];
    const bool more = !b.ReadFailure && next <= count;
    if (more) {
      read(batches[(k + 1) % 2], next);
      next += batches[(k + 1) % 2].Count;
    }
    pool.Finish(b);
    uint32_t end = b.Count;
    std::exception_ptr error = b.ReadFailure;
    for (size_t c = 0; c * kChunkRecords < b.Count; ++c) {
      if (b.Failure[c]) {
        end = b.FailedAt[c];
        error = b.Failure[c];
        break;
      }
    }
    for (uint32_t i = 0; i < end; ++i) {
      out.Append(std::span<uint8_t>(b.New.data() + i * newSize, newSize));
      PhaseItem(step, b.First + i, count);
    }
    if (error) std::rethrow_exception(error);
    if (!more) break;
  }
  out.Flush();
  PhaseEnd(step);
  Log(std::to_string(count) + " records of " + table_ + " upgraded to latest table version " +
      kCurrentRelease);
}

}  // namespace zeprim::upgrade_detail
