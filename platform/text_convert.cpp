// The platform's text conversions over the regional format settings.

#include "platform/text_convert.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <string_view>

#include "platform/convert_error.h"

namespace zeprim {

namespace {

// Only space and tab count as blanks; a newline or other whitespace is an ordinary character, so
// it ends a scan and leaves the text unread.
bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Uppercases ASCII only, independent of the C locale; every byte outside a to z passes unchanged.
char UpperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (UpperAscii(a[i]) != UpperAscii(b[i])) return false;
  return true;
}

// Splits a number text into its digits and decimal exponent (value =
// digits x 10^exponent), leading zeros dropped. False when the text is not
// blanks, sign, digits with at most one separator, an optional exponent and
// blanks.
bool ScanDecimal(const std::string& text, char decimalSeparator, bool& negative,
                 std::string& digits, int64_t& exponent) {
  size_t i = 0;
  const size_t n = text.size();
  while (i < n && IsBlank(text[i])) ++i;
  negative = false;
  if (i < n && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  digits.clear();
  exponent = 0;
  bool anyDigit = false, seenSep = false;
  for (; i < n; ++i) {
    char c = text[i];
    if (c >= '0' && c <= '9') {
      anyDigit = true;
      // Leading zeros are skipped but still lower the exponent after the separator: "0.05" keeps
      // digits "5" with exponent -2.
      if (!(digits.empty() && c == '0')) digits += c;
      if (seenSep) --exponent;
      if (digits.size() > 400) return false;  // absurd lengths are not numbers
    } else if (c == decimalSeparator && !seenSep) {
      seenSep = true;
    } else {
      break;
    }
  }
  // A lone separator has no digit and is rejected; "0" or ".0" pass with empty digits, which the
  // converters read as zero.
  if (!anyDigit) return false;
  if (i < n && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool expNeg = false;
    if (i < n && (text[i] == '+' || text[i] == '-')) expNeg = text[i++] == '-';
    int64_t e = 0;
    bool expDigit = false;
    while (i < n && text[i] >= '0' && text[i] <= '9') {
      expDigit = true;
      // Once e reaches 100000, further exponent digits are consumed but ignored, keeping e small
      // enough that adding it to the exponent cannot overflow.
      if (e < 100000) e = e * 10 + (text[i] - '0');
      ++i;
    }
    if (!expDigit) return false;
    exponent += expNeg ? -e : e;
  }
  while (i < n && IsBlank(text[i])) ++i;
  // Anything left after the trailing blanks rejects the whole text, such as a thousands separator
  // or a second decimal separator, both of which stop the digit loop.
  return i == n;
}

bool DecimalToDouble(bool negative, const std::string& digits, int64_t exponent, double& value) {
  if (digits.empty()) {
    // Zero keeps its sign, so "-0" gives negative zero.
    value = negative ? -0.0 : 0.0;
    return true;
  }
  // Builds a C-format text so the regional separator never reaches from_chars: digits "15" with
  // exponent -1 become "15e-1", read as 1.5.
  std::string s = digits + "e" + std::to_string(exponent);
  double v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  // A value too large for a double fails here rather than being returned as infinity; value is
  // written only on success.
  if (r.ec != std::errc() || !std::isfinite(v)) return false;
  value = negative ? -v : v;
  return true;
}

// digits x 10^exponent as ten-thousandths, halves to even.
bool ScaledToMoney(bool negative, const std::string& digits, int64_t exponent, int64_t& value) {
  if (digits.empty()) {
    value = 0;
    return true;
  }
  const int64_t shift = exponent + 4;  // power of ten to apply to the digits
  std::string kept = digits;
  std::string dropped;
  // For example, "12345" with exponent -3 (12.345) has shift 1, so kept becomes "123450"
  // ten-thousandths.
  if (shift >= 0) {
    // More than 20 digits after scaling cannot fit in 64 bits, so this fails before appending
    // zeros, which also stops a huge exponent from building a huge string.
    if (static_cast<int64_t>(digits.size()) + shift > 20) return false;
    kept.append(static_cast<size_t>(shift), '0');
  } else {
    const int64_t cut = -shift;
    // When every digit lies below the fourth decimal, kept is empty (m = 0) and dropped is
    // zero-padded so its first character is the first dropped place: "5" with exponent -6 gives
    // dropped "05", below half, so 0.
    if (cut >= static_cast<int64_t>(digits.size())) {
      dropped =
          std::string(static_cast<size_t>(cut - static_cast<int64_t>(digits.size())), '0') + digits;
      kept.clear();
    } else {
      // For example, "123456" with exponent -6 (0.123456) has cut 2, kept "1234" and dropped "56",
      // which is above half, so m becomes 1235.
      kept = digits.substr(0, digits.size() - static_cast<size_t>(cut));
      dropped = digits.substr(digits.size() - static_cast<size_t>(cut));
    }
  }
  if (kept.size() > 20) return false;
  unsigned __int128 m = 0;
  for (char c : kept) m = m * 10 + static_cast<unsigned>(c - '0');
  if (!dropped.empty()) {
    int cmp;  // dropped part against one half
    if (dropped[0] > '5') {
      cmp = 1;
    } else if (dropped[0] < '5') {
      cmp = -1;
    } else {
      // Only the first dropped digit and whether any later one is non-zero decide: "50" is exactly
      // half, "501" is above it.
      cmp = dropped.find_first_not_of('0', 1) == std::string::npos ? 0 : 1;
    }
    // Exact halves go to the even neighbour: 0.00125 gives m = 12 with dropped "5" and stays 12,
    // while 0.00135 gives 13 and rounds to 14.
    if (cmp > 0 || (cmp == 0 && (m & 1) != 0)) ++m;
  }
  // A negative value may reach one more than the positive maximum, so the smallest int64 count of
  // ten-thousandths is accepted.
  const unsigned __int128 limit =
      negative ? static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max()) + 1
               : static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max());
  if (m > limit) return false;
  // Negating in 128 bits keeps m = 2^63 from overflowing before the narrowing.
  value = negative ? static_cast<int64_t>(-static_cast<__int128>(m)) : static_cast<int64_t>(m);
  return true;
}

// --- dates and times -------------------------------------------------------

enum TDateOrder { doMDY, doDMY, doYMD };

// Takes the order from the first unquoted D, Y or M letter in the short date format: "dd/mm/yyyy"
// gives day-month-year and "yyyy-MM-dd" year-month-day, and a format with none of these letters
// gives month-day-year.
TDateOrder DateOrderOf(const std::string& format) {
  bool quoted = false;
  char quote = 0;
  for (char c : format) {
    if (quoted) {
      if (c == quote) quoted = false;
      continue;
    }
    if (c == '\'' || c == '"') {
      quoted = true;
      quote = c;
      continue;
    }
    switch (UpperAscii(c)) {
      case 'D':
        return doDMY;
      case 'Y':
        return doYMD;
      case 'M':
        return doMDY;
      default:
        break;
    }
  }
  return doMDY;
}

// A cursor over a text; every token method skips blanks first, and a failed Number, Char or Word
// still leaves the position past those blanks.
class TScanner {
 public:
  explicit TScanner(const std::string& s) : s_(s) {}
  void Blanks() {
    while (pos_ < s_.size() && IsBlank(s_[pos_])) ++pos_;
  }
  bool Number(int32_t& value, int32_t& length) {
    Blanks();
    size_t start = pos_;
    int32_t v = 0;
    // At most nine digits are taken per number so the value fits in int32; any tenth digit is left
    // for the next token.
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9' && pos_ - start < 9)
      v = v * 10 + (s_[pos_++] - '0');
    length = static_cast<int32_t>(pos_ - start);
    if (length == 0) return false;
    value = v;
    return true;
  }
  bool Char(char c) {
    Blanks();
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  bool Word(const std::string& w) {
    Blanks();
    if (w.empty() || pos_ + w.size() > s_.size()) return false;
    if (!EqualsNoCase(std::string_view(s_).substr(pos_, w.size()), w)) return false;
    pos_ += w.size();
    return true;
  }
  bool AtEnd() {
    Blanks();
    return pos_ >= s_.size();
  }
  size_t Pos() const { return pos_; }
  void SetPos(size_t p) { pos_ = p; }

 private:
  // A reference, so the scanned text must outlive the scanner.
  const std::string& s_;
  size_t pos_ = 0;
};

bool ScanDate(TScanner& sc, const TLocaleSettings& fs, TDateTime& value) {
  int32_t n1, n2, n3, l1, l2, l3;
  // Two numbers around one separator are always required; a third number is optional.
  if (!sc.Number(n1, l1) || !sc.Char(fs.DateSeparator) || !sc.Number(n2, l2)) return false;
  int32_t y, m, d, yearLen = 4;
  const TDateOrder order = DateOrderOf(fs.ShortDateFormat);
  // Today's date is read once; its year fills in a missing year and is the base for two-digit
  // years.
  TDateTime today = Today();
  int32_t dayNo, ms, cy, cm, cd;
  SplitDateTime(today, dayNo, ms);
  DateOfDayNumber(dayNo, cy, cm, cd);
  if (sc.Char(fs.DateSeparator)) {
    if (!sc.Number(n3, l3)) return false;
    switch (order) {
      case doMDY:
        y = n3;
        yearLen = l3;
        m = n1;
        d = n2;
        break;
      case doDMY:
        y = n3;
        yearLen = l3;
        m = n2;
        d = n1;
        break;
      default:
        y = n1;
        yearLen = l1;
        m = n2;
        d = n3;
        break;
    }
    // With window 50 in 2024, base is 1974 and the century 1900, so "30" becomes 1930, is below
    // 1974 and moves to 2030, while "80" stays 1980. A window of 0 puts two-digit years in the
    // current century, and "030" is taken literally.
    if (y <= 99 && yearLen <= 2) {
      const int32_t base = cy - fs.TwoDigitYearCenturyWindow;
      y += base / 100 * 100;
      if (fs.TwoDigitYearCenturyWindow > 0 && y < base) y += 100;
    }
  } else {
    // With two numbers, year-month-day formats read them as month then day, like month-day-year.
    y = cy;
    if (order == doDMY) {
      d = n1;
      m = n2;
    } else {
      m = n1;
      d = n2;
    }
  }
  sc.Char(fs.DateSeparator);  // a closing separator is allowed
  if (!IsValidDate(y, m, d)) return false;
  value = EncodeDate(y, m, d);
  return true;
}

// Tries the settings' AM text, then a literal "AM", then the same for PM, rewinding before each
// try and restoring the position when none matches; an empty settings text never matches because
// Word rejects empty words.
bool ScanAmPm(TScanner& sc, const TLocaleSettings& fs, int32_t& baseHour) {
  size_t save = sc.Pos();
  if (sc.Word(fs.TimeAMString) || (sc.SetPos(save), sc.Word("AM"))) {
    baseHour = 0;
    return true;
  }
  sc.SetPos(save);
  if (sc.Word(fs.TimePMString) || (sc.SetPos(save), sc.Word("PM"))) {
    baseHour = 12;
    return true;
  }
  sc.SetPos(save);
  return false;
}

bool ScanTime(TScanner& sc, const TLocaleSettings& fs, TDateTime& value) {
  int32_t baseHour = -1;
  // The marker may come before the hour ("PM 3:15") or after the time ("3:15 PM"); the second look
  // happens only when none came first.
  ScanAmPm(sc, fs, baseHour);
  int32_t hour, minute = 0, second = 0, msec = 0, len;
  if (!sc.Number(hour, len)) return false;
  if (sc.Char(fs.TimeSeparator)) {
    if (!sc.Number(minute, len)) return false;
    if (sc.Char(fs.TimeSeparator)) {
      if (!sc.Number(second, len)) return false;
      // Milliseconds are read only after seconds, and as written: "1:2:3.5" gives 5 ms, not 500,
      // while in "10:30.5" the ".5" is left unread.
      if (sc.Char(fs.DecimalSeparator) && !sc.Number(msec, len)) return false;
    }
  }
  if (baseHour < 0) ScanAmPm(sc, fs, baseHour);
  if (baseHour >= 0) {
    // With a marker, hours must be 1 to 12: 12 AM becomes 0, 12 PM becomes 12 and 3 PM becomes 15.
    if (hour == 0 || hour > 12) return false;
    if (hour == 12) hour = 0;
    hour += baseHour;
  }
  if (!IsValidTime(hour, minute, second, msec)) return false;
  value = EncodeTime(hour, minute, second, msec);
  return true;
}

// --- formatting --------------------------------------------------------------

std::string Pad(int64_t v, int width) {
  // Pads the magnitude and puts the sign before the zeros: Pad(-5, 3) gives "-005".
  std::string s = std::to_string(v < 0 ? -v : v);
  if (static_cast<int>(s.size()) < width) s.insert(0, static_cast<size_t>(width) - s.size(), '0');
  return v < 0 ? "-" + s : s;
}

struct TDateParts {
  int32_t Year = 0, Month = 0, Day = 0, DayOfWeek = 0;
  int32_t Hour = 0, Minute = 0, Second = 0, MSec = 0;
  bool HasDate = false;
  int32_t MSecOfDay = 0;
};

// Splits the value into a day number and milliseconds of the day, then derives the clock fields by
// division: 45,296,789 ms gives 12 h, 34 min, 56 s and 789 ms. HasDate records whether
// DateOfDayNumber succeeded, and the formatter writes no date fields when it did not.
TDateParts PartsOf(TDateTime value) {
  TDateParts p;
  int32_t dayNo = 0;
  SplitDateTime(value, dayNo, p.MSecOfDay);
  p.HasDate = DateOfDayNumber(dayNo, p.Year, p.Month, p.Day);
  p.DayOfWeek = p.HasDate ? DayOfWeekOfDayNumber(dayNo) : 0;
  p.Hour = p.MSecOfDay / 3600000;
  p.Minute = p.MSecOfDay / 60000 % 60;
  p.Second = p.MSecOfDay / 1000 % 60;
  p.MSec = p.MSecOfDay % 1000;
  return p;
}

bool StartsNoCase(const std::string& f, size_t i, const char* word) {
  size_t n = std::strlen(word);
  return i + n <= f.size() && EqualsNoCase(std::string_view(f).substr(i, n), word);
}

// Whether an AM/PM specifier follows in the format (outside quotes).
bool UsesTwelveHours(const std::string& f, size_t from) {
  // Looks only from the given position onward and skips quoted text, so a marker earlier in the
  // format or inside quotes does not switch the hours.
  char quote = 0;
  for (size_t i = from; i < f.size(); ++i) {
    if (quote != 0) {
      if (f[i] == quote) quote = 0;
      continue;
    }
    if (f[i] == '\'' || f[i] == '"') {
      quote = f[i];
      continue;
    }
    if (StartsNoCase(f, i, "am/pm") || StartsNoCase(f, i, "a/p") || StartsNoCase(f, i, "ampm"))
      return true;
  }
  return false;
}

// Walks the format left to right; each letter takes a run of the same letter regardless of case,
// and the run length picks the width or name form. Composite letters (ddddd, dddddd, c, t) recurse
// into a settings format one level deeper.
void AppendFormat(std::string& out, const std::string& f, const TDateParts& p,
                  const TLocaleSettings& fs, int depth) {
  if (depth > 2) return;  // a format naming itself through c, t or ddddd
  char lastToken = ' ';
  int twelve = -1;  // unknown until the first hour
  size_t i = 0;
  while (i < f.size()) {
    char c = f[i];
    char token = UpperAscii(c);
    size_t count = 1;
    auto run = [&]() {
      while (i + count < f.size() && UpperAscii(f[i + count]) == token) ++count;
    };
    if (token >= 'A' && token <= 'Z') {
      // An m right after an hour letter means minutes; "hh:mm" works because ":" is not a letter
      // and leaves lastToken at H.
      if (token == 'M' && (lastToken == 'H')) token = 'N';
    }
    switch (token) {
      case 'Y':
        run();
        // yy gives the last two digits and any longer run four: 2024 prints "24" or "2024".
        if (p.HasDate) out += count <= 2 ? Pad(p.Year % 100, 2) : Pad(p.Year, 4);
        break;
      case 'M':
        run();
        if (!p.HasDate) break;
        // m and mm give the number; mmm gives the short name, and four or more m's give the long
        // name.
        if (count <= 2)
          out += Pad(p.Month, static_cast<int>(count));
        else
          out += count == 3 ? fs.ShortMonthNames[p.Month - 1] : fs.LongMonthNames[p.Month - 1];
        break;
      case 'D':
        run();
        if (count <= 2) {
          if (p.HasDate) out += Pad(p.Day, static_cast<int>(count));
        } else if (count == 3) {
          if (p.HasDate) out += fs.ShortDayNames[p.DayOfWeek];
        } else if (count == 4) {
          if (p.HasDate) out += fs.LongDayNames[p.DayOfWeek];
        } else if (count == 5) {
          // ddddd inserts the short date format and six or more d's the long one.
          AppendFormat(out, fs.ShortDateFormat, p, fs, depth + 1);
        } else {
          AppendFormat(out, fs.LongDateFormat, p, fs, depth + 1);
        }
        break;
      case 'H': {
        run();
        // Decided once, at the first hour, by looking ahead from it; with 12-hour output 0 prints
        // as 12 and 13 as 1.
        if (twelve < 0) twelve = UsesTwelveHours(f, i) ? 1 : 0;
        int32_t h = p.Hour;
        if (twelve == 1) {
          h %= 12;
          if (h == 0) h = 12;
        }
        out += Pad(h, count >= 2 ? 2 : 1);
        break;
      }
      case 'N':
        run();
        // run() compared against N, which never matches the m letters, so the m's are counted
        // here: "mm" after "hh" gives count 2.
        if (UpperAscii(f[i]) == 'M') {  // "m" after an hour: count only the m's
          count = 1;
          while (i + count < f.size() && UpperAscii(f[i + count]) == 'M') ++count;
        }
        out += Pad(p.Minute, count >= 2 ? 2 : 1);
        break;
      case 'S':
        run();
        out += Pad(p.Second, count >= 2 ? 2 : 1);
        break;
      case 'Z':
        run();
        // z has a minimum width of 1 and zzz or longer pads to three digits: 7 ms prints "7" or
        // "007".
        out += Pad(p.MSec, count >= 3 ? 3 : 1);
        break;
      case 'T':
        run();
        // t uses the short time format; tt or any longer run uses the long one.
        AppendFormat(out, count == 1 ? fs.ShortTimeFormat : fs.LongTimeFormat, p, fs, depth + 1);
        break;
      case 'C':
        run();
        AppendFormat(out, fs.ShortDateFormat, p, fs, depth + 1);
        // c adds the long time only when the time of day is not exactly midnight.
        if (p.MSecOfDay != 0) {
          out += ' ';
          AppendFormat(out, fs.LongTimeFormat, p, fs, depth + 1);
        }
        break;
      case 'A':
        if (StartsNoCase(f, i, "am/pm")) {
          const bool pm = p.Hour >= 12;
          // am/pm copies the format's own letters and case: "AM/PM" writes "PM" at 15:00, "am/pm"
          // writes "am" at 09:00.
          out += pm ? f.substr(i + 3, 2) : f.substr(i, 2);
          count = 5;
        } else if (StartsNoCase(f, i, "a/p")) {
          // a/p writes the single letter from the format, so "a/p" gives "p" after noon.
          out += p.Hour >= 12 ? f[i + 2] : f[i];
          count = 3;
        } else if (StartsNoCase(f, i, "ampm")) {
          out += p.Hour >= 12 ? fs.TimePMString : fs.TimeAMString;
          count = 4;
        } else {
          // An a that starts no marker is copied as written.
          out += c;
        }
        break;
      case '/':
        out += fs.DateSeparator;
        break;
      case ':':
        out += fs.TimeSeparator;
        break;
      case '\'':
      case '"': {
        size_t end = f.find(c, i + 1);
        if (end == std::string::npos) end = f.size();
        out += f.substr(i + 1, end - i - 1);
        // count covers both quotes, or runs to the end when the closing quote is missing: a quoted
        // "ab" starting at i consumes four characters.
        count = end - i + (end < f.size() ? 1 : 0);
        break;
      }
      default:
        out += c;
        break;
    }
    if (token >= 'A' && token <= 'Z') lastToken = token;
    i += count;
  }
}

}  // namespace

// Text that ScanDecimal rejects and values beyond double range both give false, and value is then
// left unchanged.
bool TryStrToFloat(const std::string& text, double& value, const TLocaleSettings& settings) {
  bool negative;
  std::string digits;
  int64_t exponent;
  return ScanDecimal(text, settings.DecimalSeparator, negative, digits, exponent) &&
         DecimalToDouble(negative, digits, exponent, value);
}

double StrToFloat(const std::string& text, const TLocaleSettings& settings) {
  double v = 0;
  if (!TryStrToFloat(text, v, settings)) RaiseConvertError(kInvalidFloatText, text);
  return v;
}

double StrToFloat(const std::string& text) { return StrToFloat(text, CurrentFormatSettings()); }

bool TryStrToCurr(const std::string& text, int64_t& value, const TLocaleSettings& settings) {
  bool negative;
  std::string digits;
  int64_t exponent;
  return ScanDecimal(text, settings.DecimalSeparator, negative, digits, exponent) &&
         ScaledToMoney(negative, digits, exponent, value);
}

int64_t StrToCurr(const std::string& text, const TLocaleSettings& settings) {
  int64_t v = 0;
  if (!TryStrToCurr(text, v, settings)) RaiseConvertError(kInvalidFloatText, text);
  return v;
}

int64_t StrToCurr(const std::string& text) { return StrToCurr(text, CurrentFormatSettings()); }

int64_t StrToInt64(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && IsBlank(text[i])) ++i;
  int64_t v = 0;
  const char* first = text.data() + i;
  const char* last = text.data() + text.size();
  // from_chars accepts a minus sign but not a plus, so one leading plus is stepped over here.
  if (first < last && *first == '+') ++first;
  auto r = std::from_chars(first, last, v);
  // The parse must reach the end, so trailing blanks fail, unlike in the float parser; overflow
  // fails through result_out_of_range, and blank or empty text has first == last.
  if (r.ec != std::errc() || r.ptr != last || first == last)
    RaiseConvertError(kInvalidIntegerText, text);
  return v;
}

bool TryStrToDate(const std::string& text, TDateTime& value, const TLocaleSettings& settings) {
  TScanner sc(text);
  TDateTime v = 0;
  // value is assigned only when the whole text was consumed, so a failed parse leaves the caller's
  // value untouched.
  if (!ScanDate(sc, settings, v) || !sc.AtEnd()) return false;
  value = v;
  return true;
}

TDateTime StrToDate(const std::string& text, const TLocaleSettings& settings) {
  TDateTime v = 0;
  if (!TryStrToDate(text, v, settings)) RaiseConvertError(kInvalidDateText, text);
  return v;
}

TDateTime StrToDate(const std::string& text) { return StrToDate(text, CurrentFormatSettings()); }

bool TryStrToTime(const std::string& text, TDateTime& value, const TLocaleSettings& settings) {
  TScanner sc(text);
  TDateTime v = 0;
  if (!ScanTime(sc, settings, v) || !sc.AtEnd()) return false;
  value = v;
  return true;
}

TDateTime StrToTime(const std::string& text, const TLocaleSettings& settings) {
  TDateTime v = 0;
  if (!TryStrToTime(text, v, settings)) RaiseConvertError(kInvalidTimeText, text);
  return v;
}

TDateTime StrToTime(const std::string& text) { return StrToTime(text, CurrentFormatSettings()); }

bool TryStrToDateTime(const std::string& text, TDateTime& value, const TLocaleSettings& settings) {
  TScanner sc(text);
  TDateTime date = 0, time = 0;
  // A date, alone or followed by a time, is tried first; otherwise the whole text is reparsed from
  // the start as a time alone, such as "14:30".
  if (ScanDate(sc, settings, date) &&
      (sc.AtEnd() || (ScanTime(sc, settings, time) && sc.AtEnd()))) {
    // For dates with a negative value the time is subtracted so the fraction grows in magnitude:
    // -1 with a quarter day gives -1.25.
    value = date >= 0 ? date + time : date - time;
    return true;
  }
  return TryStrToTime(text, value, settings);
}

TDateTime StrToDateTime(const std::string& text, const TLocaleSettings& settings) {
  TDateTime v = 0;
  if (!TryStrToDateTime(text, v, settings)) RaiseConvertError(kInvalidDateTimeText, text);
  return v;
}

TDateTime StrToDateTime(const std::string& text) {
  return StrToDateTime(text, CurrentFormatSettings());
}

std::string FormatDateTime(const std::string& format, TDateTime value,
                           const TLocaleSettings& settings) {
  std::string out;
  // An empty format means "c", the short date followed by the long time.
  AppendFormat(out, format.empty() ? std::string("c") : format, PartsOf(value), settings, 0);
  return out;
}

std::string FormatDateTime(const std::string& format, TDateTime value) {
  return FormatDateTime(format, value, CurrentFormatSettings());
}

std::string DateTimeToStr(TDateTime value, const TLocaleSettings& settings) {
  return FormatDateTime("c", value, settings);
}

std::string DateTimeToStr(TDateTime value) { return DateTimeToStr(value, CurrentFormatSettings()); }

std::string DateToStr(TDateTime value) {
  TLocaleSettings fs = CurrentFormatSettings();
  return FormatDateTime(fs.ShortDateFormat, value, fs);
}

std::string TimeToStr(TDateTime value) {
  TLocaleSettings fs = CurrentFormatSettings();
  return FormatDateTime(fs.LongTimeFormat, value, fs);
}

std::string FloatToStrGeneral(double value, char decimalSeparator) {
  if (std::isnan(value)) return "NAN";
  if (std::isinf(value)) return value < 0 ? "-INF" : "INF";
  // Both zeros print as "0", without a sign.
  if (value == 0) return "0";
  char buf[64];
  std::string mantissa;
  int exponent = 0;
  // Tries 1 to 15 significant digits and stops at the first that reads back exactly: 0.1 stops at
  // precision 1 with "1e-01", and a value needing more keeps the 15-digit text.
  for (int precision = 1; precision <= 15; ++precision) {
    auto r =
        std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific, precision - 1);
    std::string s(buf, r.ptr);
    double back = 0;
    std::from_chars(s.data(), s.data() + s.size(), back);
    if (back == value || precision == 15) {
      size_t e = s.find('e');
      // The exponent follows the e; only the mantissa's digits are kept, dropping its point and
      // sign.
      exponent = std::stoi(s.substr(e + 1));
      for (char c : s.substr(0, e))
        if (c >= '0' && c <= '9') mantissa += c;
      break;
    }
  }
  while (mantissa.size() > 1 && mantissa.back() == '0') mantissa.pop_back();
  std::string out = value < 0 ? "-" : "";
  // Exponents -4 to 14 print as plain decimal: mantissa "15" with exponent -3 gives "0.0015", and
  // "12" with exponent 3 gives "1200".
  if (exponent >= -4 && exponent <= 14) {
    if (exponent < 0) {
      out += "0";
      out += decimalSeparator;
      out.append(static_cast<size_t>(-exponent - 1), '0');
      out += mantissa;
    } else {
      const size_t intDigits = static_cast<size_t>(exponent) + 1;
      if (mantissa.size() <= intDigits) {
        out += mantissa;
        out.append(intDigits - mantissa.size(), '0');
      } else {
        out += mantissa.substr(0, intDigits);
        out += decimalSeparator;
        out += mantissa.substr(intDigits);
      }
    }
  } else {
    // Otherwise one digit, the rest after the separator, then E and the exponent without padding
    // or plus sign: 2.5e-7 gives "2.5E-7".
    out += mantissa[0];
    if (mantissa.size() > 1) {
      out += decimalSeparator;
      out += mantissa.substr(1);
    }
    out += 'E';
    out += std::to_string(exponent);
  }
  return out;
}

std::string CurrToStrGeneral(int64_t value, char decimalSeparator) {
  const bool negative = value < 0;
  // Negating as unsigned also covers the smallest int64, whose magnitude has no int64 form.
  const uint64_t magnitude =
      negative ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  std::string out = negative ? "-" : "";
  out += std::to_string(magnitude / 10000);
  // The four fractional digits are zero-padded, then trailing zeros are dropped: 123400 gives
  // "12.34" and 50 gives "0.005".
  std::string frac = Pad(static_cast<int64_t>(magnitude % 10000), 4);
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  if (!frac.empty()) {
    out += decimalSeparator;
    out += frac;
  }
  return out;
}

}  // namespace zeprim
