/*
 * Implements the Blowfish block cipher and CBC chaining on a BlowfishState. BlowfishInit copies
 * the initial tables, sets the vector and xors the key cyclically into P. It then overwrites P and
 * all four S-boxes, pair by pair, with successive encipherments of a running block that starts at
 * zero; each encipherment uses the tables as filled so far. The CBC functions load ChainingValue,
 * work in place, and store the last ciphertext back, so consecutive calls continue one chain until
 * BlowfishReset.
 */
#include "support/blowfish.h"

#include <cstring>

namespace zeprim {

namespace {

// Reads four bytes most significant first, the order the header prescribes for block halves.
inline uint32_t LoadBE(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | static_cast<uint32_t>(p[3]);
}

inline void StoreBE(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// The four bytes of x, from most significant to least, index S[0] to S[3]. The arithmetic wraps
// modulo 2^32 because it is uint32_t.
inline uint32_t F(const uint32_t (&s)[4][256], uint32_t x) {
  return ((s[0][x >> 24] + s[1][(x >> 16) & 0xFF]) ^ s[2][(x >> 8) & 0xFF]) + s[3][x & 0xFF];
}

// The sixteen rounds written out, with the final swap folded into the
// output order.
inline void Encipher(const BlowfishState& st, uint32_t& left, uint32_t& right) {
  const uint32_t* p = st.P;
  uint32_t l = left ^ p[0];
  uint32_t r = right;
  r ^= F(st.S, l) ^ p[1];
  l ^= F(st.S, r) ^ p[2];
  r ^= F(st.S, l) ^ p[3];
  l ^= F(st.S, r) ^ p[4];
  r ^= F(st.S, l) ^ p[5];
  l ^= F(st.S, r) ^ p[6];
  r ^= F(st.S, l) ^ p[7];
  l ^= F(st.S, r) ^ p[8];
  r ^= F(st.S, l) ^ p[9];
  l ^= F(st.S, r) ^ p[10];
  r ^= F(st.S, l) ^ p[11];
  l ^= F(st.S, r) ^ p[12];
  r ^= F(st.S, l) ^ p[13];
  l ^= F(st.S, r) ^ p[14];
  r ^= F(st.S, l) ^ p[15];
  l ^= F(st.S, r) ^ p[16];
  r ^= p[17];
  left = r;
  right = l;
}

// Runs the same rounds with the P entries in reverse, from 17 down to 0, which undoes Encipher;
// the output swap is the same.
inline void Decipher(const BlowfishState& st, uint32_t& left, uint32_t& right) {
  const uint32_t* p = st.P;
  uint32_t l = left ^ p[17];
  uint32_t r = right;
  r ^= F(st.S, l) ^ p[16];
  l ^= F(st.S, r) ^ p[15];
  r ^= F(st.S, l) ^ p[14];
  l ^= F(st.S, r) ^ p[13];
  r ^= F(st.S, l) ^ p[12];
  l ^= F(st.S, r) ^ p[11];
  r ^= F(st.S, l) ^ p[10];
  l ^= F(st.S, r) ^ p[9];
  r ^= F(st.S, l) ^ p[8];
  l ^= F(st.S, r) ^ p[7];
  r ^= F(st.S, l) ^ p[6];
  l ^= F(st.S, r) ^ p[5];
  r ^= F(st.S, l) ^ p[4];
  l ^= F(st.S, r) ^ p[3];
  r ^= F(st.S, l) ^ p[2];
  l ^= F(st.S, r) ^ p[1];
  r ^= p[0];
  left = r;
  right = l;
}

}  // namespace

void BlowfishInit(BlowfishState& state, const uint8_t* key, size_t keyLen, const uint8_t* iv) {
  std::memcpy(state.P, kBlowfishInitialP, sizeof state.P);
  std::memcpy(state.S, kBlowfishInitialS, sizeof state.S);
  if (iv != nullptr)
    std::memcpy(state.InitialVector, iv, 8);
  else
    std::memset(state.InitialVector, 0, 8);
  std::memcpy(state.ChainingValue, state.InitialVector, 8);

  // A null or empty key skips the mixing. p wraps with % keyLen: for keyLen 3, the first word
  // takes bytes 0,1,2,0 and the next starts at p = 1.
  if (key != nullptr && keyLen > 0) {
    size_t p = 0;
    for (int i = 0; i < 18; ++i) {
      uint32_t word = static_cast<uint32_t>(key[p % keyLen]) << 24 |
                      static_cast<uint32_t>(key[(p + 1) % keyLen]) << 16 |
                      static_cast<uint32_t>(key[(p + 2) % keyLen]) << 8 |
                      static_cast<uint32_t>(key[(p + 3) % keyLen]);
      state.P[i] ^= word;
      p = (p + 4) % keyLen;
    }
  }

  // l and r carry from each encipherment to the next, so every entry depends on all the entries
  // before it. That is 9 encipherments for P and 4 × 128 for the S-boxes.
  uint32_t l = 0, r = 0;
  for (int i = 0; i < 18; i += 2) {
    Encipher(state, l, r);
    state.P[i] = l;
    state.P[i + 1] = r;
  }
  for (int box = 0; box < 4; ++box) {
    for (int i = 0; i < 256; i += 2) {
      Encipher(state, l, r);
      state.S[box][i] = l;
      state.S[box][i + 1] = r;
    }
  }
}

void BlowfishEncipher(const BlowfishState& state, uint32_t& left, uint32_t& right) {
  Encipher(state, left, right);
}

void BlowfishDecipher(const BlowfishState& state, uint32_t& left, uint32_t& right) {
  Decipher(state, left, right);
}

void BlowfishEncryptCBC(BlowfishState& state, uint8_t* block) {
  BlowfishEncryptBlocksCBC(state, block, 1);
}

void BlowfishDecryptCBC(BlowfishState& state, uint8_t* block) {
  BlowfishDecryptBlocksCBC(state, block, 1);
}

void BlowfishReset(BlowfishState& state) {
  std::memcpy(state.ChainingValue, state.InitialVector, 8);
}

// Each plaintext block is xored with the previous ciphertext, or with the chaining value for the
// first block, and then enciphered. A blockCount of 0 stores the chaining value back unchanged.
void BlowfishEncryptBlocksCBC(BlowfishState& state, uint8_t* data, size_t blockCount) {
  uint32_t cl = LoadBE(state.ChainingValue);
  uint32_t cr = LoadBE(state.ChainingValue + 4);
  for (size_t k = 0; k < blockCount; ++k, data += 8) {
    cl ^= LoadBE(data);
    cr ^= LoadBE(data + 4);
    Encipher(state, cl, cr);
    StoreBE(data, cl);
    StoreBE(data + 4, cr);
  }
  StoreBE(state.ChainingValue, cl);
  StoreBE(state.ChainingValue + 4, cr);
}

// The ciphertext is saved before deciphering because the block is overwritten in place. It becomes
// the value xored into the next block's output.
void BlowfishDecryptBlocksCBC(BlowfishState& state, uint8_t* data, size_t blockCount) {
  uint32_t cl = LoadBE(state.ChainingValue);
  uint32_t cr = LoadBE(state.ChainingValue + 4);
  for (size_t k = 0; k < blockCount; ++k, data += 8) {
    uint32_t savedL = LoadBE(data);
    uint32_t savedR = LoadBE(data + 4);
    uint32_t l = savedL, r = savedR;
    Decipher(state, l, r);
    StoreBE(data, l ^ cl);
    StoreBE(data + 4, r ^ cr);
    cl = savedL;
    cr = savedR;
  }
  StoreBE(state.ChainingValue, cl);
  StoreBE(state.ChainingValue + 4, cr);
}

}  // namespace zeprim
