// SQLite as a loadable extension sees it: every sqlite3_* call goes through
// the routines the loading program hands over (sqlite3ext.h), so the
// extension works with whichever SQLite library the shell or Python uses.
#pragma once

#include <sqlite3ext.h>

SQLITE_EXTENSION_INIT3
