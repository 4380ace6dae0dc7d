// Several MD5 digests at once: messages of one length (the records of a
// table) go through the rounds side by side, one message in each lane of
// the processor's vector registers, so that the rounds' long chain of
// dependent steps is paid once for the whole group.
#include <cstring>

#include "support/md5.h"

namespace zeprim {

namespace {

// Byte-wise little-endian load, independent of host byte order and alignment.
inline uint32_t LoadWordLE(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// The RFC 1321 initial values of A to D, copied into every lane at the start of each group.
constexpr uint32_t kInitial[4] = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u};

// The four functions and one step of RFC 1321, on vectors of lanes.
#define ZEPRIM_LANE_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define ZEPRIM_LANE_G(x, y, z) ((y) ^ ((z) & ((x) ^ (y))))
#define ZEPRIM_LANE_H(x, y, z) ((x) ^ (y) ^ (z))
#define ZEPRIM_LANE_I(x, y, z) ((y) ^ ((x) | ~(z)))
// On vectors, the shifts by s and the added constant t apply to each lane alike. x[k] is the
// vector holding word k of every lane's block.
#define ZEPRIM_LANE_STEP(f, a, b, c, d, k, s, t)     \
  a += f(b, c, d) + x[k] + static_cast<uint32_t>(t); \
  a = ((a << (s)) | (a >> (32 - (s)))) + b

// GCC vector types of 4, 8 and 16 32-bit lanes. Arithmetic, bitwise operators and subscripts on
// them work lane by lane.
typedef uint32_t TFourLanes __attribute__((vector_size(16)));
typedef uint32_t TEightLanes __attribute__((vector_size(32)));
typedef uint32_t TSixteenLanes __attribute__((vector_size(64)));

// Digests of count messages of length bytes in groups of W; returns how
// many were done (a multiple of W). Inlined into each processor variant.
template <typename V, int W>
__attribute__((always_inline)) inline size_t DigestLanes(const uint8_t* const* data, size_t length,
                                                         size_t count, TDigest* out) {
  // V must hold exactly W 32-bit lanes, which the copy from words into x relies on.
  static_assert(sizeof(V) == 4 * W);
  // Whole 64-byte blocks are read straight from each message; the leftover bytes plus padding form
  // one or two tail blocks.
  const size_t full = length / 64;
  // A tail needs the leftover bytes, the 0x80 byte and 8 length bytes. Length 100 leaves 36, and
  // 36 + 9 = 45 fits in one block; length 120 leaves 56, and 65 needs two. A multiple of 64 gets
  // one tail block of padding alone.
  const size_t tailBlocks = (length % 64) + 9 <= 64 ? 1 : 2;
  const uint64_t bits = static_cast<uint64_t>(length) << 3;
  size_t done = 0;
  // 128 bytes per lane is room for two tail blocks.
  uint8_t tails[W][128];
  // Only whole groups of W are done; any remainder is left to the caller, as the returned count
  // shows.
  for (; done + W <= count; done += W) {
    // Each message's last bytes with the padding and the bit count.
    for (int l = 0; l < W; ++l) {
      // The tail is cleared for every group; otherwise the previous group's bytes would remain in
      // the padding.
      std::memset(tails[l], 0, sizeof tails[l]);
      if (length % 64 != 0) std::memcpy(tails[l], data[done + l] + full * 64, length % 64);
      // The 0x80 byte goes right after the leftover bytes, at position length % 64.
      tails[l][length % 64] = 0x80;
      // The bit count goes low byte first into the last 8 bytes of the last tail block.
      for (int i = 0; i < 8; ++i)
        tails[l][tailBlocks * 64 - 8 + i] = static_cast<uint8_t>(bits >> (8 * i));
    }
    V a, b, c, d;
    for (int l = 0; l < W; ++l) {
      a[l] = kInitial[0];
      b[l] = kInitial[1];
      c[l] = kInitial[2];
      d[l] = kInitial[3];
    }
    // All lanes have the same length and so the same number of blocks, which is what lets them run
    // in step.
    for (size_t block = 0; block < full + tailBlocks; ++block) {
      // The block's words side by side (word k of every message), then
      // loaded as vectors.
      alignas(32) uint32_t words[16][W];
      // Transposes the block: words[k][l] is word k of lane l's block, so each row words[k] forms
      // one vector.
      for (int l = 0; l < W; ++l) {
        // Blocks before full come from the message itself, and later ones come from the lane's
        // tail buffer.
        const uint8_t* p =
            block < full ? data[done + l] + block * 64 : tails[l] + (block - full) * 64;
        for (int k = 0; k < 16; ++k) words[k][l] = LoadWordLE(p + 4 * k);
      }
      V x[16];
      // The rows of words lie exactly as x's sixteen vectors do, so one copy loads them all.
      std::memcpy(x, words, sizeof x);
      // The input state is saved so it can be added back after the 64 steps, as Transform does
      // with state_.
      const V aa = a, bb = b, cc = c, dd = d;
      // The same 64 steps as Transform in md5.cpp, with the same word order, shifts and constants,
      // each applied to all lanes at once.
      ZEPRIM_LANE_STEP(ZEPRIM_LANE_F, a, b, c, d, 0, 7, 0xd76aa478u);
      ZEPRIM_LANE_STEP(ZEPRIM_LANE_F, d, a, b, c, 1, 12, 0xe8c7b756u);
      ZEPRIM_LANE_STEP(ZEPRIM_LANE_F, c, d, a, b, 2, 17, 0x242070dbu);
      ZEPRIM_LANE_STEP(ZEPRIM_LANE_F, b, c, d, a, 3, 22, 0xc1bdceeeu);
      ZEPRIM_LANE_STEP(ZEPRIM_LANE_F, a, b, c, d, 4, 7, 0xf57c0fafu);
      ZEPRIM_LANE_STEP(ZEPRIM_LANE_F, d, a, b, c, 5, 12, 0x4787c62au);
      ZEPRIM_LANE_STEP(ZEPRIM_LANE_F, c, d, a, b, 6, 17, 0xa8304613u);
      ZEPRIM_LANE_STEP(ZEPRIM_LANE_F, b, c, d, a, 7, 22, 0xfd469501u);
      ZEPRIM_LANE_STEP(ZEPRIM_LANE_F, a, b, c, d, 8, 7, 0x698098d8u);
      ZEPRIM_LANE_STEP(ZEPRIM_LANE_F, d, a, b, c, 9, 12, 0x8b44f7afu);
      ZEPRIM_LANE_STEP(ZEPRIM_LANE_F, c, d, a, b, 10, 17, 0xffff5bb1u);
      ZEPRIM_LANE_STEP(ZEPRIM_LANE_F, b, c, d, a, 11, 22, 0x895cd7beu);
      ZEPRIM_LANE_STEP(ZEPRIM_LANE_F, a, b, c, d, 12, 7, 0x6b901122u);
      ZEPRIM_LANE_STEP(ZEPRIM_LANE_F, d, a, b, c, 13, 12, 0xfd987193u);
      ZEPRIM_LANE_STEP(ZEPRIM_LANE_F, c, d, a, b, 14, 17, 0xa679438eu);
      ZEPRIM_LANE_STEP(ZEPRIM_LANE_F, b, c, d, a, 15, 22, 0x49b40821u);

      ZEPRIM_LANE_STEP(ZEPRIM_LANE_G, a, b, c, d, 1, 5, 0xf61e2562u);
      ZEPRIM_LANE_STEP(ZEPRIM_LANE_G, d, a, b, c, 6, 9, 0xc040b340u);
      ZEPRIM_LANE_STEP(ZEPRIM_LANE_G, c, d, a, b, 11, 14, 0x265e5a51u);
      ZEPRIM_LANE_STEP(ZEPRIM_LANE_G, b, c, d, a, 0, 20, 0xe9b6c7aau);
      ZEPRIM_LANE_STEP(ZEPRIM_LANE_G, a, b, c, d, 5, 5, 0xd62f105du);
      ZEPRIM_LANE_STEP(ZEPRIM_LANE_G, d, a, b, c, 10, 9, 0x02441453u);
      ZEPRIM_LANE_STEP(ZEPRIM_LANE_G, c, d, a, b, 15, 14, 0xd8a1e681u);
      ZEPRIM_LANE_STEP(ZEPRIM_LANE_G, b, c, d, a, 4, 20, 0xe7d3fbc8u);
      ZEPRIM_LANE_STEP(ZEPRIM_LANE_G, a, b, c, d, 9, 5, 0x21e1cde6u);
      ZEPRIM_LANE_STEP(ZEPRIM_LANE_G, d, a, b, c, 14, 9, 0xc33707d6u);
      ZEPRIM_LANE_STEP(ZEPRIM_LANE_G, c, d, a, b, 3, 14, 0xf4d50d87u);
      ZEPRIM_LANE_STEP(ZEPRIM_LANE_G, b, c, d, a, 8, 20, 0x455a14edu);
      ZEPRIM_LANE_STEP(ZEPRIM_LANE_G, a, b, c, d, 13, 5, 0xa9e3e905u);
      ZEPRIM_LANE_STEP(ZEPRIM_LANE_G, d, a, b, c, 2, 9, 0xfcefa3f8u);
      ZEPRIM_LANE_STEP(ZEPRIM_LANE_G, c, d, a, b, 7, 14, 0x676f02d9u);
      ZEPRIM_LANE_STEP(ZEPRIM_LANE_G, b, c, d, a, 12, 20, 0x8d2a4c8au);

      ZEPRIM_LANE_STEP(ZEPRIM_LANE_H, a, b, c, d, 5, 4, 0xfffa3942u);
      ZEPRIM_LANE_STEP(ZEPRIM_LANE_H, d, a, b, c, 8, 11, 0x8771f681u);
      ZEPRIM_LANE_STEP(ZEPRIM_LANE_H, c, d, a, b, 11, 16, 0x6d9d6122u);
      ZEPRIM_LANE_STEP(ZEPRIM_LANE_H, b, c, d, a, 14, 23, 0xfde5380cu);
      ZEPRIM_LANE_STEP(ZEPRIM_LANE_H, a, b, c, d, 1, 4, 0xa4beea44u);
      ZEPRIM_LANE_STEP(ZEPRIM_LANE_H, d, a, b, c, 4, 11, 0x4bdecfa9u);
      ZEPRIM_LANE_STEP(ZEPRIM_LANE_H, c, d, a, b, 7, 16, 0xf6bb4b60u);
      ZEPRIM_LANE_STEP(ZEPRIM_LANE_H, b, c, d, a, 10, 23, 0xbebfbc70u);
      ZEPRIM_LANE_STEP(ZEPRIM_LANE_H, a, b, c, d, 13, 4, 0x289b7ec6u);
      ZEPRIM_LANE_STEP(ZEPRIM_LANE_H, d, a, b, c, 0, 11, 0xeaa127fau);
      ZEPRIM_LANE_STEP(ZEPRIM_LANE_H, c, d, a, b, 3, 16, 0xd4ef3085u);
      ZEPRIM_LANE_STEP(ZEPRIM_LANE_H, b, c, d, a, 6, 23, 0x04881d05u);
      ZEPRIM_LANE_STEP(ZEPRIM_LANE_H, a, b, c, d, 9, 4, 0xd9d4d039u);
      ZEPRIM_LANE_STEP(ZEPRIM_LANE_H, d, a, b, c, 12, 11, 0xe6db99e5u);
      ZEPRIM_LANE_STEP(ZEPRIM_LANE_H, c, d, a, b, 15, 16, 0x1fa27cf8u);
      ZEPRIM_LANE_STEP(ZEPRIM_LANE_H, b, c, d, a, 2, 23, 0xc4ac5665u);

      ZEPRIM_LANE_STEP(ZEPRIM_LANE_I, a, b, c, d, 0, 6, 0xf4292244u);
      ZEPRIM_LANE_STEP(ZEPRIM_LANE_I, d, a, b, c, 7, 10, 0x432aff97u);
      ZEPRIM_LANE_STEP(ZEPRIM_LANE_I, c, d, a, b, 14, 15, 0xab9423a7u);
      ZEPRIM_LANE_STEP(ZEPRIM_LANE_I, b, c, d, a, 5, 21, 0xfc93a039u);
      ZEPRIM_LANE_STEP(ZEPRIM_LANE_I, a, b, c, d, 12, 6, 0x655b59c3u);
      ZEPRIM_LANE_STEP(ZEPRIM_LANE_I, d, a, b, c, 3, 10, 0x8f0ccc92u);
      ZEPRIM_LANE_STEP(ZEPRIM_LANE_I, c, d, a, b, 10, 15, 0xffeff47du);
      ZEPRIM_LANE_STEP(ZEPRIM_LANE_I, b, c, d, a, 1, 21, 0x85845dd1u);
      ZEPRIM_LANE_STEP(ZEPRIM_LANE_I, a, b, c, d, 8, 6, 0x6fa87e4fu);
      ZEPRIM_LANE_STEP(ZEPRIM_LANE_I, d, a, b, c, 15, 10, 0xfe2ce6e0u);
      ZEPRIM_LANE_STEP(ZEPRIM_LANE_I, c, d, a, b, 6, 15, 0xa3014314u);
      ZEPRIM_LANE_STEP(ZEPRIM_LANE_I, b, c, d, a, 13, 21, 0x4e0811a1u);
      ZEPRIM_LANE_STEP(ZEPRIM_LANE_I, a, b, c, d, 4, 6, 0xf7537e82u);
      ZEPRIM_LANE_STEP(ZEPRIM_LANE_I, d, a, b, c, 11, 10, 0xbd3af235u);
      ZEPRIM_LANE_STEP(ZEPRIM_LANE_I, c, d, a, b, 2, 15, 0x2ad7d2bbu);
      ZEPRIM_LANE_STEP(ZEPRIM_LANE_I, b, c, d, a, 9, 21, 0xeb86d391u);
      a += aa;
      b += bb;
      c += cc;
      d += dd;
    }
    // Each lane's state is written low byte first, from A to D, the same layout Final produces,
    // into the output slot of its message.
    for (int l = 0; l < W; ++l) {
      const uint32_t state[4] = {a[l], b[l], c[l], d[l]};
      for (int w = 0; w < 4; ++w)
        for (int i = 0; i < 4; ++i)
          out[done + l][4 * w + i] = static_cast<uint8_t>(state[w] >> (8 * i));
    }
  }
  // A multiple of W, never more than count.
  return done;
}

#undef ZEPRIM_LANE_STEP
#undef ZEPRIM_LANE_F
#undef ZEPRIM_LANE_G
#undef ZEPRIM_LANE_H
#undef ZEPRIM_LANE_I

}  // namespace

namespace {

// Compiled for the baseline target, so it can run on any processor the build targets.
size_t DigestFourLanes(const uint8_t* const* data, size_t length, size_t count, TDigest* out) {
  return DigestLanes<TFourLanes, 4>(data, length, count, out);
}

#if defined(__x86_64__) && defined(__GNUC__)
// The target attribute lets this function use AVX2, and because DigestLanes is always_inline its
// body is generated with those instructions. It must only run where Widest reports the feature.
__attribute__((target("avx2"))) size_t DigestEightLanes(const uint8_t* const* data, size_t length,
                                                        size_t count, TDigest* out) {
  return DigestLanes<TEightLanes, 8>(data, length, count, out);
}
// With AVX-512 the rotations and the three-input functions take one
// instruction each.
__attribute__((target("avx512f,avx512vl"))) size_t DigestSixteenLanes(const uint8_t* const* data,
                                                                      size_t length, size_t count,
                                                                      TDigest* out) {
  return DigestLanes<TSixteenLanes, 16>(data, length, count, out);
}
// Checked at run time: 16 lanes need both AVX-512 features, 8 need AVX2, and 4 is the fallback.
int Widest() {
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl")) return 16;
  if (__builtin_cpu_supports("avx2")) return 8;
  return 4;
}
#else
// Outside x86-64 GCC, the wider vector types are compiled for the generic target, and Widest
// reports 4, so DigestSameLength never chooses them.
size_t DigestEightLanes(const uint8_t* const* data, size_t length, size_t count, TDigest* out) {
  return DigestLanes<TEightLanes, 8>(data, length, count, out);
}
size_t DigestSixteenLanes(const uint8_t* const* data, size_t length, size_t count, TDigest* out) {
  return DigestLanes<TSixteenLanes, 16>(data, length, count, out);
}
int Widest() { return 4; }
#endif

}  // namespace

namespace md5_detail {

int WidestLanes() {
  // A function-local static, so the processor is queried once, on the first call; C++ makes that
  // initialisation thread-safe.
  static const int widest = Widest();
  return widest;
}

size_t DigestInLanes(int lanes, const uint8_t* const* data, size_t length, size_t count,
                     TDigest* out) {
  // Any lane count other than 16 or 8 runs four lanes. On x86-64, lanes must not exceed
  // WidestLanes(), because the wider variants use instructions the processor may lack.
  switch (lanes) {
    case 16:
      return DigestSixteenLanes(data, length, count, out);
    case 8:
      return DigestEightLanes(data, length, count, out);
    default:
      return DigestFourLanes(data, length, count, out);
  }
}

}  // namespace md5_detail

void DigestSameLength(const uint8_t* const* data, size_t length, size_t count, TDigest* out) {
  // For example, 21 messages with 8 lanes: two groups do 16, and the last 5 go through
  // DigestBuffer one at a time.
  size_t done = md5_detail::DigestInLanes(md5_detail::WidestLanes(), data, length, count, out);
  for (; done < count; ++done) out[done] = DigestBuffer(data[done], length);
}

}  // namespace zeprim
