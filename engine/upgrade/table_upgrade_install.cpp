// Hands the upgrade procedure to the cursor, which lives a layer below.

#include "engine/core/data_cursor.h"
#include "engine/upgrade/table_upgrade.h"

namespace zeprim {

void InstallTableUpgrade() { TDataCursor::SetUpgradeProcedure(&RunTableUpgrade); }

}  // namespace zeprim
