// Storing field values into records and checking field constraints.

#include "support/field_value.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "engine/errors/engine_error.h"
#include "support/byte_order.h"
#include "support/field_text.h"
#include "support/field_types.h"
#include "support/locale_compare.h"

namespace zeprim {

namespace {

// The field's flag byte and value bytes inside the record.
// A field that does not lie inside the record, or whose physical size is
// too small for its type, comes from a damaged definition.
void CheckFieldPlace(const TFieldDefinition& def, size_t recordSize) {
  // The field needs its flag byte and PhysicalSize value bytes from Offset on: Offset 25 and
  // PhysicalSize 4 end at 30, which must not pass the record size.
  const size_t end = static_cast<size_t>(def.Offset) + 1 + def.PhysicalSize;
  if (end > recordSize || def.PhysicalSize == 0 || !HasFieldWidth(def))
    RaiseEngineError(ZEPRIM_HEADERCORRUPT);
}

// The area starts at the flag byte, so area[0] is the NULL flag and the value begins at area[1].
std::span<uint8_t> FieldArea(const TFieldDefinition& def, std::span<uint8_t> record) {
  CheckFieldPlace(def, record.size());
  return record.subspan(def.Offset, 1 + def.PhysicalSize);
}

std::span<const uint8_t> FieldArea(const TFieldDefinition& def, std::span<const uint8_t> record) {
  CheckFieldPlace(def, record.size());
  return record.subspan(def.Offset, 1 + def.PhysicalSize);
}

// Maps the two comparisons to -1, 0 or 1.
int Sign3(bool less, bool greater) { return less ? -1 : (greater ? 1 : 0); }

// The order of the field's value against a minimum or maximum text.
int CompareWithText(const TFieldDefinition& def, std::span<const uint8_t> value, bool isNull,
                    const std::string& text, uint32_t localeId) {
  switch (def.DataType) {
    // A NULL string compares as the empty text; otherwise the value is read up to its first zero
    // byte and collated under the locale.
    case kFieldTypeString: {
      std::string s;
      if (!isNull) {
        size_t n = 0;
        while (n < value.size() && value[n] != 0) ++n;
        s.assign(reinterpret_cast<const char*>(value.data()), n);
      }
      return CompareCollated(localeId, s.c_str(), text.c_str(), false);
    }
    case kFieldTypeDate: {
      std::string v;
      FieldTextToValue(text, def, v);  // resolves CURRENT_DATE as well
      // The limit text goes through the same conversion as stored values, so it is compared as a
      // day number.
      const int32_t limit =
          GetI32(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(v.data()), v.size()), 0);
      const int32_t x = GetI32(value, 0);
      return Sign3(x<limit, x> limit);
    }
    case kFieldTypeTime: {
      std::string v;
      FieldTextToValue(text, def, v);
      const int32_t limit =
          GetI32(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(v.data()), v.size()), 0);
      const int32_t x = GetI32(value, 0);
      return Sign3(x<limit, x> limit);
    }
    case kFieldTypeTimestamp: {
      std::string v;
      FieldTextToValue(text, def, v);
      const double limit = GetDouble(
          std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(v.data()), v.size()), 0);
      const double x = GetDouble(value, 0);
      return Sign3(x<limit, x> limit);
    }
    case kFieldTypeBoolean: {
      // Any nonzero boolean counts as true, which sorts above false.
      const int x = GetU16(value, 0) != 0 ? 1 : 0;
      const int limit = ParseFieldBoolean(text) ? 1 : 0;
      return Sign3(x<limit, x> limit);
    }
    case kFieldTypeSmallInt: {
      const int64_t x = GetI16(value, 0), limit = ParseFieldInteger(text, -32768, 32767);
      return Sign3(x<limit, x> limit);
    }
    case kFieldTypeWord: {
      const int64_t x = GetU16(value, 0), limit = ParseFieldInteger(text, 0, 65535);
      return Sign3(x<limit, x> limit);
    }
    case kFieldTypeInteger: {
      const int64_t x = GetI32(value, 0);
      const int64_t limit = ParseFieldInteger(text, INT32_MIN, INT32_MAX);
      return Sign3(x<limit, x> limit);
    }
    case kFieldTypeLargeInt: {
      const int64_t x = GetI64(value, 0), limit = ParseFieldInteger(text, INT64_MIN, INT64_MAX);
      return Sign3(x<limit, x> limit);
    }
    case kFieldTypeFloat: {
      const double x = GetDouble(value, 0), limit = ParseFieldFloat(text);
      return Sign3(x<limit, x> limit);
    }
    case kFieldTypeDecimal: {
      // Both sides compare as money, so a value stored as 12.34 meets a 12.34 maximum exactly.
      const TMoney x = DecimalToMoney(value), limit = ParseFieldMoney(text);
      return Sign3(x<limit, x> limit);
    }
    case kFieldTypeBytes:
    case kFieldTypeVarBytes: {
      // The limit text is cut or zero-padded to the value's length and compared byte by byte.
      std::string limit(value.size(), '\0');
      std::copy_n(text.begin(), std::min(text.size(), limit.size()), limit.begin());
      return CompareBytes(value.data(), limit.data(), value.size());
    }
    default:
      return 0;  // BLOB fields carry no limits
  }
}

}  // namespace

void StoreFieldNull(const TFieldDefinition& def, std::span<uint8_t> record) {
  std::span<uint8_t> area = FieldArea(def, record);
  area[0] = 0;
  // A BLOB clears at most its first 4 value bytes; other types clear all of them.
  const size_t n =
      def.DataType == kFieldTypeBlob ? std::min<size_t>(4, def.PhysicalSize) : def.PhysicalSize;
  std::fill(area.begin() + 1, area.begin() + 1 + static_cast<std::ptrdiff_t>(n), 0);
}

void StoreFieldValue(const TFieldDefinition& def, std::span<uint8_t> record, std::string_view value,
                     uint32_t localeId) {
  // Throws before the record is touched.
  if (def.DataType == kFieldTypeBlob)
    throw std::invalid_argument("BLOB fields are stored through their BLOB reference");
  std::span<uint8_t> area = FieldArea(def, record);
  std::span<uint8_t> bytes = area.subspan(1);
  // Zeroing first leaves shorter values zero-padded: "ab" in a 4-byte field becomes 'a', 'b', 0,
  // 0.
  std::fill(bytes.begin(), bytes.end(), 0);
  switch (def.DataType) {
    case kFieldTypeString: {
      // One byte is kept for the terminator and the copy stops at an embedded zero: a size-6
      // string has 7 bytes and takes at most 6 characters.
      size_t n = std::min(value.size(), bytes.size() - 1);
      const size_t zero = value.substr(0, n).find('\0');
      if (zero != std::string_view::npos) n = zero;
      // Plain strings lose trailing spaces, so a text of spaces becomes empty and thus NULL;
      // fixed-char strings keep them.
      if (def.SubType != kSubTypeFixedChar)
        while (n > 0 && value[n - 1] == ' ') --n;
      std::copy_n(value.begin(), n, bytes.begin());
      char* text = reinterpret_cast<char*>(bytes.data());
      // Case changes run in place on the copied bytes, under the locale.
      if (def.CharCase == fcLowerCase) LocaleLowerCase(localeId, text, n);
      if (def.CharCase == fcUpperCase) LocaleUpperCase(localeId, text, n);
      area[0] = bytes[0] != 0 ? 1 : 0;  // the empty string is NULL
      return;
    }
    case kFieldTypeBoolean: {
      uint16_t v = 0;
      // Two or more bytes read as a little-endian 16-bit value, one byte as itself; any nonzero
      // result stores as 1.
      if (value.size() >= 2)
        v = GetU16(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(value.data()), 2), 0);
      else if (value.size() == 1)
        v = static_cast<uint8_t>(value[0]);
      PutU16(bytes, 0, v != 0 ? 1 : 0);
      area[0] = 1;
      return;
    }
    default:
      // Other types take the stored form as given, cut to the field size; texts must be converted
      // first, as with FieldTextToValue.
      std::copy_n(value.begin(), std::min(value.size(), bytes.size()), bytes.begin());
      area[0] = 1;
      return;
  }
}

bool ReadFieldValue(const TFieldDefinition& def, std::span<const uint8_t> record,
                    std::string& value) {
  std::span<const uint8_t> area = FieldArea(def, record);
  // A NULL field returns false and leaves the output string as it was.
  if (area[0] == 0) return false;
  const char* p = reinterpret_cast<const char*>(area.data() + 1);
  size_t n = def.PhysicalSize;
  // Strings stop at the first zero byte; other types return all PhysicalSize bytes.
  if (def.DataType == kFieldTypeString) n = strnlen(p, n);
  value.assign(p, n);
  return true;
}

void ApplyFieldDefaults(const std::vector<TFieldDefinition>& defs, std::span<uint8_t> record,
                        uint32_t localeId) {
  for (const TFieldDefinition& def : defs) {
    // A default that does not convert leaves its field as it was.
    if (def.Calculated || def.DataType == kFieldTypeBlob || def.DefaultValue.empty()) continue;
    std::string value;
    if (FieldTextToValue(def.DefaultValue, def, value))
      StoreFieldValue(def, record, value, localeId);
  }
}

void CheckFieldConstraints(const std::vector<TFieldDefinition>& defs,
                           std::span<const uint8_t> record, uint32_t localeId,
                           const std::string& databaseName, const std::string& tableName) {
  // Fields are checked in list order and the first failure throws, so later fields go unchecked.
  for (const TFieldDefinition& def : defs) {
    if (def.Calculated) continue;
    std::span<const uint8_t> area = FieldArea(def, record);
    const bool isNull = area[0] == 0;
    // The required check runs before the BLOB skip, so it covers BLOB fields too.
    if (def.Required && isNull) RaiseTableError(ZEPRIM_REQDERR, databaseName, tableName, def.Name);
    if (def.DataType == kFieldTypeBlob) continue;
    // A NULL string still meets its limits as the empty text; other NULL values pass.
    if (isNull && def.DataType != kFieldTypeString) continue;
    const std::span<const uint8_t> value = area.subspan(1);
    if (!def.MinValue.empty() && CompareWithText(def, value, isNull, def.MinValue, localeId) < 0)
      RaiseTableError(ZEPRIM_MINVALERR, databaseName, tableName, def.Name);
    if (!def.MaxValue.empty() && CompareWithText(def, value, isNull, def.MaxValue, localeId) > 0)
      RaiseTableError(ZEPRIM_MAXVALERR, databaseName, tableName, def.Name);
  }
}

}  // namespace zeprim
