// Blowfish (16 rounds, 64-bit block) in CBC mode: the default table cipher.
// A BlowfishState is the opaque cipher state that the engine keeps per
// password entry; one buffer operation at a time may use a state (the
// chaining value changes from block to block). Block halves are read and
// written most significant byte first.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zeprim {

// Memory image of the default cipher state. It never reaches a file: the
// engine treats it as an opaque block of BlowfishStateBytes bytes.
struct BlowfishState {
  uint8_t InitialVector[8];
  uint8_t ChainingValue[8];
  uint32_t S[4][256];
  uint32_t P[18];
};

inline constexpr int32_t BlowfishStateBytes = 4184;
static_assert(sizeof(BlowfishState) == BlowfishStateBytes, "cipher state size");

extern const uint32_t kBlowfishInitialP[18];
extern const uint32_t kBlowfishInitialS[4][256];

// Key schedule; the initial vector and the chaining value become iv, or 8
// zero bytes when iv is null. Key bytes are used cyclically; an empty key
// leaves the P-array at its initial value before the encipherments.
void BlowfishInit(BlowfishState& state, const uint8_t* key, size_t keyLen,
                  const uint8_t* iv = nullptr);

// The plain block cipher on two 32-bit halves (no chaining).
void BlowfishEncipher(const BlowfishState& state, uint32_t& left, uint32_t& right);
void BlowfishDecipher(const BlowfishState& state, uint32_t& left, uint32_t& right);

// One 8-byte block in place, chained.
void BlowfishEncryptCBC(BlowfishState& state, uint8_t* block);
void BlowfishDecryptCBC(BlowfishState& state, uint8_t* block);
// Chaining value := initial vector.
void BlowfishReset(BlowfishState& state);

// blockCount consecutive blocks, exactly as that many BlowfishEncryptCBC /
// BlowfishDecryptCBC calls, with the chaining value kept in registers.
void BlowfishEncryptBlocksCBC(BlowfishState& state, uint8_t* data, size_t blockCount);
void BlowfishDecryptBlocksCBC(BlowfishState& state, uint8_t* data, size_t blockCount);

}  // namespace zeprim
