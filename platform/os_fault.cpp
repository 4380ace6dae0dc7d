/*
 * Backs TOSFault with one mutex-guarded state in a function-local static: counters, countdowns and
 * errno values per call kind. The atomic active_ mirrors whether any kind is armed or counting, so
 * that ShouldFail's fast path can skip the lock. Every setter recomputes that flag under the lock.
 * ShouldFailSlow counts the call, then counts down an armed kind; on reaching zero it sets errno
 * and leaves the kind disarmed.
 */
#include "platform/os_fault.h"

#include <cerrno>
#include <mutex>

namespace zeprim {

namespace {

struct TFaultState {
  std::mutex lock;
  bool counting = false;
  uint64_t counts[kOSCallKinds] = {};
  uint64_t failAt[kOSCallKinds] = {};  // 0: disarmed; else calls left until the failing one
  int failError[kOSCallKinds] = {};
};

TFaultState& State() {
  static TFaultState state;
  return state;
}

// True while counting is on or any kind still has a countdown.
bool AnyArmed(const TFaultState& s) {
  if (s.counting) return true;
  for (uint64_t f : s.failAt)
    if (f != 0) return true;
  return false;
}

}  // namespace

std::atomic<bool> TOSFault::active_{false};

void TOSFault::FailNth(TOSCall call, uint64_t k, int osError) {
  TFaultState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  s.failAt[static_cast<int>(call)] = k;
  s.failError[static_cast<int>(call)] = osError;
  // k = 0 disarms, so the flag can drop to false here.
  active_.store(AnyArmed(s), std::memory_order_relaxed);
}

void TOSFault::StartCounting() {
  TFaultState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  s.counting = true;
  for (uint64_t& c : s.counts) c = 0;
  active_.store(true, std::memory_order_relaxed);
}

uint64_t TOSFault::Count(TOSCall call) {
  TFaultState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  return s.counts[static_cast<int>(call)];
}

void TOSFault::Reset() {
  TFaultState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  s.counting = false;
  for (int i = 0; i < kOSCallKinds; ++i) {
    s.counts[i] = 0;
    s.failAt[i] = 0;
    s.failError[i] = 0;
  }
  active_.store(false, std::memory_order_relaxed);
}

bool TOSFault::ShouldFailSlow(TOSCall call) {
  TFaultState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  int i = static_cast<int>(call);
  if (s.counting) ++s.counts[i];
  if (s.failAt[i] == 0) return false;
  // With FailNth(ocWrite, 3, ENOSPC), failAt goes 3, 2, 1, 0, so the third call fails; the entry
  // then stays 0, and later calls pass.
  if (--s.failAt[i] != 0) return false;
  errno = s.failError[i];
  // This kind just disarmed itself, so the fast-path flag may turn off.
  active_.store(AnyArmed(s), std::memory_order_relaxed);
  return true;
}

}  // namespace zeprim
