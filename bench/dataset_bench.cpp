// The table component as applications use it, against SQLite on the same
// rows and indexes, each through its own C/C++ interface (prepared
// statements on SQLite's side): the bench table of upgrade_bench (N records
// of about 100 bytes, a binary BLOB on one record in ten, a unique key Id,
// an index on Name, an index on City;Id) written in the earlier format and
// upgraded, and a SQLite file holding the same rows with the same three
// indexes. Figures, in one run:
//   - a full scan in the order of the unique key, reading Id and Name
//     (records/s);
//   - point lookups by the unique key, reading Name (lookups/s);
//   - ranges of 1,000 records on the unique key, reading Id and Name
//     (ranges/s);
//   - inserts in one transaction into a new, empty table with the same
//     fields and three indexes (records/s).
// Scans, lookups and ranges are measured on the table opened shared (every
// move takes the table's read lock, which checks for other processes'
// changes) and opened exclusively (no lock, no check). Each figure is the
// best of three runs; the two sides take turns, so that a busy machine
// slows both alike.
//
//   dataset_bench [records]        (default 1000000)

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "components/zeprim_database.h"
#include "components/zeprim_session.h"
#include "components/zeprim_table.h"
#include "tests/support/temp_folder.h"

using namespace zeprim;

namespace {

constexpr long kLookups = 200000;
constexpr long kRanges = 200;
constexpr long kRangeSize = 1000;
constexpr long kInserts = 200000;

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// The best (shortest) time of three runs of each side, taking turns.
std::pair<double, double> BestOfPair(const std::function<void()>& ours,
                                     const std::function<void()>& peer) {
  double a = 1e30, b = 1e30;
  for (int k = 0; k < 3; ++k) {
    auto t0 = std::chrono::steady_clock::now();
    ours();
    a = std::min(a, Seconds(t0));
    t0 = std::chrono::steady_clock::now();
    peer();
    b = std::min(b, Seconds(t0));
  }
  return {a, b};
}

void Line(const char* what, const char* unit, double count, double ours, double peer) {
  std::printf("%-34s %12.0f %-9s SQLite %12.0f %-9s ratio %.2f\n", what, count / ours, unit,
              count / peer, unit, peer / ours);
}

// Names in an order unrelated to the record order (as upgrade_bench makes them).
std::string NameOf(long i) {
  return "Customer " + std::to_string((static_cast<uint64_t>(i) * 2654435761u) % 4294967291u);
}

void Check(bool ok, sqlite3* db) {
  if (ok) return;
  std::fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(db));
  std::exit(1);
}

void Exec(sqlite3* db, const char* sql) {
  Check(sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK, db);
}

sqlite3_stmt* Prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* s = nullptr;
  Check(sqlite3_prepare_v2(db, sql, -1, &s, nullptr) == SQLITE_OK, db);
  return s;
}

constexpr const char* kSqliteTable =
    "CREATE TABLE t(id INTEGER, name TEXT, city TEXT, amount REAL, rate REAL, notes BLOB)";
constexpr const char* kSqliteIndexes =
    "CREATE UNIQUE INDEX p ON t(id); CREATE INDEX n ON t(name); CREATE INDEX c ON t(city, id)";

// Inserts records first..last into table as the bench table holds them (a BLOB of 300
// bytes on one record in ten when withBlobs).
void SqliteInsert(sqlite3* db, const std::string& table, long first, long last, bool withBlobs) {
  sqlite3_stmt* insert =
      Prepare(db, ("INSERT INTO " + table + " VALUES(?, ?, ?, ?, ?, ?)").c_str());
  std::vector<uint8_t> blob(300);
  for (long i = first; i <= last; ++i) {
    const std::string name = NameOf(i);
    sqlite3_bind_int64(insert, 1, i);
    sqlite3_bind_text(insert, 2, name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 3, "Warszawa", -1, SQLITE_STATIC);
    sqlite3_bind_double(insert, 4, static_cast<double>((i % 1000) * 325) / 100);
    sqlite3_bind_double(insert, 5, 0.01 * static_cast<double>(i % 97));
    if (withBlobs && i % 10 == 0) {
      std::fill(blob.begin(), blob.end(), static_cast<uint8_t>(i));
      sqlite3_bind_blob(insert, 6, blob.data(), static_cast<int>(blob.size()), SQLITE_STATIC);
    } else {
      sqlite3_bind_null(insert, 6);
    }
    Check(sqlite3_step(insert) == SQLITE_DONE && sqlite3_reset(insert) == SQLITE_OK, db);
  }
  sqlite3_finalize(insert);
}

// Keeps the compiler from dropping reads whose results go unused.
volatile long sink = 0;

struct TOurs {
  TZEPRIMTable& t;
  void Scan() {
    long n = 0;
    for (t.First(); !t.Eof(); t.Next()) {
      n += t.FieldByName("Id").AsInteger();
      n += static_cast<long>(t.FieldByName("Name").AsString().size());
    }
    sink = sink + n;
  }
  void Lookups(const std::vector<long>& keys) {
    long n = 0;
    for (long k : keys) {
      if (!t.FindKey({std::to_string(k)})) std::abort();
      n += static_cast<long>(t.FieldByName("Name").AsString().size());
    }
    sink = sink + n;
  }
  void Ranges(const std::vector<long>& starts) {
    long n = 0;
    for (long s : starts) {
      t.SetRange({std::to_string(s)}, {std::to_string(s + kRangeSize - 1)});
      long got = 0;
      for (; !t.Eof(); t.Next(), ++got) {
        n += t.FieldByName("Id").AsInteger();
        n += static_cast<long>(t.FieldByName("Name").AsString().size());
      }
      if (got != kRangeSize) std::abort();
    }
    t.CancelRange();
    sink = sink + n;
  }
};

struct TPeer {
  sqlite3* db;
  void Scan() {
    sqlite3_stmt* s = Prepare(db, "SELECT id, name FROM t ORDER BY id");
    long n = 0;
    while (sqlite3_step(s) == SQLITE_ROW) {
      n += sqlite3_column_int(s, 0);
      n += sqlite3_column_bytes(s, 1);
    }
    sqlite3_finalize(s);
    sink = sink + n;
  }
  void Lookups(const std::vector<long>& keys) {
    sqlite3_stmt* s = Prepare(db, "SELECT name FROM t WHERE id = ?");
    long n = 0;
    for (long k : keys) {
      sqlite3_bind_int64(s, 1, k);
      if (sqlite3_step(s) != SQLITE_ROW) std::abort();
      n += sqlite3_column_bytes(s, 0);
      sqlite3_reset(s);
    }
    sqlite3_finalize(s);
    sink = sink + n;
  }
  void Ranges(const std::vector<long>& starts) {
    sqlite3_stmt* s = Prepare(db, "SELECT id, name FROM t WHERE id BETWEEN ? AND ? ORDER BY id");
    long n = 0;
    for (long first : starts) {
      sqlite3_bind_int64(s, 1, first);
      sqlite3_bind_int64(s, 2, first + kRangeSize - 1);
      long got = 0;
      for (; sqlite3_step(s) == SQLITE_ROW; ++got) {
        n += sqlite3_column_int(s, 0);
        n += sqlite3_column_bytes(s, 1);
      }
      if (got != kRangeSize) std::abort();
      sqlite3_reset(s);
    }
    sqlite3_finalize(s);
    sink = sink + n;
  }
};

// The new, empty table of the insert figure: the bench table's fields and
// indexes.
void CreateInsertTable(const std::string& folder, const std::string& name) {
  TZEPRIMTable t;
  t.SetDatabaseName(folder);
  t.SetTableName(name);
  t.FieldDefs = {{.Name = "Id", .DataType = ftInteger, .Required = true},
                 {.Name = "Name", .DataType = ftString, .Size = 40},
                 {.Name = "City", .DataType = ftString, .Size = 20},
                 {.Name = "Amount", .DataType = ftBCD, .Scale = 2},
                 {.Name = "Rate", .DataType = ftFloat},
                 {.Name = "Notes", .DataType = ftBlob}};
  t.IndexDefs = {{.Fields = "Id", .Primary = true},
                 {.Name = "ByName", .Fields = "Name"},
                 {.Name = "ByCity", .Fields = "City;Id"}};
  t.CreateTable();
}

}  // namespace

int main(int argc, char** argv) {
  const long n = argc > 1 ? std::atol(argv[1]) : 1000000;
  zeprim::testing::TempFolder dir;
  const std::string d = dir.Str();
  const std::string write =
      std::string(ZEPRIM_UPGRADE_BENCH) + " --write " + d + " " + std::to_string(n) + " >/dev/null";
  if (std::system(write.c_str()) != 0) return 1;
  {
    TZEPRIMTable big;
    big.SetDatabaseName(d);
    big.SetTableName("big");
    big.UpgradeTable();
  }
  sqlite3* db = nullptr;
  if (sqlite3_open((d + "/big.db").c_str(), &db) != SQLITE_OK) return 1;
  Exec(db, kSqliteTable);
  Exec(db, "BEGIN");
  SqliteInsert(db, "t", 1, n, true);
  Exec(db, kSqliteIndexes);
  Exec(db, "COMMIT");
  std::printf("%ld records; %ld lookups, %ld ranges of %ld, %ld inserts\n", n, kLookups, kRanges,
              kRangeSize, kInserts);

  std::mt19937 rnd(42);
  std::vector<long> keys(kLookups), starts(kRanges);
  for (long& k : keys) k = 1 + static_cast<long>(rnd() % static_cast<unsigned long>(n));
  for (long& s : starts)
    s = 1 + static_cast<long>(rnd() % static_cast<unsigned long>(n - kRangeSize + 1));

  TPeer peer{db};
  for (bool exclusive : {false, true}) {
    TZEPRIMTable t;
    t.SetDatabaseName(d);
    t.SetTableName("big");
    t.SetExclusive(exclusive);
    t.SetReadOnly(true);
    t.Open();
    TOurs ours{t};
    const char* how = exclusive ? "exclusive" : "shared";
    char label[64];
    auto [scan, peerScan] = BestOfPair([&] { ours.Scan(); }, [&] { peer.Scan(); });
    std::snprintf(label, sizeof label, "full scan by Id (%s)", how);
    Line(label, "records/s", static_cast<double>(n), scan, peerScan);
    auto [look, peerLook] = BestOfPair([&] { ours.Lookups(keys); }, [&] { peer.Lookups(keys); });
    std::snprintf(label, sizeof label, "lookups by Id (%s)", how);
    Line(label, "lookups/s", kLookups, look, peerLook);
    auto [range, peerRange] =
        BestOfPair([&] { ours.Ranges(starts); }, [&] { peer.Ranges(starts); });
    std::snprintf(label, sizeof label, "ranges of 1,000 (%s)", how);
    Line(label, "ranges/s", kRanges, range, peerRange);
  }

  // Inserts: a fresh empty table for each run on both sides.
  int run = 0;
  auto [ins, peerIns] = BestOfPair(
      [&] {
        const std::string name = "ins" + std::to_string(run++);
        CreateInsertTable(d, name);
        TZEPRIMTable t;
        t.SetDatabaseName(d);
        t.SetTableName(name);
        t.Open();
        TZEPRIMDatabase* database = t.Database();
        database->StartTransaction();
        for (long i = 1; i <= kInserts; ++i) {
          t.Append();
          t.FieldByName("Id").SetAsInteger(static_cast<int32_t>(i));
          t.FieldByName("Name").SetAsString(NameOf(i));
          t.FieldByName("City").SetAsString("Warszawa");
          t.FieldByName("Amount").SetAsFloat(static_cast<double>((i % 1000) * 325) / 100);
          t.FieldByName("Rate").SetAsFloat(0.01 * static_cast<double>(i % 97));
          t.Post();
        }
        database->Commit();
      },
      [&] {
        Exec(db, "DROP TABLE IF EXISTS t2");
        Exec(db,
             "CREATE TABLE t2(id INTEGER, name TEXT, city TEXT, amount REAL, rate REAL, "
             "notes BLOB)");
        Exec(db,
             "CREATE UNIQUE INDEX p2 ON t2(id); CREATE INDEX n2 ON t2(name);"
             " CREATE INDEX c2 ON t2(city, id)");
        Exec(db, "BEGIN");
        SqliteInsert(db, "t2", 1, kInserts, false);
        Exec(db, "COMMIT");
      });
  Line("inserts, one transaction, 3 indexes", "records/s", kInserts, ins, peerIns);
  sqlite3_close(db);
  Session().SetActive(false);
  return 0;
}
