// Regional format settings: the record that the platform's text-to-number
// and text-to-date conversions read (text_convert.h), one per use, and the
// process's current settings. Text members are 8-bit text in the code page
// of the locale they were made for (table text), separators single bytes.
//
// The current settings are process-wide: whoever replaces them for a
// table's locale holds the engine's format lock meanwhile. Reading and
// replacing them is itself thread-safe (a copy is handed out).
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace zeprim {

struct TLocaleSettings {
  std::string CurrencyString;
  int32_t CurrencyFormat = 0;
  int32_t NegCurrFormat = 0;
  char ThousandSeparator = ',';
  char DecimalSeparator = '.';
  int32_t CurrencyDecimals = 2;
  char DateSeparator = '-';
  std::string ShortDateFormat;
  std::string LongDateFormat;
  char TimeSeparator = ':';
  std::string TimeAMString;
  std::string TimePMString;
  std::string ShortTimeFormat;
  std::string LongTimeFormat;
  std::array<std::string, 12> ShortMonthNames;
  std::array<std::string, 12> LongMonthNames;
  std::array<std::string, 7> ShortDayNames;  // Sunday first
  std::array<std::string, 7> LongDayNames;   // Sunday first
  // Two-digit years are read as the year within this many years before now
  // and 100 - this many after it (the platform's century window).
  int32_t TwoDigitYearCenturyWindow = 50;
};

// The built-in fallbacks of a locale the system does not know: "$", ",",
// ".", "/", "M/d/yyyy", "dddd, MMMM dd, yyyy", ":", "AM", "PM", English
// month and day names, hours "h" with " AMPM".
TLocaleSettings FallbackFormatSettings();

// The settings of locale 0, the built-in "ANSI Standard" locale, whatever
// the system says: "yyyy-mm-dd", "hh:mm", "hh:mm:ss", "." and ",", no
// currency text, English names. The process's settings start as these.
TLocaleSettings AnsiStandardFormatSettings();

// Fills out from ICU/CLDR data for a non-zero locale (no user overrides);
// texts in the locale's ANSI code page. Returns false, with out holding the
// fallbacks, when ICU does not know the locale.
bool LocaleFormatSettings(uint32_t localeId, TLocaleSettings& out);

// The process's current settings (at start: AnsiStandardFormatSettings).
TLocaleSettings CurrentFormatSettings();
void SetCurrentFormatSettings(const TLocaleSettings& settings);

}  // namespace zeprim
