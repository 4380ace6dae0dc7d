/*
 * Holds the out-of-line helpers for the earlier table formats: the release text of a version byte,
 * one bounded run of the scrambler, BLOB offset to block number, decoding of decimal-coded numbers
 * and their exact rounding to money counts, and copying of length-prefixed short strings. Each
 * function stands alone and keeps no state.
 */
#include "engine/upgrade/legacy_format.h"

#include <algorithm>
#include <limits>

#include "support/field_types.h"

namespace zeprim {

std::string LegacyReleaseText(uint8_t version) {
  switch (version) {
    case 0:
      return "1.00";
    case 1:
      return "1.02";
    case 2:
      return "1.04";
    case 3:
      return "1.08";
    case 4:
      return "2.00";
    case 5:
      return "3.00";
    case 6:
      return "4.00";
    default:
      return std::string();
  }
}

void LegacyUnscramble(std::span<uint8_t> bytes, uint32_t length, TLegacySeedPair seeds) {
  // Lengths never pass the area sizes of the formats (at most 1024 x 768).
  const uint32_t n = static_cast<uint32_t>(std::min<size_t>(length, bytes.size()));
  // Capping n at the span's size keeps the scrambler inside the buffer even when a caller passes a
  // longer run length.
  LegacyScramble(bytes.data(), static_cast<int32_t>(n), seeds);
}

// Worked numbers with block size 100: offset 611 gives 99 / 100 + 1 = 1, and offset 500 gives -12
// / 100 = 0, so also 1.
int64_t LegacyBlobOffsetToBlockNo(int64_t offset, uint32_t blockSize) {
  // C++ division truncates toward zero, as the earlier engine did.
  return (offset - static_cast<int64_t>(kLegacyBlobHeaderSize)) / static_cast<int64_t>(blockSize) +
         1;
}

LegacyDecimal DecodeLegacyDecimal(int64_t coded) {
  LegacyDecimal d;
  d.Negative = coded < 0;
  // Magnitude through unsigned arithmetic so that INT64_MIN has one.
  const uint64_t abs =
      d.Negative ? (~static_cast<uint64_t>(coded) + 1) : static_cast<uint64_t>(coded);
  // The last digit of the magnitude gives the places and the rest is the unscaled value: -502
  // gives magnitude 502, so Places 2 and Magnitude 50, which is -0.50.
  d.Places = static_cast<uint8_t>(abs % 10);
  d.Magnitude = abs / 10;
  return d;
}

bool LegacyDecimalToMoney(int64_t coded, int64_t& money) {
  const LegacyDecimal d = DecodeLegacyDecimal(coded);
  uint64_t count = 0;  // ten-thousandths, unsigned
  // Four places or fewer scale up by 10^(4 - Places), for example 12 (1 at 2 places) becomes 1 x
  // 100 = 100. The overflow test runs before the multiplication.
  if (d.Places <= 4) {
    uint64_t scale = 1;
    for (int i = d.Places; i < 4; ++i) scale *= 10;
    if (d.Magnitude > std::numeric_limits<uint64_t>::max() / scale) return false;
    count = d.Magnitude * scale;
  } else {
    // More than four places divide by 10^(Places - 4), with halves going to the even neighbour:
    // 155 gives 15 / 10 = 1 rest 5, and since twice the rest equals the divisor and 1 is odd, the
    // result is 2.
    uint64_t divisor = 1;
    for (int i = 4; i < d.Places; ++i) divisor *= 10;
    count = d.Magnitude / divisor;
    const uint64_t rest = d.Magnitude % divisor;
    const uint64_t twice = rest * 2;  // rest < 10^5, no overflow
    if (twice > divisor || (twice == divisor && (count & 1) != 0)) ++count;
  }
  // The negative side allows one more than INT64_MAX so that a magnitude of exactly 2^63 can still
  // become INT64_MIN through two's-complement negation.
  const uint64_t limit = d.Negative ? static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1
                                    : static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (count > limit) return false;
  money = d.Negative ? static_cast<int64_t>(~count + 1) : static_cast<int64_t>(count);
  return true;
}

std::string LegacyShortString(std::span<const uint8_t> image, size_t offset, size_t room) {
  // The byte at offset holds the length, and it is capped at room - 1 so the copy stays inside the
  // room; the caller must ensure that offset + room lies within image.
  const size_t length = std::min<size_t>(image[offset], room - 1);
  return std::string(reinterpret_cast<const char*>(image.data() + offset + 1), length);
}

}  // namespace zeprim
