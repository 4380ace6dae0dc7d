/*
 * Reads one index tree in key order for a cursor. Every answer comes from one descent from the
 * root: DescendTo picks a child in each node through a chooser and sums the keys of the subtrees
 * passed on the left. Take then copies the chosen leaf entry and remembers its leaf, its place and
 * that sum. SeekAtOrAfter and SeekBefore binary-search node and leaf entries on a key prefix and
 * step to a neighbour leaf through the level links when their leaf holds no fitting entry. Next
 * and Prior first ask StillAt whether the remembered leaf still holds the given key at the
 * remembered place; if not, they search again from the key. Every fetched page is held by a TPin,
 * so it is released on return and also when RaiseCorrupt throws.
 */
#include "engine/storage/index_scan.h"

#include <cstring>

#include "engine/errors/engine_error.h"
#include "engine/storage/index_file.h"
#include "engine/storage/index_tree.h"
#include "engine/storage/page.h"
#include "engine/storage/page_layout.h"
#include "support/byte_order.h"

namespace zeprim {

namespace pe = page_entry;

// Releases its page when destroyed, including while an exception unwinds. Copying is deleted so
// that each fetched page is released exactly once.
class TIndexScan::TPin {
 public:
  TPin(TIndexFile& file, TPage* page) : file_(file), page_(page) {}
  ~TPin() { file_.ReleaseBuffer(page_); }
  TPin(const TPin&) = delete;
  TPin& operator=(const TPin&) = delete;
  const TPage& operator*() const { return *page_; }
  const TPage* operator->() const { return page_; }

 private:
  TIndexFile& file_;
  TPage* page_;
};

namespace {

// Reads the four little-endian bytes that follow the key. In a node they are the child page number
// that DescendTo follows; in a leaf they are the record number that Take reports.
uint32_t ValueOf(const TPage& page, size_t i) {
  return byte_order_detail::LoadLE<uint32_t>(page.Entry(i) + pe::Value(page.Format().KeyLength));
}

}  // namespace

// The slot is narrowed to eight bits once here, because every FetchPage call takes it in that
// form.
TIndexScan::TIndexScan(TIndexFile& file, const TIndexKeys& keys, TBufferCursor* cursor)
    : file_(file),
      keys_(keys),
      cursor_(cursor),
      slot_(static_cast<uint8_t>(keys.Slot())),
      keyLength_(keys.KeyLength()) {}

// Names the owning database when the file has an owner and an empty name otherwise, so a file with
// no owner can still be reported.
void TIndexScan::RaiseCorrupt() const {
  TBufferedFileOwner* owner = file_.Table();
  RaiseTableError(ZEPRIM_INDEXCORRUPT, owner ? owner->OwnerDatabaseName() : std::string(),
                  file_.GetName());
}

// Rejects page numbers outside 1..BufferCount before fetching. The page must then match this
// index: same key length and uniqueness, not a text-index page, a root type only at the root, and
// at least one entry. On a mismatch the page is released by hand before raising, since no TPin
// holds it yet.
TPage* TIndexScan::Fetch(uint32_t n, bool root) {
  if (n < 1 || n > file_.BufferCount()) RaiseCorrupt();
  TPage* page = file_.FetchPage(cursor_, slot_, n);
  const TPageFormat& f = page->Format();
  const uint8_t type = page->Head.Type;
  const bool ok =
      f.KeyLength == keyLength_ && f.Unique == keys_.Unique() && !f.TextIndex &&
      (root ? (type == ptRoot || type == ptRootLeaf) : (type == ptNode || type == ptLeaf));
  if (!ok || page->Head.EntryCount == 0) {
    file_.ReleaseBuffer(page);
    RaiseCorrupt();
  }
  return page;
}

TPage* TIndexScan::FetchLeaf(uint32_t n) {
  // The root may itself be a leaf (ptRootLeaf), so the expected page type depends on whether n is
  // the root page.
  TPage* page = Fetch(n, n == static_cast<uint32_t>(file_.RootPage(slot_)));
  if (!IsLeafPage(page->Head.Type)) {
    file_.ReleaseBuffer(page);
    RaiseCorrupt();
  }
  return page;
}

uint32_t TIndexScan::Count() {
  const int32_t root = file_.RootPage(slot_);
  // A root page number of zero or below means the index is empty. Otherwise KeysIn reads the total
  // from the root alone, without visiting any leaf.
  if (root <= 0) return 0;
  TPin page(file_, Fetch(static_cast<uint32_t>(root), true));
  return TIndexTree::KeysIn(*page);
}

template <typename Choose>
bool TIndexScan::DescendTo(const Choose& choose, uint32_t& leafPage, uint32_t& before) {
  const int32_t root = file_.RootPage(slot_);
  if (root <= 0) return false;
  uint32_t pageNo = static_cast<uint32_t>(root);
  before = 0;
  for (size_t level = 0;; ++level) {
    // Each step moves one level down, so meeting more levels than kMaxIndexLevels can only come
    // from child links that loop.
    if (level >= kMaxIndexLevels) RaiseCorrupt();  // a cycle of child links
    TPin page(file_, Fetch(pageNo, level == 0));
    if (IsLeafPage(page->Head.Type)) {
      leafPage = pageNo;
      return true;
    }
    size_t pos = choose(*page);
    // When no entry fits (pos 0), the descent still takes the first child, since the leftmost keys
    // live there. SeekBefore detects that case itself through its own flag.
    if (pos == 0) pos = 1;
    // Adds the keys held by the subtrees left of pos. For example, first children holding 10 and
    // 12 keys with pos 3 give before = 22.
    before += TIndexTree::KeysBefore(*page, pos);
    pageNo = ValueOf(*page, pos);
  }
}

bool TIndexScan::Take(const TPage& leaf, uint32_t pageNo, size_t pos, uint32_t before,
                      TEntry& out) {
  out.Key.assign(leaf.Entry(pos), leaf.Entry(pos) + keyLength_);
  out.RecordNo = ValueOf(leaf, pos);
  // Position is 1-based: with 22 keys before the leaf, entry 3 stands at 25. The leaf, entry and
  // sum are kept so that Next and Prior can step without a new descent.
  out.Position = before + static_cast<uint32_t>(pos);
  lastPage_ = pageNo;
  lastPos_ = pos;
  lastBefore_ = before;
  return true;
}

bool TIndexScan::Neighbour(uint32_t pageNo, bool forward, uint32_t before, uint32_t count,
                           TEntry& out) {
  TPin leaf(file_, FetchLeaf(pageNo));
  // A link of zero or below ends the level, which is the first or last key of the whole index.
  const int32_t next = forward ? leaf->Head.NextPage : leaf->Head.PrevPage;
  if (next <= 0) return false;
  TPin other(file_, FetchLeaf(static_cast<uint32_t>(next)));
  const size_t n = other->Head.EntryCount;
  // Forward takes entry 1 of the next leaf, and this leaf's count keys now lie before it. Backward
  // takes the last entry n of the prior leaf, whose own n keys are subtracted from before.
  if (forward) return Take(*other, static_cast<uint32_t>(next), 1, before + count, out);
  return Take(*other, static_cast<uint32_t>(next), n, before - static_cast<uint32_t>(n), out);
}

bool TIndexScan::First(TEntry& out) {
  uint32_t leaf = 0, before = 0;
  // Always choosing entry 1 leads to the leftmost leaf, so before stays 0 and the first key gets
  // position 1.
  if (!DescendTo([](const TPage&) { return size_t{1}; }, leaf, before)) return false;
  TPin page(file_, FetchLeaf(leaf));
  return Take(*page, leaf, 1, before, out);
}

bool TIndexScan::Last(TEntry& out) {
  uint32_t leaf = 0, before = 0;
  // Always choosing the last entry leads to the rightmost leaf, with every other key summed into
  // before.
  if (!DescendTo([](const TPage& p) { return size_t{p.Head.EntryCount}; }, leaf, before))
    return false;
  TPin page(file_, FetchLeaf(leaf));
  return Take(*page, leaf, page->Head.EntryCount, before, out);
}

bool TIndexScan::SeekAtOrAfter(const uint8_t* key, size_t length, bool after, TEntry& out) {
  // The answer lies in the child after the last entry that is below the
  // search key (at or below it, for "after"), or further right.
  auto below = [&](const uint8_t* entry) {
    const int c = keys_.CompareKeys(entry, key, length);
    return after ? c <= 0 : c < 0;
  };
  uint32_t leaf = 0, before = 0;
  const bool found = DescendTo(
      [&](const TPage& p) {
        // Binary search for the last entry below the key, over the 1-based range 1..EntryCount.
        // pos stays 0 when even entry 1 is not below.
        size_t lo = 1, hi = p.Head.EntryCount, pos = 0;
        while (lo <= hi) {
          const size_t mid = lo + (hi - lo) / 2;
          if (below(p.Entry(mid))) {
            pos = mid;
            lo = mid + 1;
          } else {
            hi = mid - 1;
          }
        }
        return pos;
      },
      leaf, before);
  if (!found) return false;
  uint32_t count = 0;
  {
    TPin page(file_, FetchLeaf(leaf));
    count = page->Head.EntryCount;
    // On the leaf the search is for the first entry that is not below the key. pos = count + 1
    // means every entry on this leaf is below.
    size_t lo = 1, hi = count, pos = count + 1;
    while (lo <= hi) {
      const size_t mid = lo + (hi - lo) / 2;
      if (below(page->Entry(mid))) {
        lo = mid + 1;
      } else {
        pos = mid;
        hi = mid - 1;
      }
    }
    if (pos <= count) return Take(*page, leaf, pos, before, out);
  }
  // The leaf's pin is dropped at the closing brace above, before Neighbour fetches the leaf again.
  // The answer is then the first key of the next leaf, with this leaf's count added to before.
  return Neighbour(leaf, true, before, count, out);
}

bool TIndexScan::SeekBefore(const uint8_t* key, size_t length, bool inclusive, TEntry& out) {
  auto below = [&](const uint8_t* entry) {
    const int c = keys_.CompareKeys(entry, key, length);
    return inclusive ? c <= 0 : c < 0;
  };
  auto lastBelow = [&](const TPage& p) {
    size_t lo = 1, hi = p.Head.EntryCount, pos = 0;
    while (lo <= hi) {
      const size_t mid = lo + (hi - lo) / 2;
      if (below(p.Entry(mid))) {
        pos = mid;
        lo = mid + 1;
      } else {
        hi = mid - 1;
      }
    }
    return pos;
  };
  uint32_t leaf = 0, before = 0;
  // DescendTo calls the chooser once per level from the root down, so root is true only on the
  // first call.
  bool root = true, none = false;
  const bool found = DescendTo(
      [&](const TPage& p) {
        const size_t pos = lastBelow(p);
        // Every key lies at or above the root's first entry: none is below.
        if (pos == 0 && root) none = true;
        root = false;
        return pos;
      },
      leaf, before);
  if (!found || none) return false;
  {
    TPin page(file_, FetchLeaf(leaf));
    const size_t pos = lastBelow(*page);
    // Position 0 means no entry on this leaf is below the key.
    if (pos > 0) return Take(*page, leaf, pos, before, out);
  }
  // The leaf's first key moved above its node entry: the answer is the
  // last key of the leaf before.
  return Neighbour(leaf, false, before, 0, out);
}

bool TIndexScan::StillAt(const TEntry& from, uint32_t& count) {
  // Works without Fetch, because a page that no longer fits must give false and a new search
  // rather than raise 8965. The range check comes first for the same reason.
  if (lastPage_ == 0 || lastPage_ > file_.BufferCount()) return false;
  TPage* page = file_.FetchPage(cursor_, slot_, lastPage_);
  TPin pin(file_, page);
  const TPageFormat& f = page->Format();
  if (!IsLeafPage(page->Head.Type) || f.KeyLength != keyLength_ || f.TextIndex ||
      f.Unique != keys_.Unique() || lastPos_ < 1 || lastPos_ > page->Head.EntryCount)
    return false;
  // Compares the whole key and the record number, so a shifted entry with another record under an
  // equal key is not mistaken for the remembered one.
  if (std::memcmp(page->Entry(lastPos_), from.Key.data(), keyLength_) != 0 ||
      ValueOf(*page, lastPos_) != from.RecordNo)
    return false;
  count = page->Head.EntryCount;
  return true;
}

bool TIndexScan::Next(const TEntry& from, TEntry& out) {
  uint32_t count = 0;
  if (StillAt(from, count)) {
    // count comes from StillAt, so the leaf's entry count is not read a second time.
    if (lastPos_ < count) {
      TPin page(file_, FetchLeaf(lastPage_));
      return Take(*page, lastPage_, lastPos_ + 1, lastBefore_, out);
    }
    return Neighbour(lastPage_, true, lastBefore_, count, out);
  }
  // The key is copied because from may be out itself, and Take overwrites out.Key during the
  // search.
  const std::vector<uint8_t> key = from.Key;
  // after = true with the full key length gives the first key strictly above from, which is the
  // next key even when from is no longer in the index.
  return SeekAtOrAfter(key.data(), keyLength_, true, out);
}

bool TIndexScan::Prior(const TEntry& from, TEntry& out) {
  uint32_t count = 0;
  if (StillAt(from, count)) {
    if (lastPos_ > 1) {
      TPin page(file_, FetchLeaf(lastPage_));
      return Take(*page, lastPage_, lastPos_ - 1, lastBefore_, out);
    }
    return Neighbour(lastPage_, false, lastBefore_, 0, out);
  }
  const std::vector<uint8_t> key = from.Key;
  // inclusive = false with the full key length gives the last key strictly below from.
  return SeekBefore(key.data(), keyLength_, false, out);
}

}  // namespace zeprim
