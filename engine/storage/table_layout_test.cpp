// Headers, descriptors and index definitions written through the layout
// classes are checked byte by byte against offsets and widths taken from
// the file format tables, not against the same constants.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/storage/blob_file_layout.h"
#include "engine/storage/data_file_layout.h"
#include "engine/storage/index_file_layout.h"
#include "support/small_helpers.h"

namespace zeprim {
namespace {

// One expected value in an image: a name for failure messages, the byte range it occupies, and the
// integer expected there.
struct TFieldCase {
  const char* Name;
  size_t Offset;
  size_t Width;
  uint64_t Value;  // little-endian integer written at Offset over Width bytes
};

// Builds the value from the highest byte down, so bytes 44 33 22 11 at width 4 give 0x11223344.
// Widths above 8 do not fit the 64-bit result, so longer fields are checked byte by byte.
uint64_t ReadLE(std::span<const uint8_t> image, size_t offset, size_t width) {
  uint64_t v = 0;
  for (size_t i = width; i > 0; --i) v = (v << 8) | image[offset + i - 1];
  return v;
}

// Every byte outside the listed ranges must be zero.
void ExpectOnlyListed(std::span<const uint8_t> image,
                      const std::vector<std::pair<size_t, size_t>>& ranges) {
  // Ranges are half-open: byte i counts as listed when off <= i < off + width. Each stray byte
  // fails on its own, with its index.
  for (size_t i = 0; i < image.size(); ++i) {
    bool listed = false;
    for (auto [off, width] : ranges) listed = listed || (i >= off && i < off + width);
    if (!listed) {
      EXPECT_EQ(image[i], 0) << "stray byte at " << i;
    }
  }
}

// Every value gets a distinct byte pattern, so a value at a wrong offset or width shows up either
// as a mismatch or as a stray nonzero byte.
TEST(TableLayoutTest, DataHeaderFieldsLandAtTheirOffsets) {
  TDataHeader h;
  h.SetChangeCount(0x11223344);
  h.SetTableVersion(6);
  std::array<uint8_t, 16> sig;
  for (int i = 0; i < 16; ++i) sig[i] = static_cast<uint8_t>(0xA0 + i);
  h.SetSignature(sig);
  h.SetFirstFreeRecord(0x01020304);
  h.SetNextRecordNo(0x05060708);
  h.SetLastRecordID(-2);
  h.SetLastAutoInc(0x0A0B0C0D);
  h.SetRecordCount(0x0E0F1011);
  h.SetRecordSize(0x1213);
  h.SetFieldCount(0x1415);
  h.SetBlobFieldCount(0x1617);
  h.SetBlobBlockSize(0x18191A1B);
  h.SetLastBlobID(0x1C1D1E1F);
  h.SetIndexPageSize(0x20212223);
  h.SetLastUpdated(693594.5 + 1.0);  // stored as 1.5
  h.SetDescription("orders");
  h.SetEncrypted(true);
  std::array<uint8_t, 16> check;
  check.fill(0x5A);
  h.SetPasswordCheck(check);
  h.SetLocaleID(0x24252627);
  h.SetUserMajorVersion(0x2829);
  h.SetUserMinorVersion(0x2A2B);
  h.SetModifiedMark(true);

  // LastRecordID -2 reads back as 0xFFFFFFFE because ReadLE returns the raw unsigned bytes.
  // 0x3FF8000000000000 is the IEEE 754 bit pattern of the double 1.5.
  const TFieldCase cases[] = {
      {"ChangeCount", 0, 4, 0x11223344},
      {"TableVersion", 8, 1, 6},
      {"FirstFreeRecord", 25, 4, 0x01020304},
      {"NextRecordNo", 29, 4, 0x05060708},
      {"LastRecordID", 33, 4, 0xFFFFFFFE},
      {"LastAutoInc", 37, 4, 0x0A0B0C0D},
      {"RecordCount", 41, 4, 0x0E0F1011},
      {"RecordSize", 45, 2, 0x1213},
      {"FieldCount", 47, 2, 0x1415},
      {"BlobFieldCount", 49, 2, 0x1617},
      {"BlobBlockSize", 51, 4, 0x18191A1B},
      {"LastBlobID", 55, 4, 0x1C1D1E1F},
      {"IndexPageSize", 59, 4, 0x20212223},
      {"LastUpdated", 63, 8, 0x3FF8000000000000ull},
      {"Encrypted", 172, 1, 1},
      {"LocaleID", 189, 4, 0x24252627},
      {"UserMajorVersion", 193, 2, 0x2829},
      {"UserMinorVersion", 195, 2, 0x2A2B},
      {"modified mark", 197, 1, 1},
  };
  auto img = h.Image();
  ASSERT_EQ(img.size(), 512u);
  std::vector<std::pair<size_t, size_t>> ranges;
  for (const TFieldCase& c : cases) {
    EXPECT_EQ(ReadLE(img, c.Offset, c.Width), c.Value) << c.Name;
    ranges.push_back({c.Offset, c.Width});
  }
  // The 16-byte signature and password check are wider than ReadLE can return, so they are
  // compared one byte at a time.
  for (int i = 0; i < 16; ++i) EXPECT_EQ(img[9 + i], 0xA0 + i);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(img[173 + i], 0x5A);
  // The description is a short string: the length byte 6 at 71, then the text at 72. The range
  // {71, 7} covers only those bytes, so the rest of its room must stay zero.
  EXPECT_EQ(img[71], 6);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&img[72]), 6), "orders");
  ranges.push_back({9, 16});
  ranges.push_back({173, 16});
  ranges.push_back({71, 7});
  ExpectOnlyListed(img, ranges);

  // Reading a copy of the image gives the same values back.
  TDataHeader r;
  // Decoding a raw copy checks the getters against the same bytes. LastUpdated comes back as the
  // stored 1.5 plus 693594.
  std::copy(img.begin(), img.end(), r.Image().begin());
  EXPECT_EQ(r.LastRecordID(), -2);
  EXPECT_DOUBLE_EQ(r.LastUpdated(), 693595.5);
  EXPECT_EQ(r.Description(), "orders");
  EXPECT_EQ(r.IndexPageSize(), 0x20212223u);
}

// Each short string shows as a length byte plus its text: name at 2/3, description at 63/64, min
// at 176/177, max at 277/278 and default at 378/379.
TEST(TableLayoutTest, FieldDescriptorFieldsLandAtTheirOffsets) {
  TFieldDescriptor f;
  f.SetFieldNo(0x0102);
  f.SetName("Amount");
  f.SetDescription("d");
  f.SetDataType(8);
  f.SetSubType(0x33);
  f.SetDeclaredSize(0x0405);
  f.SetScale(2);
  f.SetPhysicalSize(34);
  f.SetScaleCopy(2);
  f.SetOffset(0x0607);
  f.SetRequired(true);
  f.SetCharCase(2);
  f.SetMinValue("1");
  f.SetMaxValue("99");
  f.SetDefaultValue("5");
  f.SetCompression(9);
  f.SetCalculated(true);
  // The max "99" read as two little-endian bytes is 0x3939, since both bytes are '9'.
  const TFieldCase cases[] = {
      {"number", 0, 2, 0x0102},   {"name length", 2, 1, 6},      {"description length", 63, 1, 1},
      {"type", 164, 1, 8},        {"subtype", 165, 1, 0x33},     {"declared size", 166, 2, 0x0405},
      {"scale", 168, 1, 2},       {"physical size", 169, 2, 34}, {"scale copy", 171, 1, 2},
      {"offset", 172, 2, 0x0607}, {"required", 174, 1, 1},       {"case", 175, 1, 2},
      {"min length", 176, 1, 1},  {"min", 177, 1, '1'},          {"max length", 277, 1, 2},
      {"max", 278, 2, 0x3939},    {"default length", 378, 1, 1}, {"default", 379, 1, '5'},
      {"compression", 479, 1, 9}, {"calculated", 480, 1, 1},     {"description", 64, 1, 'd'},
  };
  auto img = f.Image();
  ASSERT_EQ(img.size(), 768u);
  // The six name characters at 3 are listed here and compared as text below.
  std::vector<std::pair<size_t, size_t>> ranges = {{3, 6}};
  for (const TFieldCase& c : cases) {
    EXPECT_EQ(ReadLE(img, c.Offset, c.Width), c.Value) << c.Name;
    ranges.push_back({c.Offset, c.Width});
  }
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&img[3]), 6), "Amount");
  ExpectOnlyListed(img, ranges);
}

// The name's room is 60: length at 2 and text at 3 through 62. A cut name therefore stops just
// short of the description's length byte at 63.
TEST(TableLayoutTest, ShortStringsAreCutToTheirRoomAndOverlongLengthsIgnored) {
  TFieldDescriptor f;
  f.SetName(std::string(70, 'x'));
  EXPECT_EQ(f.Image()[2], 60);
  EXPECT_EQ(f.Image()[63], 0);  // the description's length byte is untouched
  f.Image()[2] = 200;           // damaged length
  EXPECT_EQ(f.Name().size(), 60u);
}

// Records start with 25 bytes before the first field. Each field takes one leading byte and then
// its width: 25 + 1 + 4 = 30, rounded up to a multiple of 8, gives 32.
TEST(TableLayoutTest, OneIntegerFieldMakesA32ByteRecordWithTheValueAt26) {
  std::vector<TFieldDescriptor> fields(1);
  fields[0].SetDataType(6);
  uint32_t size = LayoutFields(fields);
  EXPECT_EQ(size, 32u);
  EXPECT_EQ(fields[0].Offset(), 25);
  EXPECT_EQ(fields[0].PhysicalSize(), 4);
}

// A string of declared size 10 takes 11 bytes, or 21 with subtype 32. Types 9 and 15 take their
// declared size as it stands.
TEST(TableLayoutTest, WidthsFollowTheTypeRuleAndCalculatedFieldsTakeNoRoom) {
  struct {
    uint8_t type, subtype;
    uint16_t declared, width;
  } cases[] = {{1, 0, 10, 11}, {1, 32, 10, 21}, {1, 50, 38, 39}, {2, 0, 0, 4},
               {3, 22, 0, 8},  {4, 0, 0, 2},    {5, 0, 0, 2},    {6, 29, 0, 4},
               {7, 21, 0, 8},  {8, 0, 0, 34},   {9, 0, 7, 7},    {10, 0, 0, 4},
               {11, 0, 0, 8},  {12, 0, 0, 2},   {15, 0, 9, 9},   {18, 0, 0, 8}};
  for (auto c : cases) EXPECT_EQ(StorageValueWidth(c.type, c.subtype, c.declared), c.width);
  std::vector<TFieldDescriptor> fields(3);
  fields[0].SetDataType(6);
  fields[1].SetDataType(7);
  fields[1].SetCalculated(true);
  fields[2].SetDataType(5);
  // The calculated field adds nothing, so the third field follows the first at 25 + 5 = 30.
  EXPECT_EQ(LayoutFields(fields), 40u);  // 25 + 5 + 3 = 33 -> 40
  EXPECT_EQ(fields[2].Offset(), 30);
}

// Root pages start at 34 with 4 bytes each, so root 31 is at 34 + 124. The data roots start at 162
// = 34 + 32 * 4, and the modified mark at 290 = 162 + 32 * 4 follows them.
TEST(TableLayoutTest, IndexHeaderAndDefinitionOffsets) {
  TIndexHeader h;
  h.SetChangeCount(7);
  h.SetTableVersion(6);
  h.SetFirstFreePage(0x0A0B0C0D);
  h.SetNextPageNo(0x01020304);
  h.SetSecondaryIndexCount(30);
  h.SetRootPage(0, 0x11);
  h.SetRootPage(31, 0x22);
  h.SetDataRootPage(31, 0x33);
  h.SetModifiedMark(true);
  const TFieldCase hc[] = {{"ChangeCount", 0, 4, 7},
                           {"version", 8, 1, 6},
                           {"FirstFreePage", 25, 4, 0x0A0B0C0D},
                           {"NextPageNo", 29, 4, 0x01020304},
                           {"secondary count", 33, 1, 30},
                           {"root 0", 34, 4, 0x11},
                           {"root 31", 34 + 124, 4, 0x22},
                           {"data root 31", 162 + 124, 4, 0x33},
                           {"modified mark", 290, 1, 1}};
  std::vector<std::pair<size_t, size_t>> ranges;
  for (const TFieldCase& c : hc) {
    EXPECT_EQ(ReadLE(h.Image(), c.Offset, c.Width), c.Value) << c.Name;
    ranges.push_back({c.Offset, c.Width});
  }
  ExpectOnlyListed(h.Image(), ranges);

  // Per-field descending flags start at 131, so field 128's flag is at 131 + 127 = 258. Field
  // numbers start at 259 with two bytes each, so field 128 is at 259 + 254 = 513.
  TIndexDefinition d;
  d.SetName("ByName");
  d.SetKeyLength(0x0102);
  d.SetDescending(true);
  d.SetCaseInsensitive(true);
  d.SetUnique(true);
  d.SetCompression(icFull);
  d.SetFieldCount(128);
  d.SetFieldDescending(127, true);
  d.SetFieldNumber(0, 0xFFFF);
  d.SetFieldNumber(127, 0x0304);
  d.SetTextIndex(true);
  // icFull is stored as 3.
  const TFieldCase dc[] = {{"name length", 0, 1, 6},     {"KeyLength", 61, 2, 0x0102},
                           {"descending", 126, 1, 1},    {"case-insensitive", 127, 1, 1},
                           {"unique", 128, 1, 1},        {"compression", 129, 1, 3},
                           {"field count", 130, 1, 128}, {"field 128 descending", 258, 1, 1},
                           {"field 1", 259, 2, 0xFFFF},  {"field 128", 513, 2, 0x0304},
                           {"text flag", 515, 1, 1}};
  ranges = {{1, 6}};
  for (const TFieldCase& c : dc) {
    EXPECT_EQ(ReadLE(d.Image(), c.Offset, c.Width), c.Value) << c.Name;
    ranges.push_back({c.Offset, c.Width});
  }
  ExpectOnlyListed(d.Image(), ranges);
  EXPECT_EQ(kIndexFileHeaderSize, 25088u);

  // The record ID index names field 65535, the same 0xFFFF written as field 1 above.
  TIndexDefinition rid = TIndexDefinition::RecordIDIndex();
  EXPECT_EQ(rid.KeyLength(), 5);
  EXPECT_TRUE(rid.Unique());
  EXPECT_EQ(rid.FieldCount(), 1);
  EXPECT_EQ(rid.FieldNumber(0), 65535);
  EXPECT_EQ(rid.Name(), "");
}

// The modified mark sits right after NextBlockNo. An 18-byte block header leaves 64 - 18 = 46 data
// bytes in a 64-byte block.
TEST(TableLayoutTest, BlobHeaderOffsets) {
  TBlobHeader h;
  h.SetChangeCount(3);
  h.SetTableVersion(6);
  h.SetFirstFreeBlock(0x01020304);
  h.SetNextBlockNo(0x05060708);
  h.SetModifiedMark(true);
  const TFieldCase c[] = {{"ChangeCount", 0, 4, 3},
                          {"version", 8, 1, 6},
                          {"FirstFreeBlock", 25, 4, 0x01020304},
                          {"NextBlockNo", 29, 4, 0x05060708},
                          {"modified mark", 33, 1, 1}};
  std::vector<std::pair<size_t, size_t>> ranges;
  for (const TFieldCase& x : c) {
    EXPECT_EQ(ReadLE(h.Image(), x.Offset, x.Width), x.Value) << x.Name;
    ranges.push_back({x.Offset, x.Width});
  }
  ExpectOnlyListed(h.Image(), ranges);
  EXPECT_EQ(blob_block::kHeaderSize, 18u);
}

// After 2147483647, the largest 32-bit signed value, the next ID is 1 rather than an overflow. 0
// also yields 1.
TEST(TableLayoutTest, NextIDWrapsToOne) {
  EXPECT_EQ(NextID(0), 1);
  EXPECT_EQ(NextID(41), 42);
  EXPECT_EQ(NextID(2147483647), 1);
}

}  // namespace
}  // namespace zeprim
