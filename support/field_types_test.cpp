// Field widths, value encodings, key forms, text forms, value storage,
// constraints, definition checks and the component type mapping.

#include "support/field_types.h"

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "engine/errors/engine_error.h"
#include "platform/convert_error.h"
#include "platform/date_time.h"
#include "support/byte_order.h"
#include "support/field_checks.h"
#include "support/field_component_map.h"
#include "support/field_key.h"
#include "support/field_text.h"
#include "support/field_value.h"

namespace zeprim {
namespace {

// Builds a definition from type, subtype, size and scale and normalises it; FieldNo and Offset
// stay unset, so a test places the field through Layout, DefinitionCode or by setting Offset
// itself.
TFieldDefinition Field(const char* name, uint8_t type, uint8_t subType = 0, uint16_t size = 0,
                       uint8_t scale = 0) {
  TFieldDefinition d;
  d.Name = name;
  d.DataType = type;
  d.SubType = subType;
  d.Size = size;
  d.Scale = scale;
  NormaliseFieldDefinition(d);
  return d;
}

// Lays fields out one after another from offset 25, as the data file does.
std::vector<uint8_t> Layout(std::vector<TFieldDefinition>& defs) {
  uint16_t offset = 25;
  uint16_t no = 1;
  for (auto& d : defs) {
    // Numbers the fields from 1 in list order.
    d.FieldNo = no++;
    d.Offset = offset;
    // A field takes one flag byte plus its PhysicalSize, so a 4-byte integer placed at 25 moves
    // the next offset to 30.
    offset = static_cast<uint16_t>(offset + d.PhysicalSize + 1);
  }
  // Rounds the record up to a multiple of 8 and zero-fills it, so every field starts NULL: an end
  // of 30 gives (30 + 7) / 8 * 8 = 32 bytes.
  return std::vector<uint8_t>((offset + 7) / 8 * 8, 0);
}

// Builds a byte string that may hold zeros, which a string literal would cut at the first zero.
std::string Bytes(std::initializer_list<uint8_t> b) { return std::string(b.begin(), b.end()); }

// Renders bytes as upper-case hex pairs joined by single spaces, e.g. {0x12, 0x34} gives "12 34";
// an empty span gives an empty string.
std::string Hex(std::span<const uint8_t> b) {
  static const char* digits = "0123456789ABCDEF";
  std::string s;
  for (uint8_t x : b) {
    if (!s.empty()) s += ' ';
    s += digits[x >> 4];
    s += digits[x & 15];
  }
  return s;
}

TEST(FieldWidthTest, TypeTable) {
  struct Case {
    uint8_t type, sub;
    uint16_t size;
    uint32_t width;
  } cases[] = {{1, 0, 10, 11}, {1, 31, 10, 11}, {1, 32, 10, 21}, {1, 50, 38, 39}, {2, 0, 0, 4},
               {3, 22, 0, 8},  {4, 0, 0, 2},    {5, 0, 0, 2},    {6, 29, 0, 4},   {7, 21, 0, 8},
               {8, 0, 0, 34},  {8, 0, 20, 34},  {9, 0, 7, 7},    {10, 0, 0, 4},   {11, 0, 0, 8},
               {12, 0, 0, 2},  {15, 0, 9, 9},   {18, 0, 0, 8},   {99, 0, 5, 5}};
  // Each row is type, subtype, declared size and expected value width. A plain or fixed-char
  // string of size 10 takes 11 bytes, subtype 32 takes 21 (two bytes a character plus one),
  // decimals take 34 whatever their size, and the unknown type 99 takes its declared size.
  for (const Case& c : cases)
    EXPECT_EQ(FieldValueWidth(c.type, c.sub, c.size), c.width) << int(c.type);
  EXPECT_EQ(FieldTypeName(1, 31), "CHAR");
  EXPECT_EQ(FieldTypeName(7, 21), "MONEY");
  // A type without a name yields an empty string rather than an error.
  EXPECT_EQ(FieldTypeName(13, 0), "");
}

// The record width of every type in every table version: the widths the
// data file, the upgrade and the earlier-format writer each computed before
// they shared the rule.
TEST(FieldWidthTest, RecordWidthsOfEveryTypeInEveryVersion) {
  struct Case {
    uint8_t type, sub;
    uint16_t size;
    uint32_t byVersion[7];  // versions 0 to 6, null flag included
  } cases[] = {
      {kFieldTypeString, kSubTypeNone, 10, {12, 12, 12, 12, 12, 12, 12}},
      {kFieldTypeString, kSubTypeFixedChar, 10, {12, 12, 12, 12, 12, 12, 12}},
      {kFieldTypeString, kSubTypeWideChar, 10, {22, 22, 22, 22, 22, 22, 22}},
      {kFieldTypeString, kSubTypeWideChar, 256, {514, 514, 514, 514, 514, 514, 514}},
      {kFieldTypeString, kSubTypeGuid, 38, {40, 40, 40, 40, 40, 40, 40}},
      {kFieldTypeDate, kSubTypeNone, 0, {5, 5, 5, 5, 5, 5, 5}},
      {kFieldTypeBlob, kSubTypeNone, 0, {5, 5, 5, 5, 9, 9, 9}},
      {kFieldTypeBlob, kSubTypeMemo, 0, {5, 5, 5, 5, 9, 9, 9}},
      {kFieldTypeBlob, kSubTypeGraphic, 0, {5, 5, 5, 5, 9, 9, 9}},
      {kFieldTypeBoolean, kSubTypeNone, 0, {3, 3, 3, 3, 3, 3, 3}},
      {kFieldTypeSmallInt, kSubTypeNone, 0, {3, 3, 3, 3, 3, 3, 3}},
      {kFieldTypeInteger, kSubTypeNone, 0, {5, 5, 5, 5, 5, 5, 5}},
      {kFieldTypeInteger, kSubTypeAutoInc, 0, {4, 4, 4, 4, 4, 4, 5}},
      {kFieldTypeFloat, kSubTypeNone, 0, {9, 9, 9, 9, 9, 9, 9}},
      {kFieldTypeFloat, kSubTypeMoney, 0, {9, 9, 9, 9, 9, 9, 9}},
      {kFieldTypeDecimal, kSubTypeNone, 0, {9, 9, 9, 9, 9, 35, 35}},
      {kFieldTypeDecimal, kSubTypeNone, 20, {9, 9, 9, 9, 9, 35, 35}},
      {kFieldTypeBytes, kSubTypeNone, 7, {8, 8, 8, 8, 8, 8, 8}},
      {kFieldTypeTime, kSubTypeNone, 0, {5, 5, 5, 5, 5, 5, 5}},
      {kFieldTypeTimestamp, kSubTypeNone, 0, {9, 9, 9, 9, 9, 9, 9}},
      {kFieldTypeWord, kSubTypeNone, 0, {3, 3, 3, 3, 3, 3, 3}},
      {kFieldTypeVarBytes, kSubTypeNone, 9, {10, 10, 10, 10, 10, 10, 10}},
      {kFieldTypeLargeInt, kSubTypeNone, 0, {9, 9, 9, 9, 9, 9, 9}},
      {99, kSubTypeNone, 5, {6, 6, 6, 6, 6, 6, 6}},  // an unknown type: its declared size
  };
  // Checks each row in versions 0 to 6; the table pins where widths change: BLOBs grow from 5 to 9
  // at version 4, decimals from 9 to 35 at version 5, and auto-increment integers from 4 to 5 at
  // version 6.
  for (const Case& c : cases) {
    for (uint8_t v = 0; v <= 6; ++v)
      EXPECT_EQ(FieldRecordWidth(v, c.type, c.sub, c.size), c.byVersion[v])
          << "type " << int(c.type) << "/" << int(c.sub) << " version " << int(v);
    // In version 6 the record width is the value width plus the one-byte null flag for every row.
    EXPECT_EQ(FieldValueWidth(c.type, c.sub, c.size) + 1, c.byVersion[6]) << int(c.type);
  }
  // Sizes past the 16-bit range are not cut here (the descriptor's field
  // is, where it stores them).
  EXPECT_EQ(FieldValueWidth(kFieldTypeString, kSubTypeWideChar, 40000), 80001u);
  // 65535 characters plus the terminator give 65536, a width that no longer fits in 16 bits.
  EXPECT_EQ(FieldValueWidth(kFieldTypeString, kSubTypeNone, 65535), 65536u);
}

TEST(DateEncodingTest, DayNumbersAndTimestamps) {
  // Day numbers count 0001-01-01 as day 1; 1899-12-30 is day 693594, the day that time-only values
  // fall on in later tests.
  EXPECT_EQ(DayNumberOfDate(1, 1, 1), 1);
  EXPECT_EQ(DayNumberOfDate(1899, 12, 30), 693594);
  EXPECT_EQ(DayNumberOfDate(2000, 3, 1) - DayNumberOfDate(2000, 2, 28), 2);  // leap century
  // 1900 is not a leap year, so 28 February is followed directly by 1 March.
  EXPECT_EQ(DayNumberOfDate(1900, 3, 1) - DayNumberOfDate(1900, 2, 28), 1);
  // Each day number must survive a round trip through a calendar date; 3652059 is the largest
  // accepted, as the failures below show.
  for (int32_t day : {1, 59, 60, 693594, 730179, 3652059}) {
    int32_t y, m, d;
    ASSERT_TRUE(DateOfDayNumber(day, y, m, d));
    EXPECT_EQ(DayNumberOfDate(y, m, d), day);
  }
  int32_t y, m, d;
  // Day numbers outside 1 to 3652059 have no date and report false.
  EXPECT_FALSE(DateOfDayNumber(0, y, m, d));
  EXPECT_FALSE(DateOfDayNumber(3652060, y, m, d));
  // A timestamp is day * 86400000 + milliseconds, so day 1 at midnight is 86400000.
  EXPECT_EQ(TimestampOf(1, 0), 86400000.0);
  int32_t day, ms;
  EXPECT_TRUE(SplitTimestamp(TimestampOf(693594, 1500), day, ms));
  EXPECT_EQ(day, 693594);
  EXPECT_EQ(ms, 1500);
  // NaN and negative timestamps cannot be split and report false.
  EXPECT_FALSE(SplitTimestamp(std::nan(""), day, ms));
  EXPECT_FALSE(SplitTimestamp(-5.0, day, ms));
}

TEST(DecimalTest, MoneyToDecimalAndBack) {
  auto d = MoneyToDecimal(123400, 2);  // 12.34
  // Byte 0 holds the precision of 32 digits, byte 1 the scale, and the digits are packed two per
  // byte from byte 2 to 17, right-aligned, so 12.34 at scale 2 ends in 0x12 0x34.
  EXPECT_EQ(d[0], 32);
  EXPECT_EQ(d[1], 2);
  EXPECT_EQ(d[16], 0x12);
  EXPECT_EQ(d[17], 0x34);
  // Bytes 18 to 33 hold nothing for this value.
  for (int i = 18; i < 34; ++i) EXPECT_EQ(d[i], 0);
  struct Case {
    TMoney money;
    uint8_t scale;
    TMoney back;
  } cases[] = {{123450, 2, 123400},  // 12.345 -> 12.34: halves to even
               {123550, 2, 123600},  // 12.355 -> 12.36
               {-123450, 2, -123400},
               {5000, 0, 0},  // 0.5 -> 0
               {15000, 0, 20000},
               {123456, 4, 123456},
               {123456, 8, 123456},
               {std::numeric_limits<int64_t>::max(), 4, std::numeric_limits<int64_t>::max()},
               {std::numeric_limits<int64_t>::min(), 4, std::numeric_limits<int64_t>::min()},
               {-1, 2, 0}};
  // Encoding at a scale and decoding back rounds to that scale, halves going to the even digit:
  // 12.345 at scale 2 becomes 12.34, 1.5 at scale 0 becomes 2, and scales of 4 or more keep every
  // money digit, the int64 extremes included.
  for (const Case& c : cases) {
    auto enc = MoneyToDecimal(c.money, c.scale);
    EXPECT_EQ(DecimalToMoney(enc), c.back) << c.money << " scale " << int(c.scale);
  }
  EXPECT_EQ(MoneyToDecimal(-1, 2)[1], 2);  // a value that rounds to zero carries no sign
  // A nonzero negative value sets 0x80 in the scale byte: -1.00 at scale 2 gives 0x82.
  EXPECT_EQ(MoneyToDecimal(-10000, 2)[1], 0x82);
  // 19 digits followed by 28 zeros do not fit in 32 digits.
  EXPECT_THROW(MoneyToDecimal(std::numeric_limits<int64_t>::max(), 32), EConvertError);
  // Scales above 32 are refused outright.
  EXPECT_THROW(MoneyToDecimal(1, 33), EConvertError);
  // At scale 32 a small value still fits and reads back exactly.
  EXPECT_EQ(DecimalToMoney(MoneyToDecimal(1, 32)), 1);
}

TEST(DecimalTest, DamagedValuesAreConversionErrors) {
  // Each damage below starts from a valid 12.34 encoding or a cleared buffer and must raise a
  // conversion error rather than yield a wrong value.
  auto d = MoneyToDecimal(123400, 2);
  auto bad = d;
  bad[17] = 0x3A;  // a digit above 9
  EXPECT_THROW(DecimalToMoney(bad), EConvertError);
  bad = d;
  bad[0] = 40;  // precision above 32
  EXPECT_THROW(DecimalToMoney(bad), EConvertError);
  bad.fill(0);
  bad[0] = 32;
  for (int i = 2; i < 18; ++i) bad[i] = 0x99;  // 32 nines at no places: beyond money
  EXPECT_THROW(DecimalToMoney(bad), EConvertError);
  bad[1] = 60;  // 60 places: the value vanishes, no fault
  EXPECT_EQ(DecimalToMoney(bad), 0);
  std::array<uint8_t, 10> tooShort{};
  // A buffer shorter than the encoding is refused as well.
  EXPECT_THROW(DecimalToMoney(tooShort), EConvertError);
}

TEST(KeyFormTest, IntegersAndFloats) {
  struct Case {
    TFieldDefinition def;
    std::string value;
    const char* key;
  } cases[] = {
      {Field("i", 6), Bytes({0xFF, 0xFF, 0xFF, 0xFF}), "7F FF FF FF"},
      {Field("i", 6), Bytes({0, 0, 0, 0}), "80 00 00 00"},
      {Field("i", 6), Bytes({1, 0, 0, 0}), "80 00 00 01"},
      {Field("s", 5), Bytes({0xFF, 0xFF}), "7F FF"},
      {Field("w", 12), Bytes({0x34, 0x12}), "12 34"},
      {Field("b", 4), Bytes({1, 0}), "00 01"},
      {Field("l", 18), Bytes({0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}),
       "7F FF FF FF FF FF FF FE"},
  };
  // Integer keys are big-endian with the sign bit flipped, so unsigned byte order follows value
  // order: int32 -1 (FF FF FF FF) becomes 7F FF FF FF and 0 becomes 80 00 00 00; words (type 12)
  // and booleans are only byte-swapped.
  for (auto& c : cases) {
    std::vector<uint8_t> key(FieldKeyWidth(c.def));
    FieldKeyForm(
        c.def,
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(c.value.data()), c.value.size()),
        false, 0, key);
    EXPECT_EQ(Hex(key), c.key) << c.def.Name;
  }
  struct FloatCase {
    double value;
    const char* key;
  } floats[] = {{0.0, "80 00 00 00 00 00 00 00"},
                {-0.0, "80 00 00 00 00 00 00 00"},
                {-1.0, "40 0F FF FF FF FF FF FF"},
                {1.0, "BF F0 00 00 00 00 00 00"}};
  // Positive doubles get their sign bit set and negative ones have every bit inverted: 1.0 (3F F0
  // ...) keys as BF F0 ..., -1.0 (BF F0 ...) as 40 0F FF ...; both zeros share the key 80 00 ....
  TFieldDefinition f = Field("f", 7);
  for (auto& c : floats) {
    std::array<uint8_t, 8> v{}, key{};
    PutDouble(v, 0, c.value);
    FieldKeyForm(f, v, false, 0, key);
    EXPECT_EQ(Hex(key), c.key) << c.value;
  }
  // Byte order of the key forms is value order.
  std::vector<double> ordered = {-1e300, -2.5, -1.0, -1e-300, 0.0, 1e-300, 1.0, 2.5, 1e300};
  std::array<uint8_t, 8> prev{};
  // std::array compares lexicographically by byte, so EXPECT_LT checks that each key sorts after
  // the one before, across the sign change and the tiny and huge magnitudes.
  for (size_t i = 0; i < ordered.size(); ++i) {
    std::array<uint8_t, 8> v{}, key{};
    PutDouble(v, 0, ordered[i]);
    FieldKeyForm(f, v, false, 0, key);
    if (i > 0) {
      EXPECT_LT(prev, key) << ordered[i];
    }
    prev = key;
  }
}

TEST(KeyFormTest, StringsAndDecimals) {
  // The 7-byte value is a 6-character field plus its terminator; the key keeps all 7 bytes, zero
  // padding included.
  TFieldDefinition s = Field("name", 1, 0, 6);
  std::string value(
      "\xB3"
      "ab\0\0\0\0",
      7);
  std::vector<uint8_t> key(FieldKeyWidth(s));
  // With the third argument true and the locale given, the key holds upper-cased bytes: 'a' and
  // 'b' become 0x41 and 0x42.
  FieldKeyForm(s, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(value.data()), 7), true,
               0x0415, key);
  EXPECT_EQ(Hex(key), "A3 41 42 00 00 00 00");
  TFieldDefinition dec = Field("amount", 8, 0, 0, 2);
  // Decimal keys are 8 bytes, not the 34 of the stored value.
  EXPECT_EQ(FieldKeyWidth(dec), 8u);
  auto enc = MoneyToDecimal(-10000, 2);
  std::array<uint8_t, 8> dkey{};
  FieldKeyForm(dec, enc, false, 0, dkey);
  // -1.00 is money -10000, the int64 FF FF FF FF FF FF D8 F0; flipping its sign bit gives this
  // key, the same rule as for the integers.
  EXPECT_EQ(Hex(dkey), "7F FF FF FF FF FF D8 F0");
  TFieldDefinition damaged = Field("i", 6);
  damaged.PhysicalSize = 2;  // too small for an integer
  std::array<uint8_t, 4> small{};
  // A physical size too small for the type is refused with an engine error.
  EXPECT_THROW(FieldKeyForm(damaged, small, false, 0, small), EZEPRIMEngineError);
}

TEST(FieldTextTest, FixedForms) {
  // Dates are year-month-day with hyphens; one-digit months and days are accepted.
  EXPECT_EQ(ParseFieldDate("2004-7-5"), DayNumberOfDate(2004, 7, 5));
  EXPECT_EQ(ParseFieldDate("0001-01-01"), 1);
  // Digits after the seconds count milliseconds as written, so .5 adds 5 ms: 1 s + 5 ms = 1005.
  EXPECT_EQ(ParseFieldTime("00:00:01.5"), 1005);
  // 12-hour forms map 12 AM to midnight and 12 PM to noon: 12:30 PM is 12.5 h = 45000000 ms, and
  // 1:15pm is 13.25 h = 47700000 ms.
  EXPECT_EQ(ParseFieldTime("12:00 AM"), 0);
  EXPECT_EQ(ParseFieldTime("12:30 PM"), 45000000);
  EXPECT_EQ(ParseFieldTime("1:15pm"), 47700000);
  EXPECT_EQ(ParseFieldTimestamp("2004-07-05 13:00"),
            TimestampOf(DayNumberOfDate(2004, 7, 5), 46800000));
  // A timestamp text without a date falls on day 693594; one without a time falls at midnight.
  EXPECT_EQ(ParseFieldTimestamp("13:00"), TimestampOf(693594, 46800000));
  EXPECT_EQ(ParseFieldTimestamp("2004-07-05"), TimestampOf(DayNumberOfDate(2004, 7, 5), 0));
  EXPECT_EQ(ParseFieldTimestamp("12:00 AM"), TimestampOf(693594, 0));
  // Money keeps four places, so 12.345 is 123450.
  EXPECT_EQ(ParseFieldMoney("12.345"), 123450);
  EXPECT_EQ(FormatFieldDate(DayNumberOfDate(2004, 7, 15)), "2004-07-15");
  // Seconds are written only when not zero: 49500000 ms is exactly 13:45, while 49510005 is 13:45
  // plus 10 s and 5 ms.
  EXPECT_EQ(FormatFieldTime(49500000), "13:45");
  EXPECT_EQ(FormatFieldTime(49510005), "13:45:10.5");
  EXPECT_EQ(FormatFieldTime(49500005), "13:45:00.5");  // reads back
  EXPECT_EQ(ParseFieldTime(FormatFieldTime(49500005)), 49500005);
  // The error text quotes the input and names the expected kind.
  try {
    ParseFieldDate("2004/07/05");
    FAIL();
  } catch (const EConvertError& e) {
    EXPECT_STREQ(e.what(), "'2004/07/05' is not a valid date");
  }
  try {
    ParseFieldBoolean("yes");
    FAIL();
  } catch (const EConvertError& e) {
    EXPECT_STREQ(e.what(), "'yes' is not a valid boolean");
  }
  // An hour of 25 makes the whole timestamp invalid.
  EXPECT_THROW(ParseFieldTimestamp("2004-07-05 25:00"), EConvertError);
}

TEST(FieldTextTest, ValidTexts) {
  struct Case {
    const char* text;
    uint8_t type;
    bool valid;
  } cases[] = {
      {"", 3, true},
      {"x", 3, false},
      {"anything", 1, true},
      {"CURRENT_GUID", 1, true},
      {"2004-7-5", 2, true},
      {"2004/07/05", 2, false},
      {"current_date", 2, true},
      {"2004-02-30", 2, false},
      {"00:00:01.5", 10, true},
      {"1 PM", 10, false},
      {"12:30 PM", 10, true},
      {"13:00 PM", 10, false},
      {"CURRENT_TIME", 11, true},
      {"2004-07-05 10:00", 11, true},
      {"10:00", 11, true},
      {"true", 4, true},
      {"FALSE", 4, true},
      {"1", 4, false},
      {"32767", 5, true},
      {"40000", 5, false},
      {"-32768", 5, true},
      {"65535", 12, true},
      {"-1", 12, false},
      {"2147483648", 6, false},
      {"-2147483648", 6, true},
      {"9223372036854775807", 18, true},
      {"9223372036854775808", 18, false},
      {"1.5E20", 7, true},
      {"1,5", 7, false},
      {"12.345", 8, true},
      {"1e20", 8, false},
      {"12", 99, false},
  };
  // Each row is text, type and validity. The empty text passes for type 3 while "x" does not; the
  // CURRENT_ keywords pass in either case; "1 PM" without minutes fails; integer ranges follow the
  // type's width; decimals take no exponent though floats do; type 99 accepts nothing.
  for (const Case& c : cases)
    EXPECT_EQ(IsValidFieldText(c.text, c.type), c.valid) << c.text << " " << int(c.type);
  EXPECT_FALSE(IsValidFieldText(std::string(101, 'x'), 1));  // beyond the room of the text
}

TEST(StoreValueTest, StringsAndTypes) {
  // Fields in order: varchar 6, fixed char 6, varchar 4 upper-cased, boolean, decimal at scale 2
  // and time.
  std::vector<TFieldDefinition> defs = {Field("v", 1, 0, 6),    Field("c", 1, 31, 6),
                                        Field("u", 1, 0, 4),    Field("b", 4),
                                        Field("d", 8, 0, 0, 2), Field("t", 10)};
  defs[2].CharCase = fcUpperCase;
  std::vector<uint8_t> rec = Layout(defs);
  // The same padded text is stored twice: the plain string drops the trailing spaces, the
  // fixed-char one keeps them.
  StoreFieldValue(defs[0], rec, "abc   ", 0);
  StoreFieldValue(defs[1], rec, "abc   ", 0);
  std::string v;
  ASSERT_TRUE(ReadFieldValue(defs[0], rec, v));
  EXPECT_EQ(v, "abc");
  ASSERT_TRUE(ReadFieldValue(defs[1], rec, v));
  EXPECT_EQ(v, "abc   ");
  StoreFieldValue(defs[2], rec, "\xBF\xF3\xB3wiu", 0x0415);  // cut to 4, upper-cased in Polish
  ASSERT_TRUE(ReadFieldValue(defs[2], rec, v));
  EXPECT_EQ(v, "\xAF\xD3\xA3W");
  StoreFieldValue(defs[0], rec, "", 0);
  EXPECT_FALSE(ReadFieldValue(defs[0], rec, v));  // the empty string is NULL
  // A text of spaces trims to nothing and so is NULL as well.
  StoreFieldValue(defs[0], rec, "    ", 0);
  EXPECT_FALSE(ReadFieldValue(defs[0], rec, v));
  // Any nonzero boolean is stored as 1: the byte 7 reads back as 1, 0.
  StoreFieldValue(defs[3], rec, Bytes({7, 0}), 0);
  ASSERT_TRUE(ReadFieldValue(defs[3], rec, v));
  EXPECT_EQ(v, Bytes({1, 0}));
  std::string dec;
  // The text is turned into the stored form first; at scale 2, 12.345 rounds to 12.34, read back
  // as money 123400.
  ASSERT_TRUE(FieldTextToValue("12.345", defs[4], dec));
  StoreFieldValue(defs[4], rec, dec, 0);
  ASSERT_TRUE(ReadFieldValue(defs[4], rec, v));
  EXPECT_EQ(DecimalToMoney(
                std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(v.data()), v.size())),
            123400);
  std::string t;
  // Times are stored as four little-endian bytes of milliseconds.
  ASSERT_TRUE(FieldTextToValue("00:00:01.5", defs[5], t));
  EXPECT_EQ(t, Bytes({0xED, 0x03, 0, 0}));  // 1005
  // Clearing to NULL makes the read report false.
  StoreFieldNull(defs[5], rec);
  EXPECT_FALSE(ReadFieldValue(defs[5], rec, v));
  TFieldDefinition outside = defs[5];
  // Two bytes before the end leave no room for the flag and four value bytes, so the store is
  // refused with an engine error.
  outside.Offset = static_cast<uint16_t>(rec.size() - 2);
  EXPECT_THROW(StoreFieldValue(outside, rec, t, 0), EZEPRIMEngineError);
}

TEST(StoreValueTest, DefaultsOfEveryKind) {
  // Fields: GUID string, date, timestamp, small integer, BLOB and 4-byte bytes.
  std::vector<TFieldDefinition> defs = {Field("g", 1, 50, 38), Field("d", 2),
                                        Field("ts", 11),       Field("n", 5),
                                        Field("blob", 3),      Field("bytes", 9, 0, 4)};
  // Keyword defaults are matched in either case.
  defs[0].DefaultValue = "current_guid";
  defs[1].DefaultValue = "CURRENT_DATE";
  defs[2].DefaultValue = "CURRENT_TIME";
  defs[3].DefaultValue = "-5";
  defs[4].DefaultValue = "x";  // BLOB defaults are never applied
  defs[5].DefaultValue = "ab";
  std::vector<uint8_t> rec = Layout(defs);
  // Fills each field with its default in one pass over the zeroed record.
  ApplyFieldDefaults(defs, rec, 0);
  std::string v;
  ASSERT_TRUE(ReadFieldValue(defs[0], rec, v));
  // The generated GUID default takes the full 38 characters and begins with a brace.
  EXPECT_EQ(v.size(), 38u);
  EXPECT_EQ(v[0], '{');
  ASSERT_TRUE(ReadFieldValue(defs[1], rec, v));
  int32_t today, ms;
  // Allows one day of difference in case midnight passes between applying the default and this
  // check.
  SplitDateTime(Today(), today, ms);
  EXPECT_NEAR(GetI32(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(v.data()), 4), 0),
              today, 1);
  ASSERT_TRUE(ReadFieldValue(defs[2], rec, v));
  int32_t day;
  ASSERT_TRUE(SplitTimestamp(
      GetDouble(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(v.data()), 8), 0), day,
      ms));
  EXPECT_EQ(day, 693594);  // the time of day on 1899-12-30
  ASSERT_TRUE(ReadFieldValue(defs[3], rec, v));
  // -5 as a little-endian int16.
  EXPECT_EQ(v, Bytes({0xFB, 0xFF}));
  // The BLOB default is skipped, so its flag stays zero.
  EXPECT_FALSE(ReadFieldValue(defs[4], rec, v));
  ASSERT_TRUE(ReadFieldValue(defs[5], rec, v));
  // Byte defaults are padded with zeros to the field size.
  EXPECT_EQ(v, Bytes({'a', 'b', 0, 0}));
}

// Runs the check and returns the engine code it raises, or 0 when every field passes.
uint16_t ConstraintCode(const std::vector<TFieldDefinition>& defs, const std::vector<uint8_t>& rec,
                        uint32_t locale = 0) {
  try {
    CheckFieldConstraints(defs, rec, locale, "db", "T");
    return 0;
  } catch (const EZEPRIMEngineError& e) {
    return e.EngineCode;
  }
}

TEST(ConstraintTest, RequiredMinimumMaximum) {
  std::vector<TFieldDefinition> defs = {Field("name", 1, 0, 10), Field("qty", 5), Field("w", 12),
                                        Field("price", 8, 0, 0, 2), Field("day", 2)};
  std::vector<uint8_t> rec = Layout(defs);
  defs[0].Required = true;
  // An empty text stores as NULL, so the required string fails.
  StoreFieldValue(defs[0], rec, "", 0);
  EXPECT_EQ(ConstraintCode(defs, rec), ZEPRIM_REQDERR);  // empty string = NULL
  StoreFieldValue(defs[0], rec, "m", 0);
  EXPECT_EQ(ConstraintCode(defs, rec), 0);
  defs[0].MinValue = "l";
  StoreFieldValue(defs[0], rec, "\xB3", 0x0415);  // l-stroke: between l and m in Polish
  EXPECT_EQ(ConstraintCode(defs, rec, 0x0415), 0);
  defs[0].MaxValue = "m";
  EXPECT_EQ(ConstraintCode(defs, rec, 0x0415), 0);
  EXPECT_EQ(ConstraintCode(defs, rec, 0), ZEPRIM_MAXVALERR);  // byte order: 0xB3 > 'm'
  // Field() leaves Offset at 0, so the rebuilt definition is put back at 25, where Layout placed
  // it.
  defs[0] = Field("name", 1, 0, 10);
  defs[0].Offset = 25;
  defs[0].MinValue = "a";  // a NULL string compares as the empty text
  StoreFieldNull(defs[0], rec);
  EXPECT_EQ(ConstraintCode(defs, rec), ZEPRIM_MINVALERR);
  defs[0].MinValue.clear();

  defs[1].MinValue = "-5";
  defs[1].MaxValue = "5";
  StoreFieldValue(defs[1], rec, Bytes({0xFA, 0xFF}), 0);  // -6
  EXPECT_EQ(ConstraintCode(defs, rec), ZEPRIM_MINVALERR);
  StoreFieldNull(defs[1], rec);  // NULL numbers are not checked
  EXPECT_EQ(ConstraintCode(defs, rec), 0);

  defs[2].MaxValue = "40000";
  StoreFieldValue(defs[2], rec, Bytes({0x50, 0xC3}), 0);  // 50000 unsigned
  EXPECT_EQ(ConstraintCode(defs, rec), ZEPRIM_MAXVALERR);
  // Left NULL so this field is skipped in the checks that follow.
  StoreFieldNull(defs[2], rec);

  defs[3].MaxValue = "12.34";
  std::string dec;
  FieldTextToValue("12.345", defs[3], dec);  // stored as 12.34: at the maximum
  StoreFieldValue(defs[3], rec, dec, 0);
  EXPECT_EQ(ConstraintCode(defs, rec), 0);
  // 12.35 is above 12.34 and fails the maximum.
  FieldTextToValue("12.35", defs[3], dec);
  StoreFieldValue(defs[3], rec, dec, 0);
  EXPECT_EQ(ConstraintCode(defs, rec), ZEPRIM_MAXVALERR);
  // Cleared for the same reason, so only the date check below can fail.
  StoreFieldNull(defs[3], rec);

  defs[4].MinValue = "2000-01-01";
  std::string day;
  FieldTextToValue("1999-12-31", defs[4], day);
  StoreFieldValue(defs[4], rec, day, 0);
  // The error also carries the field and table names, from the definition and the names passed in.
  try {
    CheckFieldConstraints(defs, rec, 0, "db", "T");
    FAIL();
  } catch (const EZEPRIMEngineError& e) {
    EXPECT_EQ(e.EngineCode, ZEPRIM_MINVALERR);
    EXPECT_EQ(e.FieldName, "day");
    EXPECT_EQ(e.TableName, "T");
  }
}

// Takes the list by value and numbers fields by position unless a case set FieldNo itself, then
// returns the engine code raised, or 0.
uint16_t DefinitionCode(std::vector<TFieldDefinition> defs) {
  for (size_t i = 0; i < defs.size(); ++i)
    defs[i].FieldNo = static_cast<uint16_t>(defs[i].FieldNo ? defs[i].FieldNo : i + 1);
  try {
    CheckFieldDefinitions(defs, "db", "T");
    return 0;
  } catch (const EZEPRIMEngineError& e) {
    return e.EngineCode;
  }
}

TEST(DefinitionCheckTest, ErrorCodes) {
  // Copies a definition and applies a change to the copy, leaving the source untouched.
  auto with = [](TFieldDefinition d, auto change) {
    change(d);
    return d;
  };
  const TFieldDefinition ok = Field("Name", 1, 0, 10);
  struct Case {
    std::vector<TFieldDefinition> defs;
    uint16_t code;
  } cases[] = {
      {{ok}, 0},
      {{with(ok, [](auto& d) { d.Name = "  _x  "; })}, 0},
      {{with(ok, [](auto& d) { d.Name = "\xB3\xF3\x64\xBC"; })}, 0},
      {{with(ok, [](auto& d) { d.Name = "   "; })}, ZEPRIM_INVALIDFIELDNAME},
      {{with(ok, [](auto& d) { d.Name = "1abc"; })}, ZEPRIM_INVALIDFIELDNAME},
      {{with(ok, [](auto& d) { d.Name = std::string(61, 'a'); })}, ZEPRIM_INVALIDFIELDNAME},
      {{with(ok, [](auto& d) { d.Name = "recordid"; })}, ZEPRIM_INVALIDFIELDNAME},
      {{ok, with(ok, [](auto& d) { d.Name = "NAME "; })}, ZEPRIM_INVALIDFIELDNAME},
      {{ok, with(ok,
                 [](auto& d) {
                   d.Name = "Other";
                   // Reusing field number 1 beside the first field is refused as a type error, not
                   // a name error.
                   d.FieldNo = 1;
                 })},
       ZEPRIM_INVALIDFLDTYPE},
      {{with(ok, [](auto& d) { d.DataType = 0; })}, ZEPRIM_INVALIDFLDTYPE},
      {{with(ok, [](auto& d) { d.DataType = 13; })}, ZEPRIM_INVALIDFLDTYPE},
      {{with(ok, [](auto& d) { d.Size = 513; })}, ZEPRIM_INVALIDFLDTYPE},
      {{with(ok, [](auto& d) { d.Size = 0; })}, ZEPRIM_INVALIDFLDTYPE},
      {{with(ok,
             [](auto& d) {
               d.SubType = 32;
               // A wide-character string of 257 exceeds the 256-character limit, though a plain
               // string may reach 512.
               d.Size = 257;
             })},
       ZEPRIM_INVALIDFLDTYPE},
      {{with(ok, [](auto& d) { d.Compression = 1; })}, ZEPRIM_INVALIDFLDTYPE},
      {{with(Field("b", 3), [](auto& d) { d.Compression = 9; })}, 0},
      {{with(Field("b", 3), [](auto& d) { d.Compression = 10; })}, ZEPRIM_INVALIDFLDTYPE},
      {{with(Field("n", 5), [](auto& d) { d.DefaultValue = "40000"; })}, ZEPRIM_INVALIDVCHKSTRUCT},
      {{with(Field("w", 12), [](auto& d) { d.DefaultValue = "-1"; })}, ZEPRIM_INVALIDVCHKSTRUCT},
      {{with(Field("d", 2), [](auto& d) { d.MinValue = "2004/07/05"; })}, ZEPRIM_INVALIDVCHKSTRUCT},
      {{with(Field("b", 3), [](auto& d) { d.MaxValue = "x"; })}, ZEPRIM_INVALIDVCHKSTRUCT},
      {{with(Field("g", 1, 50, 38), [](auto& d) { d.DefaultValue = "CURRENT_GUID"; })}, 0},
      // A byte field of subtype 32 keeps to the wide-character limit.
      {{Field("v", 15, 32, 256)}, 0},
      {{Field("v", 15, 32, 257)}, ZEPRIM_INVALIDFLDTYPE},
      {{Field("y", 9, 32, 300)}, ZEPRIM_INVALIDFLDTYPE},
      // Decimal texts must fit at the field's scale: 32 digits, 30 of them places.
      {{with(Field("p", 8, 0, 0, 30), [](auto& d) { d.DefaultValue = "0.5"; })}, 0},
      {{with(Field("p", 8, 0, 0, 30), [](auto& d) { d.DefaultValue = "99"; })}, 0},
      {{with(Field("p", 8, 0, 0, 30), [](auto& d) { d.DefaultValue = "500"; })},
       ZEPRIM_INVALIDVCHKSTRUCT},
      {{with(Field("p", 8, 0, 0, 30), [](auto& d) { d.MinValue = "-500"; })},
       ZEPRIM_INVALIDVCHKSTRUCT},
      {{with(Field("p", 8, 0, 0, 30), [](auto& d) { d.MaxValue = "100"; })},
       ZEPRIM_INVALIDVCHKSTRUCT},
      {{with(Field("p", 8, 0, 0, 2), [](auto& d) { d.MaxValue = "500"; })}, 0},
  };
  // The cases show names may carry surrounding spaces and underscores but may not be blank, start
  // with a digit, exceed 60 characters, be recordid or repeat another name ignoring case and
  // trailing spaces; BLOB compression runs 0 to 9; defaults and limits must parse for the type.
  for (const Case& c : cases) EXPECT_EQ(DefinitionCode(c.defs), c.code) << c.defs.back().Name;

  std::vector<TFieldDefinition> defs = {with(Field("n", 6), [](auto& d) {
    d.Size = 12;
    d.Scale = 3;
  })};
  defs[0].FieldNo = 1;
  defs[0].Size = 12;
  // An integer given a size and scale is still valid; the check clears both in place and sets its
  // physical size to 4.
  CheckFieldDefinitions(defs, "db", "T");
  EXPECT_EQ(defs[0].Size, 0);  // fixed types carry no size or scale
  EXPECT_EQ(defs[0].Scale, 0);
  EXPECT_EQ(defs[0].PhysicalSize, 4);
}

TEST(ComponentTypeTest, BothWays) {
  // Type 3 subtypes choose between memo, graphic and blob, and type 13 has no component type.
  EXPECT_EQ(ComponentFieldType(1, 0), ftString);
  EXPECT_EQ(ComponentFieldType(1, 7), ftString);  // unknown subtype: subtype 0's type
  EXPECT_EQ(ComponentFieldType(1, 50), ftGuid);
  EXPECT_EQ(ComponentFieldType(3, 24), ftMemo);
  EXPECT_EQ(ComponentFieldType(3, 33), ftMemo);
  EXPECT_EQ(ComponentFieldType(3, 26), ftGraphic);
  EXPECT_EQ(ComponentFieldType(3, 30), ftBlob);
  EXPECT_EQ(ComponentFieldType(7, 21), ftCurrency);
  EXPECT_EQ(ComponentFieldType(6, 29), ftAutoInc);
  EXPECT_EQ(ComponentFieldType(13, 0), ftUnknown);
  struct Case {
    TFieldType ft;
    int32_t size;
    uint8_t type, sub;
    uint16_t outSize;
    uint8_t scale;
  } cases[] = {{ftFixedChar, 20, 1, 31, 20, 0}, {ftGuid, 38, 1, 50, 38, 0},
               {ftBCD, 4, 8, 0, 0, 4},          {ftFmtMemo, 0, 3, 22, 0, 0},
               {ftCurrency, 0, 7, 21, 0, 0},    {ftLargeint, 0, 18, 0, 0, 0},
               {ftVarBytes, 16, 15, 0, 16, 0}};
  // Each row maps a component type and size back to engine type, subtype, size and scale; for
  // ftBCD the size becomes the scale and the stored size is 0.
  for (const Case& c : cases) {
    uint8_t type, sub, scale;
    uint16_t size;
    ASSERT_TRUE(EngineFieldType(c.ft, c.size, type, sub, size, scale));
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(sub, c.sub);
    EXPECT_EQ(size, c.outSize);
    EXPECT_EQ(scale, c.scale);
  }
  uint8_t type, sub, scale;
  uint16_t size;
  // A component type with no engine counterpart reports false.
  EXPECT_FALSE(EngineFieldType(ftADT, 0, type, sub, size, scale));
  // Strings may hold up to 512 characters; BCD scales above 32 and any size on an integer are
  // refused.
  EXPECT_TRUE(IsValidComponentFieldSize(ftString, 512));
  EXPECT_FALSE(IsValidComponentFieldSize(ftString, 513));
  EXPECT_FALSE(IsValidComponentFieldSize(ftBCD, 33));
  EXPECT_FALSE(IsValidComponentFieldSize(ftInteger, 4));
}

}  // namespace
}  // namespace zeprim
