#include "engine/repair/key_gathering.h"

#include <system_error>
#include <utility>

#include "engine/repair/index_bulk_rebuild.h"

namespace zeprim {

TKeyGathering::TKeyGathering(TIndexBulkRebuild& bulk, size_t recordSize)
    : bulk_(bulk), recordSize_(recordSize) {
  filling_.Numbers.reserve(kBatchRecords);
  filling_.Images.reserve(kBatchRecords * recordSize_);
  try {
    thread_ = std::thread([this] { Loop(); });
  } catch (const std::system_error&) {
    // No thread to be had: the batches are worked as they fill.
  }
}

TKeyGathering::~TKeyGathering() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void TKeyGathering::Add(uint32_t n, const uint8_t* image) {
  if (abandoned_.load()) return;
  filling_.Numbers.push_back(n);
  filling_.Images.insert(filling_.Images.end(), image, image + recordSize_);
  if (filling_.Numbers.size() == kBatchRecords) HandOver();
}

bool TKeyGathering::Finish() {
  if (!filling_.Numbers.empty()) HandOver();
  if (thread_.joinable()) {
    std::unique_lock<std::mutex> lock(mutex_);
    WaitIdle(lock);
  } else if (failure_) {
    std::rethrow_exception(failure_);
  }
  return !abandoned_.load();
}

void TKeyGathering::WaitIdle(std::unique_lock<std::mutex>& lock) {
  changed_.wait(lock, [&] { return !busy_; });
  if (failure_) std::rethrow_exception(failure_);
}

void TKeyGathering::HandOver() {
  if (!thread_.joinable()) {
    Work(filling_);
    filling_.Numbers.clear();
    filling_.Images.clear();
    if (failure_) std::rethrow_exception(failure_);
    return;
  }
  {
    std::unique_lock<std::mutex> lock(mutex_);
    WaitIdle(lock);
    std::swap(filling_, handed_);
    busy_ = true;
  }
  changed_.notify_all();
  filling_.Numbers.clear();
  filling_.Images.clear();
}

void TKeyGathering::Work(TBatch& batch) {
  if (abandoned_.load() || failure_) return;
  try {
    bulk_.GatherBatch(batch.Numbers, batch.Images);
  } catch (const std::exception&) {
    abandoned_.store(true);
    return;
  } catch (...) {
    failure_ = std::current_exception();
    return;
  }
  try {
    bulk_.Spill();
  } catch (...) {
    failure_ = std::current_exception();
  }
}

void TKeyGathering::Loop() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (true) {
    changed_.wait(lock, [&] { return busy_ || stop_; });
    if (!busy_) return;
    lock.unlock();
    Work(handed_);
    lock.lock();
    busy_ = false;
    changed_.notify_all();
  }
}

}  // namespace zeprim
