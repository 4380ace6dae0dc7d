#include "support/legacy_scramble.h"

namespace zeprim {

void LegacyScramble(uint8_t* buffer, int32_t count, uint8_t a, uint8_t b) {
  // The earlier format leaves a run unscrambled when the low 16 bits of its
  // length are zero; files written that way must read back the same.
  if (count <= 0 || (count & 0xFFFF) == 0) return;
  for (int32_t i = 0; i < count; ++i) {
    buffer[i] = static_cast<uint8_t>(buffer[i] ^ a ^ b);
    a = static_cast<uint8_t>(a + 1);
    b = static_cast<uint8_t>(b - 1);
  }
}

}  // namespace zeprim
