// Small shared helpers: identifier increments, index key compression
// counts, rounding, binary search, minimum and maximum. Stateless; any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zeprim {

// The increment of every identifier counter (record identifiers, automatic
// increments, BLOB identifiers): 2147483647 is followed by 1.
constexpr int32_t NextID(int32_t value) { return value == 2147483647 ? 1 : value + 1; }

// Equal leading bytes of a and b, at most min(count, 254).
inline size_t CommonPrefixLength(const uint8_t* a, const uint8_t* b, size_t count) {
  const size_t limit = count < 254 ? count : 254;
  size_t n = 0;
  while (n < limit && a[n] == b[n]) ++n;
  return n;
}

// Zero bytes ending just before end, at most min(count, 254).
inline size_t TrailingZeroCount(const uint8_t* end, size_t count) {
  const size_t limit = count < 254 ? count : 254;
  size_t n = 0;
  while (n < limit && end[-1 - static_cast<ptrdiff_t>(n)] == 0) ++n;
  return n;
}

// The smallest multiple of multiple that is not below value; value itself
// when multiple is 0 or less.
constexpr int64_t RoundUpTo(int64_t value, int64_t multiple) {
  if (multiple <= 0) return value;
  const int64_t rest = value % multiple;
  if (rest == 0) return value;
  return rest > 0 ? value + (multiple - rest) : value - rest;
}

// Binary search of a sorted list of count items with unique keys:
// compareAt(i) orders item i against the key sought (below 0: the item
// comes first). Gives the index of the equal item with found set, else the
// index where the key would be inserted.
template <typename TCompareAt>
size_t SortedSearch(size_t count, TCompareAt compareAt, bool& found) {
  size_t lo = 0, hi = count;
  found = false;
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    const int c = compareAt(mid);
    if (c == 0) {
      found = true;
      return mid;
    }
    if (c < 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

constexpr int16_t MinInt16(int16_t a, int16_t b) { return a < b ? a : b; }
constexpr int16_t MaxInt16(int16_t a, int16_t b) { return a < b ? b : a; }
constexpr int32_t MinInt32(int32_t a, int32_t b) { return a < b ? a : b; }
constexpr int32_t MaxInt32(int32_t a, int32_t b) { return a < b ? b : a; }
constexpr int64_t MinInt64(int64_t a, int64_t b) { return a < b ? a : b; }
constexpr int64_t MaxInt64(int64_t a, int64_t b) { return a < b ? b : a; }
constexpr double MinDouble(double a, double b) { return a < b ? a : b; }
constexpr double MaxDouble(double a, double b) { return a < b ? b : a; }

}  // namespace zeprim
