// The header check of a table's index file in the verification and repair
// pass: the free page chain head, every index definition of slots 0 to the
// secondary index count (names, the primary index's form, key fields, key
// length, field count, root pages) and the text index of slot 31. Findings
// are logged through the report; repair mode fixes the definitions in the
// open index file, removes the indexes whose keys cannot be built, and
// leaves page references to the rebuild that follows. Runs on the pass's
// thread with the table held exclusively.
#pragma once

namespace zeprim {

class TRepairReport;

// True when nothing was found (the indexes are usable so far).
bool CheckIndexFileHeader(TRepairReport& report);

}  // namespace zeprim
