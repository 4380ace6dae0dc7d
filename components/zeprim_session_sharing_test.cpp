// The conversion while another program still has a table of the database
// open (in a small firm the application may be running on another
// workstation): that table fails and stays exactly as it was, the others
// convert; once the other program has gone (even killed), a later run
// converts the rest.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "components/conversion_run.h"
#include "components/conversion_test_support.h"
#include "components/zeprim_engine.h"
#include "components/zeprim_session.h"
#include "components/zeprim_table.h"
#include "engine/base/file_registry.h"
#include "engine/errors/engine_error.h"
#include "tests/support/temp_folder.h"

namespace zeprim {
namespace {

namespace fs = std::filesystem;
using namespace testing;

class TCurrentFolder {
 public:
  explicit TCurrentFolder(const fs::path& folder) : previous_(fs::current_path()) {
    fs::current_path(folder);
  }
  ~TCurrentFolder() { fs::current_path(previous_); }

 private:
  fs::path previous_;
};

// Runs the conversion in folder; the tables that failed, with their codes.
std::map<std::string, int> RunConversion(const fs::path& folder) {
  std::map<std::string, int> failures;
  TCurrentFolder here(folder);
  Session().AddPassword(kSamplePassword);
  {
    TZEPRIMTable table;
    TConversionRun run(table, "baza", "old");
    run.Events.TableDone = [&](const TTableResult& result) {
      if (result.Outcome != TTableOutcome::toFailed) return;
      if (!result.Failure) {
        failures[result.FileName] = -1;
        return;
      }
      try {
        std::rethrow_exception(result.Failure);
      } catch (const EZEPRIMEngineError& e) {
        failures[result.FileName] = e.EngineCode;
      } catch (...) {
        failures[result.FileName] = -1;
      }
    };
    run.Run();
  }
  Session().SetActive(false);
  return failures;
}

TEST(ConversionSharingTest, ATableOpenInAnotherProcessFailsUntouchedAndTheOthersConvert) {
  TempFolder root;
  const std::vector<SampleTable> tables = SampleDatabase(14);
  const fs::path baza = root.Path() / "baza";
  WriteSample(tables, baza.string());
  const std::map<std::string, std::string> input = FolderSnapshot(baza);
  const std::string held = tables.front().Name;  // a table with a BLOB file

  // The other program holds the table's data and BLOB files open, shared.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t other = fork();
  if (other == 0) {
    TFileRegistry files;
    TBaseFile* file = nullptr;
    bool readOnly = false, readOnlyOnDisk = false;
    bool ok = true;
    for (const char* ext : {".dat", ".idx", ".blb"}) {
      const fs::path name = baza / (held + ext);
      if (fs::exists(name))
        ok = ok && files.OpenFile(name.string(), false, {}, readOnly, readOnlyOnDisk, file) > 0;
    }
    char c = ok ? 1 : 0;
    if (write(ready[1], &c, 1) != 1) _exit(2);
    pause();  // until killed
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 1);

  std::map<std::string, int> failures = RunConversion(root.Path());
  EXPECT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[held + ".dat"], ZEPRIM_OSEACCES);
  const std::map<std::string, std::string> after = FolderSnapshot(baza);
  for (const char* ext : {".dat", ".idx", ".blb"}) {
    const std::string name = held + ext;
    if (input.count(name) == 0) continue;
    ASSERT_EQ(after.count(name), 1u) << name;
    EXPECT_TRUE(after.at(name) == input.at(name)) << name << " changed";
  }
  for (const SampleTable& t : tables) {
    if (t.Name == held) continue;
    EXPECT_EQ(CompareWithSpec(baza.string(), t), "") << t.Name;
    EXPECT_EQ(VerifyTable(baza.string(), t.Name), "") << t.Name;
  }

  // The other program dies holding the files: the system drops its locks,
  // and the next run converts the table.
  kill(other, SIGKILL);
  waitpid(other, nullptr, 0);
  close(ready[0]);
  close(ready[1]);
  failures = RunConversion(root.Path());
  EXPECT_TRUE(failures.empty()) << failures.begin()->first;
  EXPECT_EQ(CompareWithSpec(baza.string(), tables.front()), "");
  EXPECT_EQ(VerifyTable(baza.string(), held), "");
}

}  // namespace
}  // namespace zeprim
