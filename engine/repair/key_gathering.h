// TKeyGathering: the index rebuild's key gathering fed by the repair's
// record pass on a thread of its own. The pass hands over each active
// record's final image in order; batches of them go to the gathering's
// thread, which builds their keys and sorts (spilling where the budget
// asks) while the pass checks the records after them. Only for a rebuild
// without a text index: its words may need the BLOB file, which the pass
// is using.
//
// A record whose keys cannot be built ends the gathering (Abandoned), as
// it ends the gathering in the pass itself: the rebuild reads the records
// again. A failure of the spill file is raised on the pass's thread at the
// next hand-over, or by Finish. Where no thread can be started, the batches
// are worked on the caller's thread as they fill.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace zeprim {

class TIndexBulkRebuild;

class TKeyGathering {
 public:
  // bulk: begun (TIndexBulkRebuild::Begin), without a text index; it must
  // outlive this object.
  TKeyGathering(TIndexBulkRebuild& bulk, size_t recordSize);
  // Waits for the batch being worked on; the batches after it are dropped.
  ~TKeyGathering();
  TKeyGathering(const TKeyGathering&) = delete;
  TKeyGathering& operator=(const TKeyGathering&) = delete;

  // Active record n (after every record added before) with its final
  // image, recordSize bytes. Raises a failure of the spill file met by an
  // earlier batch.
  void Add(uint32_t n, const uint8_t* image);
  // After the last record: hands over the rest and waits until every batch
  // is done. False when a record's keys could not be built; raises a
  // failure of the spill file.
  bool Finish();
  bool Abandoned() const { return abandoned_.load(); }

  static constexpr size_t kBatchRecords = 4096;
  // Batches handed over and not yet done at most: the pass goes on while
  // the thread sorts a run (about 2 MB of images for 128-byte records).
  static constexpr size_t kMaxQueued = 4;

 private:
  struct TBatch {
    std::vector<uint32_t> Numbers;
    std::vector<uint8_t> Images;
  };
  void HandOver();
  // Waits until at most `queued` batches are waiting or being worked on;
  // raises the thread's failure.
  void WaitQueue(std::unique_lock<std::mutex>& lock, size_t queued);
  // Builds the batch's keys and spills where the budget asks; the spill
  // file's failure is returned.
  std::exception_ptr Work(TBatch& batch);
  void Loop();

  TIndexBulkRebuild& bulk_;
  size_t recordSize_;
  TBatch filling_;  // the caller's
  // Under mutex_: batches handed over, oldest first (the front one is the
  // thread's while it works on it), and done ones kept for their room.
  std::deque<TBatch> queue_;
  std::vector<TBatch> spare_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stop_ = false;
  std::atomic<bool> abandoned_{false};
  std::exception_ptr failure_;  // under mutex_ while the thread runs
  std::thread thread_;          // not joinable: the batches are worked on the caller's thread
};

}  // namespace zeprim
