/*
 * Computes MD5 digests one message at a time. A TMD5Context starts from four state words, and
 * Update gathers input into 64-byte blocks, handing each full block to Transform. Transform runs
 * the four rounds of sixteen steps and adds the result into the state. Final pads the message,
 * appends its bit length, turns the state into the 16 digest bytes and resets the context.
 * DigestText and DigestBuffer each wrap one Update and one Final on a fresh context.
 */
#include "support/md5.h"

#include <cstring>

namespace zeprim {

namespace {

// Little-endian load of one message word (a single move on x86-64).
inline uint32_t LoadWord(const uint8_t* p) {
  // Builds the word from single bytes, so the result is little-endian on any host and needs no
  // alignment.
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// Every rotation used in this file is by 4 to 23 bits, so neither shift reaches 32.
inline uint32_t Rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// The four auxiliary functions of RFC 1321, in the forms that need the
// fewest operations.
inline uint32_t F(uint32_t x, uint32_t y, uint32_t z) { return z ^ (x & (y ^ z)); }
// G takes x's bits where z has a 1 and y's elsewhere, the same as (x & z) | (y & ~z).
inline uint32_t G(uint32_t x, uint32_t y, uint32_t z) { return y ^ (z & (x ^ y)); }
inline uint32_t H(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }
inline uint32_t I(uint32_t x, uint32_t y, uint32_t z) { return y ^ (x | ~z); }

// Adds the round function, the message word and the constant to a, rotates by s and adds b. It
// expands to two statements, so it is used only as a whole statement.
#define ZEPRIM_MD5_STEP(f, a, b, c, d, x, s, t) \
  a += f(b, c, d) + (x) + (t);                  \
  a = Rotl(a, s) + b

}  // namespace

// The RFC 1321 initial values of A to D. The bit count and buffer are cleared too, so the next
// Update starts a new message.
void TMD5Context::Reset() {
  state_[0] = 0x67452301u;
  state_[1] = 0xefcdab89u;
  state_[2] = 0x98badcfeu;
  state_[3] = 0x10325476u;
  count_[0] = count_[1] = 0;
  std::memset(buffer_, 0, sizeof buffer_);
}

// The working words a to d change roles from step to step through the macro's argument order.
void TMD5Context::Transform(const uint8_t* block) {
  uint32_t x[16];
  for (int i = 0; i < 16; ++i) x[i] = LoadWord(block + 4 * i);
  uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];

  // Round 1
  ZEPRIM_MD5_STEP(F, a, b, c, d, x[0], 7, 0xd76aa478u);
  ZEPRIM_MD5_STEP(F, d, a, b, c, x[1], 12, 0xe8c7b756u);
  ZEPRIM_MD5_STEP(F, c, d, a, b, x[2], 17, 0x242070dbu);
  ZEPRIM_MD5_STEP(F, b, c, d, a, x[3], 22, 0xc1bdceeeu);
  ZEPRIM_MD5_STEP(F, a, b, c, d, x[4], 7, 0xf57c0fafu);
  ZEPRIM_MD5_STEP(F, d, a, b, c, x[5], 12, 0x4787c62au);
  ZEPRIM_MD5_STEP(F, c, d, a, b, x[6], 17, 0xa8304613u);
  ZEPRIM_MD5_STEP(F, b, c, d, a, x[7], 22, 0xfd469501u);
  ZEPRIM_MD5_STEP(F, a, b, c, d, x[8], 7, 0x698098d8u);
  ZEPRIM_MD5_STEP(F, d, a, b, c, x[9], 12, 0x8b44f7afu);
  ZEPRIM_MD5_STEP(F, c, d, a, b, x[10], 17, 0xffff5bb1u);
  ZEPRIM_MD5_STEP(F, b, c, d, a, x[11], 22, 0x895cd7beu);
  ZEPRIM_MD5_STEP(F, a, b, c, d, x[12], 7, 0x6b901122u);
  ZEPRIM_MD5_STEP(F, d, a, b, c, x[13], 12, 0xfd987193u);
  ZEPRIM_MD5_STEP(F, c, d, a, b, x[14], 17, 0xa679438eu);
  ZEPRIM_MD5_STEP(F, b, c, d, a, x[15], 22, 0x49b40821u);

  // Round 2
  ZEPRIM_MD5_STEP(G, a, b, c, d, x[1], 5, 0xf61e2562u);
  ZEPRIM_MD5_STEP(G, d, a, b, c, x[6], 9, 0xc040b340u);
  ZEPRIM_MD5_STEP(G, c, d, a, b, x[11], 14, 0x265e5a51u);
  ZEPRIM_MD5_STEP(G, b, c, d, a, x[0], 20, 0xe9b6c7aau);
  ZEPRIM_MD5_STEP(G, a, b, c, d, x[5], 5, 0xd62f105du);
  ZEPRIM_MD5_STEP(G, d, a, b, c, x[10], 9, 0x02441453u);
  ZEPRIM_MD5_STEP(G, c, d, a, b, x[15], 14, 0xd8a1e681u);
  ZEPRIM_MD5_STEP(G, b, c, d, a, x[4], 20, 0xe7d3fbc8u);
  ZEPRIM_MD5_STEP(G, a, b, c, d, x[9], 5, 0x21e1cde6u);
  ZEPRIM_MD5_STEP(G, d, a, b, c, x[14], 9, 0xc33707d6u);
  ZEPRIM_MD5_STEP(G, c, d, a, b, x[3], 14, 0xf4d50d87u);
  ZEPRIM_MD5_STEP(G, b, c, d, a, x[8], 20, 0x455a14edu);
  ZEPRIM_MD5_STEP(G, a, b, c, d, x[13], 5, 0xa9e3e905u);
  ZEPRIM_MD5_STEP(G, d, a, b, c, x[2], 9, 0xfcefa3f8u);
  ZEPRIM_MD5_STEP(G, c, d, a, b, x[7], 14, 0x676f02d9u);
  ZEPRIM_MD5_STEP(G, b, c, d, a, x[12], 20, 0x8d2a4c8au);

  // Round 3
  ZEPRIM_MD5_STEP(H, a, b, c, d, x[5], 4, 0xfffa3942u);
  ZEPRIM_MD5_STEP(H, d, a, b, c, x[8], 11, 0x8771f681u);
  ZEPRIM_MD5_STEP(H, c, d, a, b, x[11], 16, 0x6d9d6122u);
  ZEPRIM_MD5_STEP(H, b, c, d, a, x[14], 23, 0xfde5380cu);
  ZEPRIM_MD5_STEP(H, a, b, c, d, x[1], 4, 0xa4beea44u);
  ZEPRIM_MD5_STEP(H, d, a, b, c, x[4], 11, 0x4bdecfa9u);
  ZEPRIM_MD5_STEP(H, c, d, a, b, x[7], 16, 0xf6bb4b60u);
  ZEPRIM_MD5_STEP(H, b, c, d, a, x[10], 23, 0xbebfbc70u);
  ZEPRIM_MD5_STEP(H, a, b, c, d, x[13], 4, 0x289b7ec6u);
  ZEPRIM_MD5_STEP(H, d, a, b, c, x[0], 11, 0xeaa127fau);
  ZEPRIM_MD5_STEP(H, c, d, a, b, x[3], 16, 0xd4ef3085u);
  ZEPRIM_MD5_STEP(H, b, c, d, a, x[6], 23, 0x04881d05u);
  ZEPRIM_MD5_STEP(H, a, b, c, d, x[9], 4, 0xd9d4d039u);
  ZEPRIM_MD5_STEP(H, d, a, b, c, x[12], 11, 0xe6db99e5u);
  ZEPRIM_MD5_STEP(H, c, d, a, b, x[15], 16, 0x1fa27cf8u);
  ZEPRIM_MD5_STEP(H, b, c, d, a, x[2], 23, 0xc4ac5665u);

  // Round 4
  ZEPRIM_MD5_STEP(I, a, b, c, d, x[0], 6, 0xf4292244u);
  ZEPRIM_MD5_STEP(I, d, a, b, c, x[7], 10, 0x432aff97u);
  ZEPRIM_MD5_STEP(I, c, d, a, b, x[14], 15, 0xab9423a7u);
  ZEPRIM_MD5_STEP(I, b, c, d, a, x[5], 21, 0xfc93a039u);
  ZEPRIM_MD5_STEP(I, a, b, c, d, x[12], 6, 0x655b59c3u);
  ZEPRIM_MD5_STEP(I, d, a, b, c, x[3], 10, 0x8f0ccc92u);
  ZEPRIM_MD5_STEP(I, c, d, a, b, x[10], 15, 0xffeff47du);
  ZEPRIM_MD5_STEP(I, b, c, d, a, x[1], 21, 0x85845dd1u);
  ZEPRIM_MD5_STEP(I, a, b, c, d, x[8], 6, 0x6fa87e4fu);
  ZEPRIM_MD5_STEP(I, d, a, b, c, x[15], 10, 0xfe2ce6e0u);
  ZEPRIM_MD5_STEP(I, c, d, a, b, x[6], 15, 0xa3014314u);
  ZEPRIM_MD5_STEP(I, b, c, d, a, x[13], 21, 0x4e0811a1u);
  ZEPRIM_MD5_STEP(I, a, b, c, d, x[4], 6, 0xf7537e82u);
  ZEPRIM_MD5_STEP(I, d, a, b, c, x[11], 10, 0xbd3af235u);
  ZEPRIM_MD5_STEP(I, c, d, a, b, x[2], 15, 0x2ad7d2bbu);
  ZEPRIM_MD5_STEP(I, b, c, d, a, x[9], 21, 0xeb86d391u);

  // Adding the block's input state back makes each result depend on the state the block started
  // from.
  state_[0] += a;
  state_[1] += b;
  state_[2] += c;
  state_[3] += d;
}

#undef ZEPRIM_MD5_STEP

void TMD5Context::Update(const void* data, size_t count) {
  const uint8_t* in = static_cast<const uint8_t*>(data);
  // The number of bytes held in buffer_ is the bit count divided by 8, modulo 64. After 70 bytes
  // the count is 560 bits: 560 >> 3 = 70, and 70 & 0x3F = 6.
  size_t used = (count_[0] >> 3) & 0x3F;
  // 64-bit bit count kept as two words; the count wraps as RFC 1321 says.
  uint64_t bits =
      (static_cast<uint64_t>(count_[1]) << 32 | count_[0]) + (static_cast<uint64_t>(count) << 3);
  // The count is raised by the whole input before any block is processed.
  count_[0] = static_cast<uint32_t>(bits);
  count_[1] = static_cast<uint32_t>(bits >> 32);

  if (used != 0) {
    size_t room = 64 - used;
    // Input too short to complete a block is only appended; with 6 bytes held, 58 more are needed.
    if (count < room) {
      if (count != 0) std::memcpy(buffer_ + used, in, count);
      return;
    }
    // Fills the buffer to 64 bytes, processes it, and carries on with the rest of the input.
    std::memcpy(buffer_ + used, in, room);
    Transform(buffer_);
    in += room;
    count -= room;
  }
  // Whole blocks are transformed straight from the input without copying.
  while (count >= 64) {
    Transform(in);
    in += 64;
    count -= 64;
  }
  // Fewer than 64 bytes remain, and they wait in buffer_ for the next Update or Final.
  if (count != 0) std::memcpy(buffer_, in, count);
}

TDigest TMD5Context::Final() {
  // The length is captured before padding, because the padding's own Update calls raise the count.
  uint8_t lengthBytes[8];
  for (int i = 0; i < 4; ++i) {
    lengthBytes[i] = static_cast<uint8_t>(count_[0] >> (8 * i));
    lengthBytes[4 + i] = static_cast<uint8_t>(count_[1] >> (8 * i));
  }
  // A 0x80 byte followed by zeros: the single 1 bit, then the zero fill.
  static const uint8_t kPadding[64] = {0x80};
  size_t used = (count_[0] >> 3) & 0x3F;
  // Padding brings the byte count to 56 modulo 64, so the 8 length bytes end a block. With 20
  // bytes held the pad is 36. With 60 held it is 60, giving 120 bytes plus 8, which makes two
  // blocks.
  size_t padLength = used < 56 ? 56 - used : 120 - used;
  Update(kPadding, padLength);
  Update(lengthBytes, 8);

  TDigest digest;
  // Each state word is written low byte first, from A to D, the byte order TDigest documents.
  for (int w = 0; w < 4; ++w)
    for (int i = 0; i < 4; ++i) digest[4 * w + i] = static_cast<uint8_t>(state_[w] >> (8 * i));
  Reset();
  return digest;
}

TDigest DigestText(std::string_view text) { return DigestBuffer(text.data(), text.size()); }

// A new context per call, so calls share no state.
TDigest DigestBuffer(const void* data, size_t count) {
  TMD5Context context;
  context.Update(data, count);
  return context.Final();
}

}  // namespace zeprim
