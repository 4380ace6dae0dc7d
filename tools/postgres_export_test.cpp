// export --postgres against a private PostgreSQL server that this test
// binary starts once (initdb into a temporary folder, the socket there, as
// the postgres user when run as root) and stops at the end, also when a
// test fails. Each test works in a database of its own.

#include <libpq-fe.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/code_page.h"
#include "support/locale_compare.h"
#include "tests/support/temp_folder.h"
#include "tools/legacy_writer/legacy_table_writer.h"
#include "tools/tool_test_support.h"

namespace zeprim {
namespace {

namespace fs = std::filesystem;
using legacy_writer::LegacyDecimalValue;
using legacy_writer::LegacyField;
using legacy_writer::LegacyIndexSpec;
using legacy_writer::LegacyRecordSpec;
using legacy_writer::LegacyTableSpec;
using legacy_writer::LegacyValue;
using legacy_writer::WriteLegacyTable;
using testing::Quote;
using testing::RunProgram;
using testing::TempFolder;
using testing::ToolResult;
using testing::Zeprim;
using Bytes = std::vector<uint8_t>;
using Row = std::vector<std::optional<std::string>>;

// Language identifier given to the tables made by Simple, EveryType and the order test.
// CompareCollated takes the same value, so the engine's comparisons and the server's concern one
// locale.
constexpr uint16_t kPolish = 0x0415;
// Folder of initdb and pg_ctl. Each server command is built by appending the program's name to it.
const char* const kBin = "/usr/lib/postgresql/15/bin/";

// ---- the private server -----------------------------------------------------

class PrivateServer : public ::testing::Environment {
 public:
  // Folder of the whole private server: the data directory, the logs and the Unix socket that
  // Conninfo points libpq at. It is static so the free helpers can reach it.
  static std::string Dir;

  void SetUp() override {
    // mkdtemp replaces the six X's in place, so tmpl then holds the folder's real name.
    char tmpl[] = "/tmp/zeprim-pg-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    Dir = tmpl;
    // The server refuses root: it runs as postgres, who must reach the folder.
    asRoot_ = geteuid() == 0;
    // As root, the folder is handed to postgres, because initdb, the server and their redirected
    // logs all run as that user through Run.
    if (asRoot_) {
      passwd* pw = getpwnam("postgres");
      ASSERT_NE(pw, nullptr) << "no postgres user: run scripts/setup.sh";
      ASSERT_EQ(chown(tmpl, pw->pw_uid, pw->pw_gid), 0);
    }
    // -N skips syncing to disk, and --auth=trust lets every local role in. The pg_hba.conf written
    // next replaces initdb's; its first matching line wins, so pwuser must give a scram password
    // while every other role is trusted.
    ASSERT_EQ(Run(std::string(kBin) + "initdb -N -D " + Dir + "/data -U postgres --auth=trust " +
                  "-E UTF8 --no-locale >" + Dir + "/initdb.log 2>&1"),
              0)
        << "initdb failed (is Debian's postgresql installed? scripts/setup.sh)";
    // Passwords for one role, so that wrong and missing ones can be shown.
    std::ofstream(Dir + "/data/pg_hba.conf")
        << "local all pwuser scram-sha-256\nlocal all all trust\n";
    // -w waits until the server accepts connections and -k puts the socket in Dir.
    // listen_addresses='' opens no TCP port, -F turns fsync off, and max_connections leaves room
    // for --jobs connections, the holding connection and the polling queries.
    ASSERT_EQ(Run(std::string(kBin) + "pg_ctl -D " + Dir + "/data -l " + Dir + "/server.log" +
                  " -w -o \"-k " + Dir +
                  " -c listen_addresses='' -F -c max_connections=40\" start" + " >/dev/null"),
              0)
        << "the server did not start; see " << Dir << "/server.log";
    // Set only after a successful start, so TearDown stops a server only when one runs; a failed
    // ASSERT above returns from SetUp before this line.
    started_ = true;
    // pwuser is the only role that the rewritten pg_hba.conf asks for a password.
    Admin("CREATE ROLE pwuser LOGIN PASSWORD 'secret'");
    Admin("CREATE ROLE limited LOGIN");
    // With CREATE taken from PUBLIC, limited cannot make tables in public, which the "schema
    // without rights" case expects. postgres, as superuser, is not affected.
    Admin("REVOKE CREATE ON SCHEMA public FROM PUBLIC");
  }

  void TearDown() override {
    // Immediate shutdown is enough because the data is removed with the folder right after.
    if (started_)
      Run(std::string(kBin) + "pg_ctl -D " + Dir + "/data -m immediate -w stop >/dev/null");
    std::error_code ec;
    // The error_code overload never throws, so a folder that is partly made or already gone is
    // passed over quietly.
    fs::remove_all(Dir, ec);
  }

  // Runs sql through Query as postgres in db, so a failing statement is a failed expectation
  // rather than a stop.
  static void Admin(const std::string& sql, const std::string& db = "postgres");

 private:
  int Run(const std::string& cmd) {
    // Quote keeps the redirections inside the inner sh, so the log files are also written as
    // postgres, into the folder chowned above.
    const std::string full = asRoot_ ? "runuser -u postgres -- sh -c " + Quote(cmd) : cmd;
    return std::system(full.c_str());
  }
  bool asRoot_ = false, started_ = false;
};
std::string PrivateServer::Dir;

std::string Conninfo(const std::string& db, const std::string& user = "postgres") {
  // A host that is a directory makes libpq connect through the Unix socket inside it, which here
  // is Dir.
  return "host=" + PrivateServer::Dir + " user=" + user + " dbname=" + db;
}

// Returns every row as text values, with null as nullopt. Failures are reported with EXPECT, so
// the test goes on with whatever rows came back.
std::vector<Row> Query(const std::string& db, const std::string& sql) {
  PGconn* c = PQconnectdb(Conninfo(db).c_str());
  std::vector<Row> rows;
  EXPECT_EQ(PQstatus(c), CONNECTION_OK) << PQerrorMessage(c);
  // extra_float_digits = 3 makes float8 text precise enough to parse back to the same bits, which
  // the kReal and kMoney checks compare. client_min_messages hides notices such as those of DROP
  // ... IF EXISTS.
  PQclear(PQexec(c, "SET extra_float_digits = 3; SET client_min_messages = warning"));
  PGresult* r = PQexec(c, sql.c_str());
  const ExecStatusType s = PQresultStatus(r);
  EXPECT_TRUE(s == PGRES_TUPLES_OK || s == PGRES_COMMAND_OK) << sql << ": " << PQerrorMessage(c);
  for (int i = 0; i < PQntuples(r); ++i) {
    Row row;
    for (int j = 0; j < PQnfields(r); ++j)
      row.push_back(PQgetisnull(r, i, j)
                        ? std::nullopt
                        : std::optional<std::string>(std::string(
                              PQgetvalue(r, i, j), static_cast<size_t>(PQgetlength(r, i, j)))));
    rows.push_back(std::move(row));
  }
  PQclear(r);
  PQfinish(c);
  return rows;
}

std::string One(const std::string& db, const std::string& sql) {
  std::vector<Row> rows = Query(db, sql);
  // Gives "(none)" unless the result is exactly one non-null value, so a missing row or a null
  // fails the comparison instead of being dereferenced.
  return rows.size() == 1 && rows[0].size() == 1 && rows[0][0] ? *rows[0][0] : "(none)";
}

void PrivateServer::Admin(const std::string& sql, const std::string& db) { Query(db, sql); }

// Registering during static initialisation hands the object to Google Test, which owns it. Google
// Test calls SetUp before the first test and TearDown after the last.
const ::testing::Environment* const kServer =
    ::testing::AddGlobalTestEnvironment(new PrivateServer);

// A database of the test's own, named after it.
std::string NewDatabase() {
  std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  // Unquoted SQL identifiers fold to lower case, so only lower-case letters, digits and
  // underscores are kept. For example, BadInputGivesOneLineAndLeavesNoTable becomes
  // badinputgivesonelineandleavesnotable.
  for (char& c : name)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Dropping first lets a rerun of the same test start from an empty database.
  PrivateServer::Admin("DROP DATABASE IF EXISTS " + name);
  PrivateServer::Admin("CREATE DATABASE " + name);
  return name;
}

// ~/.pgpass of whoever runs the tests stays out of them.
ToolResult Export(const std::string& args, const std::string& env = "") {
  // env is a list of VAR=value words placed before the tool's path, so they hold for this one run
  // only.
  return RunProgram("PGPASSFILE=/nonexistent " + env + " " ZEPRIM_TOOL, "export " + args);
}

// These convert between code page 1250, in which the legacy tables here hold their text, and
// UTF-8, the server's encoding set by initdb -E UTF8.
std::string Utf8(const std::string& cp1250) { return CodePageToUtf8(1250, cp1250, false); }
std::string Cp1250(const std::string& utf8) { return Utf8ToCodePage(1250, utf8); }

// Writes an earlier-format table and upgrades it (unless earlier is set).
void MakeTable(const std::string& folder, const std::string& name, const LegacyTableSpec& spec,
               bool earlier = false) {
  fs::create_directories(folder);
  WriteLegacyTable(spec, folder, name);
  // earlier leaves the table in the legacy format; the "earlier format" case relies on that to see
  // the export refuse it.
  if (earlier) return;
  ToolResult up = Zeprim("upgrade " + Quote(folder + "/" + name));
  ASSERT_EQ(up.Status, 0) << up.Err;
}

// A table of n records: a key, a Polish name, a memo.
LegacyTableSpec Simple(int n, int seed = 0) {
  LegacyTableSpec t;
  t.LanguageID = kPolish;
  t.Fields = {LegacyField("Id", 6, 29), LegacyField("Name", 1, 0, 30), LegacyField("Memo", 3, 22)};
  t.Indexes = {LegacyIndexSpec{"", {1}, false, false, true}};
  for (int i = 0; i < n; ++i) {
    LegacyRecordSpec r;
    // The memo includes i*seed, so with the default seed 0 every memo ends in " 0". Tables made
    // with different seeds differ in their memos.
    const std::string memo = Cp1250("notatka zażółć " + std::to_string(i * seed));
    r.Values = {int64_t{i + 1}, Cp1250("Łódź " + std::to_string(i)),
                Bytes(memo.begin(), memo.end())};
    t.Records.push_back(r);
  }
  return t;
}

// ---- the sample database ------------------------------------------------------

TEST(PostgresExport, SampleDatabaseWithConstraintsSequencesAndARunThatSkips) {
  const std::string db = NewDatabase();
  TempFolder dir;
  const std::string baza = dir.Str() + "/baza";
  ToolResult made = RunProgram(ZEPRIM_MAKE_SAMPLE_DB, Quote(baza));
  ASSERT_EQ(made.Status, 0) << made.Err;
  std::ofstream(dir.Str() + "/pw") << "demo\n";
  const std::string pw = "--password-file " + dir.Str() + "/pw ";
  ASSERT_EQ(Zeprim(pw + "convert " + baza).Status, 0);

  ToolResult r = Export(pw + "--postgres " + Quote(Conninfo(db)) + " --jobs 2 " + baza);
  ASSERT_EQ(r.Status, 0) << r.Err;
  for (const char* t : {"klienci", "kontakty", "notatki", "pensje", "stany", "towary"}) {
    EXPECT_NE(r.Out.find(std::string(t) + ": "), std::string::npos) << t << "\n" << r.Out;
    // As many rows as the dump has records.
    ToolResult dump = Zeprim(pw + "dump --format json " + baza + "/" + t);
    const size_t lines = static_cast<size_t>(std::count(dump.Out.begin(), dump.Out.end(), '\n'));
    EXPECT_EQ(One(db, std::string("SELECT count(*) FROM \"") + t + "\""), std::to_string(lines))
        << t;
  }
  EXPECT_EQ(static_cast<size_t>(std::count(r.Out.begin(), r.Out.end(), '\n')), 6u) << r.Out;
  EXPECT_NE(r.Out.find("all values identical"), std::string::npos);

  // Constraints as \d shows them: primary key, unique index, WORD's range,
  // minimum and maximum, the collation of a case-insensitive index.
  auto defs = [&](const std::string& table) {
    std::string all;
    for (const Row& row : Query(db,
                                "SELECT pg_get_constraintdef(oid) FROM pg_constraint WHERE "
                                "conrelid = '\"" +
                                    table + "\"'::regclass ORDER BY 1"))
      all += *row[0] + "\n";
    for (const Row& row :
         Query(db, "SELECT indexdef FROM pg_indexes WHERE tablename = '" + table + "' ORDER BY 1"))
      all += *row[0] + "\n";
    return all;
  };
  const std::string towary = defs("towary");
  EXPECT_NE(towary.find("PRIMARY KEY (\"Id\")"), std::string::npos) << towary;
  EXPECT_NE(towary.find("CHECK (((\"VAT\" >= 0) AND (\"VAT\" <= 65535)))"), std::string::npos)
      << towary;
  EXPECT_NE(towary.find("(\"Nazwa\" COLLATE \"zeprim_pl_PL_ci\")"), std::string::npos) << towary;
  const std::string klienci = defs("klienci");
  EXPECT_NE(klienci.find("CREATE UNIQUE INDEX \"klienci_NIP\""), std::string::npos) << klienci;
  EXPECT_NE(klienci.find("\"Rabat\" >= '0'::numeric"), std::string::npos) << klienci;
  EXPECT_EQ(One(db,
                "SELECT data_type || ':' || is_nullable FROM information_schema.columns "
                "WHERE table_name = 'towary' AND column_name = 'Cena'"),
            "numeric:YES");

  // The identity sequences go on after the last identifier.
  const std::string maxId = One(db, "SELECT max(\"Id\") FROM towary");
  const std::string maxRecord = One(db, "SELECT max(\"RecordID\") FROM towary");
  std::vector<Row> added =
      Query(db, "INSERT INTO towary (\"Nazwa\") VALUES ('nowy') RETURNING \"Id\", \"RecordID\"");
  ASSERT_EQ(added.size(), 1u);
  EXPECT_GT(std::stol(*added[0][0]), std::stol(maxId));
  EXPECT_GT(std::stol(*added[0][1]), std::stol(maxRecord));

  // The same command again: every table is there and checked, none copied twice.
  ToolResult again = Export(pw + "--postgres " + Quote(Conninfo(db)) + " " + baza);
  ASSERT_EQ(again.Status, 0) << again.Err;
  EXPECT_EQ(static_cast<size_t>(std::count(again.Out.begin(), again.Out.end(), '\n')), 6u);
  EXPECT_NE(again.Out.find("klienci: 311 records, exported and checked earlier (skipped)"),
            std::string::npos)
      << again.Out;
}

// ---- every field type, value by value ----------------------------------------

enum AllField {
  kName,
  kDay,
  kMemo,
  kBlob,
  kYes,
  kSmall,
  kInt,
  kAuto,
  kReal,
  kMoney,
  kDec,
  kRaw,
  kTime,
  kStamp,
  kWord,
  kVarRaw,
  kLarge,
  kFieldCount
};

// Builds one table with a field of every type, in AllField order, so Fields[kX] and Values[kX] are
// the same field. Values sit at their types' limits, and the text holds quotes, a backslash and
// control characters.
LegacyTableSpec EveryType() {
  LegacyTableSpec t;
  t.HasPrimaryIndex = false;
  t.LanguageID = kPolish;
  t.Description = "Każdy typ";
  t.Fields = {
      LegacyField("Name", 1, 0, 40),   LegacyField("Day", 2),          LegacyField("Memo", 3, 22),
      LegacyField("Blob", 3, 0),       LegacyField("Yes", 4),          LegacyField("Small", 5),
      LegacyField("Int", 6),           LegacyField("Auto", 6, 29),     LegacyField("Real", 7),
      LegacyField("Money", 7, 21),     LegacyField("Dec", 8, 0, 0, 4), LegacyField("Raw", 9, 0, 8),
      LegacyField("Time", 10),         LegacyField("Stamp", 11),       LegacyField("Word", 12),
      LegacyField("VarRaw", 15, 0, 8), LegacyField("Large", 18)};
  // The required Small, the range of Int and the SQL-looking default of Name give the test a NOT
  // NULL, a CHECK and a DEFAULT to read back. The default shows that such text is stored as a
  // value, not run.
  t.Fields[kSmall].Required = 1;
  t.Fields[kInt].MinText = "-5";
  t.Fields[kInt].MaxText = "2000000000";
  t.Fields[kName].DefaultText = Cp1250("brak ' \"; DROP TABLE t; --");
  // Replaces the description set above with its code-page 1250 bytes, the encoding of the table's
  // text.
  t.Description = Cp1250("Każdy typ");
  // Doubles for exact round trips: negative zero, the smallest subnormal, the largest finite value
  // and results with long binary expansions. The bit comparison in the test tells -0.0 from 0.0.
  const std::vector<double> reals = {-0.0,
                                     5e-324,
                                     1.7976931348623157e308,
                                     0.1 + 0.2,
                                     1.0 / 3,
                                     -1.0000000000000002,
                                     123456789.12345678,
                                     1e-5,
                                     2.0};
  for (int r = 0; r < 40; ++r) {
    LegacyRecordSpec rec;
    rec.Values.resize(kFieldCount);
    auto& v = rec.Values;
    const std::string text = Cp1250("Zażółć gęślą jaźń \"'\\\t\r\n " + std::to_string(r));
    v[kName] = text;
    // Day numbers step by 91300, reaching 1 + 39*91300 = 3560701 for the last record.
    v[kDay] = int64_t{1 + r * 91300};
    const std::string memo = Cp1250("Pchnąć w tę łódź jeża lub ośm skrzyń fig\n" +
                                    std::string(static_cast<size_t>(r), 'x') + "żółw");
    v[kMemo] = Bytes(memo.begin(), memo.end());
    Bytes blob(static_cast<size_t>(r * 37 + 1));
    for (size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<uint8_t>(i * 31 + r);
    v[kBlob] = blob;
    v[kYes] = int64_t{r % 2};
    v[kSmall] = int64_t{r % 2 ? -32768 : 32767};
    // Starts at -5, the field's MinText, and ends at 38995, well under its MaxText.
    v[kInt] = int64_t{r * 1000 - 5};
    v[kAuto] = int64_t{r + 1};
    v[kReal] = reals[static_cast<size_t>(r) % reals.size()];
    v[kMoney] = -reals[static_cast<size_t>(r + 3) % reals.size()];
    // For r = 1, Unscaled is -(999999999999999999 - 12345) = -999999999999987654, which reads back
    // with scale 4 as -99999999999998.7654.
    v[kDec] = LegacyDecimalValue{(r % 2 ? -1 : 1) * (999999999999999999 - r * 12345), 4};
    v[kRaw] = Bytes{0, 1, 2, 0xFF, 0x80, static_cast<uint8_t>(r), 0, 0x5C};
    // The modulo keeps the value within one day's milliseconds.
    v[kTime] = int64_t{(r * 7777777) % 86400000};
    // The r*1234567 part is at most 48148113, less than one day. The test therefore finds it again
    // as ms % 86400000 and the day as ms / 86400000.
    v[kStamp] = static_cast<double>(int64_t{1 + r * 91000} * 86400000 + r * 1234567);
    v[kWord] = int64_t{r % 2 ? 65535 : 0};
    v[kVarRaw] = Bytes{0x5C, 0x78, static_cast<uint8_t>(r), 0, 0, 0, 0, 0x5C};
    v[kLarge] = r % 2 ? INT64_MIN + r : INT64_MAX - r;
    // Field f of record r is empty when (r+f) % 9 == 0; record 0, for example, has Name and Money
    // empty. Auto and the required Small are never emptied.
    for (int f = 0; f < kFieldCount; ++f)
      if (f != kAuto && f != kSmall && (r + f) % 9 == 0) v[static_cast<size_t>(f)] = LegacyValue{};
    t.Records.push_back(std::move(rec));
  }
  return t;
}

std::string DateText(int64_t day) {
  // Turns a day number into YYYY-MM-DD by 400-year eras of 146097 days. Traced, day 719163 gives z
  // 719468, era 4, doe 135080, yoe 369, doy 306 and mp 10, hence d 1, m 1 and year 369+1600+1, so
  // "1970-01-01". A negative z rounds its era down.
  int64_t z = day - 719163 + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097, doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100), mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1, m = mp < 10 ? mp + 3 : mp - 9;
  char out[80];
  std::snprintf(out, sizeof out, "%04lld-%02lld-%02lld",
                static_cast<long long>(yoe + era * 400 + (m <= 2)), static_cast<long long>(m),
                static_cast<long long>(d));
  return out;
}

int64_t TimeOf(const std::string& s) {  // "hh:mm:ss[.fff]"
  // For example, "12:34:56.7" gives 45296000 + 700 = 45296700. The fraction is padded with zeros
  // and cut to three digits, so ".123456" contributes 123.
  int64_t ms = (std::stoll(s.substr(0, 2)) * 3600 + std::stoll(s.substr(3, 2)) * 60 +
                std::stoll(s.substr(6, 2))) *
               1000;
  if (s.size() > 9) ms += std::stoll((s.substr(9) + "00").substr(0, 3));
  return ms;
}

std::string Hex(const Bytes& b) {
  // Matches PostgreSQL's bytea text in hex output: \x followed by two lower-case digits per byte.
  static const char* d = "0123456789abcdef";
  std::string s = "\\x";
  for (uint8_t x : b) {
    s += d[x >> 4];
    s += d[x & 15];
  }
  return s;
}

TEST(PostgresExport, EveryFieldTypeReadsBackValueByValue) {
  const std::string db = NewDatabase();
  TempFolder dir;
  const LegacyTableSpec spec = EveryType();
  MakeTable(dir.Str() + "/baza", "t", spec);
  // The schema name holds a space and a double quote, so the export must quote identifiers. The
  // queries below double that quote inside the quoted name.
  ToolResult r = Export("--compare --schema 'Dane \"x' --postgres " + Quote(Conninfo(db)) + " " +
                        dir.Str() + "/baza");
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(r.Out, "t: 40 records, all values identical (read back and compared)\n");

  std::vector<Row> rows = Query(db, "SELECT * FROM \"Dane \"\"x\".t ORDER BY \"RecordID\"");
  ASSERT_EQ(rows.size(), spec.Records.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    // Column 0 is RecordID, numbered 1 upward in record order, and the fields follow it; hence the
    // +1.
    ASSERT_EQ(rows[i].size(), size_t{kFieldCount} + 1);
    EXPECT_EQ(rows[i][0], std::to_string(i + 1));
    for (int f = 0; f < kFieldCount; ++f) {
      const LegacyValue& want = spec.Records[i].Values[static_cast<size_t>(f)];
      const std::optional<std::string>& got = rows[i][static_cast<size_t>(f) + 1];
      const std::string at = "record " + std::to_string(i + 1) + " field " + spec.Fields[f].Name;
      if (std::holds_alternative<std::monostate>(want)) {
        EXPECT_FALSE(got) << at;
        continue;
      }
      ASSERT_TRUE(got) << at;
      switch (f) {
        case kName:
          EXPECT_EQ(*got, Utf8(std::get<std::string>(want))) << at;
          break;
        case kMemo: {
          const Bytes& b = std::get<Bytes>(want);
          EXPECT_EQ(*got, Utf8(std::string(b.begin(), b.end()))) << at;
          break;
        }
        case kBlob:
        case kRaw:
        case kVarRaw:
          EXPECT_EQ(*got, Hex(std::get<Bytes>(want))) << at;
          break;
        case kDay:
          EXPECT_EQ(*got, DateText(std::get<int64_t>(want))) << at;
          break;
        case kYes:
          EXPECT_EQ(*got, std::get<int64_t>(want) ? "t" : "f") << at;
          break;
        case kReal:
        case kMoney:
          // Compares bits, not values, so -0.0 read back as 0.0 would count as a difference.
          EXPECT_EQ(std::bit_cast<uint64_t>(std::strtod(got->c_str(), nullptr)),
                    std::bit_cast<uint64_t>(std::get<double>(want)))
              << at << " " << *got;
          break;
        case kDec: {
          const auto& d = std::get<LegacyDecimalValue>(want);
          std::string digits = std::to_string(std::llabs(d.Unscaled));
          // Pads to at least five digits so that a digit stands before the point; unscaled 12
          // becomes "00012" and is expected as "0.0012".
          digits.insert(0, digits.size() < 5 ? 5 - digits.size() : 0, '0');
          EXPECT_EQ(*got, (d.Unscaled < 0 ? "-" : "") + digits.substr(0, digits.size() - 4) + "." +
                              digits.substr(digits.size() - 4))
              << at;
          break;
        }
        case kTime:
          EXPECT_EQ(TimeOf(*got), std::get<int64_t>(want)) << at << " " << *got;
          break;
        case kStamp: {
          const int64_t ms = static_cast<int64_t>(std::get<double>(want));
          // The timestamp's text is the date, a space at index 10, then the time from index 11.
          EXPECT_EQ(got->substr(0, 10), DateText(ms / 86400000)) << at;
          EXPECT_EQ(TimeOf(got->substr(11)), ms % 86400000) << at << " " << *got;
          break;
        }
        default:
          EXPECT_EQ(*got, std::to_string(std::get<int64_t>(want))) << at;
      }
    }
  }
  // NOT NULL, DEFAULT (a text that is no SQL), CHECK, the comment.
  EXPECT_EQ(One(db,
                "SELECT is_nullable FROM information_schema.columns WHERE column_name = "
                "'Small'"),
            "NO");
  // The server writes the minimum -5 as the typed literal '-5'::integer in the CHECK text.
  EXPECT_EQ(One(db,
                "SELECT pg_get_constraintdef(oid) FROM pg_constraint WHERE conname LIKE "
                "'t_Int%'"),
            "CHECK (((\"Int\" >= '-5'::integer) AND (\"Int\" <= 2000000000)))");
  // Only Small is given, so Name takes its default and Auto and RecordID continue after the 40
  // records. obj_description returns the table comment taken from Description.
  const std::vector<Row> added =
      Query(db,
            "INSERT INTO \"Dane \"\"x\".t (\"Small\") VALUES (1) RETURNING \"Name\", \"Auto\", "
            "\"RecordID\", obj_description('\"Dane \"\"x\".t'::regclass)");
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added[0][0], "brak ' \"; DROP TABLE t; --");
  EXPECT_EQ(added[0][1], "41");
  EXPECT_EQ(added[0][2], "41");
  EXPECT_EQ(added[0][3], "Każdy typ");
}

// ---- the locale's order ------------------------------------------------------

TEST(PostgresExport, OrderByGivesTheOrderOfTheEngineIndexes) {
  const std::string db = NewDatabase();
  TempFolder dir;
  LegacyTableSpec t;
  t.LanguageID = kPolish;
  t.HasPrimaryIndex = false;
  t.Fields = {LegacyField("Nazwisko", 1, 0, 30)};
  LegacyIndexSpec exact{"Dokladnie", {1}};
  // Two indexes over the same field, one of them case-insensitive; each gives an order the server
  // must reproduce.
  LegacyIndexSpec noCase{"BezWielkosci", {1}};
  noCase.CaseInsensitive = true;
  t.Indexes = {exact, noCase};
  const std::vector<std::string> words = {
      "Łódź",   "Lublin", "łoś",   "Zamość", "żaba",  "Źródło", "źrebię", "ćma", "Ćwierć",
      "Czarny", "cebula", "Ąbc",   "abc",    "ABC",   "ąbc",    "Śląsk",  "sad", "Sad",
      "ósmy",   "Osa",    "oset",  "Ęta",    "eta",   "Ńa",     "Na",     "nąb", "zz-top",
      "z'dzi",  "Żółw",   "Zebra", "Ala ma", "Alamo", "ala"};
  // Each record holds one word, converted to code page 1250 like all text in these tables.
  for (const std::string& w : words) t.Records.push_back(LegacyRecordSpec{{Cp1250(w)}});
  MakeTable(dir.Str() + "/baza", "osoby", t);
  ToolResult r = Export("--postgres " + Quote(Conninfo(db)) + " " + dir.Str() + "/baza");
  ASSERT_EQ(r.Status, 0) << r.Err;

  // Every pair in the server's order is in order for the engine's
  // comparison of that index (ties, which either may order, aside).
  for (const bool noCaseIndex : {false, true}) {
    // The exact index is checked against the "zeprim_pl_PL_ai" collation and against the column's
    // own collation (ORDER BY without COLLATE). The case-insensitive index is checked against
    // "zeprim_pl_PL_ci".
    for (const std::string& by :
         noCaseIndex ? std::vector<std::string>{"\"Nazwisko\" COLLATE \"zeprim_pl_PL_ci\""}
                     : std::vector<std::string>{"\"Nazwisko\" COLLATE \"zeprim_pl_PL_ai\"",
                                                "\"Nazwisko\""}) {
      std::vector<Row> rows = Query(db, "SELECT \"Nazwisko\" FROM osoby ORDER BY " + by);
      ASSERT_EQ(rows.size(), words.size());
      for (size_t i = 1; i < rows.size(); ++i) {
        // Rows come back in UTF-8 and are turned back into code page 1250, the bytes
        // CompareCollated compares.
        const std::string a = Cp1250(*rows[i - 1][0]), b = Cp1250(*rows[i][0]);
        EXPECT_LE(CompareCollated(kPolish, a.c_str(), b.c_str(), noCaseIndex), 0)
            << by << ": " << *rows[i - 1][0] << " before " << *rows[i][0];
      }
    }
  }
  // The case-insensitive index finds a name in any letter case.
  EXPECT_EQ(One(db,
                "SELECT count(*) FROM osoby WHERE \"Nazwisko\" COLLATE \"zeprim_pl_PL_ci\" = "
                "'ŁÓDŹ'"),
            "1");
}

// ---- failures and interruptions --------------------------------------------

TEST(PostgresExport, ATableTheServerRefusesLeavesNothingAndTheOthersComplete) {
  const std::string db = NewDatabase();
  TempFolder dir;
  const std::string baza = dir.Str() + "/baza";
  MakeTable(baza, "a", Simple(30));
  LegacyTableSpec bad = Simple(30);
  // A zero byte, which a PostgreSQL text cannot hold.
  std::get<Bytes>(bad.Records[17].Values[2])[3] = 0;
  MakeTable(baza, "b", bad);
  MakeTable(baza, "c", Simple(30));
  // Two jobs run the tables in parallel. Exit status 1 reports the failed table, while a and c are
  // still expected to complete.
  ToolResult r = Export("--jobs 2 --postgres " + Quote(Conninfo(db)) + " " + baza);
  EXPECT_EQ(r.Status, 1) << r.Err;
  EXPECT_NE(r.Err.find("zeprim: b: "), std::string::npos) << r.Err;
  EXPECT_NE(r.Err.find("nothing of the table is kept"), std::string::npos) << r.Err;
  // Only a, c and the bookkeeping table exist in public; b's failed transaction left no table
  // behind.
  EXPECT_EQ(One(db,
                "SELECT string_agg(relname, ',' ORDER BY relname) FROM pg_class WHERE "
                "relkind = 'r' AND relnamespace = 'public'::regnamespace"),
            "a,c,zeprim_export");
  EXPECT_EQ(One(db, "SELECT count(*) FROM a"), "30");
  EXPECT_EQ(One(db, "SELECT count(*) FROM c"), "30");
}

// A run stopped while the second of three tables waits: by Ctrl-C or
// killed outright. The same command then finishes without copying a table
// twice.
TEST(PostgresExport, AnInterruptedRunIsFinishedByTheSameCommand) {
  for (const int sig : {SIGINT, SIGKILL}) {
    SCOPED_TRACE(sig == SIGINT ? "Ctrl-C" : "killed");
    // NewDatabase creates only the test's own name, so the killed run gets a separate database
    // with "_k" added, made by hand below.
    const std::string db = NewDatabase() + (sig == SIGINT ? "" : "_k");
    PrivateServer::Admin("DROP DATABASE IF EXISTS " + db);
    PrivateServer::Admin("CREATE DATABASE " + db);
    TempFolder dir;
    const std::string baza = dir.Str() + "/baza";
    for (const char* n : {"a", "b", "c"}) MakeTable(baza, n, Simple(500, n[0]));
    // The test holds b's bookkeeping row in an open transaction, so the
    // export of b waits on it with b's data copied.
    PGconn* hold = PQconnectdb(Conninfo(db).c_str());
    ASSERT_EQ(PQstatus(hold), CONNECTION_OK);
    // The test makes the bookkeeping table itself, with the columns the export uses, so that it
    // can claim b's row before the export starts.
    PQclear(PQexec(hold,
                   "CREATE TABLE zeprim_export (table_name text PRIMARY KEY, source text NOT NULL, "
                   "source_size bigint NOT NULL, source_mtime bigint NOT NULL, records bigint NOT "
                   "NULL, digest text NOT NULL, compared boolean NOT NULL, exported timestamptz "
                   "NOT NULL DEFAULT now())"));
    // The open transaction holds b's primary-key value, so the export's own insert for b waits on
    // its lock until this transaction ends.
    PQclear(PQexec(hold, "BEGIN; INSERT INTO zeprim_export VALUES ('b', '', 0, 0, 0, '', false)"));
    const std::string args = "--postgres " + Quote(Conninfo(db)) + " " + baza;
    const pid_t child = fork();
    if (child == 0) {
      // exec makes the tool replace the shell, so the signal sent to child reaches the tool itself
      // rather than sh. _exit(127) runs only when execl fails.
      execl("/bin/sh", "sh", "-c",
            ("PGPASSFILE=/nonexistent exec " ZEPRIM_TOOL " export " + args + " >" + dir.Str() +
             "/out 2>" + dir.Str() + "/err")
                .c_str(),
            nullptr);
      _exit(127);
    }
    bool waiting = false;
    // Polls up to 200 times at 50 ms, about ten seconds, until exactly one zeprim backend waits on
    // a lock.
    for (int i = 0; i < 200 && !waiting; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      waiting = One(db,
                    "SELECT count(*) FROM pg_stat_activity WHERE application_name = 'zeprim' "
                    "AND wait_event_type = 'Lock'") == "1";
    }
    EXPECT_TRUE(waiting);
    EXPECT_EQ(One(db, "SELECT count(*) FROM a"), "500");
    kill(child, sig);
    int raw = 0;
    waitpid(child, &raw, 0);
    // The rollback comes after the child has exited, so b's bookkeeping insert can never complete
    // within the stopped run.
    PQclear(PQexec(hold, "ROLLBACK"));
    PQfinish(hold);
    if (sig == SIGINT) {
      // Status 130 is the exit status RunPostgresExport gives for an interrupted run.
      EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 130) << raw;
      EXPECT_NE(testing::ReadFileText(dir.Path() / "err").find("run the same command again"),
                std::string::npos);
    }
    // Once the server has noticed the broken connection, b is gone.
    for (int i = 0; i < 100 && One(db,
                                   "SELECT count(*) FROM pg_stat_activity WHERE "
                                   "application_name = 'zeprim'") != "0";
         ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(One(db, "SELECT to_regclass('b') IS NULL"), "t");

    ToolResult again = Export(args);
    ASSERT_EQ(again.Status, 0) << again.Err;
    EXPECT_NE(again.Out.find("a: 500 records, exported and checked earlier (skipped)"),
              std::string::npos)
        << again.Out;
    EXPECT_NE(again.Out.find("b: 500 records, all values identical"), std::string::npos);
    // As many distinct RecordIDs as rows means no record was copied twice, also in the table that
    // was cut off.
    for (const char* n : {"a", "b", "c"})
      EXPECT_EQ(
          One(db, std::string("SELECT count(DISTINCT \"RecordID\") || '/' || count(*) FROM ") + n),
          "500/500");
  }
}

// ---- bad input -----------------------------------------------------------------

TEST(PostgresExport, BadInputGivesOneLineAndLeavesNoTable) {
  const std::string db = NewDatabase();
  // limited and pwuser may connect, so their cases fail at the schema or at the password, not at
  // the connection.
  PrivateServer::Admin("GRANT CONNECT ON DATABASE " + db + " TO limited, pwuser");
  TempFolder dir;
  const std::string baza = dir.Str() + "/baza", old = dir.Str() + "/old";
  MakeTable(baza, "t", Simple(5));
  MakeTable(old, "t", Simple(5), true);
  struct Case {
    std::string Name, Args, Env;
    int Status;
    std::string Says;
  };
  const std::vector<Case> cases = {
      {"no server", "--postgres 'host=/nonexistent-folder dbname=x' " + baza, "", 2,
       "check that the server runs"},
      {"wrong password", "--postgres " + Quote(Conninfo(db, "pwuser")) + " " + baza,
       "PGPASSWORD=wrong", 2, "password authentication failed"},
      {"no password, no terminal", "--postgres " + Quote(Conninfo(db, "pwuser")) + " " + baza, "",
       2, "set PGPASSWORD or add a line to ~/.pgpass"},
      {"password on the command line",
       "--postgres " + Quote(Conninfo(db, "pwuser") + " password=secret") + " " + baza, "", 2,
       "put it in PGPASSWORD or ~/.pgpass instead"},
      {"no such database", "--postgres " + Quote(Conninfo("nosuch")) + " " + baza, "", 2,
       "createdb"},
      {"schema without rights", "--postgres " + Quote(Conninfo(db, "limited")) + " " + baza, "", 2,
       "schema public: permission denied"},
      {"earlier format", "--postgres " + Quote(Conninfo(db)) + " " + old, "", 1,
       "run `zeprim convert` first"},
  };
  // Every case must exit with its status and message in at most two lines of standard error. It
  // must never show the password and must leave table t absent.
  for (const Case& c : cases) {
    ToolResult r = Export(c.Args, c.Env);
    EXPECT_EQ(r.Status, c.Status) << c.Name << ": " << r.Err;
    EXPECT_NE(r.Err.find(c.Says), std::string::npos) << c.Name << ": " << r.Err;
    EXPECT_LE(std::count(r.Err.begin(), r.Err.end(), '\n'), 2) << c.Name << ": " << r.Err;
    EXPECT_EQ(r.Err.find("secret"), std::string::npos) << c.Name;
    EXPECT_EQ(One(db, "SELECT to_regclass('public.t') IS NULL"), "t") << c.Name;
  }

  // The right password works; a table that is there is replaced only on request.
  ToolResult ok = Export("--postgres " + Quote(Conninfo(db, "postgres")) + " " + baza);
  ASSERT_EQ(ok.Status, 0) << ok.Err;
  // Deleting the bookkeeping rows leaves t in the server but unrecorded. The next run therefore
  // cannot skip it, and it refuses t with status 2 without --replace.
  PrivateServer::Admin("DELETE FROM zeprim_export", db);
  ToolResult exists = Export("--postgres " + Quote(Conninfo(db, "postgres")) + " " + baza);
  EXPECT_EQ(exists.Status, 2);
  EXPECT_NE(exists.Err.find("give --replace"), std::string::npos) << exists.Err;
  // pwuser gets rights on the schema and its tables and ownership of t, so the --replace run as
  // pwuser below is expected to succeed.
  PrivateServer::Admin(
      "GRANT ALL ON SCHEMA public TO pwuser; GRANT ALL ON ALL TABLES IN SCHEMA "
      "public TO pwuser; ALTER TABLE t OWNER TO pwuser",
      db);
  // The right password comes through PGPASSWORD, the channel the refused cases point to, instead
  // of the conninfo.
  ToolResult replaced = Export("--replace --postgres " + Quote(Conninfo(db, "pwuser")) + " " + baza,
                               "PGPASSWORD=secret");
  EXPECT_EQ(replaced.Status, 0) << replaced.Err;
  EXPECT_EQ(One(db, "SELECT count(*) FROM t"), "5");
}

}  // namespace
}  // namespace zeprim
