#include "engine/upgrade/upgrade_repair.h"

#include "engine/core/data_cursor.h"
#include "engine/repair/table_repair.h"

namespace zeprim {

// Earlier tables carry no BLOB identifiers in their blocks (they are
// stamped now), their indexes are rebuilt whatever the checks find, and the
// counters the conversion leaves open are set.
void RepairAfterUpgrade(TDataCursor& cursor, bool progressWanted, bool logWanted) {
  RunTableRepair(cursor, {.StampBlobIds = true,
                          .ProgressWanted = progressWanted,
                          .LogWanted = logWanted,
                          .ForceIndexRebuild = true,
                          .AddToOutcome = true});
}

}  // namespace zeprim
