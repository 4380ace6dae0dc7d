// Verification and repair of a whole table: the cursor's RepairTable. It
// checks the headers of the data, index and BLOB files, the text-index
// settings, every physical record (identifiers, the chain of deleted
// records, hashes, index entries, automatic increments, BLOB references
// and chains), the structure of every index tree and the header counters;
// it rebuilds the indexes when they do not match the records (or when
// asked) and reports every finding as a log line through the cursor. In
// verification nothing is written; in repair the findings are fixed.
//
// Works on a closed, exclusive cursor, which it opens in repair mode and
// closes again on every path. Runs on the caller's thread.
#pragma once

namespace zeprim {

class TDataCursor;

// What a run of RunTableRepair does; every option is off by default (a
// repair that rebuilds the indexes only when they do not match).
struct TTableRepairOptions {
  bool VerifyOnly = false;         // report only, write nothing
  bool StampBlobIds = false;       // BLOB blocks take their record's BLOB identifier
  bool ProgressWanted = false;     // only matters for a server
  bool LogWanted = false;          // only matters for a server
  bool ForceIndexRebuild = false;  // rebuild the indexes even when they match
  // The pass's counts and renames are added to the cursor's Outcome
  // (the upgrade's repair); otherwise the Outcome starts afresh.
  bool AddToOutcome = false;
};

// RepairTable of the cursor: true when nothing wrong was found.
// Preconditions raise before anything is opened: 10031 for an open cursor,
// 10253 without the exclusive flag and, for a repair, 11013 with the
// read-only flag.
bool RunTableRepair(TDataCursor& cursor, const TTableRepairOptions& options);

}  // namespace zeprim
