// Several processes on one database: a table that another process holds
// open is neither created over, deleted nor renamed; cache misses read
// under the table's read lock; a reload never frees a pinned unit; a failed
// close keeps its unwritten changes; and a stress run of several processes
// working on two tables with BLOBs, checked against what each one logged.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "engine/base/data_engine.h"
#include "engine/core/core_test_support.h"
#include "engine/repair/table_repair.h"
#include "engine/storage/blob_buffer_list.h"
#include "engine/storage/blob_file.h"
#include "engine/storage/data_file_layout.h"
#include "engine/storage/index_file.h"
#include "engine/storage/index_maintenance.h"
#include "platform/os_fault.h"
#include "support/field_types.h"
#include "tests/support/code_of.h"
#include "tests/support/temp_folder.h"

namespace zeprim {
namespace {

using testing::CodeOf;
using testing::TChild;
using testing::TempFolder;
namespace rl = record_layout;

class ProcessesTest : public ::testing::Test {
 protected:
  ProcessesTest() : session("S_1") {}

  TDataDirectory* Db() { return session.OpenDataDir("db", dir.Str(), false); }

  // A table "t" of one integer field holding the values given.
  void MakeTable(const std::vector<int32_t>& values) {
    TDataDirectory* db = Db();
    testing::MakeIntTable(*db, "t", {"A"});
    {
      TDataCursor c(db);
      c.SetTableName("t");
      c.Exclusive = true;
      c.OpenCursor();
      TDataFile& data = c.DataFile();
      for (int32_t v : values) {
        std::vector<uint8_t> image = testing::NewRecord(data);
        testing::SetInt(data, image, 1, v);
        data.InsertRecord(&c, image, {}, nullptr, nullptr);
      }
      c.CloseCursor(true);
    }
    session.CloseDataDir(db);
  }

  int32_t RecordCount() {
    TDataDirectory* db = Db();
    int32_t n;
    {
      TDataCursor c(db);
      c.SetTableName("t");
      c.Exclusive = true;
      c.OpenCursor();
      n = c.DataFile().RecordCount();
    }
    session.CloseDataDir(db);
    return n;
  }

  TempFolder dir;
  TDataSession session;
};

// A child that opens "t" shared, says so, waits, then inserts a record.
std::unique_ptr<TChild> HoldTableOpen(const std::string& folder) {
  return std::make_unique<TChild>([folder](TChild& self) {
    TDataSession s("S_2");
    TDataDirectory* d = s.OpenDataDir("db", folder, false);
    TDataCursor c(d);
    c.SetTableName("t");
    c.OpenCursor();
    self.SignalParent();
    if (!self.WaitForParent()) return 50;
    TDataFile& data = c.DataFile();
    std::vector<uint8_t> image = testing::NewRecord(data);
    testing::SetInt(data, image, 1, 7);
    c.Table()->WriteLock();
    data.InsertRecord(&c, image, {}, nullptr, nullptr);
    c.Table()->WriteUnlock();
    c.CloseCursor(true);
    return 0;
  });
}

TEST_F(ProcessesTest, ATableOpenElsewhereIsNeitherCreatedOverDeletedNorRenamed) {
  MakeTable({1, 2});
  auto child = HoldTableOpen(dir.Str());
  ASSERT_TRUE(child->WaitForChild());
  TDataDirectory* db = Db();
  TTableCreateOptions options;
  options.Fields.push_back(testing::IntField("A"));
  EXPECT_EQ(CodeOf([&] { db->CreateTable("t", options); }), ZEPRIM_OSEACCES);
  EXPECT_EQ(CodeOf([&] { db->DeleteTable("t", false); }), ZEPRIM_OSEACCES);
  EXPECT_EQ(CodeOf([&] { db->RenameTable("t", "u", false, false); }), ZEPRIM_OSEACCES);
  EXPECT_EQ(CodeOf([&] { db->RenameTable("t", "u", true, false); }), ZEPRIM_OSEACCES);
  EXPECT_TRUE(std::filesystem::exists(dir.Path() / "t.dat"));
  EXPECT_FALSE(std::filesystem::exists(dir.Path() / "u.dat"));
  session.CloseDataDir(db);
  child->SignalChild();
  EXPECT_EQ(child->Wait(), 0);
  // The other process's insert reached the table it kept.
  EXPECT_EQ(RecordCount(), 3);

  // The same inside one process: another session holds the table open.
  TDataSession other("S_3");
  TDataDirectory* od = other.OpenDataDir("db", dir.Str(), false);
  TDataCursor held(od);
  held.SetTableName("t");
  held.OpenCursor();
  db = Db();
  EXPECT_EQ(CodeOf([&] { db->CreateTable("t", options); }), ZEPRIM_OSEACCES);
  EXPECT_EQ(CodeOf([&] { db->DeleteTable("t", false); }), ZEPRIM_OSEACCES);
  EXPECT_EQ(CodeOf([&] { db->RenameTable("t", "u", false, false); }), ZEPRIM_OSEACCES);
  held.CloseCursor(true);
  db->RenameTable("t", "u", false, false);  // free now
  EXPECT_TRUE(std::filesystem::exists(dir.Path() / "u.dat"));
  session.CloseDataDir(db);
}

// A miss takes the table's read lock: while another process holds the
// write lock (in the middle of its write-back), the miss waits and, after
// the retries, fails rather than reading a half-written table.
TEST_F(ProcessesTest, AMissReadsOnlyUnderTheReadLock) {
  MakeTable({1, 2, 3});
  const std::string folder = dir.Str();
  TChild writer([folder](TChild& self) {
    if (!self.WaitForParent()) return 50;
    TDataSession s("S_2");
    TDataDirectory* d = s.OpenDataDir("db", folder, false);
    TDataCursor c(d);
    c.SetTableName("t");
    c.OpenCursor();
    c.Table()->WriteLock();
    self.SignalParent();
    if (!self.WaitForParent()) return 51;
    c.Table()->WriteUnlock();
    return 0;
  });
  TDataEngine& engine = GetEngine();
  const auto retries = engine.TableReadLockRetryCount;
  engine.TableReadLockRetryCount = 2;
  {
    TDataDirectory* db = Db();
    TDataCursor c(db);
    c.SetTableName("t");
    c.OpenCursor();
    writer.SignalChild();
    ASSERT_TRUE(writer.WaitForChild());
    std::vector<uint8_t> image = testing::NewRecord(c.DataFile());
    EXPECT_EQ(CodeOf([&] { c.DataFile().ReadRecord(&c, 2, image); }), ZEPRIM_READLOCK);
    writer.SignalChild();
    EXPECT_EQ(writer.Wait(), 0);
    testing::ReadRecordInto(c, 2, image);
    EXPECT_EQ(testing::GetInt(c.DataFile(), image, 1), 2);
    c.CloseCursor(true);
    session.CloseDataDir(db);
  }
  engine.TableReadLockRetryCount = retries;
}

// Another process changes the table while this one holds record 1 pinned:
// the next miss finds the caches stale and drops them, but the pinned unit
// stays whole for its holder until released.
TEST_F(ProcessesTest, AReloadLeavesAPinnedUnitToItsHolder) {
  MakeTable({11, 12});
  auto child = HoldTableOpen(dir.Str());  // inserts when told
  ASSERT_TRUE(child->WaitForChild());
  TDataDirectory* db = Db();
  TDataCursor c(db);
  c.SetTableName("t");
  c.OpenCursor();
  TDataFile& data = c.DataFile();
  TBuffer* pinned = nullptr;
  ASSERT_TRUE(data.GetBuffer(&c, 1, pinned));
  const std::vector<uint8_t> before(pinned->Data(), pinned->Data() + data.RecordSize());
  child->SignalChild();
  EXPECT_EQ(child->Wait(), 0);
  TBuffer* other = nullptr;
  EXPECT_FALSE(data.GetBuffer(&c, 2, other));  // stale: reloaded
  EXPECT_EQ(other, nullptr);
  EXPECT_EQ(data.CachedCount(), 0u);
  EXPECT_EQ(pinned->BufferNo, 1u);
  EXPECT_EQ(std::vector<uint8_t>(pinned->Data(), pinned->Data() + data.RecordSize()), before);
  data.ReleaseBuffer(pinned);
  EXPECT_EQ(data.RecordCount(), 3);
  c.CloseCursor(true);
  session.CloseDataDir(db);
}

// A close whose write-back fails reports it every time it is tried and
// keeps the table counted with its changes; the change reaches the disk at
// the first close that can write, or at the latest when the database goes.
TEST_F(ProcessesTest, AFailedCloseKeepsItsChangesForTheRetry) {
  MakeTable({});
  const std::string folder = dir.Str();
  auto insertAndFailClose = [folder](bool retry) {
    return [folder, retry](TChild&) {
      TDataSession s("S_2");
      TDataDirectory* d = s.OpenDataDir("db", folder, false);
      auto c = std::make_unique<TDataCursor>(d);
      c->SetTableName("t");
      c->Exclusive = true;
      c->OpenCursor();
      TDataFile& data = c->DataFile();
      std::vector<uint8_t> image = testing::NewRecord(data);
      testing::SetInt(data, image, 1, 5);
      data.InsertRecord(c.get(), image, {}, nullptr, nullptr);
      for (int attempt = 0; attempt < 2; ++attempt) {
        TOSFault::FailNth(TOSCall::ocWrite, 1, ENOSPC);
        if (CodeOf([&] { c->CloseCursor(true); }) != ZEPRIM_WRITEERR) return 60 + attempt;
        if (c->Table() == nullptr || c->Table()->OpenCount != 1) return 70 + attempt;
      }
      if (retry) {
        c->CloseCursor(true);  // writes now
        return c->IsOpen() ? 80 : 0;
      }
      // No retry: the cursor's own close in its destructor fails once more;
      // the table still writes its units when the database frees it.
      TOSFault::FailNth(TOSCall::ocWrite, 1, ENOSPC);
      c.reset();
      s.CloseDataDir(d);
      return 0;
    };
  };
  TChild first(insertAndFailClose(true));
  EXPECT_EQ(first.Wait(), 0);
  EXPECT_EQ(RecordCount(), 1);
  TChild second(insertAndFailClose(false));
  EXPECT_EQ(second.Wait(), 0);
  EXPECT_EQ(RecordCount(), 2);
}

// ---------------------------------------------------------------- stress

// The BLOB value of a record: its length and bytes follow from the owner
// and the record's value.
std::vector<uint8_t> BlobOf(int32_t owner, int32_t value) {
  uint32_t seed = static_cast<uint32_t>(owner) * 2654435761u ^ static_cast<uint32_t>(value);
  std::vector<uint8_t> v((seed >> 3) % 1500);
  for (auto& b : v) {
    seed = seed * 1103515245u + 12345u;
    b = static_cast<uint8_t>(seed >> 16);
  }
  return v;
}

int32_t CheckOf(int32_t owner, int32_t value) { return owner * 1000003 ^ value; }

// One process's work on one table: its cursor, index and BLOB maintenance,
// and the records it owns (record number -> value).
struct TStressTable {
  TStressTable(TDataDirectory* d, const std::string& name) : Cursor(d) {
    Cursor.SetTableName(name);
    Cursor.OpenCursor();
    Indexes = std::make_unique<TIndexMaintenance>(Cursor.DataFile(), Cursor.IndexFile(), &Cursor,
                                                  &Cursor.BlobFile());
    Blobs = std::make_unique<TBlobBufferList>(Cursor.DataFile(), &Cursor.BlobFile(), &Cursor);
  }
  TDataCursor Cursor;
  std::unique_ptr<TIndexMaintenance> Indexes;
  std::unique_ptr<TBlobBufferList> Blobs;
  std::map<uint32_t, int32_t> Mine;
};

constexpr uint16_t kOwnerField = 1, kValueField = 2, kCheckField = 3, kBlobField = 4;

void FillRecord(TDataFile& data, TBlobBufferList& blobs, std::vector<uint8_t>& image, int32_t owner,
                int32_t value) {
  testing::SetInt(data, image, kOwnerField, owner);
  testing::SetInt(data, image, kValueField, value);
  testing::SetInt(data, image, kCheckField, CheckOf(owner, value));
  std::vector<uint8_t> blob = BlobOf(owner, value);
  blobs.OpenBlob(kBlobField, image, kBlobModeWrite, false);
  blobs.TruncateBlob(kBlobField, image, 0);
  if (!blob.empty())
    blobs.WriteBlob(kBlobField, image, 0, static_cast<uint32_t>(blob.size()), blob.data());
}

// True when the record image holds the owner's value and its BLOB.
bool RecordHolds(TDataFile& data, TBlobBufferList& blobs, std::vector<uint8_t>& image,
                 int32_t owner, int32_t value) {
  if (image[rl::kStatus] != rl::kStatusLive || testing::GetInt(data, image, kOwnerField) != owner ||
      testing::GetInt(data, image, kValueField) != value ||
      testing::GetInt(data, image, kCheckField) != CheckOf(owner, value))
    return false;
  uint32_t length = blobs.OpenBlob(kBlobField, image, kBlobModeRead, false);
  std::vector<uint8_t> got(length);
  if (length > 0) blobs.ReadBlob(kBlobField, image, 0, length, got.data());
  blobs.CloseBlob(kBlobField, image);
  return got == BlobOf(owner, value);
}

// One step of a stress process on a table; 0, or a code that says what
// went wrong.
int StressStep(TStressTable& t, int32_t owner) {
  TDataCursor& c = t.Cursor;
  TDataTable* table = c.Table();
  TDataFile& data = c.DataFile();
  std::vector<uint8_t> image = testing::NewRecord(data);
  const int kind = t.Mine.size() < 3 ? 0 : std::rand() % 4;
  if (kind == 0) {  // insert
    const int32_t v = std::rand();
    table->WriteLock();
    FillRecord(data, *t.Blobs, image, owner, v);
    const uint32_t n = data.InsertRecord(&c, image, {}, t.Indexes.get(), t.Blobs.get());
    t.Blobs->CloseBlob(kBlobField, image);
    table->WriteUnlock();
    t.Mine[n] = v;
    return 0;
  }
  auto it = t.Mine.begin();
  std::advance(it, std::rand() % static_cast<int>(t.Mine.size()));
  const uint32_t n = it->first;
  if (kind == 3) {  // read under the read lock
    const bool locked = table->ReadLock();
    testing::ReadRecordInto(c, n, image);
    const bool holds = RecordHolds(data, *t.Blobs, image, owner, it->second);
    if (locked) table->ReadUnlock();
    return holds ? 0 : 11;
  }
  c.LockRecord(n);
  table->WriteLock();
  testing::ReadRecordInto(c, n, image);
  if (!RecordHolds(data, *t.Blobs, image, owner, it->second)) return 10;
  if (kind == 1) {  // update the value and the BLOB
    const std::vector<uint8_t> read = image;
    const int32_t v = std::rand();
    FillRecord(data, *t.Blobs, image, owner, v);
    data.UpdateRecord(&c, n, read, image, t.Indexes.get(), t.Blobs.get());
    t.Blobs->CloseBlob(kBlobField, image);
    it->second = v;
  } else {  // delete
    data.DeleteRecord(&c, n, image, {}, t.Indexes.get(), t.Blobs.get());
    t.Mine.erase(it);
  }
  table->WriteUnlock();
  c.UnlockRecord(n);
  return 0;
}

// Several processes insert, update, delete and read records of two tables
// with BLOBs through the engine's locks, each for a bounded number of steps
// and time, and log what they committed. Afterwards each table verifies
// clean and holds exactly the logged records and BLOBs. ZEPRIM_STRESS_STEPS
// sets the steps per process (the suite's run is short).
TEST_F(ProcessesTest, StressSeveralProcessesOnTwoTablesWithBlobs) {
  const char* names[2] = {"alpha", "beta"};
  {
    TDataDirectory* db = Db();
    for (const char* name : names) {
      TTableCreateOptions options;
      for (const char* f : {"Owner", "Value", "Check"})
        options.Fields.push_back(testing::IntField(f));
      TFieldDefinition blob;
      blob.Name = "Data";
      blob.DataType = kFieldTypeBlob;
      options.Fields.push_back(blob);
      options.IndexPageSize = 1024;
      options.BlobBlockSize = 128;
      db->CreateTable(name, options);
    }
    session.CloseDataDir(db);  // nothing may be open while forking
  }
  const char* env = std::getenv("ZEPRIM_STRESS_STEPS");
  const int steps = env != nullptr ? std::max(1, std::atoi(env)) : 120;
  constexpr int kProcesses = 4;
  const std::string folder = dir.Str();
  std::vector<std::unique_ptr<TChild>> children;
  for (int p = 1; p <= kProcesses; ++p) {
    children.push_back(std::make_unique<TChild>([&, p](TChild&) {
      TDataSession s("S_p");
      s.LockRetryCount = 250;
      s.LockWaitTime = 2;
      TDataDirectory* d = s.OpenDataDir("db", folder, false);
      std::unique_ptr<TStressTable> tables[2] = {std::make_unique<TStressTable>(d, names[0]),
                                                 std::make_unique<TStressTable>(d, names[1])};
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      for (int step = 0; step < steps && std::chrono::steady_clock::now() < deadline; ++step) {
        if (int code = StressStep(*tables[std::rand() % 2], p)) return code;
      }
      // What this process committed, for the parent to compare.
      for (int t = 0; t < 2; ++t) {
        std::ofstream out(folder + "/log" + std::to_string(p) + names[t]);
        for (auto& [n, v] : tables[t]->Mine) out << n << ' ' << v << '\n';
      }
      return 0;
    }));
  }
  for (auto& child : children) EXPECT_EQ(child->Wait(120), 0);

  for (const char* name : names) {
    std::map<uint32_t, std::pair<int32_t, int32_t>> expected;  // record -> owner, value
    for (int p = 1; p <= kProcesses; ++p) {
      std::ifstream in(folder + "/log" + std::to_string(p) + name);
      ASSERT_TRUE(in.good()) << name << p;
      uint32_t n;
      int32_t v;
      while (in >> n >> v) EXPECT_TRUE(expected.emplace(n, std::make_pair(p, v)).second) << n;
    }
    TDataDirectory* db = Db();
    {
      TDataCursor verify(db);
      verify.SetTableName(name);
      verify.Exclusive = true;
      std::ostringstream log;
      verify.SetLogCallback(
          [&log](void*, const std::string& line) {
            log << line << '\n';
            return true;
          },
          nullptr);
      EXPECT_TRUE(RunTableRepair(verify, {.VerifyOnly = true, .LogWanted = true})) << name << '\n'
                                                                                   << log.str();
    }
    TDataCursor c(db);
    c.SetTableName(name);
    c.Exclusive = true;
    c.OpenCursor();
    TDataFile& data = c.DataFile();
    TBlobBufferList blobs(data, &c.BlobFile(), &c);
    EXPECT_EQ(data.RecordCount(), static_cast<int32_t>(expected.size())) << name;
    size_t live = 0;
    std::vector<uint8_t> image = testing::NewRecord(data);
    for (uint32_t n = 1; n <= data.BufferCount(); ++n) {
      testing::ReadRecordInto(c, n, image);
      if (image[rl::kStatus] != rl::kStatusLive) continue;
      ++live;
      auto it = expected.find(n);
      ASSERT_NE(it, expected.end()) << name << ": record " << n << " belongs to nobody";
      EXPECT_TRUE(RecordHolds(data, blobs, image, it->second.first, it->second.second))
          << name << ": record " << n;
    }
    EXPECT_EQ(live, expected.size()) << name;
    blobs.DropAll();
    c.CloseCursor(true);
    session.CloseDataDir(db);
  }
}

}  // namespace
}  // namespace zeprim
