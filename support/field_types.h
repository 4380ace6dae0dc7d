// Field types and value encodings: the type and subtype codes of table
// fields, the width of each value in the record, the day-number and
// millisecond encodings of dates and times, and the packed decimal of
// DECIMAL fields with its conversions to and from the money type (a signed
// 64-bit count of ten-thousandths). Stateless; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace zeprim {

// Type codes (one byte in the field definition).
inline constexpr uint8_t kFieldTypeString = 1;
inline constexpr uint8_t kFieldTypeDate = 2;
inline constexpr uint8_t kFieldTypeBlob = 3;
inline constexpr uint8_t kFieldTypeBoolean = 4;
inline constexpr uint8_t kFieldTypeSmallInt = 5;
inline constexpr uint8_t kFieldTypeInteger = 6;
inline constexpr uint8_t kFieldTypeFloat = 7;
inline constexpr uint8_t kFieldTypeDecimal = 8;
inline constexpr uint8_t kFieldTypeBytes = 9;
inline constexpr uint8_t kFieldTypeTime = 10;
inline constexpr uint8_t kFieldTypeTimestamp = 11;
inline constexpr uint8_t kFieldTypeWord = 12;
inline constexpr uint8_t kFieldTypeVarBytes = 15;
inline constexpr uint8_t kFieldTypeLargeInt = 18;

// Subtype codes.
inline constexpr uint8_t kSubTypeNone = 0;
inline constexpr uint8_t kSubTypeMoney = 21;      // of FLOAT
inline constexpr uint8_t kSubTypeMemo = 22;       // of BLOB
inline constexpr uint8_t kSubTypeGraphic = 26;    // of BLOB
inline constexpr uint8_t kSubTypeAutoInc = 29;    // of INTEGER
inline constexpr uint8_t kSubTypeFixedChar = 31;  // of string
inline constexpr uint8_t kSubTypeWideChar = 32;   // of string
inline constexpr uint8_t kSubTypeGuid = 50;       // of string

inline constexpr uint16_t kGuidFieldSize = 38;
inline constexpr uint16_t kMaxStringFieldSize = 512;
inline constexpr uint16_t kMaxWideStringFieldSize = 256;
inline constexpr uint8_t kMaxDecimalScale = 32;
inline constexpr size_t kDecimalValueWidth = 34;
inline constexpr size_t kDecimalKeyWidth = 8;
inline constexpr size_t kFieldTextMax = 100;  // default, minimum, maximum texts

// The engine's name of a type ("VARCHAR", "CHAR", "DECIMAL"); empty for
// an unknown type.
std::string FieldTypeName(uint8_t type, uint8_t subType);
// True for the type codes of the type table.
bool IsKnownFieldType(uint8_t type);
// True when the type carries a declared size (strings, BYTES, VARBYTES).
bool FieldTypeHasSize(uint8_t type);
// The range of declared sizes the type accepts (both 0 for fixed types):
// 1 to 512, 1 to 256 for subtype 32 (of any sized type), 38 for GUID.
void FieldSizeRange(uint8_t type, uint8_t subType, uint16_t& minSize, uint16_t& maxSize);

// Width of the value in the record of the current format: strings n + 1
// (2n + 1 for WIDECHAR); DATE, INTEGER, TIME 4; BLOB, FLOAT, TIMESTAMP,
// LARGEINT 8; BOOLEAN, SMALLINT, WORD 2; DECIMAL 34; any other type its
// declared size.
uint32_t FieldValueWidth(uint8_t type, uint8_t subType, uint16_t declaredSize);

// Table versions whose records lay a field out differently from the
// current version (6). Up to version 3 a BLOB reference takes 5 bytes
// (later 9); before version 5 a DECIMAL is a 9-byte decimal-coded number;
// every earlier version keeps an autoincrement value in 4 bytes without a
// null flag.
inline constexpr uint8_t kLastShortBlobReferenceVersion = 3;
inline constexpr uint8_t kFirstPackedDecimalVersion = 5;
inline constexpr uint8_t kFirstNullFlaggedAutoIncVersion = 6;

// Bytes a field takes at its offset in a record of the table version, its
// null flag included: the earlier layouts above, else 1 + FieldValueWidth.
uint32_t FieldRecordWidth(uint8_t tableVersion, uint8_t type, uint8_t subType,
                          uint16_t declaredSize);

// True when a definition's physical size holds its type's value: at least
// the width of a fixed-size type (the types with a declared size may hold
// any size). Readers of damaged definitions check this before touching
// values.
struct TFieldDefinition;
bool HasFieldWidth(const TFieldDefinition& def);

// True when a field's value bytes (the width of its type, after the flag
// byte of a field that has a value) decode as the type's value: a DECIMAL
// that DecimalToMoney reads, a DATE from day 1 to 3652059 (9999-12-31), a
// TIME from 0 to 86399999, a TIMESTAMP that SplitTimestamp takes, a
// BOOLEAN of 0 or 1. Every other type decodes whatever its bytes. The one
// rule by which verification, the repair and the readers of values tell a
// damaged value.
bool IsDecodableFieldValue(uint8_t type, std::span<const uint8_t> value);
// True for the types whose bytes may not decode (those named above).
bool HasDecodeRule(uint8_t type);

// Money: ten-thousandths in a signed 64-bit count.
using TMoney = int64_t;
inline constexpr int64_t kMoneyScale = 10000;

// Packed decimal, 34 bytes (precision, sign and places, 32 digits, 16 zero
// bytes). MoneyToDecimal rounds halves to even for scales below 4 and raises
// EConvertError ("BCD overflow") when the digits do not fit in 32 or the
// scale is above 32. DecimalToMoney raises EConvertError for a damaged value
// (precision above 32, a digit above 9) or one outside the money range.
void MoneyToDecimal(TMoney value, uint8_t scale, std::span<uint8_t> decimal);
std::array<uint8_t, kDecimalValueWidth> MoneyToDecimal(TMoney value, uint8_t scale);
TMoney DecimalToMoney(std::span<const uint8_t> decimal);

// Rounds a money count to the given number of decimal places (0 to 4),
// halves to even.
TMoney RoundMoney(TMoney value, uint8_t places);

// TIMESTAMP values: day number * 86400000 + milliseconds of the day.
double TimestampOf(int32_t dayNumber, int32_t msecOfDay);
// Splits a stored timestamp; false when it is not finite or out of range.
bool SplitTimestamp(double stamp, int32_t& dayNumber, int32_t& msecOfDay);

}  // namespace zeprim
