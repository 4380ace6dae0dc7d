// libzeprim_sqlite.so: the loadable SQLite extension. Loading it on a
// connection registers the table module "zeprim", the function
// zeprim_attach(folder [, password file]) that makes one SQL table of the
// module per table of the folder, and the maintenance functions. Each
// connection has an engine session of its own (its passwords stay there).
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include "sqlite/zeprim_vtab.h"
#include "tools/shared/sqlite_mapping.h"

SQLITE_EXTENSION_INIT1

namespace zeprim::sqlext {

namespace fs = std::filesystem;

namespace {
std::atomic<int> gConnections{0};
}  // namespace

TConnection::TConnection() {
  Session.SetSessionName("zeprim_sqlite_" + std::to_string(getpid()) + "_" +
                         std::to_string(++gConnections));
  Session.SetActive(true);
}

TConnection::~TConnection() {
  try {
    Session.SetActive(false);
  } catch (...) {
    // The tables are closed already; an engine that cannot end the session
    // ends it with the process.
  }
}

std::string AddPasswordFile(TConnection& conn, const std::string& path) {
  std::ifstream in(path);
  if (!in) return "cannot read the password file " + path;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) conn.Session.AddPassword(line);
  }
  return {};
}

std::string AbsoluteFolder(const std::string& folder) {
  std::error_code ec;
  if (folder.empty() || !fs::is_directory(folder, ec)) return {};
  fs::path p = fs::weakly_canonical(fs::absolute(folder, ec), ec);
  return ec ? std::string() : p.string();
}

int ExplainException(const std::string& table, std::string& message) {
  try {
    throw;
  } catch (const EZEPRIMEngineError& e) {
    message = e.what();
    switch (e.EngineCode) {
      case ZEPRIM_KEYVIOL:
      case ZEPRIM_MINVALERR:
      case ZEPRIM_MAXVALERR:
      case ZEPRIM_REQDERR:
        return SQLITE_CONSTRAINT;
      case ZEPRIM_LOCKED:
      case ZEPRIM_RECLOCKFAILED:
      case ZEPRIM_OSEACCES:
      case ZEPRIM_NEEDEXCLACCESS:
        return SQLITE_BUSY;
      case ZEPRIM_INVALIDPASSWORD:
        message = "zeprim: " + table +
                  ": the table is encrypted and no password given fits it; name a password "
                  "file (one password a line) as the last argument";
        return SQLITE_AUTH;
      case ZEPRIM_OLDVERSION:
        message = "zeprim: " + table +
                  ": a table of an earlier format; run `zeprim convert` first (" + message + ")";
        return SQLITE_ERROR;
      default:
        return SQLITE_ERROR;
    }
  } catch (const std::exception& e) {
    message = e.what();
  } catch (...) {
    message = "zeprim: " + table + ": unknown failure";
  }
  return SQLITE_ERROR;
}

namespace {

std::string SqlText(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

// zeprim_attach(folder [, password file]): one SQL table per table of the
// folder, named as the export names them; the tables already there (by
// name) stay. Returns the number of tables made.
void Attach(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  sqlite3* db = sqlite3_context_db_handle(ctx);
  const char* arg = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  const std::string folder = arg ? arg : "";
  if (AbsoluteFolder(folder).empty()) {
    sqlite3_result_error(ctx, ("zeprim_attach: no such folder: " + folder).c_str(), -1);
    return;
  }
  std::string passwords;
  if (argc > 1) {
    const char* p = reinterpret_cast<const char*>(sqlite3_value_text(argv[1]));
    passwords = p ? p : "";
  }
  std::vector<std::string> names;
  std::error_code ec;
  for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const std::string file = it->path().filename().string();
    if (!it->is_regular_file(ec) || file.size() < 5) continue;
    if (sqlmap::FoldedName(file.substr(file.size() - 4)) == ".dat")
      names.push_back(file.substr(0, file.size() - 4));
  }
  std::sort(names.begin(), names.end());
  std::set<std::string> used;
  int made = 0;
  for (const std::string& name : names) {
    const std::string sqlName = sqlmap::ExportName(name, used);
    std::string sql = "CREATE VIRTUAL TABLE IF NOT EXISTS " + sqlmap::Quoted(sqlName) +
                      " USING zeprim(" + SqlText(folder) + ", " + SqlText(name) +
                      (passwords.empty() ? "" : ", " + SqlText(passwords)) + ")";
    char* error = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
      std::string text = error ? error : sqlite3_errmsg(db);
      sqlite3_free(error);
      sqlite3_result_error(ctx, ("zeprim_attach: " + name + ": " + text).c_str(), -1);
      return;
    }
    ++made;
  }
  sqlite3_result_int(ctx, made);
}

}  // namespace

}  // namespace zeprim::sqlext

extern "C" int sqlite3_zeprimsqlite_init(sqlite3* db, char** error,
                                         const sqlite3_api_routines* api) {
  SQLITE_EXTENSION_INIT2(api);
  using namespace zeprim::sqlext;
  TConnection* conn = nullptr;
  try {
    conn = new TConnection();
  } catch (const std::exception& e) {
    *error = sqlite3_mprintf("zeprim: cannot start the engine: %s", e.what());
    return SQLITE_ERROR;
  }
  // The connection's session lives as long as zeprim_attach does: until
  // the connection closes.
  int rc = sqlite3_create_function_v2(
      db, "zeprim_attach", -1, SQLITE_UTF8, conn,
      [](sqlite3_context* ctx, int argc, sqlite3_value** argv) {
        if (argc < 1 || argc > 2) {
          sqlite3_result_error(ctx, "zeprim_attach(folder [, password file])", -1);
          return;
        }
        Attach(ctx, argc, argv);
      },
      nullptr, nullptr, [](void* p) { delete static_cast<TConnection*>(p); });
  if (rc == SQLITE_OK) rc = RegisterTableModule(db, conn);
  if (rc == SQLITE_OK) rc = RegisterMaintenanceFunctions(db, conn);
  return rc;
}
