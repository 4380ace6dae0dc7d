#include "tools/sqlite_export.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <set>
#include <stdexcept>

#include <sqlite3.h>

#include "components/typed_table_reader.h"
#include "support/field_types.h"
#include "support/file_names.h"
#include "tools/shared/sqlite_mapping.h"
#include "tools/tool_common.h"

namespace zeprim::tool {

namespace fs = std::filesystem;
using sqlmap::ExportName;
using sqlmap::Quoted;

namespace {

// The column that keeps the record identifier. The engine reserves the name
// for its pseudo field, so no field of a current table carries it.
constexpr const char* kRecordIDColumn = "RecordID";
constexpr uint16_t kRecordIDFieldNumber = 65535;

struct TExportTable {
  std::string Folder;
  TInspectedTable Info;
  std::string SqlName;  // the table's name in the SQLite database
};

// Ctrl-C (or SIGTERM) during an export: the partial file is removed and
// nothing is written.
volatile sig_atomic_t gStop = 0;
void OnStop(int) { gStop = 1; }
struct TExportInterrupted {};

// The terminal's columns on standard error (80 when it does not say).
size_t TerminalColumns() {
  winsize ws{};
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

const char* ColumnType(const TInspectedField& f) {
  return sqlmap::ColumnType(ValueKindOfField(f.Type, f.SubType));
}

// A SQLite connection closed on every path.
class TDatabase {
 public:
  explicit TDatabase(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK)
      throw std::runtime_error("cannot create " + path + ": " + Error());
  }
  ~TDatabase() { sqlite3_close(db_); }
  sqlite3* Handle() const { return db_; }
  std::string Error() const { return db_ ? sqlite3_errmsg(db_) : "out of memory"; }
  void Exec(const std::string& sql) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
      std::string text = message ? message : Error();
      sqlite3_free(message);
      throw std::runtime_error(text + " (" + sql.substr(0, 200) + ")");
    }
  }

 private:
  sqlite3* db_ = nullptr;
};

struct TStatementDeleter {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using TStatement = std::unique_ptr<sqlite3_stmt, TStatementDeleter>;

// used: the folded names the database holds so far (the tables' and the
// indexes'); the indexes' names are added.
void ExportTable(TDatabase& db, const TExportTable& table,
                 const std::vector<std::string>& passwords, const std::string& place, bool progress,
                 TValueWarnings& warnings, std::set<std::string>& used) {
  const TInspectedTable& t = table.Info;
  for (const TInspectedField& f : t.Fields)
    if (SameName(f.Name, kRecordIDColumn))
      throw std::runtime_error("a field is named " + f.Name +
                               ", the column that keeps the record identifier");
  std::string create = "CREATE TABLE " + Quoted(table.SqlName) + " (" + Quoted(kRecordIDColumn) +
                       " INTEGER PRIMARY KEY";
  std::string insert = "INSERT INTO " + Quoted(table.SqlName) + " VALUES (?";
  for (const TInspectedField& f : t.Fields) {
    create += ", " + Quoted(f.Name) + " " + ColumnType(f);
    insert += ", ?";
  }
  db.Exec(create + ")");
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db.Handle(), (insert + ")").c_str(), -1, &raw, nullptr) != SQLITE_OK)
    throw std::runtime_error(db.Error());
  TStatement statement(raw);

  const int64_t expected = std::max<int64_t>(1, t.RecordCount);
  int64_t done = 0;
  int lastPercent = -1;
  TTypedTableReader reader(table.Folder, t.Name, TPasswordSource{passwords});
  sqlite3_stmt* s = statement.get();
  sqlmap::TSqlValue value;
  while (reader.Next()) {
    const TTypedRecord& r = reader.Record();
    sqlite3_reset(s);
    sqlite3_bind_int64(s, 1, r.RecordID);
    for (size_t i = 0; i < r.Values.size(); ++i) {
      const int at = static_cast<int>(i) + 2;
      if (!sqlmap::ToSqlValue(r.Values[i], value))
        warnings.Value(r.RecordNo, t.Fields[i].Name, r.Values[i].Bytes);
      // Texts and bytes of the record's buffers stay until the next record;
      // the others live in value until the next bind: copied.
      const bool inRecord = value.Bytes.data() != value.Room;
      switch (value.Kind) {
        case sqlmap::TSqlValue::kNull:
          sqlite3_bind_null(s, at);
          break;
        case sqlmap::TSqlValue::kInteger:
          sqlite3_bind_int64(s, at, value.Integer);
          break;
        case sqlmap::TSqlValue::kReal:
          sqlite3_bind_double(s, at, value.Real);
          break;
        case sqlmap::TSqlValue::kText:
          sqlite3_bind_text64(s, at, value.Bytes.data(), value.Bytes.size(),
                              inRecord ? SQLITE_STATIC : SQLITE_TRANSIENT, SQLITE_UTF8);
          break;
        case sqlmap::TSqlValue::kBlob:
          sqlite3_bind_blob64(s, at, value.Bytes.data(), value.Bytes.size(), SQLITE_STATIC);
          break;
      }
    }
    if (sqlite3_step(s) != SQLITE_DONE)
      throw std::runtime_error("record " + std::to_string(r.RecordNo) + ": " + db.Error());
    if (gStop) throw TExportInterrupted{};
    ++done;
    int percent = static_cast<int>(std::min<int64_t>(100, done * 100 / expected));
    if (progress && percent != lastPercent) {
      lastPercent = percent;
      // One line that fits the terminal: the name is cut to the room left.
      const size_t columns = TerminalColumns() - 1;
      const size_t fixed = std::string("exporting  () 100%").size() + place.size();
      const std::string name = FitText(table.SqlName, columns > fixed + 4 ? columns - fixed : 4);
      std::fprintf(stderr, "\r\033[Kexporting %s (%s) %3d%%", name.c_str(), place.c_str(), percent);
      std::fflush(stderr);
    }
  }
  sqlite3_reset(s);
  sqlite3_clear_bindings(s);
  if (progress) std::fprintf(stderr, "\r\033[K");

  // Secondary indexes (and the primary index as a unique one); the text
  // index has no SQLite counterpart.
  for (const TInspectedIndex& x : t.Indexes) {
    if (x.TextIndex || x.Fields.empty()) continue;
    if (x.Fields.size() == 1 && x.Fields[0] == kRecordIDFieldNumber) continue;
    std::string columns;
    for (uint16_t number : x.Fields) {
      std::string column;
      bool text = false;
      if (number == kRecordIDFieldNumber) {
        column = kRecordIDColumn;
      } else {
        for (const TInspectedField& f : t.Fields)
          if (f.Number == number) {
            column = f.Name;
            text = f.Type == kFieldTypeString;
          }
      }
      if (column.empty())
        throw std::runtime_error("index " + (x.Name.empty() ? "(primary)" : x.Name) +
                                 " names field number " + std::to_string(number) +
                                 ", which the table does not have");
      columns += (columns.empty() ? "" : ", ") + Quoted(column) +
                 (x.CaseInsensitive && text ? " COLLATE NOCASE" : "") +
                 (x.Descending ? " DESC" : "");
    }
    const std::string name =
        ExportName(table.SqlName + "_" + (x.Name.empty() ? std::string("primary") : x.Name), used);
    db.Exec(std::string("CREATE ") + (x.Unique ? "UNIQUE " : "") + "INDEX " + Quoted(name) +
            " ON " + Quoted(table.SqlName) + " (" + columns + ")");
  }
  if (!progress)
    std::fprintf(stderr, "exported %s: %lld records\n", table.SqlName.c_str(),
                 static_cast<long long>(done));
}

}  // namespace

int RunExport(const std::vector<std::string>& args, const TExportOptions& options,
              const std::vector<std::string>& passwords) {
  std::error_code ec;
  const fs::path out(options.Out);
  if (fs::is_directory(out, ec)) {
    std::fprintf(stderr, "zeprim: --sqlite %s is a folder; name the file to write\n",
                 options.Out.c_str());
    return 2;
  }
  if (fs::exists(out, ec) && !options.Force) {
    std::fprintf(stderr, "zeprim: --sqlite %s exists; give --force to replace it\n",
                 options.Out.c_str());
    return 2;
  }
  fs::path parent = out.has_parent_path() ? out.parent_path() : fs::path(".");
  if (!fs::is_directory(parent, ec)) {
    std::fprintf(stderr, "zeprim: --sqlite %s: the folder %s does not exist\n", options.Out.c_str(),
                 parent.c_str());
    return 2;
  }

  // Everything is looked at before the first write.
  std::vector<TExportTable> tables;
  TPasswordSource source{passwords};
  for (const std::string& arg : args) {
    if (fs::is_directory(arg, ec)) {
      std::vector<std::string> names = TablesOfFolder(arg);
      if (names.empty()) {
        std::fprintf(stderr, "zeprim: %s holds no tables (no *.dat files)\n", arg.c_str());
        return 2;
      }
      for (const std::string& n : names)
        tables.push_back({arg, InspectTableUtf8(arg, n, source), std::string()});
      continue;
    }
    std::optional<TTableArg> ta = ParseTableArg(arg);
    if (!ta || ta->DataFile.empty()) {
      std::fprintf(stderr, "zeprim: %s: no such table or folder\n", arg.c_str());
      return 2;
    }
    tables.push_back({ta->Folder, InspectTableUtf8(ta->Folder, ta->Name, source), std::string()});
  }
  // The tables' names first, in the order given, then the indexes' as they
  // are made.
  std::set<std::string> used;
  for (TExportTable& e : tables) e.SqlName = ExportName(e.Info.Name, used);
  int refused = 0;
  for (const TExportTable& e : tables) {
    const TInspectedTable& t = e.Info;
    std::string why = EarlierFormatMessage(t);
    if (why.empty() && t.Encrypted && !t.PasswordAtHand)
      why = "encrypted and no password given fits it (one password a line in --password-file FILE)";
    if (why.empty() && !t.Problems.empty())
      why = t.Problems.front() + "; run `zeprim verify` on it";
    if (why.empty() && t.Version != 6) why = "not a table of a known version";
    if (!why.empty()) {
      std::fprintf(stderr, "zeprim: %s: %s\n", t.Name.c_str(), why.c_str());
      ++refused;
    }
  }
  if (refused) {
    std::fprintf(stderr, "zeprim: nothing exported; %s is not written\n", options.Out.c_str());
    return 1;
  }

  const fs::path temporary =
      parent / ("." + out.filename().string() + ".partial-" + std::to_string(getpid()));
  // Until the file is complete, Ctrl-C and SIGTERM only ask the export to
  // stop: it removes the partial file.
  gStop = 0;
  struct sigaction stop {
  }, oldInt{}, oldTerm{};
  stop.sa_handler = OnStop;
  sigemptyset(&stop.sa_mask);
  sigaction(SIGINT, &stop, &oldInt);
  sigaction(SIGTERM, &stop, &oldTerm);
  struct TRestore {
    struct sigaction Int, Term;
    ~TRestore() {
      sigaction(SIGINT, &Int, nullptr);
      sigaction(SIGTERM, &Term, nullptr);
    }
  } restore{oldInt, oldTerm};
  fs::remove(temporary, ec);
  std::string current;
  size_t unreadable = 0;  // values written as NULL because they cannot be read
  try {
    {
      TDatabase db(temporary.string());
      // No rollback journal: a failed export removes the whole file, which
      // is renamed into place only when complete and checked. The commit
      // still flushes the file before the rename.
      // Large pages: fewer page reads and writes while the rows go in and
      // the indexes are sorted (about a tenth of the export's time).
      db.Exec("PRAGMA page_size=16384");
      db.Exec("PRAGMA journal_mode=OFF");
      db.Exec("PRAGMA locking_mode=EXCLUSIVE");
      db.Exec("BEGIN");
      for (size_t i = 0; i < tables.size(); ++i) {
        current = tables[i].Info.Name;
        TValueWarnings warnings(tables[i].Info.Name, "exported as NULL");
        ExportTable(db, tables[i], passwords,
                    std::to_string(i + 1) + "/" + std::to_string(tables.size()), options.Progress,
                    warnings, used);
        warnings.Finish();
        unreadable += warnings.Count();
      }
      current.clear();
      db.Exec("COMMIT");
      sqlite3_stmt* raw = nullptr;
      std::string check;
      // The structure of every page and b-tree; the full integrity check
      // would also look up every row in every index SQLite has just built,
      // which took a third of the export's time.
      if (sqlite3_prepare_v2(db.Handle(), "PRAGMA quick_check", -1, &raw, nullptr) == SQLITE_OK) {
        TStatement s(raw);
        if (sqlite3_step(raw) == SQLITE_ROW)
          check = reinterpret_cast<const char*>(sqlite3_column_text(raw, 0));
      }
      if (check != "ok") throw std::runtime_error("integrity check of the export: " + check);
    }
    if (gStop) throw TExportInterrupted{};
    fs::rename(temporary, out);
  } catch (const TExportInterrupted&) {
    if (options.Progress) std::fprintf(stderr, "\n");
    fs::remove(temporary, ec);
    std::fprintf(stderr, "zeprim: interrupted; %s is not written\n", options.Out.c_str());
    return 130;
  } catch (const std::exception& e) {
    if (options.Progress) std::fprintf(stderr, "\n");
    fs::remove(temporary, ec);
    std::fprintf(stderr, "zeprim: %s%s%s; %s is not written\n", current.c_str(),
                 current.empty() ? "" : ": ", e.what(), options.Out.c_str());
    return current.empty() ? 2 : 1;
  }
  std::fprintf(stderr, "wrote %s: %zu tables\n", options.Out.c_str(), tables.size());
  if (unreadable > 0) {
    std::fprintf(stderr, "zeprim: %zu values could not be read and are NULL in %s\n", unreadable,
                 options.Out.c_str());
    return 1;
  }
  return 0;
}

}  // namespace zeprim::tool
