// Failing file calls during an upgrade lose nothing. Every write, rename,
// truncate, flush and read of a small table's upgrade is made to fail in
// turn (ENOSPC, EIO): the upgrade must end with an engine error, leave no
// temporary file behind, leave the table restorable (its earlier files as
// they were, or a complete current table with the earlier files as
// backups), and a later upgrade must convert it. Then the same on a real
// small disk: a database that fits with its backup copy but not a third
// time, converted by the run; the tables that do not fit fail and stay as
// they were, and a run with room converts them.

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "components/conversion_run.h"
#include "components/conversion_test_support.h"
#include "components/zeprim_session.h"
#include "components/zeprim_table.h"
#include "engine/errors/engine_error.h"
#include "engine/repair/index_key_sort.h"
#include "platform/os_fault.h"
#include "tests/support/scratch_file_system.h"
#include "tests/support/temp_folder.h"

namespace zeprim {
namespace {

namespace fs = std::filesystem;
using namespace zeprim::testing;

// Runs with the process's current folder set to a folder, as the program
// runs from its own: temporary targets go there.
class TCurrentFolder {
 public:
  explicit TCurrentFolder(const fs::path& folder) : previous_(fs::current_path()) {
    fs::current_path(folder);
  }
  ~TCurrentFolder() { fs::current_path(previous_); }

 private:
  fs::path previous_;
};

void WriteFolder(const fs::path& folder, const std::map<std::string, std::string>& files) {
  fs::create_directories(folder);
  for (const auto& [name, bytes] : files) {
    std::ofstream out(folder / name, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
}

using TCallCounts = std::array<uint64_t, kOSCallKinds>;

void TakeCounts(TCallCounts* counts) {
  if (counts == nullptr) return;
  for (int i = 0; i < kOSCallKinds; ++i) (*counts)[i] = TOSFault::Count(static_cast<TOSCall>(i));
}

// One upgrade call through the table component, as the run makes it.
// Faults are disarmed before the session closes, whatever happens; counts,
// when given, receives the calls the upgrade made.
void Upgrade(const fs::path& database, const std::string& table, TCallCounts* counts = nullptr) {
  Session().AddPassword(kSamplePassword);
  TZEPRIMTable t;
  t.SetDatabaseName(database.string());
  t.SetTableName(table + ".dat");
  try {
    t.UpgradeTable();
  } catch (...) {
    TakeCounts(counts);
    TOSFault::Reset();
    t.SetActive(false);
    Session().SetActive(false);
    throw;
  }
  TakeCounts(counts);
  TOSFault::Reset();
  t.SetActive(false);
  Session().SetActive(false);
}

const char* KindName(TOSCall kind) {
  switch (kind) {
    case TOSCall::ocWrite:
      return "write";
    case TOSCall::ocRename:
      return "rename";
    case TOSCall::ocTruncate:
      return "truncate";
    case TOSCall::ocFlush:
      return "flush";
    case TOSCall::ocThreadStart:
      return "thread start";
    case TOSCall::ocRead:
      return "read";
  }
  return "?";
}

std::string Extension(const std::string& name) {
  size_t dot = name.find_last_of('.');
  return dot == std::string::npos ? "" : name.substr(dot);
}

class ConversionFaultTest : public ::testing::TestWithParam<const char*> {
 protected:
  // The sorting table is large enough for the repair pass's key sort to
  // spill runs to its temporary file within a small budget.
  bool Sorting() const { return std::string(GetParam()) == "towary"; }

  void SetUp() override {
    if (Sorting()) SetIndexSortMemory(64 << 10);
    for (SampleTable& t : SampleDatabase(Sorting() ? 1500 : 14))
      if (t.Name == GetParam()) table_ = t;
    ASSERT_FALSE(table_.Name.empty());
    WriteSample({table_}, (root_.Path() / "input").string());
    input_ = FolderSnapshot(root_.Path() / "input");
    // The reference conversion.
    fs::path program = Fresh();
    TCurrentFolder here(program);
    const size_t runs = IndexSortRunsSpilled();
    Upgrade(program / "baza", table_.Name);
    if (Sorting()) {
      ASSERT_GT(IndexSortRunsSpilled(), runs);
    }
    ASSERT_EQ(CompareWithSpec((program / "baza").string(), table_), "");
    ASSERT_EQ(VerifyTable((program / "baza").string(), table_.Name), "");
    reference_ = DumpAsText((program / "baza").string(), table_.Name);
  }

  void TearDown() override { SetIndexSortMemory(size_t{64} << 20); }

  fs::path Fresh() {
    fs::path program = root_.Path() / "program";
    fs::remove_all(program);
    WriteFolder(program / "baza", input_);
    return program;
  }

  // The state a failed upgrade left: "earlier" (untouched) or "current"
  // (swapped, complete, with the earlier files as backups); anything else
  // names what is wrong.
  std::string StateAfterFailure(const fs::path& program) {
    std::map<std::string, std::string> files = FolderSnapshot(program / "baza");
    files.erase("zeprim.lck");
    if (!FolderSnapshot(program).empty()) return "temporary file left in the current folder";
    if (files == input_) return "earlier";
    // Swapped: every earlier file under its backup name, the table current.
    static const std::map<std::string, std::string> backup = {
        {".dat", ".dup"}, {".idx", ".iup"}, {".blb", ".bup"}};
    for (const auto& [name, bytes] : input_) {
      std::string stem = name.substr(0, name.size() - 4);
      auto it = files.find(stem + backup.at(Extension(name)));
      if (it == files.end() || it->second != bytes)
        return "neither the earlier table nor its backups (" + name + ")";
    }
    for (const auto& [name, bytes] : files) {
      std::string ext = Extension(name);
      if (!backup.count(ext) && ext != ".dup" && ext != ".iup" && ext != ".bup")
        return "stray file " + name;
    }
    return "current" + Problem(program);
  }

  // "" when the table in baza is the reference, complete and sound.
  std::string Problem(const fs::path& program) {
    try {
      if (DumpAsText((program / "baza").string(), table_.Name) != reference_)
        return " but its records differ";
      std::string log = VerifyTable((program / "baza").string(), table_.Name);
      if (!log.empty()) {
        // The first finding tells enough.
        size_t from = log.find('\n') + 1;
        return " but unsound (" + log.substr(from, log.find('\n', from) - from) + ")";
      }
    } catch (const std::exception& e) {
      return std::string(" but unreadable: ") + e.what();
    }
    return "";
  }

  // The calls of a kind that an upgrade of a fresh copy makes.
  uint64_t CallsOfAnUpgrade(TOSCall kind) {
    fs::path program = Fresh();
    TCurrentFolder here(program);
    TCallCounts counts{};
    TOSFault::StartCounting();
    Upgrade(program / "baza", table_.Name, &counts);
    return counts[static_cast<int>(kind)];
  }

  // The first dozen lines of a list of failures.
  static std::string FirstOf(const std::vector<std::string>& bad) {
    std::string list;
    for (size_t i = 0; i < bad.size() && i < 12; ++i) list += "\n  " + bad[i];
    return list;
  }

  TempFolder root_;
  SampleTable table_;
  std::map<std::string, std::string> input_;
  TableDump reference_;
};

TEST_P(ConversionFaultTest, EveryFailingCallLeavesTheTableRestorable) {
  std::map<std::string, int> outcomes;
  std::vector<std::string> bad;
  for (TOSCall kind : {TOSCall::ocWrite, TOSCall::ocRename, TOSCall::ocTruncate, TOSCall::ocFlush,
                       TOSCall::ocRead}) {
    const uint64_t calls = CallsOfAnUpgrade(kind);
    if (kind != TOSCall::ocTruncate) {
      EXPECT_GT(calls, 0u) << KindName(kind);
    }
    for (int error : {ENOSPC, EIO}) {
      for (uint64_t k = 1; k <= calls; ++k) {
        std::string where = std::string(KindName(kind)) + " " + std::to_string(k) + "/" +
                            std::to_string(calls) + " fails with " + std::strerror(error);
        fs::path program = Fresh();
        TCurrentFolder here(program);
        std::string outcome;
        TOSFault::FailNth(kind, k, error);
        try {
          Upgrade(program / "baza", table_.Name);
          outcome = "no error";
        } catch (const EZEPRIMEngineError& e) {
          outcome = "engine error " + std::to_string(e.EngineCode);
        } catch (const std::exception& e) {
          outcome = std::string("other exception: ") + e.what();
        }
        TOSFault::Reset();
        std::string state = StateAfterFailure(program);
        // A later run, with the disk healthy again, converts the table.
        std::string later;
        try {
          Upgrade(program / "baza", table_.Name);
          later = Problem(program);
        } catch (const std::exception& e) {
          later = std::string(" failed: ") + e.what();
        }
        std::string line =
            outcome + ", table " + state + ", later run" + (later.empty() ? " converts it" : later);
        ++outcomes[line];
        const bool failed =
            outcome.rfind("engine error", 0) == 0 && (state == "earlier" || state == "current");
        // A write of the sort's spill file that fails is no failure of the
        // upgrade: its repair pass rebuilds the indexes key by key.
        const bool keyByKey =
            Sorting() && kind == TOSCall::ocWrite && outcome == "no error" && state == "current";
        if ((!failed && !keyByKey) || !later.empty()) bad.push_back(where + ": " + line);
      }
    }
  }
  for (const auto& [what, n] : outcomes)
    std::printf("[ INFO ] %s: %s x%d\n", GetParam(), what.c_str(), n);
  EXPECT_TRUE(bad.empty()) << bad.size()
                           << " failing calls left the table unsound:" << FirstOf(bad);
}

// A thread that cannot be started (the system has none left to give) leaves
// its work to the thread that asked for it: every start made to fail in
// turn, the upgrade still gives the reference table, sound.
TEST_P(ConversionFaultTest, EveryThreadThatCannotStartLeavesItsWorkToTheCaller) {
  const uint64_t calls = CallsOfAnUpgrade(TOSCall::ocThreadStart);
  if (Sorting() && std::thread::hardware_concurrency() > 1) {
    EXPECT_GT(calls, 0u);
  }
  std::vector<std::string> bad;
  for (uint64_t k = 1; k <= calls; ++k) {
    fs::path program = Fresh();
    TCurrentFolder here(program);
    TOSFault::FailNth(TOSCall::ocThreadStart, k, EAGAIN);
    std::string problem;
    try {
      Upgrade(program / "baza", table_.Name);
      problem = Problem(program);
    } catch (const std::exception& e) {
      problem = std::string(" failed: ") + e.what();
    }
    TOSFault::Reset();
    if (!problem.empty())
      bad.push_back("start " + std::to_string(k) + "/" + std::to_string(calls) + problem);
  }
  EXPECT_TRUE(bad.empty()) << bad.size()
                           << " failing thread starts changed the upgrade:" << FirstOf(bad);
}

// A version 1.04 table with memos and pictures, an encrypted 2.00 table,
// and a 1.02 table without index file.
INSTANTIATE_TEST_SUITE_P(Tables, ConversionFaultTest,
                         ::testing::Values("notatki", "pensje", "stany"));
// A 1.08 table of 1,500 records whose index sort spills to its temporary
// file: failing writes of that file too.
INSTANTIATE_TEST_SUITE_P(Sorting, ConversionFaultTest, ::testing::Values("towary"));

// ---------------------------------------------------------------------------
// A real disk that fills up.

class DiskFullTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (mounted_) TScratchFileSystem::Unmount(disk_.string());
  }
  TempFolder root_;
  fs::path disk_;
  bool mounted_ = false;
};

// A table of about 750 KB: three copies of it do not fit on 2 MB.
SampleTable LargeTable() {
  LegacyTableSpec t;
  t.Version = 5;
  t.Description = "Duza";
  t.BlobBlockSize = 1024;
  LegacyFieldSpec id;
  id.Name = "Id";
  id.Type = 6;
  id.SubType = 29;
  LegacyFieldSpec picture;
  picture.Name = "Zdjecie";
  picture.Type = 3;
  picture.SubType = 26;
  t.Fields = {id, picture};
  LegacyIndexSpec primary;
  primary.Fields = {1};
  primary.Unique = true;
  t.Indexes = {primary};
  for (int i = 1; i <= 250; ++i) {
    LegacyRecordSpec r;
    std::vector<uint8_t> bytes;
    for (int k = 0; k < 2600 + i % 300; ++k) bytes.push_back(static_cast<uint8_t>(k * 13 + i));
    r.Values = {int64_t{i}, bytes};
    t.Records.push_back(r);
  }
  return {"duza", t};
}

TEST_F(DiskFullTest, TablesThatDoNotFitFailAndConvertLaterWithRoom) {
  disk_ = root_.Path() / "disk";
  fs::create_directories(disk_);
  if (!TScratchFileSystem::Mount(disk_.string(), 2 << 20))
    GTEST_SKIP() << "cannot mount a small file system here (" << std::strerror(errno)
                 << "); the disk-full case needs root with the right to mount";
  mounted_ = true;

  std::vector<SampleTable> tables = {LargeTable()};
  for (SampleTable& t : SampleDatabase(20))
    if (t.Name == "notatki") tables.push_back(t);
  WriteSample(tables, (root_.Path() / "input").string());
  std::map<std::string, std::string> input = FolderSnapshot(root_.Path() / "input");
  size_t size = 0;
  for (const auto& [name, bytes] : input) size += bytes.size();
  std::printf("[ INFO ] database of %zu bytes on a disk of %d bytes\n", size, 2 << 20);

  // The reference conversion, on a disk with room.
  std::map<std::string, TableDump> reference;
  {
    fs::path program = root_.Path() / "reference";
    WriteFolder(program / "baza", input);
    TCurrentFolder here(program);
    Session().AddPassword(kSamplePassword);
    TZEPRIMTable table;
    TConversionRun run(table, "baza", "old");
    run.Run();
    Session().SetActive(false);
    for (const SampleTable& t : tables) {
      ASSERT_EQ(CompareWithSpec((program / "baza").string(), t), "");
      reference[t.Name] = DumpAsText((program / "baza").string(), t.Name);
    }
  }

  WriteFolder(disk_ / "baza", input);
  auto runOnDisk = [&] {
    std::map<std::string, std::string> failures;
    TCurrentFolder here(disk_);
    Session().AddPassword(kSamplePassword);
    TZEPRIMTable table;
    TConversionRun run(table, "baza", "old");
    run.Events.TableDone = [&](const TTableResult& r) {
      if (!r.Failure) return;
      try {
        std::rethrow_exception(r.Failure);
      } catch (const EZEPRIMEngineError& e) {
        failures[r.FileName] = "engine error " + std::to_string(e.EngineCode) + ": " + r.Reason;
      } catch (const std::exception& e) {
        failures[r.FileName] = std::string("other: ") + e.what();
      }
    };
    run.Run();
    Session().SetActive(false);
    return failures;
  };

  std::map<std::string, std::string> failures = runOnDisk();
  ASSERT_EQ(failures.count("duza.dat"), 1u) << "the large table fitted after all";
  EXPECT_EQ(failures["duza.dat"].rfind("engine error", 0), 0u) << failures["duza.dat"];
  // The reason names the table, not its new file's number, and the cause.
  EXPECT_NE(failures["duza.dat"].find("'duza'"), std::string::npos) << failures["duza.dat"];
  EXPECT_NE(failures["duza.dat"].find("(no space left on device)"), std::string::npos)
      << failures["duza.dat"];
  EXPECT_EQ(failures.count("notatki.dat"), 0u) << failures["notatki.dat"];
  for (const auto& [name, what] : failures)
    std::printf("[ INFO ] %s: %s\n", name.c_str(), what.c_str());
  // The large table stays as it was; the small one is converted; old holds
  // the database as it was; no temporary target is left.
  std::map<std::string, std::string> baza = FolderSnapshot(disk_ / "baza");
  for (const char* ext : {".dat", ".idx", ".blb"})
    EXPECT_TRUE(baza["duza" + std::string(ext)] == input["duza" + std::string(ext)]) << ext;
  EXPECT_EQ(DumpAsText((disk_ / "baza").string(), "notatki"), reference["notatki"]);
  EXPECT_TRUE(FolderSnapshot(disk_ / "old") == input);
  std::map<std::string, std::string> beside = FolderSnapshot(disk_);
  beside.erase(fs::path(TConversionRun::LockFilePath((disk_ / "baza").string())).filename());
  EXPECT_TRUE(beside.empty()) << "temporary targets left on the disk";

  // With room, a later run converts what did not fit.
  ASSERT_TRUE(TScratchFileSystem::Resize(disk_.string(), 16 << 20)) << std::strerror(errno);
  failures = runOnDisk();
  EXPECT_TRUE(failures.empty());
  for (const SampleTable& t : tables) {
    EXPECT_EQ(DumpAsText((disk_ / "baza").string(), t.Name), reference[t.Name]) << t.Name;
    EXPECT_EQ(VerifyTable((disk_ / "baza").string(), t.Name), "") << t.Name;
  }
}

}  // namespace
}  // namespace zeprim
