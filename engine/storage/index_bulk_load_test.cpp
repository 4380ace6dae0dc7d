// The bulk loader's own page writes inside an index rebuild: a write that
// fails, wherever it falls, fails the rebuild with the engine's write error
// and leaves nothing held, so that the next rebuild of the same table
// succeeds and verifies clean (plain and enciphered tables).
#include "engine/storage/index_bulk_load.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/core/data_cursor.h"
#include "engine/core/data_directory.h"
#include "engine/core/data_session.h"
#include "engine/core/data_table.h"
#include "engine/errors/engine_error.h"
#include "engine/repair/table_repair.h"
#include "engine/storage/data_file.h"
#include "engine/storage/index_file.h"
#include "engine/storage/index_maintenance.h"
#include "platform/os_fault.h"
#include "tests/support/code_of.h"
#include "tests/support/temp_folder.h"

namespace zeprim::testing {
namespace {

// Field numbers used by the index definitions and by FieldByNumber below.
constexpr uint16_t kId = 1, kName = 2;

class BulkLoadWriteTest : public ::testing::TestWithParam<std::string> {
 public:
  BulkLoadWriteTest() : session("S_bulkload") {
    session.SetPrivateDir(scratch.Str());
    db = session.OpenDataDir("db", dir.Str(), false);
  }
  // Disarms fault injection, so a failed assertion leaves no faults armed for the next test.
  ~BulkLoadWriteTest() override { TOSFault::Reset(); }

  // Id (primary key), Name (string 24; ByName with compressed leaves),
  // pages of 1024 bytes: trees of three levels, several runs of pages.
  void MakeTable(int records) {
    TTableCreateOptions o;
    TFieldDefinition id, name;
    id.Name = "Id";
    id.DataType = 6;
    name.Name = "Name";
    name.DataType = 1;
    name.Size = 24;
    o.Fields = {id, name};
    TIndexDefinition primary;
    primary.SetFieldCount(1);
    primary.SetFieldNumber(0, kId);
    TIndexDefinition byName;
    byName.SetName("ByName");
    byName.SetFieldCount(1);
    byName.SetFieldNumber(0, kName);
    // Full compression gives ByName compressed leaves, so the loader's byte-target path runs
    // beside the primary index's entry-count path.
    byName.SetCompression(icFull);
    o.PrimaryIndex = primary;
    o.SecondaryIndexes = {byName};
    // Small index pages give each tree many pages.
    o.IndexPageSize = 1024;
    // An empty parameter means a plain table; otherwise the password enciphers the table and is
    // also given to the session so the table can be opened.
    if (!GetParam().empty()) {
      session.AddPassword(GetParam());
      o.Password = GetParam();
    }
    db->CreateTable("t", o);
    auto c = Cursor();
    c->OpenCursor();
    TDataFile& data = c->DataFile();
    TIndexMaintenance m(data, c->IndexFile(), c.get());
    for (int32_t i = 1; i <= records; ++i) {
      std::vector<uint8_t> image(data.RecordSize(), 0);
      // The multiply-and-modulo spreads the names, so ByName order differs from insert order, e.g.
      // i = 2 gives 15838 % 10007 = 5831.
      const std::string text = "name " + std::to_string((i * 7919) % 10007);
      const TFieldDescriptor* f = data.FieldByNumber(kId);
      // Each field is stored as a byte of 1 followed by its value.
      image[f->Offset()] = 1;
      std::memcpy(image.data() + f->Offset() + 1, &i, 4);
      f = data.FieldByNumber(kName);
      image[f->Offset()] = 1;
      std::memcpy(image.data() + f->Offset() + 1, text.data(), text.size());
      // Goes through TIndexMaintenance, so both indexes receive the key.
      data.InsertRecord(c.get(), image, {}, &m, nullptr);
    }
    c->CloseCursor(true);
  }

  std::unique_ptr<TDataCursor> Cursor() {
    auto c = std::make_unique<TDataCursor>(db);
    c->SetTableName("t");
    c->Exclusive = true;
    return c;
  }

  // The pass on a fresh cursor; true when it found (and left) nothing.
  bool Run(bool verifyOnly, bool force) {
    // Stays true only while the log carries nothing but the start and completion lines; any other
    // line makes Run return false.
    bool quiet = true;
    auto c = Cursor();
    c->SetLogCallback(
        [&](void*, const std::string& line) {
          if (line.find(" started at ") == std::string::npos &&
              line.find(" completed at ") == std::string::npos)
            quiet = false;
          return true;
        },
        nullptr);
    const bool result = RunTableRepair(*c, {.VerifyOnly = verifyOnly,
                                            .ProgressWanted = true,
                                            .LogWanted = true,
                                            .ForceIndexRebuild = force});
    return result && quiet;
  }

  TempFolder dir;
  TempFolder scratch;
  TDataSession session;
  TDataDirectory* db;
};

TEST_P(BulkLoadWriteTest, FailedWriteFailsTheRebuildAndTheNextOneSucceeds) {
  MakeTable(4000);
  // A first forced rebuild must pass before any writes are counted.
  ASSERT_TRUE(Run(false, true));
  TOSFault::StartCounting();
  // Counting the writes of a second forced rebuild gives the number of positions that fault
  // injection can hit.
  ASSERT_TRUE(Run(false, true));
  const uint64_t writes = TOSFault::Count(TOSCall::ocWrite);
  TOSFault::Reset();
  // Fewer writes would leave the loop too few positions to try.
  ASSERT_GT(writes, 3u);
  for (uint64_t k = 1; k <= writes; ++k) {
    SCOPED_TRACE("write " + std::to_string(k) + " of " + std::to_string(writes));
    // Fails the k-th write with ENOSPC; each k from 1 to writes is tried once.
    TOSFault::FailNth(TOSCall::ocWrite, k, ENOSPC);
    // CodeOf gives the engine error code that the pass raised.
    const uint16_t code = CodeOf([&] { Run(false, true); });
    TOSFault::Reset();
    EXPECT_EQ(code, ZEPRIM_WRITEERR);
    // After the reset, a forced rebuild must succeed and a verify-only pass must find nothing,
    // showing that the failed rebuild left nothing held.
    ASSERT_TRUE(Run(false, true));
    ASSERT_TRUE(Run(true, false));
  }
}

// One run for a plain table and one for an enciphered table, with readable names for each.
INSTANTIATE_TEST_SUITE_P(Tables, BulkLoadWriteTest, ::testing::Values("", "Tajne#15"),
                         [](const auto& info) {
                           return info.param.empty() ? std::string("Plain")
                                                     : std::string("Enciphered");
                         });

}  // namespace
}  // namespace zeprim::testing
