// The typed values' decoding of damaged bytes and the texts made from them:
// the edges of each form, which the tool tests over random tables reach only
// by chance.

#include "components/typed_value.h"

#include <cmath>
#include <cstring>
#include <limits>

#include <gtest/gtest.h>

#include "support/field_types.h"

namespace zeprim {
namespace {

TEST(TypedValue, TextsOfValuesAtTheirEdges) {
  char buf[kValueTextRoom];
  auto dbl = [&](double d) { return std::string(buf, FormatDouble(d, buf)); };
  EXPECT_EQ(dbl(-0.0), "-0");
  EXPECT_EQ(dbl(0.1 + 0.2), "0.30000000000000004");
  EXPECT_EQ(dbl(std::numeric_limits<double>::denorm_min()), "5e-324");
  EXPECT_EQ(dbl(std::numeric_limits<double>::max()), "1.7976931348623157e+308");
  EXPECT_EQ(dbl(std::nan("")), "NaN");
  EXPECT_EQ(dbl(-INFINITY), "-Infinity");

  struct Case {
    bool negative;
    uint8_t scale;
    std::string digits, text;
  } decimals[] = {
      {false, 2, "1050", "10.50"}, {true, 2, "5", "-0.05"}, {true, 0, "", "0"},
      {false, 4, "", "0.0000"},    {false, 0, "12", "12"},  {true, 3, "123", "-0.123"},
  };
  for (const Case& c : decimals) {
    TDecimal d;
    d.Negative = c.negative;
    d.Scale = c.scale;
    d.Count = static_cast<uint8_t>(c.digits.size());
    c.digits.copy(d.Digits, c.digits.size());
    EXPECT_EQ(std::string(buf, FormatDecimal(d, buf)), c.text) << c.digits;
  }

  EXPECT_EQ(std::string(buf, FormatDate(1, buf)), "0001-01-01");
  EXPECT_EQ(std::string(buf, FormatDate(693594, buf)), "1899-12-30");
  EXPECT_EQ(std::string(buf, FormatDate(3652059, buf)), "9999-12-31");
  EXPECT_EQ(std::string(buf, FormatTimestamp(730001, 86399999, buf)), "1999-09-04 23:59:59.999");

  // A memo in a report stays on one line.
  TTypedValue memo;
  memo.Kind = TValueKind::kText;
  memo.Bytes = "first\r\nsecond\tthird \\ end";
  EXPECT_EQ(ShownValue(memo), "'first\\r\\nsecond\\tthird \\\\ end'");
}

TEST(TypedValue, DamagedBytesAreUnreadableNotGuessed) {
  const TCodePageText text(1250);
  std::string arena;
  auto decode = [&](uint8_t type, std::vector<uint8_t> bytes) {
    TTypedValue v;
    DecodeFieldValue({type, 0, static_cast<uint32_t>(bytes.size())}, bytes, text, arena, v);
    return v;
  };
  auto decimal = MoneyToDecimal(123400, 2);  // 12.34
  EXPECT_EQ(decode(kFieldTypeDecimal, {decimal.begin(), decimal.end()}).Kind, TValueKind::kDecimal);
  decimal[17] = 0x3A;  // a last digit of 10
  EXPECT_EQ(decode(kFieldTypeDecimal, {decimal.begin(), decimal.end()}).Kind,
            TValueKind::kUnreadable);
  decimal[0] = 33;  // more digits than the value holds
  EXPECT_EQ(decode(kFieldTypeDecimal, {decimal.begin(), decimal.end()}).Kind,
            TValueKind::kUnreadable);
  // 32 sound digits beyond the money type's range: the engine's keys and
  // checks cannot read it, so verification sets it to null, and no reader
  // takes it for a value either.
  std::vector<uint8_t> wide(kDecimalValueWidth, 0);
  wide[0] = 32;
  for (size_t k = 2; k < 18; ++k) wide[k] = 0x99;
  EXPECT_FALSE(IsDecodableFieldValue(kFieldTypeDecimal, wide));
  EXPECT_EQ(decode(kFieldTypeDecimal, wide).Kind, TValueKind::kUnreadable);
  EXPECT_EQ(decode(kFieldTypeTime, {0x00, 0x5C, 0x26, 0x05}).Kind, TValueKind::kUnreadable);
  EXPECT_EQ(decode(kFieldTypeTime, {0xFF, 0x5B, 0x26, 0x05}).Integer, 86399999);
  EXPECT_EQ(decode(kFieldTypeDate, {0, 0, 0, 0}).Kind, TValueKind::kUnreadable);
  EXPECT_EQ(decode(kFieldTypeBoolean, {2, 0}).Kind, TValueKind::kUnreadable);
  EXPECT_EQ(decode(kFieldTypeBoolean, {1, 0}).Integer, 1);
  const double nan = std::nan("");
  std::vector<uint8_t> stamp(8);
  std::memcpy(stamp.data(), &nan, 8);
  EXPECT_EQ(decode(kFieldTypeTimestamp, stamp).Kind, TValueKind::kUnreadable);
  // A FLOAT keeps whatever double it holds.
  const TTypedValue f = decode(kFieldTypeFloat, stamp);
  EXPECT_EQ(f.Kind, TValueKind::kFloat);
  EXPECT_TRUE(std::isnan(f.Float));
}

}  // namespace
}  // namespace zeprim
