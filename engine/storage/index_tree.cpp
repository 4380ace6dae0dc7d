/*
 * Keeps a B-tree of fixed-length keys for one index slot of a paged file. Leaf entries carry a
 * record number; node entries carry a child page number and, outside text indexes, the number of
 * keys in that child's subtree. Each operation reads the root number from the file, descends with
 * SearchPage and records the page and entry position taken at each level in path_. InsertEntry,
 * SplitPage, RemoveEntry, RebalanceNode and PropagateFirstKey then walk back up path_ by level
 * index, so path_ must come from the descent for the same key. Node entries hold their child's
 * first key, pages of one level are doubly linked through PrevPage and NextPage, and fetched pages
 * are held by TPin so they are released on return or when RaiseCorrupt leaves the function.
 */
#include "engine/storage/index_tree.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/errors/engine_error.h"
#include "engine/storage/index_file.h"
#include "engine/storage/page.h"
#include "engine/storage/page_layout.h"
#include "support/byte_order.h"

namespace zeprim {

namespace pe = page_entry;

// A pinned page that is released when it goes out of scope (also when an
// error passes through).
class TIndexTree::TPin {
 public:
  // Takes over an existing pin of page; a null page is accepted and nothing is released for it.
  TPin(TIndexFile& file, TPage* page) : file_(&file), page_(page) {}
  ~TPin() { Release(); }
  // Copying is removed so that exactly one TPin releases a given pin.
  TPin(const TPin&) = delete;
  TPin& operator=(const TPin&) = delete;
  TPage* operator->() const { return page_; }
  TPage& operator*() const { return *page_; }
  TPage* get() const { return page_; }
  // Clears page_ after releasing, so an explicit Release before a recursive call is not followed
  // by a second ReleaseBuffer in the destructor.
  void Release() {
    if (page_) file_->ReleaseBuffer(page_);
    page_ = nullptr;
  }

 private:
  TIndexFile* file_;
  TPage* page_;
};

namespace {

// Reads the little-endian value field of entry i, whose offset depends on the key length: a child
// page number in a node, a record number in a leaf.
uint32_t EntryValue(const TPage& page, size_t i) {
  const size_t k = page.Format().KeyLength;
  return byte_order_detail::LoadLE<uint32_t>(page.Entry(i) + pe::Value(k));
}

// Subtree count of node entry i; it is written only on node pages of non-text indexes, so it is
// meaningful only there.
uint32_t EntryCount(const TPage& page, size_t i) {
  const size_t k = page.Format().KeyLength;
  return byte_order_detail::LoadLE<uint32_t>(page.Entry(i) + pe::SubtreeCount(k));
}

// Callers set Dirty on the page themselves after this write.
void SetEntryCountValue(TPage& page, size_t i, uint32_t count) {
  const size_t k = page.Format().KeyLength;
  byte_order_detail::StoreLE<uint32_t>(page.Entry(i) + pe::SubtreeCount(k), count);
}

}  // namespace

// Holds references to file and keys, so both must outlive the tree; the page size is the file's
// buffer size.
TIndexTree::TIndexTree(TIndexFile& file, const TIndexKeys& keys, TBufferCursor* cursor)
    : file_(file),
      keys_(keys),
      cursor_(cursor),
      slot_(static_cast<uint8_t>(keys.Slot())),
      keyLength_(keys.KeyLength()),
      pageSize_(file.BufferSize()) {}

// Names the table's database when the file has an owner table (an empty name otherwise), together
// with the file name.
void TIndexTree::RaiseCorrupt() const {
  TBufferedFileOwner* owner = file_.Table();
  RaiseTableError(ZEPRIM_INDEXCORRUPT, owner ? owner->OwnerDatabaseName() : std::string(),
                  file_.GetName());
}

// ---------------------------------------------------------------- counts

uint32_t TIndexTree::KeysBefore(const TPage& page, size_t entry) {
  // A leaf counts its own entries: 1-based entry 3 has 2 keys before it; entry 0 has none.
  if (IsLeafPage(page.Head.Type)) return entry > 0 ? static_cast<uint32_t>(entry - 1) : 0;
  // Text indexes keep no subtree counts, so their nodes contribute nothing to a position.
  if (page.Format().TextIndex) return 0;
  uint32_t sum = 0;
  // Sums the counts of entries 1 .. entry-1, stopping at the page's entry count; counts 5, 7, 4
  // and entry 3 give 12.
  for (size_t i = 1; i < entry && i <= page.Head.EntryCount; ++i) sum += EntryCount(page, i);
  return sum;
}

uint32_t TIndexTree::KeysIn(const TPage& page) {
  if (IsLeafPage(page.Head.Type)) return page.Head.EntryCount;
  if (page.Format().TextIndex) return 0;
  uint32_t sum = 0;
  for (size_t i = 1; i <= page.Head.EntryCount; ++i) sum += EntryCount(page, i);
  return sum;
}

// A root number of 0 means an empty index; a negative one is treated as damage.
uint32_t TIndexTree::KeyCount() {
  int32_t root = file_.RootPage(slot_);
  if (root == 0) return 0;
  if (root < 0) RaiseCorrupt();
  TPin page(file_, FetchTreePage(static_cast<uint32_t>(root), true));
  return KeysIn(*page);
}

// ---------------------------------------------------------------- pages

TPage* TIndexTree::AllocatePage() { return file_.AllocatePage(cursor_, slot_); }

void TIndexTree::FreePage(TPage* page) {
  // Only PrevPage is cleared here; RemoveEntry and RebalanceNode zero NextPage themselves before
  // calling this.
  page->Head.PrevPage = 0;
  file_.FreePage(page);
}

TPage* TIndexTree::FetchTreePage(uint32_t n, bool root) {
  // The page number is checked against the file's buffer count before fetching, so a damaged child
  // or sibling link cannot reach past the file.
  if (n < 1 || n > file_.BufferCount()) RaiseCorrupt();
  TPage* page = file_.FetchPage(cursor_, slot_, n);
  const TPageFormat& f = page->Format();
  const uint8_t type = page->Head.Type;
  // A page cached under another layout, or of the wrong kind for its level,
  // is not a page of this tree.
  bool ok = f.KeyLength == keyLength_ && f.TextIndex == keys_.TextIndex() &&
            f.Unique == keys_.Unique() &&
            (root ? (type == ptRoot || type == ptRootLeaf) : (type == ptNode || type == ptLeaf));
  // No TPin holds the page yet, so it is released here before raising.
  if (!ok) {
    file_.ReleaseBuffer(page);
    RaiseCorrupt();
  }
  return page;
}

// A sibling must be a non-root page of exactly the given type, so a level link from a leaf to a
// node counts as damage.
TPage* TIndexTree::FetchLevelNeighbour(uint32_t n, uint8_t type) {
  TPage* page = FetchTreePage(n, false);
  if (page->Head.Type != type) {
    file_.ReleaseBuffer(page);
    RaiseCorrupt();
  }
  return page;
}

bool TIndexTree::CompressedLeaf(const TPage& page) const {
  return IsCompressedLeaf(page.Format(), page.Head.Type);
}

// A format with only the key length and text flag set is enough to size a node; used as the
// underflow threshold in RemoveEntry and RebalanceNode.
size_t TIndexTree::NodeCapacityOf() const {
  TPageFormat f;
  f.KeyLength = static_cast<uint16_t>(keyLength_);
  f.TextIndex = keys_.TextIndex();
  return NodeCapacity(f, pageSize_);
}

bool TIndexTree::OverCapacity(const TPage& page) const {
  if (IsNodePage(page.Head.Type))
    return page.Head.EntryCount > NodeCapacity(page.Format(), pageSize_);
  // Compressed leaves are limited by bytes (the page minus its header), all other pages by entry
  // count.
  if (CompressedLeaf(page)) return page.Head.CompressedLength > pageSize_ - page_header::kSize;
  return page.Head.EntryCount > LeafCapacity(page.Format(), pageSize_);
}

// Each entry's compression counts depend on its predecessor, so they are recomputed in order from
// entry 1 (against no predecessor) before the disk lengths are summed.
void TIndexTree::RecomputeCompressed(TPage& page) const {
  if (!CompressedLeaf(page)) {
    page.Head.CompressedLength = 0;
    return;
  }
  size_t length = 0;
  for (size_t i = 1; i <= page.Head.EntryCount; ++i) {
    ComputeEntryCounts(page.Format(), i > 1 ? page.Entry(i - 1) : nullptr, page.Entry(i));
    length += DiskEntryLength(page.Format(), page.Head.Type, page.Entry(i));
  }
  // The sum is clamped to 0xFFFF so it fits the 16-bit field without wrapping.
  page.Head.CompressedLength = static_cast<uint16_t>(std::min<size_t>(length, 0xFFFF));
}

void TIndexTree::PutEntry(TPage& page, size_t i, const uint8_t* key, uint32_t value,
                          uint32_t count) const {
  // The whole entry is zeroed first so the bytes beyond the key and value are defined; the count
  // is stored only where EntryCount reads it.
  uint8_t* e = page.Entry(i);
  std::memset(e, 0, pe::Size(keyLength_));
  std::memcpy(e, key, keyLength_);
  byte_order_detail::StoreLE<uint32_t>(e + pe::Value(keyLength_), value);
  if (IsNodePage(page.Head.Type) && !keys_.TextIndex())
    byte_order_detail::StoreLE<uint32_t>(e + pe::SubtreeCount(keyLength_), count);
}

// Inserts count entries (memory form) after position `after`; keeps the
// compressed length of a compressed leaf current.
void TIndexTree::InsertRaw(TPage& page, size_t after, const uint8_t* entries, size_t count) {
  // after is the 0-based gap: the new entries become positions after+1 .. after+count; the 0xFFFF
  // bound keeps the new total within the 16-bit entry count.
  const size_t n = page.Head.EntryCount;
  if (after > n || n + count > 0xFFFF) RaiseCorrupt();
  const size_t es = page.EntrySize();
  // Room must exist before the memmove shifts entries towards the end.
  page.EnsureEntries(n + count);
  const bool compressed = CompressedLeaf(page);
  size_t length = page.Head.CompressedLength;
  // The old successor loses its counts relative to its old predecessor.
  if (compressed && count == 1 && after < n)
    length -= DiskEntryLength(page.Format(), page.Head.Type, page.Entry(after + 1));
  // Shifts the old entries after+1 .. n up by count positions to open the gap.
  if (after < n)
    std::memmove(page.Entry(after + 1 + count), page.Entry(after + 1), (n - after) * es);
  std::memcpy(page.Entry(after + 1), entries, count * es);
  page.SetEntryCount(static_cast<uint16_t>(n + count));
  page.Dirty = true;
  if (!compressed) return;
  // Inserting several entries recomputes the whole page; a single entry is handled incrementally
  // below.
  if (count != 1) {
    RecomputeCompressed(page);
    return;
  }
  const TPageFormat& f = page.Format();
  // The new entry is measured against its predecessor, then the old successor (now after+2)
  // against the new entry. Example: n = 3, after = 1: the old entry 2's length was subtracted; the
  // new entry is entry 2 and the old one, now entry 3, is re-measured.
  ComputeEntryCounts(f, after > 0 ? page.Entry(after) : nullptr, page.Entry(after + 1));
  length += DiskEntryLength(f, page.Head.Type, page.Entry(after + 1));
  // True when the page had an entry after the gap, i.e. after < n.
  if (after + 1 < n + 1) {
    ComputeEntryCounts(f, page.Entry(after + 1), page.Entry(after + 2));
    length += DiskEntryLength(f, page.Head.Type, page.Entry(after + 2));
  }
  page.Head.CompressedLength = static_cast<uint16_t>(std::min<size_t>(length, 0xFFFF));
}

// Removes count entries from position first on.
void TIndexTree::RemoveRaw(TPage& page, size_t first, size_t count) {
  // first is 1-based; the range first .. first+count-1 must lie inside 1 .. n.
  const size_t n = page.Head.EntryCount;
  if (first < 1 || count == 0 || first + count - 1 > n) RaiseCorrupt();
  const size_t es = page.EntrySize();
  const bool compressed = CompressedLeaf(page);
  size_t length = page.Head.CompressedLength;
  const size_t last = first + count - 1;
  // A single removal subtracts the removed entry and its successor, whose counts were relative to
  // the removed entry.
  if (compressed && count == 1) {
    length -= DiskEntryLength(page.Format(), page.Head.Type, page.Entry(first));
    if (last < n) length -= DiskEntryLength(page.Format(), page.Head.Type, page.Entry(last + 1));
  }
  if (last < n) std::memmove(page.Entry(first), page.Entry(last + 1), (n - last) * es);
  page.SetEntryCount(static_cast<uint16_t>(n - count));
  page.Dirty = true;
  if (!compressed) return;
  if (count != 1) {
    RecomputeCompressed(page);
    return;
  }
  // A successor now sits at first; it is re-measured against entry first-1, or against none when
  // first is 1. Example: n = 4, remove 2: the lengths of entries 2 and 3 go, then old entry 3, now
  // entry 2, is measured against entry 1.
  if (first <= n - 1) {
    ComputeEntryCounts(page.Format(), first > 1 ? page.Entry(first - 1) : nullptr,
                       page.Entry(first));
    length += DiskEntryLength(page.Format(), page.Head.Type, page.Entry(first));
  }
  page.Head.CompressedLength = static_cast<uint16_t>(std::min<size_t>(length, 0xFFFF));
}

// ---------------------------------------------------------------- search

size_t TIndexTree::SearchPage(const TPage& page, const uint8_t* key, TSearch mode) const {
  // An empty page cannot occur in the tree, so it is treated as damage.
  const size_t n = page.Head.EntryCount;
  if (n == 0) RaiseCorrupt();
  // Binary search over 1-based entries; found tracks the last entry below the key.
  size_t lo = 1, hi = n, found = 0;
  while (lo <= hi) {
    const size_t mid = lo + (hi - lo) / 2;
    const int c = keys_.CompareKeys(page.Entry(mid), key);
    // Returns on the first equal entry the search probes, not necessarily the first of several
    // equal keys.
    if (c == 0) return mid;
    if (c < 0) {
      found = mid;
      lo = mid + 1;
    } else {
      hi = mid - 1;
    }
  }
  // With entries 10, 20, 30: key 25 gives 2; key 5 gives 1 in lookup mode (follow the first child)
  // and 0 in insert mode (insert before entry 1).
  if (mode == TSearch::sLookup && found == 0) return 1;
  return found;
}

size_t TIndexTree::Descend(const uint8_t* key, TSearch mode, bool countInsert) {
  const int32_t root = file_.RootPage(slot_);
  if (root <= 0) RaiseCorrupt();
  uint32_t pageNo = static_cast<uint32_t>(root);
  // depth_ is reset before any fetch, so after a raise it reflects only the levels reached.
  depth_ = 0;
  for (size_t level = 0;; ++level) {
    // The level cap keeps writes inside path_.
    if (level >= kMaxIndexLevels) RaiseCorrupt();
    // A page met twice on one path is a cycle of child links.
    for (size_t i = 0; i < level; ++i)
      if (path_[i].Page == pageNo) RaiseCorrupt();
    TPin page(file_, FetchTreePage(pageNo, level == 0));
    size_t pos = SearchPage(*page, key, mode);
    path_[level] = {pageNo, static_cast<uint16_t>(pos)};
    depth_ = level + 1;
    if (IsLeafPage(page->Head.Type)) return level;
    // A key below every entry of a node still goes into the first child; InsertEntry later moves
    // it up as that child's first key.
    if (pos == 0) {
      pos = 1;
      path_[level].Position = 1;
    }
    // Only InsertKey sets countInsert: each node entry followed gains one key in its subtree count
    // before the leaf entry is added.
    if (countInsert && !keys_.TextIndex()) {
      SetEntryCountValue(*page, pos, EntryCount(*page, pos) + 1);
      page->Dirty = true;
    }
    pageNo = EntryValue(*page, pos);
  }
}

bool TIndexTree::FindKey(const uint8_t* key, uint32_t* position) {
  const int32_t root = file_.RootPage(slot_);
  if (root == 0) return false;
  // Descend raises for a negative root number.
  const size_t leafLevel = Descend(key, TSearch::sLookup, false);
  uint32_t before = 0;
  // The counts of the nodes on the path give the key's place.
  for (size_t level = 0; position && level < leafLevel; ++level) {
    TPin node(file_, FetchTreePage(path_[level].Page, level == 0));
    before += KeysBefore(*node, path_[level].Position);
  }
  TPin leaf(file_, FetchTreePage(path_[leafLevel].Page, leafLevel == 0));
  const size_t pos = path_[leafLevel].Position;
  if (pos < 1 || pos > leaf->Head.EntryCount) RaiseCorrupt();
  // A lookup may stop at the largest smaller key, so the key must be compared for equality.
  if (keys_.CompareKeys(leaf->Entry(pos), key) != 0) return false;
  if (position) *position = before + static_cast<uint32_t>(pos);
  return true;
}

bool TIndexTree::FindKeyOfRecord(const uint8_t* key, uint32_t recordNo) {
  const int32_t root = file_.RootPage(slot_);
  if (root == 0) return false;
  if (root < 0) RaiseCorrupt();
  uint32_t pageNo = static_cast<uint32_t>(root);
  // Holds the key of the node entry just followed; empty at the root.
  std::vector<uint8_t> expected;
  depth_ = 0;
  for (size_t level = 0;; ++level) {
    if (level >= kMaxIndexLevels) RaiseCorrupt();
    for (size_t i = 0; i < level; ++i)
      if (path_[i].Page == pageNo) RaiseCorrupt();
    TPin page(file_, FetchTreePage(pageNo, level == 0));
    const size_t pos = SearchPage(*page, key, TSearch::sLookup);
    path_[level] = {pageNo, static_cast<uint16_t>(pos)};
    depth_ = level + 1;
    // The node entry followed must carry the first key of its child.
    if (!expected.empty() && std::memcmp(page->Entry(1), expected.data(), keyLength_) != 0)
      return false;
    if (IsLeafPage(page->Head.Type))
      return keys_.CompareKeys(page->Entry(pos), key) == 0 && EntryValue(*page, pos) == recordNo;
    expected.assign(page->Entry(pos), page->Entry(pos) + keyLength_);
    pageNo = EntryValue(*page, pos);
  }
}

// ---------------------------------------------------------------- insert

void TIndexTree::InsertKey(const uint8_t* key, uint32_t recordNo) {
  const int32_t root = file_.RootPage(slot_);
  if (root < 0) RaiseCorrupt();
  // An empty tree gets a new root leaf holding the single entry; path_ is set as if a descent had
  // found it.
  if (root == 0) {
    TPin page(file_, AllocatePage());
    page->Head.Type = ptRootLeaf;
    std::vector<uint8_t> entry(pe::Size(keyLength_), 0);
    std::memcpy(entry.data(), key, keyLength_);
    byte_order_detail::StoreLE<uint32_t>(entry.data() + pe::Value(keyLength_), recordNo);
    InsertRaw(*page, 0, entry.data(), 1);
    file_.SetRootPage(slot_, static_cast<int32_t>(page->BufferNo));
    path_[0] = {page->BufferNo, 1};
    depth_ = 1;
    return;
  }
  const size_t leafLevel = Descend(key, TSearch::sInsert, true);
  // The insert-mode position is the entry the new one goes after; 0 puts it first in the leaf.
  InsertEntry(leafLevel, path_[leafLevel].Position, key, recordNo, 0);
}

void TIndexTree::InsertEntry(size_t level, size_t position, const uint8_t* key, uint32_t value,
                             uint32_t count) {
  TPin page(file_, FetchTreePage(path_[level].Page, level == 0));
  // position is a 0-based gap, so it may equal the entry count but not exceed it.
  if (position > page->Head.EntryCount) RaiseCorrupt();
  std::vector<uint8_t> entry(pe::Size(keyLength_), 0);
  std::memcpy(entry.data(), key, keyLength_);
  byte_order_detail::StoreLE<uint32_t>(entry.data() + pe::Value(keyLength_), value);
  if (IsNodePage(page->Head.Type) && !keys_.TextIndex())
    byte_order_detail::StoreLE<uint32_t>(entry.data() + pe::SubtreeCount(keyLength_), count);
  InsertRaw(*page, position, entry.data(), 1);
  // A new first entry changes the key the parent holds for this page; the root has no parent.
  if (position == 0 && level > 0) PropagateFirstKey(level, key);
  // The split runs while this function still holds the pin on page.
  if (OverCapacity(*page)) SplitPage(level, page.get());
}

void TIndexTree::PropagateFirstKey(size_t level, const uint8_t* key) {
  std::vector<uint8_t> first(key, key + keyLength_);
  // Walks from the parent of level upwards, rewriting the entry on the path at each level.
  for (size_t l = level; l > 0; --l) {
    TPin parent(file_, FetchTreePage(path_[l - 1].Page, l - 1 == 0));
    const size_t pos = path_[l - 1].Position;
    if (pos < 1 || pos > parent->Head.EntryCount) RaiseCorrupt();
    if (std::memcmp(parent->Entry(pos), first.data(), keyLength_) != 0) {
      std::memcpy(parent->Entry(pos), first.data(), keyLength_);
      parent->Dirty = true;
    }
    // Only a change to a page's first entry alters that page's own first key, so the walk stops at
    // any other position.
    if (pos != 1) break;
  }
}

void TIndexTree::SplitPage(size_t level, TPage* page) {
  const size_t n = page->Head.EntryCount;
  if (n < 2) RaiseCorrupt();
  // The old page keeps the larger half: n = 7 keeps 4 and moves 3.
  const size_t keep = (n + 1) / 2;
  const bool leaf = IsLeafPage(page->Head.Type);
  // A split root becomes an ordinary leaf or node; a new root is made above it further down.
  const uint8_t type = leaf ? ptLeaf : ptNode;
  const uint32_t oldNo = page->BufferNo;
  TPin fresh(file_, AllocatePage());
  const uint32_t freshNo = fresh->BufferNo;
  fresh->Head.Type = type;
  fresh->EnsureEntries(n - keep);
  std::memcpy(fresh->Entry(1), page->Entry(keep + 1), (n - keep) * page->EntrySize());
  fresh->SetEntryCount(static_cast<uint16_t>(n - keep));
  page->SetEntryCount(static_cast<uint16_t>(keep));
  page->Head.Type = type;
  // The new page follows the old one on its level.
  const int32_t oldNext = page->Head.NextPage;
  fresh->Head.PrevPage = static_cast<int32_t>(oldNo);
  fresh->Head.NextPage = oldNext;
  if (oldNext != 0) {
    if (oldNext < 0) RaiseCorrupt();
    TPin next(file_, FetchLevelNeighbour(static_cast<uint32_t>(oldNext), type));
    next->Head.PrevPage = static_cast<int32_t>(freshNo);
    next->Dirty = true;
  }
  page->Head.NextPage = static_cast<int32_t>(freshNo);
  page->Dirty = true;
  fresh->Dirty = true;
  // Compressed leaves are re-measured, since the halves by count can exceed a page by bytes.
  if (CompressedLeaf(*page)) {
    RecomputeCompressed(*page);
    RecomputeCompressed(*fresh);
    // Halves by count need not fit by bytes: move single entries from the
    // overfull page to the other until both fit.
    const size_t room = pageSize_ - page_header::kSize;
    for (size_t guard = 0;
         page->Head.CompressedLength > room || fresh->Head.CompressedLength > room; ++guard) {
      // More moves than entries, or both halves over the limit at once, cannot be resolved and
      // count as damage.
      if (guard > n || (page->Head.CompressedLength > room && fresh->Head.CompressedLength > room))
        RaiseCorrupt();
      // Moves the old page's last entry to the front of the fresh page, or the fresh page's first
      // to the end of the old one, so key order is kept.
      if (page->Head.CompressedLength > room) {
        const size_t last = page->Head.EntryCount;
        if (last <= 1) RaiseCorrupt();
        std::vector<uint8_t> e(page->Entry(last), page->Entry(last) + page->EntrySize());
        RemoveRaw(*page, last, 1);
        InsertRaw(*fresh, 0, e.data(), 1);
      } else {
        if (fresh->Head.EntryCount <= 1) RaiseCorrupt();
        std::vector<uint8_t> e(fresh->Entry(1), fresh->Entry(1) + fresh->EntrySize());
        RemoveRaw(*fresh, 1, 1);
        InsertRaw(*page, page->Head.EntryCount, e.data(), 1);
      }
    }
  }
  // First keys and counts are taken before fresh is released and before recursion.
  std::vector<uint8_t> oldFirst(page->Entry(1), page->Entry(1) + keyLength_);
  std::vector<uint8_t> freshFirst(fresh->Entry(1), fresh->Entry(1) + keyLength_);
  const uint32_t oldKeys = KeysIn(*page);
  const uint32_t freshKeys = KeysIn(*fresh);
  // Released before InsertEntry recurses into the parent.
  fresh.Release();
  if (level == 0) {
    TPin root(file_, AllocatePage());
    root->Head.Type = ptRoot;
    root->EnsureEntries(2);
    root->SetEntryCount(2);
    // The old page stays the first child and the fresh page the second, each with its exact key
    // count.
    PutEntry(*root, 1, oldFirst.data(), oldNo, oldKeys);
    PutEntry(*root, 2, freshFirst.data(), freshNo, freshKeys);
    root->Dirty = true;
    file_.SetRootPage(slot_, static_cast<int32_t>(root->BufferNo));
    return;
  }
  const size_t parentPos = path_[level - 1].Position;
  {
    TPin parent(file_, FetchTreePage(path_[level - 1].Page, level - 1 == 0));
    if (parentPos < 1 || parentPos > parent->Head.EntryCount ||
        EntryValue(*parent, parentPos) != oldNo)
      RaiseCorrupt();
    // Replaces the count Descend incremented, since part of that subtree moved to the fresh page.
    if (!keys_.TextIndex()) SetEntryCountValue(*parent, parentPos, oldKeys);
    parent->Dirty = true;
  }
  // The fresh page goes right after the old page's entry; this can split the parent in turn.
  InsertEntry(level - 1, parentPos, freshFirst.data(), freshNo, freshKeys);
}

// ---------------------------------------------------------------- delete

void TIndexTree::DeleteKey(const uint8_t* key) {
  const int32_t root = file_.RootPage(slot_);
  // An empty index has no key to delete, so this is raised as damage too.
  if (root == 0) RaiseCorrupt();
  const size_t leafLevel = Descend(key, TSearch::sLookup, false);
  const size_t pos = path_[leafLevel].Position;
  {
    // The key is checked before any count or entry changes.
    TPin leaf(file_, FetchTreePage(path_[leafLevel].Page, leafLevel == 0));
    if (pos < 1 || pos > leaf->Head.EntryCount || keys_.CompareKeys(leaf->Entry(pos), key) != 0)
      RaiseCorrupt();
  }
  // Counts change only once the key is known to be there, so a failed
  // delete leaves the tree as it was.
  if (!keys_.TextIndex()) {
    for (size_t level = 0; level < leafLevel; ++level) {
      TPin node(file_, FetchTreePage(path_[level].Page, level == 0));
      const size_t p = path_[level].Position;
      const uint32_t c = EntryCount(*node, p);
      // A zero count on a path that leads to an existing key means the counts are inconsistent.
      if (c == 0) RaiseCorrupt();
      SetEntryCountValue(*node, p, c - 1);
      node->Dirty = true;
    }
  }
  RemoveEntry(leafLevel, pos);
}

void TIndexTree::ReplaceKey(const uint8_t* oldKey, const uint8_t* newKey, uint32_t recordNo) {
  // Two full descents; path_ afterwards describes the insert.
  DeleteKey(oldKey);
  InsertKey(newKey, recordNo);
}

void TIndexTree::RemoveEntry(size_t level, size_t position) {
  const uint32_t pageNo = path_[level].Page;
  TPin page(file_, FetchTreePage(pageNo, level == 0));
  RemoveRaw(*page, position, 1);
  const size_t left = page->Head.EntryCount;
  const bool node = IsNodePage(page->Head.Type);
  // The root is never rebalanced: an emptied root clears the index, a root node with one child
  // hands the root to that child.
  if (level == 0) {
    if (left == 0) {
      FreePage(page.get());
      file_.SetRootPage(slot_, 0);
    } else if (node && left == 1) {
      // A root node with one child hands the root over to that child.
      const uint32_t childNo = EntryValue(*page, 1);
      TPin child(file_, FetchTreePage(childNo, false));
      child->Head.Type = IsLeafPage(child->Head.Type) ? ptRootLeaf : ptRoot;
      child->Head.PrevPage = 0;
      child->Head.NextPage = 0;
      child->Dirty = true;
      file_.SetRootPage(slot_, static_cast<int32_t>(childNo));
      FreePage(page.get());
    }
    return;
  }
  // Removing the first entry gives the page a new first key, which the parents must hold.
  if (left > 0 && position == 1) PropagateFirstKey(level, page->Entry(1));
  // Only nodes are rebalanced, below half capacity: with capacity 100, fewer than 50 entries.
  // Leaves stay until they are empty.
  if (node && left < NodeCapacityOf() / 2) {
    size_t parentEntries = 0;
    {
      TPin parent(file_, FetchTreePage(path_[level - 1].Page, level - 1 == 0));
      parentEntries = parent->Head.EntryCount;
    }
    // Neighbours under the same parent only: a parent with a single entry
    // has none to merge with or borrow from.
    if (parentEntries >= 2) {
      RebalanceNode(level, page.get());
      return;
    }
  }
  // From here on the page is empty and leaves both its level list and its parent.
  if (left > 0) return;
  // An empty page leaves its level and its parent.
  const uint8_t type = page->Head.Type;
  const int32_t prev = page->Head.PrevPage;
  const int32_t next = page->Head.NextPage;
  if (prev < 0 || next < 0) RaiseCorrupt();
  if (prev != 0) {
    TPin p(file_, FetchLevelNeighbour(static_cast<uint32_t>(prev), type));
    // Each neighbour must point back at this page before it is relinked around it.
    if (p->Head.NextPage != static_cast<int32_t>(pageNo)) RaiseCorrupt();
    p->Head.NextPage = next;
    p->Dirty = true;
  }
  if (next != 0) {
    TPin p(file_, FetchLevelNeighbour(static_cast<uint32_t>(next), type));
    if (p->Head.PrevPage != static_cast<int32_t>(pageNo)) RaiseCorrupt();
    p->Head.PrevPage = prev;
    p->Dirty = true;
  }
  page->Head.NextPage = 0;
  FreePage(page.get());
  // The page is freed, so it is released before the parent entry is removed, which can cascade
  // upwards.
  page.Release();
  RemoveEntry(level - 1, path_[level - 1].Position);
}

void TIndexTree::RebalanceNode(size_t level, TPage* page) {
  const uint32_t thisNo = path_[level].Page;
  // d is this page's position in its parent.
  const size_t d = path_[level - 1].Position;
  const size_t capacity = NodeCapacityOf();
  TPin parent(file_, FetchTreePage(path_[level - 1].Page, level - 1 == 0));
  const size_t pc = parent->Head.EntryCount;
  if (d < 1 || d > pc || EntryValue(*parent, d) != thisNo) RaiseCorrupt();
  const size_t m = page->Head.EntryCount;
  const bool text = keys_.TextIndex();
  // Since the parent has at least two entries, this holds exactly when d is not 1: any page except
  // the first child works with its previous sibling.
  if (d == pc || d != 1) {
    // With the previous page under the same parent.
    const int32_t prevNo = page->Head.PrevPage;
    // The previous sibling must be the parent's entry d-1.
    if (prevNo <= 0 || d < 2 || EntryValue(*parent, d - 1) != static_cast<uint32_t>(prevNo))
      RaiseCorrupt();
    TPin prev(file_, FetchLevelNeighbour(static_cast<uint32_t>(prevNo), ptNode));
    if (prev->Head.NextPage != static_cast<int32_t>(thisNo)) RaiseCorrupt();
    const size_t a = prev->Head.EntryCount;
    // Merge when the combined entries fit: this page's entries are appended to prev, the page is
    // unlinked and freed, and parent entry d is removed.
    if (a + m < capacity) {
      if (m > 0) InsertRaw(*prev, a, page->Entry(1), m);
      const int32_t nextNo = page->Head.NextPage;
      prev->Head.NextPage = nextNo;
      prev->Dirty = true;
      if (nextNo < 0) RaiseCorrupt();
      if (nextNo != 0) {
        TPin next(file_, FetchLevelNeighbour(static_cast<uint32_t>(nextNo), ptNode));
        next->Head.PrevPage = prevNo;
        next->Dirty = true;
      }
      page->Head.NextPage = 0;
      FreePage(page);
      if (!text) SetEntryCountValue(*parent, d - 1, KeysIn(*prev));
      parent->Dirty = true;
      // Both pins go before RemoveEntry recurses into the parent.
      prev.Release();
      parent.Release();
      RemoveEntry(level - 1, d);
      return;
    }
    // Shares the entries evenly: a = 60, m = 20 gives keepPrev = 40, so 20 entries move from the
    // end of prev to the front of this page.
    const size_t keepPrev = (a + m + 1) / 2;
    if (a > keepPrev) {
      const size_t k = a - keepPrev;
      InsertRaw(*page, 0, prev->Entry(keepPrev + 1), k);
      RemoveRaw(*prev, keepPrev + 1, k);
    } else if (a < keepPrev) {
      const size_t k = keepPrev - a;
      InsertRaw(*prev, a, page->Entry(1), k);
      RemoveRaw(*page, 1, k);
    }
    // This page's first key may have changed; d is at least 2 here, so no level above needs it.
    std::memcpy(parent->Entry(d), page->Entry(1), keyLength_);
    if (!text) {
      SetEntryCountValue(*parent, d, KeysIn(*page));
      SetEntryCountValue(*parent, d - 1, KeysIn(*prev));
    }
    parent->Dirty = true;
    return;
  }
  // The first child of its parent: with the next page.
  const int32_t nextNo = page->Head.NextPage;
  if (nextNo <= 0 || EntryValue(*parent, 2) != static_cast<uint32_t>(nextNo)) RaiseCorrupt();
  TPin next(file_, FetchLevelNeighbour(static_cast<uint32_t>(nextNo), ptNode));
  if (next->Head.PrevPage != static_cast<int32_t>(thisNo)) RaiseCorrupt();
  const size_t b = next->Head.EntryCount;
  // Merge into the next page: this page's entries go in front, so the next page's first key, held
  // by parent entry 2, changes.
  if (m + b < capacity) {
    if (m > 0) InsertRaw(*next, 0, page->Entry(1), m);
    const int32_t prevNo = page->Head.PrevPage;
    next->Head.PrevPage = prevNo;
    next->Dirty = true;
    if (prevNo < 0) RaiseCorrupt();
    if (prevNo != 0) {
      TPin prev(file_, FetchLevelNeighbour(static_cast<uint32_t>(prevNo), ptNode));
      prev->Head.NextPage = nextNo;
      prev->Dirty = true;
    }
    page->Head.NextPage = 0;
    FreePage(page);
    std::memcpy(parent->Entry(2), next->Entry(1), keyLength_);
    if (!text) SetEntryCountValue(*parent, 2, KeysIn(*next));
    parent->Dirty = true;
    next.Release();
    parent.Release();
    // Removing parent entry 1 moves the former entry 2 to the front, and RemoveEntry carries its
    // key further up.
    RemoveEntry(level - 1, 1);
    return;
  }
  // m = 20, b = 61 gives keepNext = 41 and keepThis = 40: 20 entries move from the front of next
  // to the end of this page.
  const size_t keepNext = (m + b + 1) / 2;
  const size_t keepThis = m + b - keepNext;
  if (m < keepThis) {
    const size_t k = keepThis - m;
    InsertRaw(*page, m, next->Entry(1), k);
    RemoveRaw(*next, 1, k);
  } else if (m > keepThis) {
    const size_t k = m - keepThis;
    InsertRaw(*next, 0, page->Entry(keepThis + 1), k);
    RemoveRaw(*page, keepThis + 1, k);
  }
  // The next page's first entry changed in either direction of the move.
  std::memcpy(parent->Entry(2), next->Entry(1), keyLength_);
  if (!text) {
    SetEntryCountValue(*parent, 1, KeysIn(*page));
    SetEntryCountValue(*parent, 2, KeysIn(*next));
  }
  parent->Dirty = true;
  std::vector<uint8_t> first(page->Entry(1), page->Entry(1) + keyLength_);
  // The parent pin is released first; PropagateFirstKey fetches the parent again by its number.
  parent.Release();
  // An emptied first page took its new first key from the next page.
  PropagateFirstKey(level, first.data());
}

}  // namespace zeprim
