/*
 * Counts findings and writes each through the cursor's log, adding the repair ending only when
 * repairing. Unfixable counts both as a finding and as unfixable. AddTo adds the counts and
 * renames onto an outcome. Progress is passed to the cursor only when the stepped progress reports
 * a new step.
 */
#include "engine/repair/repair_report.h"

#include "engine/core/data_cursor.h"

namespace zeprim {

TRepairReport::TRepairReport(TDataCursor& cursor, bool verifyOnly, int32_t progressStep)
    : cursor_(cursor), verifyOnly_(verifyOnly), progress_(progressStep) {}

void TRepairReport::Finding(const std::string& text, const std::string& repairEnding) {
  ++findings_;
  cursor_.Log(verifyOnly_ ? text : text + repairEnding);
}

void TRepairReport::Unfixable(const std::string& text) {
  ++unfixable_;
  Finding(text, ", error cannot be fixed");
}

void TRepairReport::AddTo(TTableWorkOutcome& outcome) const {
  outcome.Findings += findings_;
  outcome.Unfixable += unfixable_;
  outcome.RecordsMended += mended_;
  outcome.RecordsDeleted += deleted_;
  // Renames are appended after any already in the outcome, in the order they were found.
  outcome.Renamed.insert(outcome.Renamed.end(), renamed_.begin(), renamed_.end());
}

void TRepairReport::Line(const std::string& text) { cursor_.Log(text); }

std::string TRepairReport::Step(const std::string& rest) const {
  return (verifyOnly_ ? "Verifying " : "Repairing ") + rest;
}

void TRepairReport::PhaseItem(const std::string& step, int64_t i, int64_t n) {
  uint16_t percent = 0;
  // The cursor hears only percentages that the stepped progress reports as a new step.
  if (progress_.Item(i, n, percent)) cursor_.Progress(step, percent);
}

void TRepairReport::PhaseEnd(const std::string& step) {
  uint16_t percent = 0;
  if (progress_.Finish(percent)) cursor_.Progress(step, percent);
}

void TRepairReport::Progress(const std::string& step, uint16_t percent) {
  cursor_.Progress(step, percent);
}

}  // namespace zeprim
