// Damaged earlier files: every reader fails with the engine error the case
// calls for (never a crash or an endless loop), whatever length, count or
// link is wrong.
#include <algorithm>
#include <exception>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "engine/errors/engine_error.h"
#include "engine/upgrade/legacy_blob_file.h"
#include "engine/upgrade/legacy_field_definition.h"
#include "engine/upgrade/legacy_index_header.h"
#include "engine/upgrade/legacy_record.h"
#include "engine/upgrade/legacy_table_header.h"
#include "support/byte_order.h"
#include "tools/legacy_writer/legacy_table_writer.h"

namespace zeprim {
namespace {

using legacy_writer::LegacyFieldSpec;
using legacy_writer::LegacyIndexSpec;
using legacy_writer::LegacyRecordSpec;
using legacy_writer::LegacyTableFiles;
using legacy_writer::LegacyTableSpec;
using legacy_writer::LegacyValue;
using Bytes = std::vector<uint8_t>;

// 2.00 (byte-offset links) or 3.00 (block numbers and a settings chain):
// an integer, a string and a BLOB field, three records whose BLOB values
// take 1, 3 and 2 blocks of 64 bytes.
LegacyTableSpec BaseTable(uint8_t version) {
  LegacyTableSpec spec;
  spec.Version = version;
  // 64 is the smallest size the reader accepts, so even short values span several blocks.
  spec.BlobBlockSize = 64;
  LegacyFieldSpec id;
  id.Name = "Id";
  id.Type = 6;
  LegacyFieldSpec name;
  name.Name = "Name";
  name.Size = 12;
  LegacyFieldSpec data;
  data.Name = "Data";
  data.Type = 3;
  spec.Fields = {id, name, data};
  LegacyIndexSpec primary;
  primary.Fields = {1};
  primary.Unique = true;
  spec.Indexes = {primary};
  // Only version 5 gets a text index. Its 900 stop words fill the settings chain that the settings
  // cases damage.
  if (version == 5) {
    legacy_writer::LegacyTextIndexSpec text;
    text.Fields = {2};
    text.Settings = true;
    for (int i = 0; i < 900; ++i) text.StopWords.push_back("stop" + std::to_string(i));
    spec.TextIndex = text;  // three pages: 1, 2, 3
  }
  // With 46 data bytes per block, 10 bytes fill one block, 120 need three (46 + 46 + 28) and 60
  // need two: six blocks in all, which the block-number cases rely on.
  const size_t sizes[] = {10, 120, 60};
  for (int r = 0; r < 3; ++r)
    spec.Records.push_back(LegacyRecordSpec{{LegacyValue{int64_t{r}}, LegacyValue{std::string("n")},
                                             LegacyValue{Bytes(sizes[r], 0x5A)}}});
  return spec;
}

// Runs every reader over the whole table.
void ReadEverything(const LegacyTableFiles& files) {
  // Nothing here catches, so the first EZEPRIMEngineError any reader raises ends the call and
  // reaches the caller.
  TLegacyMemorySource data(files.Data, "t");
  const LegacyTableHeader h = ReadLegacyTableHeader(data, kLegacyHeaderSeeds);
  const auto fields = ReadLegacyFieldDefinitions(data, h, kLegacyDataSeeds);
  TLegacyMemorySource blobSource(files.Blob, "t");
  // Built from the data header's version, block size and encryption flag, so damage to those
  // fields surfaces here.
  TLegacyBlobFileReader blobs(blobSource, h.TableVersion, h.BlobBlockSize, h.IsEncrypted(),
                              kLegacyDataSeeds);
  TLegacyRecordReader records(data, h, kLegacyDataSeeds);
  Bytes image;
  for (uint32_t r = 1; r <= records.RecordCount(); ++r) {
    records.Read(r, image);
    const LegacyRecord rec(image, fields, h.TableVersion);
    for (size_t i = 0; i < fields.size(); ++i)
      if (fields[i].IsBlob())
        blobs.ReadValue(blobs.BlockNoOfReference(rec.BlobReference(i).FirstBlock));
  }
  // Every block is also read directly, so damage in a block that no record reaches is still met.
  for (uint32_t b = 1; b <= blobs.BlockCount(); ++b) blobs.ReadBlock(b);
  TLegacyMemorySource index(files.Index, "t");
  const LegacyIndexHeader ih =
      ReadLegacyIndexHeader(index, h.TableVersion, h.IsEncrypted(), kLegacyDataSeeds);
  ReadLegacySettingsChain(index, ih.SettingsFirstPage, h.IsEncrypted(), kLegacyDataSeeds);
}

// Offsets in the base table's files.
constexpr size_t kRecords = 127 + 3 * 768;
// Records follow the data header and field definitions that kRecords skips, one RecordSize apart
// from record 1.
size_t RecordAt(const LegacyTableFiles& f, int r) { return kRecords + (r - 1) * f.RecordSize; }
// Matches ReadBlock's offset for 64-byte blocks: block 1 starts right after the 512-byte header.
size_t BlockAt(int n) { return 512 + (n - 1) * 64; }
// The damage cases write the record's first-block reference one byte into the slot of the third
// field, Data.
size_t BlobRefAt(const LegacyTableFiles& f, int r) {
  return RecordAt(f, r) + f.FieldOffsets[2] + 1;
}

// The name becomes the test name, version picks the BaseTable format, damage edits the built files
// in place, and code is the engine error expected.
struct DamageCase {
  const char* name;
  uint8_t version;
  std::function<void(LegacyTableFiles&)> damage;
  uint16_t code;
};

class LegacyDamage : public ::testing::TestWithParam<DamageCase> {};

TEST_P(LegacyDamage, FailsWithTheEngineError) {
  const DamageCase& c = GetParam();
  LegacyTableFiles files = legacy_writer::BuildLegacyTable(BaseTable(c.version));
  // The undamaged table must read cleanly first, so any later error comes from the damage alone.
  ASSERT_NO_THROW(ReadEverything(files));
  c.damage(files);
  // Only EZEPRIMEngineError is caught. Any other exception escapes and fails the test, as does a
  // read that ends without error.
  try {
    ReadEverything(files);
    FAIL() << "no error";
  } catch (const EZEPRIMEngineError& e) {
    EXPECT_EQ(e.EngineCode, c.code) << e.what();
    // Every source is named t, so the error must carry the table's name through.
    EXPECT_EQ(e.TableName, "t");
  }
}

// Worked values for the BLOB cases: six blocks need 896 bytes, so dropping the last 64 fails at
// construction. A reference of 512 + 6 * 64 goes past block 6, and 512 + 64 + 1 leaves a remainder
// of 1 past the header. A used count of 47 exceeds the 46 data bytes a block holds. Block 1's
// value has 10 bytes, so a stored length of 11 leaves the chain short.
const DamageCase kCases[] = {
    {"HeaderShorterThan127Bytes", 4, [](auto& f) { f.Data.resize(126); }, ZEPRIM_READERR},
    {"EmptyDataFile", 4, [](auto& f) { f.Data.clear(); }, ZEPRIM_READERR},
    {"VersionOfTheCurrentFormat", 4, [](auto& f) { f.Data[8] = 6; }, ZEPRIM_HEADERCORRUPT},
    {"RecordSizeBelowTheRecordHeader", 4, [](auto& f) { PutU16(f.Data, 21, 8); },
     ZEPRIM_HEADERCORRUPT},
    {"NextRecordNumberZero", 4, [](auto& f) { PutU32(f.Data, 13, 0); }, ZEPRIM_HEADERCORRUPT},
    {"DescriptionLongerThan50", 4, [](auto& f) { f.Data[35] = 51; }, ZEPRIM_HEADERCORRUPT},
    {"PasswordLongerThan15", 4, [](auto& f) { f.Data[87] = 16; }, ZEPRIM_HEADERCORRUPT},
    {"FieldCountBeyondTheFile", 4, [](auto& f) { PutU16(f.Data, 23, 900); }, ZEPRIM_READERR},
    {"MoreThan1024Fields", 4, [](auto& f) { PutU16(f.Data, 23, 1025); }, ZEPRIM_FLDLIMIT},
    {"FieldBeyondTheRecordSize", 4,
     [](auto& f) { PutU16(f.Data, 127 + 2 * 768 + 90, f.RecordSize - 4); }, ZEPRIM_HEADERCORRUPT},
    {"RecordAreaCutShort", 4, [](auto& f) { f.Data.resize(f.Data.size() - 1); }, ZEPRIM_READERR},
    {"MoreRecordsThanTheFileHolds", 4, [](auto& f) { PutU32(f.Data, 13, 0xFFFFFFFF); },
     ZEPRIM_READERR},
    {"BlobBlockSizeTooSmall", 4, [](auto& f) { PutU32(f.Data, 4, 32); }, ZEPRIM_BLOBLIMIT},
    {"BlobBlockSizeTooLarge", 4, [](auto& f) { PutU32(f.Data, 4, 65537); }, ZEPRIM_BLOBLIMIT},
    {"BlobHeaderCutShort", 4, [](auto& f) { f.Blob.resize(300); }, ZEPRIM_READERR},
    {"BlobAreaBeyondTheFile", 4, [](auto& f) { f.Blob.resize(f.Blob.size() - 64); },
     ZEPRIM_READERR},
    {"RecordBlobReferenceOutOfRange", 4,
     [](auto& f) { PutI32(f.Data, BlobRefAt(f, 2), 512 + 6 * 64); }, ZEPRIM_MEMOCORRUPT},
    {"RecordBlobReferenceOffABlockBoundary", 4,
     [](auto& f) { PutI32(f.Data, BlobRefAt(f, 2), 512 + 64 + 1); }, ZEPRIM_MEMOCORRUPT},
    {"RecordBlobReferenceOutOfRange300", 5, [](auto& f) { PutI32(f.Data, BlobRefAt(f, 2), 7); },
     ZEPRIM_MEMOCORRUPT},
    {"BlobNextLinkOutOfRange", 4, [](auto& f) { PutI32(f.Blob, BlockAt(2) + 4, 512 + 100 * 64); },
     ZEPRIM_MEMOCORRUPT},
    {"BlobNextLinkOutOfRange300", 5, [](auto& f) { PutI32(f.Blob, BlockAt(2) + 4, 1000); },
     ZEPRIM_MEMOCORRUPT},
    {"BlobChainLoops", 4, [](auto& f) { PutI32(f.Blob, BlockAt(3) + 4, BlockAt(2)); },
     ZEPRIM_MEMOCORRUPT},
    {"BlobChainLoopsOnItself300", 5, [](auto& f) { PutI32(f.Blob, BlockAt(1) + 4, 1); },
     ZEPRIM_MEMOCORRUPT},
    {"BlobUsedBytesAboveTheBlock", 4, [](auto& f) { PutU16(f.Blob, BlockAt(1) + 8, 47); },
     ZEPRIM_MEMOCORRUPT},
    {"BlobChainShorterThanItsLength", 4, [](auto& f) { PutU32(f.Blob, BlockAt(1) + 14, 11); },
     ZEPRIM_MEMOCORRUPT},
    {"BlobChainLongerThanItsLength", 4, [](auto& f) { PutU32(f.Blob, BlockAt(2) + 14, 100); },
     ZEPRIM_MEMOCORRUPT},
    {"IndexHeaderCutShort", 4, [](auto& f) { f.Index.resize(4000); }, ZEPRIM_READERR},
    {"IndexHeaderCutShortFamilyA", 2, [](auto& f) { f.Index.resize(2559); }, ZEPRIM_READERR},
    {"MoreThan30SecondaryIndexes", 4, [](auto& f) { f.Index[13] = 31; }, ZEPRIM_INDEXLIMIT},
    {"IndexWithMoreThan16Fields", 4, [](auto& f) { f.Index[14 + 37] = 17; }, ZEPRIM_INDEXCORRUPT},
    {"TextIndexWithMoreThan16Fields", 5, [](auto& f) { f.Index[3891] = 17; }, ZEPRIM_INDEXCORRUPT},
    {"SettingsChainLoops", 5, [](auto& f) { PutU32(f.Index, 3 * 4096 + 7, 2); },
     ZEPRIM_INDEXCORRUPT},
    {"SettingsChainLoopsOnItself", 5, [](auto& f) { PutU32(f.Index, 1 * 4096 + 7, 1); },
     ZEPRIM_INDEXCORRUPT},
    {"SettingsPageBeyondTheFile", 5, [](auto& f) { PutU32(f.Index, 2 * 4096 + 7, 4); },
     ZEPRIM_INDEXCORRUPT},
    {"SettingsPageCutShort", 5, [](auto& f) { f.Index.resize(f.Index.size() - 1); },
     ZEPRIM_INDEXCORRUPT},
    {"SettingsChainHugePageNumber", 5, [](auto& f) { PutU32(f.Index, 3950, 0xFFFFFFFF); },
     ZEPRIM_INDEXCORRUPT},
};

// Each case's name becomes its test name, so names must stay unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, LegacyDamage, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Damage the repair pass mends is read as stored: a free block pointer or a
// link that names no block, and a block-area end off a block boundary
// (the whole blocks before it count). Reading a whole value through such a
// link still fails.
TEST(LegacyDamageBlob, HeaderReferencesAndLinksAreConvertedAsStored) {
  struct TCase {
    uint8_t Version;
    size_t At;  // in the BLOB file
    int32_t Stored;
    // At 9 is the header's free block pointer (kFirstFreeBlock). Any other offset is block 2's
    // next link.
    int32_t Converted;  // free block pointer or block 2's next link
  } cases[] = {
      {4, 9, 512 + 100 * 64, 101},
      {4, 9, 512 + 64 + 5, 2},
      {4, 9, 100, -5},
      {4, 9, -2, -7},
      {5, 9, -2, -2},
      {5, 9, 1000, 1000},
      {4, BlockAt(2) + 4, 512 + 100 * 64, 101},
      {4, BlockAt(2) + 4, -3, -3},
      {5, BlockAt(2) + 4, -3, -3},
      {5, BlockAt(2) + 4, 99, 99},
  };
  // Before 3.00 the free pointer converts even when negative, while a negative link stays as
  // stored. In the version 5 rows every value comes back unchanged.
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.Version) + " " + std::to_string(c.At) + " " +
                 std::to_string(c.Stored));
    LegacyTableFiles files = legacy_writer::BuildLegacyTable(BaseTable(c.Version));
    // The table is unencrypted, so the raw int32 written here is exactly what the reader sees.
    PutI32(files.Blob, c.At, c.Stored);
    TLegacyMemorySource blob(files.Blob, "t");
    TLegacyBlobFileReader reader(blob, c.Version, 64, false, kLegacyDataSeeds);
    // Neither the free pointer nor a link affects the count, which comes from the block-area end
    // alone.
    EXPECT_EQ(reader.BlockCount(), 6u);
    if (c.At == 9) {
      EXPECT_EQ(reader.FirstFreeBlockNo(), c.Converted);
    } else {
      const LegacyBlobBlock b = reader.ReadBlock(2);
      EXPECT_EQ(b.NextBlock, c.Converted);
      // The rewritten image holds the converted link, not the stored one.
      EXPECT_EQ(GetI32(b.Image, 4), c.Converted);
      try {
        // Reading still fails. 512 + 100 * 64 and 99 go past block 6, and -3 is negative in 3.00.
        // Before 3.00, -3 means no next block, so the chain stops at 46 bytes, short of its
        // length.
        reader.ReadValue(2);
        FAIL() << "no error";
      } catch (const EZEPRIMEngineError& e) {
        EXPECT_EQ(e.EngineCode, ZEPRIM_MEMOCORRUPT);
      }
    }
  }
  // An end three bytes short of block 6's end holds five whole blocks.
  LegacyTableFiles files = legacy_writer::BuildLegacyTable(BaseTable(4));
  // Offset 13 holds the block-area end. 893 bytes converts, truncating, to next block 6.
  PutI32(files.Blob, 13, 512 + 6 * 64 - 3);
  TLegacyMemorySource blob(files.Blob, "t");
  EXPECT_EQ(TLegacyBlobFileReader(blob, 4, 64, false, kLegacyDataSeeds).BlockCount(), 5u);
}

// The family A variant of a field beyond the record: offset at 88.
TEST(LegacyDamageFamilyA, FieldBeyondTheRecordNamesTheField) {
  LegacyTableSpec spec = BaseTable(1);
  LegacyTableFiles files = legacy_writer::BuildLegacyTable(spec);
  // The second definition starts 265 bytes after the first here, so this puts the Name field's
  // offset two bytes before the record's end, leaving no room for its 12 bytes.
  PutU16(files.Data, 127 + 1 * 265 + 88, files.RecordSize - 2);
  TLegacyMemorySource data(files.Data, "t");
  const LegacyTableHeader h = ReadLegacyTableHeader(data, kLegacyHeaderSeeds);
  try {
    ReadLegacyFieldDefinitions(data, h, kLegacyDataSeeds);
    FAIL();
  } catch (const EZEPRIMEngineError& e) {
    EXPECT_EQ(e.EngineCode, ZEPRIM_HEADERCORRUPT);
    // The error names the field whose offset was damaged.
    EXPECT_EQ(e.FieldName, "Name");
  }
}

// Overlong short strings inside definitions are cut to their room, not read
// past it.
TEST(LegacyDamageFamilyA, OverlongShortStringsAreCutToTheirRoom) {
  LegacyTableFiles files = legacy_writer::BuildLegacyTable(BaseTable(2));
  // Each byte written is a short string's length, set to 255, far beyond its room.
  files.Data[127 + 2] = 255;    // name
  files.Data[127 + 194] = 255;  // default text
  TLegacyMemorySource data(files.Data, "t");
  const LegacyTableHeader h = ReadLegacyTableHeader(data, kLegacyHeaderSeeds);
  const auto fields = ReadLegacyFieldDefinitions(data, h, kLegacyDataSeeds);
  // The expected sizes are each string's room, so nothing past it was read.
  EXPECT_EQ(fields[0].Name.size(), 30u);
  EXPECT_EQ(fields[0].DefaultText.size(), 70u);
}

// Records read in runs: a run cut short by the end of the file holds the
// records before the cut, as Read gives them, and the error Read gives for
// the cut record; an encrypted table's records are unscrambled one by one.
TEST(LegacyDamageRecords, ARunStopsAtTheRecordTheFileCuts) {
  for (bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted);
    LegacyTableSpec spec = BaseTable(4);
    if (encrypted) spec.Password = "Secret";
    LegacyTableFiles f = legacy_writer::BuildLegacyTable(spec);
    // The file ends halfway through record 3, so a run of three yields two records.
    f.Data.resize(RecordAt(f, 3) + f.RecordSize / 2);
    TLegacyMemorySource data(f.Data, "t");
    const LegacyTableHeader h = ReadLegacyTableHeader(data, kLegacyHeaderSeeds);
    ASSERT_EQ(h.IsEncrypted(), encrypted);
    TLegacyRecordReader records(data, h, kLegacyDataSeeds);
    Bytes run(3 * h.RecordSize), image;
    std::exception_ptr failure;
    // ReadRun reports how many records it got and stores the cut record's error in failure instead
    // of throwing.
    ASSERT_EQ(records.ReadRun(1, 3, run, failure), 2u);
    for (uint32_t r = 1; r <= 2; ++r) {
      std::span<uint8_t> one(run.data() + (r - 1) * h.RecordSize, h.RecordSize);
      // Each record of the run goes through Unscramble separately before being compared with what
      // Read gives.
      records.Unscramble(one);
      records.Read(r, image);
      EXPECT_TRUE(std::equal(one.begin(), one.end(), image.begin(), image.end())) << r;
    }
    ASSERT_TRUE(failure);
    try {
      std::rethrow_exception(failure);
    } catch (const EZEPRIMEngineError& e) {
      EXPECT_EQ(e.EngineCode, ZEPRIM_READERR);
    }
    // Reading the cut record alone fails as well.
    EXPECT_THROW(records.Read(3, image), EZEPRIMEngineError);
  }
}

}  // namespace
}  // namespace zeprim
