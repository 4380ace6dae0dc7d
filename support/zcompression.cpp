/*
 * Compresses and decompresses byte buffers with zlib into blocks from the engine allocator. Both
 * directions validate the input, allocate a first guess of output, initialise a z_stream whose end
 * call is tied to a guard, then repeat the zlib call, growing the block through GrowOutput
 * whenever the output fills. Deliver trims the block to the exact size and hands it over; every
 * failure throws through Fail with a prefix and ZLibMessage.
 */
#include "support/zcompression.h"

#include <cstdint>
#include <limits>

#include <zlib.h>

#include "support/engine_memory.h"

namespace zeprim {

namespace {

constexpr int32_t kCompressGrowth = 256;
// Sizes are reported in an int32_t, so no block may exceed its maximum.
constexpr int64_t kMaxOutput = std::numeric_limits<int32_t>::max();

// 1000 becomes 1024; 0 stays 0.
int64_t RoundUp256(int64_t value) { return (value + 255) / 256 * 256; }

[[noreturn]] void Fail(const char* prefix, int code) {
  throw ECompressionError(std::string(prefix) + ZLibMessage(code), code);
}

// Ends the zlib stream on every path (also when a step failed).
struct DeflateGuard {
  z_stream* s;
  ~DeflateGuard() { deflateEnd(s); }
};
struct InflateGuard {
  z_stream* s;
  ~InflateGuard() { inflateEnd(s); }
};

// Grows the output block to newCapacity and points the stream at the new
// room behind total_out.
void GrowOutput(TEngineMemPtr& block, int64_t newCapacity, z_stream& stream, const char* prefix) {
  if (newCapacity > kMaxOutput) Fail(prefix, Z_MEM_ERROR);
  void* grown = EngineReallocMem(block.get(), static_cast<size_t>(newCapacity));
  // The reallocation may have moved the block, so ownership of the old pointer is dropped before
  // the new one is taken; reset alone would free it.
  block.release();
  block.reset(static_cast<uint8_t*>(grown));
  // The stream resumes right after the total_out bytes already written: 1280 written and a
  // capacity of 1536 leave 256 bytes of room.
  stream.next_out = block.get() + stream.total_out;
  stream.avail_out = static_cast<uInt>(newCapacity - static_cast<int64_t>(stream.total_out));
}

void Deliver(TEngineMemPtr& block, const z_stream& stream, void*& OutBuffer, int32_t& OutBytes) {
  // The output parameters are written only here, so any earlier failure leaves them untouched.
  void* exact = EngineReallocMem(block.get(), stream.total_out);
  block.release();
  OutBuffer = exact;
  OutBytes = static_cast<int32_t>(stream.total_out);
}

}  // namespace

std::string ZLibMessage(int code) {
  switch (code) {
    case Z_NEED_DICT:
      return "need dictionary";
    case Z_ERRNO:
      return "file error";
    case Z_STREAM_ERROR:
      return "stream error";
    case Z_DATA_ERROR:
      return "data error";
    case Z_MEM_ERROR:
      return "insufficient memory";
    case Z_BUF_ERROR:
      return "buffer error";
    case Z_VERSION_ERROR:
      return "incompatible version";
    default: {
      const char* text = zError(code);
      return text != nullptr ? text : "unknown error";
    }
  }
}

void ZCompress(const void* InBuffer, int32_t InBytes, int32_t Level, void*& OutBuffer,
               int32_t& OutBytes) {
  static const char* kPrefix = "Compression error: ";
  if (InBytes < 0 || (InBytes > 0 && InBuffer == nullptr)) Fail(kPrefix, Z_STREAM_ERROR);

  // In 64-bit so a large InBytes cannot overflow: 1000 bytes give 1112, rounded to 1280.
  int64_t capacity = RoundUp256(int64_t{InBytes} + InBytes / 10 + 12);
  if (capacity > kMaxOutput) Fail(kPrefix, Z_MEM_ERROR);
  TEngineMemPtr block(static_cast<uint8_t*>(EngineAllocMem(static_cast<size_t>(capacity))));

  // Value-initialisation leaves zalloc, zfree and opaque null, so zlib uses its default allocator.
  z_stream stream{};
  // An out-of-range level makes this fail with Z_STREAM_ERROR.
  int rc = deflateInit2(&stream, Level, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) Fail(kPrefix, rc);
  // Made only after a successful init, so deflateEnd never sees an uninitialised stream.
  DeflateGuard guard{&stream};
  stream.next_in = static_cast<Bytef*>(const_cast<void*>(InBuffer));
  stream.avail_in = static_cast<uInt>(InBytes);
  stream.next_out = block.get();
  stream.avail_out = static_cast<uInt>(capacity);

  rc = deflate(&stream, Z_FINISH);
  while (rc != Z_STREAM_END) {
    // With Z_FINISH, Z_OK means the output filled before the end; any other code fails.
    if (rc != Z_OK) Fail(kPrefix, rc);
    capacity = static_cast<int64_t>(stream.total_out) + kCompressGrowth;
    GrowOutput(block, capacity, stream, kPrefix);
    rc = deflate(&stream, Z_FINISH);
  }
  Deliver(block, stream, OutBuffer, OutBytes);
}

void ZDecompress(const void* InBuffer, int32_t InBytes, void*& OutBuffer, int32_t& OutBytes) {
  static const char* kPrefix = "Decompression error: ";
  if (InBytes < 0 || (InBytes > 0 && InBuffer == nullptr)) Fail(kPrefix, Z_STREAM_ERROR);

  // Empty input gives step 0, but its first inflate has no input and returns Z_BUF_ERROR, so the
  // zero step never drives growth.
  const int64_t step = RoundUp256(InBytes);
  int64_t capacity = step;
  TEngineMemPtr block(static_cast<uint8_t*>(EngineAllocMem(static_cast<size_t>(capacity))));

  z_stream stream{};
  // inflateInit2 reads next_in and avail_in, so they are set first.
  stream.next_in = static_cast<Bytef*>(const_cast<void*>(InBuffer));
  stream.avail_in = static_cast<uInt>(InBytes);
  int rc = inflateInit2(&stream, 15);
  if (rc != Z_OK) Fail(kPrefix, rc);
  InflateGuard guard{&stream};
  stream.next_out = block.get();
  stream.avail_out = static_cast<uInt>(capacity);

  rc = inflate(&stream, Z_NO_FLUSH);
  while (rc != Z_STREAM_END) {
    // Z_NEED_DICT, damaged data and a truncated stream (no progress:
    // Z_BUF_ERROR) all end here, never in further growth.
    if (rc != Z_OK) Fail(kPrefix, rc);
    // Each round offers step bytes past those written, e.g. 256 more for a 100-byte input.
    capacity = static_cast<int64_t>(stream.total_out) + step;
    GrowOutput(block, capacity, stream, kPrefix);
    rc = inflate(&stream, Z_NO_FLUSH);
  }
  Deliver(block, stream, OutBuffer, OutBytes);
}

}  // namespace zeprim
