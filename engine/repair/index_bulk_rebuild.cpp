#include "engine/repair/index_bulk_rebuild.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "engine/base/data_engine.h"
#include "engine/errors/engine_error.h"
#include "engine/repair/index_key_sort.h"
#include "engine/repair/record_runs.h"
#include "engine/storage/blob_file.h"
#include "engine/storage/data_file.h"
#include "engine/storage/index_bulk_load.h"
#include "engine/storage/index_file.h"
#include "engine/storage/index_maintenance.h"
#include "platform/os_thread.h"
#include "support/byte_order.h"
#include "support/field_types.h"
#include "support/locale_string_list.h"
#include "support/scope_guard.h"

namespace zeprim {

namespace rl = record_layout;

namespace {

std::atomic<bool> gBulkRebuild{true};

}  // namespace

bool BulkIndexRebuild() { return gBulkRebuild.load(); }
void SetBulkIndexRebuild(bool on) { gBulkRebuild.store(on); }

// ---------------------------------------------------------------- rebuild

TIndexBulkRebuild::TIndexBulkRebuild(const TBulkRebuildSource& source) : source_(source) {}

TIndexBulkRebuild::~TIndexBulkRebuild() = default;

size_t TIndexBulkRebuild::TreeCount() const { return sort_ ? sort_->StreamCount() : 0; }

size_t TIndexBulkRebuild::SpilledRuns() const { return sort_ ? sort_->SpilledRuns() : 0; }

namespace {

// The text of a text-indexed field as the key-by-key rebuild takes it: a
// string's characters up to its first zero, a memo's whole stored value
// (none when its chain cannot be read).
std::optional<std::string> TextOf(const TFieldDescriptor& f, const uint8_t* image, size_t size,
                                  TBlobFile* blobs, TBufferCursor* cursor, TDataFile& data) {
  const size_t off = f.Offset();
  if (f.DataType() == kFieldTypeBlob) {
    if (f.SubType() != kSubTypeMemo) return std::nullopt;
    if (blobs == nullptr || !blobs->Active || size < off + 1 + blob_reference::kSize)
      return std::nullopt;
    if (image[off] == 0) return std::nullopt;
    std::span<const uint8_t> img(image, size);
    const int32_t first = GetI32(img, off + 1 + blob_reference::kFirstBlock);
    const int32_t id = GetI32(img, off + 1 + blob_reference::kBlobID);
    if (first <= 0) return std::nullopt;
    std::vector<uint8_t> stored;
    if (blobs->ReadChain(cursor, first, id, stored) != TBlobFile::TReadResult::rrOk)
      return std::nullopt;
    if (f.Compression() != 0 && !stored.empty()) stored = GetEngine().Decompress(stored);
    return std::string(stored.begin(), stored.end());
  }
  if (f.DataType() != kFieldTypeString) return std::nullopt;
  const size_t width = f.PhysicalSize();
  if (size < off + 1 + width) data.RaiseCorrupt();
  if (image[off] == 0) return std::nullopt;
  const uint8_t* v = image + off + 1;
  const size_t n = static_cast<size_t>(std::find(v, v + width, 0) - v);
  return std::string(reinterpret_cast<const char*>(v), n);
}

}  // namespace

void TIndexBulkRebuild::CollectWords(uint32_t n, const uint8_t* image) {
  TIndexMaintenance& m = *source_.Maintenance;
  std::span<const uint8_t> record(image, source_.RecordSize);
  TTextIndex& text = m.TextIndex();
  const size_t textStream = sort_->StreamCount() - 1;
  const TIndexKeys& textKeys = sort_->Keys(textStream);
  const TIndexDefinition& d = source_.Index->Definition(kTextIndexSlot);
  const int32_t recordID = GetI32(record, rl::kRecordID);
  key_.assign(kTextIndexKeyLength, 0);
  for (size_t i = 0; i < d.FieldCount() && i < kMaxIndexFields; ++i) {
    const uint16_t fieldNo = d.FieldNumber(i);
    const TFieldDescriptor* f = source_.Data->FieldByNumber(fieldNo);
    if (f == nullptr || fieldNo >= kRecordHashFieldNo) source_.Index->RaiseCorrupt();
    std::optional<std::string> value =
        TextOf(*f, image, source_.RecordSize, source_.Blobs, source_.Cursor, *source_.Data);
    if (!value) continue;
    const TLocaleStringList words = text.Words(f->FieldNo(), std::move(*value));
    for (const std::string& w : words.Items()) {
      if (text.IsStopWord(w)) continue;
      textKeys.BuildTextKey(f->FieldNo(), w, recordID, key_);
      sort_->Add(textStream, key_.data(), n);
    }
  }
}

void TIndexBulkRebuild::CollectKeys() {
  const size_t size = source_.RecordSize;
  // One tree per thread: each stream is filled by one thread only.
  RunInParallel(source_.Maintenance->IndexCount(), [&](size_t slot) {
    const TIndexKeys& keys = sort_->Keys(slot);
    std::vector<uint8_t> key(keys.KeyLength(), 0);
    for (size_t i = 0; i < numbers_.size(); ++i) {
      keys.BuildKey({images_.data() + i * size, size}, key);
      sort_->Add(slot, key.data(), numbers_[i]);
    }
  });
}

bool TIndexBulkRebuild::Begin() {
  TIndexMaintenance& m = *source_.Maintenance;
  try {
    textActive_ = m.TextIndex().Active();
    std::vector<const TIndexKeys*> keys;
    for (size_t slot = 0; slot < m.IndexCount(); ++slot) keys.push_back(&m.Keys(slot));
    if (textActive_) {
      keys.push_back(&m.Keys(kTextIndexSlot));
      m.TextIndex().Settings();
    }
    sort_ = std::make_unique<TIndexKeySort>(keys, source_.TempFolder, source_.InMemory);
    sort_->TempFileCallback = source_.TempFileCallback;
  } catch (const std::exception&) {
    return false;
  }
  // Active records are copied out in batches whose tree keys are then built
  // on several threads; the text index's words (which may need the BLOB
  // file) are taken as each record comes.
  images_.clear();
  batchRecords_ = RecordsPerBatch(source_.RecordSize);
  images_.reserve(batchRecords_ * source_.RecordSize);
  numbers_.clear();
  numbers_.reserve(batchRecords_);
  return true;
}

void TIndexBulkRebuild::Gather(uint32_t n, const uint8_t* image) {
  if (image[rl::kStatus] == rl::kStatusDeleted) return;
  images_.insert(images_.end(), image, image + source_.RecordSize);
  numbers_.push_back(n);
  if (textActive_) CollectWords(n, image);
  if (numbers_.size() == batchRecords_) FlushBatch();
}

void TIndexBulkRebuild::FlushBatch() {
  if (numbers_.empty()) return;
  CollectKeys();
  images_.clear();
  numbers_.clear();
}

void TIndexBulkRebuild::GatherBatch(std::vector<uint32_t>& numbers, std::vector<uint8_t>& images) {
  if (textActive_ || images.size() != numbers.size() * source_.RecordSize)
    throw std::invalid_argument("a batch of records for an index with words, or of another size");
  FlushBatch();
  numbers_.swap(numbers);
  images_.swap(images);
  TScopeGuard giveBack([&] {
    numbers_.swap(numbers);
    images_.swap(images);
    numbers.clear();
    images.clear();
  });
  CollectKeys();
}

void TIndexBulkRebuild::SetSpillFileCallback(
    std::function<void(const std::string& fileName)> callback) {
  if (sort_) sort_->TempFileCallback = std::move(callback);
}

bool TIndexBulkRebuild::Spill() { return sort_->Spill(); }

const std::string& TIndexBulkRebuild::SpillFailure() const {
  static const std::string kNone;
  return sort_ ? sort_->SpillFailure() : kNone;
}

void TIndexBulkRebuild::Finish() {
  sort_->Sort();
  FindRejected();
}

bool TIndexBulkRebuild::Collect(const std::function<void(uint32_t)>& recordDone) {
  if (!Begin()) return false;
  TDataFile& data = *source_.Data;
  uint32_t reported = 0;
  TRecordRuns records(data, source_.Cursor, source_.Physical,
                      source_.ReadAhead && data.BufferSize() == source_.RecordSize);
  for (uint32_t n = 1; n <= source_.Physical; ++n) {
    try {
      Gather(n, records.Get(n));
      if (n == source_.Physical) FlushBatch();
    } catch (const std::exception&) {
      // The key-by-key rebuild reports such a record in its own way.
      return false;
    }
    // After every record: a text index's words come a record at a time,
    // and a batch of records may hold far more of them than the budget.
    if (!Spill()) return false;
    if (BatchEmpty()) {
      while (recordDone && reported < n) recordDone(++reported);
    }
  }
  Finish();
  return true;
}

void TIndexBulkRebuild::FindRejected() {
  // Records of each unique index that share a key with another: their
  // class (a number per run of equal keys).
  std::vector<std::unordered_map<uint32_t, uint32_t>> classes;
  for (size_t slot = 0; slot < source_.Maintenance->IndexCount(); ++slot) {
    const TIndexKeys& keys = sort_->Keys(slot);
    if (!keys.Unique()) continue;
    std::unordered_map<uint32_t, uint32_t> members;
    std::unique_ptr<TIndexKeySort::TReader> merge = sort_->Read(slot);
    std::vector<uint8_t> previous;
    uint32_t previousRecord = 0;
    uint32_t classNo = 0;
    bool inClass = false;
    const size_t k = keys.KeyLength();
    while (const uint8_t* e = merge->Next()) {
      const uint32_t record = TIndexKeySort::RecordOf(e, k);
      if (!previous.empty() && keys.CompareKeys(previous.data(), e) == 0) {
        if (!inClass) {
          ++classNo;
          members[previousRecord] = classNo;
          inClass = true;
        }
        members[record] = classNo;
      } else {
        inClass = false;
      }
      previous.assign(e, e + k);
      previousRecord = record;
    }
    if (!members.empty()) classes.push_back(std::move(members));
  }
  if (classes.empty()) return;
  // In record order, as the key-by-key rebuild meets them: a record whose
  // key is already held by an accepted record in any unique index is
  // rejected; an accepted one takes its keys.
  std::vector<uint32_t> involved;
  for (const auto& c : classes)
    for (const auto& [record, cls] : c) involved.push_back(record);
  std::sort(involved.begin(), involved.end());
  involved.erase(std::unique(involved.begin(), involved.end()), involved.end());
  std::vector<std::unordered_map<uint32_t, bool>> taken(classes.size());
  for (uint32_t record : involved) {
    bool accepted = true;
    for (size_t i = 0; i < classes.size() && accepted; ++i) {
      auto it = classes[i].find(record);
      if (it != classes[i].end() && taken[i].count(it->second) != 0) accepted = false;
    }
    if (!accepted) {
      rejected_.push_back(record);
      continue;
    }
    for (size_t i = 0; i < classes.size(); ++i) {
      auto it = classes[i].find(record);
      if (it != classes[i].end()) taken[i][it->second] = true;
    }
  }
}

namespace {

// Entries of the streams handed from the thread that merges the sorted runs
// to the thread that writes the trees. A block holds whole entries (key and
// record number) of one stream in its first Used bytes; the last block of a
// stream says so (it may be empty).
struct TEntryBlock {
  std::vector<uint8_t> Bytes;
  size_t Used = 0;
  size_t Stream = 0;
  bool Last = false;
};

// Blocks a merge may have waiting for the trees, and their size: a small
// share of the sort's memory, at most a few hundred KB each.
constexpr size_t kHandOverDepth = 8;
size_t HandOverBlockBytes() {
  return std::clamp<size_t>(IndexSortMemory() / 256, size_t{4} << 10, size_t{256} << 10);
}

// The merge of every stream in turn on a thread of its own, leaving out
// the rejected records, into a bounded queue of blocks. A failure of the
// merge is kept and raised by Take on the caller's thread; the caller's
// own failure ends the merge through the destructor (a merge waiting for
// room gives up), which waits for the thread in every case. Where no
// thread can be started (or there is one core), Take merges each block
// itself.
class TMergeAhead {
 public:
  TMergeAhead(TIndexKeySort& sort, const std::vector<uint32_t>& rejected)
      : sort_(sort), rejected_(rejected), blockBytes_(HandOverBlockBytes()) {
    // One core: the thread would only take turns with the caller.
    if (std::thread::hardware_concurrency() == 1) return;
    try {
      thread_ = StartThread([this] { Run(); });
    } catch (const std::system_error&) {
      // Merged on the caller's thread then.
    }
  }
  ~TMergeAhead() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      cancelled_ = true;
    }
    roomOrCancel_.notify_all();
    thread_.join();
  }
  TMergeAhead(const TMergeAhead&) = delete;
  TMergeAhead& operator=(const TMergeAhead&) = delete;

  // The next block in stream order (waits for it); raises the merge's
  // failure. Not called again after the last stream's last block. Its
  // bytes go back with Give once used.
  TEntryBlock Take() {
    if (!thread_.joinable()) {
      TEntryBlock block = Fresh();
      Fill(block);
      return block;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    blockOrFailure_.wait(lock, [&] { return !ready_.empty() || failure_; });
    if (failure_) std::rethrow_exception(failure_);
    TEntryBlock block = std::move(ready_.front());
    ready_.pop_front();
    lock.unlock();
    roomOrCancel_.notify_one();
    return block;
  }
  void Give(TEntryBlock&& block) {
    std::lock_guard<std::mutex> lock(mutex_);
    spare_.push_back(std::move(block.Bytes));
  }

 private:
  void Run() {
    try {
      for (;;) {
        TEntryBlock block = Fresh();
        if (!Fill(block) || !Put(std::move(block))) return;
      }
    } catch (...) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        failure_ = std::current_exception();
      }
      blockOrFailure_.notify_one();
    }
  }

  // The current stream's next entries into block, up to its room or the
  // stream's end; false when every stream has been merged.
  bool Fill(TEntryBlock& block) {
    if (stream_ == sort_.StreamCount()) return false;
    if (!merge_) merge_ = sort_.Read(stream_);
    const size_t k = sort_.Keys(stream_).KeyLength();
    const size_t e = k + 4;
    const size_t room = std::max<size_t>(blockBytes_ / e, 1) * e;
    block.Stream = stream_;
    block.Used = 0;
    if (block.Bytes.size() < room) block.Bytes.resize(room);
    uint8_t* const at = block.Bytes.data();
    while (block.Used < room) {
      const uint8_t* entry = merge_->Next();
      if (entry == nullptr) {
        // The stream's read buffers go before the next stream's come.
        merge_.reset();
        block.Last = true;
        ++stream_;
        break;
      }
      if (!rejected_.empty() &&
          std::binary_search(rejected_.begin(), rejected_.end(), TIndexKeySort::RecordOf(entry, k)))
        continue;
      std::memcpy(at + block.Used, entry, e);
      block.Used += e;
    }
    return true;
  }

  TEntryBlock Fresh() {
    TEntryBlock block;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!spare_.empty()) {
      block.Bytes = std::move(spare_.back());
      spare_.pop_back();
    }
    return block;
  }

  // False when the caller gave up.
  bool Put(TEntryBlock&& block) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      roomOrCancel_.wait(lock, [&] { return ready_.size() < kHandOverDepth || cancelled_; });
      if (cancelled_) return false;
      ready_.push_back(std::move(block));
    }
    blockOrFailure_.notify_one();
    return true;
  }

  TIndexKeySort& sort_;
  const std::vector<uint32_t>& rejected_;
  const size_t blockBytes_;
  // The merging side's own.
  size_t stream_ = 0;
  std::unique_ptr<TIndexKeySort::TReader> merge_;
  // Shared, under mutex_.
  std::mutex mutex_;
  std::condition_variable blockOrFailure_;  // the loader waits for these
  std::condition_variable roomOrCancel_;    // the merge waits for these
  std::deque<TEntryBlock> ready_;
  std::vector<std::vector<uint8_t>> spare_;
  std::exception_ptr failure_;
  bool cancelled_ = false;
  std::thread thread_;  // last: started once the rest is made
};

}  // namespace

void TIndexBulkRebuild::Load(const std::function<void(size_t done, size_t all)>& treeDone) {
  TIndexMaintenance& m = *source_.Maintenance;
  TIndexFile& index = *source_.Index;
  // Written pages leave the cache in runs of about a megabyte.
  index.RaiseCacheLimit(static_cast<uint32_t>(
      std::max<size_t>(16, (size_t{1} << 20) / std::max<uint32_t>(index.BufferSize(), 1))));
  // The runs are merged on a thread of their own while this one writes the
  // trees, one after another.
  TMergeAhead merged(*sort_, rejected_);
  for (size_t i = 0; i < sort_->StreamCount(); ++i) {
    const size_t slot = i < m.IndexCount() ? i : kTextIndexSlot;
    TIndexBulkLoader loader(index, m.Keys(slot), source_.Cursor);
    const size_t k = sort_->Keys(i).KeyLength();
    const size_t e = k + 4;
    for (bool last = false; !last;) {
      TEntryBlock block = merged.Take();
      last = block.Last;
      const uint8_t* const end = block.Bytes.data() + block.Used;
      for (const uint8_t* entry = block.Bytes.data(); entry != end; entry += e)
        loader.Add(entry, TIndexKeySort::RecordOf(entry, k));
      merged.Give(std::move(block));
    }
    loader.Finish();
    if (treeDone) treeDone(i + 1, sort_->StreamCount());
  }
  index.ShrinkCache();
}

}  // namespace zeprim
