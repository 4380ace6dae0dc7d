#include "engine/upgrade/upgrade_repair.h"

#include "engine/core/data_cursor.h"

namespace zeprim {

// The verification and repair pass is not part of the engine yet: the
// upgrade ends after its files are in place, and the table's indexes are
// rebuilt by the repair pass once it exists.
void RepairAfterUpgrade(TDataCursor& /*cursor*/, bool /*progressWanted*/, bool /*logWanted*/) {}

}  // namespace zeprim
