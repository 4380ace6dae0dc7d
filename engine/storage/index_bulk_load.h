// TIndexBulkLoader: writes the B-tree of one index slot bottom-up from keys
// that arrive in index order, instead of inserting them one by one. Leaves
// are filled to a fill factor (of their entry capacity, or of their data
// area for compressed leaves) and linked on their level; every full page
// hands its first key, its number and its key count to the level above,
// which is built the same way; the one page left at the top becomes the
// root. The pages are the same pages the tree code writes (the memory form
// of TPage with its compression counts and compressed length), so the
// result is a tree like one built key by key, differing only in how full
// its pages are. A last node page that would be left below half full
// shares the entries of its left neighbour evenly, as a delete would.
//
// The index's root must be 0 (an emptied index file) before Add; pages
// come from the file's free chain or its end. When the free chain is empty
// (as after the file was emptied for a rebuild) the pages are the loader's
// own, not the cache's: each is packed (and enciphered) as the cache would
// write it once it is final, and the finished pages go to the file in runs
// of about a megabyte at their numbers. Otherwise they are taken through
// the cache. Made per slot by an index rebuild; used under the table's
// write lock; one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace zeprim {

class TBufferCursor;
class TIndexFile;
class TIndexKeys;
class TPage;

// Share of a page that a bulk-loaded index fills: room is left for later
// inserts so that they do not split every page at once.
constexpr double kBulkLoadFillFactor = 0.9;

class TIndexBulkLoader {
 public:
  TIndexBulkLoader(TIndexFile& file, const TIndexKeys& keys, TBufferCursor* cursor,
                   double fillFactor = kBulkLoadFillFactor);
  ~TIndexBulkLoader();
  TIndexBulkLoader(const TIndexBulkLoader&) = delete;
  TIndexBulkLoader& operator=(const TIndexBulkLoader&) = delete;

  // The next key (KeyLength bytes) in index order, with its record number.
  void Add(const uint8_t* key, uint32_t recordNo);
  // Writes the pages that are still open and sets the index's root (left 0
  // for an index without keys). Pages are released also when it fails.
  void Finish();

  uint32_t KeyCount() const { return keys_; }

 private:
  struct TLevel {
    TPage* Prev = nullptr;    // full page not yet handed to the level above
    TPage* Cur = nullptr;     // page being filled
    uint32_t Handed = 0;      // pages handed to the level above
    std::vector<uint8_t> Up;  // the entry handed to the level above
  };

  // Entry (memory form) at the end of the level's current page; a new page
  // is started when it does not fit the fill target. The entry is the
  // caller's room (the loader's own entry, or the level below's Up), whose
  // counts a compressed leaf fills in.
  void Append(size_t level, uint8_t* entry);
  bool Fits(const TPage& page, const uint8_t* entry, size_t& diskLength) const;
  TPage* StartPage(size_t level);
  // Gives page's first key, number and count to the level above.
  void Hand(size_t level, TPage* page);
  void ShareWithPrevious(TPage& prev, TPage& cur) const;
  // A page that is final: written (through the cache, or with the pages
  // waiting for their run).
  void Complete(TPage*& page);
  // A page given up on a failure: not written by the loader.
  void Release(TPage*& page);
  void ReleaseAll();
  // The waiting pages to the file, in runs of consecutive numbers.
  void WritePending();

  // Pages of the direct mode, reused once written or given up.
  std::vector<std::unique_ptr<TPage>> spare_;
  std::vector<std::unique_ptr<TPage>> live_;
  // Final pages waiting for their write: their disk images, each with its
  // page number and its place in images_.
  std::vector<uint8_t> images_;
  std::vector<std::pair<uint32_t, size_t>> pending_;
  std::vector<uint8_t> run_;
  size_t runPages_ = 1;
  bool direct_ = false;

  TIndexFile& file_;
  const TIndexKeys& keysOf_;
  TBufferCursor* cursor_;
  uint8_t slot_;
  size_t keyLength_;
  size_t entrySize_;
  size_t leafTarget_ = 1;       // entries of an uncompressed leaf
  size_t leafBytesTarget_ = 0;  // compressed bytes of a compressed leaf
  size_t nodeTarget_ = 2;
  size_t nodeCapacity_ = 2;
  bool compressed_ = false;
  std::vector<TLevel> levels_;
  std::vector<uint8_t> entry_;
  uint32_t keys_ = 0;
  bool finished_ = false;
};

}  // namespace zeprim
