// The conversion run over a database folder, with a stand-in upgrade, and
// its recovery from runs killed at every step.

#include "components/conversion_run.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "components/zeprim_session.h"
#include "components/zeprim_table.h"
#include "engine/core/data_cursor.h"
#include "engine/core/data_directory.h"
#include "platform/run_lock.h"
#include "tests/support/temp_folder.h"
#include "tools/legacy_writer/legacy_table_writer.h"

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
    if (n.size() == name.size() && std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) {
          return std::tolower(a) == std::tolower(b);
        }))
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
  run.Events.Copied = [](const std::string&, int) { Step(); };
  run.Events.TableDone = [](const TTableResult&) { Step(); };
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
  const std::map<std::string, std::string> original_ = {{"a.dat", "a-data"},
                                                        {"a.idx", "a-index"},
                                                        {"B.DAT", "b-data"},
                                                        {"bad.dat", "broken"},
                                                        {"notes.txt", "notes"}};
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

// A table whose original did not reach the backup folder is left as it
// was, on the first run and on a run that resumes it: converted in place,
// its earlier-format original would be nowhere once the upgrade backups go.
TEST_F(ConversionRunTest, TableThatOldCouldNotHoldIsNotConverted) {
  TempFolder dir;
  MakeBaza(dir);
  dir.Write("old/B.DAT", "previous b");
  fs::permissions(dir.Path() / "old/B.DAT", fs::perms::owner_read);
  for (int pass = 0; pass < 2; ++pass) {
    TZEPRIMTable table;
    TConversionRun run(table, (dir.Path() / "baza").string(), (dir.Path() / "old").string());
    std::vector<std::string> skipped;
    run.Events.Skipped = [&](const std::string& name, const std::string& reason) {
      skipped.push_back(name + ": " + reason);
    };
    run.Run();
    Session().SetActive(false);
    ASSERT_EQ(skipped.size(), 1u) << "pass " << pass;
    EXPECT_EQ(skipped[0],
              "B.DAT: its files could not be copied into the backup folder; left as it was");
    EXPECT_EQ(ReadFile(dir.Path() / "baza/B.DAT"), "b-data");
    EXPECT_FALSE(fs::exists(dir.Path() / "baza/B.idx"));
    EXPECT_EQ(ReadFile(dir.Path() / "old/B.DAT"), "previous b");
    EXPECT_EQ(ReadFile(dir.Path() / "baza/a.dat"), "NEW:a-data");
  }
}

// A marker left behind by a run that had converted every table (killed
// while it deleted the upgrade backups, or unable to remove its marker)
// never puts a converted table back over newer data.
TEST_F(ConversionRunTest, LeftoverMarkerNeverPutsBackAConvertedTable) {
  TempFolder dir;
  MakeBaza(dir);
  RunOnce(dir);
  // The user edits a converted table; then an old marker turns up.
  dir.Write("baza/a.dat", "NEW:edited and longer");
  for (const std::string& marker : {std::string(), std::string("not-copied x.txt\n"),
                                    std::string("started a\nended a\nstarted b\nended b\n")}) {
    dir.Write(std::string("old/") + TConversionRun::kConvertMarker, marker);
    RunOnce(dir);
    EXPECT_EQ(dir.Read("baza/a.dat"), "NEW:edited and longer") << marker;
    EXPECT_EQ(dir.Read("baza/B.DAT"), "NEW:b-data") << marker;
    EXPECT_FALSE(fs::exists(dir.Path() / "old" / TConversionRun::kConvertMarker));
  }
}

// The marker lies in the backup folder, where others may write: a resumed
// run removes only files named as the engine names its temporary files,
// never another file that a line of the marker names.
TEST_F(ConversionRunTest, MarkerLinesNamingOtherFilesRemoveNothing) {
  TempFolder dir;
  MakeBaza(dir);
  for (const auto& [name, content] : original_) dir.Write("old/" + name, content);
  const std::string victim = dir.Write("elsewhere/report.txt", "keep me");
  const std::string outside = dir.Write("elsewhere/12345678901.dat", "engine-like");
  const std::string dotted = (dir.Path() / "temp/../elsewhere/12345678901.dat").string();
  const std::string named = dir.Write("elsewhere/notes-12345678901.dat", "keep me too");
  dir.Write("old/" + std::string(TConversionRun::kConvertMarker),
            "temp " + victim + "\ntemp elsewhere/12345678901.dat\ntemp " + dotted + "\ntemp " +
                named + "\ntemp " + outside + "\n");
  TZEPRIMTable table;
  TConversionRun run(table, (dir.Path() / "baza").string(), (dir.Path() / "old").string());
  std::vector<std::string> removed;
  run.Events.TemporaryRemoved = [&](const std::string& p) { removed.push_back(p); };
  run.Run();
  Session().SetActive(false);
  EXPECT_EQ(ReadFile(victim), "keep me");
  EXPECT_EQ(ReadFile(named), "keep me too");
  // Only the engine-named file under its own absolute, normalised name.
  EXPECT_EQ(removed, std::vector<std::string>{outside});
  EXPECT_EQ(ReadFile(dir.Path() / "baza/a.dat"), "NEW:a-data");
}

// A run killed while an upgrade writes its temporary targets leaves them in
// the folder where the session puts temporary files; the next run removes
// them, as recorded before they were made, and no other file of the folder
// (another program's, named like them, included).
TEST_F(ConversionRunTest, TemporariesOfAKilledUpgradeAreRemovedByTheNextRunAndNoOtherFile) {
  TDataCursor::SetUpgradeHookForTesting(nullptr);  // the engine's upgrade
  TempFolder dir;
  legacy_writer::LegacyTableSpec spec;
  spec.Version = 4;
  spec.Fields = {legacy_writer::LegacyField("Name", 1, 0, 10),
                 legacy_writer::LegacyField("Memo", 3, 22)};
  spec.HasPrimaryIndex = false;
  for (int r = 0; r < 50; ++r)
    spec.Records.push_back(legacy_writer::LegacyRecordSpec{
        {legacy_writer::LegacyValue{std::string("r") + std::to_string(r)},
         legacy_writer::LegacyValue{std::vector<uint8_t>(700, 'm')}}});
  fs::create_directories(dir.Path() / "baza");
  legacy_writer::WriteLegacyTable(spec, (dir.Path() / "baza").string(), "t");
  const fs::path temp = dir.Path() / "temp";
  fs::create_directories(temp);
  // Files of others, named as the engine names its temporary files.
  dir.Write("temp/00000000010.dat", "another program's");
  dir.Write("temp/99999999990.blb", "another program's");
  auto run = [&](bool killInRecords) {
    Session().SetPrivateDir(temp.string());
    TZEPRIMTable table;
    // The caller's own handler still hears of every temporary file.
    std::vector<std::string> told;
    table.OnUpgradeTempFile = [&](TComponent*, const std::string& name) {
      EXPECT_FALSE(fs::exists(name)) << name;
      told.push_back(name);
    };
    table.OnUpgradeProgress = [&](TComponent*, const std::string& step, uint16_t) {
      if (killInRecords && step.rfind("Upgrading records", 0) == 0) _exit(9);
    };
    TConversionRun conversion(table, (dir.Path() / "baza").string(), (dir.Path() / "old").string());
    std::vector<std::string> removed;
    conversion.Events.TemporaryRemoved = [&](const std::string& p) { removed.push_back(p); };
    conversion.Run();
    Session().SetActive(false);
    Session().SetPrivateDir("");
    EXPECT_EQ(told.size(), 3u);  // data, index and BLOB targets
    return removed;
  };
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    run(true);
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 9);
  std::set<std::string> left;
  for (auto& e : fs::directory_iterator(temp)) left.insert(e.path().filename().string());
  ASSERT_EQ(left.size(), 3u);  // the data target and the two others
  const std::vector<std::string> removed = run(false);
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_FALSE(fs::exists(removed[0]));
  std::set<std::string> after;
  for (auto& e : fs::directory_iterator(temp)) after.insert(e.path().filename().string());
  EXPECT_EQ(after, (std::set<std::string>{"00000000010.dat", "99999999990.blb"}));
  EXPECT_EQ(dir.Read("temp/00000000010.dat"), "another program's");
  EXPECT_EQ(ReadFile(dir.Path() / "baza/t.dat").substr(8, 1), std::string(1, '\x06'));
}

TEST_F(ConversionRunTest, RunThatCannotRemoveItsMarkerFailsWithTheReason) {
  TempFolder dir;
  MakeBaza(dir);
  TZEPRIMTable table;
  TConversionRun run(table, (dir.Path() / "baza").string(), (dir.Path() / "old").string());
  // A read-only file cannot be deleted, as on Windows.
  run.Events.TableDone = [&](const TTableResult&) {
    fs::permissions(dir.Path() / "old" / TConversionRun::kConvertMarker, fs::perms::owner_read);
  };
  try {
    run.Run();
    ADD_FAILURE() << "the run reported success";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find(TConversionRun::kConvertMarker), std::string::npos)
        << e.what();
    EXPECT_NE(std::string(e.what()).find("permission denied"), std::string::npos) << e.what();
  }
  Session().SetActive(false);
}

// A name from a folder listing is a name: one that holds a separator would
// be split into a folder and a table name, reaching outside the database.
TEST_F(ConversionRunTest, NameHoldingASeparatorIsSkippedNotFollowed) {
  TempFolder dir;
  dir.Write("X/T.dat", "outside");
  std::string absolute = dir.Str() + "/X/T.dat";
  std::replace(absolute.begin(), absolute.end(), '/', '\\');
  for (const std::string& name : {std::string("..\\X\\T.dat"), absolute}) {
    dir.Write("baza/plain.dat", "p");
    dir.Write("baza/" + name, "inside");
    TZEPRIMTable table;
    TConversionRun run(table, (dir.Path() / "baza").string(), (dir.Path() / "old").string());
    std::vector<std::string> skipped, done;
    run.Events.Skipped = [&](const std::string& n, const std::string&) { skipped.push_back(n); };
    run.Events.TableDone = [&](const TTableResult& r) { done.push_back(r.FileName); };
    run.Run();
    Session().SetActive(false);
    EXPECT_EQ(skipped, std::vector<std::string>{name});
    EXPECT_EQ(done, std::vector<std::string>{"plain.dat"});
    // Outside the database nothing was made, moved or changed.
    EXPECT_EQ(Snapshot(dir.Path() / "X"),
              (std::map<std::string, std::string>{{"T.dat", "outside"}}))
        << name;
    EXPECT_EQ(dir.Read("old/" + name), "inside");
    EXPECT_EQ(dir.Read("baza/" + name), "inside");
    fs::remove(dir.Path() / "baza" / name);
  }
}

// Every file of the database reaches the backup folder under its own name,
// also two that differ only in letter case.
TEST_F(ConversionRunTest, CaseVariantsBothReachTheBackup) {
  TempFolder dir;
  dir.Write("baza/TWIN.IDX", "upper");
  dir.Write("baza/twin.idx", "lower");
  dir.Write("baza/notes.txt", "n");
  dir.Write("old/NOTES.TXT", "stale");
  RunOnce(dir);
  EXPECT_EQ(Snapshot(dir.Path() / "old"),
            (std::map<std::string, std::string>{
                {"TWIN.IDX", "upper"}, {"twin.idx", "lower"}, {"notes.txt", "n"}}));
}

// A second run of the same database stops before it changes anything.
TEST_F(ConversionRunTest, SecondRunWhileTheLockIsHeldChangesNothing) {
  TempFolder dir;
  MakeBaza(dir);
  dir.Write("old/previous.txt", "previous");
  TRunLock other;
  ASSERT_TRUE(other.Acquire(TConversionRun::LockFilePath((dir.Path() / "baza").string())));
  TZEPRIMTable table;
  TConversionRun run(table, (dir.Path() / "baza").string(), (dir.Path() / "old").string());
  try {
    run.Run();
    ADD_FAILURE() << "the second run went on";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find(TConversionRun::kBusyText), std::string::npos) << e.what();
  }
  EXPECT_EQ(Snapshot(dir.Path() / "baza"), original_);
  EXPECT_EQ(Snapshot(dir.Path() / "old"),
            (std::map<std::string, std::string>{{"previous.txt", "previous"}}));
  other.Release();
  RunOnce(dir);
  EXPECT_EQ(Snapshot(dir.Path() / "baza"), converted_);
}

// The backup folder is never the database folder, inside it or around it,
// whatever spelling or link names it.
TEST_F(ConversionRunTest, BackupFolderOverlappingTheDatabaseIsRefused) {
  TempFolder dir;
  MakeBaza(dir);
  fs::create_directory_symlink(dir.Path() / "baza", dir.Path() / "link");
  struct Case {
    std::string Backup;
    const char* Says;
  } cases[] = {{dir.Str() + "/baza", "is the database folder"},
               {dir.Str() + "/baza/./", "is the database folder"},
               {dir.Str() + "/link", "is the database folder"},
               {dir.Str() + "/baza/old", "lies inside the database folder"},
               {dir.Str(), "contains the database folder"},
               {"/", "contains the database folder"}};
  for (const Case& c : cases) {
    TZEPRIMTable table;
    TConversionRun run(table, (dir.Path() / "baza").string(), c.Backup);
    try {
      run.Run();
      ADD_FAILURE() << c.Backup << " was accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.Says), std::string::npos) << e.what();
    }
    EXPECT_EQ(Snapshot(dir.Path() / "baza"), original_) << c.Backup;
    EXPECT_FALSE(fs::exists(dir.Path() / "baza/old"));
  }
}

}  // namespace
}  // namespace zeprim
