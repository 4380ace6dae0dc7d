/*
 * Exports the engine's tables into a PostgreSQL schema and proves that each one arrived.
 * RunPostgresExport inspects and vets every named table before connecting, and creates the schema,
 * the bookkeeping table and the collations once. It then decides per table whether to skip,
 * replace or refuse, and runs jobs on threads, each with its own connection, taking the next table
 * from a shared atomic index. Each table goes through TTableExport::Run in one transaction:
 * create, binary COPY with a running digest, Prove against the server's count and digest, an
 * optional CompareRows read-back, then Finish and COMMIT. Ctrl-C sets gStop, which jobs check
 * between records and statements.
 */
#include "tools/postgres_export.h"

#include <libpq-fe.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "components/typed_table_reader.h"
#include "platform/code_page.h"
#include "support/field_types.h"
#include "support/file_names.h"
#include "tools/pg_connection.h"
#include "tools/pg_schema.h"
#include "tools/pg_value_mapping.h"
#include "tools/tool_common.h"

namespace zeprim::tool {

namespace fs = std::filesystem;

namespace {

// Bytes of COPY data gathered before they are handed to libpq.
constexpr size_t kCopyChunk = 256 * 1024;
// Differences listed per table by --compare.
constexpr size_t kShownDifferences = 10;

// Set by Ctrl-C; every job stops at its next record and rolls back.
std::atomic<bool> gStop{false};

// Only sets the flag and restores the default handler; the jobs see the flag at their next check.
void OnExportInterrupt(int) {
  gStop = true;
  // A second Ctrl-C ends the program at once: the server rolls back what a
  // broken connection left open.
  std::signal(SIGINT, SIG_DFL);
}

// One table to export, gathered before any connection. Size and Mtime come from stat of the data
// file (Mtime in nanoseconds), and together with Source they decide whether a later run skips the
// table.
struct TExportTable {
  std::string Folder;
  TInspectedTable Info;
  std::string Source;  // the data file's absolute path
  int64_t Size = 0, Mtime = 0;
  bool Replace = false;  // drop a table of that name first
};

// What one table's export came to.
struct TTableOutcome {
  int Status = 0;                  // 0 done, 1 failed or differs, 130 interrupted
  std::vector<std::string> Lines;  // for standard output
  std::string Error;               // for standard error
  // Count of values exported as NULL because they could not be read.
  size_t Unreadable = 0;
};

// ---- one table ----------------------------------------------------------------

class TTableExport {
 public:
  // Holds only references, so the connection, options, table and passwords must outlive Run; one
  // object serves one table.
  TTableExport(TPgConnection& c, const TPostgresExportOptions& o, const TExportTable& e,
               const std::vector<std::string>& passwords, std::atomic<int64_t>& done)
      : c_(c), o_(o), e_(e), passwords_(passwords), done_(done) {}

  TTableOutcome Run();

 private:
  void Copy();
  void Prove();
  void CompareRows();
  void Finish();

  TPgConnection& c_;
  const TPostgresExportOptions& o_;
  const TExportTable& e_;
  const std::vector<std::string>& passwords_;
  std::atomic<int64_t>& done_;
  // Column 0 is the record ID and the record's values follow from column 1 on, so cols_[i + 1]
  // belongs to Values[i].
  std::vector<TColumn> cols_;
  std::string table_;  // quoted, with the schema
  int64_t records_ = 0;
  // Sum of the rows' signed 64-bit digests; 128 bits hold it without overflow for any row count
  // below 2^64.
  __int128 digest_ = 0;
  // Per column, whether any NULL or unreadable value was copied; handed to IndexSql.
  std::vector<bool> hasNull_;
  std::vector<int64_t> maxOf_;  // identity columns: the largest value copied
  std::vector<std::string> warnings_;
  TTableOutcome out_;
};

// Runs every step in one transaction so that a failure at any point keeps nothing: a thrown error
// or a nonzero Status rolls back. Warnings are printed only for a committed table.
TTableOutcome TTableExport::Run() {
  const TInspectedTable& t = e_.Info;
  cols_ = ColumnsOf(t);
  table_ = QualifiedName(c_, o_.Schema, t.Name);
  hasNull_.assign(cols_.size(), false);
  maxOf_.assign(cols_.size(), 0);
  bool open = false;
  try {
    c_.Exec("BEGIN");
    open = true;
    if (e_.Replace) c_.Exec("DROP TABLE IF EXISTS " + table_);
    c_.Exec(CreateTableSql(c_, o_.Schema, e_.Info, cols_, warnings_));
    Copy();
    // On Ctrl-C, Copy returns early after ending the copy with an error; this throw leads to the
    // rollback and status 130 below.
    if (gStop) throw std::runtime_error("interrupted");
    Prove();
    if (out_.Status == 0 && o_.Compare) CompareRows();
    // A count or digest mismatch, or differences found by CompareRows, set Status 1 without
    // throwing; the table is rolled back and the lines say why.
    if (out_.Status != 0) {
      c_.Exec("ROLLBACK");
      open = false;
      out_.Lines.push_back(t.Name + ": nothing of the table is kept in the server");
      return out_;
    }
    Finish();
    c_.Exec("COMMIT");
    open = false;
  } catch (const std::exception& ex) {
    // Rolls back only while the transaction is open; after COMMIT or the explicit ROLLBACK nothing
    // is left to undo.
    if (open) {
      try {
        c_.Exec("ROLLBACK");
      } catch (const std::exception&) {
        // A lost connection: the server rolls the transaction back itself.
      }
    }
    if (gStop) {
      out_.Status = 130;
      out_.Error = t.Name + ": interrupted; nothing of the table is kept";
      return out_;
    }
    out_.Status = 1;
    out_.Error = t.Name + ": " + ex.what() + "; nothing of the table is kept in the server";
    return out_;
  }
  for (const std::string& w : warnings_)
    std::fprintf(stderr, "zeprim: %s: %s\n", t.Name.c_str(), w.c_str());
  return out_;
}

// Streams every record into COPY's binary format: the header, one tuple per record (a 16-bit field
// count, then each field), and the trailer. Bytes gather in buffer and go to libpq once a chunk's
// worth is there. Each record's digest is added to digest_ in the same pass.
void TTableExport::Copy() {
  const TInspectedTable& t = e_.Info;
  std::string columns;
  for (const TColumn& col : cols_) columns += (columns.empty() ? "" : ", ") + c_.Ident(col.Name);
  c_.BeginCopyIn("COPY " + table_ + " (" + columns + ") FROM STDIN (FORMAT binary)");
  bool numeric = false;
  // With no numeric column the digest bytes are the COPY bytes themselves; with one, they are
  // rebuilt through AppendDigestField, since numeric goes as text there.
  for (const TColumn& col : cols_) numeric = numeric || col.Type == TPgType::kNumeric;

  std::string buffer;
  // Leaves room above the chunk, since the buffer is flushed only after a record takes it past
  // kCopyChunk.
  buffer.reserve(kCopyChunk + 64 * 1024);
  // The 11-byte signature of the binary format, followed by the 32-bit flags and header extension
  // length, both zero.
  buffer.append("PGCOPY\n\377\r\n\0", 11);
  buffer.append(8, '\0');  // flags, header extension length
  std::string digestBytes, why;
  TValueWarnings warnings(t.Name, "exported as NULL");
  TTypedTableReader reader(e_.Folder, t.Name, TPasswordSource{passwords_});
  TTypedValue id;
  id.Kind = TValueKind::kInteger;
  const uint16_t count = static_cast<uint16_t>(cols_.size());
  try {
    while (reader.Next()) {
      // Ending the copy with an error message aborts the COPY on the server; Run then throws to
      // roll back.
      if (gStop) {
        c_.EndCopyIn("interrupted");
        return;
      }
      const TTypedRecord& r = reader.Record();
      buffer += static_cast<char>(count >> 8);
      buffer += static_cast<char>(count & 0xFF);
      // The digest starts after the field count, since the server's digest covers only the fields.
      const size_t start = buffer.size();
      id.Integer = r.RecordID;
      // The record ID is written as column 0's integer; the integer case never fails, so the
      // result is not checked.
      AppendCopyField(TPgType::kInteger, 0, id, buffer, why);
      maxOf_[0] = std::max<int64_t>(maxOf_[0], r.RecordID);
      for (size_t i = 0; i < r.Values.size(); ++i) {
        const TTypedValue& v = r.Values[i];
        const TColumn& col = cols_[i + 1];
        // An unreadable value is reported and, like NULL, goes as a -1 length.
        if (v.Kind == TValueKind::kUnreadable) warnings.Value(r.RecordNo, col.Name, v.Bytes);
        if (v.IsNull() || v.Kind == TValueKind::kUnreadable) hasNull_[i + 1] = true;
        // Identity columns track their largest copied value for the setval in Finish.
        if (col.Identity && v.Kind == TValueKind::kInteger)
          maxOf_[i + 1] = std::max(maxOf_[i + 1], v.Integer);
        // Only a uuid column holding a text that is no GUID fails here; the whole table then fails
        // and rolls back.
        if (!AppendCopyField(col.Type, col.Scale, v, buffer, why))
          throw std::runtime_error("record " + std::to_string(r.RecordNo) + " field '" + col.Name +
                                   "': " + why);
      }
      if (numeric) {
        digestBytes.clear();
        AppendDigestField(TPgType::kInteger, 0, id, digestBytes);
        for (size_t i = 0; i < r.Values.size(); ++i)
          AppendDigestField(cols_[i + 1].Type, cols_[i + 1].Scale, r.Values[i], digestBytes);
        digest_ += RowDigest(digestBytes);
      } else {
        digestBytes.assign(buffer, start, buffer.size() - start);
        digest_ += RowDigest(digestBytes);
      }
      ++records_;
      if (buffer.size() >= kCopyChunk) {
        c_.PutCopyData(buffer.data(), buffer.size());
        buffer.clear();
      }
      // Progress is added in steps of 256 records, with the remainder after the loop: 1000 records
      // add 3 * 256 = 768 here and 232 below.
      if ((records_ & 255) == 0) done_ += 256;
    }
  } catch (const TPgError&) {
    throw;
  } catch (...) {
    // The copy is ended before the error goes on, so that the connection
    // can roll back.
    try {
      c_.EndCopyIn("the export stopped");
    } catch (const std::exception&) {
    }
    throw;
  }
  done_ += records_ & 255;
  // The trailer: a field count of -1.
  buffer += '\xFF';
  buffer += '\xFF';
  c_.PutCopyData(buffer.data(), buffer.size());
  // Completes the COPY; the warnings are summed only after that succeeded.
  c_.EndCopyIn();
  warnings.Finish();
  out_.Unreadable = warnings.Count();
}

// Asks the server for the row count and for the sum of the same per-row digests, computed in SQL
// from the stored values, and compares both with what Copy counted and summed. coalesce makes an
// empty table's sum 0, which DigestSumText(0) writes as "0". A mismatch sets Status 1 and adds a
// line instead of throwing.
void TTableExport::Prove() {
  const TInspectedTable& t = e_.Info;
  std::string row;
  for (const TColumn& col : cols_)
    row += (row.empty() ? "" : " || ") + DigestFieldSql(col.Type, c_.Ident(col.Name));
  // left(md5(...), 16) is the first 8 bytes in hex. The 'x' prefix makes the cast to bit(64) read
  // it as hex, and the cast to bigint reads it as signed, as RowDigest does.
  TPgResult r = c_.Exec("SELECT count(*), coalesce(sum(('x' || left(md5(" + row +
                        "), 16))::bit(64)::bigint), 0)::text FROM " + table_);
  const std::string count = r.Text(0, 0), sum = r.Text(0, 1);
  if (count != std::to_string(records_)) {
    out_.Status = 1;
    out_.Lines.push_back(t.Name + ": the server holds " + count + " records of the " +
                         std::to_string(records_) + " sent");
  } else if (sum != DigestSumText(digest_)) {
    out_.Status = 1;
    out_.Lines.push_back(t.Name + ": " + std::to_string(records_) +
                         " records, but the server's digest of the values differs from the "
                         "engine's (run with --compare to see where)");
  }
}

// Reads the table back in single-row mode, one server row at a time, beside a fresh reader of the
// engine's table, and compares each field with SameAsServerText.
void TTableExport::CompareRows() {
  const TInspectedTable& t = e_.Info;
  std::string columns;
  for (const TColumn& col : cols_) columns += (columns.empty() ? "" : ", ") + c_.Ident(col.Name);
  // Rows in the order they were copied: the table is new in this transaction.
  if (!PQsendQuery(c_.Handle(),
                   ("SELECT " + columns + " FROM " + table_ + " ORDER BY ctid").c_str()) ||
      !PQsetSingleRowMode(c_.Handle()))
    throw TPgError(PQerrorMessage(c_.Handle()), "");
  TTypedTableReader reader(e_.Folder, t.Name, TPasswordSource{passwords_});
  size_t differing = 0, rows = 0;
  std::string error;
  TTypedValue id;
  id.Kind = TValueKind::kInteger;
  // Counts every difference but keeps a line only for the first kShownDifferences.
  auto differ = [&](const std::string& line) {
    if (differing++ < kShownDifferences) out_.Lines.push_back(t.Name + ": " + line);
  };
  // Calls PQgetResult until it returns null, even after an error or Ctrl-C, so the connection is
  // free for the next command; those cases only skip the row.
  while (PGresult* raw = PQgetResult(c_.Handle())) {
    TPgResult res(raw);
    const ExecStatusType status = PQresultStatus(raw);
    // In single-row mode the final, empty result reports PGRES_TUPLES_OK.
    if (status == PGRES_TUPLES_OK) continue;
    if (status != PGRES_SINGLE_TUPLE) {
      const char* m = PQresultErrorField(raw, PG_DIAG_MESSAGE_PRIMARY);
      error = m ? m : "reading the rows back failed";
      continue;
    }
    ++rows;
    if (gStop) continue;
    if (!reader.Next()) {
      differ("the server holds a row more than the table's records");
      continue;
    }
    const TTypedRecord& r = reader.Record();
    id.Integer = r.RecordID;
    for (size_t i = 0; i < cols_.size(); ++i) {
      // Column 0 is compared against the record ID.
      const TTypedValue& v = i == 0 ? id : r.Values[i - 1];
      const bool null = PQgetisnull(raw, 0, static_cast<int>(i)) != 0;
      const std::string_view text(PQgetvalue(raw, 0, static_cast<int>(i)),
                                  static_cast<size_t>(PQgetlength(raw, 0, static_cast<int>(i))));
      const bool engineNull = v.IsNull() || v.Kind == TValueKind::kUnreadable;
      // A server NULL matches only an engine NULL or unreadable value, and a server value never
      // matches those.
      const bool same =
          null ? engineNull
               : !engineNull && SameAsServerText(cols_[i].Type, cols_[i].Scale, v, text);
      if (!same)
        differ("record " + std::to_string(r.RecordNo) + " field '" + cols_[i].Name +
               "': " + ShownValue(v) + " became " +
               (null ? std::string("NULL") : "'" + CutUtf8(std::string(text), 60) + "'"));
    }
  }
  // Errors are raised only once all results are drained.
  if (gStop) throw std::runtime_error("interrupted");
  if (!error.empty()) throw TPgError(error, "");
  size_t missing = 0;
  while (reader.Next()) ++missing;
  if (missing) differ(std::to_string(missing) + " records are missing from the server");
  if (differing > 0) {
    out_.Status = 1;
    out_.Lines.push_back(t.Name + ": " + std::to_string(differing) + " differences in " +
                         std::to_string(rows) + " rows read back");
  }
}

// Runs only after the copy has proven itself. It builds the indexes from IndexSql, which sees
// which columns hold NULLs, then sets the sequences and writes the table comment and the
// bookkeeping row, all inside the open transaction.
void TTableExport::Finish() {
  const TInspectedTable& t = e_.Info;
  for (const std::string& sql : IndexSql(c_, o_.Schema, t, cols_, hasNull_, warnings_)) {
    if (gStop) throw std::runtime_error("interrupted");
    c_.Exec(sql);
  }
  // Identity columns go on after the last value the table gave.
  for (size_t i = 0; i < cols_.size(); ++i) {
    if (!cols_[i].Identity) continue;
    int64_t last = maxOf_[i];
    // The sequence goes on from the larger of the largest copied value and the table's own last
    // value: the record ID for column 0, the autoincrement otherwise. With nothing above 0 the
    // sequence is left as it is.
    last = std::max<int64_t>(last, i == 0 ? t.LastRecordID : t.LastAutoInc);
    if (last < 1) continue;
    c_.Exec("SELECT setval(pg_get_serial_sequence($1, $2), $3)",
            {table_, cols_[i].Name, std::to_string(last)});
  }
  // The description is converted from the table's code page to UTF-8 and quoted as a literal.
  if (!t.Description.empty())
    c_.Exec("COMMENT ON TABLE " + table_ + " IS " +
            c_.Literal(CodePageToUtf8(TableCodePage(t), t.Description, false)));
  // Upserts the row that later runs check against the data file's path, size and mtime to decide
  // whether to skip.
  c_.Exec("INSERT INTO " + QualifiedName(c_, o_.Schema, kBookkeepingTable) +
              " (table_name, source, source_size, source_mtime, records, digest, compared)"
              " VALUES ($1, $2, $3, $4, $5, $6, $7) ON CONFLICT (table_name) DO UPDATE SET"
              " source = EXCLUDED.source, source_size = EXCLUDED.source_size,"
              " source_mtime = EXCLUDED.source_mtime, records = EXCLUDED.records,"
              " digest = EXCLUDED.digest, compared = EXCLUDED.compared, exported = now()",
          {t.Name, e_.Source, std::to_string(e_.Size), std::to_string(e_.Mtime),
           std::to_string(records_), DigestSumText(digest_), o_.Compare ? "true" : "false"});
  out_.Lines.push_back(t.Name + ": " + std::to_string(records_) + " records, all values identical" +
                       (o_.Compare ? " (read back and compared)" : ""));
}

// ---- the run ------------------------------------------------------------------

// Connects, asking for the password at the terminal when the server wants
// one and libpq has none; the password stays in memory for the other jobs.
std::unique_ptr<TPgConnection> Connect(const TPostgresExportOptions& o, std::string& password) {
  // The first try uses the password held so far, which is empty at first.
  try {
    return std::make_unique<TPgConnection>(o.Conninfo, password);
  } catch (const TPgError& e) {
    // Asks only when the server wants a password, the options allow asking and standard input is a
    // terminal; otherwise the error goes on.
    if (!e.NeedsPassword || !o.AskPassword || !isatty(STDIN_FILENO)) throw;
  }
  password = tool::AskSecret("Password for the PostgreSQL server: ");
  if (password.empty()) throw TPgError("no password given", "");
  return std::make_unique<TPgConnection>(o.Conninfo, password);
}

// Percent of records done, capped at 100; expected is at least 1 to avoid division by zero, so 500
// of 2000 gives 25.
void PrintProgress(size_t finished, size_t total, int64_t done, int64_t expected) {
  const int percent =
      static_cast<int>(std::min<int64_t>(100, done * 100 / std::max<int64_t>(1, expected)));
  std::fprintf(stderr, "\rexporting into PostgreSQL: %zu/%zu tables, %3d%%", finished, total,
               percent);
  std::fflush(stderr);
}

}  // namespace

// Returns 2 for bad arguments, a connection or schema error, or a table refused because of what
// the server holds. Returns 1 for a table refused on inspection, a failed table or unreadable
// values, 130 after Ctrl-C, and 0 otherwise.
int RunPostgresExport(const std::vector<std::string>& args, const TPostgresExportOptions& options,
                      const std::vector<std::string>& passwords) {
  std::string parseError;
  // A password in the connection string is refused first; parseError is looked at only after that.
  if (ConninfoHasPassword(options.Conninfo, parseError)) {
    std::fprintf(stderr,
                 "zeprim: --postgres: the connection string holds a password, which the command "
                 "line shows to every user of the machine; put it in PGPASSWORD or ~/.pgpass "
                 "instead\n");
    return 2;
  }
  if (!parseError.empty()) {
    std::fprintf(stderr, "zeprim: --postgres: %s\n", parseError.c_str());
    return 2;
  }
  if (options.Schema.empty()) {
    std::fprintf(stderr, "zeprim: --schema takes a name\n");
    return 2;
  }

  // Every table is looked at before the server is touched.
  std::vector<TExportTable> tables;
  TPasswordSource source{passwords};
  std::error_code ec;
  auto add = [&](const std::string& folder, const std::string& name) {
    // Source is the data file's absolute, normalized path; when stat fails, Size and Mtime stay 0.
    TExportTable e{folder, InspectTableUtf8(folder, name, source), "", 0, 0, false};
    e.Source = fs::absolute(e.Info.DataPath, ec).lexically_normal().string();
    struct stat st {};
    if (::stat(e.Info.DataPath.c_str(), &st) == 0) {
      e.Size = st.st_size;
      e.Mtime = int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
    }
    tables.push_back(std::move(e));
  };
  for (const std::string& arg : args) {
    // A folder adds all of its tables, and a folder with none stops the run.
    if (fs::is_directory(arg, ec)) {
      std::vector<std::string> names = TablesOfFolder(arg);
      if (names.empty()) {
        std::fprintf(stderr, "zeprim: %s holds no tables (no *.dat files)\n", arg.c_str());
        return 2;
      }
      for (const std::string& n : names) add(arg, n);
      continue;
    }
    std::optional<TTableArg> ta = ParseTableArg(arg);
    if (!ta || ta->DataFile.empty()) {
      std::fprintf(stderr, "zeprim: %s: no such table or folder\n", arg.c_str());
      return 2;
    }
    add(ta->Folder, ta->Name);
  }
  // Each check runs only while no reason has been found, so the first reason wins; every refused
  // table is reported before the run stops.
  int refused = 0;
  std::set<std::string> names;
  for (const TExportTable& e : tables) {
    const TInspectedTable& t = e.Info;
    std::string why = EarlierFormatMessage(t);
    if (why.empty() && t.Encrypted && !t.PasswordAtHand)
      why = "encrypted and no password given fits it (one password a line in --password-file FILE)";
    if (why.empty() && !t.Problems.empty())
      why = t.Problems.front() + "; run `zeprim verify` on it";
    if (why.empty() && t.Version != 6) why = "not a table of a known version";
    if (why.empty() && t.Name == kBookkeepingTable)
      why = std::string("the export keeps its bookkeeping in a table of that name; rename it");
    // Two tables of one name would land in one table of the schema, so the second is refused.
    if (why.empty() && !names.insert(t.Name).second) why = "named twice";
    if (!why.empty()) {
      std::fprintf(stderr, "zeprim: %s: %s\n", t.Name.c_str(), why.c_str());
      ++refused;
    }
  }
  if (refused) {
    std::fprintf(stderr, "zeprim: nothing exported\n");
    return 1;
  }

  std::string password;
  std::unique_ptr<TPgConnection> main;
  try {
    main = Connect(options, password);
  } catch (const TPgError& e) {
    std::fprintf(stderr, "zeprim: %s\n", e.what());
    return 2;
  }
  const std::string server = main->Server();
  TPgConnection& c = *main;

  // The schema, the bookkeeping table and the collations, before any job
  // starts (so that no two jobs create the same one).
  try {
    const std::string schema = c.Ident(options.Schema);
    try {
      // Created only when missing: a user who may not create schemas may
      // still have the right to create tables in an existing one.
      if (c.Exec("SELECT 1 FROM pg_catalog.pg_namespace WHERE nspname = $1", {options.Schema})
              .Rows() == 0)
        c.Exec("CREATE SCHEMA " + schema);
      c.Exec("CREATE TABLE IF NOT EXISTS " + QualifiedName(c, options.Schema, kBookkeepingTable) +
             " (table_name text PRIMARY KEY, source text NOT NULL, source_size bigint NOT NULL,"
             " source_mtime bigint NOT NULL, records bigint NOT NULL, digest text NOT NULL,"
             " compared boolean NOT NULL, exported timestamptz NOT NULL DEFAULT now())");
    } catch (const TPgError& e) {
      throw TPgError("schema " + options.Schema + ": " + e.what() +
                         "; ask the database's owner for the CREATE right on it (GRANT CREATE "
                         "ON SCHEMA ...) or name another with --schema",
                     e.State);
    }
    // Each collation name is created once across all tables, for each of the three uses.
    std::set<std::string> made;
    for (const TExportTable& e : tables)
      for (TCollationUse use :
           {TCollationUse::kColumn, TCollationUse::kIndex, TCollationUse::kIndexNoCase}) {
        std::optional<TCollation> x = CollationOf(e.Info.LocaleID, use);
        if (!x || !made.insert(x->Name).second) continue;
        c.Exec("CREATE COLLATION IF NOT EXISTS " + QualifiedName(c, options.Schema, x->Name) +
               " (provider = icu, locale = " + c.Literal(x->Locale) +
               ", deterministic = " + (x->Deterministic ? "true" : "false") + ")");
      }
  } catch (const TPgError& e) {
    std::fprintf(stderr, "zeprim: server %s: %s\n", server.c_str(), e.what());
    return 2;
  }

  // What is there already: a table of this export of the same table state
  // (and as checked as asked) is skipped; any other table of the name is
  // replaced only when --replace says so.
  std::vector<TExportTable*> todo;
  std::vector<std::string> skipped;
  try {
    for (TExportTable& e : tables) {
      TPgResult there = c.Exec(
          "SELECT 1 FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON n.oid = "
          "c.relnamespace WHERE n.nspname = $1 AND c.relname = $2",
          {options.Schema, e.Info.Name});
      if (there.Rows() == 0) {
        todo.push_back(&e);
        continue;
      }
      TPgResult kept =
          c.Exec("SELECT source, source_size, source_mtime, records, compared FROM " +
                     QualifiedName(c, options.Schema, kBookkeepingTable) + " WHERE table_name = $1",
                 {e.Info.Name});
      // Same state means the bookkeeping row names the same path, size and mtime. Such a table is
      // skipped if it was compared or no comparison is asked now. A different table needs
      // --replace, and an unchanged table not yet compared is exported again when a comparison is
      // asked.
      const bool same = kept.Rows() == 1 && kept.Text(0, 0) == e.Source &&
                        kept.Text(0, 1) == std::to_string(e.Size) &&
                        kept.Text(0, 2) == std::to_string(e.Mtime);
      if (same && (kept.Text(0, 4) == "t" || !options.Compare)) {
        skipped.push_back(e.Info.Name + ": " + kept.Text(0, 3) +
                          " records, exported and checked earlier (skipped)");
        continue;
      }
      if (!same && !options.Replace) {
        std::fprintf(stderr,
                     "zeprim: %s: the schema %s on the server %s already has a table of that "
                     "name; give --replace to replace it\n",
                     e.Info.Name.c_str(), options.Schema.c_str(), server.c_str());
        ++refused;
        continue;
      }
      e.Replace = true;
      todo.push_back(&e);
    }
  } catch (const TPgError& e) {
    std::fprintf(stderr, "zeprim: server %s: %s\n", server.c_str(), e.what());
    return 2;
  }
  // Any refusal here stops the run before any table is touched.
  if (refused) {
    std::fprintf(stderr, "zeprim: nothing exported\n");
    return 2;
  }

  // The jobs: each takes the next table on its own connection.
  const size_t jobs = std::clamp<size_t>(static_cast<size_t>(std::max(1, options.Jobs)), 1,
                                         std::max<size_t>(1, todo.size()));
  std::vector<std::unique_ptr<TPgConnection>> connections;
  // Job 0 reuses the first connection.
  connections.push_back(std::move(main));
  try {
    while (connections.size() < jobs) connections.push_back(Connect(options, password));
  } catch (const TPgError& e) {
    std::fprintf(stderr, "zeprim: %s\n", e.what());
    return 2;
  }
  // The password is overwritten once every connection is made.
  std::fill(password.begin(), password.end(), '\0');

  gStop = false;
  // The handler is installed only for the job phase; the previous one is restored after the
  // threads join.
  auto previous = std::signal(SIGINT, OnExportInterrupt);
  std::atomic<size_t> next{0}, finished{0};
  std::atomic<int64_t> done{0};
  int64_t expected = 0;
  for (const TExportTable* e : todo) expected += std::max<int64_t>(0, e->Info.RecordCount);
  std::vector<TTableOutcome> outcomes(todo.size());
  std::vector<std::thread> threads;
  std::atomic<size_t> running{jobs};
  for (size_t j = 0; j < jobs; ++j)
    threads.emplace_back([&, j] {
      // next++ hands each index to exactly one thread, so each outcome is written by one thread
      // only and read after the join; gStop stops threads from taking new tables.
      for (size_t i; !gStop && (i = next++) < todo.size();) {
        try {
          outcomes[i] = TTableExport(*connections[j], options, *todo[i], passwords, done).Run();
        } catch (const std::exception& ex) {
          outcomes[i].Status = 1;
          outcomes[i].Error = todo[i]->Info.Name + ": " + ex.what();
        }
        ++finished;
      }
      --running;
    });
  bool cancelled = false;
  // The main thread polls every 100 ms, cancels each connection's statement once on seeing gStop,
  // and redraws the progress.
  while (running > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (gStop && !cancelled) {
      // A statement that runs long (an index being built) is stopped too.
      for (auto& conn : connections) conn->Cancel();
      cancelled = true;
    }
    if (options.Progress) PrintProgress(finished, todo.size(), done, expected);
  }
  for (std::thread& t : threads) t.join();
  std::signal(SIGINT, previous);
  // Clears the progress line.
  if (options.Progress) std::fprintf(stderr, "\r%*s\r", 70, "");

  int status = 0;
  size_t unreadable = 0, exported = 0;
  for (const std::string& line : skipped) std::printf("%s\n", line.c_str());
  for (size_t i = 0; i < todo.size(); ++i) {
    const TTableOutcome& o = outcomes[i];
    for (const std::string& line : o.Lines) std::printf("%s\n", line.c_str());
    if (!o.Error.empty()) std::fprintf(stderr, "zeprim: %s\n", o.Error.c_str());
    // A table that never ran keeps an empty outcome with no lines, so it is not counted as
    // exported.
    if (o.Status == 0 && o.Error.empty() && !o.Lines.empty()) ++exported;
    if (o.Status == 1) status = 1;
    unreadable += o.Unreadable;
  }
  std::fflush(stdout);
  // After Ctrl-C the run reports what was done and returns 130, whatever the other outcomes.
  if (gStop) {
    std::fprintf(stderr,
                 "zeprim: interrupted; %zu tables exported; run the same command again to "
                 "finish the rest\n",
                 exported);
    return 130;
  }
  std::fprintf(stderr, "zeprim: %zu tables exported into %s (schema %s), %zu skipped%s\n", exported,
               server.c_str(), options.Schema.c_str(), skipped.size(),
               status ? ", some failed" : "");
  // Unreadable values exported as NULL make the status 1 even when every table committed.
  if (unreadable > 0) {
    std::fprintf(stderr, "zeprim: %zu values could not be read and are NULL in the server\n",
                 unreadable);
    status = 1;
  }
  return status;
}

}  // namespace zeprim::tool
