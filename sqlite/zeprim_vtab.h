// The SQL extension's shared pieces: what one SQLite connection holds for
// the module (its engine session and passwords), the table module
// "zeprim" that makes a table an SQL table in place, and the table-valued
// maintenance functions. Every object here belongs to one SQLite
// connection and is used from the thread that uses the connection.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "components/zeprimtb.h"
#include "sqlite/sqlite_api.h"

namespace zeprim::sqlext {

// One per SQLite connection: the session its tables open through.
struct TConnection {
  TConnection();
  ~TConnection();
  TZEPRIMSession Session;
};

// Registers the module "zeprim" on db (the connection owns conn).
int RegisterTableModule(sqlite3* db, TConnection* conn);
// Registers zeprim_verify, zeprim_repair, zeprim_upgrade and zeprim_info.
int RegisterMaintenanceFunctions(sqlite3* db, TConnection* conn);

// Reads a password file (one password a line) into the session; an error
// text when it cannot be read (empty when done). The passwords are never
// shown.
std::string AddPasswordFile(TConnection& conn, const std::string& path);
// The folder as an absolute path ("" when it is no folder).
std::string AbsoluteFolder(const std::string& folder);
// The text of what an engine call threw, and the SQLite code it maps to:
// SQLITE_CONSTRAINT for key violations and failed checks, SQLITE_BUSY for
// locks held by others, SQLITE_ERROR otherwise. table names the table in
// messages about passwords and earlier formats.
int ExplainException(const std::string& table, std::string& message);

}  // namespace zeprim::sqlext
