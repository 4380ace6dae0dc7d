// The lock file and its locks: the list and its counter, numbering of
// tables, lock-free databases, and read, write, transaction and record
// locks between real processes.

#include "engine/core/data_directory_locks.h"

#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "engine/base/data_engine.h"
#include "engine/core/core_test_support.h"
#include "engine/core/data_table_locks.h"
#include "tests/support/temp_folder.h"

namespace zeprim {
namespace {

using testing::TChild;
using testing::TempFolder;

// Reads the whole file into memory. A file that cannot be opened yields an empty vector, so a
// missing lock file compares equal to an empty one.
std::vector<uint8_t> FileBytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Creates or truncates the file and writes exactly these bytes. The tests use it to plant a lock
// file before the database is opened, or to damage one behind an open database.
void WriteBytes(const std::filesystem::path& p, const std::vector<uint8_t>& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// The lock file header as the tests see it: the counter at offset 0, the size at 4, and the names
// from 8 onwards.
struct TLockList {
  int32_t Counter = 0;
  int32_t Size = 0;
  std::vector<std::string> Names;
};

// Walks the entries as one length byte followed by that many name bytes until the end of the file.
// Size is returned as stored and is not checked against the file length. A file shorter than 8
// bytes parses as zeros with no names.
TLockList ParseLockFile(const std::filesystem::path& p) {
  std::vector<uint8_t> b = FileBytes(p);
  TLockList l;
  if (b.size() < 8) return l;
  l.Counter = GetI32(b, 0);
  l.Size = GetI32(b, 4);
  for (size_t at = 8; at < b.size();) {
    size_t len = b[at++];
    l.Names.emplace_back(reinterpret_cast<const char*>(b.data() + at), len);
    at += len;
  }
  return l;
}

// The size field counts itself plus the entries, which is the file length minus 4. For example,
// {"a"} gives 8 + 2 = 10 bytes and a size of 6. An empty list gives a size of 4, the same as the
// file of a fresh folder.
std::vector<uint8_t> BuildLockFile(int32_t counter, const std::vector<std::string>& names) {
  std::vector<uint8_t> b(8);
  for (const auto& n : names) {
    b.push_back(static_cast<uint8_t>(n.size()));
    b.insert(b.end(), n.begin(), n.end());
  }
  PutI32(b, 0, counter);
  PutI32(b, 4, static_cast<int32_t>(b.size() - 4));
  return b;
}

// Small retry settings keep the failing cases short; restored after each test.
class LockTest : public ::testing::Test {
 protected:
  // The retry counts live on the process-wide engine object, so they are saved here and restored
  // in TearDown. Otherwise a test that calls ShortRetries would slow or shorten the tests that
  // follow it.
  void SetUp() override {
    TDataEngine& e = GetEngine();
    saved_ = {e.TableReadLockRetryCount, e.TableWriteLockRetryCount, e.TableTransLockRetryCount};
  }
  void TearDown() override {
    TDataEngine& e = GetEngine();
    e.TableReadLockRetryCount = saved_[0];
    e.TableWriteLockRetryCount = saved_[1];
    e.TableTransLockRetryCount = saved_[2];
  }
  // Five retries make each expected lock failure return quickly instead of waiting through the
  // default retry count.
  static void ShortRetries() {
    TDataEngine& e = GetEngine();
    e.TableReadLockRetryCount = 5;
    e.TableWriteLockRetryCount = 5;
    e.TableTransLockRetryCount = 5;
  }
  std::filesystem::path LockPath() const { return dir.Path() / "zeprim.lck"; }
  // Makes tables in the folder and leaves nothing open.
  void MakeTables(const std::vector<std::string>& names) {
    // The session is destroyed when MakeTables returns, which closes the database and its tables
    // before the test body opens its own.
    TDataSession s("S_setup");
    TDataDirectory* db = s.OpenDataDir("db", dir.Str(), false);
    for (const auto& n : names) testing::MakeIntTable(*db, n, {"N"});
  }

  TempFolder dir;
  std::array<uint16_t, 3> saved_{};
};

// A fresh folder's file is counter 1 and size 4 with no entries: exactly 8 bytes.
TEST_F(LockTest, NewFolderGetsHiddenLockFileWithCounterOneAndNoEntries) {
  TDataSession s("S_1");
  TDataDirectory* db = s.OpenDataDir("db", dir.Str(), false);
  EXPECT_FALSE(db->LockingOff);
  EXPECT_EQ(FileBytes(LockPath()), (std::vector<uint8_t>{1, 0, 0, 0, 4, 0, 0, 0}));
  EXPECT_TRUE(db->Locks()->LockFile().Hidden);
  EXPECT_EQ(db->Locks()->Counter, 1);
  // Nothing but the lock file is left behind by its creation.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()), {}), 1);
}

TEST_F(LockTest, ExistingTablesAreNumberedAndALaterOneIsAppended) {
  MakeTables({"alpha", "beta", "gamma"});
  // Without a lock file, Prepare creates one that lists the tables already in the folder. The
  // order in which it lists them is not fixed, hence the sort below.
  std::filesystem::remove(LockPath());
  {
    TDataSession s("S_1");
    TDataDirectory* db = s.OpenDataDir("db", dir.Str(), false);
    TLockList l = ParseLockFile(LockPath());
    EXPECT_EQ(l.Counter, 1);
    ASSERT_EQ(l.Names.size(), 3u);
    std::vector<std::string> sorted = l.Names;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (std::vector<std::string>{"alpha", "beta", "gamma"}));
    // Each table's number is its position in the list plus one, so 1 to 3 here.
    for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(db->Locks()->Tables()[i]->Number(), i + 1);

    testing::MakeIntTable(*db, "delta", {"N"});  // made exclusively: no entry yet
    EXPECT_EQ(ParseLockFile(LockPath()).Names.size(), 3u);
    TDataCursor c(db);
    // The name is opened in another letter case and with an extension. The entry it gets is stored
    // as "DELTA", as checked below.
    c.SetTableName("DELTA.dat");
    c.OpenCursor();  // shared
    ASSERT_NE(c.Table()->LockEntry(), nullptr);
    EXPECT_EQ(c.Table()->LockEntry()->Number(), 4u);
    l = ParseLockFile(LockPath());
    EXPECT_EQ(l.Counter, 2);
    // The size is 4 plus one length byte and the name for each entry: alpha 6, beta 5, gamma 6,
    // DELTA 6, giving 27 in all. Appending the entry moved the counter from 1 to 2.
    EXPECT_EQ(l.Size, static_cast<int32_t>(4 + 6 + 5 + 6 + 6));
    ASSERT_EQ(l.Names.size(), 4u);
    EXPECT_EQ(l.Names[3], "DELTA");
    // A name known in another letter case is the same entry.
    EXPECT_EQ(db->Locks()->GetTableLocks("Alpha")->Name(), "alpha");
    // Finding a known entry writes nothing, so the counter stays at 2.
    EXPECT_EQ(ParseLockFile(LockPath()).Counter, 2);
  }
  // Another session sees the list as it is in the file.
  TDataSession s2("S_2");
  // A second session gets its own database object and reads the list from the file, with the
  // counter the first session left there.
  TDataDirectory* db2 = s2.OpenDataDir("db", dir.Str(), false);
  EXPECT_EQ(db2->Locks()->Tables().size(), 4u);
  EXPECT_EQ(db2->Locks()->Counter, 2);
}

TEST_F(LockTest, CounterWrapsToOne) {
  // The counter starts at its largest value, so the write triggered by adding "b" wraps it to 1.
  // The new entry still gets number 2.
  WriteBytes(LockPath(), BuildLockFile(2147483647, {"a"}));
  TDataSession s("S_1");
  TDataDirectory* db = s.OpenDataDir("db", dir.Str(), false);
  ASSERT_FALSE(db->LockingOff);
  EXPECT_EQ(db->Locks()->GetTableLocks("b")->Number(), 2u);
  EXPECT_EQ(ParseLockFile(LockPath()).Counter, 1);
}

// A list of 4096 entries already fills kMaxTables.
TEST_F(LockTest, The4097thTableFailsAndLeavesTheFileAlone) {
  std::vector<std::string> names;
  for (int i = 0; i < 4096; ++i) names.push_back("t" + std::to_string(i));
  WriteBytes(LockPath(), BuildLockFile(7, names));
  const std::vector<uint8_t> before = FileBytes(LockPath());
  TDataSession s("S_1");
  TDataDirectory* db = s.OpenDataDir("db", dir.Str(), false);
  ASSERT_FALSE(db->LockingOff);
  // The name is matched regardless of letter case against "t4095", the last entry, numbered 4096.
  EXPECT_EQ(db->Locks()->GetTableLocks("T4095")->Number(), 4096u);
  try {
    // The 4097th name raises ZEPRIM_DATABASEFULL with the folder in the message text. Both the
    // file bytes and the in-memory list stay as they were.
    db->Locks()->GetTableLocks("one more");
    FAIL() << "no error";
  } catch (const EZEPRIMEngineError& e) {
    EXPECT_EQ(e.EngineCode, ZEPRIM_DATABASEFULL);
    EXPECT_NE(std::string(e.what()).find(dir.Str()), std::string::npos) << e.what();
  }
  EXPECT_EQ(FileBytes(LockPath()), before);
  EXPECT_EQ(db->Locks()->Tables().size(), 4096u);
  // The database write lock was given back on the failing path.
  db->Locks()->DatabaseWriteLock();
  db->Locks()->DatabaseWriteUnlock();
}

TEST_F(LockTest, ReadOnlyLockFileMakesTheDatabaseLockFree) {
  MakeTables({"t"});
  // The lock file is made read-only, so Prepare cannot open it for locking and the database runs
  // with LockingOff.
  std::filesystem::permissions(
      LockPath(), std::filesystem::perms::owner_read | std::filesystem::perms::group_read);
  TDataSession s("S_1");
  TDataDirectory* db = s.OpenDataDir("db", dir.Str(), false);
  EXPECT_TRUE(db->LockingOff);
  // Every lock succeeds without touching the file.
  db->Locks()->DatabaseWriteLock();
  // Taking the database write lock a second time would conflict if the lock were real; with
  // LockingOff it succeeds.
  db->Locks()->DatabaseWriteLock();
  db->Locks()->TransactionLock();
  // Reading works; the table opens read-only.
  TDataCursor c(db);
  c.SetTableName("t");
  c.OpenCursor();
  EXPECT_TRUE(c.Table()->ReadOnly);
  // Creating, deleting and renaming tables each fail with ZEPRIM_OSEACCES, and no data file is
  // left behind.
  for (auto op : {std::function<void()>([&] { testing::MakeIntTable(*db, "u", {"N"}); }),
                  std::function<void()>([&] { db->DeleteTable("x"); }),
                  std::function<void()>([&] { db->RenameTable("x", "y"); })}) {
    try {
      op();
      ADD_FAILURE() << "no error";
    } catch (const EZEPRIMEngineError& e) {
      EXPECT_EQ(e.EngineCode, ZEPRIM_OSEACCES);
    }
  }
  EXPECT_FALSE(std::filesystem::exists(dir.Path() / "u.dat"));
}

TEST_F(LockTest, DamagedListsEndLockFree) {
  // A list that claims more than the file holds, a size below 4, an entry
  // running past the list, an empty file.
  std::vector<std::vector<uint8_t>> cases;
  std::vector<uint8_t> claims = BuildLockFile(3, {"abc"});
  // The size field claims 400 bytes, far more than the file holds.
  PutI32(claims, 4, 400);
  cases.push_back(claims);
  std::vector<uint8_t> small = BuildLockFile(3, {});
  // A size of 2 is below the 4 bytes that the size field counts for itself.
  PutI32(small, 4, 2);
  cases.push_back(small);
  std::vector<uint8_t> entry = BuildLockFile(3, {"abc"});
  // The entry's length byte says 9, but only 3 name bytes follow it.
  entry[8] = 9;
  cases.push_back(entry);
  cases.push_back({});
  for (size_t i = 0; i < cases.size(); ++i) {
    WriteBytes(LockPath(), cases[i]);
    TDataSession s("S_1");
    TDataDirectory* db = s.OpenDataDir("db", dir.Str(), false);
    // At open, every case ends with LockingOff and no known tables, and the damaged file is left
    // byte for byte as it was.
    EXPECT_TRUE(db->LockingOff) << i;
    EXPECT_TRUE(db->Locks()->Tables().empty()) << i;
    EXPECT_EQ(FileBytes(LockPath()), cases[i]) << i;
  }
}

TEST_F(LockTest, ListDamagedAfterOpenIsAClearError) {
  TDataSession s("S_1");
  TDataDirectory* db = s.OpenDataDir("db", dir.Str(), false);
  ASSERT_FALSE(db->LockingOff);
  std::vector<uint8_t> bad = BuildLockFile(9, {"abc"});
  // The counter 9 differs from the 1 the database read at open, so the next list access rereads
  // the file. That reread finds the size of 1 << 20 too large.
  PutI32(bad, 4, 1 << 20);
  WriteBytes(LockPath(), bad);
  try {
    db->Locks()->GetTableLocks("x");
    FAIL() << "no error";
  } catch (const EZEPRIMEngineError& e) {
    // Once the database is open, damage raises ZEPRIM_HEADERCORRUPT instead of turning locking
    // off, and the file is not rewritten.
    EXPECT_EQ(e.EngineCode, ZEPRIM_HEADERCORRUPT);
  }
  EXPECT_EQ(FileBytes(LockPath()), bad);
}

TEST_F(LockTest, MissingOrVanishedFolder) {
  TDataSession s("S_1");
  // A folder that does not exist cannot hold a lock file, so that database opens lock-free.
  TDataDirectory* gone = s.OpenDataDir("gone", dir.Str() + "/no/such", false);
  EXPECT_TRUE(gone->LockingOff);

  const std::string sub = dir.Str() + "/sub";
  std::filesystem::create_directory(sub);
  TDataDirectory* db = s.OpenDataDir("db", sub, false);
  ASSERT_FALSE(db->LockingOff);
  // The folder is removed while the lock file is open. Table creation then fails with
  // ZEPRIM_OSENOENT.
  std::filesystem::remove_all(sub);
  try {
    testing::MakeIntTable(*db, "t", {"N"});
    FAIL() << "no error";
  } catch (const EZEPRIMEngineError& e) {
    EXPECT_EQ(e.EngineCode, ZEPRIM_OSENOENT);
  }
  // The open lock file still serves its locks.
  EXPECT_EQ(db->Locks()->GetTableLocks("t")->Number(), 1u);
}

TEST_F(LockTest, TwoReadersHoldWhileAWriterInAThirdProcessFails) {
  MakeTables({"t"});
  // Each reader exits with 0 on success: 2 when its read lock fails, 3 when the wait for the
  // parent fails. It keeps its read byte until the parent signals it.
  auto reader = [&](TChild& self) {
    TDataSession s("S_r");
    TDataDirectory* db = s.OpenDataDir("db", dir.Str(), false);
    TDataCursor c(db);
    c.SetTableName("t");
    c.OpenCursor();
    if (!c.Table()->ReadLock()) return 2;
    self.SignalParent();
    if (!self.WaitForParent()) return 3;
    c.Table()->ReadUnlock();
    return 0;
  };
  auto writer = [&](TChild&) {
    // The child shortens its own retries so that its expected write lock failure comes quickly.
    ShortRetries();
    TDataSession s("S_w");
    TDataDirectory* db = s.OpenDataDir("db", dir.Str(), false);
    TDataCursor c(db);
    c.SetTableName("t");
    c.OpenCursor();
    TDataTableLocks* entry = c.Table()->LockEntry();
    try {
      c.Table()->WriteLock();
      return 1;
    } catch (const EZEPRIMEngineError& e) {
      if (e.EngineCode != ZEPRIM_WRITELOCK) return 4;
    }
    // The transaction byte it got first was given back.
    if (entry->IsTransLocked() || entry->IsWriteLocked()) return 5;
    // With its own bytes returned, the writer can still take the transaction byte, because the
    // readers do not hold it.
    if (!entry->TransactionLock()) return 6;
    entry->TransactionUnlock();
    return 0;
  };
  TChild r1(reader);
  ASSERT_TRUE(r1.WaitForChild());
  TChild r2(reader);
  ASSERT_TRUE(r2.WaitForChild());
  {
    TChild w(writer);
    EXPECT_EQ(w.Wait(), 0);
  }
  // The readers are released only after the writer's failure has been checked, so they hold their
  // bytes for the whole of that attempt.
  r1.SignalChild();
  r2.SignalChild();
  EXPECT_EQ(r1.Wait(), 0);
  EXPECT_EQ(r2.Wait(), 0);
  // With the readers gone the writer gets its lock.
  TChild w2([&](TChild&) {
    ShortRetries();
    TDataSession s("S_w");
    TDataDirectory* db = s.OpenDataDir("db", dir.Str(), false);
    TDataCursor c(db);
    c.SetTableName("t");
    c.OpenCursor();
    return c.Table()->WriteLock() ? 0 : 1;
  });
  EXPECT_EQ(w2.Wait(), 0);
}

TEST_F(LockTest, ATransactionByteHeldElsewhereFailsTheWriterFirst) {
  MakeTables({"t"});
  TChild holder([&](TChild& self) {
    TDataSession s("S_h");
    TDataDirectory* db = s.OpenDataDir("db", dir.Str(), false);
    // Starting a transaction on "t" takes that table's transaction byte, which the holder keeps
    // until the parent signals it.
    db->StartTransaction(std::vector<std::string>{"t"});
    if (!db->InTransaction) return 2;
    self.SignalParent();
    if (!self.WaitForParent()) return 3;
    db->Rollback();
    return 0;
  });
  ASSERT_TRUE(holder.WaitForChild());
  TChild writer([&](TChild&) {
    ShortRetries();
    TDataSession s("S_w");
    TDataDirectory* db = s.OpenDataDir("db", dir.Str(), false);
    TDataCursor c(db);
    c.SetTableName("t");
    c.OpenCursor();
    try {
      c.Table()->WriteLock();
      return 1;
    } catch (const EZEPRIMEngineError& e) {
      // The writer must fail with ZEPRIM_WRITELOCK and must not be left marking the transaction
      // byte as its own.
      return e.EngineCode == ZEPRIM_WRITELOCK && !c.Table()->LockEntry()->IsTransLocked() ? 0 : 4;
    }
  });
  EXPECT_EQ(writer.Wait(), 0);
  holder.SignalChild();
  EXPECT_EQ(holder.Wait(), 0);
}

TEST_F(LockTest, ARecordLockedInOneProcessCannotBeLockedInAnother) {
  MakeTables({"t"});
  {
    TDataSession s("S_1");
    TDataDirectory* db = s.OpenDataDir("db", dir.Str(), false);
    TDataCursor c(db);
    c.SetTableName("t");
    c.OpenCursor();
    std::vector<uint8_t> image = testing::NewRecord(c.DataFile());
    c.Table()->WriteLock();
    // The three inserted records give the other processes records 1 and 2 to lock.
    for (int i = 0; i < 3; ++i) c.DataFile().InsertRecord(&c, image, {}, nullptr, nullptr);
    c.Table()->WriteUnlock();
  }
  TChild holder([&](TChild& self) {
    TDataSession s("S_h");
    TDataDirectory* db = s.OpenDataDir("db", dir.Str(), false);
    TDataCursor c(db);
    c.SetTableName("t");
    c.OpenCursor();
    c.LockRecord(1);
    // Besides record 1, the holder takes numbered lock 7 on the table.
    if (!c.Table()->LockNumbered(7)) return 2;
    self.SignalParent();
    if (!self.WaitForParent()) return 3;
    return 0;  // closing gives everything back
  });
  ASSERT_TRUE(holder.WaitForChild());
  TChild other([&](TChild&) {
    TDataSession s("S_o");
    // Two retries at 5 ms each keep the expected record lock failures short.
    s.LockRetryCount = 2;
    s.LockWaitTime = 5;
    TDataDirectory* db = s.OpenDataDir("db", dir.Str(), false);
    TDataCursor c(db);
    c.SetTableName("t");
    c.OpenCursor();
    try {
      c.LockRecord(1);
      return 1;
    } catch (const EZEPRIMEngineError& e) {
      // Record 1, held by the holder, fails with ZEPRIM_RECLOCKFAILED.
      if (e.EngineCode != ZEPRIM_RECLOCKFAILED) return 4;
    }
    c.LockRecord(2);  // another record is free
    try {
      c.Table()->LockAllRecords();  // record 2 is held here
      return 5;
    } catch (const EZEPRIMEngineError& e) {
      // Locking all records fails with ZEPRIM_LOCKED while single records are held.
      if (e.EngineCode != ZEPRIM_LOCKED) return 6;
    }
    if (c.Table()->LockNumbered(7)) return 7;
    // Number 8 is free. Numbers 0 and 1025 are refused without raising.
    if (!c.Table()->LockNumbered(8) || c.Table()->LockNumbered(0) || c.Table()->LockNumbered(1025))
      return 8;
    return 0;
  });
  EXPECT_EQ(other.Wait(), 0);
  holder.SignalChild();
  EXPECT_EQ(holder.Wait(), 0);
  // Once the holder closed, the record and the whole table can be locked.
  TChild after([&](TChild&) {
    TDataSession s("S_a");
    s.LockRetryCount = 2;
    s.LockWaitTime = 5;
    TDataDirectory* db = s.OpenDataDir("db", dir.Str(), false);
    TDataCursor c(db);
    c.SetTableName("t");
    c.OpenCursor();
    // With the holder's process gone, its record and numbered locks are released, so the whole
    // table can be locked.
    c.Table()->LockAllRecords();
    c.Table()->UnlockAllRecords();
    c.LockRecord(1);
    try {
      // Locking a record this cursor already holds fails rather than succeeding a second time.
      c.LockRecord(1);  // held here already
      return 1;
    } catch (const EZEPRIMEngineError& e) {
      if (e.EngineCode != ZEPRIM_RECLOCKFAILED) return 2;
    }
    try {
      // Record 0 is refused with the same code as a held record.
      c.LockRecord(0);
      return 3;
    } catch (const EZEPRIMEngineError& e) {
      if (e.EngineCode != ZEPRIM_RECLOCKFAILED) return 4;
    }
    return 0;
  });
  EXPECT_EQ(after.Wait(), 0);
}

TEST_F(LockTest, SessionsOfOneProcessExcludeEachOther) {
  MakeTables({"t"});
  ShortRetries();
  TDataSession s1("S_1"), s2("S_2");
  TDataDirectory* d1 = s1.OpenDataDir("db", dir.Str(), false);
  // Two sessions of one process each get their own database object and lock manager. Their locks
  // therefore conflict just as those of two processes do.
  TDataDirectory* d2 = s2.OpenDataDir("db", dir.Str(), false);
  ASSERT_NE(d1, d2);
  TDataCursor c1(d1), c2(d2);
  c1.SetTableName("t");
  c2.SetTableName("t");
  c1.OpenCursor();
  c2.OpenCursor();
  EXPECT_TRUE(c1.Table()->ReadLock());
  // A second read lock from the same table object returns false instead of stacking.
  EXPECT_FALSE(c1.Table()->ReadLock());  // held already
  EXPECT_TRUE(c2.Table()->ReadLock());
  try {
    c2.Table()->WriteLock();  // its own byte goes, the other reader's stays
    FAIL() << "no error";
  } catch (const EZEPRIMEngineError& e) {
    EXPECT_EQ(e.EngineCode, ZEPRIM_WRITELOCK);
  }
  c1.Table()->ReadUnlock();
  EXPECT_TRUE(c2.Table()->WriteLock());
  // CommitLock needs every table region, and c2's write lock holds this table's region, so it
  // raises.
  EXPECT_THROW(d1->Locks()->CommitLock(), EZEPRIMEngineError);
  c2.Table()->WriteUnlock();
  d1->Locks()->CommitLock();
  // CommitLock marks each known table as write-locked, and CommitUnlock clears the mark again.
  EXPECT_TRUE(d1->Locks()->Tables()[0]->IsWriteLocked());
  d1->Locks()->CommitUnlock();
  EXPECT_FALSE(d1->Locks()->Tables()[0]->IsWriteLocked());
}

}  // namespace
}  // namespace zeprim
