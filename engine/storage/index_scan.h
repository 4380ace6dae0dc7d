// TIndexScan: ordered reading of one index tree for cursors: the first and
// last keys, the first key at or after a search key and the last key before
// or at one (comparing only a leading part of the key, so that a compound
// index is searched by fewer fields than it has), and the keys next to a
// key. Each search is one descent from the root (the node entries' subtree
// counts give the key's place in index order on the way); a step to the
// next or prior key reuses the leaf of the last answer when that leaf still
// holds the key there, and otherwise descends again. Every page fetched is
// released before a call returns; a damaged tree raises 8965.
//
// Made by a cursor per index it reads (the TIndexKeys must outlive it);
// used under the table's read or write lock; one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/storage/index_keys.h"

namespace zeprim {

class TBufferCursor;
class TIndexFile;
class TPage;

class TIndexScan {
 public:
  // One key of the index and where it stands.
  struct TEntry {
    std::vector<uint8_t> Key;  // KeyLength bytes
    uint32_t RecordNo = 0;
    uint32_t Position = 0;  // 1-based place in index order
  };

  TIndexScan(TIndexFile& file, const TIndexKeys& keys, TBufferCursor* cursor = nullptr);

  const TIndexKeys& Keys() const { return keys_; }

  // False when the index holds no key.
  bool First(TEntry& out);
  bool Last(TEntry& out);
  // The first key whose first `length` bytes compare at or above (after:
  // above) those of key; false when there is none.
  // REQUIRES: length ends at a key field's boundary (or is KeyLength).
  bool SeekAtOrAfter(const uint8_t* key, size_t length, bool after, TEntry& out);
  // The last key whose first `length` bytes compare below (inclusive: at or
  // below) those of key; false when there is none.
  bool SeekBefore(const uint8_t* key, size_t length, bool inclusive, TEntry& out);
  // The keys right after and before a key the index held (compared whole);
  // false at either end. from may be out itself.
  bool Next(const TEntry& from, TEntry& out);
  bool Prior(const TEntry& from, TEntry& out);
  // Number of keys of the index.
  uint32_t Count();

 private:
  class TPin;
  [[noreturn]] void RaiseCorrupt() const;
  TPage* Fetch(uint32_t n, bool root);
  TPage* FetchLeaf(uint32_t n);
  // Descends choosing per node the entry `choose` gives (1-based, 0: none
  // fits) and returns the leaf with the keys before it summed into before.
  template <typename Choose>
  bool DescendTo(const Choose& choose, uint32_t& leafPage, uint32_t& before);
  bool Take(const TPage& leaf, uint32_t pageNo, size_t pos, uint32_t before, TEntry& out);
  // The neighbour leaf's first (forward) or last entry.
  bool Neighbour(uint32_t pageNo, bool forward, uint32_t before, uint32_t count, TEntry& out);
  // Whether the leaf of the last answer still holds key at its place.
  bool StillAt(const TEntry& from, uint32_t& count);

  TIndexFile& file_;
  const TIndexKeys& keys_;
  TBufferCursor* cursor_;
  uint8_t slot_;
  size_t keyLength_;
  // The leaf and entry of the last answer and the keys before that leaf.
  uint32_t lastPage_ = 0;
  size_t lastPos_ = 0;
  uint32_t lastBefore_ = 0;
};

}  // namespace zeprim
