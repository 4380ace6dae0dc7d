// Upgrade throughput: writes an earlier-format table (3.00) of N records of
// about 100 bytes with a memo on one record in ten (a unique key in record
// order, a name index whose keys arrive in random order, a city index),
// upgrades it through the table component, and prints records per second,
// MB/s, the time of each phase and the peak resident memory of the upgrade
// next to the time `cp` takes to copy the same files, and SQLite building
// the same three indexes over the same rows.
//
//   upgrade_bench [records]        (default 1000000)

#include <malloc.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "components/zeprim_session.h"
#include "components/zeprim_table.h"
#include "tests/support/legacy_table_writer.h"
#include "tests/support/temp_folder.h"

using namespace zeprim;
using namespace zeprim::testing;
namespace fs = std::filesystem;

namespace {

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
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

}  // namespace

int main(int argc, char** argv) {
  long n = argc > 1 ? std::atol(argv[1]) : 1000000;
  TempFolder dir;
  LegacyTableSpec spec;
  spec.Version = 5;
  spec.BlobBlockSize = 512;
  spec.Fields = {LegacyField("Id", 6), LegacyField("Name", 1, 0, 40), LegacyField("City", 1, 0, 20), LegacyField("Amount", 8, 0, 0, 2),
                 LegacyField("Rate", 7), LegacyField("Notes", 3, 1)};
  LegacyIndexSpec primary;
  primary.Fields = {1};
  primary.Unique = true;
  LegacyIndexSpec byName;
  byName.Name = "ByName";
  byName.Fields = {2};
  LegacyIndexSpec byCity;
  byCity.Name = "ByCity";
  byCity.Fields = {3, 1};
  spec.Indexes = {primary, byName, byCity};
  spec.Records.reserve(static_cast<size_t>(n));
  for (long i = 1; i <= n; ++i) {
    LegacyRecordSpec r;
    r.Values = {int64_t{i}, NameOf(i), std::string("Warszawa"),
                LegacyDecimalValue{(i % 1000) * 325, 2}, 0.01 * static_cast<double>(i % 97),
                i % 10 == 0 ? LegacyValue{std::vector<uint8_t>(300, static_cast<uint8_t>(i))}
                            : LegacyValue{}};
    spec.Records.push_back(std::move(r));
  }
  auto t0 = std::chrono::steady_clock::now();
  WriteLegacyTable(spec, dir.Str(), "big");
  spec.Records.clear();
  spec.Records.shrink_to_fit();
  malloc_trim(0);  // the rows built above are not the upgrade's memory
  double writeSeconds = Seconds(t0);
  uint64_t bytes = 0;
  for (auto& e : fs::directory_iterator(dir.Path())) bytes += fs::file_size(e.path());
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

  TZEPRIMTable table;
  table.SetDatabaseName(dir.Str());
  table.SetTableName("big");
  // Phase times from the progress reports: each phase ends with its 100.
  std::vector<std::pair<std::string, double>> phases;
  std::string lastStep;
  std::vector<long> peaks;
  t0 = std::chrono::steady_clock::now();
  table.OnUpgradeProgress = [&](TComponent*, const std::string& step, uint16_t) {
    if (step != lastStep) {
      phases.emplace_back(step, Seconds(t0));
      peaks.push_back(PeakSinceResetKb());  // the peak up to this phase's start
    }
    lastStep = step;
  };
  table.UpgradeTable();
  double upgradeSeconds = Seconds(t0);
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
  std::printf("conversion (no repair)  %.3f s  (%.0f records/s, %.1f MB/s)\n",
              conversionSeconds, static_cast<double>(n) / conversionSeconds,
              mb / conversionSeconds);
  std::printf("conversion / cp         %.2fx\n", conversionSeconds / cpSeconds);
  if (synced)
    std::printf("conversion / (cp+fsync) %.2fx  (fsync of the copies %.3f s)\n",
                conversionSeconds / (cpSeconds + syncSeconds), syncSeconds);
  std::printf("whole upgrade (repair)  %.3f s  (%.0f records/s)\n", upgradeSeconds,
              static_cast<double>(n) / upgradeSeconds);
  for (size_t i = 0; i < phases.size(); ++i) {
    double end = i + 1 < phases.size() ? phases[i + 1].second : upgradeSeconds;
    long peakAfter = i + 1 < peaks.size() ? peaks[i + 1] : PeakSinceResetKb();
    std::printf("  %-40s %.3f s   peak so far %ld KB\n", phases[i].first.c_str(),
                end - phases[i].second, peakAfter);
  }
  if (peakReset)
    std::printf("resident before upgrade %ld KB, peak during upgrade %ld KB\n", rssBefore,
                PeakSinceResetKb());
  else
    std::printf("resident before upgrade %ld KB, peak of the process %ld KB\n", rssBefore,
                PeakRssKb());

  // The same rows and the same three indexes built by SQLite, when its
  // command-line shell is installed.
  if (std::system("command -v sqlite3 >/dev/null 2>&1") == 0) {
    std::string csv = dir.Str() + "/rows.csv";
    {
      std::FILE* f = std::fopen(csv.c_str(), "w");
      for (long i = 1; f != nullptr && i <= n; ++i)
        std::fprintf(f, "%ld,%s,Warszawa\n", i, NameOf(i).c_str());
      if (f != nullptr) std::fclose(f);
    }
    std::string db = dir.Str() + "/rows.sqlite";
    std::string load = "sqlite3 " + db + " 'CREATE TABLE t(id INTEGER, name TEXT, city TEXT);' '.mode csv' '.import " + csv + " t'";
    if (std::system(load.c_str()) == 0) {
      t0 = std::chrono::steady_clock::now();
      std::string build = "sqlite3 " + db +
                          " 'CREATE UNIQUE INDEX p ON t(id); CREATE INDEX n ON t(name);"
                          " CREATE INDEX c ON t(city, id);'";
      int rc = std::system(build.c_str());
      double sqliteSeconds = Seconds(t0);
      double rebuild = 0;
      for (size_t i = 0; i < phases.size(); ++i) {
        if (phases[i].first == "Rebuilding indexes")
          rebuild = (i + 1 < phases.size() ? phases[i + 1].second : upgradeSeconds) - phases[i].second;
      }
      if (rc == 0)
        std::printf("sqlite3: the same three indexes %.3f s; our index rebuild / sqlite %.2fx\n",
                    sqliteSeconds, rebuild / sqliteSeconds);
    }
  } else {
    std::printf("sqlite3 not installed: no SQLite comparison\n");
  }
  return 0;
}
