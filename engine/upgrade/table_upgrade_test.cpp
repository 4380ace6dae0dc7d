// The table upgrade end to end through the table component: tables of every
// earlier version written by the earlier-format writer are upgraded, and the
// new files are read back byte by byte through the current layouts.

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "components/zeprim_session.h"
#include "components/zeprim_table.h"
#include "engine/base/data_engine.h"
#include "engine/errors/engine_error.h"
#include "engine/storage/blob_file_layout.h"
#include "engine/storage/data_file_layout.h"
#include "engine/storage/index_file_layout.h"
#include "support/byte_order.h"
#include "support/data_password.h"
#include "support/field_types.h"
#include "support/md5.h"
#include "tests/support/temp_folder.h"
#include "tools/legacy_writer/legacy_table_writer.h"

namespace zeprim {
namespace {

namespace fs = std::filesystem;
using legacy_writer::BuildLegacyTable;
using legacy_writer::LegacyDecimalValue;
using legacy_writer::LegacyField;
using legacy_writer::LegacyFieldSpec;
using legacy_writer::LegacyIndexSpec;
using legacy_writer::LegacyRecordSpec;
using legacy_writer::LegacyTableFiles;
using legacy_writer::LegacyTableSpec;
using legacy_writer::LegacyValue;
using legacy_writer::WriteLegacyTable;
using testing::TempFolder;

// Reads a whole file into memory; a file that cannot be opened yields an empty vector, because the
// stream gives no characters.
std::vector<uint8_t> ReadBytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// A table with a string, an integer, a float, a decimal and (optionally) a
// memo field, five records of which the third is deleted.
LegacyTableSpec SampleTable(uint8_t version, bool blob, const std::string& password) {
  LegacyTableSpec t;
  t.Version = version;
  t.Password = password;
  t.Description = "Sample";
  t.Fields = {LegacyField("Name", 1, 0, 12), LegacyField("Count", 6), LegacyField("Ratio", 7),
              LegacyField("Price", 8, 0, 0, 2)};
  // With blob set, Notes becomes the fifth field, which the checks later reach as Fields[4].
  if (blob) t.Fields.push_back(LegacyField("Notes", 3, 1));
  LegacyIndexSpec primary;
  primary.Fields = {2};
  primary.Unique = true;
  t.Indexes = {primary};
  LegacyIndexSpec byName;
  byName.Name = "ByName";
  byName.Fields = {1};
  t.Indexes.push_back(byName);
  for (int i = 1; i <= 5; ++i) {
    LegacyRecordSpec r;
    // Price for record i is i * 125 with 2 decimal places, that is i * 1.25; the checks expect i *
    // 12500 in the money type.
    r.Values = {std::string("name") + std::to_string(i), int64_t{i * 10}, 0.5 * i,
                LegacyDecimalValue{i * 125, 2}};
    if (blob) {
      // Memo sizes grow by 300 bytes per record (300, 600, up to 1500), and the content depends on
      // i, so each record's BLOB value is different.
      std::vector<uint8_t> memo(static_cast<size_t>(i) * 300);
      for (size_t k = 0; k < memo.size(); ++k) memo[k] = static_cast<uint8_t>(k * 7 + i);
      // Record 4 has no memo value; the checks expect its first-block reference to be 0.
      r.Values.push_back(i == 4 ? LegacyValue{} : LegacyValue{memo});
    }
    // Only the third record (index 2 in the results) is deleted; its status byte is checked and
    // its fields are skipped.
    r.Deleted = i == 3;
    t.Records.push_back(r);
  }
  return t;
}

// The current files of a table, deciphered, read through the layouts.
struct CurrentTable {
  TDataHeader Header;
  std::vector<TFieldDescriptor> Fields;
  std::vector<std::vector<uint8_t>> Records;  // physical records 1..n
  std::vector<uint8_t> Blob;
  std::unique_ptr<TDataPassword> Password;

  // Descriptor area, records and BLOB blocks are each deciphered on their own; the header image is
  // read as it is.
  void Decipher(uint8_t* p, size_t n) {
    if (Password) Password->DecryptBuffer(p, n);
  }

  explicit CurrentTable(const fs::path& folder, const std::string& name,
                        const std::string& password) {
    if (!password.empty()) {
      Password = std::make_unique<TDataPassword>();
      Password->SetPassword(password);
    }
    std::vector<uint8_t> data = ReadBytes(folder / (name + ".dat"));
    // The header is copied unciphered, and its field count and record size decide where the rest
    // of the file is cut.
    std::memcpy(Header.Image().data(), data.data(), data_header::kSize);
    size_t count = Header.FieldCount();
    std::vector<uint8_t> area(data.begin() + data_header::kSize,
                              data.begin() + data_header::kSize + count * field_descriptor::kSize);
    Decipher(area.data(), area.size());
    Fields.resize(count);
    for (size_t i = 0; i < count; ++i)
      std::memcpy(Fields[i].Image().data(), area.data() + i * field_descriptor::kSize,
                  field_descriptor::kSize);
    size_t at = data_header::kSize + count * field_descriptor::kSize;
    // Only whole records are collected; trailing bytes shorter than one record are ignored.
    for (; at + Header.RecordSize() <= data.size(); at += Header.RecordSize()) {
      std::vector<uint8_t> rec(data.begin() + at, data.begin() + at + Header.RecordSize());
      Decipher(rec.data(), rec.size());
      Records.push_back(rec);
    }
    if (fs::exists(folder / (name + ".blb"))) Blob = ReadBytes(folder / (name + ".blb"));
  }

  // The value of a BLOB whose chain starts at block `first`.
  std::vector<uint8_t> BlobValue(int32_t first) {
    std::vector<uint8_t> out;
    uint32_t size = Header.BlobBlockSize();
    uint32_t stored = 0;
    // The guard ends the walk after 10000 blocks, so a chain that loops fails the test instead of
    // hanging it; a next block of 0 or less ends the chain.
    for (int32_t b = first, guard = 0; b > 0 && guard < 10000; ++guard) {
      // Block numbers count from 1 after the BLOB header: block 3 with 512-byte blocks starts at
      // kSize + 1024.
      size_t at = blob_header::kSize + static_cast<size_t>(b - 1) * size;
      std::vector<uint8_t> block(Blob.begin() + at, Blob.begin() + at + size);
      Decipher(block.data(), block.size());
      // Only the first block's stored length is taken, and all the collected bytes must add up to
      // it.
      if (b == first) stored = GetU32(block, blob_block::kStoredLength);
      uint16_t used = GetU16(block, blob_block::kUsedCount);
      // Each block adds the payload bytes that its used count gives, which follow the block
      // header.
      out.insert(out.end(), block.begin() + blob_block::kHeaderSize,
                 block.begin() + blob_block::kHeaderSize + used);
      b = GetI32(block, blob_block::kNextBlock);
    }
    EXPECT_EQ(out.size(), stored);
    return out;
  }
};

struct UpgradeRun {
  std::vector<std::string> Log;
  std::vector<std::pair<std::string, int>> Progress;
};

// Runs the upgrade through the table component and records every log line and progress step; an
// exception from UpgradeTable passes on to the caller.
UpgradeRun Upgrade(const TempFolder& dir, const std::string& table) {
  UpgradeRun run;
  TZEPRIMTable t;
  t.SetDatabaseName(dir.Str());
  t.SetTableName(table);
  t.OnUpgradeLog = [&](TComponent*, const std::string& line) { run.Log.push_back(line); };
  t.OnUpgradeProgress = [&](TComponent*, const std::string& step, uint16_t pct) {
    run.Progress.emplace_back(step, pct);
  };
  t.UpgradeTable();
  return run;
}

class TableUpgradeTest : public ::testing::Test {
 protected:
  // Puts the session back after each test: no passwords, 20 progress steps and inactive, so that
  // one test's settings do not reach the next.
  void TearDown() override {
    Session().RemoveAllPasswords();
    Session().SetProgressSteps(20);
    Session().SetActive(false);
  }
};

struct VersionCase {
  uint8_t version;
  bool blob;
  std::string password;
  bool indexFile;
};

class EveryVersion : public TableUpgradeTest, public ::testing::WithParamInterface<VersionCase> {};

TEST_P(EveryVersion, UpgradedFilesHoldTheDescribedTable) {
  const VersionCase c = GetParam();
  TempFolder dir;
  LegacyTableSpec spec = SampleTable(c.version, c.blob, c.password);
  spec.WriteIndexFile = c.indexFile;
  LegacyTableFiles earlier = WriteLegacyTable(spec, dir.Str(), "orders");
  // The password is known to the session before the upgrade starts, so the password search
  // succeeds without asking for it.
  if (!c.password.empty()) Session().AddPassword(c.password);
  UpgradeRun run = Upgrade(dir, "orders");

  // The earlier files are kept byte for byte under the backup names.
  EXPECT_EQ(ReadBytes(dir.Path() / "orders.dup"), earlier.Data);
  // An index backup exists only when an index file was written; in the same way, the BLOB backup
  // below follows the blob flag.
  EXPECT_EQ(fs::exists(dir.Path() / "orders.iup"), c.indexFile);
  if (c.indexFile) {
    EXPECT_EQ(ReadBytes(dir.Path() / "orders.iup"), earlier.Index);
  }
  EXPECT_EQ(fs::exists(dir.Path() / "orders.bup"), c.blob);
  if (c.blob) {
    EXPECT_EQ(ReadBytes(dir.Path() / "orders.bup"), earlier.Blob);
  }

  // Reads the new files with the same password, so an encrypted table is deciphered the way the
  // upgrade enciphered it.
  CurrentTable now(dir.Path(), "orders", c.password);
  EXPECT_EQ(now.Header.TableVersion(), 6);
  EXPECT_EQ(now.Header.Encrypted(), !c.password.empty());
  EXPECT_EQ(now.Header.Description(), "Sample");
  EXPECT_EQ(now.Header.IndexPageSize(), 4096u);
  // Whatever the field widths, the new record size is a multiple of 8.
  EXPECT_EQ(now.Header.RecordSize() % 8, 0);
  ASSERT_EQ(now.Fields.size(), spec.Fields.size());
  ASSERT_EQ(now.Records.size(), 5u);
  // Fields follow one another from the first field offset; each takes its physical size plus one
  // byte, which the checks read as a flag in front of the value.
  uint32_t expectOffset = record_layout::kFirstField;
  for (size_t i = 0; i < now.Fields.size(); ++i) {
    EXPECT_EQ(now.Fields[i].Name(), spec.Fields[i].Name);
    EXPECT_EQ(now.Fields[i].Offset(), expectOffset);
    expectOffset += now.Fields[i].PhysicalSize() + 1u;
  }
  for (size_t r = 0; r < 5; ++r) {
    const std::vector<uint8_t>& rec = now.Records[r];
    // Status byte 1 marks the deleted third record, and every other record has 0.
    EXPECT_EQ(rec[record_layout::kStatus], r == 2 ? 1 : 0) << r;
    if (r == 2) continue;
    int i = static_cast<int>(r) + 1;
    const TFieldDescriptor& name = now.Fields[0];
    // Flag 1 marks a present value; the string itself starts one byte later and ends at a zero
    // byte.
    EXPECT_EQ(rec[name.Offset()], 1);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(rec.data() + name.Offset() + 1)),
              "name" + std::to_string(i));
    EXPECT_EQ(GetI32(rec, now.Fields[1].Offset() + 1), i * 10);
    EXPECT_EQ(GetDouble(rec, now.Fields[2].Offset() + 1), 0.5 * i);
    std::span<const uint8_t> bcd(rec.data() + now.Fields[3].Offset() + 1, kDecimalValueWidth);
    EXPECT_EQ(DecimalToMoney(bcd), i * 12500);  // i * 1.25 in ten-thousandths
    if (c.blob) {
      size_t at = now.Fields[4].Offset();
      // The four bytes after the BLOB field's flag hold the first block of its chain; 0 means
      // there is no value.
      int32_t first = GetI32(rec, at + 1);
      if (i == 4) {
        EXPECT_EQ(first, 0);
      } else {
        std::vector<uint8_t> memo(static_cast<size_t>(i) * 300);
        for (size_t k = 0; k < memo.size(); ++k) memo[k] = static_cast<uint8_t>(k * 7 + i);
        EXPECT_EQ(now.BlobValue(first), memo) << "record " << i;
      }
    }
    // The record hash: the MD5 of the record from byte 25 with BLOB fields
    // zeroed.
    std::vector<uint8_t> copy = rec;
    if (c.blob) {
      size_t at = now.Fields[4].Offset();
      // Zeroes the BLOB field's flag and the 8 bytes after it, the part of the record that the
      // digest treats as zero.
      std::fill(copy.begin() + at, copy.begin() + at + 9, 0);
    }
    // The digest covers the record from byte 25 to its end.
    TDigest d = DigestBuffer(copy.data() + 25, copy.size() - 25);
    EXPECT_EQ(0, std::memcmp(d.data(), rec.data() + record_layout::kRecordHash, 16));
  }
  // rfind at position 0 checks that the first log line begins with this text; the time that
  // follows it varies.
  EXPECT_EQ(run.Log.front().rfind("Upgrade of table orders to version 4.00 started at ", 0), 0u);
  EXPECT_NE(std::find(run.Log.begin(), run.Log.end(),
                      "5 records of orders upgraded to latest table version 4.00"),
            run.Log.end());
  // No temporary target is left anywhere.
  for (auto& e : fs::directory_iterator(dir.Path())) {
    std::string n = e.path().filename().string();
    EXPECT_TRUE(n.rfind("orders.", 0) == 0 || n == "zeprim.lck") << n;
  }
}

// Each version from 0 to 5 gets three cases: BLOB and index file, neither, and encrypted with
// both, which makes 18 cases.
std::vector<VersionCase> AllCases() {
  std::vector<VersionCase> out;
  for (uint8_t v = 0; v <= 5; ++v) {
    out.push_back({v, true, "", true});
    out.push_back({v, false, "", false});
    out.push_back({v, true, "Secret", true});
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Versions, EveryVersion, ::testing::ValuesIn(AllCases()),
                         [](const ::testing::TestParamInfo<VersionCase>& info) {
                           // Builds names such as v3_blob_encrypted or v0_noblob_noindex, so that
                           // each case gets its own test name.
                           return "v" + std::to_string(info.param.version) +
                                  (info.param.blob ? "_blob" : "_noblob") +
                                  (info.param.password.empty() ? "" : "_encrypted") +
                                  (info.param.indexFile ? "" : "_noindex");
                         });

TEST_F(TableUpgradeTest, CurrentAndNewerTablesAreLeftAlone) {
  TempFolder dir;
  // The first upgrade turns a version 5 table into a current one, which is then upgraded a second
  // time.
  WriteLegacyTable(SampleTable(5, false, ""), dir.Str(), "t");
  Upgrade(dir, "t");
  std::vector<uint8_t> current = ReadBytes(dir.Path() / "t.dat");
  // The first run's backups are removed, so that any backup the second run made would show up.
  fs::remove(dir.Path() / "t.dup");
  fs::remove(dir.Path() / "t.iup");
  UpgradeRun again = Upgrade(dir, "t");
  EXPECT_EQ(again.Log, std::vector<std::string>{
                           "t is already at the highest table version of 4.00, upgrade aborted"});
  EXPECT_EQ(ReadBytes(dir.Path() / "t.dat"), current);
  EXPECT_FALSE(fs::exists(dir.Path() / "t.dup"));

  // Byte 8 is the version byte; 7 is above the current version 6, so the file now counts as a
  // later table.
  current[8] = 7;
  std::ofstream(dir.Path() / "t.dat", std::ios::binary)
      .write(reinterpret_cast<const char*>(current.data()),
             static_cast<std::streamsize>(current.size()));
  UpgradeRun newer = Upgrade(dir, "t");
  EXPECT_EQ(newer.Log, std::vector<std::string>{
                           "t is already at a higher table version then the current engine "
                           "version, upgrade aborted"});
  EXPECT_FALSE(fs::exists(dir.Path() / "t.dup"));
}

TEST_F(TableUpgradeTest, MissingPasswordFailsAndChangesNothing) {
  TempFolder dir;
  LegacyTableFiles earlier = WriteLegacyTable(SampleTable(4, true, "Secret"), dir.Str(), "t");
  try {
    // The upgrade fails in the password search, which comes before any target is created, so all
    // three earlier files must stay the same and no backup may exist.
    Upgrade(dir, "t");
    FAIL() << "no error";
  } catch (const EZEPRIMEngineError& e) {
    EXPECT_EQ(e.EngineCode, 10498);
  }
  EXPECT_EQ(ReadBytes(dir.Path() / "t.dat"), earlier.Data);
  EXPECT_EQ(ReadBytes(dir.Path() / "t.idx"), earlier.Index);
  EXPECT_EQ(ReadBytes(dir.Path() / "t.blb"), earlier.Blob);
  EXPECT_FALSE(fs::exists(dir.Path() / "t.dup"));
}

TEST_F(TableUpgradeTest, EmptyTableAndProgressSteps) {
  TempFolder dir;
  LegacyTableSpec spec = SampleTable(3, false, "");
  // Keeps the first three fields and only the first index, which is the primary one, and no
  // records.
  spec.Fields.resize(3);
  spec.Indexes.resize(1);
  spec.Records.clear();
  WriteLegacyTable(spec, dir.Str(), "e");
  UpgradeRun run = Upgrade(dir, "e");
  std::vector<int> fieldSteps, recordSteps;
  for (auto& [step, pct] : run.Progress) {
    if (step == "Upgrading field definitions for e") fieldSteps.push_back(pct);
    if (step == "Upgrading records for e") recordSteps.push_back(pct);
  }
  // Three field definitions give one step each: 33, 66 and 100. With no records, the records'
  // phase reports only its end at 100.
  EXPECT_EQ(fieldSteps, (std::vector<int>{33, 66, 100}));
  EXPECT_EQ(recordSteps, (std::vector<int>{100}));
  EXPECT_NE(std::find(run.Log.begin(), run.Log.end(),
                      "0 records of e upgraded to latest table version 4.00"),
            run.Log.end());
}

TEST_F(TableUpgradeTest, ReservedFieldNameIsRenamedAndLogged) {
  TempFolder dir;
  LegacyTableSpec spec = SampleTable(2, false, "");
  // A reserved name is given a leading underscore in the new field descriptor, and the rename is
  // logged.
  spec.Fields[1].Name = "recordid";
  WriteLegacyTable(spec, dir.Str(), "r");
  UpgradeRun run = Upgrade(dir, "r");
  EXPECT_NE(std::find(run.Log.begin(), run.Log.end(),
                      "Field name 'recordid' is a reserved field name and has been changed to "
                      "'_recordid'"),
            run.Log.end());
  CurrentTable now(dir.Path(), "r", "");
  EXPECT_EQ(now.Fields[1].Name(), "_recordid");
}

TEST_F(TableUpgradeTest, BlobIdentifiersBefore200AreNumberedByRecord) {
  TempFolder dir;
  LegacyTableSpec spec;
  spec.Version = 2;
  spec.Fields = {LegacyField("A", 3, 1), LegacyField("B", 3, 1)};
  spec.Indexes = {};
  spec.HasPrimaryIndex = false;
  for (int i = 1; i <= 3; ++i) {
    LegacyRecordSpec r;
    r.Values = {std::vector<uint8_t>(10, static_cast<uint8_t>(i)),
                std::vector<uint8_t>(20, static_cast<uint8_t>(i + 100))};
    spec.Records.push_back(r);
  }
  WriteLegacyTable(spec, dir.Str(), "b");
  Upgrade(dir, "b");
  CurrentTable now(dir.Path(), "b", "");
  const std::vector<uint8_t>& rec3 = now.Records[2];
  // Offset + 5 skips the flag and the four-byte first block to reach the BLOB identifier.
  // Identifiers count BLOB fields record by record, so record 3's A gets (3 - 1) * 2 + 1 = 5 and
  // its B gets 6.
  EXPECT_EQ(GetI32(rec3, now.Fields[0].Offset() + 5), 5);
  EXPECT_EQ(GetI32(rec3, now.Fields[1].Offset() + 5), 6);
  // The last identifier given is 3 records times 2 fields, which is 6.
  EXPECT_EQ(now.Header.LastBlobID(), 6);
  // Record 3's B value is twenty bytes of 3 + 100 = 103, read through its chain.
  EXPECT_EQ(now.BlobValue(GetI32(rec3, now.Fields[1].Offset() + 1)), std::vector<uint8_t>(20, 103));
}

TEST_F(TableUpgradeTest, ExistingBackupIsReplaced) {
  TempFolder dir;
  LegacyTableFiles earlier = WriteLegacyTable(SampleTable(1, false, ""), dir.Str(), "x");
  // A file already under the backup name is replaced by the backup of the earlier data file.
  dir.Write("x.dup", "an older backup");
  Upgrade(dir, "x");
  EXPECT_EQ(ReadBytes(dir.Path() / "x.dup"), earlier.Data);
}

TEST_F(TableUpgradeTest, DamagedBlobFileFailsBeforeAnythingIsPutInPlace) {
  TempFolder dir;
  LegacyTableFiles earlier = WriteLegacyTable(SampleTable(4, true, ""), dir.Str(), "d");
  std::vector<uint8_t> blob = earlier.Blob;
  blob.resize(blob.size() / 2);  // the block area is cut short
  std::ofstream(dir.Path() / "d.blb", std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(blob.data()), static_cast<std::streamsize>(blob.size()));
  // Temporary targets go to the current folder: give this run one of its
  // own, so that tests running beside it leave nothing in it.
  TempFolder program;
  fs::path previous = fs::current_path();
  fs::current_path(program.Path());
  // The BLOB conversion fails after the data and index targets have been written; the guard
  // deletes them, and nothing has been renamed yet.
  EXPECT_THROW(Upgrade(dir, "d"), EZEPRIMEngineError);
  fs::current_path(previous);
  // The earlier table is exactly as it was and nothing else is left.
  EXPECT_EQ(ReadBytes(dir.Path() / "d.dat"), earlier.Data);
  EXPECT_EQ(ReadBytes(dir.Path() / "d.idx"), earlier.Index);
  EXPECT_EQ(ReadBytes(dir.Path() / "d.blb"), blob);
  for (auto& e : fs::directory_iterator(dir.Path())) {
    std::string n = e.path().filename().string();
    EXPECT_TRUE(n == "d.dat" || n == "d.idx" || n == "d.blb" || n == "zeprim.lck") << n;
  }
  // Every temporary target created in the current folder was removed again.
  EXPECT_TRUE(fs::is_empty(program.Path()));
}

TEST_F(TableUpgradeTest, TableNamesMatchWithoutLetterCase) {
  TempFolder dir;
  LegacyTableFiles earlier = BuildLegacyTable(SampleTable(5, false, ""));
  // Upper-case file names, and a table name given with its extension, check that the engine finds
  // the files whatever their letter case.
  for (auto [name, bytes] :
       {std::pair{"ORDERS.DAT", &earlier.Data}, {"ORDERS.IDX", &earlier.Index}})
    std::ofstream(dir.Path() / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes->data()),
               static_cast<std::streamsize>(bytes->size()));
  Upgrade(dir, "orders.dat");
  // The earlier files keep their entries under the backup names; the new
  // files take the names the engine built.
  EXPECT_EQ(ReadBytes(dir.Path() / "orders.dup"), earlier.Data);
  EXPECT_EQ(ReadBytes(dir.Path() / "orders.iup"), earlier.Index);
  // The upper-case entry has been moved to the backup name, and the new data file carries version
  // byte 6.
  EXPECT_FALSE(fs::exists(dir.Path() / "ORDERS.DAT"));
  std::vector<uint8_t> data = ReadBytes(dir.Path() / "orders.dat");
  ASSERT_GT(data.size(), 9u);
  EXPECT_EQ(data[8], 6);
}

// Many more records than the conversion handles at a time, enciphered, with
// BLOB identifiers numbered by record (before 2.00): every record, its hash
// and the records' progress come out as one record at a time gives them.
TEST_F(TableUpgradeTest, ManyRecordsAreConvertedInOrder) {
  TempFolder dir;
  LegacyTableSpec spec;
  spec.Version = 1;
  spec.Password = "Secret";
  spec.Fields = {LegacyField("Name", 1, 0, 250), LegacyField("Notes", 3, 1),
                 LegacyField("Price", 8, 0, 0, 2)};
  spec.Indexes = {};
  spec.HasPrimaryIndex = false;
  // 20011 is 312 * 64 + 43, so the last group of kHashGroup records is only partly filled.
  const int n = 20011;
  for (int i = 1; i <= n; ++i) {
    LegacyRecordSpec r;
    r.Values = {"n" + std::to_string(i),
                i % 1000 == 0 ? LegacyValue{std::vector<uint8_t>(30, static_cast<uint8_t>(i))}
                              : LegacyValue{},
                i % 7 == 0 ? LegacyValue{} : LegacyValue{LegacyDecimalValue{i, 2}}};
    r.Deleted = i % 13 == 0;
    spec.Records.push_back(r);
  }
  WriteLegacyTable(spec, dir.Str(), "m");
  Session().AddPassword("Secret");
  UpgradeRun run = Upgrade(dir, "m");

  CurrentTable now(dir.Path(), "m", "Secret");
  ASSERT_EQ(now.Records.size(), static_cast<size_t>(n));
  const size_t notes = now.Fields[1].Offset(), price = now.Fields[2].Offset();
  for (int i = 1; i <= n; ++i) {
    SCOPED_TRACE(i);
    const std::vector<uint8_t>& rec = now.Records[static_cast<size_t>(i - 1)];
    ASSERT_EQ(rec[record_layout::kStatus], i % 13 == 0 ? 1 : 0);
    ASSERT_EQ(std::string(reinterpret_cast<const char*>(rec.data() + now.Fields[0].Offset() + 1)),
              "n" + std::to_string(i));
    // Identifiers are numbered by record, and with a single BLOB field record i gets identifier i,
    // even when its value is empty or the record is deleted.
    ASSERT_EQ(GetU32(rec, notes + 5), static_cast<uint32_t>(i));
    ASSERT_EQ(rec[price], i % 7 == 0 ? 0 : 1);
    if (i % 7 != 0) {
      // Price i with 2 decimal places is i / 100 units, which is i * 100 in ten-thousandths.
      ASSERT_EQ(
          DecimalToMoney(std::span<const uint8_t>(rec.data() + price + 1, kDecimalValueWidth)),
          i * 100);
    }
    std::vector<uint8_t> copy = rec;
    std::fill(copy.begin() + static_cast<ptrdiff_t>(notes),
              copy.begin() + static_cast<ptrdiff_t>(notes) + 9, 0);
    TDigest d = DigestBuffer(copy.data() + 25, copy.size() - 25);
    ASSERT_EQ(0, std::memcmp(d.data(), rec.data() + record_layout::kRecordHash, 16));
  }
  std::vector<int> recordSteps;
  for (auto& [step, pct] : run.Progress)
    if (step == "Upgrading records for m") recordSteps.push_back(pct);
  std::vector<int> every5;
  // With the default 20 steps, the records' phase reports every 5 percent from 5 to 100.
  for (int p = 5; p <= 100; p += 5) every5.push_back(p);
  EXPECT_EQ(recordSteps, every5);
  EXPECT_NE(std::find(run.Log.begin(), run.Log.end(),
                      "20011 records of m upgraded to latest table version 4.00"),
            run.Log.end());
}

// The records' phase stops at a record that cannot be converted, or when the
// progress callback raises: the records before it are reported, then the
// error passes; the earlier table stays as it was and nothing is left.
TEST_F(TableUpgradeTest, AFailureInsideTheRecordsEndsTheirProgressThere) {
  struct Case {
    int badRecord;  // 0: none
    int stopAt;     // percent of the records' phase where the callback raises; 0: never
    std::vector<int> steps;
    bool decimalError;  // else the callback's
  };
  // Record 570 fails after 569 of 1000 records, past 55 percent; record 1 fails before any report;
  // a callback raising at 40 stops at 400 records, before record 800's value is reached.
  const std::vector<Case> cases = {
      {570, 0, {5, 10, 15, 20, 25, 30, 35, 40, 45, 50, 55}, true},
      {1, 0, {}, true},
      {0, 40, {5, 10, 15, 20, 25, 30, 35, 40}, false},
      {800, 40, {5, 10, 15, 20, 25, 30, 35, 40}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.badRecord) + " " + std::to_string(c.stopAt));
    TempFolder dir;
    LegacyTableSpec spec;
    spec.Version = 2;
    spec.Fields = {LegacyField("Count", 6), LegacyField("Price", 8, 0, 0, 2)};
    spec.Indexes = {};
    spec.HasPrimaryIndex = false;
    for (int i = 1; i <= 1000; ++i) {
      LegacyRecordSpec r;
      // Past what the money type holds: 9 * 10^17 whole units.
      const int64_t units = i == c.badRecord ? int64_t{900000000000000000} : i;
      r.Values = {int64_t{i}, LegacyDecimalValue{units, 0}};
      spec.Records.push_back(r);
    }
    LegacyTableFiles earlier = WriteLegacyTable(spec, dir.Str(), "f");

    std::vector<std::string> log;
    std::vector<int> steps;
    std::string error;
    TempFolder program;  // temporary targets go to the current folder
    fs::path previous = fs::current_path();
    fs::current_path(program.Path());
    {
      TZEPRIMTable t;
      t.SetDatabaseName(dir.Str());
      t.SetTableName("f");
      t.OnUpgradeLog = [&](TComponent*, const std::string& line) { log.push_back(line); };
      t.OnUpgradeProgress = [&](TComponent*, const std::string& step, uint16_t pct) {
        if (step != "Upgrading records for f") return;
        steps.push_back(pct);
        // The runtime_error passes out of UpgradeTable with its message kept, which the check on
        // error below relies on.
        if (pct == c.stopAt) throw std::runtime_error("stopped by the user");
      };
      try {
        t.UpgradeTable();
      } catch (const std::exception& e) {
        error = e.what();
      }
    }
    fs::current_path(previous);
    // The decimal error names the field and the money type, not the new file, because the failure
    // concerns a value rather than writing a target.
    EXPECT_EQ(error, c.decimalError
                         ? "The decimal value of the field 'Price' is outside the range of the "
                           "money type"
                         : "stopped by the user");
    EXPECT_EQ(steps, c.steps);
    // The last log line is the field definitions' line, so no records line was logged after the
    // failure.
    EXPECT_EQ(log.back(), "Field definitions of f upgraded to latest table version 4.00");
    EXPECT_EQ(ReadBytes(dir.Path() / "f.dat"), earlier.Data);
    EXPECT_FALSE(fs::exists(dir.Path() / "f.dup"));
    EXPECT_TRUE(fs::is_empty(program.Path()));
    // Deactivates the session between cases, as TearDown does once after the whole test.
    Session().SetActive(false);
  }
}

}  // namespace
}  // namespace zeprim
