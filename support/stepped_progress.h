// The stepped progress rule of long maintenance phases (upgrade, repair):
// for item i of n the percentage is (i * 100) div n, computed in 64-bit
// integers (exact; floating point gives 28 for 29 of 100); a report is due
// when it reaches the last reported percentage plus the step, and each phase
// ends with a report of 100 unless that was the last one made. One object
// per phase, used by one thread.
#pragma once

#include <cstdint>

namespace zeprim {

class TSteppedProgress {
 public:
  // Step of a session: 100 div progressSteps, or 100 when it is 0.
  static int32_t StepPercent(uint16_t progressSteps) {
    return progressSteps == 0 ? 100 : 100 / progressSteps;
  }
  // (i * 100) div n; 100 when n is 0 or less.
  static int32_t Percent(int64_t i, int64_t n) {
    if (n <= 0) return 100;
    return static_cast<int32_t>(i * 100 / n);
  }

  explicit TSteppedProgress(int32_t stepPercent) : step_(stepPercent) {}

  // Starts a phase: the last reported percentage becomes 0.
  void Restart() { last_ = 0; }
  // For item i (from 1) of n: true with the percentage when a report is due.
  bool Item(int64_t i, int64_t n, uint16_t& percent) {
    int32_t p = Percent(i, n);
    if (p < last_ + step_) return false;
    last_ = p;
    percent = static_cast<uint16_t>(p > 0xFFFF ? 0xFFFF : p);
    return true;
  }
  // End of the phase: true (percent 100) unless 100 was the last report.
  bool Finish(uint16_t& percent) {
    if (last_ == 100) return false;
    last_ = 100;
    percent = 100;
    return true;
  }
  int32_t LastPercent() const { return last_; }

 private:
  int32_t step_;
  int32_t last_ = 0;
};

}  // namespace zeprim
