// The platform's text conversions: text to number, currency, date and time,
// and date/time to text, all honouring the process's current regional format
// settings (format_settings.h) unless settings are passed explicitly.
// Failures raise EConvertError with the platform's texts ("'%s' is not a
// valid date", ...). Any thread; each call reads the settings once.
#pragma once

#include <cstdint>
#include <string>

#include "platform/date_time.h"
#include "platform/format_settings.h"

namespace zeprim {

// A number with the settings' decimal separator, optional sign and
// exponent; blanks around it are allowed, thousands separators are not.
double StrToFloat(const std::string& text);
double StrToFloat(const std::string& text, const TLocaleSettings& settings);
bool TryStrToFloat(const std::string& text, double& value, const TLocaleSettings& settings);

// A currency value: a number as above, rounded to four decimal places
// (halves to even), as a count of ten-thousandths. Outside the 64-bit
// range: EConvertError.
int64_t StrToCurr(const std::string& text);
int64_t StrToCurr(const std::string& text, const TLocaleSettings& settings);
bool TryStrToCurr(const std::string& text, int64_t& value, const TLocaleSettings& settings);

// A decimal integer with optional sign.
int64_t StrToInt64(const std::string& text);

// Dates in the order of the short date format (day-month-year,
// month-day-year or year-month-day) separated by the date separator; a
// missing year is the current one; two-digit years fall in the 50-year
// window around now.
TDateTime StrToDate(const std::string& text);
TDateTime StrToDate(const std::string& text, const TLocaleSettings& settings);
bool TryStrToDate(const std::string& text, TDateTime& value, const TLocaleSettings& settings);

// Times: hours, then minutes and seconds each after the time separator and
// milliseconds after the decimal separator, with an optional AM or PM marker
// before or after (the settings' texts, or "AM"/"PM"; letter case ignored).
TDateTime StrToTime(const std::string& text);
TDateTime StrToTime(const std::string& text, const TLocaleSettings& settings);
bool TryStrToTime(const std::string& text, TDateTime& value, const TLocaleSettings& settings);

// A date, optionally followed by a time; or a time alone.
TDateTime StrToDateTime(const std::string& text);
TDateTime StrToDateTime(const std::string& text, const TLocaleSettings& settings);
bool TryStrToDateTime(const std::string& text, TDateTime& value, const TLocaleSettings& settings);

// FormatDateTime with the platform's format letters: d dd ddd dddd ddddd
// dddddd, m mm mmm mmmm (minutes after h/hh), yy yyyy, h hh, n nn, s ss, z
// zzz, t tt, am/pm a/p ampm, "/" the date separator, ":" the time
// separator, quoted literals; letters are read without regard to case.
std::string FormatDateTime(const std::string& format, TDateTime value);
std::string FormatDateTime(const std::string& format, TDateTime value,
                           const TLocaleSettings& settings);
// Short date format, then the long time format when the time is not midnight.
std::string DateTimeToStr(TDateTime value);
std::string DateTimeToStr(TDateTime value, const TLocaleSettings& settings);
std::string DateToStr(TDateTime value);
std::string TimeToStr(TDateTime value);

// Floating-point text: the shortest text of at most 15 significant digits
// that reads back to the same double (else the nearest 15-digit text);
// plain decimal for decimal exponents -4 to 14, otherwise mantissa, "E" and
// exponent ("1.5E20", "1E-5"). NaN and infinities give "NAN", "INF", "-INF".
std::string FloatToStrGeneral(double value, char decimalSeparator = '.');
// Currency (ten-thousandths) as plain decimal without trailing zeros.
std::string CurrToStrGeneral(int64_t value, char decimalSeparator = '.');

}  // namespace zeprim
