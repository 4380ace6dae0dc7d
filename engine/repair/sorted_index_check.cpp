#include "engine/repair/sorted_index_check.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>

#include "engine/errors/engine_error.h"
#include "engine/repair/index_key_sort.h"
#include "engine/storage/index_file.h"
#include "engine/storage/index_maintenance.h"
#include "engine/storage/index_tree.h"
#include "engine/storage/page.h"
#include "support/byte_order.h"
#include "support/records_bitmap.h"
#include "support/scope_guard.h"

namespace zeprim {

namespace {

std::atomic<bool> gSortedCheck{true};
std::atomic<size_t> gLookupPasses{0};
std::atomic<size_t> gPageRuns{0};

// Index pages the lookups of FindEveryKey may keep cached, counted as the
// engine counts its caches.
constexpr int32_t kLookupCacheBytes = 64 << 20;
constexpr uint32_t kPageOverhead = 56;

// Index pages for walks over whole trees. A page the cache holds comes
// from there (it may be newer than the file); any other is read from the
// file with the pages around it, in the run of about a megabyte that holds
// it (runs start at fixed places), and unpacked (deciphered) as the cache
// would. The last few runs are kept: a tree written bottom-up has each node
// shortly after its first children, so a walk in key order steps back a
// little now and then, and a tree built by inserts is spread over its
// file. After a short read every page comes through the cache, which
// reports it as it always has.
class TPageRuns {
 public:
  TPageRuns(TIndexFile& index, TBufferCursor* cursor)
      : index_(index), cursor_(cursor), size_(index.BufferSize()) {
    direct_ = size_ > 0;
    if (direct_) {
      perRun_ = std::max<uint32_t>(1, kRunBytes / size_);
      scratch_.reset(static_cast<TPage*>(index.NewBuffer().release()));
      image_.resize(size_);
    }
  }
  TPageRuns(const TPageRuns&) = delete;
  TPageRuns& operator=(const TPageRuns&) = delete;

  // Page n with the key layout of slot, until Release (one at a time).
  TPage* Get(uint8_t slot, uint32_t n) {
    if (direct_ && index_.FindCached(n) == nullptr) {
      const uint8_t* bytes = Find(n);
      if (bytes != nullptr) {
        // Deciphering works in place: on a copy, so that the run stays as read.
        std::memcpy(image_.data(), bytes, size_);
        // The layout only: loading replaces the header and the entries.
        scratch_->SetSlot(slot);
        scratch_->BufferNo = n;
        scratch_->LoadImage(image_);
        return scratch_.get();
      }
    }
    return index_.FetchPage(cursor_, slot, n);
  }
  void Release(TPage* page) {
    if (page != scratch_.get()) index_.ReleaseBuffer(page);
  }

  static constexpr uint32_t kRunBytes = 1 << 20;

 private:
  struct TRun {
    std::vector<uint8_t> Bytes;
    uint32_t First = 0;
    uint32_t Count = 0;
    uint64_t Used = 0;  // clock_ when last asked for
  };
  static constexpr size_t kRunsKept = 4;

  // The bytes of page n from a run (read now if no run holds it); null
  // after a short read.
  const uint8_t* Find(uint32_t n) {
    ++clock_;
    for (TRun& r : runs_) {
      if (r.Count > 0 && n >= r.First && n - r.First < r.Count) {
        r.Used = clock_;
        return r.Bytes.data() + size_t{n - r.First} * size_;
      }
    }
    const uint32_t pages = index_.BufferCount();
    if (n < 1 || n > pages) return nullptr;  // the cache raises as before
    TRun& r = *std::min_element(std::begin(runs_), std::end(runs_),
                                [](const TRun& a, const TRun& b) { return a.Used < b.Used; });
    r.Used = clock_;
    const uint32_t first = (n - 1) / perRun_ * perRun_ + 1;
    const uint32_t count = std::min(perRun_, pages - first + 1);
    const int64_t want = static_cast<int64_t>(count) * size_;
    r.Bytes.resize(static_cast<size_t>(want));
    r.Count = 0;
    index_.Lock();
    TScopeGuard unlock([&] { index_.Unlock(); });
    index_.Seek(0, index_.UnitOffset(first));
    const int64_t got = index_.Read(r.Bytes.data(), want, true);
    unlock.Run();
    if (got != want) {
      direct_ = false;
      return nullptr;
    }
    r.First = first;
    r.Count = count;
    ++gPageRuns;
    return r.Bytes.data() + size_t{n - first} * size_;
  }

  TIndexFile& index_;
  TBufferCursor* cursor_;
  uint32_t size_;
  bool direct_ = false;
  uint32_t perRun_ = 1;
  std::unique_ptr<TPage> scratch_;
  std::vector<uint8_t> image_;
  TRun runs_[kRunsKept];
  uint64_t clock_ = 0;
};

// One tree walked in key order beside the expected entries.
class TTreeWalk {
 public:
  TTreeWalk(TPageRuns& pages, TIndexFile& index, uint8_t slot, const TIndexKeys& keys,
            TIndexKeySort::TReader& expected)
      : pages_(pages),
        index_(index),
        slot_(slot),
        keys_(keys),
        k_(keys.KeyLength()),
        expected_(expected) {}

  bool Matches() {
    const int32_t root = index_.RootPage(slot_);
    if (root < 0) return false;
    uint64_t keys = 0;
    if (root > 0 && !Page(static_cast<uint32_t>(root), nullptr, 0, keys)) return false;
    keys_in_tree_ = keys;
    return NextExpected() == nullptr && !equalKeys_;
  }
  // Every node entry's key count matched the keys below it (not kept for
  // the text index).
  bool CountsMatch() const { return countsMatch_; }
  uint64_t KeysInTree() const { return keys_in_tree_; }

 private:
  // The next expected entry; notes two in a row whose keys compare equal
  // (a lookup could then find the other record's entry).
  const uint8_t* NextExpected() {
    const uint8_t* e = expected_.Next();
    if (e == nullptr) return nullptr;
    if (!previous_.empty() && keys_.CompareKeys(previous_.data(), e) == 0) equalKeys_ = true;
    previous_.assign(e, e + k_);
    return e;
  }

  bool FirstMet(uint32_t n) {
    if (n > INT32_MAX) return false;
    if (seen_.Count() < static_cast<int32_t>(n))
      seen_.SetCount(static_cast<int32_t>(std::min<uint64_t>(index_.BufferCount(), INT32_MAX)));
    if (seen_.IsSet(static_cast<int32_t>(n))) return false;
    return seen_.Include(static_cast<int32_t>(n));
  }

  // keys: the leaf entries of the subtree.
  bool Page(uint32_t n, const uint8_t* firstKey, size_t level, uint64_t& keys) {
    if (level >= kMaxIndexLevels || n < 1 || n > index_.BufferCount() || !FirstMet(n)) return false;
    struct TChild {
      std::vector<uint8_t> Key;
      uint32_t Page;
      uint32_t Count;
    };
    std::vector<TChild> children;
    TPage* page = pages_.Get(slot_, n);
    bool ok = true;
    const TPageFormat& f = page->Format();
    const uint8_t type = page->Head.Type;
    const size_t entries = page->Head.EntryCount;
    if (f.KeyLength != k_ || f.TextIndex != keys_.TextIndex() || f.Unique != keys_.Unique() ||
        (level == 0 ? (type != ptRoot && type != ptRootLeaf)
                    : (type != ptNode && type != ptLeaf)) ||
        entries == 0 || entries * page->EntrySize() > page->AllocatedSize())
      ok = false;
    if (ok && firstKey != nullptr && std::memcmp(page->Entry(1), firstKey, k_) != 0) ok = false;
    for (size_t i = 1; ok && i <= entries; ++i) {
      const uint8_t* e = page->Entry(i);
      const uint32_t value = byte_order_detail::LoadLE<uint32_t>(e + page_entry::Value(k_));
      if (IsLeafPage(type)) {
        const uint8_t* x = NextExpected();
        ok = x != nullptr && std::memcmp(x, e, k_) == 0 && TIndexKeySort::RecordOf(x, k_) == value;
        ++keys;
      } else {
        children.push_back({std::vector<uint8_t>(e, e + k_), value,
                            byte_order_detail::LoadLE<uint32_t>(e + page_entry::SubtreeCount(k_))});
      }
    }
    pages_.Release(page);
    if (!ok) return false;
    for (const TChild& c : children) {
      uint64_t below = 0;
      if (!Page(c.Page, c.Key.data(), level + 1, below)) return false;
      if (below != c.Count) countsMatch_ = false;
      keys += below;
    }
    return true;
  }

  TPageRuns& pages_;
  TIndexFile& index_;
  uint8_t slot_;
  const TIndexKeys& keys_;
  size_t k_;
  TIndexKeySort::TReader& expected_;
  TRecordsBitmap seen_;
  std::vector<uint8_t> previous_;
  bool equalKeys_ = false;
  bool countsMatch_ = true;
  uint64_t keys_in_tree_ = 0;
};

}  // namespace

bool SortedIndexCheck() { return gSortedCheck.load(); }
void SetSortedIndexCheck(bool on) { gSortedCheck.store(on); }
size_t SortedIndexCheckLookupPasses() { return gLookupPasses.load(); }
size_t SortedIndexCheckPageRuns() { return gPageRuns.load(); }

TSortedIndexCheck::TSortedIndexCheck(TIndexFile& index, TIndexMaintenance& maintenance,
                                     TBufferCursor* cursor, const std::string& tempFolder,
                                     bool inMemory)
    : index_(index),
      maintenance_(maintenance),
      cursor_(cursor),
      tempFolder_(tempFolder),
      inMemory_(inMemory) {}

TSortedIndexCheck::~TSortedIndexCheck() = default;

bool TSortedIndexCheck::Start() {
  try {
    trees_ = maintenance_.IndexCount();
    text_ = maintenance_.TextIndex().Active();
    std::vector<const TIndexKeys*> keys;
    for (size_t slot = 0; slot < trees_; ++slot) keys.push_back(&maintenance_.Keys(slot));
    if (text_) keys.push_back(&maintenance_.Keys(kTextIndexSlot));
    sort_ = std::make_unique<TIndexKeySort>(keys, tempFolder_, inMemory_);
    sort_->TempFileCallback = TempFileCallback;
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

size_t TSortedIndexCheck::StreamOf(size_t slot) const {
  return slot == kTextIndexSlot ? trees_ : slot;
}

size_t TSortedIndexCheck::SlotOf(size_t stream) const {
  return stream < trees_ ? stream : kTextIndexSlot;
}

void TSortedIndexCheck::Add(size_t slot, const uint8_t* key, uint32_t recordNo) {
  const size_t stream = StreamOf(slot);
  if (!sort_ || stream >= sort_->StreamCount()) index_.RaiseCorrupt();
  sort_->Add(stream, key, recordNo);
}

bool TSortedIndexCheck::RecordDone() { return !sort_ || sort_->Spill(); }

const std::string& TSortedIndexCheck::SpillFailure() const {
  static const std::string kNone;
  return sort_ ? sort_->SpillFailure() : kNone;
}

void TSortedIndexCheck::Drop() { sort_.reset(); }

bool TSortedIndexCheck::TreeMatches(size_t stream) {
  try {
    std::unique_ptr<TIndexKeySort::TReader> expected = sort_->Read(stream);
    TPageRuns pages(index_, cursor_);
    TTreeWalk walk(pages, index_, static_cast<uint8_t>(SlotOf(stream)), sort_->Keys(stream),
                   *expected);
    if (!walk.Matches()) return false;
    if (stream < trees_) {
      if (!walk.CountsMatch()) countsMatch_ = false;
      treeKeys_.push_back(walk.KeysInTree());
    }
    return true;
  } catch (const EZEPRIMEngineError&) {
    // A page that cannot be read: the lookups decide.
    return false;
  }
}

bool TSortedIndexCheck::TreesMatch() {
  if (!sort_) return false;
  sort_->Sort();
  treeKeys_.clear();
  countsMatch_ = true;
  for (size_t stream = 0; stream < sort_->StreamCount(); ++stream)
    if (!TreeMatches(stream)) return false;
  matched_ = true;
  return true;
}

bool TSortedIndexCheck::StructureSound(uint32_t activeRecords) const {
  if (!matched_ || !countsMatch_ || treeKeys_.size() != trees_) return false;
  for (uint64_t keys : treeKeys_)
    if (keys != activeRecords) return false;
  return true;
}

bool TSortedIndexCheck::FindEveryKey() {
  if (!sort_) return false;
  ++gLookupPasses;
  sort_->Sort();
  // Keys come in index order, so a cache that holds a tree's path and its
  // neighbourhood serves nearly every lookup; bounded all the same.
  index_.RaiseCacheLimit(
      CacheCapacityFor(kLookupCacheBytes, INT32_MAX, index_.BufferDataSize(), kPageOverhead));
  bool found = true;
  for (size_t stream = 0; stream < sort_->StreamCount() && found; ++stream) {
    std::unique_ptr<TIndexKeySort::TReader> entries = sort_->Read(stream);
    TIndexTree tree = maintenance_.Tree(SlotOf(stream));
    const size_t k = sort_->Keys(stream).KeyLength();
    while (const uint8_t* e = entries->Next()) {
      try {
        if (!tree.FindKeyOfRecord(e, TIndexKeySort::RecordOf(e, k))) {
          found = false;
          break;
        }
      } catch (const std::exception&) {
        found = false;
        break;
      }
    }
  }
  index_.ShrinkCache();
  return found;
}

}  // namespace zeprim
