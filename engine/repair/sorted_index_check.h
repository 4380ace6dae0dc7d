// TSortedIndexCheck: checks a table's indexes against its records by
// sorting instead of looking every key up. The record pass hands it the
// key of every active record for every index (and the text index's word
// keys) as it meets them; the keys are sorted (TIndexKeySort, bounded
// memory) and compared with an in-order walk of each tree.
//
// TreesMatch answers true only when a record-by-record lookup of every key
// (FindKeyOfRecord) is certain to succeed: each tree holds exactly the
// expected entries in order, every page is of its level's kind and holds
// entries, every node entry carries its child's first key, no page is met
// twice, and no two expected keys of an index compare equal. Otherwise
// FindEveryKey runs those lookups themselves (with the index cache raised
// so that the trees fit), so the verdict is always the one of the
// record-by-record procedure. Neither writes anything to the table. The
// walk reads the pages the cache does not hold straight from the file in
// runs of about a megabyte.
//
// Made per pass by the repair, on its thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zeprim {

class TBufferCursor;
class TIndexFile;
class TIndexKeySort;
class TIndexMaintenance;

// Whether verification compares sorted keys with the trees (true unless
// set) or looks every key up as before: for comparisons.
bool SortedIndexCheck();
void SetSortedIndexCheck(bool on);
// Since the process started: checks that fell back to the lookups, and runs
// of index pages the tree walks read from the files.
size_t SortedIndexCheckLookupPasses();
size_t SortedIndexCheckPageRuns();

class TSortedIndexCheck {
 public:
  TSortedIndexCheck(TIndexFile& index, TIndexMaintenance& maintenance, TBufferCursor* cursor,
                    const std::string& tempFolder, bool inMemory);
  ~TSortedIndexCheck();

  // Told the name of the sort's spill file before it is made (set before Start).
  std::function<void(const std::string& fileName)> TempFileCallback;

  // False when a key layout cannot be built (the caller looks keys up
  // instead, which then fails as it does).
  bool Start();
  // The key of record n in a tree slot (0 .. IndexCount - 1) or the text
  // index's slot.
  void Add(size_t slot, const uint8_t* key, uint32_t recordNo);
  // After each record: keeps the sort within its memory (may spill). False
  // when the spill file could not be made or written (SpillFailure says
  // why): the keys gathered so far are all kept, FindEveryKey looks them up,
  // and the caller looks the later ones up itself.
  bool RecordDone();
  const std::string& SpillFailure() const;
  // Forgets every key (the indexes were found unusable otherwise).
  void Drop();

  bool TreesMatch();
  bool FindEveryKey();
  // After TreesMatch answered true: every tree (but the text index) also
  // passes the index structure check (IndexStructureSound) with this many
  // active records: the walk met the same pages, and every node entry's
  // key count matched the keys below it.
  bool StructureSound(uint32_t activeRecords) const;

 private:
  size_t StreamOf(size_t slot) const;
  size_t SlotOf(size_t stream) const;
  bool TreeMatches(size_t stream);

  TIndexFile& index_;
  TIndexMaintenance& maintenance_;
  TBufferCursor* cursor_;
  std::string tempFolder_;
  bool inMemory_;
  size_t trees_ = 0;
  bool text_ = false;
  std::unique_ptr<TIndexKeySort> sort_;
  bool matched_ = false;
  bool countsMatch_ = true;
  std::vector<uint64_t> treeKeys_;  // keys of each tree slot's tree
};

}  // namespace zeprim
