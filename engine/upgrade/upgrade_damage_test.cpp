// Damaged earlier tables through the whole upgrade and its repair pass:
// every table either converts, and then verifies clean, or fails with an
// engine error and stays byte for byte as it was, with no temporary file
// left behind.

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/errors/engine_error.h"
#include "engine/repair/repair_test_support.h"
#include "engine/storage/blob_buffer_list.h"
#include "engine/storage/index_maintenance.h"
#include "engine/upgrade/table_upgrade.h"
#include "platform/convert_error.h"
#include "support/byte_order.h"
#include "tools/legacy_writer/legacy_table_writer.h"

namespace zeprim {
namespace {

namespace fs = std::filesystem;
using legacy_writer::LegacyField;
using legacy_writer::LegacyIndexSpec;
using legacy_writer::LegacyRecordSpec;
using legacy_writer::LegacyTableFiles;
using legacy_writer::LegacyTableSpec;
using legacy_writer::LegacyValue;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kBlock = 64;
constexpr uint32_t kBlockData = kBlock - 18;

// An integer, a string and a memo; three records whose memos take 1, 3 and
// 2 blocks of 64 bytes (blocks 1, 2-4 and 5-6), then two free blocks (7, 8).
LegacyTableSpec BaseTable(uint8_t version, const std::string& password = std::string()) {
  LegacyTableSpec spec;
  spec.Version = version;
  spec.Password = password;
  spec.BlobBlockSize = kBlock;
  spec.Fields = {LegacyField("Id", 6), LegacyField("Name", 1, 0, 12), LegacyField("Memo", 3, 22)};
  LegacyIndexSpec primary;
  primary.Fields = {1};
  primary.Unique = true;
  spec.Indexes = {primary};
  const size_t sizes[] = {10, 120, 60};
  for (int r = 0; r < 3; ++r) {
    LegacyRecordSpec rec;
    rec.Values = {LegacyValue{int64_t{r + 1}}, LegacyValue{std::string("n") + std::to_string(r)},
                  LegacyValue{Bytes(sizes[r], static_cast<uint8_t>('a' + r))}};
    spec.Records.push_back(rec);
  }
  spec.FreeBlobBlocks = 2;
  return spec;
}

class UpgradeDamage : public testing::RepairFixture {
 protected:
  UpgradeDamage() {
    InstallTableUpgrade();
    fs::create_directory(temp());
    session.SetPrivateDir(temp().string());
  }
  fs::path temp() const { return dir.Path() / "private"; }

  void Put(const LegacyTableFiles& f) {
    WriteFile(".dat", f.Data);
    if (!f.Index.empty()) WriteFile(".idx", f.Index);
    if (!f.Blob.empty()) WriteFile(".blb", f.Blob);
  }

  // Upgrades the table with its log collected: the engine error's code, or
  // nothing on success.
  std::optional<uint16_t> Upgrade() {
    log.clear();
    progress.clear();
    auto c = Cursor();
    Collect(*c);
    try {
      c->UpgradeTable(true, true);
    } catch (const EZEPRIMEngineError& e) {
      message = e.what();
      return e.EngineCode;
    }
    return std::nullopt;
  }

  // The repair pass's lines between its start and completion lines.
  std::vector<std::string> RepairLines() const {
    auto opening = [](const char* text) {
      return [text](const std::string& l) { return l.rfind(text, 0) == 0; };
    };
    auto start = std::find_if(log.begin(), log.end(), opening("Repair of table t started at "));
    auto end = std::find_if(start, log.end(), opening("Repair of table t completed at "));
    if (start == log.end()) return {};
    return std::vector<std::string>(start + 1, end);
  }

  // Every name in the database folder (but its lock file) and the private
  // folder, where the temporary targets go.
  std::set<std::string> Names() const {
    std::set<std::string> out;
    for (const fs::path& folder : {dir.Path(), temp()})
      for (const auto& e : fs::directory_iterator(folder))
        if (e.path() != temp() && e.path().filename() != "zeprim.lck")
          out.insert(e.path().lexically_relative(dir.Path()).string());
    return out;
  }

  // The memo of every live record in physical order ("" for null), read
  // through a normal open, which checks every header.
  std::vector<std::string> Memos() {
    std::vector<std::string> out;
    auto c = Cursor();
    c->OpenCursor();
    TDataFile& data = c->DataFile();
    TBlobBufferList values(data, &c->BlobFile(), c.get());
    std::vector<uint8_t> image(data.RecordSize());
    for (uint32_t n = 1; n <= data.BufferCount(); ++n) {
      EXPECT_TRUE(data.ReadRecord(c.get(), n, image));
      if (image[0] == 1) continue;
      std::string memo(values.OpenBlob(kMemoField, image, kBlobModeRead, false), '\0');
      values.ReadBlob(kMemoField, image, 0, static_cast<uint32_t>(memo.size()),
                      reinterpret_cast<uint8_t*>(memo.data()));
      values.CloseBlob(kMemoField, image);
      out.push_back(memo);
    }
    c->CloseCursor(true);
    return out;
  }

  // Adds a record with the given identifier and memo through the engine.
  void Insert(int32_t id, const std::string& memo) {
    auto c = Cursor();
    c->OpenCursor();
    TDataFile& data = c->DataFile();
    TIndexMaintenance maintenance(data, c->IndexFile(), c.get(), &c->BlobFile());
    TBlobBufferList values(data, &c->BlobFile(), c.get());
    std::vector<uint8_t> image(data.RecordSize(), 0);
    const TFieldDescriptor* f = data.FieldByNumber(1);
    image[f->Offset()] = 1;
    PutI32(image, f->Offset() + 1u, id);
    values.OpenBlob(kMemoField, image, kBlobModeWrite, false);
    values.WriteBlob(kMemoField, image, 0, static_cast<uint32_t>(memo.size()),
                     reinterpret_cast<const uint8_t*>(memo.data()));
    data.InsertRecord(c.get(), image, {}, &maintenance, &values);
    values.CloseBlob(kMemoField, image);
    c->CloseCursor(true);
  }

  static constexpr uint16_t kMemoField = 3;
  std::string message;
};

const std::set<std::string> kEarlierFiles = {"t.dat", "t.idx", "t.blb"};

// The record phase turns byte offsets into block numbers: a block size the
// BLOB file cannot have fails with 9498 before that, for every version.
TEST_F(UpgradeDamage, BlobBlockSizeOutsideItsRangeFailsBeforeAnyRecordIsConverted) {
  session.AddPassword("secret");
  for (uint8_t version : {1, 4, 5}) {
    for (uint32_t size : {0u, 1u, 63u, 65537u}) {
      SCOPED_TRACE(std::to_string(version) + " " + std::to_string(size));
      // The block size is plain in encrypted tables as well.
      LegacyTableFiles f =
          legacy_writer::BuildLegacyTable(BaseTable(version, version == 4 ? "secret" : ""));
      PutU32(f.Data, 4, size);
      Put(f);
      const auto before = Digests();
      EXPECT_EQ(Upgrade(), std::optional<uint16_t>(ZEPRIM_BLOBLIMIT)) << message;
      EXPECT_EQ(Digests(), before);
      EXPECT_EQ(Names(), kEarlierFiles);
    }
  }
}

// A data file cut inside the earlier header is a short read (9217), whatever
// its version byte says, not a table of a later release left alone.
TEST_F(UpgradeDamage, ADataFileCutInsideTheHeaderFailsWithAShortRead) {
  for (size_t size : {9u, 20u, 126u}) {
    for (uint8_t version : {2, 6, 7, 200}) {
      SCOPED_TRACE(std::to_string(size) + " " + std::to_string(version));
      LegacyTableFiles f = legacy_writer::BuildLegacyTable(BaseTable(4));
      f.Data.resize(size);
      f.Data[8] = version;
      Put(f);
      const auto before = Digests();
      EXPECT_EQ(Upgrade(), std::optional<uint16_t>(ZEPRIM_READERR)) << message;
      EXPECT_EQ(Digests(), before);
      EXPECT_EQ(Names(), kEarlierFiles);
    }
  }
}

// A value text holding a NUL byte (damaged filler) fails the upgrade with
// the conversion error, whose message shows the whole text.
TEST_F(UpgradeDamage, AConversionErrorShowsATextWithANulByteWhole) {
  LegacyTableSpec spec = BaseTable(2);
  spec.Fields.push_back(LegacyField("Ratio", 7));
  spec.Fields.back().DefaultText = std::string("1\0x9", 4);
  for (auto& r : spec.Records) r.Values.resize(r.Values.size() + 1);  // null
  Put(legacy_writer::BuildLegacyTable(spec));
  const auto before = Digests();
  auto c = Cursor();
  try {
    c->UpgradeTable(true, true);
    FAIL() << "no error";
  } catch (const EConvertError& e) {
    EXPECT_STREQ(e.what(), "'1\\0x9' is not a valid floating point value");
  }
  EXPECT_EQ(Digests(), before);
  EXPECT_EQ(Names(), kEarlierFiles);
}

size_t BlockAt(int n);
int32_t Ref(const LegacyTableFiles& f, int n);

// A free block chain damaged to run into a value's blocks: after the
// upgrade, new values take fresh blocks and the value stays whole.
TEST_F(UpgradeDamage, NewValuesAfterTheUpgradeNeverTakeAValuesBlocks) {
  for (uint8_t version : {1, 4, 5}) {
    SCOPED_TRACE(std::to_string(version));
    LegacyTableFiles f = legacy_writer::BuildLegacyTable(BaseTable(version));
    PutI32(f.Blob, BlockAt(7) + 4, Ref(f, 2));  // free chain 8 -> 7 -> record 2's blocks
    Put(f);
    ASSERT_EQ(Upgrade(), std::nullopt) << message;
    const std::string memo(5 * kBlockData, 'z');
    Insert(10, memo);
    Insert(11, memo);
    EXPECT_EQ(Memos(), (std::vector<std::string>{std::string(10, 'a'), std::string(120, 'b'),
                                                 std::string(60, 'c'), memo, memo}));
    EXPECT_TRUE(Verify()) << ::testing::PrintToString(Findings());
    for (const auto& e : fs::directory_iterator(dir.Path()))
      if (e.is_regular_file()) fs::remove(e.path());
  }
}

// Values that do not decode as their type (a damaged DECIMAL in an index
// key, a TIME past the day's end, a DATE before day 1, a boolean of 7)
// become null, each with its line, instead of failing the keys of their
// record (which the repair then deleted) or every later reader: no record
// is lost, the table verifies clean, and the outcome counts the mended
// records. The spill file of the key sort is announced all the while.
TEST_F(UpgradeDamage, ValuesThatDoNotDecodeBecomeNullAndNoRecordIsLost) {
  LegacyTableSpec spec;
  spec.Version = 5;
  spec.Fields = {LegacyField("Id", 6), LegacyField("Price", 8, 0, 0, 2), LegacyField("At", 10),
                 LegacyField("On", 2), LegacyField("Paid", 4)};
  LegacyIndexSpec primary;
  primary.Fields = {1};
  primary.Unique = true;
  LegacyIndexSpec byPrice;
  byPrice.Name = "ByPrice";
  byPrice.Fields = {2};
  spec.Indexes = {primary, byPrice};
  for (int r = 1; r <= 6; ++r) {
    LegacyRecordSpec rec;
    rec.Values = {LegacyValue{int64_t{r}},
                  LegacyValue{legacy_writer::LegacyDecimalValue{r * 100, 2}},
                  LegacyValue{int64_t{r * 1000}}, LegacyValue{int64_t{730000 + r}},
                  LegacyValue{int64_t{r % 2}}};
    spec.Records.push_back(rec);
  }
  LegacyTableFiles f = legacy_writer::BuildLegacyTable(spec);
  auto value = [&](int r, int field) {
    return 127 + 5 * 768 + static_cast<size_t>(r - 1) * f.RecordSize + f.FieldOffsets[field - 1] +
           1;
  };
  f.Data[value(2, 2) + 2] = 0xAF;              // a digit of 15
  PutI32(f.Data, value(3, 3), 149 * 3600000);  // 149:00:00
  PutI32(f.Data, value(4, 4), 0);              // day 0
  PutU16(f.Data, value(5, 5), 7);
  Put(f);
  auto c = Cursor();
  Collect(*c);
  std::vector<std::string> announced;
  c->TempFileCallback = [&](const std::string& name) { announced.push_back(name); };
  ASSERT_NO_THROW(c->UpgradeTable(true, true)) << ::testing::PrintToString(log);
  const std::vector<std::string> lines = RepairLines();
  for (const auto& [field, record] :
       std::vector<std::pair<std::string, int>>{{"Price", 2}, {"At", 3}, {"On", 4}, {"Paid", 5}}) {
    const std::string line = "Invalid field value for field " + field + " in physical record # " +
                             std::to_string(record) + ", error fixed and field set to null";
    EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end())
        << line << "\n"
        << ::testing::PrintToString(lines);
  }
  for (const std::string& line : lines) EXPECT_EQ(line.find("deleted"), std::string::npos) << line;
  EXPECT_EQ(c->Outcome.RecordsDeleted, 0u);
  EXPECT_EQ(c->Outcome.RecordsMended, 4u);
  EXPECT_TRUE(Verify()) << ::testing::PrintToString(Findings());
  auto read = Cursor();
  read->OpenCursor();
  EXPECT_EQ(read->DataFile().RecordCount(), 6);
  read->CloseCursor(true);
}

// Offsets in the base table's files.
size_t RecordAt(const LegacyTableFiles& f, int r) {
  const size_t definitions = f.Data[8] >= 3 ? 768 : 265;
  return 127 + 3 * definitions + static_cast<size_t>(r - 1) * f.RecordSize;
}
size_t BlobRefAt(const LegacyTableFiles& f, int r) {
  return RecordAt(f, r) + f.FieldOffsets[2] + 1;
}
size_t BlockAt(int n) { return 512 + static_cast<size_t>(n - 1) * kBlock; }
// Field n's definition, and its offset in the earlier record.
size_t DefinitionAt(const LegacyTableFiles& f, int n) {
  return 127 + static_cast<size_t>(n - 1) * (f.Data[8] >= 3 ? 768 : 265);
}
size_t OffsetAt(const LegacyTableFiles& f, int n) {
  return DefinitionAt(f, n) + (f.Data[8] >= 3 ? 90 : 88);
}
// A reference to block n as the version stores it.
int32_t Ref(const LegacyTableFiles& f, int n) {
  return f.Data[8] >= 5 ? n : static_cast<int32_t>(BlockAt(n));
}

const std::string kMemo1(10, 'a'), kMemo2(120, 'b'), kMemo3(60, 'c');
std::string Record(int n) {
  return "physical record # " + std::to_string(n) + " (logical record ID of " + std::to_string(n) +
         ")";
}
std::string Fixed(const std::string& what, int n) {
  return what + " in BLOB file for " + Record(n) + ", error fixed";
}

struct DamageCase {
  const char* Name;
  uint8_t Version;
  std::function<void(LegacyTableFiles&)> Damage;
  // Converted: the repair's lines that must appear and every memo after.
  std::vector<std::string> Lines;
  std::vector<std::string> Memos;
  // Refused: the engine error (0 when the table converts).
  uint16_t Code = 0;
};

void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.Name; }

class UpgradeDamageTable : public UpgradeDamage,
                           public ::testing::WithParamInterface<DamageCase> {};

// Each kind of damage the repair mends converts, the log shows the repair's
// lines and the table then verifies clean, with no block in two values;
// each kind that cannot be bounded leaves the files as they were.
TEST_P(UpgradeDamageTable, ConvertsAndVerifiesCleanOrStaysAsItWas) {
  const DamageCase& c = GetParam();
  LegacyTableFiles f = legacy_writer::BuildLegacyTable(BaseTable(c.Version));
  c.Damage(f);
  Put(f);
  const auto before = Digests();
  const std::optional<uint16_t> result = Upgrade();
  if (c.Code != 0) {
    EXPECT_EQ(result, std::optional<uint16_t>(c.Code)) << message;
    EXPECT_EQ(Digests(), before);
    EXPECT_EQ(Names(), kEarlierFiles);
    return;
  }
  ASSERT_EQ(result, std::nullopt) << message << ::testing::PrintToString(log);
  const std::vector<std::string> lines = RepairLines();
  for (const std::string& line : c.Lines)
    EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end())
        << line << "\n"
        << ::testing::PrintToString(lines);
  EXPECT_EQ(Names(), (std::set<std::string>{"t.dat", "t.idx", "t.blb", "t.dup", "t.iup", "t.bup"}));
  EXPECT_TRUE(Verify()) << ::testing::PrintToString(Findings());
  EXPECT_EQ(Memos(), c.Memos);
}

const DamageCase kDamage[] = {
    // BLOB header pointers and block links, converted as stored.
    {"FreeBlockPointerBeyondTheBlocks",
     4,
     [](auto& f) { PutI32(f.Blob, 9, BlockAt(40)); },
     {"Invalid free BLOB block pointer in header, error fixed"},
     {kMemo1, kMemo2, kMemo3}},
    {"FreeBlockPointerOffABlockBoundary",
     4,
     [](auto& f) { PutI32(f.Blob, 9, 100); },
     {"Invalid free BLOB block pointer in header, error fixed"},
     {kMemo1, kMemo2, kMemo3}},
    {"NegativeFreeBlockPointer300",
     5,
     [](auto& f) { PutI32(f.Blob, 9, -2); },
     {"Invalid free BLOB block pointer in header, error fixed"},
     {kMemo1, kMemo2, kMemo3}},
    {"BlockAreaEndOffABlockBoundary",
     4,
     [](auto& f) { PutI32(f.Blob, 13, BlockAt(9) - 3); },
     {"Invalid free BLOB block pointer in header, error fixed"},
     {kMemo1, kMemo2, kMemo3}},
    {"LinkPastTheLastBlock",
     4,
     [](auto& f) { PutI32(f.Blob, BlockAt(3) + 4, BlockAt(100)); },
     {Fixed("Invalid intra-block pointer", 2), Fixed("BLOB size mismatch", 2)},
     {kMemo1, kMemo2.substr(0, 2 * kBlockData), kMemo3}},
    {"NegativeLink300",
     5,
     [](auto& f) { PutI32(f.Blob, BlockAt(3) + 4, -5); },
     {Fixed("Invalid intra-block pointer", 2), Fixed("BLOB size mismatch", 2)},
     {kMemo1, kMemo2.substr(0, 2 * kBlockData), kMemo3}},
    {"LinkOffABlockBoundary",
     4,
     [](auto& f) { PutI32(f.Blob, BlockAt(2) + 4, BlockAt(3) + 9); },
     {},
     {kMemo1, kMemo2, kMemo3}},
    {"BadLinksInFreeBlocks",
     4,
     [](auto& f) {
       PutI32(f.Blob, BlockAt(8) + 4, BlockAt(77));
       PutI32(f.Blob, BlockAt(8) + 0, -9);
     },
     {},
     {kMemo1, kMemo2, kMemo3}},
    {"NegativeLinkInAFreeBlock300",
     5,
     [](auto& f) { PutI32(f.Blob, BlockAt(7) + 4, -1); },
     {},
     {kMemo1, kMemo2, kMemo3}},
    // A free chain that runs into a value's blocks, or loops, is cut.
    {"FreeChainRunsIntoAValue",
     4,
     [](auto& f) { PutI32(f.Blob, BlockAt(7) + 4, Ref(f, 2)); },
     {"Invalid free BLOB block pointer in header, error fixed"},
     {kMemo1, kMemo2, kMemo3}},
    {"FreeChainHeadInAValue300",
     5,
     [](auto& f) { PutI32(f.Blob, 9, Ref(f, 3)); },
     {"Invalid free BLOB block pointer in header, error fixed"},
     {kMemo1, kMemo2, kMemo3}},
    {"FreeChainLoops300",
     5,
     [](auto& f) { PutI32(f.Blob, BlockAt(7) + 4, Ref(f, 8)); },
     {"Invalid free BLOB block pointer in header, error fixed"},
     {kMemo1, kMemo2, kMemo3}},
    // Record references.
    {"RecordReferenceBeforeTheFirstBlock",
     2,
     [](auto& f) { PutI32(f.Data, BlobRefAt(f, 1), 1); },
     {"Invalid BLOB offset into BLOB file for " + Record(1) + ", error fixed"},
     {"", kMemo2, kMemo3}},
    {"RecordReferencePastTheLastBlock",
     4,
     [](auto& f) { PutI32(f.Data, BlobRefAt(f, 1), BlockAt(99)); },
     {"Invalid BLOB offset into BLOB file for " + Record(1) + ", error fixed"},
     {"", kMemo2, kMemo3}},
    // Two values reaching the same blocks: the earlier record keeps them.
    {"ReferenceToAnEarlierValuesFirstBlock",
     4,
     [](auto& f) { PutI32(f.Data, BlobRefAt(f, 3), Ref(f, 2)); },
     {Fixed("Invalid BLOB offset", 3)},
     {kMemo1, kMemo2, ""}},
    {"ReferenceToAnEarlierValuesFirstBlock300",
     5,
     [](auto& f) { PutI32(f.Data, BlobRefAt(f, 3), Ref(f, 2)); },
     {Fixed("Invalid BLOB offset", 3)},
     {kMemo1, kMemo2, ""}},
    {"ReferenceToAnEarlierValuesFirstBlockBefore200",
     1,
     [](auto& f) { PutI32(f.Data, BlobRefAt(f, 3), Ref(f, 1)); },
     {Fixed("Invalid BLOB offset", 3)},
     {kMemo1, kMemo2, ""}},
    {"LinkIntoAnEarlierValue",
     4,
     [](auto& f) { PutI32(f.Blob, BlockAt(5) + 4, Ref(f, 3)); },
     {Fixed("Invalid intra-block pointer", 3), Fixed("BLOB size mismatch", 3)},
     {kMemo1, kMemo2, kMemo3.substr(0, kBlockData)}},
    {"LastBlockLinkIntoALaterValue",
     4,
     [](auto& f) { PutI32(f.Blob, BlockAt(1) + 4, Ref(f, 5)); },
     {Fixed("Invalid intra-block pointer", 1)},
     {kMemo1, kMemo2, kMemo3}},
    {"LastBlockLinkIntoALaterValue300",
     5,
     [](auto& f) { PutI32(f.Blob, BlockAt(4) + 4, Ref(f, 5)); },
     {Fixed("Invalid intra-block pointer", 2)},
     {kMemo1, kMemo2, kMemo3}},
    {"ReferenceIntoTheMiddleOfAValue",
     4,
     [](auto& f) { PutI32(f.Data, BlobRefAt(f, 1), Ref(f, 3)); },
     {Fixed("BLOB size mismatch", 1)},
     {"", kMemo2, kMemo3}},
    // Chains cut to nothing: the field becomes null, not a value of 0 bytes.
    {"FirstBlockHoldsNothing",
     4,
     [](auto& f) { PutU16(f.Blob, BlockAt(2) + 8, 0); },
     {Fixed("Invalid block size", 2), Fixed("BLOB size mismatch", 2)},
     {kMemo1, "", kMemo3}},
    {"SingleBlockHoldsNothing",
     5,
     [](auto& f) { PutU16(f.Blob, BlockAt(1) + 8, 0); },
     {Fixed("BLOB size mismatch", 1)},
     {"", kMemo2, kMemo3}},
    {"StoredLengthZero",
     2,
     [](auto& f) { PutU32(f.Blob, BlockAt(5) + 14, 0); },
     {Fixed("BLOB size mismatch", 3)},
     {kMemo1, kMemo2, ""}},
    // A last block that holds nothing is dropped with the length fixed.
    {"LastBlockHoldsNothing",
     4,
     [](auto& f) { PutU16(f.Blob, BlockAt(4) + 8, 0); },
     {Fixed("BLOB size mismatch", 2)},
     {kMemo1, kMemo2.substr(0, 2 * kBlockData), kMemo3}},
    // A field number after the end of an index's field list: the table's
    // open refuses it, so the repair takes it out.
    {"IndexFieldNumberAfterTheListsEnd",
     4,
     [](auto& f) { PutU16(f.Index, 14 + 54 + 2 * 9, 5); },
     {"Invalid field number 5 in index , error fixed and field removed from index"},
     {kMemo1, kMemo2, kMemo3}},
    // What cannot be bounded is refused, the files untouched.
    {"BlockAreaBeyondTheFile",
     4,
     [](auto& f) { PutI32(f.Blob, 13, BlockAt(12)); },
     {},
     {},
     ZEPRIM_READERR},
    {"BlockAreaBeyondTheFile300",
     5,
     [](auto& f) { PutI32(f.Blob, 13, 0x7FFFFFFF); },
     {},
     {},
     ZEPRIM_READERR},
    {"BlobHeaderCutShort", 4, [](auto& f) { f.Blob.resize(300); }, {}, {}, ZEPRIM_READERR},
    {"BlobFileCutInTheBlockArea",
     1,
     [](auto& f) { f.Blob.resize(f.Blob.size() - 1); },
     {},
     {},
     ZEPRIM_READERR},
    {"RecordAreaCutShort",
     4,
     [](auto& f) { f.Data.resize(f.Data.size() - 1); },
     {},
     {},
     ZEPRIM_READERR},
    {"MoreRecordsThanTheFileHolds",
     3,
     [](auto& f) { PutU32(f.Data, 13, 0xFFFFFFFF); },
     {},
     {},
     ZEPRIM_READERR},
    {"FieldCountBeyondTheFile",
     4,
     [](auto& f) { PutU16(f.Data, 23, 900); },
     {},
     {},
     ZEPRIM_READERR},
    {"FieldBeyondTheRecord",
     4,
     [](auto& f) { PutU16(f.Data, 127 + 2 * 768 + 90, f.RecordSize - 4); },
     {},
     {},
     ZEPRIM_HEADERCORRUPT},
    {"IndexHeaderCutShort", 4, [](auto& f) { f.Index.resize(4000); }, {}, {}, ZEPRIM_READERR},
    // Definitions the records cannot be read by are refused before any
    // record is converted: the repair would mend them by reading every
    // record from the wrong bytes (and deleting most of them).
    {"UnknownTypeOfAString",
     3,
     [](auto& f) { f.Data[DefinitionAt(f, 2) + 84] = 0xFE; },
     {},
     {},
     ZEPRIM_INVALIDFLDTYPE},
    {"UnknownTypeOfTheKeyField100",
     0,
     [](auto& f) { f.Data[DefinitionAt(f, 1) + 84] = 0x7F; },
     {},
     {},
     ZEPRIM_INVALIDFLDTYPE},
    {"UnknownIntegerSubtype",
     4,
     [](auto& f) { f.Data[DefinitionAt(f, 1) + 85] = 28; },
     {},
     {},
     ZEPRIM_INVALIDFLDTYPE},
    // An integer taken for an autoincrement value (4 bytes, no null flag).
    {"IntegerMadeAutoIncrement",
     5,
     [](auto& f) { f.Data[DefinitionAt(f, 1) + 85] = 29; },
     {},
     {},
     ZEPRIM_INVALIDFLDTYPE},
    {"FieldOffsetZero",
     4,
     [](auto& f) { PutU16(f.Data, OffsetAt(f, 2), 0); },
     {},
     {},
     ZEPRIM_INVALIDFLDTYPE},
    {"FieldOffsetIntoTheFieldBefore102",
     1,
     [](auto& f) { PutU16(f.Data, OffsetAt(f, 3), f.FieldOffsets[2] - 1); },
     {},
     {},
     ZEPRIM_INVALIDFLDTYPE},
    {"FieldCountOne", 1, [](auto& f) { PutU16(f.Data, 23, 1); }, {}, {}, ZEPRIM_HEADERCORRUPT},
    {"FieldCountTwo300", 5, [](auto& f) { PutU16(f.Data, 23, 2); }, {}, {}, ZEPRIM_HEADERCORRUPT},
    {"FieldCountZero", 4, [](auto& f) { PutU16(f.Data, 23, 0); }, {}, {}, ZEPRIM_HEADERCORRUPT},
    {"KeyFieldTheTableDoesNotHave",
     4,
     [](auto& f) { PutU16(f.Index, 14 + 54, 7); },
     {},
     {},
     ZEPRIM_INVALIDIDXDESC},
    {"KeyFieldZero108",
     3,
     [](auto& f) { PutU16(f.Index, 14 + 54, 0); },
     {},
     {},
     ZEPRIM_INVALIDIDXDESC},
    // A used count above the block's capacity is damage of the count: the
    // value keeps its stored length and its bytes.
    {"UsedCountAboveTheCapacity",
     4,
     [](auto& f) { PutU16(f.Blob, BlockAt(1) + 8, 0xFF18); },
     {Fixed("Invalid block size", 1)},
     {kMemo1, kMemo2, kMemo3}},
    {"UsedCountAboveTheCapacityInTheLastBlock300",
     5,
     [](auto& f) { PutU16(f.Blob, BlockAt(4) + 8, 0xFFFF); },
     {Fixed("Invalid block size", 2)},
     {kMemo1, kMemo2, kMemo3}},
};

INSTANTIATE_TEST_SUITE_P(Cases, UpgradeDamageTable, ::testing::ValuesIn(kDamage),
                         [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
}  // namespace zeprim
