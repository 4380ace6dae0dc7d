// Verification and repair of current tables: a sound table, the counters,
// identifiers, field names, BLOB chains, unique keys in a forced rebuild,
// the text-index settings and index definitions; damaged tables verified
// (reported, unchanged), repaired and verified clean with their values
// kept; unfixable definitions, failures outside the records, the
// preconditions, and random damage that must never crash or hang the pass.

#include "engine/repair/table_repair.h"

#include <fstream>
#include <functional>
#include <random>

#include <gtest/gtest.h>

#include "engine/repair/repair_test_support.h"
#include "platform/convert_error.h"
#include "tests/support/code_of.h"

namespace zeprim {
namespace {

using testing::CodeOf;
using testing::kMemo;
using testing::kName;
using testing::kQty;
using testing::MemoText;
using testing::TRow;

const std::vector<TRow> kRows = {
    {"Alpha", 10, ""}, {"Beta", 20, MemoText(300)}, {"Gamma", 30, "short memo text"}};

class RepairTest : public testing::RepairFixture {
 public:
  void SetUp() override {
    MakeTable();
    Insert(kRows);
    layout = Layout();
  }
  // Verification reports the lines, changes no byte and answers false.
  void ExpectVerifyReports(const std::vector<std::string>& lines) {
    auto before = Digests();
    EXPECT_FALSE(Verify());
    for (const std::string& l : lines) EXPECT_TRUE(Logged(l)) << "missing: " << l;
    EXPECT_EQ(Digests(), before) << "verification changed a file";
  }
  void ExpectClean() {
    EXPECT_TRUE(Verify());
    EXPECT_TRUE(Findings().empty()) << ::testing::PrintToString(Findings());
  }
  TLayout layout;
};

TEST_F(RepairTest, SoundTableVerifiesWithStartAndEndLinesOnly) {
  Delete(1);  // a deleted record (without BLOB) on the free chain
  auto before = Digests();
  EXPECT_TRUE(Verify());
  ASSERT_EQ(log.size(), 2u) << ::testing::PrintToString(log);
  EXPECT_EQ(log[0].rfind("Verification of table t started at ", 0), 0u);
  EXPECT_EQ(log[1].rfind("Verification of table t completed at ", 0), 0u);
  EXPECT_TRUE(Reported("Verifying headers", 0));
  EXPECT_TRUE(Reported("Verifying headers", 100));
  EXPECT_TRUE(Reported("Verifying record, index, and BLOB data", 100));
  EXPECT_TRUE(Reported("Verifying index data", 100));
  EXPECT_EQ(Digests(), before);

  // A repair of a sound table finds nothing either and keeps every value.
  EXPECT_TRUE(Repair());
  ASSERT_EQ(log.size(), 2u) << ::testing::PrintToString(log);
  EXPECT_EQ(log[0].rfind("Repair of table t started at ", 0), 0u);
  EXPECT_EQ(log[1].rfind("Repair of table t completed at ", 0), 0u);
  EXPECT_TRUE(Reported("Repairing record, index, and BLOB data", 100));
  EXPECT_EQ(Rows(), std::vector<TRow>(kRows.begin() + 1, kRows.end()));
  ExpectClean();
}

TEST_F(RepairTest, RecordDeletedWithItsBlobLeavesNoReferenceBehind) {
  // The memo's chain is freed with the record; the deleted record must not
  // keep pointing at it, or every verification after a delete would report
  // an invalid BLOB offset.
  Delete(2);
  ExpectClean();
  EXPECT_EQ(Rows(), (std::vector<TRow>{kRows[0], kRows[2]}));
  Insert({{"Delta", 40, MemoText(500)}});  // reuses the record and the blocks
  ExpectClean();
}

// A counter of this process's reads (Linux): "syscr:" the read calls,
// "rchar:" the bytes; -1 where it is not known.
long long ReadCounter(const std::string& name) {
  std::ifstream in("/proc/self/io");
  std::string key;
  long long value = 0;
  while (in >> key >> value)
    if (key == name) return value;
  return -1;
}
long long ReadCallsSoFar() { return ReadCounter("syscr:"); }
long long BytesReadSoFar() { return ReadCounter("rchar:"); }

// A pass over every record and every BLOB value reads the data and BLOB
// files in runs of about a megabyte, not record by record or block by
// block: 50,000 records (about 2 MB) and 5,000 memos of three blocks each
// take a few dozen reads besides the index pages (the everyday read-ahead
// took thousands).
class SequentialPassTest : public testing::RepairFixture {};

TEST_F(SequentialPassTest, PassOverEveryRecordReadsInLargeRuns) {
  TTableCreateOptions options;
  TFieldDefinition name, qty, autoInc, memo;
  name.Name = "Name";
  name.DataType = 1;
  name.Size = 20;
  qty.Name = "Qty";
  qty.DataType = 6;
  autoInc.Name = "Auto";
  autoInc.DataType = 6;
  autoInc.SubType = 29;
  memo.Name = "Memo";
  memo.DataType = 3;
  memo.SubType = 22;
  options.Fields = {name, qty, autoInc, memo};
  options.BlobBlockSize = testing::kTestBlockSize;
  db->CreateTable(table, options);
  std::vector<TRow> rows;
  for (int i = 0; i < 50000; ++i)
    rows.push_back({"N" + std::to_string(i), i, i % 10 == 0 ? MemoText(300) : std::string()});
  Insert(rows);
  if (ReadCallsSoFar() < 0) GTEST_SKIP() << "read calls are not counted here";
  // The index's pages are read one at a time as its tree is walked.
  const long long pages = static_cast<long long>(ReadFile(".idx").size() / options.IndexPageSize);
  for (bool verify : {true, false}) {
    const long long before = ReadCallsSoFar();
    EXPECT_TRUE(Run(verify)) << ::testing::PrintToString(log);
    EXPECT_LT(ReadCallsSoFar() - before, pages + 40) << (verify ? "verification" : "repair");
  }
}

// The repair that ends an upgrade rebuilds every index: its record pass
// gathers the rebuild's keys as it checks the records, so the data file is
// read once, not again for the identifiers and again for the keys.
TEST_F(SequentialPassTest, ForcedRebuildReadsTheRecordsOnce) {
  TTableCreateOptions options;
  TFieldDefinition name, qty;
  name.Name = "Name";
  name.DataType = 1;
  name.Size = 20;
  qty.Name = "Qty";
  qty.DataType = 6;
  options.Fields = {name, qty};
  db->CreateTable(table, options);
  std::vector<TRow> rows;
  for (int i = 0; i < 50000; ++i) rows.push_back({"N" + std::to_string(i * 7919 % 50000), i, ""});
  Insert(rows);
  if (BytesReadSoFar() < 0) GTEST_SKIP() << "bytes read are not counted here";
  const long long data = static_cast<long long>(ReadFile(".dat").size());
  const long long index = static_cast<long long>(ReadFile(".idx").size());
  const std::vector<TRow> stored = Rows();
  const long long before = BytesReadSoFar();
  EXPECT_TRUE(Run(false, true)) << ::testing::PrintToString(log);
  const long long read = BytesReadSoFar() - before;
  // The data file once, the old trees once for their structure check.
  EXPECT_LT(read, data + index + data / 4) << "data " << data << ", index " << index;
  // The rebuild's caption shows from the start of its sort to its end.
  std::vector<uint16_t> rebuilding;
  for (const auto& [step, percent] : progress)
    if (step == "Rebuilding indexes") rebuilding.push_back(percent);
  ASSERT_GE(rebuilding.size(), 2u);
  EXPECT_EQ(rebuilding.front(), 0);
  EXPECT_EQ(rebuilding.back(), 100);
  EXPECT_TRUE(std::is_sorted(rebuilding.begin(), rebuilding.end()));
  // The same records, and indexes that verify clean.
  EXPECT_EQ(Rows(), stored);
  EXPECT_TRUE(Verify()) << ::testing::PrintToString(log);
}

TEST_F(RepairTest, RebuildOfTreesLargerThanTheEverydayCacheWritesEveryPage) {
  // Keys in random order spread the rebuild over many more pages than the
  // everyday cache holds; every page must be on disk once the pass ends.
  std::vector<TRow> rows;
  std::mt19937 random(7);
  for (int i = 0; i < 3000; ++i)
    rows.push_back({"K" + std::to_string(random() % 100000000) + "_" + std::to_string(i),
                    static_cast<int32_t>(random() % 100000), ""});
  Insert(rows);
  const size_t pagesBefore = ReadFile(".idx").size();
  EXPECT_TRUE(Repair(/*force=*/true));
  EXPECT_TRUE(Findings().empty()) << ::testing::PrintToString(Findings());
  EXPECT_GT(ReadFile(".idx").size(), pagesBefore / 2);
  ExpectClean();
  std::vector<TRow> all = kRows;
  all.insert(all.end(), rows.begin(), rows.end());
  EXPECT_EQ(Rows(), all);
}

TEST_F(RepairTest, HeaderCountOfZeroIsReportedAndFixed) {
  Put32(".dat", 41, 0);
  ExpectVerifyReports({"Invalid total record count of 0"});
  EXPECT_EQ(Findings(), std::vector<std::string>{"Invalid total record count of 0"});
  EXPECT_FALSE(Repair());
  EXPECT_EQ(Findings(), std::vector<std::string>{"Invalid total record count of 0, error fixed"});
  EXPECT_EQ(Get32(".dat", 41), 3);
  ExpectClean();
  EXPECT_EQ(Rows(), kRows);
}

TEST_F(RepairTest, DuplicateRecordIdentifierIsRenumberedAboveEveryStoredOne) {
  // Record 3 carries record 1's identifier; record 2 one above the counter.
  Put32(".dat", layout.Record(3) + 5, 1);
  Put32(".dat", layout.Record(2) + 5, 7);
  ExpectVerifyReports({"Record ID 1 for physical record # 3 is invalid",
                       "Indexes do not match record data and are invalid"});
  // The renumbering counter went above 7, so the counter itself is sound.
  EXPECT_FALSE(Logged("Invalid next available record ID of 3"));
  EXPECT_FALSE(Repair());
  EXPECT_TRUE(Logged("Record ID 1 for physical record # 3 is invalid, error fixed"));
  EXPECT_TRUE(Logged("Indexes do not match record data and are invalid, starting to fix indexes"));
  EXPECT_TRUE(Logged("Invalid indexes fixed"));
  EXPECT_TRUE(Reported("Repairing indexes", 100));
  // Renumbered above 7 (the highest stored), not to 4, which nobody holds
  // here but which a counter of 3 would give.
  EXPECT_EQ(Get32(".dat", layout.Record(3) + 5), 8);
  EXPECT_EQ(Get32(".dat", 33), 8);
  ExpectClean();
  EXPECT_EQ(Rows(), kRows);
}

TEST_F(RepairTest, RenumberingLooksAheadAtIdentifiersStoredAfterTheInvalidOne) {
  // Record 2 carries record 1's identifier; record 3, read only later, one
  // above the counter: the new identifier must still go above it.
  Put32(".dat", layout.Record(2) + 5, 1);
  Put32(".dat", layout.Record(3) + 5, 7);
  EXPECT_FALSE(Repair());
  EXPECT_TRUE(Logged("Record ID 1 for physical record # 2 is invalid, error fixed"));
  EXPECT_EQ(Get32(".dat", layout.Record(2) + 5), 8);
  EXPECT_EQ(Get32(".dat", layout.Record(3) + 5), 7);
  EXPECT_EQ(Get32(".dat", 33), 8);
  ExpectClean();
  EXPECT_EQ(Rows(), kRows);
}

TEST_F(RepairTest, FieldNamesAreRepairedToValidNames) {
  std::vector<uint8_t> bytes = ReadFile(".dat");
  auto setName = [&](uint16_t fieldNo, const std::string& name) {
    size_t at = 512 + 768 * (fieldNo - 1) + 2;
    bytes[at] = static_cast<uint8_t>(name.size());
    std::copy(name.begin(), name.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at + 1));
  };
  setName(kQty, "1ABC");
  setName(3, "name");  // the later of a duplicate pair
  WriteFile(".dat", bytes);
  ExpectVerifyReports({"Invalid field name (first character) for field 1ABC in table header",
                       "Invalid field name (duplicate) for field name in table header"});
  EXPECT_FALSE(Repair());
  EXPECT_TRUE(
      Logged("Invalid field name (first character) for field 1ABC in table header, error fixed"));
  EXPECT_TRUE(Logged("Invalid field name (duplicate) for field name in table header, error fixed"));
  ExpectClean();
  auto c = Cursor();
  c->OpenCursor();
  EXPECT_EQ(c->DataFile().FieldByNumber(kQty)->Name(), "_1ABC");
  EXPECT_EQ(c->DataFile().FieldByNumber(3)->Name(), "_3name");
  EXPECT_EQ(c->DataFile().FieldByNumber(kName)->Name(), "Name");
  c->CloseCursor(true);
  EXPECT_EQ(Rows(), kRows);
}

TEST_F(RepairTest, SelfReferencingBlobChainIsCutAndItsSizeCorrected) {
  // Beta's memo takes blocks 1, 2, 3; block 2 now points to itself.
  Put32(".blb", Block(2) + 4, 2);
  const std::string where = " in BLOB file for physical record # 2 (logical record ID of 2)";
  ExpectVerifyReports({"Recursive intra-block pointer" + where, "BLOB size mismatch" + where});
  EXPECT_FALSE(Repair());
  EXPECT_TRUE(Logged("Recursive intra-block pointer" + where + ", error fixed"));
  EXPECT_TRUE(Logged("BLOB size mismatch" + where + ", error fixed"));
  EXPECT_EQ(Get32(".blb", Block(2) + 4), 0);
  EXPECT_EQ(Get32(".blb", Block(1) + 14), static_cast<int32_t>(2 * testing::kTestBlockData));
  ExpectClean();
  std::vector<TRow> expected = kRows;
  expected[1].Memo = expected[1].Memo.substr(0, 2 * testing::kTestBlockData);
  EXPECT_EQ(Rows(), expected);
}

TEST_F(RepairTest, ForcedRebuildDeletesTheLaterRecordOfADuplicateUniqueKey) {
  // Gamma becomes a second "Alpha" (with its hash made to match).
  std::vector<uint8_t> bytes = ReadFile(".dat");
  size_t at = static_cast<size_t>(layout.Field(3, kName)) + 1;
  std::copy_n("Alpha", 6, bytes.begin() + static_cast<std::ptrdiff_t>(at));
  std::vector<uint8_t> hashed(bytes.begin() + layout.Record(3),
                              bytes.begin() + layout.Record(3) + layout.RecordSize);
  std::fill_n(hashed.begin() + layout.Offsets[kMemo], 9, 0);
  TDigest d = DigestBuffer(hashed.data() + 25, hashed.size() - 25);
  std::copy(d.begin(), d.end(), bytes.begin() + layout.Record(3) + 9);
  WriteFile(".dat", bytes);
  const int32_t blocksBefore = Get32(".blb", 29);

  EXPECT_FALSE(Repair(/*force=*/true));
  EXPECT_TRUE(
      Logged("Error rebuilding index keys for physical record # 3 (logical record ID of 3), "
             "error fixed but physical record deleted"));
  EXPECT_TRUE(Logged("Invalid total record count of 3, error fixed"));
  EXPECT_FALSE(Logged("Invalid indexes fixed"));
  EXPECT_TRUE(Reported("Rebuilding indexes", 100));
  // Its record heads the free chain and its memo block is free.
  EXPECT_EQ(Get32(".dat", 25), 3);
  EXPECT_EQ(Get32(".blb", 25), 4);
  EXPECT_EQ(Get32(".blb", 29), blocksBefore);
  ExpectClean();
  EXPECT_EQ(Rows(), std::vector<TRow>(kRows.begin(), kRows.begin() + 2));
  // The freed record and block are reused by the next insert.
  Insert({{"Delta", 40, "delta memo"}});
  EXPECT_EQ(Get32(".dat", 29), 4);
  ExpectClean();
}

TEST_F(RepairTest, UnreadableTextIndexSettingsAreReplacedByTheDefaults) {
  // The settings chain points at a page of a tree.
  std::vector<uint8_t> idx = ReadFile(".idx");
  ASSERT_GT(GetI32(idx, 29), 1);
  PutI32(idx, 162 + 4 * 31, GetI32(idx, 34));  // DataRootPage[31] := RootPage[0]
  WriteFile(".idx", idx);
  ExpectVerifyReports({"Invalid or corrupt text indexing parameters in index",
                       "Indexes do not match record data and are invalid"});
  EXPECT_FALSE(Repair());
  EXPECT_TRUE(Logged("Invalid or corrupt text indexing parameters in index, error fixed"));
  EXPECT_TRUE(Logged("Invalid indexes fixed"));
  EXPECT_EQ(Get32(".idx", 162 + 4 * 31), 0);  // the defaults need no chain
  ExpectClean();
  EXPECT_EQ(Rows(), kRows);
}

TEST_F(RepairTest, CustomTextIndexSettingsSurviveTheRebuild) {
  TTextIndexSettings settings = TTextIndexSettings::Defaults();
  settings.StopWords.push_back("SHORT");
  {
    auto c = Cursor();
    c->OpenCursor();
    c->SetTextIndexSettings(settings);
    c->CloseCursor(true);
  }
  EXPECT_TRUE(Verify());
  EXPECT_TRUE(Repair(/*force=*/true));
  auto c = Cursor();
  c->OpenCursor();
  EXPECT_EQ(c->TextIndexSettings(), settings);
  c->CloseCursor(true);
  ExpectClean();
}

TEST_F(RepairTest, DefinitionFindingsThatKeepTheRecordLayout) {
  {
    auto c = Cursor();
    c->OpenCursor();
    TIndexDefinition byName;
    byName.SetName("ByName");
    byName.SetFieldCount(1);
    byName.SetFieldNumber(0, kName);
    byName.SetKeyLength(26);
    c->IndexFile().AddSecondaryIndex(byName);
    c->CloseCursor(true);
    ASSERT_TRUE(Repair(/*force=*/true));  // fills the new index
  }
  std::vector<uint8_t> dat = ReadFile(".dat");
  const size_t qty = 512 + 768 * (kQty - 1);
  PutU16(dat, qty + 166, 4);  // a declared size on an integer
  dat[qty + 168] = 2;         // decimals on an integer
  const std::string text = "many";
  dat[qty + 378] = static_cast<uint8_t>(text.size());  // default value
  std::copy(text.begin(), text.end(), dat.begin() + static_cast<std::ptrdiff_t>(qty + 379));
  PutU16(dat, qty, 9);  // field number
  WriteFile(".dat", dat);
  std::vector<uint8_t> idx = ReadFile(".idx");
  auto setName = [&](size_t slot, const std::string& name) {
    const size_t at = 512 + 768 * slot;
    std::fill_n(idx.begin() + static_cast<std::ptrdiff_t>(at), 61, 0);
    idx[at] = static_cast<uint8_t>(name.size());
    std::copy(name.begin(), name.end(), idx.begin() + static_cast<std::ptrdiff_t>(at + 1));
  };
  setName(1, "9Q");
  setName(2, "9q");  // repaired to "_9q", which slot 1 already has
  WriteFile(".idx", idx);
  ExpectVerifyReports({"Invalid field length for field Qty in table header",
                       "Invalid field decimals for field Qty in table header",
                       "Invalid default value for field Qty in table header",
                       "Invalid field number for field Qty in table header",
                       "Invalid index name for index 9Q", "Invalid index name for index 9q",
                       "Duplicate index name for index _9q"});
  EXPECT_FALSE(Repair());
  EXPECT_TRUE(Logged("Duplicate index name for index _9q, error fixed"));
  ExpectClean();
  auto c = Cursor();
  c->OpenCursor();
  const TFieldDescriptor* f = c->DataFile().FieldByNumber(kQty);
  EXPECT_EQ(f->DeclaredSize(), 0);
  EXPECT_EQ(f->Scale(), 0);
  EXPECT_EQ(f->DefaultValue(), "");
  EXPECT_EQ(c->IndexFile().Definition(1).Name(), "_9Q");
  EXPECT_EQ(c->IndexFile().Definition(2).Name(), "__9q");
  c->CloseCursor(true);
  EXPECT_EQ(Rows(), kRows);
}

TEST_F(RepairTest, InvalidIndexFieldRemovesTheIndex) {
  // ByQty (slot 1) names field 99.
  std::vector<uint8_t> idx = ReadFile(".idx");
  const size_t slot1 = 512 + 768;
  PutU16(idx, slot1 + 259, 99);
  WriteFile(".idx", idx);
  ExpectVerifyReports({"Invalid field number 99 in index ByQty",
                       "Invalid key size of 0 for index ByQty",
                       "Invalid key field count of 1 for index ByQty"});
  EXPECT_FALSE(Repair());
  EXPECT_TRUE(
      Logged("Invalid field number 99 in index ByQty, error fixed and field removed from index"));
  EXPECT_TRUE(Logged("Invalid key size of 0 for index ByQty, error fixed and index removed"));
  ExpectClean();
  auto c = Cursor();
  c->OpenCursor();
  EXPECT_EQ(c->IndexFile().SecondaryIndexCount(), 0);
  EXPECT_FALSE(c->IndexFile().IsRecordIDIndex());  // the primary key stays
  c->CloseCursor(true);
  EXPECT_EQ(Rows(), kRows);
}

// ---------------------------------------------------------------- damage table

struct TDamage {
  const char* Name;
  std::function<void(RepairTest&)> Apply;
  std::vector<std::string> Verify;  // lines verification must log
  bool TouchesFilesAtOpen = false;  // the open itself makes a file
  // How the surviving values differ from kRows after the repair.
  std::function<void(std::vector<TRow>&)> Expected = nullptr;
};

class DamageTest : public RepairTest, public ::testing::WithParamInterface<size_t> {};

const std::string kBeta = " for physical record # 2 (logical record ID of 2)";

std::vector<TDamage> Damages() {
  return {
      {"WrongCounters",
       [](RepairTest& t) {
         t.Put32(".dat", 33, 1);   // LastRecordID
         t.Put32(".dat", 37, 0);   // LastAutoInc
         t.Put32(".dat", 41, 17);  // RecordCount
       },
       {"Invalid next available record ID of 1", "Invalid next available auto-increment value of 0",
        "Invalid total record count of 17"}},
      {"WrongRecordCountInFile",
       [](RepairTest& t) { t.Put32(".dat", 29, 99); },
       {"Physical record count not correct"}},
      {"FreeChainHeadOutsideTheFile",
       [](RepairTest& t) { t.Put32(".dat", 25, 12345); },
       {"Invalid next free record pointer"}},
      {"PartialRecordAtTheEnd",
       [](RepairTest& t) {
         std::vector<uint8_t> b = t.ReadFile(".dat");
         b.resize(b.size() + 5, 0xAB);
         t.WriteFile(".dat", b);
       },
       {"Physical records not aligned on even record size boundaries"}},
      {"WrongFieldOffset",
       [](RepairTest& t) {
         std::vector<uint8_t> b = t.ReadFile(".dat");
         PutU16(b, 512 + 768 * (kQty - 1) + 172, 3);
         t.WriteFile(".dat", b);
       },
       {"Invalid field offset for field Qty in table header"}},
      {"WrongBlobFieldCount",
       [](RepairTest& t) {
         std::vector<uint8_t> b = t.ReadFile(".dat");
         PutU16(b, 49, 0);  // BlobFieldCount: the BLOB file is not even opened
         t.WriteFile(".dat", b);
       },
       {"Invalid BLOB field count in table header"}},
      {"DamagedHash",
       [](RepairTest& t) {
         std::vector<uint8_t> b = t.ReadFile(".dat");
         b[static_cast<size_t>(t.layout.Record(2)) + 12] ^= 0xFF;
         t.WriteFile(".dat", b);
       },
       {"Checksum" + kBeta + " is invalid and the data is most likely corrupted"}},
      {"BlobReferenceOutsideTheFile",
       [](RepairTest& t) { t.Put32(".dat", t.layout.Field(2, kMemo) + 1, 9999); },
       {"Invalid BLOB offset into BLOB file" + kBeta},
       false,
       [](std::vector<TRow>& rows) { rows[1].Memo.clear(); }},
      {"BlobChainLinkOutsideTheFile",
       [](RepairTest& t) { t.Put32(".blb", RepairTest::Block(1) + 4, 5000); },
       {"Invalid intra-block pointer in BLOB file" + kBeta,
        "BLOB size mismatch in BLOB file" + kBeta},
       false,
       [](std::vector<TRow>& rows) { rows[1].Memo.resize(testing::kTestBlockData); }},
      {"BlobBlockOfAnotherValue",
       [](RepairTest& t) { t.Put32(".blb", RepairTest::Block(3) + 10, 4711); },
       {"Invalid intra-block pointer in BLOB file" + kBeta,
        "BLOB size mismatch in BLOB file" + kBeta},
       false,
       [](std::vector<TRow>& rows) { rows[1].Memo.resize(2 * testing::kTestBlockData); }},
      {"BlobStoredLengthZero",
       [](RepairTest& t) { t.Put32(".blb", RepairTest::Block(1) + 14, 0); },
       {"BLOB size mismatch in BLOB file" + kBeta},
       false,
       [](std::vector<TRow>& rows) { rows[1].Memo.clear(); }},
      {"BlobFileCountsAndTail",
       [](RepairTest& t) {
         std::vector<uint8_t> b = t.ReadFile(".blb");
         PutI32(b, 25, 777);  // FirstFreeBlock
         PutI32(b, 29, 2);    // NextBlockNo
         b.resize(b.size() + 3, 0xCD);
         t.WriteFile(".blb", b);
       },
       {"BLOB blocks not aligned on even block size boundaries",
        "Physical BLOB block count not correct", "Invalid free BLOB block pointer in header"}},
      {"WrongRecordSize",
       [](RepairTest& t) {
         std::vector<uint8_t> b = t.ReadFile(".dat");
         PutU16(b, 45, 80);
         t.WriteFile(".dat", b);
       },
       {"Invalid physical record length in table header"}},
      {"DeletedIndexFile",
       [](RepairTest& t) { std::filesystem::remove(t.FilePath(".idx")); },
       {"Indexes do not match record data and are invalid"},
       true},
      {"IndexPagesOverwrittenWithGarbage",
       [](RepairTest& t) {
         std::vector<uint8_t> b = t.ReadFile(".idx");
         std::mt19937 random(7);
         for (size_t i = 25088; i < b.size(); ++i) b[i] = static_cast<uint8_t>(random());
         t.WriteFile(".idx", b);
       },
       {"Indexes do not match record data and are invalid"}},
      {"IndexHeaderDamage",
       [](RepairTest& t) {
         std::vector<uint8_t> b = t.ReadFile(".idx");
         PutI32(b, 25, 9999);            // FirstFreePage
         PutU16(b, 512 + 768 + 61, 99);  // ByQty's key length
         PutI32(b, 34 + 4, 8888);        // ByQty's root
         b[512 + 128] = 0;               // the primary index not unique
         t.WriteFile(".idx", b);
       },
       {"Invalid free index page pointer", "Invalid key size of 99 for index ByQty",
        "Invalid root page pointer for index ByQty", "Invalid primary index definition",
        "Indexes do not match record data and are invalid"}},
  };
}

TEST_P(DamageTest, VerifyReportsRepairFixesVerifyIsClean) {
  const TDamage damage = Damages()[GetParam()];
  SCOPED_TRACE(damage.Name);
  damage.Apply(*this);
  if (damage.TouchesFilesAtOpen) {
    EXPECT_FALSE(Verify());
    for (const std::string& l : damage.Verify) EXPECT_TRUE(Logged(l)) << "missing: " << l;
  } else {
    ExpectVerifyReports(damage.Verify);
  }
  EXPECT_FALSE(Repair());
  // The repair logs the findings, with their endings.
  for (const std::string& l : damage.Verify) {
    bool found = false;
    for (const std::string& r : log) found = found || r.rfind(l, 0) == 0;
    EXPECT_TRUE(found) << "repair did not log: " << l;
  }
  ExpectClean();
  std::vector<TRow> expected = kRows;
  if (damage.Expected) damage.Expected(expected);
  EXPECT_EQ(Rows(), expected);
  // A repaired table takes new records.
  Insert({{"Zeta", 60, MemoText(250, 'k')}});
  expected.push_back({"Zeta", 60, MemoText(250, 'k')});
  EXPECT_EQ(Rows(), expected);
  ExpectClean();
}

INSTANTIATE_TEST_SUITE_P(Damages, DamageTest, ::testing::Range<size_t>(0, Damages().size()),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                           return std::string(Damages()[info.param].Name);
                         });

TEST_F(RepairTest, FreeChainThroughALiveRecordIsRebuiltFromTheDeletedRecords) {
  Insert({{"Delta", 40, ""}, {"Epsilon", 50, ""}});
  Delete(4);
  Delete(1);
  // The chain's head now points at a live record; verification has no
  // check of the links, the repair rebuilds the chain from the records.
  Put32(".dat", 25, 2);
  EXPECT_TRUE(Repair());
  EXPECT_EQ(Get32(".dat", 25), 4);  // last deleted met first
  EXPECT_EQ(Get32(".dat", layout.Record(4) + 1), 1);
  EXPECT_EQ(Get32(".dat", layout.Record(1) + 1), 0);
  Insert({{"Eta", 70, ""}, {"Theta", 80, ""}, {"Iota", 90, ""}});
  EXPECT_EQ(Get32(".dat", 29), 7);  // two reused, one appended
  std::vector<TRow> rows = Rows();
  ASSERT_EQ(rows.size(), 6u);
  EXPECT_EQ(rows[0].Name, "Theta");
  EXPECT_EQ(rows[1], kRows[1]);
  EXPECT_EQ(rows[2], kRows[2]);
  EXPECT_EQ(rows[3].Name, "Eta");
  ExpectClean();
}

// ---------------------------------------------------------------- bad input

TEST_F(RepairTest, UnfixableDefinitionsAreReportedAndThePassEnds) {
  std::vector<uint8_t> bytes = ReadFile(".dat");
  bytes[512 + 768 * (kQty - 1) + 164] = 0;          // type 0
  PutU16(bytes, 512 + 768 * (kName - 1) + 166, 0);  // string of length 0
  WriteFile(".dat", bytes);
  const size_t size = bytes.size();
  ExpectVerifyReports({"Invalid field data type (Unknown) for field Qty in table header",
                       "Invalid field length for field Name in table header (0)"});
  Run(false);
  EXPECT_TRUE(Logged(
      "Invalid field data type (Unknown) for field Qty in table header, error cannot be fixed"));
  EXPECT_TRUE(
      Logged("Invalid field length for field Name in table header (0), error cannot be fixed"));
  EXPECT_EQ(log.back().rfind("Repair of table t completed at ", 0), 0u);
  // The layout of the records is left as it was: nothing is cut.
  std::vector<uint8_t> after = ReadFile(".dat");
  EXPECT_EQ(after.size(), size);
  EXPECT_EQ(after[512 + 768 * (kQty - 1) + 164], 0);
  EXPECT_EQ(GetU16(after, 45), layout.RecordSize);
}

TEST_F(RepairTest, FailureOutsideTheRecordsClosesTheCursorAndPassesOn) {
  auto c = Cursor();
  c->SetLogCallback(
      [](void*, const std::string& line) -> bool {
        if (line.find("started") != std::string::npos) throw std::runtime_error("log refused");
        return true;
      },
      nullptr);
  EXPECT_THROW(RunTableRepair(*c, {}), std::runtime_error);
  EXPECT_FALSE(c->IsOpen());
  EXPECT_FALSE(c->RepairMode);
  EXPECT_TRUE(db->Tables().empty());
  ExpectClean();
}

TEST_F(RepairTest, PreconditionsRaiseBeforeAnythingOpens) {
  auto open = Cursor();
  open->OpenCursor();
  EXPECT_EQ(CodeOf([&] { RunTableRepair(*open, {.VerifyOnly = true}); }), ZEPRIM_TABLEOPEN);
  open->CloseCursor(true);
  auto shared = Cursor(false);
  EXPECT_EQ(CodeOf([&] { RunTableRepair(*shared, {.VerifyOnly = true}); }), ZEPRIM_NEEDEXCLACCESS);
  auto readOnly = Cursor();
  readOnly->ReadOnly = true;
  EXPECT_EQ(CodeOf([&] { RunTableRepair(*readOnly, {}); }), ZEPRIM_OSEACCES);
  EXPECT_TRUE(db->Tables().empty());
  // Verification needs no write access.
  EXPECT_TRUE(RunTableRepair(*readOnly, {.VerifyOnly = true}));
}

TEST_F(RepairTest, RandomDamageNeverCrashesOrHangs) {
  const std::map<std::string, std::vector<uint8_t>> sound = {
      {".dat", ReadFile(".dat")}, {".idx", ReadFile(".idx")}, {".blb", ReadFile(".blb")}};
  std::mt19937 random(20261216);
  int completed = 0;
  for (int round = 0; round < 40; ++round) {
    for (const auto& [ext, bytes] : sound) {
      std::vector<uint8_t> b = bytes;
      // Headers and definitions are hit more often than record bytes.
      const int hits = 1 + static_cast<int>(random() % 6);
      for (int h = 0; h < hits; ++h) {
        size_t limit = (random() % 2 == 0) ? std::min<size_t>(b.size(), 600) : b.size();
        b[random() % limit] = static_cast<uint8_t>(random());
      }
      if (random() % 8 == 0) b.resize(b.size() - random() % std::min<size_t>(b.size(), 200));
      WriteFile(ext, b);
    }
    for (bool verifyOnly : {true, false, true}) {
      try {
        Run(verifyOnly);
        ++completed;
      } catch (const EZEPRIMEngineError&) {
        // Headers this damaged may refuse to open: an engine error, no crash.
      } catch (const EConvertError&) {
      }
      EXPECT_TRUE(db->Tables().empty());
    }
  }
  // Most damage is the pass's to report, not the open's to refuse.
  EXPECT_GT(completed, 40);
}

}  // namespace
}  // namespace zeprim
