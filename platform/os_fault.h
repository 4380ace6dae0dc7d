// Fault injection and call counting for the file calls that change data on
// disk (write, rename, truncate, flush), for reads and for thread starts,
// so that tests can make the k-th call of a kind fail with a chosen errno,
// or count the calls. Process-wide; off by default, and then each call site
// pays one relaxed atomic load. Safe from any thread; arming and counting
// are meant for single-threaded tests.
#pragma once

#include <atomic>
#include <cstdint>

namespace zeprim {

enum class TOSCall : uint8_t {
  ocWrite = 0,
  ocRename = 1,
  ocTruncate = 2,
  ocFlush = 3,
  ocThreadStart = 4,
  ocRead = 5
};
constexpr int kOSCallKinds = 6;

class TOSFault {
 public:
  // From now on, the k-th call (1 = the next one) of the kind fails with
  // osError without doing anything; later calls succeed again. k = 0 disarms
  // the kind.
  static void FailNth(TOSCall call, uint64_t k, int osError);
  // Starts counting calls of every kind from 0 (counting stays on until Reset).
  static void StartCounting();
  // Calls of the kind made since StartCounting (failed injected calls included).
  static uint64_t Count(TOSCall call);
  // Disarms every fault and stops counting.
  static void Reset();

  // Call sites: true when this call must fail; errno is then set. Inline
  // fast path so that a disarmed hook costs one load and a branch.
  static bool ShouldFail(TOSCall call) {
    if (!active_.load(std::memory_order_relaxed)) [[likely]]
      return false;
    return ShouldFailSlow(call);
  }

 private:
  static bool ShouldFailSlow(TOSCall call);
  static std::atomic<bool> active_;
};

}  // namespace zeprim
