// TIndexKeySort: sorts the (key, record number) entries of several indexes
// in a bounded amount of memory. Entries are gathered per index in blocks;
// when all of them together would pass the budget (IndexSortMemory), each
// index's entries are sorted (one index per thread) and written as a run to
// one spill file in the folder the caller names. On disk the spill file has
// no name (or one for a moment only, where the file system cannot make it
// without) and goes with the sort or the process, however the process
// ends; it is created only when needed. Reading an index back merges its
// runs and the entries still in memory in index order (the index's key
// comparison, then record number).
//
// Made per pass (a rebuild, a verification) on the caller's thread; the
// sorting threads end before Sort returns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zeprim {

class TIndexKeys;

// Memory a key sort may hold: the engine's IndexSortMemory setting (64 MB
// unless set), at least 64 KB; runs beyond it go to a temporary file.
size_t IndexSortMemory();
void SetIndexSortMemory(size_t bytes);
// Sorted runs written to spill files since the process started.
size_t IndexSortRunsSpilled();

// Runs work(0) .. work(count - 1), spread over as many threads as there are
// cores (the caller's among them); the first failure is raised once all
// have ended.
void RunInParallel(size_t count, const std::function<void(size_t)>& work);

// Extension of the sort's spill file.
inline constexpr const char* kIndexSortSpillExtension = ".srt";

class TIndexKeySort {
 public:
  class TSpillFile;
  class TKeyStream;

  // One stream per key layout (kept by the caller for the sort's life).
  TIndexKeySort(const std::vector<const TIndexKeys*>& keys, const std::string& tempFolder,
                bool inMemory);
  ~TIndexKeySort();
  TIndexKeySort(const TIndexKeySort&) = delete;
  TIndexKeySort& operator=(const TIndexKeySort&) = delete;

  // Told the full name of the spill file before it is made, where it takes
  // one for a moment (a file system without unnamed files; never for the
  // in-memory database), so that a caller can record it and remove it after
  // a kill; a failure raised here passes, with no file made.
  std::function<void(const std::string& fileName)> TempFileCallback;

  size_t StreamCount() const { return streams_.size(); }
  const TIndexKeys& Keys(size_t stream) const;
  // The key (KeyLength bytes of the stream's layout) of a record.
  void Add(size_t stream, const uint8_t* key, uint32_t recordNo);
  // After each record: spills every stream when the budget is reached.
  // False when the spill file could not be made or written (SpillFailure
  // says why): nothing gathered is lost and Read still gives it all, but
  // the sort spills no more (every later call answers false).
  bool Spill();
  // Why the spill file failed (the engine error's message); empty while
  // it has not.
  const std::string& SpillFailure() const { return spillFailure_; }
  // Sorts what is in memory (one stream per thread).
  void Sort();
  // Drops every entry (the spill file goes too).
  void Clear();

  // Entries of one stream in index order: key, then the record number
  // (4 bytes, little-endian); null at the end.
  class TReader {
   public:
    virtual ~TReader() = default;
    virtual const uint8_t* Next() = 0;
  };
  std::unique_ptr<TReader> Read(size_t stream);
  static uint32_t RecordOf(const uint8_t* entry, size_t keyLength);

  size_t SpilledRuns() const;

 private:
  std::string tempFolder_;
  bool inMemory_;
  std::unique_ptr<TSpillFile> spill_;
  std::string spillFailure_;
  std::vector<std::unique_ptr<TKeyStream>> streams_;
};

}  // namespace zeprim
