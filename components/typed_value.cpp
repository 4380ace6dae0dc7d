/*
 * Turns stored field bytes into TTypedValue, and TTypedValue into display text. DecodeFieldValue
 * reads one field's value by type. Text and byte results are appended to a caller's arena and kept
 * as offsets through SetArenaSpan until ResolveArenaSpan makes them views once the arena stops
 * growing. TCodePageText converts 8-bit text to UTF-8, through a table it builds for single-byte
 * code pages. The Format functions write into a caller's buffer of kValueTextRoom bytes and return
 * the length, and ShownValue combines them into one readable text per value.
 */
#include "components/typed_value.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "platform/code_page.h"
#include "support/byte_order.h"
#include "support/field_types.h"

namespace zeprim {

namespace {

// The day number that FormatDate treats as 1970-01-01.
constexpr int32_t kDayOf1970 = 719163;

// An arena place while a record is being decoded: the offset in the view's
// pointer, the length in its size (resolved by ResolveArenaSpan).
constexpr uintptr_t kArenaMark = 0x1000;

// Encodes one code point as UTF-8 in 1 to 4 bytes by its range, e.g. U+0142 gives C5 82.
void AppendUtf8Unit(char32_t c, std::string& out) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// The reason is kept as a view of a string literal, which lives for the whole program, so it needs
// no arena.
void Unreadable(TTypedValue& out, const char* why) {
  out.Kind = TValueKind::kUnreadable;
  out.Bytes = std::string_view(why);
}

// Writes v right-aligned in exactly width digits with leading zeros, e.g. 7 in width 2 gives "07";
// higher digits beyond width are dropped.
char* Digits(char* at, int64_t v, int width) {
  for (int i = width - 1; i >= 0; --i) {
    at[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return at + width;
}

}  // namespace

// Types not listed here map to kNull.
TValueKind ValueKindOfField(uint8_t type, uint8_t subType) {
  switch (type) {
    case kFieldTypeString:
      return TValueKind::kText;
    case kFieldTypeDate:
      return TValueKind::kDate;
    case kFieldTypeBlob:
      return subType == kSubTypeMemo ? TValueKind::kText : TValueKind::kBytes;
    case kFieldTypeBoolean:
      return TValueKind::kBoolean;
    case kFieldTypeSmallInt:
    case kFieldTypeInteger:
    case kFieldTypeWord:
    case kFieldTypeLargeInt:
      return TValueKind::kInteger;
    case kFieldTypeFloat:
      return TValueKind::kFloat;
    case kFieldTypeDecimal:
      return TValueKind::kDecimal;
    case kFieldTypeBytes:
    case kFieldTypeVarBytes:
      return TValueKind::kBytes;
    case kFieldTypeTime:
      return TValueKind::kTime;
    case kFieldTypeTimestamp:
      return TValueKind::kTimestamp;
    default:
      return TValueKind::kNull;
  }
}

// A single-byte page gets a 256-entry table of UTF-8 forms, built once here; for other pages there
// is no table, and AppendUtf8 calls CodePageToUtf8 for each text.
TCodePageText::TCodePageText(uint32_t codePage) : codePage_(codePage) {
  const char16_t* table = SingleByteTable(codePage);
  single_ = table != nullptr;
  if (!single_) return;
  for (int b = 0; b < 256; ++b) {
    std::string form;
    AppendUtf8Unit(table[b], form);
    std::memcpy(forms_[b], form.data(), form.size());
    lengths_[b] = static_cast<uint8_t>(form.size());
  }
}

// Each byte of a single-byte page maps to a character of at most 3 UTF-8 bytes, so three times the
// input is reserved and the string is cut back to what was written. ASCII bytes are copied as they
// are; the others copy their prepared form and advance by its real length.
void TCodePageText::AppendUtf8(std::string_view text, std::string& out) const {
  if (!single_) {
    out += CodePageToUtf8(codePage_, text, false);
    return;
  }
  const size_t start = out.size();
  out.resize(start + text.size() * 3);
  char* at = out.data() + start;
  for (unsigned char c : text) {
    if (c < 0x80) {
      *at++ = static_cast<char>(c);
    } else {
      std::memcpy(at, forms_[c], 4);
      at += lengths_[c];
    }
  }
  out.resize(static_cast<size_t>(at - out.data()));
}

// Stores kArenaMark plus the offset as the view's pointer, e.g. offset 12 and length 5 give a view
// at address 0x100C of size 5, which is not to be read until resolved.
void SetArenaSpan(TTypedValue& v, size_t offset, size_t length) {
  v.Bytes = std::string_view(reinterpret_cast<const char*>(kArenaMark + offset), length);
  v.InArena = true;
}

// Unmarked values are left alone, so this may run over every value of a record; the arena must not
// change between this call and the use of the view.
void ResolveArenaSpan(TTypedValue& v, const std::string& arena) {
  if (!v.InArena) return;
  v.InArena = false;
  const size_t offset = reinterpret_cast<uintptr_t>(v.Bytes.data()) - kArenaMark;
  v.Bytes = std::string_view(arena.data() + offset, v.Bytes.size());
}

// Byte 0 is the digit count (at most 32), byte 1 holds the sign in bit 7 and the scale in its low
// 6 bits, and the digits follow two per byte, high nibble first. Leading zeros are dropped, so
// Count is the number of significant digits: precision 4, scale 2 and bytes 01 23 give Digits
// "123" with Count 3, shown as 1.23. A nibble above 9 rejects the value.
bool DecodeDecimal(std::span<const uint8_t> stored, TDecimal& out) {
  if (stored.size() < kDecimalValueWidth) return false;
  const int precision = stored[0];
  if (precision > 32) return false;
  TDecimal d;
  d.Negative = (stored[1] & 0x80) != 0;
  d.Scale = stored[1] & 0x3F;
  for (int i = 0; i < precision; ++i) {
    const uint8_t byte = stored[2 + i / 2];
    const uint8_t digit = i % 2 == 0 ? static_cast<uint8_t>(byte >> 4) : byte & 0x0F;
    if (digit > 9) return false;
    if (digit == 0 && d.Count == 0) continue;
    d.Digits[d.Count++] = static_cast<char>('0' + digit);
  }
  out = d;
  return true;
}

void DecodeFieldValue(const TFieldDecoding& d, std::span<const uint8_t> value,
                      const TCodePageText& text, std::string& arena, TTypedValue& out) {
  out = TTypedValue();
  switch (d.Type) {
    case kFieldTypeString: {
      out.Kind = TValueKind::kText;
      const size_t start = arena.size();
      if (d.SubType == kSubTypeWideChar) {
        // UTF-16 code units, little-endian, up to the first zero unit.
        for (size_t k = 0; k + 1 < d.Width; k += 2) {
          char32_t c = static_cast<char16_t>(value[k] | (value[k + 1] << 8));
          if (c == 0) break;
          // A high surrogate followed by a low one makes one code point, e.g. D83D DE00 gives
          // U+1F600, and the extra step of k consumes the pair.
          if (c >= 0xD800 && c < 0xDC00 && k + 3 < d.Width) {
            const char32_t low = static_cast<char16_t>(value[k + 2] | (value[k + 3] << 8));
            if (low >= 0xDC00 && low < 0xE000) {
              c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
              k += 2;
            }
          }
          if (c >= 0xD800 && c < 0xE000) c = 0xFFFD;  // a lone surrogate
          AppendUtf8Unit(c, arena);
        }
      } else {
        const char* p = reinterpret_cast<const char*>(value.data());
        // 8-bit text ends at the first zero byte or at the field's width, whichever comes first.
        text.AppendUtf8(std::string_view(p, strnlen(p, d.Width)), arena);
      }
      SetArenaSpan(out, start, arena.size() - start);
      return;
    }
    // The day number itself is kept; FormatDate turns it into a date only when the value is shown.
    case kFieldTypeDate: {
      const int32_t day = GetI32(value, 0);
      if (!IsDecodableFieldValue(d.Type, value)) return Unreadable(out, "a DATE out of range");
      out.Kind = TValueKind::kDate;
      out.Integer = day;
      return;
    }
    case kFieldTypeTime: {
      const int32_t ms = GetI32(value, 0);
      if (!IsDecodableFieldValue(d.Type, value)) return Unreadable(out, "a TIME out of range");
      out.Kind = TValueKind::kTime;
      out.Integer = ms;
      return;
    }
    case kFieldTypeTimestamp: {
      const double stamp = GetDouble(value, 0);
      int32_t day = 0, ms = 0;
      // SplitTimestamp gives the day and the millisecond of the day, and the stored double is kept
      // too so that ShownValue can tell a fraction of a millisecond.
      if (!SplitTimestamp(stamp, day, ms)) return Unreadable(out, "a TIMESTAMP out of range");
      out.Kind = TValueKind::kTimestamp;
      out.Float = stamp;
      out.Integer = day;
      out.Msec = ms;
      return;
    }
    case kFieldTypeBoolean: {
      const uint16_t b = GetU16(value, 0);
      if (!IsDecodableFieldValue(d.Type, value))
        return Unreadable(out, "a BOOLEAN other than 0 or 1");
      out.Kind = TValueKind::kBoolean;
      out.Integer = b;
      return;
    }
    case kFieldTypeSmallInt:
      out.Kind = TValueKind::kInteger;
      // SMALLINT is read as signed 16 bits and WORD below as unsigned, so 0xFFFF is -1 for one and
      // 65535 for the other.
      out.Integer = static_cast<int16_t>(GetU16(value, 0));
      return;
    case kFieldTypeWord:
      out.Kind = TValueKind::kInteger;
      out.Integer = GetU16(value, 0);
      return;
    case kFieldTypeInteger:
      out.Kind = TValueKind::kInteger;
      out.Integer = GetI32(value, 0);
      return;
    case kFieldTypeLargeInt:
      out.Kind = TValueKind::kInteger;
      // The 64-bit pattern is taken as two's complement.
      out.Integer = static_cast<int64_t>(GetU64(value, 0));
      return;
    case kFieldTypeFloat:
      out.Kind = TValueKind::kFloat;
      out.Float = GetDouble(value, 0);
      return;
    case kFieldTypeDecimal:
      // The engine's rule (its keys and checks read a DECIMAL through the
      // money type), so that what verification accepts reads, and only that.
      if (!IsDecodableFieldValue(d.Type, value) || !DecodeDecimal(value, out.Decimal))
        return Unreadable(out, "an invalid BCD value");
      out.Kind = TValueKind::kDecimal;
      return;
    // The whole width is copied, trailing bytes included.
    default: {
      // BYTES, VARBYTES and types this build does not know: the bytes.
      out.Kind = TValueKind::kBytes;
      const size_t start = arena.size();
      arena.append(reinterpret_cast<const char*>(value.data()), d.Width);
      SetArenaSpan(out, start, d.Width);
      return;
    }
  }
}

// ---- texts ------------------------------------------------------------------

size_t FormatDouble(double value, char* out) {
  // NaN and the infinities get fixed words; any other double goes through std::to_chars, which
  // gives the shortest text that reads back to the same value.
  if (std::isnan(value)) {
    std::memcpy(out, "NaN", 3);
    return 3;
  }
  if (std::isinf(value)) {
    const char* t = value < 0 ? "-Infinity" : "Infinity";
    const size_t n = std::strlen(t);
    std::memcpy(out, t, n);
    return n;
  }
  return static_cast<size_t>(std::to_chars(out, out + kValueTextRoom, value).ptr - out);
}

// Zero has Count 0, so it gets no sign and shows as "0." followed by scale zeros (scale 2 gives
// 0.00); digits "5" with scale 3 give 0.005.
size_t FormatDecimal(const TDecimal& v, char* out) {
  char* at = out;
  if (v.Negative && v.Count > 0) *at++ = '-';
  const int count = v.Count, scale = v.Scale;
  if (count <= scale) {
    *at++ = '0';
    if (scale > 0) {
      *at++ = '.';
      for (int i = count; i < scale; ++i) *at++ = '0';
      std::memcpy(at, v.Digits, count);
      at += count;
    }
  } else {
    std::memcpy(at, v.Digits, count - scale);
    at += count - scale;
    if (scale > 0) {
      *at++ = '.';
      std::memcpy(at, v.Digits + count - scale, scale);
      at += scale;
    }
  }
  return static_cast<size_t>(at - out);
}

size_t FormatInteger(int64_t value, char* out) {
  return static_cast<size_t>(std::to_chars(out, out + kValueTextRoom, value).ptr - out);
}

size_t FormatDate(int32_t dayNumber, char* out) {
  // Days since 1970-01-01 to a civil date (proleptic Gregorian).
  int64_t z = int64_t{dayNumber} - kDayOf1970 + 719468;
  // Counts days from 0000-03-01 so that the leap day falls at the end of a year. Traced for
  // dayNumber 719163: z is 719468, era 4, doe 135080, yoe 369, doy 306, mp 10, so d is 1, m is 1
  // and y is 369 + 1600 + 1 = 1970, giving 1970-01-01.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  const int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
  // Years are written in exactly four digits.
  char* at = Digits(out, y, 4);
  *at++ = '-';
  at = Digits(at, m, 2);
  *at++ = '-';
  at = Digits(at, d, 2);
  return static_cast<size_t>(at - out);
}

// E.g. 45296789 ms gives 12:34:56.789; hours are not wrapped at 24.
size_t FormatTime(int32_t ms, char* out) {
  char* at = Digits(out, ms / 3600000, 2);
  *at++ = ':';
  at = Digits(at, ms / 60000 % 60, 2);
  *at++ = ':';
  at = Digits(at, ms / 1000 % 60, 2);
  *at++ = '.';
  at = Digits(at, ms % 1000, 3);
  return static_cast<size_t>(at - out);
}

size_t FormatTimestamp(int32_t dayNumber, int32_t msecOfDay, char* out) {
  size_t n = FormatDate(dayNumber, out);
  out[n++] = ' ';
  return n + FormatTime(msecOfDay, out + n);
}

// maxChars bounds only texts; the other kinds have a fixed short form.
std::string ShownValue(const TTypedValue& v, size_t maxChars) {
  char buf[kValueTextRoom];
  switch (v.Kind) {
    case TValueKind::kNull:
      return "NULL";
    case TValueKind::kInteger:
      return std::string(buf, FormatInteger(v.Integer, buf));
    case TValueKind::kFloat:
      return std::string(buf, FormatDouble(v.Float, buf));
    case TValueKind::kDecimal:
      return std::string(buf, FormatDecimal(v.Decimal, buf));
    case TValueKind::kBoolean:
      return v.Integer ? "TRUE" : "FALSE";
    case TValueKind::kDate:
      return std::string(buf, FormatDate(static_cast<int32_t>(v.Integer), buf));
    case TValueKind::kTime:
      return std::string(buf, FormatTime(static_cast<int32_t>(v.Integer), buf));
    case TValueKind::kTimestamp: {
      std::string s(buf, FormatTimestamp(static_cast<int32_t>(v.Integer), v.Msec, buf));
      // A stamp between two milliseconds shows its stored double too.
      if (v.Float != std::floor(v.Float))
        s += " (" + std::string(buf, FormatDouble(v.Float, buf)) + ")";
      return s;
    }
    case TValueKind::kBytes:
      // Bytes and BLOBs show only their length.
      return std::to_string(v.Bytes.size()) + " bytes";
    case TValueKind::kUnreadable:
      return "unreadable (" + std::string(v.Bytes) + ")";
    case TValueKind::kText: {
      std::string s = "'";
      size_t i = 0;
      // The bound is checked before each byte against the output so far, opening quote and escapes
      // included: maxChars 3 and "abcdef" give 'abc'... with three letters.
      for (; i < v.Bytes.size() && s.size() <= maxChars; ++i) {
        const char c = v.Bytes[i];
        if (c == '\n')
          s += "\\n";
        else if (c == '\r')
          s += "\\r";
        else if (c == '\t')
          s += "\\t";
        else if (c == '\\')
          s += "\\\\";
        else
          s += c;
      }
      // Never end inside a UTF-8 sequence.
      while (i < v.Bytes.size() && (static_cast<unsigned char>(v.Bytes[i]) & 0xC0) == 0x80)
        s += v.Bytes[i++];
      // The ellipsis marks a text cut short.
      return s + (i < v.Bytes.size() ? "'..." : "'");
    }
  }
  return std::string();
}

}  // namespace zeprim
