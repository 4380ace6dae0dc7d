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

// RepairTable(verifyOnly, stampBlobIds, progressWanted, logWanted,
// forceIndexRebuild) of the cursor: true when nothing wrong was found.
// Preconditions raise before anything is opened: 10031 for an open cursor,
// 10253 without the exclusive flag and, for a repair, 11013 with the
// read-only flag. progressWanted and logWanted only matter for a server.
bool RunTableRepair(TDataCursor& cursor, bool verifyOnly, bool stampBlobIds, bool progressWanted,
                    bool logWanted, bool forceIndexRebuild);

}  // namespace zeprim
