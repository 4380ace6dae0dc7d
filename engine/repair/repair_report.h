// TRepairReport: the findings of one verification or repair pass. Every
// finding is one log line through the cursor's log callback: the
// verification text, or in repair mode the same text with its repair
// ending (", error fixed" unless the finding says otherwise). It counts the
// findings so that each check can tell its own verdict and the pass its
// result, and it carries the pass's stepped progress. Owned by the running
// pass; one thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/core/table_work_outcome.h"
#include "support/stepped_progress.h"

namespace zeprim {

class TDataCursor;

class TRepairReport {
 public:
  TRepairReport(TDataCursor& cursor, bool verifyOnly, int32_t progressStep);

  bool VerifyOnly() const { return verifyOnly_; }
  bool Repairing() const { return !verifyOnly_; }
  TDataCursor& Cursor() const { return cursor_; }

  // A finding: text, or text + repairEnding when repairing.
  void Finding(const std::string& text, const std::string& repairEnding = ", error fixed");
  // A finding the repair cannot fix: text, or text + ", error cannot be fixed".
  void Unfixable(const std::string& text);
  // A line that is no finding (start, end, rebuild notes).
  void Line(const std::string& text);
  // Counts a finding that logs its own line.
  void Count() { ++findings_; }
  uint32_t Findings() const { return findings_; }
  // The records a finding of the record pass changed, and those deleted.
  void CountMended() { ++mended_; }
  void CountDeleted() { ++deleted_; }
  // A field renamed by the header check.
  void Renamed(const std::string& from, const std::string& to, TRenameReason reason) {
    renamed_.push_back({from, to, reason});
  }
  // Adds this pass's counts and renames to an outcome.
  void AddTo(TTableWorkOutcome& outcome) const;

  // "Verifying ..." or "Repairing ..." with the given rest of the text.
  std::string Step(const std::string& rest) const;

  // Stepped progress of one phase.
  void PhaseStart() { progress_.Restart(); }
  void PhaseItem(const std::string& step, int64_t i, int64_t n);
  void PhaseEnd(const std::string& step);
  void Progress(const std::string& step, uint16_t percent);

 private:
  TDataCursor& cursor_;
  bool verifyOnly_;
  uint32_t findings_ = 0;
  uint32_t unfixable_ = 0;
  uint32_t mended_ = 0;
  uint32_t deleted_ = 0;
  std::vector<TFieldRename> renamed_;
  TSteppedProgress progress_;
};

}  // namespace zeprim
