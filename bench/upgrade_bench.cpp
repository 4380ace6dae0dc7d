// Upgrade throughput: writes an earlier-format table (3.00) of N records of
// about 100 bytes with a memo on one record in ten (a unique key in record
// order, a name index whose keys arrive in random order, a city index),
// upgrades it through the table component, and prints records per second,
// MB/s, the time of each phase and the peak resident memory of the upgrade
// next to the time `cp` takes to copy the same files, and SQLite building
// the same three indexes over the same rows. Then it verifies the upgraded
// table (every record against every index) and prints the time beside
// SQLite's PRAGMA integrity_check and CREATE INDEX x3 (in one transaction)
// over the same rows in a database of its own. The whole conversion (the
// files copied into a backup folder and flushed, as the conversion run
// copies them, then the upgrade with its repair pass) is set beside SQLite
// copying its database with VACUUM INTO and building the three indexes in
// the copy. The index rebuild's figure is what the indexes add to the
// upgrade: the same rows are upgraded a second time from a table without
// them, which keeps only the index of record identifiers that every table
// has (the rebuild's keys are gathered in the repair's record pass, so
// its own phase holds only the sort and the writing of the trees).
//
//   upgrade_bench [--key-by-key] [records]        (default 1000000)
//   upgrade_bench --memory [records...]           (default 1000000 4000000)
//   upgrade_bench --memory-words
//   upgrade_bench --write FOLDER [records]        (default 1000000)
//   upgrade_bench --again FOLDER [runs]           (default 5)
//
// --key-by-key rebuilds and verifies the indexes the earlier way (inserts
// and lookups) for comparison. --memory writes each table in one child
// process and upgrades it in another, and prints the upgrading child's peak
// resident memory (ru_maxrss) and its time; then the same for a table of
// 4,000 records whose text index gets 600 words from each (sort budgets of
// 64 MB and 64 KB, and key by key), which --memory-words prints alone.
// --write only writes the
// earlier-format table (big) into FOLDER, for profiling the upgrade alone
// (`zeprim upgrade FOLDER/big` on a copy). --again upgrades a fresh copy of
// the table --write left in FOLDER runs times and prints, for each run and
// as medians, the whole upgrade and its index rebuild phase: the quick way
// to compare two builds of the rebuild.

#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <sqlite3.h>

#include "components/zeprim_session.h"
#include "components/zeprim_table.h"
#include "engine/repair/index_bulk_rebuild.h"
#include "engine/repair/index_key_sort.h"
#include "engine/repair/sorted_index_check.h"
#include "platform/file_copy.h"
#include "tests/support/temp_folder.h"
#include "tools/legacy_writer/legacy_table_writer.h"

using namespace zeprim;
using namespace zeprim::testing;
using namespace zeprim::legacy_writer;
namespace fs = std::filesystem;

namespace {

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Processor time of the process so far (user and system, every thread).
double CpuSeconds() {
  struct rusage u {};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

long PeakRssKb() {
  struct rusage u {};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// A size line of /proc/self/status in KB ("VmHWM", the peak resident size
// since the last ResetPeakRss, or "VmRSS"), -1 when it cannot be read. The
// peak is reset so that the upgrade's own is not hidden by the rows the
// bench built before it.
long StatusKb(const char* key) {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  long kb = -1;
  char line[256];
  const size_t length = std::strlen(key);
  while (f != nullptr && std::fgets(line, sizeof line, f) != nullptr)
    if (std::strncmp(line, key, length) == 0 && line[length] == ':' &&
        std::sscanf(line + length + 1, "%ld", &kb) == 1)
      break;
  if (f != nullptr) std::fclose(f);
  return kb;
}
long PeakSinceResetKb() { return StatusKb("VmHWM"); }

bool ResetPeakRss() {
  std::FILE* f = std::fopen("/proc/self/clear_refs", "w");
  if (f == nullptr) return false;
  bool ok = std::fputs("5", f) >= 0;
  return std::fclose(f) == 0 && ok;
}

// Names in an order unrelated to the record order, as customer names are:
// their index is built by inserts all over the tree.
std::string NameOf(long i) {
  return "Customer " + std::to_string((static_cast<uint64_t>(i) * 2654435761u) % 4294967291u);
}

bool Exec(sqlite3* db, const char* sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &error) == SQLITE_OK) return true;
  std::fprintf(stderr, "sqlite: %s\n", error != nullptr ? error : "?");
  sqlite3_free(error);
  return false;
}

constexpr const char* kSqliteIndexes =
    "BEGIN; CREATE UNIQUE INDEX p ON t(id); CREATE INDEX n ON t(name);"
    " CREATE INDEX c ON t(city, id); COMMIT";

// SQLite over the same rows, in seconds (negative when something failed).
struct TSqliteFigures {
  double CreateIndexes = -1;   // CREATE INDEX x3 in one transaction
  double IntegrityCheck = -1;  // PRAGMA integrity_check
  double VacuumInto = -1;      // VACUUM INTO a new file, then CREATE INDEX x3 there
};

TSqliteFigures SqliteFigures(const std::string& path, long n) {
  sqlite3* db = nullptr;
  TSqliteFigures result;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return result;
  sqlite3_stmt* insert = nullptr;
  if (Exec(db, "CREATE TABLE t(id INTEGER, name TEXT, city TEXT, amount REAL)") &&
      Exec(db, "BEGIN") &&
      sqlite3_prepare_v2(db, "INSERT INTO t VALUES(?, ?, ?, ?)", -1, &insert, nullptr) ==
          SQLITE_OK) {
    bool ok = true;
    for (long i = 1; ok && i <= n; ++i) {
      const std::string name = NameOf(i);
      sqlite3_bind_int64(insert, 1, i);
      sqlite3_bind_text(insert, 2, name.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 3, "Warszawa", -1, SQLITE_STATIC);
      sqlite3_bind_double(insert, 4, static_cast<double>((i % 1000) * 325) / 100);
      ok = sqlite3_step(insert) == SQLITE_DONE && sqlite3_reset(insert) == SQLITE_OK;
    }
    sqlite3_finalize(insert);
    if (ok && Exec(db, "COMMIT")) {
      // The copy of the database without indexes, then its indexes.
      const std::string copy = path + ".copy";
      auto t0 = std::chrono::steady_clock::now();
      sqlite3* copied = nullptr;
      if (Exec(db, ("VACUUM INTO '" + copy + "'").c_str()) &&
          sqlite3_open(copy.c_str(), &copied) == SQLITE_OK && Exec(copied, kSqliteIndexes))
        result.VacuumInto = Seconds(t0);
      sqlite3_close(copied);
      fs::remove(copy);
      t0 = std::chrono::steady_clock::now();
      if (Exec(db, kSqliteIndexes)) result.CreateIndexes = Seconds(t0);
      t0 = std::chrono::steady_clock::now();
      if (Exec(db, "PRAGMA integrity_check")) result.IntegrityCheck = Seconds(t0);
    }
  }
  sqlite3_close(db);
  return result;
}

// The primary index of the bench's tables: unique, on the first field.
LegacyIndexSpec UniqueOnFirstField() {
  LegacyIndexSpec primary;
  primary.Fields = {1};
  primary.Unique = true;
  return primary;
}

// The earlier-format table "big" of n records in folder; without its
// indexes when withIndexes is false.
void WriteTable(const std::string& folder, long n, const std::string& name = "big",
                bool withIndexes = true) {
  LegacyTableSpec spec;
  spec.Version = 5;
  spec.BlobBlockSize = 512;
  spec.Fields = {LegacyField("Id", 6),          LegacyField("Name", 1, 0, 40),
                 LegacyField("City", 1, 0, 20), LegacyField("Amount", 8, 0, 0, 2),
                 LegacyField("Rate", 7),        LegacyField("Notes", 3, 1)};
  const LegacyIndexSpec primary = UniqueOnFirstField();
  LegacyIndexSpec byName;
  byName.Name = "ByName";
  byName.Fields = {2};
  LegacyIndexSpec byCity;
  byCity.Name = "ByCity";
  byCity.Fields = {3, 1};
  if (withIndexes)
    spec.Indexes = {primary, byName, byCity};
  else
    spec.HasPrimaryIndex = false;  // only the record identifiers' index
  spec.Records.reserve(static_cast<size_t>(n));
  for (long i = 1; i <= n; ++i) {
    LegacyRecordSpec r;
    r.Values = {int64_t{i},
                NameOf(i),
                std::string("Warszawa"),
                LegacyDecimalValue{(i % 1000) * 325, 2},
                0.01 * static_cast<double>(i % 97),
                i % 10 == 0 ? LegacyValue{std::vector<uint8_t>(300, static_cast<uint8_t>(i))}
                            : LegacyValue{}};
    spec.Records.push_back(std::move(r));
  }
  WriteLegacyTable(spec, folder, name);
}

// The earlier-format table "wide" of n records of about 8 KB: 32 text
// fields of 250 characters, a unique key and an index on the first text.
constexpr int kWideTexts = 32;
void WriteWideTable(const std::string& folder, long n) {
  LegacyTableSpec spec;
  spec.Version = 5;
  spec.Fields = {LegacyField("Id", 6)};
  for (int f = 1; f <= kWideTexts; ++f)
    spec.Fields.push_back(LegacyField("Text" + std::to_string(f), 1, 0, 250));
  const LegacyIndexSpec primary = UniqueOnFirstField();
  LegacyIndexSpec byText;
  byText.Name = "ByText";
  byText.Fields = {2};
  spec.Indexes = {primary, byText};
  spec.Records.reserve(static_cast<size_t>(n));
  for (long i = 1; i <= n; ++i) {
    LegacyRecordSpec r;
    r.Values = {int64_t{i}};
    for (int f = 1; f <= kWideTexts; ++f)
      r.Values.push_back(NameOf(i * kWideTexts + f) + std::string(200, 'x'));
    spec.Records.push_back(std::move(r));
  }
  WriteLegacyTable(spec, folder, "wide");
}

// The earlier-format table "words" (3.00) of n records whose memos hold
// `words` distinct words each (letters only, none repeated in the table),
// in a text index with the default settings.
void WriteWordsTable(const std::string& folder, long n, int words) {
  LegacyTableSpec spec;
  spec.Version = 5;
  spec.BlobBlockSize = 1024;
  spec.Fields = {LegacyField("Id", 6), LegacyField("Notes", 3, 22)};
  spec.Indexes = {UniqueOnFirstField()};
  LegacyTextIndexSpec text;
  text.Fields = {2};
  spec.TextIndex = text;
  for (long i = 1; i <= n; ++i) {
    std::vector<uint8_t> memo;
    for (int w = 0; w < words; ++w) {
      // The word's number in letters, from the last digit of base 26.
      for (uint64_t k = static_cast<uint64_t>(i) * static_cast<uint64_t>(words) + w + 1; k > 0;
           k /= 26)
        memo.push_back(static_cast<uint8_t>('a' + k % 26));
      memo.push_back(' ');
    }
    LegacyRecordSpec r;
    r.Values = {int64_t{i}, LegacyValue{std::move(memo)}};
    spec.Records.push_back(std::move(r));
  }
  WriteLegacyTable(spec, folder, "words");
}

// Runs work in a child process; its peak resident memory in KB (-1 when
// it failed).
long InChild(const std::function<void()>& work) {
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    try {
      work();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s\n", e.what());
      _exit(1);
    }
    std::fflush(nullptr);
    _exit(0);
  }
  int status = 0;
  struct rusage usage {};
  if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return -1;
  return usage.ru_maxrss;
}

// Peak memory of the upgrade of a table whose text index gets many words
// from each record (4,000 records of 600 memo words: 2.4 million word keys
// within the first batch of records), with the sort's budget at 64 MB and
// at 64 KB, and key by key: the sorted rebuild spills where the budget is
// reached, also within a batch, so that its peak follows the budget.
int WordsMemoryFigures() {
  constexpr long kRecords = 4000;
  constexpr int kWords = 600;
  TempFolder dir;
  if (InChild([&] { WriteWordsTable(dir.Str(), kRecords, kWords); }) < 0) {
    std::printf("writing the table of words failed\n");
    return 1;
  }
  const std::string original = (dir.Path() / "original").string();
  fs::create_directories(original);
  for (const char* ext : {".dat", ".idx", ".blb"})
    fs::copy_file(dir.Path() / (std::string("words") + ext),
                  fs::path(original) / (std::string("words") + ext));
  struct TRun {
    const char* Label;
    size_t Budget;
    bool KeyByKey;
  };
  const TRun runs[] = {{"sorted, budget 64 MB", size_t{64} << 20, false},
                       {"sorted, budget 64 KB", size_t{64} << 10, false},
                       {"key by key", size_t{64} << 20, true}};
  for (const TRun& run : runs) {
    for (const char* ext : {".dat", ".idx", ".blb"})
      fs::copy_file(fs::path(original) / (std::string("words") + ext),
                    dir.Path() / (std::string("words") + ext),
                    fs::copy_options::overwrite_existing);
    const size_t spilledBefore = IndexSortRunsSpilled();
    const auto t0 = std::chrono::steady_clock::now();
    const long peak = InChild([&] {
      SetIndexSortMemory(run.Budget);
      SetBulkIndexRebuild(!run.KeyByKey);
      TZEPRIMTable table;
      table.SetDatabaseName(dir.Str());
      table.SetTableName("words");
      table.UpgradeTable();
      Session().SetActive(false);
      std::printf("    %zu sorted runs spilled\n", IndexSortRunsSpilled() - spilledBefore);
    });
    if (peak < 0) {
      std::printf("text index (%s): the upgrade failed\n", run.Label);
      return 1;
    }
    std::printf(
        "text index, %ld records of %d memo words (%ld word keys), %s: peak memory of the "
        "upgrade %ld KB (%.1f MB), %.2f s\n",
        kRecords, kWords, kRecords * kWords, run.Label, peak, static_cast<double>(peak) / 1024,
        Seconds(t0));
  }
  return 0;
}

// Peak memory of the upgrade by table size: each table written by one
// child and upgraded by another, so that neither the rows built for the
// writing nor an earlier run count.
int MemoryFigures(const std::vector<long>& sizes) {
  std::printf("resident size of this process before the children: %ld KB\n", StatusKb("VmRSS"));
  // The tables of the bench, then one of wide records: the upgrade's
  // batches are counted in bytes, not records.
  std::vector<std::pair<long, bool>> tables;
  for (long n : sizes) tables.emplace_back(n, false);
  tables.emplace_back(20000, true);
  for (auto [n, wide] : tables) {
    const std::string name = wide ? "wide" : "big";
    TempFolder dir;
    auto t0 = std::chrono::steady_clock::now();
    if (InChild([&, n = n, wide = wide] {
          if (wide)
            WriteWideTable(dir.Str(), n);
          else
            WriteTable(dir.Str(), n);
        }) < 0) {
      std::printf("%ld records: writing the table failed\n", n);
      return 1;
    }
    const double writeSeconds = Seconds(t0);
    t0 = std::chrono::steady_clock::now();
    const long peak = InChild([&] {
      TZEPRIMTable table;
      table.SetDatabaseName(dir.Str());
      table.SetTableName(name);
      table.UpgradeTable();
      Session().SetActive(false);
    });
    const double upgradeSeconds = Seconds(t0);
    if (peak < 0) {
      std::printf("%ld records: the upgrade failed\n", n);
      return 1;
    }
    std::printf(
        "%9ld %s: peak memory of the upgrade %ld KB (%.1f MB), upgrade %.2f s "
        "(table written in %.1f s)\n",
        n, wide ? "records of 8 KB" : "records", peak, static_cast<double>(peak) / 1024,
        upgradeSeconds, writeSeconds);
  }
  return WordsMemoryFigures();
}

// The files of folder copied into folder/old and flushed, folder entry
// included, as the conversion run makes its backup; seconds, -1 on failure.
double CopyIntoOld(const std::string& folder) {
  const std::string old = folder + "/old";
  fs::create_directories(old);
  auto t0 = std::chrono::steady_clock::now();
  for (auto& e : fs::directory_iterator(folder)) {
    if (!e.is_regular_file()) continue;
    if (!CopyFileExact(e.path().string(), old + "/" + e.path().filename().string())) return -1;
  }
  if (!SyncFolder(old)) return -1;
  return Seconds(t0);
}

bool OnPath(const char* program) {
  const std::string command = std::string("command -v ") + program + " >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Upgrades fresh copies of the table big written to from (--write) runs
// times and prints every phase's time in each run and its median, with the
// rebuild's processor time and its part after the sort: for comparing
// builds on the same table.
int UpgradeAgain(const std::string& from, int runs) {
  std::vector<std::string> names;
  std::vector<std::vector<double>> lengths;  // per phase, per run
  std::vector<double> whole, rebuildCpu, trees;
  for (int run = 0; run < runs; ++run) {
    TempFolder dir;
    for (auto& e : fs::directory_iterator(from))
      if (e.is_regular_file() && e.path().filename().string().rfind("big.", 0) == 0)
        fs::copy_file(e.path(), dir.Path() / e.path().filename());
    TZEPRIMTable table;
    table.SetDatabaseName(dir.Str());
    table.SetTableName("big");
    std::vector<std::pair<std::string, double>> phases;
    std::string lastStep;
    double cpuStart = 0, cpuEnd = -1, sorted = -1, rebuildEnd = -1;
    const auto t0 = std::chrono::steady_clock::now();
    table.OnUpgradeProgress = [&](TComponent*, const std::string& step, uint16_t percent) {
      // The rebuild's first step is the sort of what the record pass left in
      // memory (and the search for rejected records); the trees follow, and
      // the phase lasts to the end of the upgrade (the files closed).
      if (step == "Rebuilding indexes" && percent > 0 && sorted < 0) sorted = Seconds(t0);
      if (step == lastStep) return;
      if (lastStep == "Rebuilding indexes") {
        rebuildEnd = Seconds(t0);
        cpuEnd = CpuSeconds();
      }
      if (step == "Rebuilding indexes") cpuStart = CpuSeconds();
      phases.emplace_back(step, Seconds(t0));
      lastStep = step;
    };
    table.UpgradeTable();
    const double total = Seconds(t0);
    if (cpuEnd < 0) cpuEnd = CpuSeconds();
    if (rebuildEnd < 0) rebuildEnd = total;
    Session().SetActive(false);
    for (size_t i = 0; i < phases.size(); ++i) {
      if (i >= names.size()) {
        names.push_back(phases[i].first);
        lengths.emplace_back();
      }
      lengths[i].push_back((i + 1 < phases.size() ? phases[i + 1].second : total) -
                           phases[i].second);
    }
    whole.push_back(total);
    rebuildCpu.push_back(cpuEnd - cpuStart);
    trees.push_back(sorted < 0 ? 0 : rebuildEnd - sorted);
  }
  for (size_t i = 0; i < names.size(); ++i) {
    std::printf("  %-40s", names[i].c_str());
    for (double v : lengths[i]) std::printf(" %.3f", v);
    std::printf("   median %.3f s\n", Median(lengths[i]));
  }
  std::printf("  %-40s", "whole upgrade");
  for (double v : whole) std::printf(" %.3f", v);
  std::printf("   median %.3f s\n", Median(whole));
  std::printf("medians of %d: Rebuilding indexes processor %.3f s, after the sort %.3f s\n", runs,
              Median(rebuildCpu), Median(trees));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int arg = 1;
  if (argc > arg && std::strcmp(argv[arg], "--memory") == 0) {
    std::vector<long> sizes;
    for (++arg; arg < argc; ++arg) sizes.push_back(std::atol(argv[arg]));
    if (sizes.empty()) sizes = {1000000, 4000000};
    return MemoryFigures(sizes);
  }
  if (argc > arg && std::strcmp(argv[arg], "--memory-words") == 0) return WordsMemoryFigures();
  if (argc > arg + 1 && std::strcmp(argv[arg], "--write") == 0) {
    const std::string folder = argv[arg + 1];
    const long n = argc > arg + 2 ? std::atol(argv[arg + 2]) : 1000000;
    fs::create_directories(folder);
    WriteTable(folder, n);
    std::printf("%ld records written to %s/big\n", n, folder.c_str());
    return 0;
  }
  if (argc > arg + 1 && std::strcmp(argv[arg], "--again") == 0)
    return UpgradeAgain(argv[arg + 1], argc > arg + 2 ? std::atoi(argv[arg + 2]) : 5);
  const bool keyByKey = argc > arg && std::strcmp(argv[arg], "--key-by-key") == 0;
  if (keyByKey) {
    ++arg;
    SetBulkIndexRebuild(false);
    SetSortedIndexCheck(false);
  }
  long n = argc > arg ? std::atol(argv[arg]) : 1000000;
  TempFolder dir;
  auto t0 = std::chrono::steady_clock::now();
  WriteTable(dir.Str(), n);
  // The same rows without indexes: the upgrade's extra time for the
  // indexes is its index rebuild, wherever its work is done.
  fs::create_directories(dir.Path() / "bare");
  WriteTable((dir.Path() / "bare").string(), n, "bare", false);
  malloc_trim(0);  // the rows built for the writing are not the upgrade's memory
  double writeSeconds = Seconds(t0);
  uint64_t bytes = 0;
  for (auto& e : fs::directory_iterator(dir.Path()))
    if (e.is_regular_file()) bytes += fs::file_size(e.path());
  long rssBefore = StatusKb("VmRSS");
  bool peakReset = ResetPeakRss();

  fs::create_directories(dir.Path() / "copy");
  t0 = std::chrono::steady_clock::now();
  std::string cp = "cp " + dir.Str() + "/big.* " + dir.Str() + "/copy/";
  if (std::system(cp.c_str()) != 0) std::fprintf(stderr, "cp failed\n");
  double cpSeconds = Seconds(t0);
  // The conversion makes its new files durable before it puts them in
  // place; the same for the copies (coreutils sync with file names fsyncs
  // each of them).
  t0 = std::chrono::steady_clock::now();
  std::string syncCopies = "sync " + dir.Str() + "/copy/big.*";
  bool synced = std::system(syncCopies.c_str()) == 0;
  double syncSeconds = Seconds(t0);
  fs::remove_all(dir.Path() / "copy");
  // The conversion run's own copy into the backup folder, flushed.
  const double oldSeconds = CopyIntoOld(dir.Str());

  TZEPRIMTable table;
  table.SetDatabaseName(dir.Str());
  table.SetTableName("big");
  // Phase times from the progress reports: each phase ends with its 100.
  std::vector<std::pair<std::string, double>> phases;
  std::string lastStep;
  std::vector<long> peaks;
  std::vector<double> cpu;
  t0 = std::chrono::steady_clock::now();
  table.OnUpgradeProgress = [&](TComponent*, const std::string& step, uint16_t) {
    if (step != lastStep) {
      cpu.push_back(CpuSeconds());
      phases.emplace_back(step, Seconds(t0));
      peaks.push_back(PeakSinceResetKb());  // the peak up to this phase's start
    }
    lastStep = step;
  };
  table.UpgradeTable();
  double upgradeSeconds = Seconds(t0);
  cpu.push_back(CpuSeconds());
  double conversionSeconds = upgradeSeconds;
  for (size_t i = 0; i < phases.size(); ++i) {
    if (phases[i].first.rfind("Upgrading", 0) != 0) {
      conversionSeconds = phases[i].second;
      break;
    }
  }
  Session().SetActive(false);

  double mb = static_cast<double>(bytes) / 1e6;
  std::printf("records                 %ld\n", n);
  std::printf("earlier files           %.1f MB (written in %.2f s)\n", mb, writeSeconds);
  std::printf("cp of the same files    %.3f s  (%.1f MB/s)\n", cpSeconds, mb / cpSeconds);
  std::printf("conversion (no repair)  %.3f s  (%.0f records/s, %.1f MB/s)\n", conversionSeconds,
              static_cast<double>(n) / conversionSeconds, mb / conversionSeconds);
  std::printf("conversion / cp         %.2fx\n", conversionSeconds / cpSeconds);
  if (synced)
    std::printf("conversion / (cp+fsync) %.2fx  (fsync of the copies %.3f s)\n",
                conversionSeconds / (cpSeconds + syncSeconds), syncSeconds);
  std::printf("whole upgrade (repair)  %.3f s  (%.0f records/s)\n", upgradeSeconds,
              static_cast<double>(n) / upgradeSeconds);
  for (size_t i = 0; i < phases.size(); ++i) {
    double end = i + 1 < phases.size() ? phases[i + 1].second : upgradeSeconds;
    long peakAfter = i + 1 < peaks.size() ? peaks[i + 1] : PeakSinceResetKb();
    std::printf("  %-40s %.3f s  (processor %.3f s)   peak so far %ld KB\n",
                phases[i].first.c_str(), end - phases[i].second, cpu[i + 1] - cpu[i], peakAfter);
  }
  if (peakReset)
    std::printf("resident before upgrade %ld KB, peak during upgrade %ld KB\n", rssBefore,
                PeakSinceResetKb());
  else
    std::printf("resident before upgrade %ld KB, peak of the process %ld KB\n", rssBefore,
                PeakRssKb());

  double rebuildPhase = 0;
  for (size_t i = 0; i < phases.size(); ++i) {
    if (phases[i].first == "Rebuilding indexes")
      rebuildPhase =
          (i + 1 < phases.size() ? phases[i + 1].second : upgradeSeconds) - phases[i].second;
  }
  const size_t spilled = IndexSortRunsSpilled();
  // The same upgrade of the same rows without indexes.
  double bareSeconds = 0;
  {
    TZEPRIMTable bare;
    bare.SetDatabaseName((dir.Path() / "bare").string());
    bare.SetTableName("bare");
    t0 = std::chrono::steady_clock::now();
    bare.UpgradeTable();
    bareSeconds = Seconds(t0);
  }
  Session().SetActive(false);
  // The keys are gathered in the repair's record pass; the rebuild's phase
  // sorts them and writes the trees.
  const double rebuild = upgradeSeconds - bareSeconds;
  std::printf("upgrade without indexes %.3f s\n", bareSeconds);
  std::printf(
      "index rebuild (%s)   %.3f s  (upgrade with indexes - without; its own phase %.3f s; "
      "sorted runs spilled: %zu)\n",
      keyByKey ? "key by key" : "by sorting", rebuild, rebuildPhase, spilled);

  // A full verification of the upgraded table.
  bool verified = false;
  t0 = std::chrono::steady_clock::now();
  const double verifyCpu = CpuSeconds();
  const size_t pageRunsBefore = SortedIndexCheckPageRuns();
  const size_t lookupsBefore = SortedIndexCheckLookupPasses();
  {
    TZEPRIMTable check;
    check.SetDatabaseName(dir.Str());
    check.SetTableName("big");
    verified = check.VerifyTable();
  }
  double verifySeconds = Seconds(t0);
  const double verifyCpuSeconds = CpuSeconds() - verifyCpu;
  Session().SetActive(false);
  std::printf("full verification (%s) %.3f s  (processor %.3f s; %s)\n",
              keyByKey ? "lookups" : "sorted", verifySeconds, verifyCpuSeconds,
              verified ? "no problems found" : "problems found");
  if (!keyByKey)
    std::printf("  tree walks read %zu runs of index pages; lookups needed %zu times\n",
                SortedIndexCheckPageRuns() - pageRunsBefore,
                SortedIndexCheckLookupPasses() - lookupsBefore);

  // The same rows and the same three indexes in SQLite.
  const TSqliteFigures sqlite = SqliteFigures(dir.Str() + "/rows.sqlite", n);
  if (sqlite.CreateIndexes > 0)
    std::printf("sqlite CREATE INDEX x3  %.3f s; index rebuild / sqlite %.2fx\n",
                sqlite.CreateIndexes, rebuild / sqlite.CreateIndexes);
  if (sqlite.IntegrityCheck > 0)
    std::printf("sqlite integrity_check  %.3f s; full verification / sqlite %.2fx\n",
                sqlite.IntegrityCheck, verifySeconds / sqlite.IntegrityCheck);
  if (oldSeconds >= 0) {
    const double whole = oldSeconds + upgradeSeconds;
    std::printf(
        "whole conversion        %.3f s  (copy into old with fsync %.3f s + upgrade %.3f s)\n",
        whole, oldSeconds, upgradeSeconds);
    if (sqlite.VacuumInto > 0)
      std::printf("sqlite VACUUM INTO + CREATE INDEX x3 %.3f s; whole conversion / sqlite %.2fx\n",
                  sqlite.VacuumInto, whole / sqlite.VacuumInto);
  } else {
    std::printf("whole conversion: the copy into old failed\n");
  }
  if (!OnPath("myisamchk") && !OnPath("aria_chk"))
    std::printf("MyISAM/Aria tools (myisamchk, aria_chk) are not installed: no MyISAM figures\n");
  return 0;
}
