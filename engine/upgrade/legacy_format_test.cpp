// Conversions of the earlier formats: decimal-coded numbers, BLOB byte
// offsets, locale identifiers, release texts, record widths.
#include "engine/upgrade/legacy_format.h"

#include <limits>

#include <gtest/gtest.h>

namespace zeprim {
namespace {

TEST(LegacyFormat, ReleaseTextsAndFamilies) {
  const char* texts[] = {"1.00", "1.02", "1.04", "1.08", "2.00", "3.00", "4.00"};
  for (uint8_t v = 0; v <= 6; ++v) EXPECT_EQ(LegacyReleaseText(v), texts[v]);
  EXPECT_EQ(LegacyReleaseText(7), "");
  EXPECT_EQ(LegacyReleaseText(255), "");
  EXPECT_EQ(LegacyFamilyOf(2), TLegacyFamily::lfA);
  EXPECT_EQ(LegacyFamilyOf(3), TLegacyFamily::lfB);
  EXPECT_EQ(LegacyFieldDefinitionSize(2), 265u);
  EXPECT_EQ(LegacyIndexHeaderSize(3), 4096u);
}

TEST(LegacyFormat, DecimalCodedNumbers) {
  struct Case {
    int64_t coded;
    bool negative;
    uint64_t magnitude;
    uint8_t places;
    int64_t money;  // ten-thousandths after rounding to four places
  };
  const Case cases[] = {
      {0, false, 0, 0, 0},
      {10, false, 1, 0, 10000},           // 1
      {12, false, 1, 2, 100},             // 0.01
      {41, false, 4, 1, 4000},            // 0.4
      {123453, false, 12345, 3, 123450},  // 12.345
      {-502, true, 50, 2, -5000},         // -0.5
      {123459, false, 12345, 9, 0},       // 0.000012345 rounds to 0
      {150005, false, 15000, 5, 1500},    // 0.15000
      {250006, false, 25000, 6, 250},     // 0.025000
      {1250005, false, 125000, 5, 12500},
      {5, false, 0, 5, 0},
      {155, false, 15, 5, 2},  // 0.00015: half, rounds to the even 2
      {255, false, 25, 5, 2},  // 0.00025: half, rounds to the even 2
      {355, false, 35, 5, 4},
      {-355, true, 35, 5, -4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.coded);
    const LegacyDecimal d = DecodeLegacyDecimal(c.coded);
    EXPECT_EQ(d.Negative, c.negative);
    EXPECT_EQ(d.Magnitude, c.magnitude);
    EXPECT_EQ(d.Places, c.places);
    int64_t money = -1;
    ASSERT_TRUE(LegacyDecimalToMoney(c.coded, money));
    EXPECT_EQ(money, c.money);
  }
}

TEST(LegacyFormat, DecimalCodedNumbersOutsideTheMoneyRange) {
  int64_t money = 0;
  // 10^17 whole units times 10^4 no longer fits.
  EXPECT_FALSE(LegacyDecimalToMoney(1000000000000000000LL, money));
  // The lowest 64-bit value has a magnitude too: -9223372036.85477580.
  ASSERT_TRUE(LegacyDecimalToMoney(std::numeric_limits<int64_t>::min(), money));
  EXPECT_EQ(money, -92233720368548LL);
  // Right at the top of the range: three and four places still fit.
  ASSERT_TRUE(LegacyDecimalToMoney(9223372036854775804LL, money));
  EXPECT_EQ(money, 922337203685477580LL);
  ASSERT_TRUE(LegacyDecimalToMoney(9223372036854775803LL, money));
  EXPECT_EQ(money, 9223372036854775800LL);
  ASSERT_TRUE(LegacyDecimalToMoney(-9223372036854775803LL, money));
  EXPECT_EQ(money, -9223372036854775800LL);
}

TEST(LegacyFormat, BlobOffsetsToBlockNumbers) {
  EXPECT_EQ(LegacyBlobOffsetToBlockNo(512, 100), 1);
  EXPECT_EQ(LegacyBlobOffsetToBlockNo(612, 100), 2);
  EXPECT_EQ(LegacyBlobOffsetToBlockNo(512 + 99 * 4096, 4096), 100);
  // Truncation toward zero, as the earlier engine computed.
  EXPECT_EQ(LegacyBlobOffsetToBlockNo(611, 100), 1);
  EXPECT_EQ(LegacyBlobOffsetToBlockNo(500, 100), 1);
}

TEST(LegacyFormat, LocaleIdentifierFromTwoValues) {
  EXPECT_EQ(LegacyLocaleID(0x0415, 0), 0x0415u);
  EXPECT_EQ(LegacyLocaleID(0x0407, 1), 0x10407u);
  EXPECT_EQ(LegacyLocaleID(0xFFFF, 0xFFFF), 0xFFFFFFFFu);
}

TEST(LegacyFormat, FieldWidthsInEarlierRecords) {
  // BLOB: 5 bytes up to 1.08, 9 from 2.00.
  EXPECT_EQ(FieldRecordWidth(3, 3, 0, 0), 5u);
  EXPECT_EQ(FieldRecordWidth(4, 3, 22, 0), 9u);
  EXPECT_EQ(FieldRecordWidth(5, 3, 0, 0), 9u);
  // BCD: decimal-coded before 3.00, packed in 3.00.
  EXPECT_EQ(FieldRecordWidth(4, 8, 0, 0), 9u);
  EXPECT_EQ(FieldRecordWidth(5, 8, 0, 0), 35u);
  // Autoincrement values carry no flag in every earlier version.
  EXPECT_EQ(FieldRecordWidth(0, 6, 29, 0), 4u);
  EXPECT_EQ(FieldRecordWidth(5, 6, 29, 0), 4u);
  EXPECT_EQ(FieldRecordWidth(5, 6, 0, 0), 5u);
  EXPECT_EQ(FieldRecordWidth(1, 1, 32, 10), 22u);
  EXPECT_EQ(FieldRecordWidth(1, 9, 0, 7), 8u);
}

TEST(LegacyFormat, UnscrambleRunsOfSixteenBitZeroLengthChangeNothing) {
  std::vector<uint8_t> bytes(65537, 0x11);
  LegacyUnscramble(bytes, 65536, kLegacyDataSeeds);
  EXPECT_EQ(bytes, std::vector<uint8_t>(65537, 0x11));
  LegacyUnscramble(bytes, 65537, kLegacyDataSeeds);
  for (uint8_t b : bytes) ASSERT_NE(b, 0x11);
  LegacyUnscramble(bytes, 65537, kLegacyDataSeeds);
  EXPECT_EQ(bytes, std::vector<uint8_t>(65537, 0x11));
}

}  // namespace
}  // namespace zeprim
