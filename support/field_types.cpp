// Field type table, value widths, packed decimals and timestamps.

#include "support/field_types.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/convert_error.h"
#include "platform/date_time.h"
#include "support/byte_order.h"
#include "support/field_definition.h"

namespace zeprim {

namespace {

using u128 = unsigned __int128;

// Exact for n up to 38 (10^38 < 2^128), and every caller here stays within that; an n of 0 or less
// gives 1.
u128 Pow10(int n) {
  u128 r = 1;
  for (int i = 0; i < n; ++i) r *= 10;
  return r;
}

// m / divisor rounded to the nearest integer, halves to the even neighbour.
u128 DivideHalfEven(u128 m, u128 divisor) {
  u128 q = m / divisor;
  u128 r = m % divisor;
  u128 twice = r * 2;
  // For example, 25 / 10 gives q 2 and remainder 5; twice 5 equals the divisor and q is even, so
  // the result stays 2. By the same rule 35 / 10 rounds to 4 and 26 / 10 to 3.
  if (twice > divisor || (twice == divisor && (q & 1) != 0)) ++q;
  return q;
}

// A negative value may reach one unit more, 2^63, the magnitude of INT64_MIN; the range checks
// below add that one.
const u128 kMoneyMaxMagnitude = static_cast<u128>(std::numeric_limits<int64_t>::max());

}  // namespace

// Any string subtype other than the three named reads as VARCHAR. IsKnownFieldType relies on the
// empty name returned for an unknown code.
std::string FieldTypeName(uint8_t type, uint8_t subType) {
  switch (type) {
    case kFieldTypeString:
      if (subType == kSubTypeFixedChar) return "CHAR";
      if (subType == kSubTypeWideChar) return "WIDECHAR";
      if (subType == kSubTypeGuid) return "GUID";
      return "VARCHAR";
    case kFieldTypeDate:
      return "DATE";
    case kFieldTypeBlob:
      if (subType == kSubTypeMemo) return "MEMO";
      if (subType == kSubTypeGraphic) return "GRAPHIC";
      return "BLOB";
    case kFieldTypeBoolean:
      return "BOOLEAN";
    case kFieldTypeSmallInt:
      return "SMALLINT";
    case kFieldTypeInteger:
      return subType == kSubTypeAutoInc ? "AUTOINC" : "INTEGER";
    case kFieldTypeFloat:
      return subType == kSubTypeMoney ? "MONEY" : "FLOAT";
    case kFieldTypeDecimal:
      return "DECIMAL";
    case kFieldTypeBytes:
      return "BYTES";
    case kFieldTypeTime:
      return "TIME";
    case kFieldTypeTimestamp:
      return "TIMESTAMP";
    case kFieldTypeWord:
      return "WORD";
    case kFieldTypeVarBytes:
      return "VARBYTES";
    case kFieldTypeLargeInt:
      return "LARGEINT";
    default:
      return {};
  }
}

// Subtype 0 suffices, because every known type code returns a non-empty name whatever the subtype.
bool IsKnownFieldType(uint8_t type) { return !FieldTypeName(type, 0).empty(); }

bool FieldTypeHasSize(uint8_t type) {
  return type == kFieldTypeString || type == kFieldTypeBytes || type == kFieldTypeVarBytes;
}

void FieldSizeRange(uint8_t type, uint8_t subType, uint16_t& minSize, uint16_t& maxSize) {
  minSize = maxSize = 0;
  if (!FieldTypeHasSize(type)) return;
  minSize = 1;
  maxSize = kMaxStringFieldSize;
  // The wide-character limit goes by the subtype alone, as the data file's
  // own check reads it: a byte field of subtype 32 is held to it as well.
  if (subType == kSubTypeWideChar) maxSize = kMaxWideStringFieldSize;
  if (type == kFieldTypeString && subType == kSubTypeGuid) minSize = maxSize = kGuidFieldSize;
}

uint32_t FieldValueWidth(uint8_t type, uint8_t subType, uint16_t declaredSize) {
  switch (type) {
    case kFieldTypeString:
      // A string takes its character count plus one byte, with two bytes per character for
      // WIDECHAR: VARCHAR(20) takes 21 bytes, WIDECHAR(20) takes 41.
      return subType == kSubTypeWideChar ? 2u * declaredSize + 1 : declaredSize + 1u;
    case kFieldTypeDate:
    case kFieldTypeInteger:
    case kFieldTypeTime:
      return 4;
    case kFieldTypeBlob:
    case kFieldTypeFloat:
    case kFieldTypeTimestamp:
    case kFieldTypeLargeInt:
      return 8;
    case kFieldTypeBoolean:
    case kFieldTypeSmallInt:
    case kFieldTypeWord:
      return 2;
    case kFieldTypeDecimal:
      return kDecimalValueWidth;
    default:
      // BYTES, VARBYTES and unknown codes take their declared size as it stands.
      return declaredSize;
  }
}

uint32_t FieldRecordWidth(uint8_t tableVersion, uint8_t type, uint8_t subType,
                          uint16_t declaredSize) {
  // The earlier layouts return the whole width with no separate flag byte added. A DECIMAL takes 9
  // bytes before version 5 and 35 from then on; a BLOB takes 5 up to version 3 and 9 later.
  if (type == kFieldTypeBlob) return tableVersion <= kLastShortBlobReferenceVersion ? 5 : 9;
  if (type == kFieldTypeDecimal && tableVersion < kFirstPackedDecimalVersion) return 9;
  if (type == kFieldTypeInteger && subType == kSubTypeAutoInc &&
      tableVersion < kFirstNullFlaggedAutoIncVersion)
    return 4;
  return 1 + FieldValueWidth(type, subType, declaredSize);
}

bool HasFieldWidth(const TFieldDefinition& def) {
  if (FieldTypeHasSize(def.DataType) || !IsKnownFieldType(def.DataType)) return true;
  // Declared size 0 yields the fixed width of a fixed type, for example 34 for DECIMAL; sized and
  // unknown types pass unconditionally.
  return def.PhysicalSize >= FieldValueWidth(def.DataType, def.SubType, 0);
}

void MoneyToDecimal(TMoney value, uint8_t scale, std::span<uint8_t> decimal) {
  if (decimal.size() < kDecimalValueWidth) RaiseConvertError(kInvalidBcdText);
  if (scale > kMaxDecimalScale) RaiseConvertError(kBcdOverflowText);
  const bool negative = value < 0;
  // The negation goes through __int128 because the magnitude of INT64_MIN, 2^63, has no int64_t
  // form.
  u128 m = negative ? static_cast<u128>(-static_cast<__int128>(value)) : static_cast<u128>(value);
  // For example, 1.2345 (12345) at scale 2 is divided by 100 to give 123, since the remainder 45
  // is under half; at scale 6 it is multiplied by 100 to give 1234500.
  if (scale < 4)
    m = DivideHalfEven(m, Pow10(4 - scale));
  else if (scale > 4)
    m *= Pow10(scale - 4);  // at most 2^63 * 10^28, well inside 128 bits
  // The scale's places count among the 32 digits. At scale 32 a value is multiplied by 10^28, so
  // 1.0000 (10^4) reaches 10^32 and overflows.
  if (m >= Pow10(32)) RaiseConvertError(kBcdOverflowText);
  // The digits are OR'd into place, so the 34 bytes are cleared first; 32 digits fill bytes 2 to
  // 17, which leaves bytes 18 to 33 zero.
  std::fill(decimal.begin(), decimal.begin() + kDecimalValueWidth, 0);
  decimal[0] = 32;
  // The sign bit is dropped when the value rounds to zero, so -0.0001 at scale 2 packs as a plain
  // zero.
  decimal[1] = static_cast<uint8_t>(((negative && m != 0) ? 0x80 : 0) | scale);
  // Digit 0 is the most significant and goes to the high nibble of byte 2. The loop starts at
  // digit 31 so that each step can peel off m's lowest digit.
  for (int i = 31; i >= 0; --i) {  // digit i of 32, least significant last
    const uint8_t digit = static_cast<uint8_t>(m % 10);
    m /= 10;
    uint8_t& byte = decimal[2 + i / 2];
    byte = (i % 2 == 0) ? static_cast<uint8_t>(byte | (digit << 4))
                        : static_cast<uint8_t>(byte | digit);
  }
}

std::array<uint8_t, kDecimalValueWidth> MoneyToDecimal(TMoney value, uint8_t scale) {
  std::array<uint8_t, kDecimalValueWidth> d{};
  MoneyToDecimal(value, scale, d);
  return d;
}

TMoney DecimalToMoney(std::span<const uint8_t> decimal) {
  if (decimal.size() < kDecimalValueWidth) RaiseConvertError(kInvalidBcdText);
  // Precision counts the digits read from the front. Places is the low six bits (0 to 63), 0x80 is
  // the sign, and bit 6 is not read.
  const int precision = decimal[0];
  const int places = decimal[1] & 0x3F;
  const bool negative = (decimal[1] & 0x80) != 0;
  if (precision > 32) RaiseConvertError(kInvalidBcdText);
  u128 d = 0;
  for (int i = 0; i < precision; ++i) {
    const uint8_t byte = decimal[2 + i / 2];
    const uint8_t digit =
        (i % 2 == 0) ? static_cast<uint8_t>(byte >> 4) : static_cast<uint8_t>(byte & 0x0F);
    if (digit > 9) RaiseConvertError(kInvalidBcdText);
    d = d * 10 + digit;
  }
  if (places < 4) {
    // For example, 32 digits holding 123 with places 2 become 12300, that is 1.23.
    d *= Pow10(4 - places);  // d < 10^32, so at most 10^36
  } else if (places > 4) {
    // Beyond 38 extra places Pow10 would not fit; since d < 10^32, the rounded quotient is 0 there
    // anyway.
    d = places - 4 > 38 ? 0 : DivideHalfEven(d, Pow10(places - 4));
  }
  if (d > kMoneyMaxMagnitude + (negative ? 1 : 0)) RaiseConvertError(kBcdOverflowText);
  return negative ? static_cast<TMoney>(-static_cast<__int128>(d)) : static_cast<TMoney>(d);
}

TMoney RoundMoney(TMoney value, uint8_t places) {
  // For example, 12350 (1.2350) at 2 places uses a unit of 100: the quotient 123 has a remainder
  // of exactly half and is odd, so it rounds to 124, giving 12400.
  if (places >= 4) return value;
  const bool negative = value < 0;
  u128 m = negative ? static_cast<u128>(-static_cast<__int128>(value)) : static_cast<u128>(value);
  const u128 unit = Pow10(4 - places);
  m = DivideHalfEven(m, unit) * unit;
  // Rounding up near the ends can leave the money range, so one unit is taken back. For example,
  // INT64_MAX at 0 places rounds to 9223372036854780000, which is out of range, and becomes
  // 9223372036854770000.
  if (m > kMoneyMaxMagnitude + (negative ? 1 : 0)) m -= unit;  // stay inside the type
  return negative ? static_cast<TMoney>(-static_cast<__int128>(m)) : static_cast<TMoney>(m);
}

double TimestampOf(int32_t dayNumber, int32_t msecOfDay) {
  // The product is computed in double: day 3652059 times 86,400,000 is about 3.2e14, which is past
  // int32_t but exact in a double.
  return static_cast<double>(dayNumber) * kMSecsPerDay + msecOfDay;
}

bool HasDecodeRule(uint8_t type) {
  // Must list exactly the types that IsDecodableFieldValue checks case by case.
  return type == kFieldTypeDecimal || type == kFieldTypeDate || type == kFieldTypeTime ||
         type == kFieldTypeTimestamp || type == kFieldTypeBoolean;
}

bool IsDecodableFieldValue(uint8_t type, std::span<const uint8_t> value) {
  switch (type) {
    case kFieldTypeDecimal:
      // A span shorter than the type's width counts as damaged rather than raising.
      if (value.size() < kDecimalValueWidth) return false;
      try {
        DecimalToMoney(value);
      } catch (const EConvertError&) {
        return false;
      }
      return true;
    case kFieldTypeDate: {
      if (value.size() < 4) return false;
      const int32_t day = GetI32(value, 0);
      return day >= 1 && day <= 3652059;
    }
    case kFieldTypeTime: {
      if (value.size() < 4) return false;
      const int32_t msec = GetI32(value, 0);
      return msec >= 0 && msec < kMSecsPerDay;
    }
    case kFieldTypeTimestamp: {
      if (value.size() < 8) return false;
      int32_t day = 0, msec = 0;
      return SplitTimestamp(GetDouble(value, 0), day, msec);
    }
    case kFieldTypeBoolean:
      return value.size() >= 2 && GetU16(value, 0) <= 1;
    default:
      return true;
  }
}

bool SplitTimestamp(double stamp, int32_t& dayNumber, int32_t& msecOfDay) {
  if (!std::isfinite(stamp)) return false;
  // Taking the floor keeps the millisecond part non-negative. For example, 259,200,500 gives day 3
  // and 500 ms.
  const double day = std::floor(stamp / kMSecsPerDay);
  if (day < 1 || day > 3652059) return false;
  dayNumber = static_cast<int32_t>(day);
  msecOfDay = static_cast<int32_t>(std::llround(stamp - day * kMSecsPerDay));
  // llround of a fraction just below the next day can reach 86,400,000, so the result is clamped
  // to the day's last millisecond.
  if (msecOfDay >= kMSecsPerDay) msecOfDay = kMSecsPerDay - 1;
  return true;
}

}  // namespace zeprim
