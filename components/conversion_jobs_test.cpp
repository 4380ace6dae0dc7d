// Several tables converted at once give what one job gives: the same files,
// the same events in the same order; a run stopped between tables lets the
// tables already started end; a password one job lacks is asked for on the
// caller's thread.

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "components/conversion_run.h"
#include "components/conversion_test_support.h"
#include "components/zeprim_session.h"
#include "components/zeprim_table.h"
#include "engine/repair/index_key_sort.h"
#include "engine/storage/data_file_layout.h"
#include "platform/os_fault.h"
#include "tests/support/temp_folder.h"

namespace zeprim {
namespace {

namespace fs = std::filesystem;
using namespace zeprim::testing;

// The sample database, with a table the repair mends (a BLOB file whose
// free block pointer lies off a block boundary), a data file that is no
// table (its upgrade fails) and a file that is no data file.
void WriteDatabase(const fs::path& folder) {
  std::vector<SampleTable> tables = SampleDatabase(120);
  WriteSample(tables, folder.string());
  std::string damaged;
  for (const SampleTable& t : tables)
    if (t.Spec.Version == 4) damaged = t.Name;
  ASSERT_FALSE(damaged.empty());
  std::fstream blob(folder / (damaged + ".blb"), std::ios::in | std::ios::out | std::ios::binary);
  const int32_t offBoundary = 100;
  blob.seekp(9);
  blob.write(reinterpret_cast<const char*>(&offBoundary), sizeof offBoundary);
  blob.close();
  std::ofstream(folder / "zepsuta.dat", std::ios::binary) << std::string(600, '\x5a');
  std::ofstream(folder / "notatka.txt", std::ios::binary) << "notes";
}

// Every event of a run, on the thread that runs it, with the times of the
// upgrade's log lines blanked.
struct TRecorded {
  std::vector<std::string> Events;
  std::thread::id Thread = std::this_thread::get_id();
  bool OtherThread = false;
  void Add(const std::string& e) {
    OtherThread = OtherThread || std::this_thread::get_id() != Thread;
    static const std::regex time("[0-9]{1,2}:[0-9]{2}:[0-9]{2}");
    Events.push_back(std::regex_replace(e, time, "T"));
  }
};

TRecorded Convert(const fs::path& program, int jobs,
                  const std::function<void(TConversionRun&)>& more = nullptr) {
  TRecorded r;
  TZEPRIMTable table;
  table.OnUpgradeProgress = [&](TComponent* sender, const std::string& step, uint16_t pct) {
    EXPECT_EQ(sender, &table);
    r.Add("progress " + step + " " + std::to_string(pct));
  };
  table.OnUpgradeLog = [&](TComponent*, const std::string& line) { r.Add("log " + line); };
  TConversionRun run(table, (program / "baza").string(), (program / "old").string());
  run.Jobs = jobs;
  run.Events.Copied = [&](const std::string& name, int error) {
    r.Add("copied " + name + " " + std::to_string(error));
  };
  run.Events.Converting = [&](const std::string& name) { r.Add("converting " + name); };
  run.Events.Skipped = [&](const std::string& name, const std::string& why) {
    r.Add("skipped " + name + ": " + why);
  };
  run.Events.TableDone = [&](const TTableResult& t) {
    r.Add("done " + t.FileName + " " + std::to_string(static_cast<int>(t.Outcome)) + " " +
          t.Reason + (t.Failure ? " (raised)" : ""));
  };
  if (more) more(run);
  run.Run();
  Session().SetActive(false);
  return r;
}

// A folder's files, with the last-update time of every data file's header
// blanked (the one byte range a second run may write differently).
std::map<std::string, std::string> Files(const fs::path& folder) {
  std::map<std::string, std::string> files = FolderSnapshot(folder);
  files.erase("zeprim.lck");
  for (auto& [name, bytes] : files) {
    if (fs::path(name).extension() == ".dat" &&
        bytes.size() >= data_header::kLastUpdated + sizeof(double) &&
        bytes[kHeaderTableVersion] == static_cast<char>(kCurrentTableVersion))
      std::memset(bytes.data() + data_header::kLastUpdated, 0, sizeof(double));
  }
  return files;
}

TEST(ConversionJobs, SeveralJobsGiveTheFilesAndEventsOfOne) {
  TempFolder root;
  std::map<int, TRecorded> recorded;
  for (int jobs : {1, 3}) {
    const fs::path program = root.Path() / std::to_string(jobs);
    WriteDatabase(program / "baza");
    Session().AddPassword(kSamplePassword);
    const size_t budget = IndexSortMemory();
    recorded[jobs] = Convert(program, jobs);
    EXPECT_EQ(IndexSortMemory(), budget) << "the sort budget is given back";
    EXPECT_FALSE(recorded[jobs].OtherThread) << "every event on the caller's thread";
  }
  EXPECT_EQ(recorded[1].Events, recorded[3].Events);
  const std::vector<std::string>& events = recorded[3].Events;
  auto has = [&](const std::string& e) {
    return std::find(events.begin(), events.end(), e) != events.end();
  };
  EXPECT_TRUE(has("log Invalid free BLOB block pointer in header, error fixed"));
  size_t failed = 0, converted = 0;
  for (const std::string& e : events) {
    failed += e.rfind("done zepsuta.dat 2 ", 0) == 0;
    converted += e.rfind("done ", 0) == 0 && e.find(".dat 0 ") != std::string::npos;
  }
  EXPECT_EQ(failed, 1u);
  EXPECT_EQ(converted, SampleDatabase(1).size());
  for (const char* folder : {"baza", "old"})
    EXPECT_EQ(Files(root.Path() / "1" / folder), Files(root.Path() / "3" / folder)) << folder;
  for (const SampleTable& t : SampleDatabase(1))
    EXPECT_EQ(VerifyTable((root.Path() / "3" / "baza").string(), t.Name), "") << t.Name;
}

// A job whose thread cannot be started takes no table: the jobs that did
// start convert them all, and with none the run converts on its own thread;
// files and events as with one job.
TEST(ConversionJobs, JobsWhoseThreadsCannotStartLeaveTheirTablesToTheOthers) {
  TempFolder root;
  Session().AddPassword(kSamplePassword);
  const fs::path one = root.Path() / "one";
  WriteDatabase(one / "baza");
  const TRecorded reference = Convert(one, 1);
  for (uint64_t failing : {1, 2, 3}) {
    SCOPED_TRACE(failing);
    const fs::path program = root.Path() / std::to_string(failing);
    WriteDatabase(program / "baza");
    Session().AddPassword(kSamplePassword);
    TOSFault::FailNth(TOSCall::ocThreadStart, failing, EAGAIN);
    TRecorded recorded;
    try {
      recorded = Convert(program, 3);
    } catch (...) {
      TOSFault::Reset();
      throw;
    }
    TOSFault::Reset();
    EXPECT_EQ(recorded.Events, reference.Events);
    EXPECT_FALSE(recorded.OtherThread);
    for (const char* folder : {"baza", "old"})
      EXPECT_EQ(Files(program / folder), Files(one / folder)) << folder;
  }
}

TEST(ConversionJobs, StopBetweenTablesLetsTheStartedTablesEnd) {
  TempFolder root;
  Session().AddPassword(kSamplePassword);
  const fs::path program = root.Path() / "p";
  WriteDatabase(program / "baza");
  const std::map<std::string, std::string> input = FolderSnapshot(program / "baza");
  struct TStop {};
  int handedOut = 0;
  EXPECT_THROW(Convert(program, 3,
                       [&](TConversionRun& run) {
                         run.Events.BeforeTable = [&](const std::string&) {
                           if (++handedOut == 4) throw TStop{};
                         };
                       }),
               TStop);
  Session().SetActive(false);
  // Every table handed out has ended (but the one that fails), and the
  // marker's lines are whole.
  std::ifstream in(program / "old" / TConversionRun::kConvertMarker);
  std::map<std::string, std::string> last;
  for (std::string line; std::getline(in, line);) {
    const size_t space = line.find(' ');
    ASSERT_NE(space, std::string::npos) << line;
    const std::string kind = line.substr(0, space);
    ASSERT_TRUE(kind == "started" || kind == "ended" || kind == "temp" || kind == "not-copied")
        << line;
    if (kind != "temp") last[line.substr(space + 1)] = kind;
  }
  EXPECT_EQ(last.size(), 3u);
  for (const auto& [table, kind] : last)
    EXPECT_EQ(kind, table == "zepsuta" ? "started" : "ended") << table;
  // The next run converts the rest, and old holds the database as it was.
  Session().AddPassword(kSamplePassword);
  Convert(program, 3);
  Session().SetActive(false);
  for (const SampleTable& t : SampleDatabase(1))
    EXPECT_EQ(VerifyTable((program / "baza").string(), t.Name), "") << t.Name;
  EXPECT_EQ(FolderSnapshot(program / "old").count(TConversionRun::kConvertMarker), 0u);
  EXPECT_EQ(FolderSnapshot(program / "old"), input);
}

TEST(ConversionJobs, PasswordAJobLacksIsAskedForOnTheCallersThread) {
  TempFolder root;
  const fs::path program = root.Path() / "p";
  WriteDatabase(program / "baza");
  std::vector<std::string> wanted;
  int asked = 0;
  const std::thread::id caller = std::this_thread::get_id();
  Session().OnPassword = [&](TComponent*, bool& found) {
    EXPECT_EQ(std::this_thread::get_id(), caller);
    ++asked;
    Session().AddPassword(kSamplePassword);
    found = true;
  };
  TRecorded r = Convert(program, 3, [&](TConversionRun& run) {
    run.Events.PasswordWanted = [&](const std::string& name) { wanted.push_back(name); };
  });
  Session().OnPassword = nullptr;
  EXPECT_EQ(asked, 1);
  ASSERT_EQ(wanted.size(), 1u);
  for (const std::string& e : r.Events)
    if (e.rfind("done " + wanted[0], 0) == 0) {
      EXPECT_EQ(e, "done " + wanted[0] + " 0 ");
    }
}

}  // namespace
}  // namespace zeprim
