// TIndexTree: the B-tree of one index slot of an index file: page search,
// lookups (FindKey, FindKeyOfRecord), InsertKey with entry insertion and
// page splits (first keys carried to the parents, root splits, compressed
// leaves rebalanced until both halves fit), DeleteKey with entry removal
// (node merges and sharing, empty leaves freed, root collapse), ReplaceKey,
// and the exact subtree counts (KeysBefore, KeysIn) that give positions in
// index order. Every operation starts a fresh descent from the root in the
// index header, keeps a path stack of at most 64 levels, checks every page
// it meets (number, type, slot layout, entries) and raises 8965 for a
// damaged tree instead of looping or reading outside a page. Every page it
// fetches is released before it returns, also on error.
//
// A short-lived object made per operation or per cursor over the table's
// index file and a TIndexKeys of the slot; used under the table's write
// lock for changes (read lock for lookups); one thread at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "engine/storage/index_keys.h"

namespace zeprim {

class TIndexFile;
class TPage;
class TBufferCursor;

constexpr size_t kMaxIndexLevels = 64;

class TIndexTree {
 public:
  // One level of the path stack: the page met at that level and the
  // position of the entry taken in it (the parent of level i is level i-1).
  struct TPathLevel {
    uint32_t Page = 0;
    uint16_t Position = 0;
  };

  TIndexTree(TIndexFile& file, const TIndexKeys& keys, TBufferCursor* cursor = nullptr);

  const TIndexKeys& Keys() const { return keys_; }
  uint8_t Slot() const { return slot_; }

  // True when the index holds exactly this key (KeyLength bytes). position,
  // when given, receives the key's 1-based place in index order.
  bool FindKey(const uint8_t* key, uint32_t* position = nullptr);
  // True when the index holds this key for that record, with every node
  // entry on the way equal to the first key of its child.
  bool FindKeyOfRecord(const uint8_t* key, uint32_t recordNo);
  void InsertKey(const uint8_t* key, uint32_t recordNo);
  // 8965 when the key is not there (the tree is left unchanged).
  void DeleteKey(const uint8_t* key);
  // DeleteKey of the old key (8965 when missing), then InsertKey of the new.
  void ReplaceKey(const uint8_t* oldKey, const uint8_t* newKey, uint32_t recordNo);
  // Number of keys of the index (KeysIn of the root; 0 without a root).
  uint32_t KeyCount();

  // A cleared page of this slot, pinned; the file's free chain first.
  TPage* AllocatePage();
  // Puts the page at the head of the free chain with 0 entries (it stays
  // pinned: the caller releases it).
  void FreePage(TPage* page);

  // Keys of the page's subtree before the entry (1-based): the subtree
  // counts of the earlier entries of a node, entry - 1 in a leaf.
  static uint32_t KeysBefore(const TPage& page, size_t entry);
  // Sum of the subtree counts (node) or the number of entries (leaf).
  static uint32_t KeysIn(const TPage& page);

  // The path of the last descent (levels 0 .. PathDepth()-1).
  const std::array<TPathLevel, kMaxIndexLevels>& Path() const { return path_; }
  size_t PathDepth() const { return depth_; }

 private:
  class TPin;
  enum class TSearch { sInsert, sLookup };

  [[noreturn]] void RaiseCorrupt() const;
  // Page n of the slot, pinned, checked to be a page of this tree at the
  // given level (root: type 0 or 3; below: 1 or 2).
  TPage* FetchTreePage(uint32_t n, bool root);
  TPage* FetchLevelNeighbour(uint32_t n, uint8_t type);
  // Entry equal to the key or else the last entry below it (0 when the key
  // is below every entry: only for inserts); 8965 for a page with none.
  size_t SearchPage(const TPage& page, const uint8_t* key, TSearch mode) const;
  // Descends from the root filling the path; returns the leaf's depth index.
  size_t Descend(const uint8_t* key, TSearch mode, bool countInsert);

  void InsertEntry(size_t level, size_t position, const uint8_t* key, uint32_t value,
                   uint32_t count);
  void SplitPage(size_t level, TPage* page);
  void RemoveEntry(size_t level, size_t position);
  void RebalanceNode(size_t level, TPage* page);
  // The first key of the page at level goes into its parent's entry, and
  // on upwards while the changed entry is the first of its page.
  void PropagateFirstKey(size_t level, const uint8_t* key);

  // Entry helpers over the memory form.
  void PutEntry(TPage& page, size_t i, const uint8_t* key, uint32_t value, uint32_t count) const;
  void InsertRaw(TPage& page, size_t after, const uint8_t* entry, size_t count);
  void RemoveRaw(TPage& page, size_t first, size_t count);
  // Recomputes every compression count and the compressed length.
  void RecomputeCompressed(TPage& page) const;
  bool OverCapacity(const TPage& page) const;
  size_t NodeCapacityOf() const;
  bool CompressedLeaf(const TPage& page) const;

  TIndexFile& file_;
  const TIndexKeys& keys_;
  TBufferCursor* cursor_;
  uint8_t slot_;
  size_t keyLength_;
  size_t pageSize_;
  std::array<TPathLevel, kMaxIndexLevels> path_{};
  size_t depth_ = 0;
};

}  // namespace zeprim
