// TTableWorkOutcome: what an upgrade, a verification or a repair of one table
// did, as data for the callers that report it (the conversion run, the
// tools, the window): the log lines say the same for people. Filled by the
// engine on the cursor that ran the operation; read after it returns. A
// plain value; the thread that runs the operation.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/field_checks.h"

namespace zeprim {

struct TFieldRename {
  std::string From;
  std::string To;
  TRenameReason Reason = TRenameReason::rrReserved;
};

struct TTableWorkOutcome {
  // The upgrade found the table current (or of a later release) and left it.
  bool AlreadyCurrent = false;
  bool LaterVersion = false;
  // Fields whose names changed, in the order they were met.
  std::vector<TFieldRename> Renamed;
  // Findings of the verification or repair (a repair fixed those it could).
  uint32_t Findings = 0;
  // Findings the repair logged as ", error cannot be fixed".
  uint32_t Unfixable = 0;
  // Records with at least one finding of the record pass (mended in a
  // repair), and records the repair deleted (their keys could not be
  // built or duplicated a unique key).
  uint32_t RecordsMended = 0;
  uint32_t RecordsDeleted = 0;

  void Clear() { *this = TTableWorkOutcome(); }
};

}  // namespace zeprim
