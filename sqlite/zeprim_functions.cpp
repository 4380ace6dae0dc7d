// The maintenance of tables as SQL: table-valued functions over a closed
// table named as 'folder/TABLE' (an optional second argument names a
// password file):
//   zeprim_verify(t)   one row per log line of the verification (fixed 0)
//   zeprim_repair(t)   one row per log line of the repair (fixed 1 for a
//                      finding it mended) and a closing count
//   zeprim_upgrade(t)  one row per log line of the upgrade
//   zeprim_info(t)     one row per field and per index
#include <filesystem>

#include "sqlite/zeprim_vtab.h"

namespace zeprim::sqlext {

namespace {

// The four kinds of work share one module; each registered function name is bound to one of them.
enum class TWork : uint8_t { kVerify, kRepair, kUpgrade, kInfo };

// One per registered name, handed to SQLite as the module's client data; the destructor given at
// registration deletes it.
struct TFunction {
  TConnection* Conn;
  TWork Work;
};

// The rows every function gives: a few text or integer columns.
using TRow = std::vector<std::optional<std::string>>;

// Columns also fixes where the hidden arguments sit: target is column Columns and passwords the
// column after it.
struct TFunctionTable : sqlite3_vtab {
  TFunction* Function = nullptr;
  size_t Columns = 0;  // visible columns; the arguments follow, hidden
};

// Filter computes every row at once; At is the index of the current row, and Eof holds once it
// reaches the row count.
struct TFunctionCursor : sqlite3_vtab_cursor {
  std::vector<TRow> Rows;
  size_t At = 0;
};

// Verify and upgrade fall to the default and share the repair schema; only info has its own
// columns. The HIDDEN columns are what make the table arguments of a table-valued function.
const char* SchemaOf(TWork w) {
  switch (w) {
    case TWork::kInfo:
      return "CREATE TABLE x(kind TEXT, name TEXT, type TEXT, size INTEGER, detail TEXT, "
             "target HIDDEN, passwords HIDDEN)";
    case TWork::kRepair:
      return "CREATE TABLE x(line TEXT, fixed INTEGER, target HIDDEN, passwords HIDDEN)";
    default:
      return "CREATE TABLE x(line TEXT, fixed INTEGER, target HIDDEN, passwords HIDDEN)";
  }
}

int Connect(sqlite3* db, void* aux, int, const char* const*, sqlite3_vtab** out, char**) {
  auto* f = static_cast<TFunction*>(aux);
  if (int rc = sqlite3_declare_vtab(db, SchemaOf(f->Work)); rc != SQLITE_OK) return rc;
  auto* t = new TFunctionTable();
  t->Function = f;
  // The visible columns are kind, name, type, size and detail for info, and line and fixed for the
  // others.
  t->Columns = f->Work == TWork::kInfo ? 5 : 2;
  *out = t;
  return SQLITE_OK;
}

int Disconnect(sqlite3_vtab* v) {
  delete static_cast<TFunctionTable*>(v);
  return SQLITE_OK;
}

// The table argument is required, the password file optional; both by
// equality only.
int BestIndex(sqlite3_vtab* v, sqlite3_index_info* info) {
  const auto* t = static_cast<TFunctionTable*>(v);
  // For info the target is column 5 and passwords column 6; for the other three they are 2 and 3.
  const int target = static_cast<int>(t->Columns), passwords = target + 1;
  int mask = 0, next = 1;
  // Pass 0 looks for the target and pass 1 for the password file, so that when both are given the
  // target is argv[0] and the password file argv[1] in Filter.
  for (int pass = 0; pass < 2; ++pass)
    for (int i = 0; i < info->nConstraint; ++i) {
      const auto& c = info->aConstraint[i];
      const int wanted = pass == 0 ? target : passwords;
      if (c.iColumn != wanted || c.op != SQLITE_INDEX_CONSTRAINT_EQ) continue;
      if (!c.usable) return SQLITE_CONSTRAINT;  // try another order
      info->aConstraintUsage[i].argvIndex = next++;
      info->aConstraintUsage[i].omit = 1;
      // Bit 0 marks the target and bit 1 the password file; idxNum hands this mask to Filter.
      mask |= 1 << pass;
      break;
    }
  // Without the table argument there is nothing to run, so the plan is refused with an example of
  // the call.
  if (!(mask & 1)) {
    sqlite3_free(v->zErrMsg);
    v->zErrMsg = sqlite3_mprintf("name the table: SELECT * FROM zeprim_verify('baza/ORDERS')");
    return SQLITE_ERROR;
  }
  info->idxNum = mask;
  // A fixed cost: this module offers one plan only, so the value only weighs it against other
  // tables in a join.
  info->estimatedCost = 1000;
  return SQLITE_OK;
}

int Open(sqlite3_vtab*, sqlite3_vtab_cursor** out) {
  *out = new TFunctionCursor();
  return SQLITE_OK;
}

int Close(sqlite3_vtab_cursor* c) {
  delete static_cast<TFunctionCursor*>(c);
  return SQLITE_OK;
}

// The name is looked up by the field type's numeric value; values past the end of the list give
// UNKNOWN.
const char* TypeName(TFieldType t) {
  static const char* const names[] = {
      "UNKNOWN",   "STRING",   "FIXEDCHAR", "WIDESTRING", "GUID",  "SMALLINT", "INTEGER", "WORD",
      "AUTOINC",   "LARGEINT", "BOOLEAN",   "FLOAT",      "MONEY", "DECIMAL",  "DATE",    "TIME",
      "TIMESTAMP", "BYTES",    "VARBYTES",  "BLOB",       "MEMO",  "GRAPHIC"};
  return t < sizeof names / sizeof *names ? names[t] : "UNKNOWN";
}

// Opens the table read-only in the connection's session and adds one row per field, then one per
// index, closing the table at the end.
void InfoRows(TConnection& conn, const std::string& folder, const std::string& name,
              std::vector<TRow>& rows) {
  TZEPRIMTable t;
  t.SetSessionName(conn.Session.GetSessionName());
  t.SetDatabaseName(folder);
  t.SetTableName(name);
  t.SetReadOnly(true);
  t.Open();
  for (size_t i = 0; i < t.FieldCount(); ++i) {
    TField& f = t.Fields(i);
    std::string detail = f.Required() ? "required" : "";
    // Details are joined with ", ": a required decimal field of scale 2 gets "required, scale 2".
    if (f.DataType() == ftBCD)
      detail += (detail.empty() ? "" : ", ") + std::string("scale ") + std::to_string(f.Scale());
    rows.push_back(
        {"field", f.FieldName(), TypeName(f.DataType()), std::to_string(f.Size()), detail});
  }
  for (const TIndexDef& x : t.IndexDefinitions()) {
    std::string detail = x.Primary ? "primary" : x.Unique ? "unique" : "";
    if (x.CaseInsensitive) detail += (detail.empty() ? "" : ", ") + std::string("case-insensitive");
    if (!x.DescFields.empty())
      detail += (detail.empty() ? "" : ", ") + std::string("descending ") + x.DescFields;
    // Index rows leave type and size NULL, name the primary index "(primary)" and put the details
    // after the field list, as in "Id (primary)".
    rows.push_back({"index", x.Name.empty() ? std::string("(primary)") : x.Name, std::nullopt,
                    std::nullopt, x.Fields + (detail.empty() ? "" : " (" + detail + ")")});
  }
  t.Close();
}

int Filter(sqlite3_vtab_cursor* cur, int mask, const char*, int argc, sqlite3_value** argv) {
  auto* c = static_cast<TFunctionCursor*>(cur);
  auto* t = static_cast<TFunctionTable*>(cur->pVtab);
  TConnection& conn = *t->Function->Conn;
  // A cursor can be filtered again with other arguments, so the rows of the last run are dropped
  // first.
  c->Rows.clear();
  c->At = 0;
  // argv[0] is the target because BestIndex gave the target constraint argvIndex 1.
  const char* arg = argc > 0 ? reinterpret_cast<const char*>(sqlite3_value_text(argv[0])) : nullptr;
  const std::string target = arg ? arg : "";
  // The last slash separates folder and table: "baza/ORDERS" gives the folder "baza" and the name
  // ORDERS; with no slash the folder is "." and the whole text is the name.
  const size_t slash = target.find_last_of('/');
  const std::string folder =
      AbsoluteFolder(slash == std::string::npos ? std::string(".") : target.substr(0, slash));
  const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
  auto fail = [&](const std::string& text) {
    sqlite3_free(cur->pVtab->zErrMsg);
    cur->pVtab->zErrMsg = sqlite3_mprintf("%s", text.c_str());
    return SQLITE_ERROR;
  };
  if (folder.empty()) return fail("zeprim: " + target + ": no such folder");
  // The table must exist as a .dat file in the folder, spelled with the name as given.
  if (name.empty() || !std::filesystem::exists(folder + "/" + name + ".dat"))
    return fail("zeprim: " + target + ": no such table (name it as 'folder/TABLE')");
  // The password file is read only when BestIndex used the passwords constraint; its passwords
  // join the connection's session and stay there for later calls.
  if ((mask & 2) && argc > 1) {
    const char* file = reinterpret_cast<const char*>(sqlite3_value_text(argv[1]));
    if (std::string why = AddPasswordFile(conn, file ? file : ""); !why.empty())
      return fail("zeprim: " + why);
  }
  try {
    const TWork work = t->Function->Work;
    if (work == TWork::kInfo) {
      InfoRows(conn, folder, name, c->Rows);
      return SQLITE_OK;
    }
    TZEPRIMTable table;
    table.SetSessionName(conn.Session.GetSessionName());
    table.SetDatabaseName(folder);
    table.SetTableName(name);
    // The fixed column is 1 on every repair line and 0 on every verify or upgrade line.
    const std::string fixed = work == TWork::kRepair ? "1" : "0";
    // Each log line the engine reports becomes one row, in the order reported.
    auto log = [&](TComponent*, const std::string& line) { c->Rows.push_back({line, fixed}); };
    switch (work) {
      case TWork::kVerify:
        table.OnVerifyLog = log;
        if (table.VerifyTable() && c->Rows.empty()) {
          // Nothing found: no rows.
        }
        break;
      case TWork::kRepair:
        table.OnRepairLog = log;
        table.RepairTable();
        break;
      default:
        table.OnUpgradeLog = log;
        table.UpgradeTable();
        break;
    }
  } catch (...) {
    // ExplainException rethrows the exception being handled to build the message; only the message
    // is used here, and the result is SQLITE_ERROR.
    std::string message;
    ExplainException(target, message);
    return fail(message);
  }
  return SQLITE_OK;
}

int Next(sqlite3_vtab_cursor* cur) {
  ++static_cast<TFunctionCursor*>(cur)->At;
  return SQLITE_OK;
}

int Eof(sqlite3_vtab_cursor* cur) {
  auto* c = static_cast<TFunctionCursor*>(cur);
  return c->At >= c->Rows.size();
}

int Column(sqlite3_vtab_cursor* cur, sqlite3_context* ctx, int i) {
  auto* c = static_cast<TFunctionCursor*>(cur);
  // Rows hold only the visible columns, so reading a hidden argument column, or a NULL cell of an
  // index row, gives NULL.
  const TRow& row = c->Rows[c->At];
  if (static_cast<size_t>(i) >= row.size() || !row[i]) {
    sqlite3_result_null(ctx);
    return SQLITE_OK;
  }
  const std::string& v = *row[i];
  // Integer columns: fixed and size.
  const auto* t = static_cast<TFunctionTable*>(cur->pVtab);
  // The integer columns are size (3) for info and fixed (1) for the others; their texts are turned
  // back into integers.
  const bool integer = t->Function->Work == TWork::kInfo ? i == 3 : i == 1;
  if (integer)
    sqlite3_result_int64(ctx, std::stoll(v));
  else
    sqlite3_result_text(ctx, v.c_str(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  return SQLITE_OK;
}

int Rowid(sqlite3_vtab_cursor* cur, sqlite3_int64* out) {
  *out = static_cast<sqlite3_int64>(static_cast<TFunctionCursor*>(cur)->At + 1);
  return SQLITE_OK;
}

// xCreate is null, so each function is an eponymous-only virtual table: it is used by its name and
// cannot be made with CREATE VIRTUAL TABLE.
sqlite3_module gFunctionModule = {
    0,       nullptr, Connect, BestIndex, Disconnect, nullptr, Open,    Close,
    Filter,  Next,    Eof,     Column,    Rowid,      nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr,   nullptr,    nullptr, nullptr, nullptr,
};

}  // namespace

// Registers the four names on the connection, each with its own TFunction; a failing registration
// returns its code, leaving any names registered before it in place.
int RegisterMaintenanceFunctions(sqlite3* db, TConnection* conn) {
  static const std::pair<const char*, TWork> functions[] = {{"zeprim_verify", TWork::kVerify},
                                                            {"zeprim_repair", TWork::kRepair},
                                                            {"zeprim_upgrade", TWork::kUpgrade},
                                                            {"zeprim_info", TWork::kInfo}};
  for (const auto& [name, work] : functions) {
    auto* f = new TFunction{conn, work};
    const int rc = sqlite3_create_module_v2(db, name, &gFunctionModule, f,
                                            [](void* p) { delete static_cast<TFunction*>(p); });
    if (rc != SQLITE_OK) return rc;
  }
  return SQLITE_OK;
}

}  // namespace zeprim::sqlext
