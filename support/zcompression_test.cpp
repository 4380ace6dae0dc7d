// ZCompress/ZDecompress: round trips, growth, and failures that free what
// they allocated (run under the sanitizer build for the leak check).
#include "support/zcompression.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

#include "support/engine_memory.h"

namespace zeprim {
namespace {

// The owner frees the engine block once the bytes are copied.
std::vector<uint8_t> Compressed(const std::vector<uint8_t>& in, int level) {
  void* out = nullptr;
  int32_t outBytes = -1;
  ZCompress(in.data(), static_cast<int32_t>(in.size()), level, out, outBytes);
  TEngineMemPtr owner(static_cast<uint8_t*>(out));
  return std::vector<uint8_t>(owner.get(), owner.get() + outBytes);
}

std::vector<uint8_t> Decompressed(const std::vector<uint8_t>& in) {
  void* out = nullptr;
  int32_t outBytes = -1;
  ZDecompress(in.data(), static_cast<int32_t>(in.size()), out, outBytes);
  TEngineMemPtr owner(static_cast<uint8_t*>(out));
  return std::vector<uint8_t>(owner.get(), owner.get() + outBytes);
}

// The sentinels nullptr and -1 show a failing call wrote neither output; on success the block is
// freed and a marker text returned.
std::string DecompressFailure(const std::vector<uint8_t>& in) {
  void* out = nullptr;
  int32_t outBytes = -1;
  try {
    ZDecompress(in.data(), static_cast<int32_t>(in.size()), out, outBytes);
  } catch (const ECompressionError& e) {
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(outBytes, -1);
    return e.what();
  }
  EngineFreeMem(out);
  return "no failure";
}

TEST(ZCompression, RoundTripsAtEveryLevel) {
  std::vector<uint8_t> text;
  // A 20-byte cycle shifted by one every 700 bytes: repetitive enough to compress at every level,
  // yet not one long run.
  for (int i = 0; i < 5000; ++i)
    text.push_back(static_cast<uint8_t>("ZEPRIM table engine "[i % 20] + (i / 700)));
  for (int level = 0; level <= 9; ++level) {
    std::vector<uint8_t> z = Compressed(text, level);
    ASSERT_GE(z.size(), 6u);
    // The first header byte holds the method in its low nibble and log2 of the window minus 8 in
    // its high nibble, so 7 means 2^15 bytes.
    EXPECT_EQ(z[0] & 0x0F, 8) << "deflate method in the zlib header";
    EXPECT_EQ(z[0] >> 4, 7) << "32 KB window";
    EXPECT_EQ(Decompressed(z), text) << "level " << level;
  }
}

TEST(ZCompression, EmptyInputGivesAShortCompleteStream) {
  std::vector<uint8_t> z = Compressed({}, 6);
  EXPECT_GT(z.size(), 0u);
  // Even empty input yields a header, an empty final block and the 4-byte Adler-32 trailer.
  EXPECT_LE(z.size(), 16u);
  EXPECT_TRUE(Decompressed(z).empty());
}

TEST(ZCompression, IncompressibleDataRoundTrips) {
  // Stored and expanded deflate output must fit in the first capacity or
  // its 256-byte growth steps.
  std::vector<uint8_t> noise(300000);
  uint32_t x = 12345;
  for (auto& b : noise) {
    // A linear congruential sequence whose upper bits become the bytes, leaving deflate little to
    // find.
    x = x * 1103515245u + 12345u;
    b = static_cast<uint8_t>(x >> 23);
  }
  for (int level : {0, 1, 9}) EXPECT_EQ(Decompressed(Compressed(noise, level)), noise);
  std::vector<uint8_t> one{42};
  // One byte at level 0 meets the smallest first capacity: 0 + 0 + 12 rounds to 256.
  EXPECT_EQ(Decompressed(Compressed(one, 0)), one);
}

TEST(ZCompression, OneMegabyteOfZerosThroughTheGrowingDecompressor) {
  std::vector<uint8_t> zeros(1 << 20, 0);
  std::vector<uint8_t> z = Compressed(zeros, 9);
  // The compressed size sets a small decompression step, so reaching 1 MB takes many growth
  // rounds.
  EXPECT_LT(z.size(), 4096u);
  EXPECT_EQ(Decompressed(z), zeros);
}

TEST(ZCompression, BadStreamsFailWithTheirTexts) {
  std::vector<uint8_t> text(20000);
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<uint8_t>(i % 251);
  std::vector<uint8_t> z = Compressed(text, 6);

  // These bytes fail the zlib header check.
  EXPECT_EQ(DecompressFailure({'n', 'o', 't', ' ', 'z', 'l', 'i', 'b'}),
            "Decompression error: data error");

  std::vector<uint8_t> truncated(z.begin(), z.begin() + z.size() / 2);
  // Cut input leaves inflate unable to progress, reported as Z_BUF_ERROR.
  EXPECT_EQ(DecompressFailure(truncated), "Decompression error: buffer error");

  std::vector<uint8_t> noTrailer(z.begin(), z.end() - 2);
  // Missing two of the four trailer bytes is a truncation, not a checksum mismatch.
  EXPECT_EQ(DecompressFailure(noTrailer), "Decompression error: buffer error");

  std::vector<uint8_t> damaged = z;
  damaged[damaged.size() - 1] ^= 0xFF;  // Adler-32 mismatch
  EXPECT_EQ(DecompressFailure(damaged), "Decompression error: data error");

  // The first inflate has nothing to read.
  EXPECT_EQ(DecompressFailure({}), "Decompression error: buffer error");

  // A stream made with a preset dictionary asks for it: a failure, not growth.
  z_stream s{};
  ASSERT_EQ(deflateInit(&s, 6), Z_OK);
  const char dict[] = "dictionary";
  // The dictionary sets the header's preset-dictionary flag; its length includes the terminating
  // zero byte.
  deflateSetDictionary(&s, reinterpret_cast<const Bytef*>(dict), sizeof dict);
  std::vector<uint8_t> withDict(256);
  s.next_in = text.data();
  // 100 bytes fit in 256 output bytes, so one Z_FINISH call ends the stream.
  s.avail_in = 100;
  s.next_out = withDict.data();
  s.avail_out = static_cast<uInt>(withDict.size());
  ASSERT_EQ(deflate(&s, Z_FINISH), Z_STREAM_END);
  withDict.resize(s.total_out);
  deflateEnd(&s);
  EXPECT_EQ(DecompressFailure(withDict), "Decompression error: need dictionary");
}

TEST(ZCompression, EveryTruncationAndEveryFlippedByteFailsOrRestoresExactly) {
  std::vector<uint8_t> text(3000);
  for (size_t i = 0; i < text.size(); ++i)
    text[i] = static_cast<uint8_t>("abcabd"[i % 6] + i / 500);
  std::vector<uint8_t> z = Compressed(text, 9);
  // Every prefix from length 0 up to one byte short must fail.
  for (size_t length = 0; length < z.size(); ++length) {
    std::vector<uint8_t> cut(z.begin(), z.begin() + length);
    EXPECT_NE(DecompressFailure(cut), "no failure") << "truncated to " << length;
  }
  for (size_t i = 0; i < z.size(); ++i) {
    std::vector<uint8_t> damaged = z;
    // A flipped bit may leave a stream that still decodes; the test accepts that only when the
    // output equals the original exactly.
    damaged[i] ^= 0x10;
    void* out = nullptr;
    int32_t outBytes = 0;
    try {
      ZDecompress(damaged.data(), static_cast<int32_t>(damaged.size()), out, outBytes);
    } catch (const ECompressionError&) {
      continue;
    }
    TEngineMemPtr owner(static_cast<uint8_t*>(out));
    EXPECT_EQ(std::vector<uint8_t>(owner.get(), owner.get() + outBytes), text)
        << "damage at byte " << i << " delivered other bytes";
  }
}

TEST(ZCompression, InvalidLevelFailsAsCompressionError) {
  std::vector<uint8_t> in(10, 1);
  void* out = nullptr;
  int32_t outBytes = 0;
  try {
    // Level 12 lies outside 0 to 9, so deflateInit2 refuses it.
    ZCompress(in.data(), 10, 12, out, outBytes);
    FAIL() << "level 12 accepted";
  } catch (const ECompressionError& e) {
    EXPECT_STREQ(e.what(), "Compression error: stream error");
    EXPECT_EQ(e.ZLibCode, Z_STREAM_ERROR);
  }
  // The throw comes before Deliver, so the output pointer is never written.
  EXPECT_EQ(out, nullptr);
}

}  // namespace
}  // namespace zeprim
