// Tables of every earlier version, built by the earlier-format writer, read
// back through the readers: header, field definitions, records, BLOB values
// and index definitions, plain and encrypted; and the edge cases of the
// earlier layouts (the 16-bit scramble length of 1.04, byte-offset links).
#include <cstring>
#include <optional>
#include <string>
#include <tuple>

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

using legacy_writer::LegacyDecimalValue;
using legacy_writer::LegacyField;
using legacy_writer::LegacyFieldSpec;
using legacy_writer::LegacyIndexSpec;
using legacy_writer::LegacyRecordSpec;
using legacy_writer::LegacyTableFiles;
using legacy_writer::LegacyTableSpec;
using legacy_writer::LegacyValue;
using Bytes = std::vector<uint8_t>;

// Byte i is seed + 7i modulo 256, so values built from different seeds differ. For example, seed 1
// gives 1, 8, 15, …
Bytes BlobBytes(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
  return b;
}

// A table with one field of every type, some NULLs, deleted records and
// BLOB values from empty to several blocks.
LegacyTableSpec AllTypesTable(uint8_t version, bool encrypted, uint32_t blockSize) {
  // Fields are indexed from 0 in spec.Fields, but index and text-index specs below name field
  // numbers from 1. So {11} is "No", {1, 10} is "Name" and "Count", {5} is "Born", and {1, 7} is
  // "Name" and "Notes".
  LegacyTableSpec spec;
  spec.Version = version;
  spec.Description = "Customers of the north office";
  if (encrypted) spec.Password = "Tajne#15";
  spec.LanguageID = 0x0415;
  spec.SortID = 1;
  spec.UserMajorVersion = 3;
  spec.UserMinorVersion = 14;
  spec.ChangeCount = 77;
  spec.LastUpdated = 39000.5;
  spec.BlobBlockSize = blockSize;
  spec.Fields = {
      LegacyField("Name", 1, 0, 20), LegacyField("Code", 1, 31, 10),
      LegacyField("Wide", 1, 32, 5), LegacyField("Guid", 1, 50, 38),
      LegacyField("Born", 2),        LegacyField("Photo", 3, 26),
      LegacyField("Notes", 3, 22),   LegacyField("Active", 4),
      LegacyField("Small", 5),       LegacyField("Count", 6),
      LegacyField("No", 6, 29),      LegacyField("Ratio", 7),
      LegacyField("Price", 7, 21),   LegacyField("Amount", 8, 0, 0, 2),
      LegacyField("Raw", 9, 0, 4),   LegacyField("At", 10),
      LegacyField("Stamp", 11),      LegacyField("Word", 12),
      LegacyField("Var", 15, 0, 6),  LegacyField("Big", 18),
  };
  spec.Fields[0].Required = 1;
  spec.Fields[0].Description = "Customer name";
  spec.Fields[0].CharCase = 2;
  spec.Fields[13].BcdPlaces = 3;
  spec.Fields[8].MinText = "-100";
  spec.Fields[8].MaxText = "100";
  spec.Fields[9].DefaultText = "42";
  LegacyIndexSpec primary;
  primary.Fields = {11};
  primary.Unique = true;
  LegacyIndexSpec byName;
  byName.Name = "ByName";
  byName.Fields = {1, 10};
  byName.CaseInsensitive = true;
  byName.Compression = 3;
  LegacyIndexSpec byBorn;
  byBorn.Name = "ByBorn";
  byBorn.Fields = {5};
  byBorn.Descending = true;
  spec.Indexes = {primary, byName, byBorn};
  if (version == 5) {
    legacy_writer::LegacyTextIndexSpec text;
    text.Fields = {1, 7};
    text.Settings = true;
    // 700 stop words fill more than one settings page, so the chain written from Pages has both of
    // its pages in use.
    for (int i = 0; i < 700; ++i) text.StopWords.push_back("word" + std::to_string(i));
    text.SpaceChars[4] = 0x01;
    text.IncludeChars[8] = 0xFF;
    text.Pages = {3, 1};  // the chain need not lie on pages 1, 2, ...
    spec.TextIndex = text;
  }
  // Records 7, 14, 21 and 28 are deleted (r % 7). Records 5, 10, …, 30 hold NULL in every field
  // that goes through v. "Name" and the autoincrement "No" always keep their values.
  for (int r = 1; r <= 30; ++r) {
    LegacyRecordSpec rec;
    rec.Deleted = r % 7 == 0;
    rec.RecordID = 1000 + r;
    const bool nulls = r % 5 == 0;
    // Replaces the value with an empty LegacyValue (monostate) on the rows that hold NULLs.
    auto v = [&](LegacyValue value) { return nulls ? LegacyValue{} : value; };
    rec.Values = {
        LegacyValue{"Customer " + std::to_string(r)},
        v(std::string("C") + std::to_string(r)),
        v(std::string("wide")),
        v(std::string("{00000000-0000-0000-0000-0000000000") + std::to_string(10 + r) + "}"),
        v(int64_t{730000 + r}),
        v(BlobBytes(r * 37 % 300, static_cast<uint8_t>(r))),
        v(BlobBytes(r == 3 ? 1000 : 5, static_cast<uint8_t>(r + 100))),
        v(int64_t{r % 2}),
        v(int64_t{-r}),
        v(int64_t{r * 1000}),
        LegacyValue{int64_t{r}},
        v(r * 0.25),
        v(r * 1.5),
        v(LegacyDecimalValue{-r * 1234, 3}),
        v(Bytes{1, 2, 3, static_cast<uint8_t>(r)}),
        v(int64_t{r * 60000}),
        v(730000.0 * 86400000 + r),
        v(int64_t{60000 + r}),
        v(Bytes{9, 8, 7}),
        v(int64_t{-5000000000LL * r}),
    };
    spec.Records.push_back(rec);
  }
  spec.FreeBlobBlocks = 3;
  return spec;
}

// Brings a decimal to 4 places by multiplying by 10 for each missing place. For example, {-1234,
// 3} gives -12340. Four or more places are left as they are.
int64_t Money(const LegacyDecimalValue& v) {
  int64_t m = v.Unscaled;
  for (int p = v.Places; p < 4; ++p) m *= 10;
  return m;
}

// Digits of a packed decimal as a signed integer at its own scale.
int64_t PackedDigits(std::span<const uint8_t> d) {
  // Byte 0 is not read here. Byte 1 carries the sign in bit 0x80, and the 32 digits sit two per
  // byte from byte 2, high nibble first. For example, 0x12 gives the digits 1 then 2.
  int64_t n = 0;
  for (int i = 0; i < 32; ++i) n = n * 10 + ((d[2 + i / 2] >> (i % 2 == 0 ? 4 : 0)) & 0x0F);
  return (d[1] & 0x80) ? -n : n;
}

void ExpectString(std::span<const uint8_t> value, const std::string& text) {
  // The value must have room for at least one byte past the text, and every byte after the text
  // must be zero.
  ASSERT_GE(value.size(), text.size() + 1);
  EXPECT_EQ(std::string(value.begin(), value.begin() + text.size()), text);
  for (size_t i = text.size(); i < value.size(); ++i) ASSERT_EQ(value[i], 0) << i;
}

// Parameters: version code, whether the table is encrypted, and BLOB block size.
class LegacyRoundTrip : public ::testing::TestWithParam<std::tuple<int, bool, uint32_t>> {};

TEST_P(LegacyRoundTrip, WriterFilesReadBackThroughTheReaders) {
  const uint8_t version = static_cast<uint8_t>(std::get<0>(GetParam()));
  const bool encrypted = std::get<1>(GetParam());
  const uint32_t blockSize = std::get<2>(GetParam());
  const LegacyTableSpec spec = AllTypesTable(version, encrypted, blockSize);
  const LegacyTableFiles files = legacy_writer::BuildLegacyTable(spec);

  // Header.
  TLegacyMemorySource data(files.Data, "customers");
  EXPECT_EQ(PeekTableVersion(files.Data), version);
  const LegacyTableHeader h = ReadLegacyTableHeader(data, kLegacyHeaderSeeds);
  EXPECT_EQ(h.ChangeCount, 77u);
  EXPECT_EQ(h.BlobBlockSize, blockSize);
  EXPECT_EQ(h.TableVersion, version);
  // RecordCount counts deleted records too. The next record number is one past the last record
  // written.
  EXPECT_EQ(h.NextRecordNo, 31u);
  EXPECT_EQ(h.RecordCount(), 30u);
  EXPECT_EQ(h.FirstFreeRecord, 28u);  // the last deleted record heads the chain
  // The autoincrement "No" holds 1 to 30, so 30 is the last value handed out.
  EXPECT_EQ(h.LastAutoInc, 30u);
  EXPECT_EQ(h.RecordSize, files.RecordSize);
  EXPECT_EQ(h.FieldCount, 20);
  EXPECT_EQ(h.BlobFieldCount, 2);
  EXPECT_EQ(GetDouble(h.LastUpdated, 0), 39000.5);
  EXPECT_EQ(h.Description, "Customers of the north office");
  EXPECT_EQ(h.IsEncrypted(), encrypted);
  EXPECT_EQ(h.Password, encrypted ? "Tajne#15" : "");
  // SortID 1 goes above the 16-bit LanguageID: (1 << 16) | 0x0415 = 0x10415.
  EXPECT_EQ(h.LocaleID(), 0x10415u);
  EXPECT_EQ(h.UserMajorVersion, 3);
  EXPECT_EQ(h.UserMinorVersion, 14);
  // Only version codes 4 and 5 store the last BLOB identifier; the others read 0.
  EXPECT_EQ(h.LastBlobID, version >= 4 ? files.LastBlobID : 0u);

  // Field definitions.
  const std::vector<LegacyFieldDefinition> fields =
      ReadLegacyFieldDefinitions(data, h, kLegacyDataSeeds);
  ASSERT_EQ(fields.size(), spec.Fields.size());
  for (size_t i = 0; i < fields.size(); ++i) {
    SCOPED_TRACE(spec.Fields[i].Name);
    EXPECT_EQ(fields[i].FieldNo, i + 1);
    EXPECT_EQ(fields[i].Name, spec.Fields[i].Name);
    EXPECT_EQ(fields[i].FieldType, spec.Fields[i].Type);
    EXPECT_EQ(fields[i].SubType, spec.Fields[i].SubType);
    EXPECT_EQ(fields[i].DeclaredSize, spec.Fields[i].Size);
    EXPECT_EQ(fields[i].Scale, spec.Fields[i].Scale);
    EXPECT_EQ(fields[i].Offset, files.FieldOffsets[i]);
  }
  EXPECT_EQ(fields[0].Description, "Customer name");
  EXPECT_EQ(fields[0].Required, 1);
  EXPECT_EQ(fields[0].CharCase, version >= 4 ? 2 : 0);
  // The BCD field declared with 3 places is read as 2 places in family A and keeps 3 in family B.
  EXPECT_EQ(fields[13].ConvertedBcdPlaces, LegacyFamilyOf(version) == TLegacyFamily::lfA ? 2 : 3);
  EXPECT_EQ(fields[8].MinText, "-100");
  EXPECT_EQ(fields[8].MaxText, "100");
  EXPECT_EQ(fields[9].DefaultText, "42");

  // Records and BLOB values.
  std::optional<TLegacyMemorySource> blobSource;
  std::optional<TLegacyBlobFileReader> blobs;
  blobSource.emplace(files.Blob, "customers");
  blobs.emplace(*blobSource, version, h.BlobBlockSize, h.IsEncrypted(), kLegacyDataSeeds);
  EXPECT_EQ(blobs->BlockCount(), files.BlobBlockCount);
  EXPECT_EQ(blobs->FirstFreeBlockNo(), static_cast<int32_t>(files.FirstFreeBlobBlock));

  TLegacyRecordReader reader(data, h, kLegacyDataSeeds);
  // Checks that the whole record area is present before any record is read.
  reader.CheckRecordArea();
  Bytes image;
  for (uint32_t r = 1; r <= reader.RecordCount(); ++r) {
    SCOPED_TRACE(r);
    const LegacyRecordSpec& want = spec.Records[r - 1];
    reader.Read(r, image);
    const LegacyRecord rec(image, fields, version);
    EXPECT_EQ(rec.IsDeleted(), want.Deleted);
    EXPECT_EQ(rec.RecordID(), want.RecordID);
    if (r == 14) {
      // Record 14's free link names record 7, the deleted record before it. Together with
      // FirstFreeRecord 28, this gives the chain 28, 21, 14, 7.
      EXPECT_EQ(rec.FreeLink(), 7u);
    }
    for (size_t i = 0; i < fields.size(); ++i) {
      SCOPED_TRACE(fields[i].Name);
      const LegacyValue& v = want.Values[i];
      // A BLOB field of a deleted record, or one with no bytes, is expected to be stored as NULL
      // like a monostate value.
      const bool null = std::holds_alternative<std::monostate>(v) ||
                        (fields[i].IsBlob() && (want.Deleted || std::get<Bytes>(v).empty()));
      // An autoincrement field has no flag, so its stored value is compared even on rows that hold
      // NULLs.
      if (fields[i].IsAutoInc()) {
        EXPECT_TRUE(rec.HasValue(i));
        EXPECT_EQ(rec.AutoIncValue(i), std::get<int64_t>(v));
        continue;
      }
      ASSERT_EQ(rec.HasValue(i), !null);
      if (null) {
        // A NULL field must be all zero bytes, flag included.
        for (uint8_t b : rec.FieldBytes(i)) ASSERT_EQ(b, 0);
        continue;
      }
      const std::span<const uint8_t> value = rec.ValueBytes(i);
      // Type codes are grouped by stored width: strings with a terminator, 4-byte integers, 2-byte
      // integers, doubles, 8-byte integers, BCD, BLOB references, and the rest as raw bytes.
      switch (fields[i].FieldType) {
        case 1:
          ExpectString(value, std::get<std::string>(v));
          break;
        case 2:
        case 6:
        case 10:
          EXPECT_EQ(GetI32(value, 0), std::get<int64_t>(v));
          break;
        case 4:
        case 5:
        case 12:
          EXPECT_EQ(GetU16(value, 0), static_cast<uint16_t>(std::get<int64_t>(v)));
          break;
        case 7:
        case 11:
          EXPECT_EQ(GetDouble(value, 0), std::get<double>(v));
          break;
        case 18:
          EXPECT_EQ(GetI64(value, 0), std::get<int64_t>(v));
          break;
        case 8: {
          const auto& d = std::get<LegacyDecimalValue>(v);
          // Before version code 5, the BCD value is a decimal code that converts to a 4-place
          // money value. Version 5 stores packed digits instead.
          if (version < 5) {
            int64_t money = 0;
            ASSERT_TRUE(LegacyDecimalToMoney(rec.DecimalCode(i), money));
            EXPECT_EQ(money, Money(d));
          } else {
            EXPECT_EQ(value[0], 32);
            // For example, r = 1 stores -1234 at 3 places; -1234 / 10 truncates toward zero to
            // -123 at scale 2.
            EXPECT_EQ(PackedDigits(value), d.Unscaled / 10);  // 3 places at scale 2
          }
          break;
        }
        case 3: {
          const LegacyBlobReference ref = rec.BlobReference(i);
          EXPECT_EQ(ref.HasBlobID, version >= 4);
          if (version >= 4) {
            EXPECT_EQ(ref.BlobID, files.BlobIDs[r - 1][i]);
          }
          // Earlier versions store a byte offset here, so the reference is mapped to a block
          // number before the value is read.
          const uint32_t first = blobs->BlockNoOfReference(ref.FirstBlock);
          EXPECT_EQ(first, files.BlobFirstBlocks[r - 1][i]);
          EXPECT_EQ(blobs->ReadValue(first), std::get<Bytes>(v));
          break;
        }
        default: {
          // Only the leading bytes are compared, because the field's value bytes may run past the
          // expected bytes.
          const Bytes& want = std::get<Bytes>(v);
          EXPECT_TRUE(std::equal(want.begin(), want.end(), value.begin()));
        }
      }
    }
  }

  // Index header.
  TLegacyMemorySource index(files.Index, "customers");
  const LegacyIndexHeader ih = ReadLegacyIndexHeader(index, version, encrypted, kLegacyDataSeeds);
  EXPECT_EQ(ih.ChangeCount, 77u);
  ASSERT_EQ(ih.SecondaryIndexCount, 2);
  ASSERT_EQ(ih.Definitions.size(), 3u);
  EXPECT_EQ(ih.Definitions[0].Name, "");
  EXPECT_EQ(ih.Definitions[0].Unique, 1);
  EXPECT_EQ(ih.Definitions[0].FieldCount, 1);
  EXPECT_EQ(ih.Definitions[0].FieldNumbers[0], 11);
  EXPECT_EQ(ih.Definitions[0].KeyLength, 5);
  EXPECT_EQ(ih.Definitions[1].Name, "ByName");
  EXPECT_EQ(ih.Definitions[1].CaseInsensitive, 1);
  EXPECT_EQ(ih.Definitions[1].Compression, LegacyFamilyOf(version) == TLegacyFamily::lfA ? 0 : 3);
  EXPECT_EQ(ih.Definitions[1].FieldCount, 2);
  EXPECT_EQ(ih.Definitions[1].FieldNumbers[1], 10);
  // The sum is the key length expected for "Name" (declared size 20) together with "Count" (an
  // integer).
  EXPECT_EQ(ih.Definitions[1].KeyLength, 22 + 5 + 4);
  EXPECT_EQ(ih.Definitions[2].Name, "ByBorn");
  EXPECT_EQ(ih.Definitions[2].Descending, 1);
  EXPECT_EQ(ih.NoPrimaryIndex, 0);
  if (version == 5) {
    EXPECT_EQ(ih.TextFieldCount, 2);
    EXPECT_EQ(ih.TextFieldNumbers[1], 7);
    ASSERT_EQ(ih.SettingsFirstPage, 3u);
    const auto pages =
        ReadLegacySettingsChain(index, ih.SettingsFirstPage, encrypted, kLegacyDataSeeds);
    // The chain runs page 3 then page 1, the order given in text.Pages.
    ASSERT_EQ(pages.size(), 2u);  // 700 stop words need a second page
    EXPECT_EQ(pages[0][0], 4);
    EXPECT_EQ(GetU32(pages[0], kLegacySettingsPageNextLink), 1u);
    EXPECT_EQ(GetU32(pages[1], kLegacySettingsPageNextLink), 0u);
    // The first page holds the stop-word count (700) at byte 13, the length of the first word
    // ("word0", 5) at byte 17, and its text from byte 21.
    EXPECT_EQ(GetU32(pages[0], 13), 700u);
    EXPECT_EQ(GetU32(pages[0], 17), 5u);
    EXPECT_EQ(std::string(pages[0].begin() + 21, pages[0].begin() + 26), "word0");
  } else {
    EXPECT_EQ(ih.TextFieldCount, 0);
    EXPECT_EQ(ih.SettingsFirstPage, 0u);
  }
}

// 6 version codes × 2 encryption settings × 2 block sizes gives 24 cases, named for example
// "v5_encrypted_block512".
INSTANTIATE_TEST_SUITE_P(EveryVersion, LegacyRoundTrip,
                         ::testing::Combine(::testing::Range(0, 6), ::testing::Bool(),
                                            ::testing::Values(100u, 512u)),
                         [](const auto& info) {
                           return "v" + std::to_string(std::get<0>(info.param)) +
                                  (std::get<1>(info.param) ? "_encrypted" : "_plain") + "_block" +
                                  std::to_string(std::get<2>(info.param));
                         });

// The writer's bytes at the places the earlier layout fixes, computed by
// hand: scrambled header texts with plain length bytes, the record after the
// definitions, the autoincrement value without a flag.
TEST(LegacyReader, WriterPutsBytesWhereTheEarlierLayoutSaysAndScramblesThem) {
  LegacyTableSpec spec;
  spec.Version = 1;
  spec.Description = "AB";
  spec.Password = "xy";
  spec.Fields = {LegacyField("N", 6, 29), LegacyField("S", 1, 0, 3)};
  spec.HasPrimaryIndex = false;
  LegacyRecordSpec rec;
  rec.Values = {LegacyValue{int64_t{0x01020304}}, LegacyValue{std::string("ab")}};
  spec.Records = {rec};
  const LegacyTableFiles f = legacy_writer::BuildLegacyTable(spec);
  // A 127-byte header, two 265-byte field definitions, and one 18-byte record.
  ASSERT_EQ(f.Data.size(), 127u + 2 * 265 + 18);
  EXPECT_EQ(f.Data[8], 1);
  EXPECT_EQ(f.Data[35], 2);                  // length byte plain
  // Byte k of a header text is XORed with the first seed plus k and the second seed minus k, each
  // modulo 256.
  EXPECT_EQ(f.Data[36], 'A' ^ 0x37 ^ 0xC8);  // seeds 0x37, 0xC8
  EXPECT_EQ(f.Data[37], 'B' ^ 0x38 ^ 0xC7);  // then 0x38, 0xC7
  EXPECT_EQ(f.Data[86], 1);
  EXPECT_EQ(f.Data[87], 2);
  EXPECT_EQ(f.Data[88], 'x' ^ 0x37 ^ 0xC8);
  EXPECT_EQ(GetU16(f.Data, 21), 18);  // 9 + 4 + (1 + 3 + 1)
  EXPECT_EQ(GetU16(f.Data, 23), 2);
  // Field definitions scrambled as one run from the data seeds 0x5E, 0xA3.
  EXPECT_EQ(f.Data[127], 1 ^ 0x5E ^ 0xA3);
  const size_t second = 127 + 265;  // byte 265 of the run: seeds advanced 265 times
  // 0x5E + 265 = 359, which truncates to 0x67. 0xA3 - 265 = -102, which truncates to 0x9A. So the
  // byte is 2 ^ 0x67 ^ 0x9A.
  EXPECT_EQ(f.Data[second], static_cast<uint8_t>(2 ^ static_cast<uint8_t>(0x5E + 265) ^
                                                 static_cast<uint8_t>(0xA3 - 265)));
  // The record, unscrambled: status, link, id 1, the bare autoincrement.
  Bytes record(f.Data.end() - 18, f.Data.end());
  // Each byte is only XORed with the seeds, so scrambling the scrambled record again restores the
  // plain bytes.
  LegacyScramble(record.data(), 18, kLegacyDataSeeds);
  EXPECT_EQ(GetI32(record, 5), 1);
  // The 4-byte autoincrement value starts right after the 9-byte record header, with no flag
  // before it.
  EXPECT_EQ(GetU32(record, 9), 0x01020304u);
  EXPECT_EQ(record[13], 1);
  // After the string's flag at byte 13 come its 3 bytes of room plus a terminator: "ab" and two
  // zeros.
  EXPECT_EQ(std::string(record.begin() + 14, record.end()), std::string("ab\0\0", 4));
}

TEST(LegacyReader, TableWithoutPrimaryIndexOrBlobs) {
  // Run once with a version code below 3 and once at or above it, because only from 3 on does the
  // header mark that it has no primary index.
  for (uint8_t version : {uint8_t{1}, uint8_t{4}}) {
    LegacyTableSpec spec;
    spec.Version = version;
    spec.Fields = {LegacyField("A", 6), LegacyField("B", 1, 0, 8)};
    spec.HasPrimaryIndex = false;
    LegacyIndexSpec byB;
    byB.Name = "ByB";
    byB.Fields = {2};
    spec.Indexes = {byB};
    const LegacyTableFiles files = legacy_writer::BuildLegacyTable(spec);
    // With no BLOB field the writer gives an empty BLOB file.
    EXPECT_TRUE(files.Blob.empty());
    TLegacyMemorySource data(files.Data);
    const LegacyTableHeader h = ReadLegacyTableHeader(data, kLegacyHeaderSeeds);
    EXPECT_EQ(h.BlobFieldCount, 0);
    EXPECT_EQ(h.RecordCount(), 0u);
    TLegacyMemorySource index(files.Index);
    const LegacyIndexHeader ih = ReadLegacyIndexHeader(index, version, false, kLegacyDataSeeds);
    EXPECT_EQ(ih.NoPrimaryIndex, version >= 3 ? 1 : 0);
    ASSERT_EQ(ih.Definitions.size(), 2u);
    // The primary slot still takes the first definition, holding field number 65535.
    EXPECT_EQ(ih.Definitions[0].FieldNumbers[0], 65535);
    EXPECT_EQ(ih.Definitions[1].Name, "ByB");
    EXPECT_EQ(ih.Definitions[1].KeyLength, 10 + 4);
  }
}

// 1.04 kept the scramble length of the field definitions in 16 bits: with
// 248 fields (65720 bytes) only the first 184 bytes are scrambled.
TEST(LegacyReader, FieldDefinitionsOf104UnscrambleOnlyTheLowSixteenBits) {
  // 248 definitions × 265 bytes = 65720 bytes. Kept in 16 bits, that is 65720 - 65536 = 184.
  LegacyTableSpec spec;
  spec.Version = 2;
  for (int i = 0; i < 248; ++i) spec.Fields.push_back(LegacyField("F" + std::to_string(i + 1), 5));
  spec.HasPrimaryIndex = false;
  LegacyTableSpec plain = spec;
  spec.Password = "pw";
  const LegacyTableFiles enc = legacy_writer::BuildLegacyTable(spec);
  const LegacyTableFiles clear = legacy_writer::BuildLegacyTable(plain);
  EXPECT_EQ(LegacyFieldDefinitionsScrambleLength(2, 248), 184u);
  // Past the first 184 bytes the definition area is stored plainly.
  ASSERT_EQ(enc.Data.size(), clear.Data.size());
  EXPECT_FALSE(
      std::equal(enc.Data.begin() + 127, enc.Data.begin() + 127 + 184, clear.Data.begin() + 127));
  EXPECT_TRUE(
      std::equal(enc.Data.begin() + 127 + 184, enc.Data.end(), clear.Data.begin() + 127 + 184));

  TLegacyMemorySource data(enc.Data);
  const LegacyTableHeader h = ReadLegacyTableHeader(data, kLegacyHeaderSeeds);
  const auto fields = ReadLegacyFieldDefinitions(data, h, kLegacyDataSeeds);
  ASSERT_EQ(fields.size(), 248u);
  EXPECT_EQ(fields[0].Name, "F1");
  EXPECT_EQ(fields[247].Name, "F248");
  // The 9-byte record header is followed by 247 three-byte fields (flag plus 2 bytes) before field
  // 248.
  EXPECT_EQ(fields[247].Offset, 9 + 247 * 3);
  // Read as 2.00 would (full length), the same bytes give garbage.
  std::vector<uint8_t> area(enc.Data.begin() + 127, enc.Data.begin() + 127 + 248 * 265);
  // Unscrambling the full length also XORs the bytes that were stored plainly, so the last
  // definition comes out wrong.
  LegacyUnscramble(area, 248 * 265, kLegacyDataSeeds);
  EXPECT_NE(
      LegacyFieldDefinition::Parse(std::span<const uint8_t>(area).subspan(247 * 265, 265), 2).Name,
      "F248");
}

// Before 3.00 records and block links hold byte offsets into the BLOB file.
TEST(LegacyReader, ByteOffsetLinksBecomeBlockNumbers) {
  LegacyTableSpec spec;
  spec.Version = 4;
  // 100 bytes at 46 per block need 3 blocks: 46 + 46 + 8.
  spec.BlobBlockSize = 64;  // 46 data bytes per block
  spec.Fields = {LegacyField("Data", 3)};
  spec.HasPrimaryIndex = false;
  spec.Records = {LegacyRecordSpec{{LegacyValue{BlobBytes(100, 1)}}},
                  LegacyRecordSpec{{LegacyValue{}}}};
  const LegacyTableFiles files = legacy_writer::BuildLegacyTable(spec);
  // The record holds offset 512 (block 1); the first block links to offset
  // 576 (block 2), which links back to 512.
  EXPECT_EQ(GetI32(files.Data, 127 + 768 + 10), 512);
  // In the BLOB file, block 1 starts at offset 512 and each block takes 64 bytes, so block 2
  // starts at 576. A block's backward link sits at byte 0 and its forward link at byte 4.
  EXPECT_EQ(GetI32(files.Blob, 512 + 4), 576);
  EXPECT_EQ(GetI32(files.Blob, 576 + 0), 512);
  // The end of the block area, 512 + 3 × 64, is kept at byte 13 of the BLOB file.
  EXPECT_EQ(GetI32(files.Blob, 13), 512 + 3 * 64);

  TLegacyMemorySource blob(files.Blob);
  TLegacyBlobFileReader reader(blob, 4, 64, false, kLegacyDataSeeds);
  EXPECT_EQ(reader.BlockCount(), 3u);
  EXPECT_EQ(reader.BlockNoOfReference(512), 1u);
  // A reference of 0 or less maps to block 0, meaning no block.
  EXPECT_EQ(reader.BlockNoOfReference(0), 0u);
  EXPECT_EQ(reader.BlockNoOfReference(-5), 0u);
  const LegacyBlobBlock b1 = reader.ReadBlock(1);
  EXPECT_EQ(b1.PrevBlock, 0);
  EXPECT_EQ(b1.NextBlock, 2);
  EXPECT_EQ(GetU32(b1.Image, 4), 2u);  // the image carries the block number
  EXPECT_EQ(b1.StoredLength, 100u);
  EXPECT_EQ(b1.UsedBytes, 46);
  const LegacyBlobBlock b3 = reader.ReadBlock(3);
  EXPECT_EQ(b3.PrevBlock, 2);
  EXPECT_EQ(b3.NextBlock, 0);
  EXPECT_EQ(b3.UsedBytes, 8);
  EXPECT_EQ(reader.ReadValue(1), BlobBytes(100, 1));
}

TEST(LegacyReader, EmptyBlobFileHasNoBlocks) {
  for (uint8_t version : {uint8_t{2}, uint8_t{5}}) {
    LegacyTableSpec spec;
    spec.Version = version;
    spec.Fields = {LegacyField("Data", 3)};
    spec.HasPrimaryIndex = false;
    const LegacyTableFiles files = legacy_writer::BuildLegacyTable(spec);
    // A BLOB file that holds no values is only its 512-byte start.
    ASSERT_EQ(files.Blob.size(), 512u);
    TLegacyMemorySource blob(files.Blob);
    TLegacyBlobFileReader reader(blob, version, 512, false, kLegacyDataSeeds);
    EXPECT_EQ(reader.BlockCount(), 0u);
    EXPECT_EQ(reader.FirstFreeBlockNo(), 0);
    // An end of 0 or less means no blocks as well.
    Bytes zeroEnd = files.Blob;
    // The end at byte 13 is set to 0 for version code 5 and to -1 for 2. Both must still give no
    // blocks.
    PutI32(zeroEnd, 13, version == 5 ? 0 : -1);
    TLegacyMemorySource zero(zeroEnd);
    EXPECT_EQ(TLegacyBlobFileReader(zero, version, 512, false, kLegacyDataSeeds).BlockCount(), 0u);
  }
}

}  // namespace
}  // namespace zeprim
