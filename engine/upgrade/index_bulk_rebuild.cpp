#include "engine/upgrade/index_bulk_rebuild.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>
#include <exception>
#include <thread>
#include <unordered_map>

#include "engine/core/data_engine.h"
#include "engine/core/engine_error.h"
#include "engine/storage/blob_file.h"
#include "engine/storage/data_file.h"
#include "engine/storage/engine_file.h"
#include "engine/storage/index_bulk_load.h"
#include "engine/storage/index_file.h"
#include "engine/storage/index_maintenance.h"
#include "support/byte_order.h"
#include "support/field_types.h"
#include "support/locale_string_list.h"

namespace zeprim {

namespace rl = record_layout;

namespace {

std::atomic<size_t> gSortMemory{size_t{64} << 20};
std::atomic<bool> gBulkRebuild{true};
std::atomic<size_t> gRunsSpilled{0};

// Transfers of the spill file: writes in pieces of this size, reads of a
// run at most this much at a time.
constexpr size_t kBlockBytes = size_t{1} << 20;
constexpr size_t kMinReadBytes = size_t{16} << 10;
constexpr size_t kMinSortMemory = size_t{64} << 10;

}  // namespace

size_t IndexSortMemory() { return gSortMemory.load(); }
void SetIndexSortMemory(size_t bytes) { gSortMemory.store(std::max(bytes, kMinSortMemory)); }
bool BulkIndexRebuild() { return gBulkRebuild.load(); }
void SetBulkIndexRebuild(bool on) { gBulkRebuild.store(on); }
size_t IndexSortRunsSpilled() { return gRunsSpilled.load(); }

// ---------------------------------------------------------------- spill file

// A temporary engine file that is deleted when it is closed (also when an
// error unwinds the rebuild). Runs are appended through one write buffer
// and read back at their offsets.
class TIndexBulkRebuild::TSpillFile {
 public:
  TSpillFile(const std::string& folder, bool inMemory) {
    file_.FileName = GetEngine().MakeTempFileName(folder, kIndexSortSpillExtension, inMemory);
    file_.Exclusive = true;
    file_.Temporary = true;
    file_.InMemory = inMemory;
    file_.Create();
  }
  ~TSpillFile() {
    try {
      file_.Close();
    } catch (const std::exception&) {
      // The registry deletes a temporary file as it closes it; a failure
      // here leaves it under its unique name (nothing refers to it).
    }
  }

  int64_t End() const { return end_ + static_cast<int64_t>(pending_.size()); }
  void Append(const uint8_t* data, size_t size) {
    while (size > 0) {
      const size_t n = std::min(size, kBlockBytes - pending_.size());
      pending_.insert(pending_.end(), data, data + n);
      data += n;
      size -= n;
      if (pending_.size() == kBlockBytes) FlushPending();
    }
  }
  void FlushPending() {
    if (pending_.empty()) return;
    WriteAt(end_, pending_.data(), pending_.size());
    end_ += static_cast<int64_t>(pending_.size());
    pending_.clear();
  }
  void ReadAt(int64_t offset, uint8_t* data, size_t size) {
    file_.Lock();
    try {
      file_.Seek(0, offset);
      file_.Read(data, static_cast<int64_t>(size), false);
    } catch (...) {
      file_.Unlock();
      throw;
    }
    file_.Unlock();
  }

 private:
  void WriteAt(int64_t offset, const uint8_t* data, size_t size) {
    file_.Lock();
    try {
      file_.Seek(0, offset);
      file_.Write(data, static_cast<int64_t>(size));
    } catch (...) {
      file_.Unlock();
      throw;
    }
    file_.Unlock();
  }

  TEngineFile file_;
  int64_t end_ = 0;
  std::vector<uint8_t> pending_;
};

// ---------------------------------------------------------------- key stream

// The keys of one index: entries of the key and the record number (K + 4
// bytes), gathered in blocks, sorted into runs (spilled, or the last one
// kept in memory) and merged back in index order, equal keys by record
// number.
class TIndexBulkRebuild::TKeyStream {
 public:
  // One entry of a sort: where keys compare as plain bytes, the 8 key bytes
  // after the prefix that every key of the run shares decide most
  // comparisons without reaching the entries.
  struct TSortItem {
    uint64_t Prefix;
    uint32_t Index;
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
      blocks_.push_back(std::make_unique<uint8_t[]>(blockBytes_));
    uint8_t* e = At(count_);
    std::memcpy(e, key, k_);
    byte_order_detail::StoreLE<uint32_t>(e + k_, recordNo);
    ++count_;
    sorted_ = false;
  }

  // Sorts the entries in memory (any thread; one stream per thread).
  void Sort() {
    if (sorted_) return;
    order_.resize(count_);
    size_t shared = 0;
    if (plain_ && count_ > 1) {
      shared = k_;
      const uint8_t* first = At(0);
      for (size_t i = 1; i < count_ && shared > 0; ++i) {
        const uint8_t* e = At(i);
        size_t j = 0;
        while (j < shared && e[j] == first[j]) ++j;
        shared = j;
      }
    }
    for (size_t i = 0; i < count_; ++i) {
      uint64_t prefix = 0;
      if (plain_) {
        const uint8_t* e = At(i);
        for (size_t j = 0; j < 8; ++j)
          prefix = (prefix << 8) | (shared + j < k_ ? e[shared + j] : 0);
      }
      order_[i] = {prefix, static_cast<uint32_t>(i)};
    }
    std::sort(order_.begin(), order_.end(), [this](const TSortItem& a, const TSortItem& b) {
      if (a.Prefix != b.Prefix) return a.Prefix < b.Prefix;
      return Less(At(a.Index), At(b.Index));
    });
    sorted_ = true;
  }

  // Writes the sorted entries to the spill file as one run and empties the
  // stream (Sort first).
  void Spill(TSpillFile& file) {
    if (count_ == 0) return;
    Sort();
    TRun run;
    run.Offset = file.End();
    run.Count = count_;
    for (const TSortItem& item : order_) file.Append(At(item.Index), e_);
    file.FlushPending();
    runs_.push_back(run);
    ++gRunsSpilled;
    count_ = 0;
    order_.clear();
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
        reader.Buffer.resize(per);
        readers_.push_back(std::move(reader));
      }
      for (size_t i = 0; i <= readers_.size(); ++i)
        if (Advance(i)) heap_.push_back(i);
      std::make_heap(heap_.begin(), heap_.end(), TAfter{this});
    }
    // The next entry (key and record number) in order; null at the end.
    const uint8_t* Next() {
      if (pending_ != SIZE_MAX) {
        if (Advance(pending_)) {
          heap_.push_back(pending_);
          std::push_heap(heap_.begin(), heap_.end(), TAfter{this});
        }
        pending_ = SIZE_MAX;
      }
      if (heap_.empty()) return nullptr;
      // A single source needs no heap.
      if (heap_.size() > 1) std::pop_heap(heap_.begin(), heap_.end(), TAfter{this});
      pending_ = heap_.back();
      heap_.pop_back();
      return Current(pending_);
    }

   private:
    struct TReader {
      int64_t Next = 0;      // offset of the next unread entry in the file
      size_t Left = 0;       // entries not yet read from the file
      std::vector<uint8_t> Buffer;
      size_t Filled = 0;     // entries in Buffer
      size_t Pos = 0;        // current entry in Buffer (1-based after Advance)
    };
    // Source readers_.size() is the run in memory.
    const uint8_t* Current(size_t source) const {
      if (source == readers_.size()) return stream_.At(stream_.order_[memoryPos_ - 1].Index);
      const TReader& r = readers_[source];
      return r.Buffer.data() + (r.Pos - 1) * stream_.e_;
    }
    bool Advance(size_t source) {
      if (source == readers_.size()) {
        if (memoryPos_ >= stream_.order_.size()) return false;
        ++memoryPos_;
        return true;
      }
      TReader& r = readers_[source];
      if (r.Pos < r.Filled) {
        ++r.Pos;
        return true;
      }
      if (r.Left == 0) return false;
      const size_t n = std::min(r.Left, r.Buffer.size() / stream_.e_);
      file_->ReadAt(r.Next, r.Buffer.data(), n * stream_.e_);
      r.Next += static_cast<int64_t>(n * stream_.e_);
      r.Left -= n;
      r.Filled = n;
      r.Pos = 1;
      return true;
    }
    struct TAfter {
      TMerge* m;
      bool operator()(size_t a, size_t b) const { return m->stream_.Less(m->Current(b), m->Current(a)); }
    };

    TKeyStream& stream_;
    TSpillFile* file_;
    size_t memoryPos_ = 0;
    std::vector<TReader> readers_;
    std::vector<size_t> heap_;
    size_t pending_ = SIZE_MAX;
  };

  // Key order, then record order.
  bool Less(const uint8_t* a, const uint8_t* b) const {
    const int c = keys_.CompareKeys(a, b);
    if (c != 0) return c < 0;
    return byte_order_detail::LoadLE<uint32_t>(a + k_) < byte_order_detail::LoadLE<uint32_t>(b + k_);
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
  uint8_t* At(size_t i) { return blocks_[i / perBlock_].get() + (i % perBlock_) * e_; }
  const uint8_t* At(size_t i) const { return blocks_[i / perBlock_].get() + (i % perBlock_) * e_; }

  const TIndexKeys& keys_;
  size_t k_;
  size_t e_;
  bool plain_;
  size_t perBlock_ = 1;
  size_t blockBytes_ = 0;
  std::vector<std::unique_ptr<uint8_t[]>> blocks_;
  size_t count_ = 0;
  std::vector<TSortItem> order_;
  bool sorted_ = false;
  std::vector<TRun> runs_;
};

namespace {

// Sorts the streams' entries in memory, one stream per thread, on as many
// threads as there are cores (the first on the caller's).
void SortInParallel(std::vector<std::unique_ptr<TIndexBulkRebuild::TKeyStream>>& streams) {
  const size_t threads =
      std::min<size_t>(streams.size(), std::max(1u, std::thread::hardware_concurrency()));
  std::atomic<size_t> next{0};
  std::vector<std::exception_ptr> errors(threads);
  auto work = [&](size_t t) {
    try {
      for (size_t i = next++; i < streams.size(); i = next++) streams[i]->Sort();
    } catch (...) {
      errors[t] = std::current_exception();
    }
  };
  std::vector<std::thread> pool;
  for (size_t t = 1; t < threads; ++t) pool.emplace_back(work, t);
  work(0);
  for (std::thread& th : pool) th.join();
  for (const std::exception_ptr& e : errors)
    if (e) std::rethrow_exception(e);
}

}  // namespace

// ---------------------------------------------------------------- rebuild

TIndexBulkRebuild::TIndexBulkRebuild(const TBulkRebuildSource& source) : source_(source) {}

TIndexBulkRebuild::~TIndexBulkRebuild() = default;

size_t TIndexBulkRebuild::SpilledRuns() const {
  size_t runs = 0;
  for (const auto& s : streams_) runs += s->Runs();
  return runs;
}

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

void TIndexBulkRebuild::CollectRecord(uint32_t n, const uint8_t* image) {
  TIndexMaintenance& m = *source_.Maintenance;
  std::span<const uint8_t> record(image, source_.RecordSize);
  const size_t trees = m.IndexCount();
  for (size_t slot = 0; slot < trees; ++slot) {
    TKeyStream& s = *streams_[slot];
    key_.assign(s.Keys().KeyLength(), 0);
    s.Keys().BuildKey(record, key_);
    s.Add(key_.data(), n);
  }
  if (!textActive_) return;
  TTextIndex& text = m.TextIndex();
  TKeyStream& s = *streams_.back();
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
      s.Keys().BuildTextKey(f->FieldNo(), w, recordID, key_);
      s.Add(key_.data(), n);
    }
  }
}

void TIndexBulkRebuild::SpillIfOverBudget() {
  size_t use = 0;
  size_t next = 0;
  for (const auto& s : streams_) {
    use += s->MemoryUse();
    next += s->BlockBytes();
  }
  // A block more may come with the next record of each stream.
  if (use + next <= IndexSortMemory()) return;
  if (!spill_) spill_ = std::make_unique<TSpillFile>(source_.TempFolder, source_.InMemory);
  SortInParallel(streams_);
  for (auto& s : streams_) s->Spill(*spill_);
}

bool TIndexBulkRebuild::Collect(const std::function<void(uint32_t)>& recordDone) {
  TIndexMaintenance& m = *source_.Maintenance;
  try {
    textActive_ = m.TextIndex().Active();
    const size_t count = m.IndexCount() + (textActive_ ? 1 : 0);
    // Small enough that every stream's blocks together stay a fraction of
    // the budget when they are partly filled.
    const size_t block = std::clamp<size_t>(IndexSortMemory() / (8 * count), 4096, kBlockBytes);
    for (size_t slot = 0; slot < m.IndexCount(); ++slot)
      streams_.push_back(std::make_unique<TKeyStream>(m.Keys(slot), block));
    if (textActive_) {
      streams_.push_back(std::make_unique<TKeyStream>(m.Keys(kTextIndexSlot), block));
      m.TextIndex().Settings();
    }
  } catch (const std::exception&) {
    return false;
  }
  TDataFile& data = *source_.Data;
  for (uint32_t n = 1; n <= source_.Physical; ++n) {
    try {
      TBuffer* b = nullptr;
      for (int attempt = 0; attempt < 8 && b == nullptr; ++attempt) {
        TBuffer* got = nullptr;
        if (data.GetBuffer(source_.Cursor, 0, n, source_.ReadAhead, kDirectionForward, got)) b = got;
      }
      if (b == nullptr) return false;
      try {
        if (b->Data()[rl::kStatus] != rl::kStatusDeleted) CollectRecord(n, b->Data());
      } catch (...) {
        data.ReleaseBuffer(b);
        throw;
      }
      data.ReleaseBuffer(b);
    } catch (const std::exception&) {
      // The key-by-key rebuild reports such a record in its own way.
      return false;
    }
    SpillIfOverBudget();
    if (recordDone) recordDone(n);
  }
  SortInParallel(streams_);
  FindRejected();
  return true;
}

void TIndexBulkRebuild::FindRejected() {
  // Records of each unique index that share a key with another: their
  // class (a number per run of equal keys).
  std::vector<std::unordered_map<uint32_t, uint32_t>> classes;
  for (size_t slot = 0; slot < source_.Maintenance->IndexCount(); ++slot) {
    TKeyStream& s = *streams_[slot];
    if (!s.Keys().Unique()) continue;
    std::unordered_map<uint32_t, uint32_t> members;
    TKeyStream::TMerge merge(s, spill_.get(), IndexSortMemory() / 4);
    std::vector<uint8_t> previous;
    uint32_t previousRecord = 0;
    uint32_t classNo = 0;
    bool inClass = false;
    const size_t k = s.Keys().KeyLength();
    while (const uint8_t* e = merge.Next()) {
      const uint32_t record = TKeyStream::RecordOf(e, k);
      if (!previous.empty() && s.SameKey(previous.data(), e)) {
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

void TIndexBulkRebuild::Load() {
  TIndexMaintenance& m = *source_.Maintenance;
  TIndexFile& index = *source_.Index;
  // Written pages leave the cache in runs of about a megabyte.
  index.RaiseCacheLimit(static_cast<uint32_t>(
      std::max<size_t>(16, kBlockBytes / std::max<uint32_t>(index.BufferSize(), 1))));
  for (size_t i = 0; i < streams_.size(); ++i) {
    TKeyStream& s = *streams_[i];
    const size_t slot = i < m.IndexCount() ? i : kTextIndexSlot;
    TIndexBulkLoader loader(index, m.Keys(slot), source_.Cursor);
    TKeyStream::TMerge merge(s, spill_.get(), IndexSortMemory() / 4);
    const size_t k = s.Keys().KeyLength();
    while (const uint8_t* e = merge.Next()) {
      const uint32_t record = TKeyStream::RecordOf(e, k);
      if (!rejected_.empty() && std::binary_search(rejected_.begin(), rejected_.end(), record))
        continue;
      loader.Add(e, record);
    }
    loader.Finish();
  }
  index.ShrinkCache();
}

}  // namespace zeprim
