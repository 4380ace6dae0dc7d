// MD5 message digests (RFC 1321): the key material of table passwords, the
// engine signature stored in every table file header, the per-record
// RecordHash and the marker of compressed copy streams.
// TMD5Context is a plain value owned by its caller, one thread at a time;
// the free functions keep no state and are safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace zeprim {

// 16 bytes in RFC 1321 order: state words A, B, C, D, each low byte first.
using TDigest = std::array<uint8_t, 16>;

class TMD5Context {
 public:
  TMD5Context() { Reset(); }
  void Reset();
  void Update(const void* data, size_t count);
  // Pads, appends the bit count and returns the digest; the context is then
  // reset for a new message.
  TDigest Final();

 private:
  void Transform(const uint8_t* block);

  uint32_t state_[4];
  uint32_t count_[2];  // message length in bits, low word first
  uint8_t buffer_[64];
};

// Digest of a text's bytes as stored (no length prefix, no terminating zero).
TDigest DigestText(std::string_view text);
// Digest of count bytes starting at data.
TDigest DigestBuffer(const void* data, size_t count);
// Digests of count messages of length bytes each (data[i] the i-th):
// out[i] is DigestBuffer(data[i], length). Several are worked out at once,
// one in each lane of the processor's vector registers (sixteen with
// AVX-512, eight with AVX2, else four): from a group up, several times
// faster than one by one.
void DigestSameLength(const uint8_t* const* data, size_t length, size_t count, TDigest* out);

namespace md5_detail {
// The widest group the processor runs: 16, 8 or 4.
int WidestLanes();
// Whole groups of lanes (4, 8 or 16, at most WidestLanes()) of the
// messages; the number done. For tests.
size_t DigestInLanes(int lanes, const uint8_t* const* data, size_t length, size_t count,
                     TDigest* out);
}  // namespace md5_detail

// True when all 16 bytes are equal.
inline bool SameDigest(const TDigest& a, const TDigest& b) { return a == b; }

}  // namespace zeprim
