// Failing file calls during an upgrade lose nothing. Every write, rename,
// truncate and flush of a small table's upgrade is made to fail in turn
// (ENOSPC, EIO): the upgrade must end with an engine error, leave no
// temporary file behind, leave the table restorable (its earlier files as
// they were, or a complete current table with the earlier files as
// backups), and a later upgrade must convert it. Then the same on a real
// small disk: a database that fits with its backup copy but not a third
// time, converted by the run; the tables that do not fit fail and stay as
// they were, and a run with room converts them.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>

#include "components/conversion_run.h"
#include "components/conversion_test_support.h"
#include "components/zeprim_session.h"
#include "components/zeprim_table.h"
#include "engine/core/engine_error.h"
#include "platform/os_fault.h"
#include "platform/scratch_file_system.h"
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

// One upgrade call through the table component, as the run makes it.
// Faults are disarmed before the session closes, whatever happens.
void Upgrade(const fs::path& database, const std::string& table) {
  Session().AddPassword(kSamplePassword);
  TZEPRIMTable t;
  t.SetDatabaseName(database.string());
  t.SetTableName(table + ".dat");
  try {
    t.UpgradeTable();
  } catch (...) {
    TOSFault::Reset();
    t.SetActive(false);
    Session().SetActive(false);
    throw;
  }
  TOSFault::Reset();
  t.SetActive(false);
  Session().SetActive(false);
}

const char* KindName(TOSCall kind) {
  switch (kind) {
    case TOSCall::ocWrite: return "write";
    case TOSCall::ocRename: return "rename";
    case TOSCall::ocTruncate: return "truncate";
    case TOSCall::ocFlush: return "flush";
  }
  return "?";
}

std::string Extension(const std::string& name) {
  size_t dot = name.find_last_of('.');
  return dot == std::string::npos ? "" : name.substr(dot);
}

class ConversionFaultTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    for (SampleTable& t : SampleDatabase(14))
      if (t.Name == GetParam()) table_ = t;
    ASSERT_FALSE(table_.Name.empty());
    WriteSample({table_}, (root_.Path() / "input").string());
    input_ = FolderSnapshot(root_.Path() / "input");
    // The reference conversion.
    fs::path program = Fresh();
    TCurrentFolder here(program);
    Upgrade(program / "baza", table_.Name);
    ASSERT_EQ(CompareWithSpec((program / "baza").string(), table_), "");
    reference_ = DumpAsText((program / "baza").string(), table_.Name);
  }

  fs::path Fresh() {
    fs::path program = root_.Path() / "program";
    fs::remove_all(program);
    WriteFolder(program / "baza", input_);
    return program;
  }

  // The state a failed upgrade left: "earlier" (untouched) or "current"
  // (swapped, with the earlier files as backups); "" and a failure else.
  std::string CheckRestorable(const fs::path& program, const std::string& where) {
    std::map<std::string, std::string> files = FolderSnapshot(program / "baza");
    files.erase("zeprim.lck");
    EXPECT_TRUE(FolderSnapshot(program).empty()) << where << ": temporary file left in the current folder";
    if (files == input_) return "earlier";
    // Swapped: every earlier file under its backup name, the table current.
    static const std::map<std::string, std::string> backup = {
        {".dat", ".dup"}, {".idx", ".iup"}, {".blb", ".bup"}};
    for (const auto& [name, bytes] : input_) {
      std::string stem = name.substr(0, name.size() - 4);
      auto it = files.find(stem + backup.at(Extension(name)));
      if (it == files.end() || it->second != bytes) {
        ADD_FAILURE() << where << ": neither the earlier table nor its backups (" << name << ")";
        return "";
      }
    }
    for (const auto& [name, bytes] : files) {
      std::string ext = Extension(name);
      if (!backup.count(ext) && ext != ".dup" && ext != ".iup" && ext != ".bup")
        ADD_FAILURE() << where << ": stray file " << name;
    }
    TableDump dump;
    try {
      dump = DumpAsText((program / "baza").string(), table_.Name);
    } catch (const EZEPRIMEngineError& e) {
      ADD_FAILURE() << where << ": swapped table unreadable: " << e.what();
      return "";
    }
    EXPECT_EQ(dump, reference_) << where << ": swapped table is not complete";
    return "current";
  }

  TempFolder root_;
  SampleTable table_;
  std::map<std::string, std::string> input_;
  TableDump reference_;
};

TEST_P(ConversionFaultTest, EveryFailingCallLeavesTheTableRestorable) {
  std::map<std::string, int> outcomes;
  for (TOSCall kind : {TOSCall::ocWrite, TOSCall::ocRename, TOSCall::ocTruncate, TOSCall::ocFlush}) {
    uint64_t calls = 0;
    {
      fs::path program = Fresh();
      TCurrentFolder here(program);
      TOSFault::StartCounting();
      Upgrade(program / "baza", table_.Name);
      calls = TOSFault::Count(kind);
      TOSFault::Reset();
    }
    if (kind != TOSCall::ocTruncate) EXPECT_GT(calls, 0u) << KindName(kind);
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
        EXPECT_EQ(outcome.rfind("engine error", 0), 0u) << where << ": " << outcome;
        std::string state = CheckRestorable(program, where);
        ++outcomes[outcome + ", table " + state];
        // A later run, with the disk healthy again, converts the table.
        try {
          Upgrade(program / "baza", table_.Name);
          EXPECT_EQ(DumpAsText((program / "baza").string(), table_.Name), reference_) << where;
        } catch (const std::exception& e) {
          ADD_FAILURE() << where << ": later run failed: " << e.what();
        }
        if (HasFailure()) break;
      }
      if (HasFailure()) break;
    }
  }
  for (const auto& [what, n] : outcomes)
    std::printf("[ INFO ] %s: %s x%d\n", GetParam(), what.c_str(), n);
}

// A version 1.04 table with memos and pictures, an encrypted 2.00 table,
// and a 1.02 table without index file.
INSTANTIATE_TEST_SUITE_P(Tables, ConversionFaultTest,
                         ::testing::Values("notatki", "pensje", "stany"));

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
    run.Events.TableDone = [&](const std::string& name, std::exception_ptr failure) {
      if (!failure) return;
      try {
        std::rethrow_exception(failure);
      } catch (const EZEPRIMEngineError& e) {
        failures[name] = "engine error " + std::to_string(e.EngineCode);
      } catch (const std::exception& e) {
        failures[name] = std::string("other: ") + e.what();
      }
    };
    run.Run();
    Session().SetActive(false);
    return failures;
  };

  std::map<std::string, std::string> failures = runOnDisk();
  ASSERT_EQ(failures.count("duza.dat"), 1u) << "the large table fitted after all";
  EXPECT_EQ(failures["duza.dat"].rfind("engine error", 0), 0u) << failures["duza.dat"];
  EXPECT_EQ(failures.count("notatki.dat"), 0u) << failures["notatki.dat"];
  for (const auto& [name, what] : failures) std::printf("[ INFO ] %s: %s\n", name.c_str(), what.c_str());
  // The large table stays as it was; the small one is converted; old holds
  // the database as it was; no temporary target is left.
  std::map<std::string, std::string> baza = FolderSnapshot(disk_ / "baza");
  for (const char* ext : {".dat", ".idx", ".blb"})
    EXPECT_TRUE(baza["duza" + std::string(ext)] == input["duza" + std::string(ext)]) << ext;
  EXPECT_EQ(DumpAsText((disk_ / "baza").string(), "notatki"), reference["notatki"]);
  EXPECT_TRUE(FolderSnapshot(disk_ / "old") == input);
  EXPECT_TRUE(FolderSnapshot(disk_).empty()) << "temporary targets left on the disk";

  // With room, a later run converts what did not fit.
  ASSERT_TRUE(TScratchFileSystem::Resize(disk_.string(), 16 << 20)) << std::strerror(errno);
  failures = runOnDisk();
  EXPECT_TRUE(failures.empty());
  for (const SampleTable& t : tables)
    EXPECT_EQ(DumpAsText((disk_ / "baza").string(), t.Name), reference[t.Name]) << t.Name;
}

}  // namespace
}  // namespace zeprim
