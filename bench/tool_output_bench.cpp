// What the tool hands to other programs, against the sqlite3 shell on the
// same rows: the bench table of upgrade_bench (N records of about 100
// bytes, a binary BLOB on one record in ten, a unique key, a name index, a
// city index) written in the earlier format and converted with `zeprim
// upgrade`; then, in one run,
//   - `zeprim dump` as CSV and as JSON lines beside `sqlite3 -csv` and
//     `sqlite3 -json` printing the same rows from the SQLite file that
//     `zeprim export` wrote (output to /dev/null);
//   - `zeprim export --sqlite` beside the sqlite3 shell importing the
//     dump's CSV (`.import`) and building the same three indexes.
// Each figure is the best wall time of three runs of the child process and
// its peak resident memory (ru_maxrss); the runs of the two sides take
// turns, so that a busy machine slows both alike.
//
//   tool_output_bench [records]        (default 1000000)

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>

#include "tests/support/temp_folder.h"

namespace fs = std::filesystem;

namespace {

struct TRun {
  double Seconds = 0;
  long PeakKB = 0;
  int Status = -1;
};

// Runs a shell command line and measures it.
TRun Run(const std::string& command) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  struct rusage usage {};
  wait4(pid, &status, 0, &usage);
  TRun r;
  r.Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.PeakKB = usage.ru_maxrss;
  r.Status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (r.Status != 0) std::fprintf(stderr, "failed (%d): %s\n", r.Status, command.c_str());
  return r;
}

// The best of three runs of each of two commands, taking turns; before
// each run its setup (when given) runs unmeasured.
std::pair<TRun, TRun> BestOfPair(const std::string& a, const std::string& setupA,
                                 const std::string& b, const std::string& setupB) {
  std::pair<TRun, TRun> best;
  auto one = [](const std::string& command, const std::string& setup, TRun& into, int k) {
    if (!setup.empty()) Run(setup);
    const TRun r = Run(command);
    if (k == 0 || r.Seconds < into.Seconds) into = r;
  };
  for (int k = 0; k < 3; ++k) {
    one(a, setupA, best.first, k);
    one(b, setupB, best.second, k);
  }
  return best;
}

void Line(const char* what, const TRun& ours, const char* peerWhat, const TRun& peer) {
  std::printf("%-26s %7.2f s %7ld MB   %-34s %7.2f s %7ld MB   ratio %.2f\n", what, ours.Seconds,
              ours.PeakKB / 1024, peerWhat, peer.Seconds, peer.PeakKB / 1024,
              ours.Seconds / peer.Seconds);
}

}  // namespace

int main(int argc, char** argv) {
  const long n = argc > 1 ? std::atol(argv[1]) : 1000000;
  zeprim::testing::TempFolder dir;
  const std::string d = dir.Str();
  const std::string zeprim = ZEPRIM_TOOL;
  if (Run(std::string(ZEPRIM_UPGRADE_BENCH) + " --write " + d + " " + std::to_string(n) +
          " >/dev/null")
              .Status != 0 ||
      Run(zeprim + " upgrade " + d + "/big >/dev/null 2>&1").Status != 0)
    return 1;
  std::printf("%ld records, data file %.0f MB, BLOB file %.0f MB\n", n,
              static_cast<double>(fs::file_size(d + "/big.dat")) / 1e6,
              static_cast<double>(fs::file_size(d + "/big.blb")) / 1e6);

  const std::string exportTo = d + "/big.db";
  Run(zeprim + " dump " + d + "/big >" + d + "/big.csv");
  const auto [exported, imported] = BestOfPair(
      zeprim + " export --sqlite " + exportTo + " " + d + "/big 2>/dev/null", "rm -f " + exportTo,
      "sqlite3 " + d + "/imported.db '.mode csv' '.import " + d +
          "/big.csv big' "
          "'CREATE UNIQUE INDEX big_primary ON big (Id)' "
          "'CREATE INDEX big_ByName ON big (Name)' "
          "'CREATE INDEX big_ByCity ON big (City, Id)'",
      "rm -f " + d + "/imported.db");
  const auto [csv, sqliteCsv] =
      BestOfPair(zeprim + " dump " + d + "/big >/dev/null", "",
                 "sqlite3 -csv " + exportTo + " 'SELECT * FROM big' >/dev/null", "");
  const auto [json, sqliteJson] =
      BestOfPair(zeprim + " dump --format json " + d + "/big >/dev/null", "",
                 "sqlite3 -json " + exportTo + " 'SELECT * FROM big' >/dev/null", "");
  std::printf("\n%-26s %9s %10s   %-34s %9s %10s\n", "zeprim", "time", "peak", "peer", "time",
              "peak");
  Line("dump (CSV)", csv, "sqlite3 -csv SELECT *", sqliteCsv);
  Line("dump --format json", json, "sqlite3 -json SELECT *", sqliteJson);
  Line("export --sqlite", exported, "sqlite3 .import CSV + 3 indexes", imported);
  return 0;
}
