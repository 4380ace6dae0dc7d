// Regional format settings from ICU/CLDR data, and the process's current
// settings.

#include "platform/format_settings.h"

#include <mutex>
#include <string>

#include <unicode/uchar.h>
#include <unicode/udat.h>
#include <unicode/unum.h>
#include <unicode/ustring.h>

#include "platform/code_page.h"
#include "platform/convert_error.h"
#include "platform/nls.h"

namespace zeprim {

namespace {

// English names used as they are by both fixed settings, and the starting values that locale
// symbols overwrite one at a time.
const std::array<std::string, 12> kShortMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const std::array<std::string, 12> kLongMonths = {"January",   "February", "March",    "April",
                                                 "May",       "June",     "July",     "August",
                                                 "September", "October",  "November", "December"};
const std::array<std::string, 7> kShortDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const std::array<std::string, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                              "Thursday", "Friday", "Saturday"};

// One mutex guards the process-wide settings; both the getter and the setter take it, so a reader
// never sees an assignment half done.
std::mutex& CurrentLock() {
  static std::mutex lock;
  return lock;
}

TLocaleSettings& Current() {
  // Built on first use from the ANSI standard settings; C++ initialises a function-local static
  // once even when several threads call.
  static TLocaleSettings settings = AnsiStandardFormatSettings();
  return settings;
}

std::u16string Wide(const UChar* s, int32_t n) {
  // A negative length gives an empty text rather than a huge size_t.
  return std::u16string(reinterpret_cast<const char16_t*>(s), static_cast<size_t>(n < 0 ? 0 : n));
}

// A text of the locale in its code page; characters without a byte form
// become "?".
std::string InPage(uint32_t codePage, const std::u16string& text) {
  return UnicodeToCodePage(codePage, text, false);
}

// One separator character: its byte in the page; a space-like character
// without one becomes the no-break space or a blank; anything else the
// fallback.
char SeparatorInPage(uint32_t codePage, char16_t c, char fallback) {
  // Strict conversion throws EConvertError for a character with no byte form; a result longer than
  // one byte cannot be a single separator and also falls through.
  try {
    std::string b = UnicodeToCodePage(codePage, std::u16string(1, c), true);
    if (b.size() == 1) return b[0];
  } catch (const EConvertError&) {
    // no byte form in the page
  }
  // Narrow no-break, thin and figure spaces map to the page's no-break space when it is one byte.
  // If the page cannot convert it they map to a blank; otherwise they get the fallback.
  if (c == u'\u202F' || c == u'\u2009' || c == u'\u2007') {
    try {
      std::string b = UnicodeToCodePage(codePage, u"\u00A0", true);
      if (b.size() == 1) return b[0];
    } catch (const EConvertError&) {
      return ' ';
    }
  }
  return fallback;
}

// Opens an ICU date format for the locale and the two styles and returns its pattern, or an empty
// text on failure. When keep is given the open format passes to the caller, who must close it with
// udat_close.
std::u16string DatePattern(const char* icuName, UDateFormatStyle timeStyle,
                           UDateFormatStyle dateStyle, UDateFormat** keep = nullptr) {
  UErrorCode status = U_ZERO_ERROR;
  UDateFormat* fmt = udat_open(timeStyle, dateStyle, icuName, nullptr, 0, nullptr, 0, &status);
  if (U_FAILURE(status) || fmt == nullptr) return {};
  UChar buf[256];
  int32_t n = udat_toPattern(fmt, false, buf, 256, &status);
  std::u16string pattern = U_SUCCESS(status) ? Wide(buf, n < 256 ? n : 255) : std::u16string();
  if (keep != nullptr)
    *keep = fmt;
  else
    udat_close(fmt);
  return pattern;
}

// Only ASCII letters count as pattern letters, as in CLDR patterns; any other character is literal
// text.
bool IsPatternLetter(char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }

// Bidirectional marks and other invisible format characters carry no text.
bool IsFormatChar(char16_t c) { return u_charType(c) == U_FORMAT_CHAR; }

// A separator must be visible and not blank: conversions skip blanks.
bool IsUsableSeparator(char16_t c) {
  return !IsFormatChar(c) && !u_isspace(c) && !IsPatternLetter(c) && c != u'\'' && c != u'"';
}

// A CLDR date pattern in the platform's format letters. Years are always
// written with four digits; eras and other fields are dropped; literal
// text is quoted (and left out of numeric-only short dates when it holds
// letters).
std::string ConvertDatePattern(uint32_t codePage, const std::u16string& p, bool numericOnly) {
  std::string out;
  size_t i = 0;
  // Emits literal text between fields with invisible format characters removed. Plain ASCII that
  // is neither a letter nor a quote goes out as is. Anything else is wrapped in double quotes,
  // with its own double quotes dropped and its text converted to the page.
  auto literal = [&](const std::u16string& raw) {
    std::u16string text;
    for (char16_t c : raw)
      if (!IsFormatChar(c)) text += c;
    if (text.empty()) return;
    if (numericOnly) {
      // Short dates keep only their separators: words such as a year
      // suffix could not be read back by the date conversion.
      for (char16_t c : text)
        if (u_isalpha(c)) return;
    }
    bool plain = true;
    for (char16_t c : text)
      if (c >= 0x80 || IsPatternLetter(c) || c == u'"' || c == u'\'') plain = false;
    if (plain) {
      for (char16_t c : text) out += static_cast<char>(c);
    } else {
      std::u16string clean;
      for (char16_t c : text)
        if (c != u'"') clean += c;
      out += '"' + InPage(codePage, clean) + '"';
    }
  };
  while (i < p.size()) {
    char16_t c = p[i];
    // A quoted CLDR run, in which two apostrophes stand for one: "'o''clock'" gives "o'clock", and
    // an empty pair "''" gives a single apostrophe.
    if (c == u'\'') {
      std::u16string text;
      ++i;
      while (i < p.size()) {
        if (p[i] == u'\'') {
          if (i + 1 < p.size() && p[i + 1] == u'\'') {
            text += u'\'';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        text += p[i++];
      }
      if (text.empty()) text.push_back(u'\'');
      literal(text);
      continue;
    }
    // Collects unquoted non-letters up to the next field letter or quote, such as "/" or ", ".
    if (!IsPatternLetter(c)) {
      std::u16string text;
      while (i < p.size() && !IsPatternLetter(p[i]) && p[i] != u'\'') text += p[i++];
      literal(text);
      continue;
    }
    size_t run = 0;
    // The run length of one repeated letter sets the width of the field.
    while (i < p.size() && p[i] == c) {
      ++run;
      ++i;
    }
    switch (c) {
      case u'y':
      case u'Y':
      case u'u':
        // Every year form, "yy" included, becomes four digits, so years are written and read back
        // in full.
        out += "yyyy";
        break;
      case u'M':
      case u'L':
        // M and the stand-alone L keep their CLDR widths: one or two digits, three for the
        // abbreviated name, four or more for the full name. "MMM" gives "mmm".
        out += run == 1 ? "m" : run == 2 ? "mm" : run == 3 ? "mmm" : "mmmm";
        break;
      case u'd':
        // Any run of two or more becomes "dd".
        out += run == 1 ? "d" : "dd";
        break;
      case u'E':
      case u'c':
      case u'e':
        // Weekday letters give the full name from four letters up and the abbreviation otherwise:
        // "EEE" gives "ddd" and "EEEE" gives "dddd".
        out += run >= 4 ? "dddd" : "ddd";
        break;
      default:
        break;  // eras, quarters, week numbers: not in the platform's letters
    }
  }
  if (numericOnly) {
    // Only the fields and what lies between them: a trailing or leading
    // word or mark would not read back.
    const size_t last = out.find_last_of("ymd");
    const size_t first = out.find_first_of("ymd");
    if (last != std::string::npos) out = out.substr(first, last - first + 1);
  }
  // Dropped fields can leave separators at either end ("y G" -> "yyyy ").
  while (!out.empty() && (out.back() == ' ' || out.back() == ',')) out.pop_back();
  while (!out.empty() && (out.front() == ' ' || out.front() == ',')) out.erase(out.begin());
  return out;
}

// The first separator between fields of a short date pattern.
char16_t DateSeparatorOf(const std::u16string& p) {
  // Skips quoted text and anything before the first field letter, and passes over commas, blanks
  // and invisible marks; "dd.MM.y" gives '.', and a pattern with no usable character gives '/'.
  bool seenField = false;
  bool quoted = false;
  for (char16_t c : p) {
    if (c == u'\'') {
      quoted = !quoted;
      continue;
    }
    if (quoted) continue;
    if (IsPatternLetter(c)) {
      seenField = true;
      continue;
    }
    if (seenField && c != u',' && IsUsableSeparator(c)) return c;
  }
  return u'/';
}

}  // namespace

// Fixed settings that ignore the locale: yyyy-mm-dd dates, 24-hour times with a leading zero and
// no currency symbol. They are also the current settings until SetCurrentFormatSettings replaces
// them.
TLocaleSettings AnsiStandardFormatSettings() {
  TLocaleSettings s;
  s.CurrencyString = "";
  s.CurrencyFormat = 0;
  s.NegCurrFormat = 0;
  s.ThousandSeparator = ',';
  s.DecimalSeparator = '.';
  s.CurrencyDecimals = 2;
  s.DateSeparator = '-';
  s.ShortDateFormat = "yyyy-mm-dd";
  s.LongDateFormat = "dddd, mmmm dd, yyyy";
  s.TimeSeparator = ':';
  s.TimeAMString = "AM";
  s.TimePMString = "PM";
  s.ShortTimeFormat = "hh:mm";
  s.LongTimeFormat = "hh:mm:ss";
  s.ShortMonthNames = kShortMonths;
  s.LongMonthNames = kLongMonths;
  s.ShortDayNames = kShortDays;
  s.LongDayNames = kLongDays;
  return s;
}

// The starting point of LocaleFormatSettings, and what out holds when the locale cannot be found.
TLocaleSettings FallbackFormatSettings() {
  TLocaleSettings s;
  s.CurrencyString = "$";
  s.CurrencyFormat = 0;
  s.NegCurrFormat = 0;
  s.ThousandSeparator = ',';
  s.DecimalSeparator = '.';
  s.CurrencyDecimals = 0;
  s.DateSeparator = '/';
  s.ShortDateFormat = "M/d/yyyy";
  s.LongDateFormat = "dddd, MMMM dd, yyyy";
  s.TimeSeparator = ':';
  s.TimeAMString = "AM";
  s.TimePMString = "PM";
  s.ShortTimeFormat = "h:mm AMPM";
  s.LongTimeFormat = "h:mm:ss AMPM";
  s.ShortMonthNames = kShortMonths;
  s.LongMonthNames = kLongMonths;
  s.ShortDayNames = kShortDays;
  s.LongDayNames = kLongDays;
  return s;
}

// Fills out one part at a time from ICU data for the locale that localeId maps to; any part ICU
// cannot supply keeps its fallback value.
bool LocaleFormatSettings(uint32_t localeId, TLocaleSettings& out) {
  out = FallbackFormatSettings();
  const std::string icu = IcuLocaleOfLcid(localeId);
  // out is reset before this check, so callers get the fallback settings even when false is
  // returned.
  if (localeId == 0 || icu.empty()) return false;
  // Every text and separator taken from ICU is converted into this code page.
  const uint32_t cp = AnsiCodePageOfLocale(localeId);
  const char* name = icu.c_str();

  // Dates.
  std::u16string shortDate = DatePattern(name, UDAT_NONE, UDAT_SHORT);
  std::u16string longDate = DatePattern(name, UDAT_NONE, UDAT_FULL);
  // The date separator is taken from the same short pattern as the format, so the two agree; an
  // empty pattern keeps the fallback for both.
  if (!shortDate.empty()) {
    out.ShortDateFormat = ConvertDatePattern(cp, shortDate, true);
    out.DateSeparator = SeparatorInPage(cp, DateSeparatorOf(shortDate), '/');
  }
  if (!longDate.empty()) out.LongDateFormat = ConvertDatePattern(cp, longDate, false);

  // Times: the hour field decides leading zero and 12-hour clock.
  UDateFormat* timeFmt = nullptr;
  // The medium time pattern is read for its hour field, and its format stays open for the AM/PM
  // and name symbols below.
  std::u16string time = DatePattern(name, UDAT_MEDIUM, UDAT_NONE, &timeFmt);
  if (!time.empty()) {
    // The first hour letter decides: h or K means a 12-hour clock, and a run of two or more means
    // a leading zero. A usable character after the run becomes the time separator. "HH:mm:ss"
    // gives "hh:mm" and "hh:mm:ss"; "h:mm:ss a" gives "h:mm AMPM". With no hour letter, "h:mm" is
    // used.
    size_t h = time.find_first_of(u"hHkK");
    bool twelve = false, leadingZero = false;
    if (h != std::u16string::npos) {
      size_t run = 1;
      while (h + run < time.size() && time[h + run] == time[h]) ++run;
      twelve = time[h] == u'h' || time[h] == u'K';
      leadingZero = run >= 2;
      if (h + run < time.size() && IsUsableSeparator(time[h + run]))
        out.TimeSeparator = SeparatorInPage(cp, time[h + run], ':');
    }
    const std::string hour = leadingZero ? "hh" : "h";
    const std::string suffix = twelve ? " AMPM" : "";
    out.ShortTimeFormat = hour + ":mm" + suffix;
    out.LongTimeFormat = hour + ":mm:ss" + suffix;
  }
  if (timeFmt != nullptr) {
    auto symbol = [&](UDateFormatSymbolType type, int32_t index, std::string& into) {
      UChar buf[128];
      UErrorCode status = U_ZERO_ERROR;
      int32_t n = udat_getSymbols(timeFmt, type, index, buf, 128, &status);
      // A symbol is taken only when ICU succeeds and it fits the buffer; otherwise into keeps its
      // earlier value.
      if (U_SUCCESS(status) && n > 0 && n < 128) into = InPage(cp, Wide(buf, n));
    };
    // Markers the page cannot write would all read as "?": the English
    // ones stand in, so that AM and PM stay apart.
    std::string am = out.TimeAMString, pm = out.TimePMString;
    symbol(UDAT_AM_PMS, 0, am);
    symbol(UDAT_AM_PMS, 1, pm);
    if (am.find('?') == std::string::npos && pm.find('?') == std::string::npos && am != pm) {
      out.TimeAMString = am;
      out.TimePMString = pm;
    }
    for (int m = 0; m < 12; ++m) {
      // Stand-alone forms are the names as shown on their own, not inside a date; index 0 is
      // January.
      symbol(UDAT_STANDALONE_SHORT_MONTHS, m, out.ShortMonthNames[m]);
      symbol(UDAT_STANDALONE_MONTHS, m, out.LongMonthNames[m]);
    }
    for (int d = 0; d < 7; ++d) {  // ICU counts weekdays from 1 = Sunday
      symbol(UDAT_STANDALONE_SHORT_WEEKDAYS, d + 1, out.ShortDayNames[d]);
      symbol(UDAT_STANDALONE_WEEKDAYS, d + 1, out.LongDayNames[d]);
    }
    // Closed only after the last symbol read, because the lambda uses this format.
    udat_close(timeFmt);
  }

  // Numbers.
  UErrorCode status = U_ZERO_ERROR;
  UNumberFormat* num = unum_open(UNUM_DECIMAL, nullptr, 0, name, nullptr, &status);
  if (U_SUCCESS(status) && num != nullptr) {
    UChar buf[16];
    UErrorCode st = U_ZERO_ERROR;
    int32_t n = unum_getSymbol(num, UNUM_DECIMAL_SEPARATOR_SYMBOL, buf, 16, &st);
    // A separator is taken only when ICU gives exactly one UTF-16 unit; longer symbols keep the
    // fallback '.' and ','.
    if (U_SUCCESS(st) && n == 1) out.DecimalSeparator = SeparatorInPage(cp, buf[0], '.');
    st = U_ZERO_ERROR;
    n = unum_getSymbol(num, UNUM_GROUPING_SEPARATOR_SYMBOL, buf, 16, &st);
    if (U_SUCCESS(st) && n == 1) out.ThousandSeparator = SeparatorInPage(cp, buf[0], ',');
    unum_close(num);
  }

  // Currency.
  status = U_ZERO_ERROR;
  UNumberFormat* cur = unum_open(UNUM_CURRENCY, nullptr, 0, name, nullptr, &status);
  if (U_SUCCESS(status) && cur != nullptr) {
    UChar buf[64];
    UErrorCode st = U_ZERO_ERROR;
    int32_t n = unum_getSymbol(cur, UNUM_CURRENCY_SYMBOL, buf, 64, &st);
    if (U_SUCCESS(st) && n > 0 && n < 64) {
      try {
        // Strict conversion: any character of the symbol the page lacks throws, and the handler
        // below then applies.
        out.CurrencyString = UnicodeToCodePage(cp, Wide(buf, n), true);
      } catch (const EConvertError&) {
        // A symbol the page cannot show: the ISO code stands in.
        UErrorCode st2 = U_ZERO_ERROR;
        int32_t m = unum_getTextAttribute(cur, UNUM_CURRENCY_CODE, buf, 64, &st2);
        if (U_SUCCESS(st2) && m > 0 && m < 64) out.CurrencyString = InPage(cp, Wide(buf, m));
      }
    }
    int32_t digits = unum_getAttribute(cur, UNUM_FRACTION_DIGITS);
    // A value outside 0 to 9 gives 2 decimals.
    out.CurrencyDecimals = digits >= 0 && digits <= 9 ? digits : 2;
    st = U_ZERO_ERROR;
    UChar pat[128];
    n = unum_toPattern(cur, false, pat, 128, &st);
    if (U_SUCCESS(st) && n > 0 && n < 128) {
      std::u16string pattern = Wide(pat, n);
      // Only the positive subpattern before ';' is examined. The currency sign U+00A4 marks the
      // symbol and the first # or 0 marks the number. A space or no-break space between them makes
      // the form a spaced one.
      std::u16string positive = pattern.substr(0, pattern.find(u';'));
      size_t sym = positive.find(u'\u00A4');
      size_t digit = positive.find_first_of(u"#0");
      if (sym != std::u16string::npos && digit != std::u16string::npos) {
        bool prefix = sym < digit;
        bool spaced = false;
        if (prefix)
          spaced = sym + 1 < positive.size() &&
                   (positive[sym + 1] == u' ' || positive[sym + 1] == u'\u00A0');
        else
          spaced = sym > 0 && (positive[sym - 1] == u' ' || positive[sym - 1] == u'\u00A0');
        // 0 = $1, 1 = 1$, 2 = $ 1, 3 = 1 $; "¤#,##0.00" gives 0 and "#,##0.00 ¤" gives 3.
        out.CurrencyFormat = prefix ? (spaced ? 2 : 0) : (spaced ? 3 : 1);
        bool parens = pattern.find(u'(') != std::u16string::npos;
        static const int32_t kNegative[4] = {1, 5, 9, 8};  // -$1, -1$, -$ 1, -1 $
        // A parenthesis anywhere in the pattern selects bracketed negatives, 0 for a prefix and 4
        // for a suffix. Otherwise the table maps each positive form to its minus form: form 3 (1
        // $) gives 8 (-1 $).
        out.NegCurrFormat = parens ? (prefix ? 0 : 4) : kNegative[out.CurrencyFormat];
      }
    }
    unum_close(cur);
  }
  return true;
}

TLocaleSettings CurrentFormatSettings() {
  std::lock_guard<std::mutex> guard(CurrentLock());
  // Returns a copy taken under the lock, so the caller keeps a stable set while other threads
  // replace the settings.
  return Current();
}

void SetCurrentFormatSettings(const TLocaleSettings& settings) {
  std::lock_guard<std::mutex> guard(CurrentLock());
  // Replaces the whole set under the lock; copies handed out earlier do not change.
  Current() = settings;
}

}  // namespace zeprim
