// The table upgrade of a cursor's closed table.
//
// This first form checks the preconditions and that the table's data file
// is there; the conversion of the earlier formats replaces its body.

#include "engine/core/table_upgrade.h"

#include "engine/core/data_cursor.h"
#include "engine/core/data_directory.h"
#include "engine/core/engine_error.h"
#include "platform/folder_search.h"

namespace zeprim {

void RunTableUpgrade(TDataCursor& cursor, bool progressWanted, bool /*logWanted*/) {
  TDataDirectory* db = cursor.Database();
  if (cursor.ReadOnly)
    RaiseTableError(ZEPRIM_OSEACCES, db->GetErrorDatabaseName(), cursor.ErrorTableName());
  if (ListFolder(db->Path(), cursor.TableName() + ".dat").empty())
    RaiseTableError(ZEPRIM_OSENOENT, db->GetErrorDatabaseName(), cursor.ErrorTableName());
  if (progressWanted) cursor.Progress("Upgrading table", 100);
}

}  // namespace zeprim
