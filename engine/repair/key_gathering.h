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
// again. A spill file that cannot be made or written ends it too (the
// rebuild's SpillFailure says why, once this object is gone); any other
// failure of the gathering's thread is raised on the pass's thread at the
// next hand-over, or by Finish. The spill file is announced (the caller's
// temporary-file callback, a component's event) on the pass's thread: the
// gathering's thread waits until the pass, at its next hand-over, has
// told it. Where no thread can be started, the batches are worked on the
// caller's thread as they fill.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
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
  // image, recordSize bytes. Raises a failure met by an earlier batch.
  void Add(uint32_t n, const uint8_t* image);
  // After the last record: hands over the rest and waits until every batch
  // is done. False when the gathering was abandoned (a record's keys, or
  // the spill file); raises another failure of the gathering's thread.
  bool Finish();
  bool Abandoned() const { return abandoned_.load(); }

  // Batches handed over and not yet done at most: the pass goes on while
  // the thread sorts a run (a batch is RecordsPerBatch records: 4,096, or
  // about a megabyte of wide ones).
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
  // The sort's announcement of its spill file: on the gathering's thread,
  // handed to the caller's thread and waited for.
  void Announce(const std::string& fileName);
  // Runs an announcement handed over, on the caller's thread (lock held
  // on entry and on return).
  void RunAnnouncement(std::unique_lock<std::mutex>& lock);
  // Builds the batch's keys and spills where the budget asks; a failure
  // other than the record's keys or the spill file is returned.
  std::exception_ptr Work(TBatch& batch);
  void Loop();

  TIndexBulkRebuild& bulk_;
  size_t recordSize_;
  size_t batchRecords_;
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
  // The caller's temporary-file callback, and an announcement waiting for
  // the caller's thread (under mutex_): the name, then its outcome.
  std::function<void(const std::string&)> announce_;
  std::thread::id worker_;
  const std::string* announcing_ = nullptr;
  bool announced_ = false;
  std::exception_ptr announceFailure_;
  std::thread thread_;  // not joinable: the batches are worked on the caller's thread
};

}  // namespace zeprim
