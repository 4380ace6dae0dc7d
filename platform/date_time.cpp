// Calendar arithmetic of the proleptic Gregorian calendar and the local clock.

#include "platform/date_time.h"

#include <sys/time.h>

#include <cmath>
#include <ctime>

namespace zeprim {

bool IsLeapYear(int32_t year) {
  return (year % 4 == 0) && ((year % 100 != 0) || (year % 400 == 0));
}

// A month outside 1 to 12 gives 0, so no day of it is valid and no day counts toward a day number.
int32_t DaysInMonth(int32_t year, int32_t month) {
  static const int32_t days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 0;
  return days[month - 1] + ((month == 2 && IsLeapYear(year)) ? 1 : 0);
}

bool IsValidDate(int32_t year, int32_t month, int32_t day) {
  return year >= 1 && year <= 9999 && month >= 1 && month <= 12 && day >= 1 &&
         day <= DaysInMonth(year, month);
}

bool IsValidTime(int32_t hour, int32_t minute, int32_t second, int32_t msec) {
  return hour >= 0 && hour < 24 && minute >= 0 && minute < 60 && second >= 0 && second < 60 &&
         msec >= 0 && msec < 1000;
}

// Adds the days of the earlier months of the year to the day, then all days of earlier years: 365
// each plus one per Gregorian leap year. For 1899-12-30, y = 1898 gives 692770 + 474 - 18 + 4 =
// 693230, and 334 + 30 = 364 days, so 693594, which is kDateDelta.
int32_t DayNumberOfDate(int32_t year, int32_t month, int32_t day) {
  int32_t days = day;
  for (int32_t m = 1; m < month; ++m) days += DaysInMonth(year, m);
  const int32_t y = year - 1;
  return y * 365 + y / 4 - y / 100 + y / 400 + days;
}

bool DateOfDayNumber(int32_t dayNumber, int32_t& year, int32_t& month, int32_t& day) {
  // The range keeps the year that results within 1 to 9999.
  if (dayNumber < 1 || dayNumber > 3652059) return false;
  int32_t d = dayNumber - 1;
  // Strips whole 400-year cycles, then centuries, four-year groups and single years. Clamping n100
  // and n1 to 3 keeps a cycle's extra leap day in its last century or year. For day 146097: n100 4
  // becomes 3 and n1 4 becomes 3, leaving d = 365, so year 400 and, after the month walk, December
  // 31.
  const int32_t n400 = d / 146097;
  d %= 146097;
  int32_t n100 = d / 36524;
  if (n100 == 4) n100 = 3;
  d -= n100 * 36524;
  const int32_t n4 = d / 1461;
  d %= 1461;
  int32_t n1 = d / 365;
  if (n1 == 4) n1 = 3;
  d -= n1 * 365;
  year = n400 * 400 + n100 * 100 + n4 * 4 + n1 + 1;
  month = 1;
  while (d >= DaysInMonth(year, month)) {
    d -= DaysInMonth(year, month);
    ++month;
  }
  day = d + 1;
  return true;
}

int32_t DayOfWeekOfDayNumber(int32_t dayNumber) {
  // Day 1 (0001-01-01) was a Monday.
  int32_t r = dayNumber % 7;
  // C++ keeps the sign of a negative dividend, so adding 7 brings the remainder into 0 to 6.
  if (r < 0) r += 7;
  return r;
}

TDateTime EncodeDate(int32_t year, int32_t month, int32_t day) {
  return static_cast<double>(DayNumberOfDate(year, month, day) - kDateDelta);
}

TDateTime EncodeTime(int32_t hour, int32_t minute, int32_t second, int32_t msec) {
  // The 1000.0 makes the sum a double before the division, so the fraction is not cut to an
  // integer: 12:00:00.000 gives 43200000 / 86400000 = 0.5.
  return (((hour * 60 + minute) * 60 + second) * 1000.0 + msec) / kMSecsPerDay;
}

void SplitDateTime(TDateTime value, int32_t& dayNumber, int32_t& msecOfDay) {
  // Times before the origin count their fraction away from zero, as the
  // platform keeps them: -1.25 is 1899-12-29 06:00.
  double whole = std::trunc(value);
  double frac = std::fabs(value - whole);
  long long ms = std::llround(frac * kMSecsPerDay);
  // Rounding a fraction just under 1 can reach a whole day; the milliseconds then wrap to 0 and
  // the day moves one further from zero.
  if (ms >= kMSecsPerDay) {
    ms -= kMSecsPerDay;
    whole += value < 0 ? -1 : 1;
  }
  dayNumber = static_cast<int32_t>(whole) + kDateDelta;
  msecOfDay = static_cast<int32_t>(ms);
}

namespace {

void LocalNow(std::tm& parts, int32_t& msec) {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  time_t secs = tv.tv_sec;
  localtime_r(&secs, &parts);
  msec = static_cast<int32_t>(tv.tv_usec / 1000);
}

}  // namespace

TDateTime Now() {
  std::tm t{};
  int32_t ms = 0;
  LocalNow(t, ms);
  // tm_sec can be 60 on a leap second; clamping it to 59 keeps the encoded time within its own
  // day.
  return EncodeDate(t.tm_year + 1900, t.tm_mon + 1, t.tm_mday) +
         EncodeTime(t.tm_hour, t.tm_min, t.tm_sec > 59 ? 59 : t.tm_sec, ms);
}

TDateTime Today() {
  std::tm t{};
  int32_t ms = 0;
  LocalNow(t, ms);
  return EncodeDate(t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
}

TDateTime TimeOfDayNow() {
  std::tm t{};
  int32_t ms = 0;
  LocalNow(t, ms);
  return EncodeTime(t.tm_hour, t.tm_min, t.tm_sec > 59 ? 59 : t.tm_sec, ms);
}

}  // namespace zeprim
