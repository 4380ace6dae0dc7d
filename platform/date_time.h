// The platform's date and time value: TDateTime, a double counting days
// since 1899-12-30 00:00 (the fraction is the time of day), with the
// calendar helpers of the proleptic Gregorian calendar and the local clock.
// Stateless; any thread.
#pragma once

#include <cstdint>

namespace zeprim {

using TDateTime = double;

inline constexpr int32_t kMSecsPerDay = 86400000;
// Day number (0001-01-01 = 1) of 1899-12-30, the TDateTime origin.
inline constexpr int32_t kDateDelta = 693594;

bool IsLeapYear(int32_t year);
int32_t DaysInMonth(int32_t year, int32_t month);
bool IsValidDate(int32_t year, int32_t month, int32_t day);  // years 1 to 9999
bool IsValidTime(int32_t hour, int32_t minute, int32_t second, int32_t msec);

// Day number of the proleptic Gregorian calendar: 0001-01-01 is 1.
// The date must be valid.
int32_t DayNumberOfDate(int32_t year, int32_t month, int32_t day);
// Inverse; false for day numbers outside 1 to 3652059 (9999-12-31).
bool DateOfDayNumber(int32_t dayNumber, int32_t& year, int32_t& month, int32_t& day);
// 0 = Sunday .. 6 = Saturday.
int32_t DayOfWeekOfDayNumber(int32_t dayNumber);

// TDateTime helpers (EConvertError-free: callers validate first).
TDateTime EncodeDate(int32_t year, int32_t month, int32_t day);
TDateTime EncodeTime(int32_t hour, int32_t minute, int32_t second, int32_t msec);
// Splits a TDateTime into its day number and the milliseconds of its day
// (rounded to the nearest millisecond, as the platform does).
void SplitDateTime(TDateTime value, int32_t& dayNumber, int32_t& msecOfDay);

// The local clock.
TDateTime Now();
TDateTime Today();
TDateTime TimeOfDayNow();  // fraction only

}  // namespace zeprim
