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

namespace zeprim {

namespace {

std::atomic<bool> gSortedCheck{true};

// Index pages the lookups of FindEveryKey may keep cached, counted as the
// engine counts its caches.
constexpr int32_t kLookupCacheBytes = 64 << 20;
constexpr uint32_t kPageOverhead = 56;

// One tree walked in key order beside the expected entries.
class TTreeWalk {
 public:
  TTreeWalk(TIndexFile& index, TBufferCursor* cursor, uint8_t slot, const TIndexKeys& keys,
            TIndexKeySort::TReader& expected)
      : index_(index),
        cursor_(cursor),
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
    TPage* page = index_.FetchPage(cursor_, slot_, n);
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
    index_.ReleaseBuffer(page);
    if (!ok) return false;
    for (const TChild& c : children) {
      uint64_t below = 0;
      if (!Page(c.Page, c.Key.data(), level + 1, below)) return false;
      if (below != c.Count) countsMatch_ = false;
      keys += below;
    }
    return true;
  }

  TIndexFile& index_;
  TBufferCursor* cursor_;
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

void TSortedIndexCheck::RecordDone() {
  if (sort_) sort_->Spill();
}

void TSortedIndexCheck::Drop() { sort_.reset(); }

bool TSortedIndexCheck::TreeMatches(size_t stream) {
  try {
    std::unique_ptr<TIndexKeySort::TReader> expected = sort_->Read(stream);
    TTreeWalk walk(index_, cursor_, static_cast<uint8_t>(SlotOf(stream)), sort_->Keys(stream),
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
