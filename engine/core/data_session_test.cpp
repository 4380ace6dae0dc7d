// Engine sessions: databases found by folder, passwords and their retired
// entries, progress steps.

#include "engine/core/data_session.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "engine/base/data_engine.h"
#include "engine/base/file_registry.h"
#include "engine/core/core_test_support.h"
#include "engine/core/data_directory.h"
#include "engine/core/data_directory_locks.h"
#include "engine/core/data_table_locks.h"
#include "support/data_password.h"
#include "tests/support/temp_folder.h"

namespace zeprim {
namespace {

// Opening the same folder again, in upper case and with a trailing backslash, must find the first
// database rather than make a second one. It keeps its first name, and its path is the folder as
// first given with "/" appended.
TEST(DataSession, SameFolderInAnyCaseAndWithSeparatorGivesOneDatabase) {
  testing::TempFolder dir;
  TDataSession s("S_1");
  std::string upper = dir.Str();
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  TDataDirectory* a = s.OpenDataDir("first", dir.Str(), false);
  TDataDirectory* b = s.OpenDataDir("second", upper + "\\", false);
  EXPECT_EQ(a, b);
  // Each open counts, so the shared database now needs two closes.
  EXPECT_EQ(a->OpenCount, 2);
  EXPECT_EQ(a->Name(), "first");
  EXPECT_EQ(a->Path(), dir.Str() + "/");
  s.CloseDataDir(a);
  ASSERT_EQ(s.Databases().size(), 1u);
  // Only the close that brings the count to zero takes the database off the session's list.
  s.CloseDataDir(a);
  EXPECT_TRUE(s.Databases().empty());
}

TEST(DataSession, MemoryDatabaseHasNoFolder) {
  TDataSession s("S_1");
  // The memory database is named with backslashes and no folder. MemoryDataDir then hands back
  // this same object.
  TDataDirectory* m = s.OpenDataDir("\\Memory\\", "", false);
  EXPECT_TRUE(m->Path().empty());
  EXPECT_EQ(s.MemoryDataDir(), m);
}

TEST(DataSession, PasswordsAreExactAndRetiredEntriesComeBack) {
  TDataSession s("S_1");
  // An empty text adds no entry, and a repeated text adds no second one.
  s.AddPassword("");
  EXPECT_EQ(s.PasswordCount(), 0u);
  s.AddPassword("Secret");
  s.AddPassword("Secret");
  EXPECT_EQ(s.PasswordCount(), 1u);
  EXPECT_FALSE(s.HasPassword("secret"));  // letter case counts
  TDataPassword* first = s.FindPassword("Secret");
  ASSERT_NE(first, nullptr);
  TDigest check = first->MakeCheckValue();
  EXPECT_EQ(s.FindPasswordByCheck(check.data()), first);
  // Removing retires the entry, so neither the text nor the check value finds it. The object stays
  // alive, and adding the same text again brings back the very same pointer.
  s.RemovePassword("Secret");
  EXPECT_FALSE(s.HasPassword("Secret"));
  EXPECT_EQ(s.FindPasswordByCheck(check.data()), nullptr);
  s.AddPassword("Secret");
  EXPECT_EQ(s.FindPassword("Secret"), first);  // the same object, still alive
}

TEST(DataSession, PasswordRequestLoopsUntilFalse) {
  TDataSession s("S_1");
  EXPECT_FALSE(s.RequestPassword());  // no handler: nothing is asked
  int asked = 0;
  // The handler answers true on calls 1 and 2 and false on call 3. Since "x" is never added, the
  // loop ends after exactly three calls.
  s.SetPasswordRequest([&](void*) { return ++asked < 3; }, nullptr);
  while (s.RequestPassword() && !s.HasPassword("x")) {
  }
  EXPECT_EQ(asked, 3);
}

TEST(DataSession, MemoryDatabaseLocksAndTablesStayInMemory) {
  TDataSession s("S_1");
  TDataDirectory* m = s.OpenDataDir("Memory", "", false);
  // Locking stays on for the memory database. Its lock file is registered with the engine but held
  // in memory.
  EXPECT_FALSE(m->LockingOff);
  EXPECT_TRUE(m->Locks()->LockFile().InMemory);
  EXPECT_TRUE(GetEngine().Files().FileExists("zeprim.lck", true));
  testing::MakeIntTable(*m, "mt", {"N"});
  // The table is found under another letter case, and no data file is written in the working
  // folder.
  EXPECT_TRUE(m->TableExists("MT"));
  EXPECT_FALSE(std::filesystem::exists("mt.dat"));
  TDataCursor c(m);
  c.SetTableName("mt");
  c.OpenCursor();
  ASSERT_NE(c.Table()->LockEntry(), nullptr);
  // The first table in this lock file gets lock entry number 1.
  EXPECT_EQ(c.Table()->LockEntry()->Number(), 1u);
  EXPECT_TRUE(c.Table()->ReadLock());
  c.CloseCursor(true);
  m->DeleteTable("mt");
  EXPECT_FALSE(m->TableExists("mt"));
}

TEST(DataSession, ClosingTheLastOpenFreesTheLockManager) {
  testing::TempFolder dir;
  TDataSession s("S_1");
  TDataDirectory* d = s.OpenDataDir("db", dir.Str(), false);
  const std::string lockFile = d->Locks()->LockFileName();
  EXPECT_NE(GetEngine().Files().FindFile(lockFile, false), nullptr);
  // A second name for the same folder shares the database and its lock manager. The lock file
  // leaves the registry only after the second close, yet it stays on disk.
  s.OpenDataDir("other name", dir.Str(), false);
  s.CloseDataDir(d);
  EXPECT_NE(GetEngine().Files().FindFile(lockFile, false), nullptr);
  s.CloseDataDir(d);
  EXPECT_EQ(GetEngine().Files().FindFile(lockFile, false), nullptr);
  EXPECT_TRUE(std::filesystem::exists(lockFile));  // the file stays in the folder
  // Closing a database that is no longer open does nothing.
  s.CloseDataDir(d);                               // not open any more: nothing happens
}

TEST(DataSession, PasswordSearchesAskUntilFoundOrRefused) {
  TDataSession s("S_1");
  // With no handler set, a missing password raises at once.
  EXPECT_THROW(s.PasswordForText("a", "db", "t"), EZEPRIMEngineError);
  int asked = 0;
  s.SetPasswordRequest(
      [&](void*) {
        // The handler adds "a" on its second call, so the search stops after two asks. The later
        // check-value search then finds the entry without asking.
        if (++asked == 2) s.AddPassword("a");
        return asked < 5;
      },
      nullptr);
  TDataPassword* found = s.PasswordForEarlierTable("a", "db", "t");
  EXPECT_EQ(found, s.FindPassword("a"));
  EXPECT_EQ(asked, 2);
  TDigest check = s.FindPassword("a")->MakeCheckValue();
  EXPECT_EQ(s.PasswordForCheckValue(check.data(), "db", "t"), s.FindPassword("a"));
  EXPECT_EQ(asked, 2);  // found at once
  try {
    // "b" never comes. The handler answers true on calls 3 and 4 and false on call 5, so the error
    // carries the table and database names exactly as given.
    s.PasswordForText("b", "/x/db", "orders");
    FAIL() << "no error";
  } catch (const EZEPRIMEngineError& e) {
    EXPECT_EQ(e.EngineCode, ZEPRIM_NOTSUFFTABLERIGHTS);
    EXPECT_EQ(e.TableName, "orders");
    EXPECT_EQ(e.DatabaseName, "/x/db");
  }
  EXPECT_EQ(asked, 5);
}

TEST(DataSession, PasswordsUseTheEnginesCipherDispatch) {
  int inits = 0;
  // The wrapped init runs once for each added password. Both replacements are reset to null at the
  // end so that other tests get the built-in cipher.
  GetEngine().SetCryptoInit([&](const uint8_t* key, int32_t keyLen, void*& out, int32_t& bytes) {
    ++inits;
    DefaultCryptoInit(key, keyLen, out, bytes);
  });
  {
    TDataSession s("S_1");
    s.AddPassword("one");
    EXPECT_EQ(inits, 1);
    // A replaced block operation is what makes and checks the check value.
    int blocks = 0;
    GetEngine().SetEncryptBlock([&](void* state, uint8_t* block) {
      ++blocks;
      DefaultEncryptBlock(state, block);
    });
    TDigest check = s.FindPassword("one")->MakeCheckValue();
    // Making the check value runs the block operation twice.
    EXPECT_EQ(blocks, 2);
    EXPECT_EQ(s.FindPasswordByCheck(check.data()), s.FindPassword("one"));
    GetEngine().SetEncryptBlock(nullptr);
  }
  GetEngine().SetCryptoInit(nullptr);
}

TEST(DataSession, ProgressStepPercent) {
  TDataSession s("S_1");
  // Zero steps give 100; other counts give 100 divided by the steps, rounded down. For example,
  // 100 / 3 = 33 and 100 / 20 = 5.
  for (auto [steps, percent] : {std::pair{0, 100}, {20, 5}, {100, 1}, {3, 33}}) {
    s.ProgressSteps = static_cast<uint16_t>(steps);
    EXPECT_EQ(s.ProgressStepPercent(), percent) << steps;
  }
}

}  // namespace
}  // namespace zeprim
