#include "tools/sqlite_export.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include <sqlite3.h>

#include "components/typed_table_reader.h"
#include "support/field_types.h"
#include "support/file_names.h"
#include "tools/tool_common.h"

namespace zeprim::tool {

namespace fs = std::filesystem;

namespace {

// The column that keeps the record identifier. The engine reserves the name
// for its pseudo field, so no field of a current table carries it.
constexpr const char* kRecordIDColumn = "RecordID";
constexpr uint16_t kRecordIDFieldNumber = 65535;

struct TExportTable {
  std::string Folder;
  TInspectedTable Info;
};

std::string Quoted(const std::string& name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

const char* ColumnType(const TInspectedField& f) {
  switch (ValueKindOfField(f.Type, f.SubType)) {
    case TValueKind::kInteger:
    case TValueKind::kBoolean:
      return "INTEGER";
    case TValueKind::kFloat:
      return "REAL";
    case TValueKind::kBytes:
      return "BLOB";
    default:
      return "TEXT";  // strings, memos, dates and times, decimals
  }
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

void ExportTable(TDatabase& db, const TExportTable& table,
                 const std::vector<std::string>& passwords, const std::string& place, bool progress,
                 TValueWarnings& warnings) {
  const TInspectedTable& t = table.Info;
  for (const TInspectedField& f : t.Fields)
    if (SameName(f.Name, kRecordIDColumn))
      throw std::runtime_error("a field is named " + f.Name +
                               ", the column that keeps the record identifier");
  std::string create =
      "CREATE TABLE " + Quoted(t.Name) + " (" + Quoted(kRecordIDColumn) + " INTEGER PRIMARY KEY";
  std::string insert = "INSERT INTO " + Quoted(t.Name) + " VALUES (?";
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
  char text[kValueTextRoom];
  auto bindText = [&](int at, size_t n) {
    sqlite3_bind_text64(s, at, text, n, SQLITE_TRANSIENT, SQLITE_UTF8);
  };
  while (reader.Next()) {
    const TTypedRecord& r = reader.Record();
    sqlite3_reset(s);
    sqlite3_bind_int64(s, 1, r.RecordID);
    for (size_t i = 0; i < r.Values.size(); ++i) {
      const TTypedValue& v = r.Values[i];
      const int at = static_cast<int>(i) + 2;
      switch (v.Kind) {
        case TValueKind::kNull:
          sqlite3_bind_null(s, at);
          break;
        case TValueKind::kUnreadable:
          sqlite3_bind_null(s, at);
          warnings.Value(r.RecordNo, t.Fields[i].Name, v.Bytes);
          break;
        case TValueKind::kInteger:
        case TValueKind::kBoolean:
          sqlite3_bind_int64(s, at, v.Integer);
          break;
        case TValueKind::kFloat:
          // The stored double as it is; SQLite keeps infinities and turns
          // a NaN into NULL by itself.
          sqlite3_bind_double(s, at, v.Float);
          break;
        case TValueKind::kDecimal:
          bindText(at, FormatDecimal(v.Decimal, text));
          break;
        case TValueKind::kDate:
          bindText(at, FormatDate(static_cast<int32_t>(v.Integer), text));
          break;
        case TValueKind::kTime:
          bindText(at, FormatTime(static_cast<int32_t>(v.Integer), text));
          break;
        case TValueKind::kTimestamp:
          bindText(at, FormatTimestamp(static_cast<int32_t>(v.Integer), v.Msec, text));
          break;
        case TValueKind::kBytes:
          // The record's buffers stay until the next record: no copy.
          sqlite3_bind_blob64(s, at, v.Bytes.data(), v.Bytes.size(), SQLITE_STATIC);
          break;
        case TValueKind::kText:
          sqlite3_bind_text64(s, at, v.Bytes.data(), v.Bytes.size(), SQLITE_STATIC, SQLITE_UTF8);
          break;
      }
    }
    if (sqlite3_step(s) != SQLITE_DONE)
      throw std::runtime_error("record " + std::to_string(r.RecordNo) + ": " + db.Error());
    ++done;
    int percent = static_cast<int>(std::min<int64_t>(100, done * 100 / expected));
    if (progress && percent != lastPercent) {
      lastPercent = percent;
      std::fprintf(stderr, "\rexporting %s (%s) %3d%%", t.Name.c_str(), place.c_str(), percent);
      std::fflush(stderr);
    }
  }
  sqlite3_reset(s);
  sqlite3_clear_bindings(s);
  if (progress) std::fprintf(stderr, "\r%*s\r", 78, "");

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
    std::string name = t.Name + "_" + (x.Name.empty() ? std::string("primary") : x.Name);
    db.Exec(std::string("CREATE ") + (x.Unique ? "UNIQUE " : "") + "INDEX " + Quoted(name) +
            " ON " + Quoted(t.Name) + " (" + columns + ")");
  }
  if (!progress)
    std::fprintf(stderr, "exported %s: %lld records\n", t.Name.c_str(),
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
      for (const std::string& n : names) tables.push_back({arg, InspectTableUtf8(arg, n, source)});
      continue;
    }
    std::optional<TTableArg> ta = ParseTableArg(arg);
    if (!ta || ta->DataFile.empty()) {
      std::fprintf(stderr, "zeprim: %s: no such table or folder\n", arg.c_str());
      return 2;
    }
    tables.push_back({ta->Folder, InspectTableUtf8(ta->Folder, ta->Name, source)});
  }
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
                    warnings);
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
    fs::rename(temporary, out);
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
