#include "engine/repair/index_key_sort.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <system_error>
#include <thread>

#include "engine/base/data_engine.h"
#include "engine/errors/engine_error.h"
#include "engine/storage/engine_file.h"
#include "engine/storage/index_keys.h"
#include "platform/os_temp_file.h"
#include "platform/os_thread.h"
#include "support/byte_order.h"
#include "support/scope_guard.h"

namespace zeprim {

namespace {

std::atomic<size_t> gRunsSpilled{0};

// Transfers of the spill file: writes in pieces of this size, reads of a
// run at most this much at a time.
constexpr size_t kBlockBytes = size_t{1} << 20;
constexpr size_t kMinReadBytes = size_t{16} << 10;
constexpr size_t kMinSortMemory = size_t{64} << 10;
// Largest block of a stream's entries.
constexpr size_t kSortBlockBytes = size_t{2} << 20;
constexpr size_t kHugePage = size_t{2} << 20;

// The sort's memory comes in pieces mapped from the system and given back
// whole when they go, so that what the sort held never stays with the
// process's heap; a piece of whole huge pages is asked to be backed by
// them, so that filling it takes one page fault per 2 MB instead of one
// per 4 KB. The pieces are not cleared (fresh pages are zero).
struct TUnmap {
  size_t Bytes = 0;
  void operator()(void* p) const {
    if (p != nullptr) munmap(p, Bytes);
  }
};
template <typename T>
using TLargeArray = std::unique_ptr<T[], TUnmap>;

// Bytes mapped for a piece of at least bytes: whole pages, and whole huge
// pages from half a huge page on.
size_t LargeSize(size_t bytes) {
  const size_t unit = bytes < kHugePage / 2 ? size_t{4096} : kHugePage;
  return (std::max<size_t>(bytes, 1) + unit - 1) / unit * unit;
}

template <typename T>
TLargeArray<T> AllocateLarge(size_t count) {
  const size_t bytes = LargeSize(count * sizeof(T));
  const bool huge = bytes % kHugePage == 0;
  // A huge piece is cut out of a mapping one huge page longer, at a huge
  // page boundary; the rest is given back at once.
  const size_t mapped = huge ? bytes + kHugePage : bytes;
  void* p = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  uint8_t* start = static_cast<uint8_t*>(p);
  if (huge) {
    const uintptr_t at = reinterpret_cast<uintptr_t>(start);
    uint8_t* aligned = start + ((kHugePage - at % kHugePage) % kHugePage);
    if (aligned > start) munmap(start, static_cast<size_t>(aligned - start));
    const size_t after = mapped - static_cast<size_t>(aligned - start) - bytes;
    if (after > 0) munmap(aligned + bytes, after);
    start = aligned;
    madvise(start, bytes, MADV_HUGEPAGE);  // a hint: failure changes nothing
  }
  return TLargeArray<T>(reinterpret_cast<T*>(start), TUnmap{bytes});
}

}  // namespace

size_t IndexSortMemory() {
  return static_cast<size_t>(std::max<uint64_t>(GetEngine().IndexSortMemory, kMinSortMemory));
}
void SetIndexSortMemory(size_t bytes) {
  GetEngine().IndexSortMemory = std::max<uint64_t>(bytes, kMinSortMemory);
}
size_t IndexSortRunsSpilled() { return gRunsSpilled.load(); }

// ---------------------------------------------------------------- spill file

// The runs' file. On disk it is a file of the process alone that vanishes
// with it (TOSTempFile), so that no end of the process leaves it behind; in
// the in-memory database a temporary file of the memory store, deleted when
// it is closed. Runs are appended through one write buffer and read back
// at their offsets. Failures raise the engine's errors.
class TIndexKeySort::TSpillFile {
 public:
  TSpillFile(const std::string& folder, bool inMemory,
             const std::function<void(const std::string&)>& announce)
      : inMemory_(inMemory) {
    name_ = GetEngine().MakeTempFileName(folder, kIndexSortSpillExtension, inMemory);
    if (inMemory) {
      memory_.FileName = name_;
      memory_.Exclusive = true;
      memory_.Temporary = true;
      memory_.InMemory = true;
      memory_.Create();
      return;
    }
    // Announced only where the file takes a name for a moment.
    if (!disk_.Create(folder, name_, announce)) RaiseEngineError(TranslateOSError(), name_);
  }
  ~TSpillFile() {
    if (!inMemory_) return;
    try {
      memory_.Close();
    } catch (const std::exception&) {
      // The registry deletes a temporary file as it closes it; a failure
      // here leaves it under its unique name (nothing refers to it).
    }
  }

  int64_t End() const { return end_ + static_cast<int64_t>(filled_); }
  void Append(const uint8_t* data, size_t size) {
    if (pending_.empty()) pending_.resize(kBlockBytes);
    while (size > 0) {
      const size_t n = std::min(size, kBlockBytes - filled_);
      std::memcpy(pending_.data() + filled_, data, n);
      filled_ += n;
      data += n;
      size -= n;
      if (filled_ == kBlockBytes) FlushPending();
    }
  }
  void FlushPending() {
    if (filled_ == 0) return;
    WriteAt(end_, pending_.data(), filled_);
    end_ += static_cast<int64_t>(filled_);
    filled_ = 0;
  }
  void ReadAt(int64_t offset, uint8_t* data, size_t size) {
    if (inMemory_) {
      memory_.Lock();
      TScopeGuard unlock([&] { memory_.Unlock(); });
      memory_.Seek(0, offset);
      memory_.Read(data, static_cast<int64_t>(size), false);
      unlock.Run();
      return;
    }
    const int64_t got = disk_.ReadAt(offset, data, static_cast<int64_t>(size));
    if (got < 0) TranslateOSError();
    if (got != static_cast<int64_t>(size)) RaiseEngineError(ZEPRIM_READERR, name_);
  }

 private:
  void WriteAt(int64_t offset, const uint8_t* data, size_t size) {
    if (inMemory_) {
      memory_.Lock();
      TScopeGuard unlock([&] { memory_.Unlock(); });
      memory_.Seek(0, offset);
      memory_.Write(data, static_cast<int64_t>(size));
      unlock.Run();
      return;
    }
    if (!disk_.WriteAt(offset, data, static_cast<int64_t>(size))) {
      TranslateOSError();
      RaiseEngineError(ZEPRIM_WRITEERR, name_);
    }
  }

  bool inMemory_;
  std::string name_;
  TEngineFile memory_;
  TOSTempFile disk_;
  int64_t end_ = 0;
  std::vector<uint8_t> pending_;  // kBlockBytes once the first run comes
  size_t filled_ = 0;
};

// ---------------------------------------------------------------- key stream

// The keys of one index: entries of the key and the record number (K + 4
// bytes), gathered in blocks, sorted into runs (spilled, or the last one
// kept in memory) and merged back in index order, equal keys by record
// number.
class TIndexKeySort::TKeyStream {
 public:
  // One entry of a sort: where keys compare as plain bytes, the 8 key bytes
  // after the prefix that every key of the run shares decide most
  // comparisons without reaching the entries (all of them when no more
  // than 8 bytes follow that prefix: equal prefixes are then equal keys).
  struct TSortItem {
    uint64_t Prefix;
    const uint8_t* Entry;
  };
  static constexpr size_t kSortItemBytes = sizeof(TSortItem);

  // Keys are kept in blocks of blockBytes, so that the memory held is known
  // exactly and never doubles on growth.
  TKeyStream(const TIndexKeys& keys, size_t blockBytes)
      : keys_(keys), k_(keys.KeyLength()), e_(k_ + 4), plain_(keys.ComparesAsBytes()) {
    perBlock_ = std::max<size_t>(blockBytes / e_, 1);
    blockBytes_ = perBlock_ * e_;
  }
  size_t BlockBytes() const { return blockBytes_; }

  const TIndexKeys& Keys() const { return keys_; }
  size_t EntrySize() const { return e_; }
  size_t Count() const { return count_; }
  // Memory held: the blocks and the sort's items.
  size_t MemoryUse() const { return blocks_.size() * blockBytes_ + count_ * kSortItemBytes; }
  size_t Runs() const { return runs_.size(); }

  void Add(const uint8_t* key, uint32_t recordNo) {
    if (count_ / perBlock_ >= blocks_.size())
      blocks_.push_back(AllocateLarge<uint8_t>(blockBytes_));
    uint8_t* e = At(count_);
    std::memcpy(e, key, k_);
    byte_order_detail::StoreLE<uint32_t>(e + k_, recordNo);
    ++count_;
    sorted_ = false;
  }

  // Sorts the entries in memory on the caller's thread.
  void Sort() {
    for (const TPiece& piece : Prepare()) SortPiece(piece);
    Sorted();
  }

  // A stretch of the items that sorts on its own: after Prepare, the
  // stretches sort independently (any thread, several at once) and then
  // Sorted marks the stream sorted.
  struct TPiece {
    size_t From = 0, To = 0;  // the items
    // In a run put into buckets: the buckets the items fill (each sorted
    // on its own); otherwise both 0.
    size_t FirstBucket = 0, EndBucket = 0;
  };

  // Makes the items of the entries in memory and, for a large run, puts
  // them into buckets; the stretches to sort, none when the stream is
  // sorted already. The items keep their room from run to run (it is
  // counted while the entries gather). A run smaller than the room (the
  // last one, kept in memory for the merge) gives back the blocks it does
  // not fill and the items' room it does not need.
  std::vector<TPiece> Prepare() {
    if (sorted_) return {};
    blocks_.resize((count_ + perBlock_ - 1) / perBlock_);
    const size_t fit = LargeSize(count_ * sizeof(TSortItem)) / sizeof(TSortItem);
    if (orderRoom_ < count_ || orderRoom_ > fit + kHugePage / sizeof(TSortItem)) {
      order_.reset();
      orderRoom_ = 0;
      order_ = AllocateLarge<TSortItem>(count_);
      orderRoom_ = LargeSize(count_ * sizeof(TSortItem)) / sizeof(TSortItem);
    }
    orderCount_ = count_;
    size_t shared = 0;
    if (plain_ && count_ > 1) {
      shared = k_;
      const uint8_t* first = At(0);
      for (size_t i = 1; i < count_ && shared > 0; ++i) {
        const uint8_t* e = At(i);
        shared = static_cast<size_t>(std::mismatch(first, first + shared, e).first - first);
      }
    }
    const size_t prefixBytes = std::min<size_t>(8, k_ - shared);
    for (size_t i = 0; i < count_;) {
      const uint8_t* e = At(i);
      const size_t inBlock = std::min(perBlock_, count_ - i);
      for (size_t j = 0; j < inBlock; ++j, ++i, e += e_) {
        uint64_t prefix = 0;
        if (plain_) {
          uint8_t bytes[8] = {};
          std::memcpy(bytes, e + shared, prefixBytes);
          prefix = byte_order_detail::LoadBE<uint64_t>(bytes);
        }
        order_[i] = {prefix, e};
      }
    }
    // Equal prefixes: the key bytes after them, then the record number.
    restFrom_ = shared + prefixBytes;
    if (!plain_ || orderCount_ < kBucketItems) return {TPiece{0, orderCount_}};
    // The items go to their buckets by the prefix's top bits first, in
    // place; the comparisons then stay within a bucket, and buckets side
    // by side make stretches of about an eighth of the run each.
    bucketStarts_ = BucketByTopBits(order_.get(), orderCount_);
    const std::vector<size_t>& starts = bucketStarts_;
    std::vector<TPiece> pieces;
    const size_t target = std::max<size_t>(orderCount_ / kPiecesPerRun, 1);
    for (size_t b = 0; b + 1 < starts.size(); ++b) {
      if (starts[b + 1] == starts[b]) continue;
      if (!pieces.empty() && pieces.back().To - pieces.back().From < target) {
        pieces.back().To = starts[b + 1];
        pieces.back().EndBucket = b + 1;
      } else {
        pieces.push_back({starts[b], starts[b + 1], b, b + 1});
      }
    }
    return pieces;
  }

  // Sorts one stretch of the items in place (each bucket in it on its own).
  void SortPiece(const TPiece& piece) {
    TSortItem* const first = order_.get() + piece.From;
    TSortItem* const last = order_.get() + piece.To;
    if (!plain_) {
      std::sort(first, last,
                [this](const TSortItem& a, const TSortItem& b) { return Less(a.Entry, b.Entry); });
      return;
    }
    const size_t from = restFrom_;
    const size_t rest = k_ - from;
    const size_t k = k_;
    const auto less = [=](const TSortItem& a, const TSortItem& b) {
      if (a.Prefix != b.Prefix) return a.Prefix < b.Prefix;
      if (rest > 0) {
        const int c = std::memcmp(a.Entry + from, b.Entry + from, rest);
        if (c != 0) return c < 0;
      }
      return RecordOf(a.Entry, k) < RecordOf(b.Entry, k);
    };
    if (piece.EndBucket == 0) {
      std::sort(first, last, less);
      return;
    }
    for (size_t b = piece.FirstBucket; b < piece.EndBucket; ++b)
      if (bucketStarts_[b + 1] - bucketStarts_[b] > 1)
        std::sort(order_.get() + bucketStarts_[b], order_.get() + bucketStarts_[b + 1], less);
  }

  void Sorted() { sorted_ = true; }

  // Stretches a large run is cut into for the sorting threads.
  static constexpr size_t kPiecesPerRun = 8;

  // Runs of at least this many items are put into buckets before they are
  // sorted.
  static constexpr size_t kBucketItems = size_t{1} << 16;
  static constexpr int kBucketBits = 16;

  // Puts the n items in order of their prefix's top kBucketBits bits, in
  // place (each item moved once, along the cycles of the permutation); the
  // start of every bucket, and n at the end.
  static std::vector<size_t> BucketByTopBits(TSortItem* items, size_t n) {
    constexpr size_t kBuckets = size_t{1} << kBucketBits;
    constexpr int kShift = 64 - kBucketBits;
    std::vector<size_t> starts(kBuckets + 1, 0);
    for (size_t i = 0; i < n; ++i) ++starts[(items[i].Prefix >> kShift) + 1];
    for (size_t b = 0; b < kBuckets; ++b) starts[b + 1] += starts[b];
    std::vector<size_t> next(starts.begin(), starts.end() - 1);
    for (size_t b = 0; b < kBuckets; ++b) {
      while (next[b] < starts[b + 1]) {
        TSortItem item = items[next[b]];
        size_t to = item.Prefix >> kShift;
        // Each item taken out goes to its bucket's next free place, and the
        // one found there is carried on, until one belongs here.
        while (to != b) {
          std::swap(item, items[next[to]++]);
          to = item.Prefix >> kShift;
        }
        items[next[b]++] = item;
      }
    }
    return starts;
  }

  void Clear() {
    blocks_.clear();
    count_ = 0;
    order_.reset();
    orderRoom_ = 0;
    orderCount_ = 0;
    sorted_ = false;
    runs_.clear();
  }

  // Writes the sorted entries to the spill file as one run and empties the
  // stream (Sort first).
  void Spill(TSpillFile& file) {
    if (count_ == 0) return;
    Sort();
    TRun run;
    run.Offset = file.End();
    run.Count = count_;
    const size_t n = orderCount_;
    for (size_t i = 0; i < n; ++i) {
      if (i + kPrefetchAhead < n) __builtin_prefetch(order_[i + kPrefetchAhead].Entry);
      file.Append(order_[i].Entry, e_);
    }
    file.FlushPending();
    runs_.push_back(run);
    ++gRunsSpilled;
    count_ = 0;
    // The blocks and the items' room are kept for the next run.
    orderCount_ = 0;
    sorted_ = false;
  }

  // Index order over every run and the keys still in memory.
  class TMerge {
   public:
    TMerge(TKeyStream& stream, TSpillFile* file, size_t memoryForReads)
        : stream_(stream), file_(file) {
      stream.Sort();
      const size_t runs = stream.runs_.size();
      size_t per = runs > 0 ? memoryForReads / runs : 0;
      per = std::clamp(per, kMinReadBytes, kBlockBytes);
      per = std::max<size_t>(per / stream.e_, 1) * stream.e_;
      for (const TRun& r : stream.runs_) {
        TReader reader;
        reader.Next = r.Offset;
        reader.Left = r.Count;
        reader.Buffer = AllocateLarge<uint8_t>(per);
        reader.BufferBytes = per;
        readers_.push_back(std::move(reader));
      }
      for (size_t i = 0; i <= readers_.size(); ++i)
        if (Advance(i)) heap_.push_back(i);
      std::make_heap(heap_.begin(), heap_.end(), TAfter{this});
    }
    // The next entry (key and record number) in order; null at the end.
    // The source of the entry given last stays at the top of the heap and
    // sinks to its place once it has moved on.
    const uint8_t* Next() {
      if (started_ && !heap_.empty()) {
        if (!Advance(heap_[0])) {
          heap_[0] = heap_.back();
          heap_.pop_back();
        }
        SiftDown();
      }
      started_ = true;
      if (heap_.empty()) return nullptr;
      return Current(heap_[0]);
    }

   private:
    struct TReader {
      int64_t Next = 0;  // offset of the next unread entry in the file
      size_t Left = 0;   // entries not yet read from the file
      TLargeArray<uint8_t> Buffer;
      size_t BufferBytes = 0;
      size_t Filled = 0;  // entries in Buffer
      size_t Pos = 0;     // current entry in Buffer (1-based after Advance)
    };
    // Source readers_.size() is the run in memory.
    const uint8_t* Current(size_t source) const {
      if (source == readers_.size()) return stream_.order_[memoryPos_ - 1].Entry;
      const TReader& r = readers_[source];
      return r.Buffer.get() + (r.Pos - 1) * stream_.e_;
    }
    bool Advance(size_t source) {
      if (source == readers_.size()) {
        const size_t n = stream_.orderCount_;
        if (memoryPos_ >= n) return false;
        // The entries lie all over the blocks: fetched ahead of their turn.
        if (memoryPos_ + kPrefetchAhead < n)
          __builtin_prefetch(stream_.order_[memoryPos_ + kPrefetchAhead].Entry);
        ++memoryPos_;
        return true;
      }
      TReader& r = readers_[source];
      if (r.Pos < r.Filled) {
        ++r.Pos;
        return true;
      }
      if (r.Left == 0) return false;
      const size_t n = std::min(r.Left, r.BufferBytes / stream_.e_);
      file_->ReadAt(r.Next, r.Buffer.get(), n * stream_.e_);
      r.Next += static_cast<int64_t>(n * stream_.e_);
      r.Left -= n;
      r.Filled = n;
      r.Pos = 1;
      return true;
    }
    // Source a's entry comes after b's: in index order, equal entries by
    // their source, so that the order never depends on the heap's moves.
    struct TAfter {
      TMerge* m;
      bool operator()(size_t a, size_t b) const {
        const int c = m->stream_.Compare(m->Current(a), m->Current(b));
        return c > 0 || (c == 0 && a > b);
      }
    };
    // The top of the heap down to its place.
    void SiftDown() {
      const size_t n = heap_.size();
      const TAfter after{this};
      size_t i = 0;
      for (;;) {
        size_t first = 2 * i + 1;
        if (first >= n) return;
        if (first + 1 < n && after(heap_[first], heap_[first + 1])) ++first;
        if (!after(heap_[i], heap_[first])) return;
        std::swap(heap_[i], heap_[first]);
        i = first;
      }
    }

    TKeyStream& stream_;
    TSpillFile* file_;
    size_t memoryPos_ = 0;
    std::vector<TReader> readers_;
    std::vector<size_t> heap_;
    bool started_ = false;
  };

  // Key order, then record order.
  bool Less(const uint8_t* a, const uint8_t* b) const { return Compare(a, b) < 0; }
  int Compare(const uint8_t* a, const uint8_t* b) const {
    const int c = plain_ ? std::memcmp(a, b, k_) : keys_.CompareKeys(a, b);
    if (c != 0) return c;
    const uint32_t x = byte_order_detail::LoadLE<uint32_t>(a + k_);
    const uint32_t y = byte_order_detail::LoadLE<uint32_t>(b + k_);
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  bool SameKey(const uint8_t* a, const uint8_t* b) const { return keys_.CompareKeys(a, b) == 0; }
  static uint32_t RecordOf(const uint8_t* entry, size_t k) {
    return byte_order_detail::LoadLE<uint32_t>(entry + k);
  }

 private:
  struct TRun {
    int64_t Offset = 0;
    size_t Count = 0;
  };
  // Entries read in sorted order are fetched this many ahead.
  static constexpr size_t kPrefetchAhead = 16;

  uint8_t* At(size_t i) { return blocks_[i / perBlock_].get() + (i % perBlock_) * e_; }
  const uint8_t* At(size_t i) const { return blocks_[i / perBlock_].get() + (i % perBlock_) * e_; }

  const TIndexKeys& keys_;
  size_t k_;
  size_t e_;
  bool plain_;
  size_t perBlock_ = 1;
  size_t blockBytes_ = 0;
  std::vector<TLargeArray<uint8_t>> blocks_;
  size_t count_ = 0;
  TLargeArray<TSortItem> order_;  // room for orderRoom_ items, orderCount_ in use
  size_t orderRoom_ = 0;
  size_t orderCount_ = 0;
  size_t restFrom_ = 0;               // plain keys: where the bytes after the items' prefixes start
  std::vector<size_t> bucketStarts_;  // of the run being sorted, when put into buckets
  bool sorted_ = false;
  std::vector<TRun> runs_;
};

void RunInParallel(size_t count, const std::function<void(size_t)>& work) {
  const size_t threads = std::min<size_t>(count, std::max(1u, std::thread::hardware_concurrency()));
  std::atomic<size_t> next{0};
  std::vector<std::exception_ptr> errors(threads);
  auto run = [&](size_t t) {
    try {
      for (size_t i = next++; i < count; i = next++) work(i);
    } catch (...) {
      errors[t] = std::current_exception();
    }
  };
  std::vector<std::thread> pool;
  pool.reserve(threads);
  for (size_t t = 1; t < threads; ++t) {
    try {
      pool.push_back(StartThread(run, t));
    } catch (const std::system_error&) {
      break;  // the threads there are (the caller's at least) take the rest
    }
  }
  if (threads > 0) run(0);
  for (std::thread& th : pool) th.join();
  for (const std::exception_ptr& e : errors)
    if (e) std::rethrow_exception(e);
}

namespace {

// Sorts the streams' entries in memory, one stream per thread.
void SortInParallel(std::vector<std::unique_ptr<TIndexKeySort::TKeyStream>>& streams) {
  using TPiece = TIndexKeySort::TKeyStream::TPiece;
  std::vector<std::vector<TPiece>> pieces(streams.size());
  RunInParallel(streams.size(), [&](size_t i) { pieces[i] = streams[i]->Prepare(); });
  // Every stretch of every stream is a piece of work of its own, the
  // largest first, so that the threads end at about the same time.
  std::vector<std::pair<size_t, TPiece>> work;
  for (size_t i = 0; i < streams.size(); ++i)
    for (const TPiece& piece : pieces[i]) work.emplace_back(i, piece);
  std::stable_sort(work.begin(), work.end(), [](const auto& a, const auto& b) {
    return a.second.To - a.second.From > b.second.To - b.second.From;
  });
  RunInParallel(work.size(), [&](size_t w) { streams[work[w].first]->SortPiece(work[w].second); });
  for (auto& stream : streams) stream->Sorted();
}

}  // namespace

// ---------------------------------------------------------------- the sort

class TStreamReader : public TIndexKeySort::TReader {
 public:
  TStreamReader(TIndexKeySort::TKeyStream& stream, TIndexKeySort::TSpillFile* file)
      : merge_(stream, file, IndexSortMemory() / 4) {}
  const uint8_t* Next() override { return merge_.Next(); }

 private:
  TIndexKeySort::TKeyStream::TMerge merge_;
};

TIndexKeySort::TIndexKeySort(const std::vector<const TIndexKeys*>& keys,
                             const std::string& tempFolder, bool inMemory)
    : tempFolder_(tempFolder), inMemory_(inMemory) {
  // Small enough that every stream's blocks together stay a fraction of
  // the budget when they are partly filled.
  const size_t count = std::max<size_t>(keys.size(), 1);
  const size_t block = std::clamp<size_t>(IndexSortMemory() / (8 * count), 4096, kSortBlockBytes);
  for (const TIndexKeys* k : keys) streams_.push_back(std::make_unique<TKeyStream>(*k, block));
}

TIndexKeySort::~TIndexKeySort() = default;

const TIndexKeys& TIndexKeySort::Keys(size_t stream) const { return streams_[stream]->Keys(); }

void TIndexKeySort::Add(size_t stream, const uint8_t* key, uint32_t recordNo) {
  streams_[stream]->Add(key, recordNo);
}

bool TIndexKeySort::Spill() {
  if (!spillFailure_.empty()) return false;
  size_t use = 0;
  size_t next = 0;
  for (const auto& s : streams_) {
    use += s->MemoryUse();
    next += s->BlockBytes();
  }
  // A block more may come with the next record of each stream.
  if (use + next <= IndexSortMemory()) return true;
  try {
    if (!spill_) spill_ = std::make_unique<TSpillFile>(tempFolder_, inMemory_, TempFileCallback);
  } catch (const EZEPRIMEngineError& e) {
    spillFailure_ = e.what();
    return false;
  }
  SortInParallel(streams_);
  try {
    for (auto& s : streams_) s->Spill(*spill_);
  } catch (const EZEPRIMEngineError& e) {
    // The runs written before stay readable, and a stream whose run did
    // not get out keeps its entries: everything gathered can still be read.
    spillFailure_ = e.what();
    return false;
  }
  return true;
}

void TIndexKeySort::Sort() { SortInParallel(streams_); }

void TIndexKeySort::Clear() {
  for (auto& s : streams_) s->Clear();
  spill_.reset();
  spillFailure_.clear();
}

std::unique_ptr<TIndexKeySort::TReader> TIndexKeySort::Read(size_t stream) {
  return std::make_unique<TStreamReader>(*streams_[stream], spill_.get());
}

uint32_t TIndexKeySort::RecordOf(const uint8_t* entry, size_t keyLength) {
  return byte_order_detail::LoadLE<uint32_t>(entry + keyLength);
}

size_t TIndexKeySort::SpilledRuns() const {
  size_t runs = 0;
  for (const auto& s : streams_) runs += s->Runs();
  return runs;
}

}  // namespace zeprim
