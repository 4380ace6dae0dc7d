// The engine's fixed text forms of field values.

#include "support/field_text.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "platform/convert_error.h"
#include "platform/date_time.h"
#include "platform/format_settings.h"
#include "platform/guid.h"
#include "platform/text_convert.h"
#include "support/byte_order.h"

namespace zeprim {

namespace {

// Upper-cases ASCII letters only and passes every other byte through, so the special words given
// to IsFieldWord and FindNoCase must already be written in upper case.
char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

// Strips blanks only, not tabs or other white space; an empty or all-blank text yields an empty
// string.
std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(' ');
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(' ');
  return s.substr(b, e - b + 1);
}

// Unsigned decimal digits only (1 to 9 of them).
bool Digits(const std::string& s, int32_t& value) {
  // Nine digits at most keeps the count below 10^9, inside int32_t; a sign, a blank or an empty
  // part fails.
  if (s.empty() || s.size() > 9) return false;
  int32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  value = v;
  return true;
}

bool TryDate(const std::string& text, int32_t& dayNumber) {
  const std::string t = Trim(text);
  // Exactly two '-' must appear after trimming: "2004-07-15" splits into 2004, 7 and 15, which
  // IsValidDate then checks; single-digit months and days are read too, while "-7-15" fails on its
  // empty year.
  size_t a = t.find('-');
  if (a == std::string::npos) return false;
  size_t b = t.find('-', a + 1);
  if (b == std::string::npos || t.find('-', b + 1) != std::string::npos) return false;
  int32_t y, m, d;
  if (!Digits(t.substr(0, a), y) || !Digits(t.substr(a + 1, b - a - 1), m) ||
      !Digits(t.substr(b + 1), d) || !IsValidDate(y, m, d))
    return false;
  dayNumber = DayNumberOfDate(y, m, d);
  return true;
}

// Returns the first position where the upper-case word matches in any case, so "pm" and "Pm" are
// found as well as "PM".
size_t FindNoCase(const std::string& s, const char* word) {
  const size_t n = std::strlen(word);
  for (size_t i = 0; i + n <= s.size(); ++i) {
    size_t k = 0;
    while (k < n && Upper(s[i + k]) == word[k]) ++k;
    if (k == n) return i;
  }
  return std::string::npos;
}

bool TryTime(const std::string& text, int32_t& msecOfDay) {
  std::string t = text;
  int baseHour = -1;
  // AM is searched first, so a text holding both takes the first AM; only that one two-letter
  // occurrence is erased before the rest is parsed.
  size_t at = FindNoCase(t, "AM");
  if (at != std::string::npos) {
    baseHour = 0;
  } else if ((at = FindNoCase(t, "PM")) != std::string::npos) {
    baseHour = 12;
  }
  if (at != std::string::npos) t.erase(at, 2);
  t = Trim(t);
  size_t colon = t.find(':');
  if (colon == std::string::npos) return false;
  int32_t hour, minute, second = 0, msec = 0;
  if (!Digits(t.substr(0, colon), hour)) return false;
  std::string rest = t.substr(colon + 1);
  size_t colon2 = rest.find(':');
  if (colon2 == std::string::npos) {
    if (!Digits(rest, minute)) return false;
  } else {
    if (!Digits(rest.substr(0, colon2), minute)) return false;
    std::string secPart = rest.substr(colon2 + 1);
    size_t dot = secPart.find('.');
    if (dot == std::string::npos) {
      if (!Digits(secPart, second)) return false;
    } else if (!Digits(secPart.substr(0, dot), second) || !Digits(secPart.substr(dot + 1), msec)) {
      return false;
    }
  }
  // In the 12-hour reading, 12 maps to 0 before the base is added: "12:15 AM" gives hour 0, and
  // "1:30 PM" gives hour 13, that is 48,600,000 ms once IsValidTime accepts it. Hour 0 or above 12
  // is rejected with AM or PM.
  if (baseHour >= 0) {
    if (hour == 0 || hour > 12) return false;
    if (hour == 12) hour = 0;
    hour += baseHour;
  }
  if (!IsValidTime(hour, minute, second, msec)) return false;
  // For 23:59:59.999 this gives 86,399,999.
  msecOfDay = ((hour * 60 + minute) * 60 + second) * 1000 + msec;
  return true;
}

bool TryTimestamp(const std::string& text, double& stamp) {
  const std::string t = Trim(text);
  // The date-and-time reading at the first blank is tried first. When it fails, a text holding ':'
  // goes whole to TryTime, where a date before the colon fails the digit test; anything else must
  // be a date alone.
  size_t blank = t.find(' ');
  int32_t day, ms;
  if (blank != std::string::npos && TryDate(t.substr(0, blank), day) &&
      TryTime(t.substr(blank + 1), ms)) {
    stamp = TimestampOf(day, ms);
    return true;
  }
  if (t.find(':') != std::string::npos) {
    if (!TryTime(t, ms)) return false;
    stamp = TimestampOf(kDateDelta, ms);  // a time alone lies on 1899-12-30
    return true;
  }
  if (!TryDate(t, day)) return false;
  stamp = TimestampOf(day, 0);
  return true;
}

// Only an optional sign and decimal digits are accepted after trimming; a bare sign or an empty
// text fails.
bool TryInteger(const std::string& text, int64_t minValue, int64_t maxValue, int64_t& value) {
  const std::string t = Trim(text);
  size_t i = 0;
  bool negative = false;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
  if (i == t.size()) return false;
  unsigned __int128 m = 0;
  for (; i < t.size(); ++i) {
    if (t[i] < '0' || t[i] > '9') return false;
    m = m * 10 + static_cast<unsigned>(t[i] - '0');
    // The magnitude may reach 2^64 but no further, so m * 10 never leaves 128 bits. The range test
    // below rejects anything outside the bounds, while "-9223372036854775808" (magnitude 2^63)
    // passes for LARGEINT.
    if (m > (static_cast<unsigned __int128>(1) << 64)) return false;
  }
  const __int128 v = negative ? -static_cast<__int128>(m) : static_cast<__int128>(m);
  if (v < minValue || v > maxValue) return false;
  value = static_cast<int64_t>(v);
  return true;
}

// Only the two separators are set, so numbers read the same whatever the machine's regional
// settings; every other member keeps its TLocaleSettings default.
TLocaleSettings FixedNumberSettings() {
  TLocaleSettings s;
  s.DecimalSeparator = '.';
  s.ThousandSeparator = ',';
  return s;
}

// Pads to at least two characters: 7 gives "07", while 123 stays "123".
std::string Pad2(int32_t v) {
  std::string s = std::to_string(v);
  return s.size() < 2 ? "0" + s : s;
}

// Gives the same bounds that FieldTextToValue applies per type; LARGEINT and any other code get
// the full int64_t range.
void IntegerRange(uint8_t type, int64_t& lo, int64_t& hi) {
  switch (type) {
    case kFieldTypeSmallInt:
      lo = -32768;
      hi = 32767;
      break;
    case kFieldTypeWord:
      lo = 0;
      hi = 65535;
      break;
    case kFieldTypeInteger:
      lo = std::numeric_limits<int32_t>::min();
      hi = std::numeric_limits<int32_t>::max();
      break;
    default:
      lo = std::numeric_limits<int64_t>::min();
      hi = std::numeric_limits<int64_t>::max();
      break;
  }
}

// These clock readers run when a default is converted, so each CURRENT_ word takes the moment of
// that conversion.
int32_t TodayDayNumber() {
  int32_t day, ms;
  SplitDateTime(Today(), day, ms);
  return day;
}

int32_t NowMSecOfDay() {
  int32_t day, ms;
  SplitDateTime(TimeOfDayNow(), day, ms);
  return ms;
}

double NowTimestamp() {
  int32_t day, ms;
  SplitDateTime(Now(), day, ms);
  return TimestampOf(day, ms);
}

}  // namespace

// The length must match exactly and nothing is trimmed, so " TRUE" and "TRUE " are not the word.
bool IsFieldWord(const std::string& text, const char* word) {
  const size_t n = std::strlen(word);
  if (text.size() != n) return false;
  for (size_t i = 0; i < n; ++i)
    if (Upper(text[i]) != word[i]) return false;
  return true;
}

int32_t ParseFieldDate(const std::string& text) {
  int32_t day = 0;
  // Each of these parsers turns a false result of its Try helper into EConvertError carrying the
  // offending text.
  if (!TryDate(text, day)) RaiseConvertError(kInvalidDateText, text);
  return day;
}

int32_t ParseFieldTime(const std::string& text) {
  int32_t ms = 0;
  if (!TryTime(text, ms)) RaiseConvertError(kInvalidTimeText, text);
  return ms;
}

double ParseFieldTimestamp(const std::string& text) {
  double stamp = 0;
  if (!TryTimestamp(text, stamp)) RaiseConvertError(kInvalidDateTimeText, text);
  return stamp;
}

bool ParseFieldBoolean(const std::string& text) {
  if (IsFieldWord(text, "TRUE")) return true;
  if (IsFieldWord(text, "FALSE")) return false;
  RaiseConvertError(kInvalidBooleanText, text);
}

int64_t ParseFieldInteger(const std::string& text, int64_t minValue, int64_t maxValue) {
  int64_t v = 0;
  if (!TryInteger(text, minValue, maxValue, v)) RaiseConvertError(kInvalidIntegerText, text);
  return v;
}

// Both numeric parsers hand the text to the platform converters with '.' fixed as the decimal
// separator.
double ParseFieldFloat(const std::string& text) { return StrToFloat(text, FixedNumberSettings()); }

TMoney ParseFieldMoney(const std::string& text) { return StrToCurr(text, FixedNumberSettings()); }

std::string FormatFieldDate(int32_t dayNumber) {
  int32_t y = 0, m = 0, d = 0;
  // A day number that the calendar cannot convert is written as its plain decimal number.
  if (!DateOfDayNumber(dayNumber, y, m, d)) return std::to_string(dayNumber);
  std::string year = std::to_string(y);
  // The year is zero-padded to four digits, so year 33 becomes "0033".
  year.insert(0, 4 - year.size(), '0');
  return year + "-" + Pad2(m) + "-" + Pad2(d);
}

std::string FormatFieldTime(int32_t msecOfDay) {
  // Negative counts are written as "00:00", and hours are not wrapped at 24. For example,
  // 48,610,500 gives 13, 30, 10 and 500, so the text is "13:30:10.500".
  if (msecOfDay < 0) msecOfDay = 0;
  const int32_t h = msecOfDay / 3600000, mi = msecOfDay / 60000 % 60;
  const int32_t s = msecOfDay / 1000 % 60, ms = msecOfDay % 1000;
  std::string out = Pad2(h) + ":" + Pad2(mi);
  // Seconds are written whenever milliseconds follow them: "10:00.5" would
  // not read back.
  if (s != 0 || ms != 0) out += ":" + Pad2(s);
  if (ms != 0) out += "." + std::to_string(ms);
  return out;
}

std::string FormatFieldTimestamp(double stamp) {
  int32_t day = 0, ms = 0;
  // A stamp that SplitTimestamp refuses (not finite, or outside the day range) is written in the
  // general float form instead.
  if (!SplitTimestamp(stamp, day, ms)) return FloatToStrGeneral(stamp);
  return FormatFieldDate(day) + " " + FormatFieldTime(ms);
}

bool IsValidFieldText(const std::string& text, uint8_t type, uint8_t subType, bool isDefault) {
  (void)subType;
  (void)isDefault;  // CURRENT_GUID is one of the "any text" of string fields
  // An empty text is accepted before the type is looked at, even for BLOB and unknown types; a
  // text longer than kFieldTextMax (100) fails.
  if (text.empty()) return true;
  if (text.size() > kFieldTextMax) return false;
  try {
    switch (type) {
      case kFieldTypeString:
      case kFieldTypeBytes:
      case kFieldTypeVarBytes:
        return true;
      case kFieldTypeDate:
        // Each parse is called only for its exception: the comma expression yields true when it
        // returns, and the catch below turns EConvertError into false. Any other exception passes
        // through.
        return IsFieldWord(text, "CURRENT_DATE") || (ParseFieldDate(text), true);
      case kFieldTypeTime:
        return IsFieldWord(text, "CURRENT_TIME") || (ParseFieldTime(text), true);
      case kFieldTypeTimestamp:
        // A TIMESTAMP also takes CURRENT_DATE and CURRENT_TIME, as FieldTextToValue does.
        return IsFieldWord(text, "CURRENT_TIMESTAMP") || IsFieldWord(text, "CURRENT_DATE") ||
               IsFieldWord(text, "CURRENT_TIME") || (ParseFieldTimestamp(text), true);
      case kFieldTypeBoolean:
        return ParseFieldBoolean(text), true;
      case kFieldTypeSmallInt:
      case kFieldTypeWord:
      case kFieldTypeInteger:
      case kFieldTypeLargeInt: {
        int64_t lo, hi;
        IntegerRange(type, lo, hi);
        return ParseFieldInteger(text, lo, hi), true;
      }
      case kFieldTypeFloat:
        return ParseFieldFloat(text), true;
      case kFieldTypeDecimal:
        return ParseFieldMoney(text), true;
      default:
        return false;  // BLOB fields take no text; unknown types none either
    }
  } catch (const EConvertError&) {
    return false;
  }
}

bool IsValidFieldText(const std::string& text, const TFieldDefinition& def, bool isDefault) {
  if (!IsValidFieldText(text, def.DataType, def.SubType, isDefault)) return false;
  if (text.empty() || def.DataType != kFieldTypeDecimal) return true;
  // A decimal keeps 32 digits of which the scale takes its places: the
  // value must fit at the field's own scale, or every record it reaches
  // would fail to take it.
  try {
    std::array<uint8_t, kDecimalValueWidth> packed{};
    // For example, at scale 30 the text "1000" is 10,000,000 ten-thousandths, which is scaled by
    // 10^26 to 10^33. That exceeds the 32 digits, so the text is refused.
    MoneyToDecimal(ParseFieldMoney(text), def.Scale, packed);
    return true;
  } catch (const EConvertError&) {
    return false;
  }
}

bool FieldTextToValue(const std::string& text, const TFieldDefinition& def, std::string& value) {
  if (text.empty() || def.DataType == kFieldTypeBlob) return false;
  // The buffer has the definition's physical size and starts zero-filled, so bytes past the
  // written value stay zero; the need check raises before any write that would not fit.
  const size_t width = def.PhysicalSize;
  std::string bytes(width, '\0');
  std::span<uint8_t> out(reinterpret_cast<uint8_t*>(bytes.data()), bytes.size());
  auto need = [&](size_t n) {
    if (width < n) RaiseConvertError(kInvalidBcdText);  // a damaged definition
  };
  switch (def.DataType) {
    case kFieldTypeString:
      // A string default is the text itself, not cut or padded to the field width; CURRENT_GUID
      // draws a new GUID on every call.
      value = IsFieldWord(text, "CURRENT_GUID") ? NewGuidText() : text;
      return true;
    case kFieldTypeBytes:
    case kFieldTypeVarBytes:
      // The text's bytes, cut or zero-padded to the field's width.
      std::copy_n(text.begin(), std::min(text.size(), width), bytes.begin());
      value = bytes;
      return true;
    case kFieldTypeDate:
      need(4);
      PutI32(out, 0, IsFieldWord(text, "CURRENT_DATE") ? TodayDayNumber() : ParseFieldDate(text));
      break;
    case kFieldTypeTime:
      need(4);
      PutI32(out, 0, IsFieldWord(text, "CURRENT_TIME") ? NowMSecOfDay() : ParseFieldTime(text));
      break;
    case kFieldTypeTimestamp: {
      need(8);
      double stamp;
      // CURRENT_TIME in a TIMESTAMP lies on day kDateDelta, as a time-alone text does in
      // TryTimestamp.
      if (IsFieldWord(text, "CURRENT_TIMESTAMP"))
        stamp = NowTimestamp();
      else if (IsFieldWord(text, "CURRENT_DATE"))
        stamp = TimestampOf(TodayDayNumber(), 0);
      else if (IsFieldWord(text, "CURRENT_TIME"))
        stamp = TimestampOf(kDateDelta, NowMSecOfDay());
      else
        stamp = ParseFieldTimestamp(text);
      PutDouble(out, 0, stamp);
      break;
    }
    case kFieldTypeBoolean:
      need(2);
      // A BOOLEAN is stored as a 16-bit 1 or 0, the only values IsDecodableFieldValue accepts.
      PutU16(out, 0, ParseFieldBoolean(text) ? 1 : 0);
      break;
    case kFieldTypeSmallInt:
      need(2);
      // The parse bounds match the target type, so the narrowing casts in these cases never cut a
      // value.
      PutI16(out, 0, static_cast<int16_t>(ParseFieldInteger(text, -32768, 32767)));
      break;
    case kFieldTypeWord:
      need(2);
      PutU16(out, 0, static_cast<uint16_t>(ParseFieldInteger(text, 0, 65535)));
      break;
    case kFieldTypeInteger:
      need(4);
      PutI32(out, 0,
             static_cast<int32_t>(ParseFieldInteger(text, std::numeric_limits<int32_t>::min(),
                                                    std::numeric_limits<int32_t>::max())));
      break;
    case kFieldTypeLargeInt:
      need(8);
      PutI64(out, 0,
             ParseFieldInteger(text, std::numeric_limits<int64_t>::min(),
                               std::numeric_limits<int64_t>::max()));
      break;
    case kFieldTypeFloat:
      need(8);
      PutDouble(out, 0, ParseFieldFloat(text));
      break;
    case kFieldTypeDecimal:
      need(kDecimalValueWidth);
      // MoneyToDecimal raises EConvertError when the value does not fit 32 digits at the field's
      // scale.
      MoneyToDecimal(ParseFieldMoney(text), def.Scale, out);
      break;
    default:
      // Unknown type codes give false without raising; BLOB fields were already refused at the
      // top.
      return false;
  }
  value = bytes;
  return true;
}

}  // namespace zeprim
