// Entry of the table upgrade: converts a cursor's closed table in place to
// the current table version. The cursor sits in a layer below this one and
// reaches the procedure through the hook that InstallTableUpgrade sets.
#pragma once

namespace zeprim {

class TDataCursor;

void RunTableUpgrade(TDataCursor& cursor, bool progressWanted, bool logWanted);

// Installs RunTableUpgrade as the cursors' upgrade procedure. Idempotent;
// any thread.
void InstallTableUpgrade();

}  // namespace zeprim
