// TIndexBulkRebuild: the index rebuild of a repair by sorting instead of
// key-by-key inserts. One sequential pass over the records gathers the key
// of every active record for every index (and the text index's word keys);
// the keys are sorted in a bounded amount of memory (sorted runs spill to a
// file of the process in the folder the caller names beyond the budget, and
// are merged again), and each tree is then written bottom-up by
// TIndexBulkLoader. Everything up to Load reads the table and writes
// nothing to it, so that the caller empties the index file only once the
// keys are sorted.
//
// The records a key-by-key rebuild rejects as duplicates are found from the
// sorted unique indexes with the same rule: walking the records in order, a
// record is rejected when, in any unique index, an earlier record that was
// not rejected has an equal key. Their keys are left out of every tree; the
// caller logs and deletes them (in record order) between Collect and Load.
// Collect reads and writes nothing but the spill file, so a caller whose
// table it cannot handle (a record whose keys cannot be built, a spill file
// that cannot be made or written) falls back to the key-by-key rebuild with
// nothing to undo.
//
// Made per rebuild by the repair on its thread; the spill file goes when
// the object goes, on every path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zeprim {

class TBlobFile;
class TBufferCursor;
class TDataFile;
class TIndexFile;
class TIndexKeySort;
class TIndexMaintenance;

// Whether the repair rebuilds indexes by sorting (true unless set), or key
// by key as before: for comparisons.
bool BulkIndexRebuild();
void SetBulkIndexRebuild(bool on);

struct TBulkRebuildSource {
  TDataFile* Data = nullptr;
  TIndexFile* Index = nullptr;
  TIndexMaintenance* Maintenance = nullptr;
  TBlobFile* Blobs = nullptr;  // null without BLOB fields
  TBufferCursor* Cursor = nullptr;
  uint32_t Physical = 0;  // physical records to read, 1..Physical
  bool ReadAhead = true;
  size_t RecordSize = 0;
  std::string TempFolder;  // ends with "/"
  bool InMemory = false;
  // Told the name of the sort's spill file before it is made.
  std::function<void(const std::string& fileName)> TempFileCallback;
};

class TIndexBulkRebuild {
 public:
  explicit TIndexBulkRebuild(const TBulkRebuildSource& source);
  ~TIndexBulkRebuild();
  TIndexBulkRebuild(const TIndexBulkRebuild&) = delete;
  TIndexBulkRebuild& operator=(const TIndexBulkRebuild&) = delete;

  // Reads every record and gathers and sorts its keys; recordDone is called
  // after each physical record. False when a record's keys could not be
  // built, or when the spill file could not be made or written
  // (SpillFailure then says why); nothing has been changed either way.
  bool Collect(const std::function<void(uint32_t)>& recordDone);

  // The same gathering fed by a pass of the caller's own (the repair's
  // record pass, which already holds each record's final image), in place
  // of Collect: Begin (false when the sort cannot be made), then for every
  // physical record in order Gather (it skips deleted records) and, when
  // after each, Spill; then FlushBatch, Spill and Finish. Gather and
  // FlushBatch raise when a record's keys cannot be built (the caller falls
  // back to Collect then, nothing having been written); Spill answers false
  // when the spill file could not be made or written (the caller falls
  // back to the key-by-key rebuild).
  bool Begin();
  void Gather(uint32_t n, const uint8_t* image);
  void FlushBatch();
  bool BatchEmpty() const { return numbers_.empty(); }
  // Without a text index: a whole batch of active records at once (numbers
  // ascending and after every record gathered before; images RecordSize
  // bytes each), as Gather of each and FlushBatch would take them. Raises
  // as FlushBatch does. The vectors come back empty, their room kept.
  void GatherBatch(std::vector<uint32_t>& numbers, std::vector<uint8_t>& images);
  // The callback the sort tells of its spill file (after Begin; at first
  // the source's).
  void SetSpillFileCallback(std::function<void(const std::string& fileName)> callback);
  const std::function<void(const std::string& fileName)>& SourceTempFileCallback() const {
    return source_.TempFileCallback;
  }
  bool Spill();
  // Why the spill file failed; empty while it has not.
  const std::string& SpillFailure() const;
  // Sorts what is left in memory and finds the rejected records.
  void Finish();
  // Physical records a key-by-key rebuild would reject, ascending.
  const std::vector<uint32_t>& Rejected() const { return rejected_; }
  // The text index has keys to build.
  bool TextIndexActive() const { return textActive_; }
  // Trees Load writes (the text index's among them).
  size_t TreeCount() const;
  // Writes every tree (the index file emptied before), leaving out the
  // rejected records; treeDone, when given, is told after each tree (done,
  // of all), in order, on the caller's thread. The sorted runs are merged
  // on a thread of its own meanwhile, a few blocks ahead of the trees; a
  // failure of either side ends both and is raised here.
  void Load(const std::function<void(size_t done, size_t all)>& treeDone = {});

  // Sorted runs written to the spill file (for tests and the benchmark).
  size_t SpilledRuns() const;

  void FindRejected();
  void CollectWords(uint32_t n, const uint8_t* image);
  void CollectKeys();

  TBulkRebuildSource source_;
  std::unique_ptr<TIndexKeySort> sort_;  // streams: tree slots, then the text index
  bool textActive_ = false;
  std::vector<uint32_t> rejected_;
  std::vector<uint8_t> key_;
  // Active records whose tree keys are built together (RecordsPerBatch).
  size_t batchRecords_ = 0;
  std::vector<uint8_t> images_;
  std::vector<uint32_t> numbers_;
};

}  // namespace zeprim
