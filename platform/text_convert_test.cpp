// Regional format settings from ICU and the text conversions over them.

#include "platform/text_convert.h"

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "platform/convert_error.h"
#include "platform/format_settings.h"
#include "platform/nls.h"

namespace zeprim {
namespace {

// Builds settings from the current ones with only the date separator, short date form and decimal
// separator replaced, so each case below differs from the defaults just where it says; the decimal
// separator is '.' unless given.
TLocaleSettings Settings(char dateSep, const char* shortDate, char decimalSep = '.') {
  TLocaleSettings s = CurrentFormatSettings();
  s.DateSeparator = dateSep;
  s.ShortDateFormat = shortDate;
  s.DecimalSeparator = decimalSep;
  return s;
}

// Each locale is read by its numeric identifier, and the expected separators, forms and names pin
// down what the ICU reading yields for it.
TEST(FormatSettingsTest, LocalesFromIcu) {
  TLocaleSettings pl;
  // ASSERT rather than EXPECT: without the settings filled, every check after it would test empty
  // fields.
  ASSERT_TRUE(LocaleFormatSettings(0x0415, pl));
  EXPECT_EQ(pl.DecimalSeparator, ',');
  EXPECT_EQ(pl.ThousandSeparator, '\xA0');  // no-break space in 1250
  EXPECT_EQ(pl.DateSeparator, '.');
  EXPECT_EQ(pl.ShortDateFormat, "d.mm.yyyy");
  EXPECT_EQ(pl.ShortTimeFormat, "hh:mm");
  EXPECT_EQ(pl.LongTimeFormat, "hh:mm:ss");
  EXPECT_EQ(pl.CurrencyString, "z\xB3");  // "zl" with l-stroke in 1250
  EXPECT_EQ(pl.CurrencyFormat, 3);        // "1 zl"
  EXPECT_EQ(pl.CurrencyDecimals, 2);
  EXPECT_EQ(pl.LongMonthNames[0], "stycze\xF1");
  // Index 0 of the day names is the first day of the week as the settings store it, not the
  // locale's first working day.
  EXPECT_EQ(pl.LongDayNames[0], "niedziela");  // Sunday first

  TLocaleSettings us;
  ASSERT_TRUE(LocaleFormatSettings(0x0409, us));
  EXPECT_EQ(us.ShortDateFormat, "m/d/yyyy");
  EXPECT_EQ(us.LongDateFormat, "dddd, mmmm d, yyyy");
  EXPECT_EQ(us.DateSeparator, '/');
  EXPECT_EQ(us.ShortTimeFormat, "h:mm AMPM");
  EXPECT_EQ(us.TimeAMString, "AM");
  EXPECT_EQ(us.CurrencyString, "$");
  EXPECT_EQ(us.CurrencyFormat, 0);

  TLocaleSettings ru;
  ASSERT_TRUE(LocaleFormatSettings(0x0419, ru));
  EXPECT_EQ(ru.LongMonthNames[0], "\xFF\xED\xE2\xE0\xF0\xFC");  // January in 1251

  // An unknown identifier makes the call return false, yet the settings still come back filled
  // with defaults, as the three checks after it show.
  TLocaleSettings unknown;
  EXPECT_FALSE(LocaleFormatSettings(0x9999, unknown));
  EXPECT_EQ(unknown.ShortDateFormat, "M/d/yyyy");
  EXPECT_EQ(unknown.CurrencyString, "$");
  EXPECT_EQ(unknown.LongMonthNames[11], "December");
}

// The current settings are one shared value read by the conversions that take no settings
// argument, so this test must put the saved ones back before it ends.
TEST(FormatSettingsTest, CurrentSettingsAreReplaceable) {
  TLocaleSettings saved = CurrentFormatSettings();
  // The default short date form is yyyy-mm-dd; tests further down that start from
  // CurrentFormatSettings() rely on it.
  EXPECT_EQ(saved.ShortDateFormat, "yyyy-mm-dd");
  TLocaleSettings pl;
  LocaleFormatSettings(0x0415, pl);
  SetCurrentFormatSettings(pl);
  EXPECT_DOUBLE_EQ(StrToFloat("1,5"), 1.5);
  EXPECT_DOUBLE_EQ(StrToDate("5.07.2004"), EncodeDate(2004, 7, 5));
  // Restoring here keeps later tests on the defaults, and the throw after it shows that "1,5"
  // reads again under the '.' separator.
  SetCurrentFormatSettings(saved);
  EXPECT_THROW(StrToFloat("1,5"), EConvertError);
}

TEST(TextConvertTest, Numbers) {
  // dot and comma differ in decimal separator only; the date fields are set just because
  // Settings() asks for them.
  const TLocaleSettings dot = Settings('-', "yyyy-mm-dd", '.');
  const TLocaleSettings comma = Settings('.', "dd.mm.yyyy", ',');
  struct Case {
    const char* text;
    const TLocaleSettings* fs;
    bool ok;
    double value;
  } cases[] = {
      {" -12.5 ", &dot, true, -12.5}, {"1e3", &dot, true, 1000},  {".5", &dot, true, 0.5},
      {"12,5", &comma, true, 12.5},   {"12.5", &comma, false, 0}, {"1,000.5", &dot, false, 0},
      {"", &dot, false, 0},           {"-", &dot, false, 0},      {"1e", &dot, false, 0},
      {"1e400", &dot, false, 0},      {"abc", &dot, false, 0}};
  // Spaces around the number, an exponent and a missing leading zero are accepted; a thousands
  // separator, a bare sign, an empty exponent and a value past the double range (1e400) are not.
  for (const Case& c : cases) {
    double v = 0;
    // Streaming the text names the failing case in the test output.
    EXPECT_EQ(TryStrToFloat(c.text, v, *c.fs), c.ok) << c.text;
    if (c.ok) {
      EXPECT_DOUBLE_EQ(v, c.value) << c.text;
    }
  }
  try {
    StrToFloat("x1", dot);
    FAIL();
  } catch (const EConvertError& e) {
    // The message quotes the whole text given, not just the part where reading stopped.
    EXPECT_STREQ(e.what(), "'x1' is not a valid floating point value");
  }
  // A NUL byte in the text (damaged filler of an earlier table) is shown
  // escaped: a printed message would otherwise end there.
  try {
    StrToFloat(std::string("1\0x", 3), dot);
    FAIL();
  } catch (const EConvertError& e) {
    EXPECT_STREQ(e.what(), "'1\\0x' is not a valid floating point value");
  }
}

// Currency values are integers in units of 1/10000: "12.345" becomes 123450, and a fifth decimal
// is rounded half to even, so 0.00005 (0.5 units) gives 0, 0.00015 (1.5 units) gives 2 and
// -1.00005 gives -10000.
TEST(TextConvertTest, CurrencyRoundsHalfToEven) {
  const TLocaleSettings dot = Settings('-', "yyyy-mm-dd");
  struct Case {
    const char* text;
    int64_t value;
  } cases[] = {{"12.345", 123450},
               {"0.00005", 0},
               {"0.00015", 2},
               {"0.000151", 2},
               {"-1.00005", -10000},
               {"922337203685477.5807", INT64_MAX},
               {"-922337203685477.5808", INT64_MIN},
               {"1.5e2", 1500000}};
  // The INT64_MAX and INT64_MIN cases are the exact ends of the range, and "1.5e2" shows that an
  // exponent is applied before scaling: 150 * 10000 = 1500000.
  for (const Case& c : cases) EXPECT_EQ(StrToCurr(c.text, dot), c.value) << c.text;
  // One unit past INT64_MAX must throw rather than wrap around.
  EXPECT_THROW(StrToCurr("922337203685477.5808", dot), EConvertError);
  // 500 nines overflow any scaled 64-bit value and must throw as well.
  EXPECT_THROW(StrToCurr(std::string(500, '9'), dot), EConvertError);
}

// Day, month and year are read in the order of the short date form, with only the settings' own
// separator between them.
TEST(TextConvertTest, DatesInTheSettingsOrder) {
  const TLocaleSettings ymd = Settings('-', "yyyy-mm-dd");
  const TLocaleSettings dmy = Settings('.', "dd.mm.yyyy");
  const TLocaleSettings mdy = Settings('/', "M/d/yyyy");
  struct Case {
    const char* text;
    const TLocaleSettings* fs;
    TDateTime value;  // -1: not a date
  } cases[] = {{"2004-07-05", &ymd, EncodeDate(2004, 7, 5)},
               {"5.7.2004", &dmy, EncodeDate(2004, 7, 5)},
               {"7/5/2004", &mdy, EncodeDate(2004, 7, 5)},
               {"2004-02-30", &ymd, -1},
               {"2004/07/05", &ymd, -1},
               {"5.7.2004 x", &dmy, -1},
               {"2004-13-01", &ymd, -1},
               {"", &ymd, -1}};
  for (const Case& c : cases) {
    TDateTime v = 0;
    const bool ok = TryStrToDate(c.text, v, *c.fs);
    // A case is expected to succeed exactly when its value is not -1, which is a valid day number
    // for no real date.
    EXPECT_EQ(ok, c.value >= 0) << c.text;
    if (ok) {
      EXPECT_DOUBLE_EQ(v, c.value) << c.text;
    }
  }
  try {
    // 2004 has no 31 February, so the dmy reading throws with the text quoted.
    StrToDate("31.02.2004", dmy);
    FAIL();
  } catch (const EConvertError& e) {
    EXPECT_STREQ(e.what(), "'31.02.2004' is not a valid date");
  }
  TDateTime two = 0;  // two-digit years fall in the window around now
  // "1.1.05" has a two-digit year, and the checks below only bound it: its last two digits are 05
  // and it lies after 1999.
  ASSERT_TRUE(TryStrToDate("1.1.05", two, dmy));
  int32_t day, ms, y, m, d;
  // The date is split into a day number and milliseconds so that the year can be compared as an
  // integer.
  SplitDateTime(two, day, ms);
  DateOfDayNumber(day, y, m, d);
  EXPECT_EQ(y % 100, 5);
  EXPECT_GT(y, 1999);
}

// Times are checked in milliseconds since midnight: "13:45" is 13*3600000 + 45*60000 = 49500000,
// and "1:02:03.4" gives 3723004, so the digits after the point count as milliseconds and not as a
// tenth of a second.
TEST(TextConvertTest, TimesWithAndWithoutMarkers) {
  const TLocaleSettings fs = Settings('-', "yyyy-mm-dd");
  struct Case {
    const char* text;
    int32_t msec;  // -1: not a time
  } cases[] = {{"13:45", 49500000}, {"1:02:03.4", 3723004},
               {"12:00 AM", 0},     {"12:30 PM", 45000000},
               {"1 PM", 46800000},  {"PM 1:15", 47700000},
               {"0:10 AM", -1},     {"24:00", -1},
               {"10:60", -1},       {"10:", -1},
               {"10:00 XM", -1}};
  // With a marker, 12 AM is midnight and 12 PM is noon; the marker may stand before the time; hour
  // 0 with a marker, hour 24, minute 60, a trailing colon and an unknown marker are all rejected.
  for (const Case& c : cases) {
    TDateTime v = 0;
    const bool ok = TryStrToTime(c.text, v, fs);
    EXPECT_EQ(ok, c.msec >= 0) << c.text;
    if (ok) {
      // TDateTime holds a fraction of a day, so the value is scaled to milliseconds and compared
      // within half a millisecond.
      EXPECT_NEAR(v * 86400000.0, c.msec, 0.5) << c.text;
    }
  }
  EXPECT_THROW(StrToTime("25:00", fs), EConvertError);
  TDateTime dt = 0;
  // A date and a time separated by a space add up to one value.
  EXPECT_TRUE(TryStrToDateTime("2004-07-05 13:45", dt, fs));
  EXPECT_NEAR(dt, EncodeDate(2004, 7, 5) + EncodeTime(13, 45, 0, 0), 1e-9);
  EXPECT_TRUE(TryStrToDateTime("13:45", dt, fs));  // a time alone
  // Text left after the time makes the whole reading fail.
  EXPECT_FALSE(TryStrToDateTime("2004-07-05 13:45 junk", dt, fs));
}

TEST(TextConvertTest, FormatDateTime) {
  TLocaleSettings fs = CurrentFormatSettings();
  const TDateTime v = EncodeDate(2004, 7, 5) + EncodeTime(13, 4, 5, 6);
  // The fixed moment is 2004-07-05 13:04:05.006, a Monday, so every form below is checked against
  // it.
  struct Case {
    const char* format;
    const char* text;
  } cases[] = {{"yyyy-mm-dd", "2004-07-05"},
               {"d/m/yy", "5-7-04"},
               {"hh:mm:ss.zzz", "13:04:05.006"},
               {"h:mm AMPM", "1:04 PM"},
               {"h:nn am/pm", "1:04 pm"},
               {"dddd, mmmm d", "Monday, July 5"},
               {"ddd mmm", "Mon Jul"},
               {"'mm' \"dd\" mm", "mm dd 07"},
               {"c", "2004-07-05 13:04:05"},
               {"hh:m", "13:4"},
               {"tt", "13:04:05"}};
  // '/' in a form is written as the settings' date separator ('-' here), "nn" and an "m" right
  // after an hour are minutes, quoted text is copied as it stands, "c" is the short date plus the
  // long time, and "am/pm" keeps the case it is written in.
  for (const Case& c : cases) EXPECT_EQ(FormatDateTime(c.format, v, fs), c.text) << c.format;
  EXPECT_EQ(DateTimeToStr(EncodeDate(2004, 7, 5), fs), "2004-07-05");
  // Hour 0 with AMPM is written as 12 AM.
  EXPECT_EQ(FormatDateTime("h AMPM", EncodeTime(0, 30, 0, 0), fs), "12 AM");
  fs.ShortDateFormat = "ddddd";  // a format naming itself ends instead of recursing
  EXPECT_NO_THROW(FormatDateTime("c", v, fs));
}

// General number texts keep at most 15 significant digits and switch to an exponent from 1E15
// upward and below 1E-4: 0.0001 stays fixed, 1e-5 does not, and 1/3 shows the 15 digits.
TEST(TextConvertTest, GeneralNumberTexts) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {{0.0001, "0.0001"},
               {100, "100"},
               {1.5e20, "1.5E20"},
               {1e-5, "1E-5"},
               {1.23456789012346e17, "1.23456789012346E17"},
               {0.1, "0.1"},
               {-2.5, "-2.5"},
               {0, "0"},
               {1e15, "1E15"},
               {123456789012345, "123456789012345"},
               {1.0 / 3, "0.333333333333333"}};
  for (const Case& c : cases) EXPECT_EQ(FloatToStrGeneral(c.value), c.text) << c.text;
  // A currency value is divided by 10000 for its text: 125000 gives 12.5 and -5 gives -0.0005.
  EXPECT_EQ(CurrToStrGeneral(125000), "12.5");
  EXPECT_EQ(CurrToStrGeneral(-5), "-0.0005");
  // INT64_MIN is written exactly, with no loss through conversion to a double.
  EXPECT_EQ(CurrToStrGeneral(INT64_MIN), "-922337203685477.5808");
  // The optional second argument is the decimal separator the text is written with.
  EXPECT_EQ(FloatToStrGeneral(2.5, ','), "2,5");
}

}  // namespace
}  // namespace zeprim

namespace zeprim {
namespace {

// Every supported locale's own short date and long time forms read back
// through the conversions, as the upgrade reads the texts of old tables.
TEST(FormatSettingsTest, EveryLocaleReadsItsOwnForms) {
  // Midnight of a date and a time with no milliseconds, so both round trips can be compared
  // exactly or within 1e-9.
  const TDateTime date = EncodeDate(2004, 7, 5);
  const TDateTime time = EncodeTime(13, 4, 5, 0);
  std::vector<std::string> failures;
  // Every failure is collected rather than stopped at, so one run lists all the locales whose
  // forms do not read back.
  for (uint32_t id : EnumSupportedLocales()) {
    TLocaleSettings fs;
    ASSERT_TRUE(LocaleFormatSettings(id, fs)) << std::hex << id;
    EXPECT_FALSE(fs.ShortDateFormat.empty()) << std::hex << id;
    // The short date and long time are formatted in the locale's own forms and settings, then read
    // back with the same settings.
    const std::string d = FormatDateTime(fs.ShortDateFormat, date, fs);
    const std::string t = FormatDateTime(fs.LongTimeFormat, time, fs);
    TDateTime back = 0;
    // The date holds a whole number of days, so the value read back must equal it exactly.
    if (!TryStrToDate(d, back, fs) || back != date)
      failures.push_back(d + " (" + fs.ShortDateFormat + ")");
    // The time is a fraction of a day, so a difference up to 1e-9 is allowed.
    if (!TryStrToTime(t, back, fs) || std::abs(back - time) > 1e-9)
      failures.push_back(t + " (" + fs.LongTimeFormat + ")");
    double number = 0;
    // The number text is built with the locale's own decimal separator, so "-12,5" for a comma
    // locale must read as -12.5.
    std::string n = std::string("-12") + fs.DecimalSeparator + "5";
    if (!TryStrToFloat(n, number, fs) || number != -12.5) failures.push_back(n);
  }
  // Each failure goes on its own indented line after the count in the single failure message.
  std::string all;
  for (const auto& f : failures) all += "\n  " + f;
  EXPECT_TRUE(failures.empty()) << failures.size() << " failures:" << all;
}

}  // namespace
}  // namespace zeprim
