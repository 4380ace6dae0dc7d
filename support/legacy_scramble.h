// The byte scrambler of earlier table versions: a keystream of two seed
// bytes, one stepping up and one down. Only the upgrade of old tables uses
// it. The same call scrambles and unscrambles. Stateless; any thread.
#pragma once

#include <cstdint>

namespace zeprim {

struct TLegacySeedPair {
  uint8_t A;
  uint8_t B;
};

// Default seed pairs of the earlier file format (the engine's settings start
// from these): the header pair covers the description and password
// characters of an earlier data file header, the data pair everything else.
// Each pair differs by an odd number, so no byte of a run stays unchanged.
inline constexpr TLegacySeedPair kLegacyHeaderSeeds{0x37, 0xC8};
inline constexpr TLegacySeedPair kLegacyDataSeeds{0x5E, 0xA3};

// Scrambles the first count bytes of buffer (which must hold them), starting
// from seeds a and b. Nothing happens when the low 16 bits of count are all
// zero (0, 65536, ...) or when count is negative.
void LegacyScramble(uint8_t* buffer, int32_t count, uint8_t a, uint8_t b);
inline void LegacyScramble(uint8_t* buffer, int32_t count, TLegacySeedPair seeds) {
  LegacyScramble(buffer, count, seeds.A, seeds.B);
}

}  // namespace zeprim
