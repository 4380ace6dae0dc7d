/*
 * Feeds active record images to a bulk index rebuild in batches, worked on a thread of its own or,
 * when no thread starts, on the caller's thread as each batch fills. Add fills the caller's batch,
 * and HandOver queues it (at most kMaxQueued at once) and takes back a done batch from spare_ for
 * its capacity. Loop works the front batch outside the lock and then moves it to spare_. A
 * spill-file announcement raised on the worker is handed to the caller's thread through
 * announcing_ and announced_, and WaitQueue runs it, so the worker only moves past a spill once
 * the caller calls Add or Finish again.
 */
#include "engine/repair/key_gathering.h"

#include <stdexcept>
#include <system_error>
#include <utility>

#include "engine/repair/index_bulk_rebuild.h"
#include "engine/repair/record_runs.h"
#include "platform/os_thread.h"

namespace zeprim {

TKeyGathering::TKeyGathering(TIndexBulkRebuild& bulk, size_t recordSize)
    : bulk_(bulk), recordSize_(recordSize), batchRecords_(RecordsPerBatch(recordSize)) {
  filling_.Numbers.reserve(batchRecords_);
  filling_.Images.reserve(batchRecords_ * recordSize_);
  try {
    // Batches are queued only by HandOver, which cannot run before the constructor returns, so
    // announce_ and the spill callback are in place before the worker ever calls Work.
    thread_ = StartThread([this] { Loop(); });
  } catch (const std::system_error&) {
    // No thread to be had: the batches are worked as they fill.
    return;
  }
  announce_ = bulk_.SourceTempFileCallback();
  // Reached only when the thread started. Spills then go through Announce, and the destructor puts
  // announce_ back.
  if (announce_) bulk_.SetSpillFileCallback([this](const std::string& name) { Announce(name); });
}

TKeyGathering::~TKeyGathering() {
  // Without a thread there is nothing to stop, and no callback was replaced.
  if (!thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  thread_.join();
  // The callback is put back after the join, so no call from the worker can still reach Announce.
  if (announce_) bulk_.SetSpillFileCallback(announce_);
}

void TKeyGathering::Announce(const std::string& fileName) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Only the worker hands the announcement over; called from any other thread, the callback runs
  // at once.
  if (std::this_thread::get_id() != worker_) {
    lock.unlock();
    announce_(fileName);
    return;
  }
  announcing_ = &fileName;
  announced_ = false;
  announceFailure_ = nullptr;
  changed_.notify_all();
  // The worker blocks until the caller's WaitQueue has run the callback, or until the destructor
  // sets stop_.
  changed_.wait(lock, [&] { return announced_ || stop_; });
  announcing_ = nullptr;
  // A caller that has given up never made the file known: it is not made.
  if (!announced_) throw std::runtime_error("the key gathering was stopped");
  if (announceFailure_) std::rethrow_exception(announceFailure_);
}

void TKeyGathering::RunAnnouncement(std::unique_lock<std::mutex>& lock) {
  // The name is copied before unlocking; the pointer refers to the worker's argument, which lives
  // only while the worker waits.
  const std::string name = *announcing_;
  lock.unlock();
  std::exception_ptr failure;
  try {
    announce_(name);
  } catch (...) {
    failure = std::current_exception();
  }
  lock.lock();
  announceFailure_ = failure;
  announced_ = true;
  changed_.notify_all();
}

void TKeyGathering::Add(uint32_t n, const uint8_t* image) {
  if (abandoned_.load()) return;
  filling_.Numbers.push_back(n);
  filling_.Images.insert(filling_.Images.end(), image, image + recordSize_);
  if (filling_.Numbers.size() == batchRecords_) HandOver();
}

bool TKeyGathering::Finish() {
  if (!filling_.Numbers.empty()) HandOver();
  if (thread_.joinable()) {
    std::unique_lock<std::mutex> lock(mutex_);
    WaitQueue(lock, 0);
  } else if (failure_) {
    std::rethrow_exception(failure_);
  }
  return !abandoned_.load();
}

void TKeyGathering::WaitQueue(std::unique_lock<std::mutex>& lock, size_t queued) {
  for (;;) {
    // Served before the size test: the worker keeps its batch at the front while it waits, so the
    // queue could never shrink and WaitQueue would wait forever.
    if (announcing_ != nullptr && !announced_) {
      RunAnnouncement(lock);
      continue;
    }
    // With queued 0, as Finish asks, this also waits for the batch being worked, since Loop pops
    // it only after Work.
    if (queue_.size() <= queued || failure_) break;
    changed_.wait(lock);
  }
  if (failure_) std::rethrow_exception(failure_);
}

void TKeyGathering::HandOver() {
  if (!thread_.joinable()) {
    // After the first failure, later batches are not worked but are still emptied, and the failure
    // is raised again at each hand-over.
    if (!failure_) failure_ = Work(filling_);
    filling_.Numbers.clear();
    filling_.Images.clear();
    if (failure_) std::rethrow_exception(failure_);
    return;
  }
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // At most kMaxQueued - 1 batches remain before the push, so at most 4 after it.
    WaitQueue(lock, kMaxQueued - 1);
    queue_.push_back(std::move(filling_));
    filling_ = TBatch();
    if (!spare_.empty()) {
      filling_ = std::move(spare_.back());
      spare_.pop_back();
    }
  }
  changed_.notify_all();
  filling_.Numbers.clear();
  filling_.Images.clear();
}

std::exception_ptr TKeyGathering::Work(TBatch& batch) {
  if (abandoned_.load()) return nullptr;
  try {
    bulk_.GatherBatch(batch.Numbers, batch.Images);
  } catch (const std::exception&) {
    abandoned_.store(true);
    return nullptr;
  } catch (...) {
    return std::current_exception();
  }
  try {
    // A spill file that cannot be had ends the gathering as a record does
    // (SpillFailure says why): the rebuild goes key by key then.
    if (!bulk_.Spill()) abandoned_.store(true);
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

void TKeyGathering::Loop() {
  std::unique_lock<std::mutex> lock(mutex_);
  worker_ = std::this_thread::get_id();
  while (true) {
    changed_.wait(lock, [&] { return !queue_.empty() || stop_; });
    if (stop_) return;
    // push_back at the back of a deque leaves references to its elements valid, so this one holds
    // while the lock is released.
    TBatch& batch = queue_.front();  // the caller only adds behind it
    const bool failed = failure_ != nullptr;
    lock.unlock();
    // Once a failure is recorded, the batches still queued are recycled without being worked.
    std::exception_ptr failure = failed ? nullptr : Work(batch);
    lock.lock();
    if (failure) failure_ = failure;
    spare_.push_back(std::move(queue_.front()));
    queue_.pop_front();
    changed_.notify_all();
  }
}

}  // namespace zeprim
