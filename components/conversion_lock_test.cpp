// Two conversions of the same database started together: the one that gets
// the lock converts, the other stops before it changes anything, and the
// backup folder ends as a byte-for-byte copy of the database as it was.
// The winner waits, holding the lock, until the loser has ended, so the two
// runs always overlap and the outcome does not depend on timing.

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "components/conversion_run.h"
#include "components/conversion_test_support.h"
#include "components/zeprim_session.h"
#include "components/zeprim_table.h"
#include "tests/support/temp_folder.h"

namespace zeprim {
namespace {

namespace fs = std::filesystem;
using namespace zeprim::testing;

constexpr int kConverted = 0;
constexpr int kBusy = 3;
constexpr int kOtherFailure = 4;

// One run in a child process: it waits for the start, reports through
// `held` once it holds the lock and has begun to copy, then waits for `go`.
[[noreturn]] void Child(const fs::path& program, int start, int held, int go) {
  if (chdir(program.c_str()) != 0) _exit(kOtherFailure);
  char c;
  if (read(start, &c, 1) != 1) _exit(kOtherFailure);
  int status = kConverted;
  try {
    Session().AddPassword(kSamplePassword);
    TZEPRIMTable table;
    TConversionRun run(table, "baza", "old");
    bool told = false;
    run.Events.Copied = [&](const std::string&, int) {
      if (told) return;
      told = true;
      if (write(held, "L", 1) != 1 || read(go, &c, 1) != 1) _exit(kOtherFailure);
    };
    run.Events.TableDone = [&](const TTableResult& r) {
      if (r.Outcome == TTableOutcome::toFailed) status = kOtherFailure;
    };
    run.Run();
  } catch (const std::exception& e) {
    status = std::strstr(e.what(), TConversionRun::kBusyText) ? kBusy : kOtherFailure;
  }
  Session().SetActive(false);
  _exit(status);
}

TEST(ConversionLock, TwoRunsStartedTogetherConvertOnce) {
  TempFolder root;
  std::vector<SampleTable> tables = SampleDatabase(4);
  WriteSample(tables, (root.Path() / "input").string());
  const std::map<std::string, std::string> input = FolderSnapshot(root.Path() / "input");

  for (int trial = 0; trial < 20; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    fs::path program = root.Path() / "program";
    fs::remove_all(program);
    fs::create_directories(program);
    fs::copy(root.Path() / "input", program / "baza", fs::copy_options::recursive);

    int start[2], held[2][2], go[2][2];
    ASSERT_EQ(pipe(start), 0);
    pid_t pids[2];
    for (int i = 0; i < 2; ++i) {
      ASSERT_EQ(pipe(held[i]), 0);
      ASSERT_EQ(pipe(go[i]), 0);
    }
    for (int i = 0; i < 2; ++i) {
      pids[i] = fork();
      ASSERT_GE(pids[i], 0);
      if (pids[i] == 0) {
        close(start[1]);
        for (int j = 0; j < 2; ++j) {
          close(held[j][0]);
          close(go[j][1]);
          if (j != i) {
            close(held[j][1]);
            close(go[j][0]);
          }
        }
        Child(program, start[0], held[i][1], go[i][0]);
      }
    }
    close(start[0]);
    for (int i = 0; i < 2; ++i) {
      close(held[i][1]);
      close(go[i][0]);
    }
    // Both start at once.
    ASSERT_EQ(write(start[1], "SS", 2), 2);
    close(start[1]);

    // Each child either reports that it holds the lock, or ends (its pipe
    // closes) without: wait until both have done one or the other.
    bool holds[2] = {false, false}, answered[2] = {false, false};
    while (!answered[0] || !answered[1]) {
      pollfd fds[2] = {{held[0][0], POLLIN, 0}, {held[1][0], POLLIN, 0}};
      ASSERT_GT(poll(fds, 2, -1), 0);
      for (int i = 0; i < 2; ++i) {
        if (answered[i] || fds[i].revents == 0) continue;
        char c;
        holds[i] = read(held[i][0], &c, 1) == 1;
        answered[i] = true;
      }
    }
    EXPECT_NE(holds[0], holds[1]) << "both runs held the lock, or neither";
    // Let whoever holds it finish.
    for (int i = 0; i < 2; ++i) {
      if (holds[i]) {
        EXPECT_EQ(write(go[i][1], "G", 1), 1);
      }
      close(go[i][1]);
      close(held[i][0]);
    }
    int codes[2];
    for (int i = 0; i < 2; ++i) {
      int status = 0;
      waitpid(pids[i], &status, 0);
      codes[i] = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      EXPECT_EQ(codes[i], holds[i] ? kConverted : kBusy) << "run " << i;
    }
    EXPECT_TRUE(FolderSnapshot(program / "old") == input) << "old is not the database as it was";
    for (const SampleTable& t : tables)
      EXPECT_EQ(CompareWithSpec((program / "baza").string(), t), "") << t.Name;
    if (HasFailure()) break;
  }
}

}  // namespace
}  // namespace zeprim
