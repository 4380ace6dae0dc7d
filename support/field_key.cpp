// Key forms of field values.

#include "support/field_key.h"

#include <algorithm>
#include <bit>
#include <stdexcept>

#include "engine/errors/engine_error.h"
#include "support/byte_order.h"
#include "support/field_types.h"
#include "support/locale_compare.h"

namespace zeprim {

size_t FieldKeyWidth(const TFieldDefinition& def) {
  // A decimal's key is kDecimalKeyWidth bytes, separate from its stored width. For every other
  // type the key is as wide as the value.
  return def.DataType == kFieldTypeDecimal ? kDecimalKeyWidth : def.PhysicalSize;
}

// Flipping the sign bit makes the big-endian bytes, compared as unsigned, follow signed order. -1
// becomes 0x7FFFFFFF and 0 becomes 0x80000000, so -1 sorts first.
void Int32KeyForm(int32_t value, std::span<uint8_t> key) {
  PutU32BE(key, 0, static_cast<uint32_t>(value) ^ 0x80000000u);
}

void Int64KeyForm(int64_t value, std::span<uint8_t> key) {
  PutU64BE(key, 0, static_cast<uint64_t>(value) ^ 0x8000000000000000ull);
}

void DoubleKeyForm(double value, std::span<uint8_t> key) {
  uint64_t bits = std::bit_cast<uint64_t>(value);
  // Not below zero (negative zero included): sign bit set; below zero: all
  // bits inverted, so that larger magnitudes sort lower.
  bits = !(value < 0) ? (bits | 0x8000000000000000ull) : ~bits;
  // Example: 1.0 (0x3FF0000000000000) becomes 0xBFF0000000000000, and -1.0 (0xBFF0000000000000)
  // becomes 0x400FFFFFFFFFFFFF, so -1.0 sorts below 1.0.
  PutU64BE(key, 0, bits);
}

void FieldKeyForm(const TFieldDefinition& def, std::span<const uint8_t> value, bool caseInsensitive,
                  uint32_t localeId, std::span<uint8_t> key) {
  const size_t keyWidth = FieldKeyWidth(def);
  const size_t valueWidth = def.DataType == kFieldTypeDecimal ? kDecimalValueWidth : keyWidth;
  if (!HasFieldWidth(def)) RaiseEngineError(ZEPRIM_HEADERCORRUPT);
  // Both widths are checked before any byte is read or written.
  if (key.size() < keyWidth || value.size() < valueWidth)
    throw std::invalid_argument("Key or value buffer too small for the field");
  switch (def.DataType) {
    case kFieldTypeString: {
      // The key is zero-filled and only bytes up to the first NUL are copied, so bytes after the
      // terminator cannot change the key. Case folding touches only the copied bytes.
      std::fill(key.begin(), key.begin() + static_cast<std::ptrdiff_t>(keyWidth), 0);
      size_t n = 0;
      while (n < keyWidth && value[n] != 0) ++n;
      std::copy(value.begin(), value.begin() + static_cast<std::ptrdiff_t>(n), key.begin());
      if (caseInsensitive) LocaleUpperCase(localeId, reinterpret_cast<char*>(key.data()), n);
      break;
    }
    case kFieldTypeDate:
    case kFieldTypeInteger:
    case kFieldTypeTime:
      Int32KeyForm(GetI32(value, 0), key);
      break;
    case kFieldTypeSmallInt:
      // Small integers get the same sign-bit flip at 16 bits. Booleans and words are kept as
      // unsigned values and only turned big-endian.
      PutU16BE(key, 0, static_cast<uint16_t>(GetU16(value, 0) ^ 0x8000u));
      break;
    case kFieldTypeBoolean:
    case kFieldTypeWord:
      PutU16BE(key, 0, GetU16(value, 0));
      break;
    case kFieldTypeLargeInt:
      Int64KeyForm(GetI64(value, 0), key);
      break;
    case kFieldTypeFloat:
    case kFieldTypeTimestamp:
      DoubleKeyForm(GetDouble(value, 0), key);
      break;
    case kFieldTypeDecimal:
      // A decimal is keyed by the 64-bit value DecimalToMoney returns, in the signed integer key
      // form.
      Int64KeyForm(DecimalToMoney(value.first(kDecimalValueWidth)), key);
      break;
    default:
      // Any other type is copied byte for byte.
      std::copy(value.begin(), value.begin() + static_cast<std::ptrdiff_t>(keyWidth), key.begin());
      break;
  }
}

}  // namespace zeprim
