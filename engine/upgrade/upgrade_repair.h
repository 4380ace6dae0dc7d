// The repair pass that ends every upgrade: repair (not verify), BLOB
// identifiers stamped into the blocks, every index rebuilt, with the
// progress and log wishes the upgrade was given.
#pragma once

namespace zeprim {

class TDataCursor;

void RepairAfterUpgrade(TDataCursor& cursor, bool progressWanted, bool logWanted);

}  // namespace zeprim
