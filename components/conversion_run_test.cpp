// The conversion run over a database folder, with a stand-in upgrade, and
// its recovery from runs killed at every step.

#include "components/conversion_run.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "components/zeprim_session.h"
#include "components/zeprim_table.h"
#include "engine/core/data_cursor.h"
#include "engine/core/data_directory.h"
#include "tests/support/temp_folder.h"

namespace zeprim {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;

int gStep = 0;
int gKillAt = -1;
void Step() {
  if (++gStep == gKillAt) _exit(9);
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
void WriteFile(const fs::path& p, const std::string& s) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << s;
}

// Stands in for the engine's upgrade: a table is "current" once its data
// file starts with "NEW:". The earlier files move to their backup names and
// new ones take the table's names, one step at a time.
// The entry of a folder equal to a name without regard to letter case.
std::string Entry(const fs::path& dir, const std::string& name) {
  for (auto& e : fs::directory_iterator(dir)) {
    std::string n = e.path().filename().string();
    if (n.size() == name.size() &&
        std::equal(n.begin(), n.end(), name.begin(),
                   [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
      return n;
  }
  return name;
}

void FakeUpgrade(TDataCursor& c, bool, bool) {
  fs::path dir = c.Database()->Path();
  std::string t = c.TableName();
  std::string dataName = Entry(dir, t + ".dat");
  std::string data = ReadFile(dir / dataName);
  if (data.rfind("NEW:", 0) == 0) return;
  if (data == "broken") throw std::runtime_error("damaged table");
  bool hasIndex = fs::exists(dir / (t + ".idx"));
  std::string index = hasIndex ? ReadFile(dir / (t + ".idx")) : "";
  WriteFile(dir / (t + ".tmpd"), "NEW:" + data);
  Step();
  WriteFile(dir / (t + ".tmpi"), "NEW:" + index);
  Step();
  fs::rename(dir / dataName, dir / (t + ".dup"));
  Step();
  fs::rename(dir / (t + ".tmpd"), dir / dataName);
  Step();
  if (hasIndex) {
    fs::rename(dir / (t + ".idx"), dir / (t + ".iup"));
    Step();
  }
  fs::rename(dir / (t + ".tmpi"), dir / (t + ".idx"));
  Step();
}

std::map<std::string, std::string> Snapshot(const fs::path& folder) {
  std::map<std::string, std::string> out;
  for (auto& e : fs::directory_iterator(folder)) {
    // The lock file that opening the database leaves is a legitimate trace.
    std::string name = e.path().filename().string();
    if (e.is_regular_file() && name != "zeprim.lck") out[name] = ReadFile(e.path());
  }
  return out;
}

void RunOnce(const TempFolder& dir) {
  TZEPRIMTable table;
  TConversionRun run(table, (dir.Path() / "baza").string(), (dir.Path() / "old").string());
  run.Events.Copied = [](const std::string&) { Step(); };
  run.Events.TableDone = [](const std::string&, std::exception_ptr) { Step(); };
  run.Run();
  Session().SetActive(false);
}

class ConversionRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TDataCursor::SetUpgradeHookForTesting(&FakeUpgrade);
    gStep = 0;
    gKillAt = -1;
  }
  void TearDown() override { TDataCursor::SetUpgradeHookForTesting(nullptr); }

  void MakeBaza(const TempFolder& dir) {
    dir.Write("baza/a.dat", "a-data");
    dir.Write("baza/a.idx", "a-index");
    dir.Write("baza/B.DAT", "b-data");  // no index file
    dir.Write("baza/bad.dat", "broken");
    dir.Write("baza/notes.txt", "notes");
  }
  const std::map<std::string, std::string> original_ = {
      {"a.dat", "a-data"}, {"a.idx", "a-index"}, {"B.DAT", "b-data"},
      {"bad.dat", "broken"}, {"notes.txt", "notes"}};
  const std::map<std::string, std::string> converted_ = {
      {"a.dat", "NEW:a-data"}, {"a.idx", "NEW:a-index"}, {"B.DAT", "NEW:b-data"},
      {"B.idx", "NEW:"},       {"bad.dat", "broken"},    {"notes.txt", "notes"}};
};

TEST_F(ConversionRunTest, CompleteRunConvertsAndKeepsOldAsItWas) {
  TempFolder dir;
  MakeBaza(dir);
  dir.Write("old/stale.dat", "stale");
  RunOnce(dir);
  EXPECT_EQ(Snapshot(dir.Path() / "baza"), converted_);
  EXPECT_EQ(Snapshot(dir.Path() / "old"), original_);  // no marker left behind
}

TEST_F(ConversionRunTest, RunKilledAtAnyStepIsCompletedByTheNextRun) {
  // Count the steps of a whole run first, then kill a run at each of them.
  int total = 0;
  {
    TempFolder dir;
    MakeBaza(dir);
    RunOnce(dir);
    total = gStep;
  }
  ASSERT_GT(total, 10);
  for (int k = 1; k <= total; ++k) {
    TempFolder dir;
    MakeBaza(dir);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      gStep = 0;
      gKillAt = k;
      RunOnce(dir);
      _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 9) << "kill point " << k;
    gStep = 0;
    gKillAt = -1;
    RunOnce(dir);
    EXPECT_EQ(Snapshot(dir.Path() / "baza"), converted_) << "kill point " << k;
    EXPECT_EQ(Snapshot(dir.Path() / "old"), original_) << "kill point " << k;
    // A run after a completed one is an ordinary run again: old receives
    // the converted tables, as every run that starts complete does.
    RunOnce(dir);
    EXPECT_EQ(Snapshot(dir.Path() / "baza"), converted_) << "kill point " << k;
    EXPECT_EQ(Snapshot(dir.Path() / "old"), converted_) << "kill point " << k;
  }
}

TEST_F(ConversionRunTest, FileThatOldCouldNotHoldIsNeverPutBack) {
  TempFolder dir;
  MakeBaza(dir);
  dir.Write("old/B.DAT", "previous b");
  fs::permissions(dir.Path() / "old/B.DAT", fs::perms::owner_read);
  // Killed right after the copy: a restart must not take "previous b" for
  // the original of table B.
  pid_t pid = fork();
  if (pid == 0) {
    gKillAt = static_cast<int>(original_.size());
    RunOnce(dir);
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  WriteFile(dir.Path() / "baza/B.DAT", "NEW:b-data");  // B was converted meanwhile
  RunOnce(dir);
  EXPECT_EQ(ReadFile(dir.Path() / "baza/B.DAT"), "NEW:b-data");
  EXPECT_EQ(ReadFile(dir.Path() / "old/B.DAT"), "previous b");
  EXPECT_EQ(ReadFile(dir.Path() / "baza/a.dat"), "NEW:a-data");
}

}  // namespace
}  // namespace zeprim
