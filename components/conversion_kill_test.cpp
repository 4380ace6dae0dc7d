// A conversion killed at any point loses nothing: the run of a sample
// database (every earlier table version, BLOB values, an encrypted table, a
// table without index file) is killed just before one of its file-changing
// system calls, then run again to completion; every table must then hold
// the records and BLOB values it was written with, and the backup folder
// must be byte for byte the database as it was. Some points also kill the
// recovering run once more before the last one. Where every table had been
// converted when the run was killed (its last calls: the last record, the
// deletion of the upgrade backups, the marker's removal), a table is
// replaced by an edited version before the next run, which must keep it.
// The test runs with one job and with several tables converted at once.
//
// The suite runs a few dozen points spread over the whole run, and the
// run's last calls one by one. The full harness (scripts/kill-test.sh)
// sets ZEPRIM_KILL_POINTS (a number of points, or 0 for every call) and
// ZEPRIM_KILL_RECORDS (records per table); ZEPRIM_KILL_TAIL sets how many
// of the last calls are each a point of their own (24).

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "components/conversion_run.h"
#include "components/conversion_test_support.h"
#include "components/zeprim_session.h"
#include "components/zeprim_table.h"
#include "engine/errors/engine_error.h"
#include "engine/repair/index_key_sort.h"
#include "platform/os_temp_file.h"
#include "tests/support/kill_point.h"
#include "tests/support/temp_folder.h"

namespace zeprim {
namespace {

namespace fs = std::filesystem;
using namespace zeprim::testing;

uint64_t Setting(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  return std::strtoull(v, nullptr, 10);
}

// The run as the program makes it: from the program folder, with relative
// folder names, so that temporary targets go to the program folder.
struct TRunOutcome {
  std::vector<std::string> Failed;  // tables whose upgrade failed
};

TRunOutcome RunConversion(const fs::path& program, int jobs) {
  TRunOutcome outcome;
  fs::path previous = fs::current_path();
  fs::current_path(program);
  try {
    Session().AddPassword(kSamplePassword);
    TZEPRIMTable table;
    TConversionRun run(table, "baza", "old");
    run.Jobs = jobs;
    run.Events.TableDone = [&](const TTableResult& r) {
      if (r.Outcome == TTableOutcome::toFailed)
        outcome.Failed.push_back(r.FileName + ": " + r.Reason);
    };
    run.Run();
  } catch (...) {
    Session().SetActive(false);
    fs::current_path(previous);
    throw;
  }
  Session().SetActive(false);
  fs::current_path(previous);
  return outcome;
}

void WriteFolder(const fs::path& folder, const std::map<std::string, std::string>& files) {
  fs::create_directories(folder);
  for (const auto& [name, bytes] : files) {
    std::ofstream out(folder / name, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
}

std::string Extension(const std::string& name) {
  size_t dot = name.find_last_of('.');
  return dot == std::string::npos ? "" : name.substr(dot);
}

// Files of the program folder that are neither baza nor old nor the run's
// lock file: temporary targets of a killed upgrade.
std::vector<std::string> Leftovers(const fs::path& program) {
  std::vector<std::string> out;
  const fs::path lock =
      fs::path(TConversionRun::LockFilePath((program / "baza").string())).filename();
  for (auto& e : fs::directory_iterator(program))
    if (e.is_regular_file() && e.path().filename() != lock)
      out.push_back(e.path().filename().string());
  return out;
}

// The last record that the marker of an interrupted run holds for a table:
// "started", "ended", or "" when it holds none (or there is no marker).
std::string LastRecord(const fs::path& program, const std::string& table) {
  std::ifstream in(program / "old" / TConversionRun::kConvertMarker);
  std::string last;
  for (std::string line; std::getline(in, line);) {
    if (line == "started " + table) last = "started";
    if (line == "ended " + table) last = "ended";
  }
  return last;
}

// The table whose converted files the tests replace by an edited version.
constexpr const char* kEditedTable = "towary";

// The parameter: tables converted at once.
class ConversionKillTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    records_ = static_cast<int>(Setting("ZEPRIM_KILL_RECORDS", 150));
    tables_ = SampleDatabase(records_);
    WriteSample(tables_, (root_.Path() / "input").string());
    input_ = FolderSnapshot(root_.Path() / "input");
  }

  // A converted table as the user may have changed it after the
  // conversion: the files of the same table with its first record renamed.
  void MakeEditedTable() {
    std::vector<SampleTable> edited;
    for (SampleTable t : tables_) {
      if (t.Name != kEditedTable) continue;
      t.Spec.Records[0].Values[1] = std::string("Zmieniony po konwersji");
      edited.push_back(t);
    }
    ASSERT_EQ(edited.size(), 1u);
    fs::path program = root_.Path() / "edited";
    WriteSample(edited, (program / "baza").string());
    ASSERT_TRUE(RunConversion(program, GetParam()).Failed.empty());
    for (const char* ext : {".dat", ".idx"})
      editedFiles_[std::string(kEditedTable) + ext] =
          ReadBytes(program / "baza" / (std::string(kEditedTable) + ext));
    editedDump_ = DumpAsText((program / "baza").string(), kEditedTable);
    ASSERT_NE(editedDump_, reference_[kEditedTable]);
  }

  // Replaces the converted table by its edited version.
  void EditTable(const fs::path& program) {
    for (const auto& [name, bytes] : editedFiles_) {
      std::ofstream out(program / "baza" / name, std::ios::binary | std::ios::trunc);
      out << bytes;
    }
  }

  // old holds every file of the input byte for byte and nothing else; a run
  // that started from a completed one also copied the lock file that the
  // engine made in baza (it holds locks, no data).
  std::string OldDiffers(const fs::path& program, bool afterCompletedRun) {
    std::map<std::string, std::string> old = FolderSnapshot(program / "old");
    if (afterCompletedRun && !input_.count("zeprim.lck")) old.erase("zeprim.lck");
    std::string differ;
    for (const auto& [name, bytes] : old)
      if (!input_.count(name) || input_.at(name) != bytes) differ += " " + name;
    for (const auto& [name, bytes] : input_)
      if (!old.count(name)) differ += " -" + name;
    return differ;
  }

  // A fresh program folder holding the input as baza.
  fs::path FreshProgram(const std::string& name) {
    fs::path program = root_.Path() / name;
    fs::remove_all(program);
    WriteFolder(program / "baza", input_);
    return program;
  }

  // Every table of the folder holds what the uninterrupted run made.
  bool Converted(const fs::path& program) {
    try {
      for (const SampleTable& t : tables_)
        if (DumpAsText((program / "baza").string(), t.Name) != reference_[t.Name]) return false;
    } catch (const std::exception&) {
      return false;
    }
    return true;
  }

  // Checks a program folder after a completed run against the reference.
  void ExpectComplete(const fs::path& program, const std::string& where) {
    std::set<std::string> expected = {"zeprim.lck"};
    for (const SampleTable& t : tables_) {
      SCOPED_TRACE(where + ", table " + t.Name);
      EXPECT_EQ(DumpAsText((program / "baza").string(), t.Name), reference_[t.Name]);
      EXPECT_EQ(VerifyTable((program / "baza").string(), t.Name), "");
      expected.insert(t.Name + ".dat");
      expected.insert(t.Name + ".idx");
      if (!ReadBytes(root_.Path() / "input" / (t.Name + ".blb")).empty())
        expected.insert(t.Name + ".blb");
    }
    std::set<std::string> present;
    for (const auto& [name, bytes] : FolderSnapshot(program / "baza")) {
      // A lock file is made under a temporary name and then renamed; a run
      // killed in between leaves that file behind. It holds no data.
      if (name != "zeprim.lck" && Extension(name) == ".lck") {
        ++strayLockFiles_;
        continue;
      }
      present.insert(name);
    }
    EXPECT_EQ(present, expected) << where;
    EXPECT_EQ(OldDiffers(program, false), "") << where << ": old is not the database as it was";
  }

  TempFolder root_;
  int records_ = 0;
  std::map<std::string, std::string> editedFiles_;
  TableDump editedDump_;
  std::vector<SampleTable> tables_;
  std::map<std::string, std::string> input_;
  std::map<std::string, TableDump> reference_;
  int strayLockFiles_ = 0;
};

TEST_P(ConversionKillTest, RunKilledAnywhereIsCompletedWithoutLoss) {
  // The reference: one uninterrupted run, checked against the written values.
  fs::path program = FreshProgram("reference");
  auto started = std::chrono::steady_clock::now();
  TRunOutcome clean = RunConversion(program, GetParam());
  auto runTime = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(clean.Failed.empty()) << clean.Failed.front();
  size_t total = 0;
  for (const SampleTable& t : tables_) {
    ASSERT_EQ(CompareWithSpec((program / "baza").string(), t), "");
    reference_[t.Name] = DumpAsText((program / "baza").string(), t.Name);
    total += reference_[t.Name].size();
  }
  ASSERT_GT(total, 0u);
  ExpectComplete(program, "uninterrupted run");
  EXPECT_TRUE(Leftovers(program).empty());
  MakeEditedTable();

  auto child = [jobs = GetParam()](const fs::path& p) {
    return [p, jobs] {
      RunConversion(p, jobs);
      return 0;
    };
  };

  const bool traced = TKillPoint::TracingWorks();
  uint64_t calls = 0;
  if (traced) {
    TKillPointResult count = TKillPoint::RunTraced(child(FreshProgram("count")), 0);
    ASSERT_TRUE(count.Started);
    ASSERT_EQ(count.ExitCode, 0);
    calls = count.Calls;
    ASSERT_GT(calls, 100u);
  } else {
    std::printf("[ INFO ] tracing refused here: kill points are timed instead\n");
  }
  uint64_t points = Setting("ZEPRIM_KILL_POINTS", 20);
  if (traced && (points == 0 || points > calls)) points = calls;
  if (points < 2) points = 2;
  const uint64_t runMicros =
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(runTime).count());
  // Points spread evenly from the first call to the last, and, when calls
  // are traced, the run's last calls one by one: the last table's record,
  // the deletion of the upgrade backups, the marker's removal and the
  // session's end.
  std::vector<uint64_t> killPoints;
  for (uint64_t i = 0; i < points; ++i)
    killPoints.push_back(traced ? 1 + i * (calls - 1) / (points - 1)
                                : 1 + i * runMicros / (points - 1));
  const uint64_t tail = traced ? std::min<uint64_t>(Setting("ZEPRIM_KILL_TAIL", 24), calls - 1) : 0;
  for (uint64_t k = calls - tail; traced && k < calls; ++k) killPoints.push_back(k);

  std::map<std::string, int> killedBefore;
  size_t leftoverFiles = 0;
  int completeBeforeKill = 0, edited = 0;
  for (size_t i = 0; i < killPoints.size(); ++i) {
    const uint64_t k = killPoints[i];
    std::string where = (traced ? "kill before call " : "kill after us ") + std::to_string(k);
    program = FreshProgram("point");
    TKillPointResult r =
        traced ? TKillPoint::RunTraced(child(program), k) : TKillPoint::RunTimed(child(program), k);
    ASSERT_TRUE(r.Started) << where;
    if (traced) {
      // With several jobs the threads interleave differently from run to
      // run, and so does the number of calls: a run may end before a point
      // near the counted end. It then simply completed, which the checks
      // below take as such.
      const bool endedFirst = GetParam() > 1 && !r.Killed && r.ExitCode == 0 && r.Signal == 0;
      if (!endedFirst) {
        ASSERT_TRUE(r.Killed) << where << " (exit " << r.ExitCode << ", signal " << r.Signal << ")";
        ++killedBefore[r.KilledAt];
      }
    }
    if (i % 4 == 3 && i < points && traced) {
      // A second interruption, this time of the recovering run.
      TKillPointResult again = TKillPoint::RunTraced(child(program), 1 + (k * 7919) % calls);
      ASSERT_TRUE(again.Started) << where;
      where += " and again before call " + std::to_string(1 + (k * 7919) % calls);
    }
    // Killed after it had removed its marker, the run was complete; the
    // next one is then an ordinary run again, which keeps in old the
    // earlier-format originals of the tables that baza holds converted.
    const bool complete = !fs::exists(program / "old" / TConversionRun::kConvertMarker) &&
                          !fs::exists(program / "old" / TConversionRun::kCopyMarker) &&
                          OldDiffers(program, false).empty() && Converted(program);
    if (complete) ExpectComplete(program, where + ", complete before the kill");
    // A table whose upgrade had ended when the run was killed is the
    // user's: an edit made to it before the next run survives that run.
    const bool edit = Converted(program) &&
                      !fs::exists(program / "old" / TConversionRun::kCopyMarker) &&
                      LastRecord(program, kEditedTable) != "started";
    if (edit) {
      ++edited;
      EditTable(program);
    }
    TRunOutcome last;
    ASSERT_NO_THROW(last = RunConversion(program, GetParam())) << where;
    EXPECT_TRUE(last.Failed.empty()) << where << ": " << last.Failed.size() << " tables failed";
    if (complete) ++completeBeforeKill;
    if (complete || edit) {
      for (const SampleTable& t : tables_) {
        EXPECT_EQ(DumpAsText((program / "baza").string(), t.Name),
                  edit && t.Name == kEditedTable ? editedDump_ : reference_[t.Name])
            << where << ", table " << t.Name << (edit ? ", edited before the run" : "");
      }
      EXPECT_EQ(OldDiffers(program, complete), "")
          << where << ": old is not the database as it was";
    } else {
      ExpectComplete(program, where);
    }
    // The temporary targets a killed upgrade left are gone.
    EXPECT_TRUE(Leftovers(program).empty())
        << where << ": " << ::testing::PrintToString(Leftovers(program));
    leftoverFiles += Leftovers(program).size();
    if (HasFailure()) break;
  }
  std::string kinds;
  for (const auto& [name, n] : killedBefore) kinds += " " + name + ":" + std::to_string(n);
  std::printf(
      "[ INFO ] %zu live records in %zu tables; %llu file-changing calls per run; "
      "%zu points (%d after the run was complete, %d with a table edited before the next "
      "run); killed before%s; %zu temporary targets and %d temporary lock files left "
      "behind by killed runs\n",
      total, tables_.size(), static_cast<unsigned long long>(calls), killPoints.size(),
      completeBeforeKill, edited, kinds.c_str(), leftoverFiles, strayLockFiles_);
}

INSTANTIATE_TEST_SUITE_P(Jobs, ConversionKillTest, ::testing::Values(1, 3),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::to_string(info.param) + "Jobs";
                         });

// A run killed while the repair pass's key sort holds its spill file (a
// table of 1,500 records, a 64 KB sort budget): the file has no name and
// goes with the process, so no kill point leaves it; where it takes a name
// for a moment (a file system without unnamed files) the name is recorded
// before the file is made and the next run removes what a kill left. The
// next run converts the table either way.
TEST(ConversionKillSortTest, SpillFileOfAKilledRunIsNeverLeftBehind) {
  if (!TKillPoint::TracingWorks())
    GTEST_SKIP() << "tracing refused here: kill points are not exact";
  struct TBudget {
    TBudget() { SetIndexSortMemory(64 << 10); }
    ~TBudget() {
      SetIndexSortMemory(size_t{64} << 20);
      TOSTempFile::SetUnnamedAllowed(true);
    }
  } budget;
  for (bool unnamed : {true, false}) {
    SCOPED_TRACE(unnamed ? "unnamed" : "named for a moment");
    TOSTempFile::SetUnnamedAllowed(unnamed);
    TempFolder root;
    std::vector<SampleTable> tables;
    for (SampleTable& t : SampleDatabase(1500))
      if (t.Name == "towary") tables.push_back(t);
    WriteSample(tables, (root.Path() / "input").string());
    const std::map<std::string, std::string> input = FolderSnapshot(root.Path() / "input");
    auto fresh = [&](const std::string& name) {
      fs::path program = root.Path() / name;
      fs::remove_all(program);
      WriteFolder(program / "baza", input);
      return program;
    };
    auto child = [](const fs::path& p) {
      return [p] {
        RunConversion(p, 1);
        return 0;
      };
    };
    fs::path program = fresh("reference");
    const size_t runs = IndexSortRunsSpilled();
    ASSERT_TRUE(RunConversion(program, 1).Failed.empty());
    ASSERT_GT(IndexSortRunsSpilled(), runs);
    const TableDump reference = DumpAsText((program / "baza").string(), "towary");

    TKillPointResult count = TKillPoint::RunTraced(child(fresh("count")), 0);
    ASSERT_EQ(count.ExitCode, 0);
    const uint64_t points = 32;
    int withSpill = 0;
    for (uint64_t i = 0; i < points; ++i) {
      const uint64_t k = 1 + i * (count.Calls - 1) / (points - 1);
      program = fresh("point");
      TKillPointResult r = TKillPoint::RunTraced(child(program), k);
      ASSERT_TRUE(r.Killed) << k;
      const std::vector<std::string> left = Leftovers(program);
      if (std::none_of(left.begin(), left.end(), [](const std::string& n) {
            return Extension(n) == kIndexSortSpillExtension;
          }))
        continue;
      ++withSpill;
      const TRunOutcome last = RunConversion(program, 1);
      EXPECT_TRUE(last.Failed.empty()) << "kill before call " << k;
      EXPECT_EQ(DumpAsText((program / "baza").string(), "towary"), reference) << k;
      EXPECT_EQ(VerifyTable((program / "baza").string(), "towary"), "") << k;
      EXPECT_TRUE(Leftovers(program).empty())
          << "kill before call " << k << ": " << ::testing::PrintToString(Leftovers(program));
    }
    std::printf("[ INFO ] %d of %llu kill points left a spill file\n", withSpill,
                static_cast<unsigned long long>(points));
    if (unnamed) {
      EXPECT_EQ(withSpill, 0);
    }
  }
}

}  // namespace
}  // namespace zeprim
