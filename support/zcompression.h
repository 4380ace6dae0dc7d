// Default compression of the engine over zlib (zlib stream format, 32 KB
// window): BLOB values and the chunks of compressed copy streams. The
// engine object's Compress/Decompress call these unless the application
// replaced them, and turn every failure into an engine error.
// Stateless: each call owns its zlib stream; any thread.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace zeprim {

// Failure of ZCompress/ZDecompress; what() is "Compression error: " or
// "Decompression error: " followed by zlib's message for the result code.
class ECompressionError : public std::runtime_error {
 public:
  ECompressionError(const std::string& message, int zlibCode)
      : std::runtime_error(message), ZLibCode(zlibCode) {}
  int ZLibCode;
};

// Message of a zlib result code ("need dictionary", "data error", ...).
std::string ZLibMessage(int code);

// Compresses InBytes bytes at Level (0 to 9) into a new engine memory block
// (EngineAllocMem; the caller frees it with EngineFreeMem) of OutBytes bytes
// holding one complete zlib stream. On failure nothing is returned: the
// block is freed and ECompressionError (or std::bad_alloc) is thrown.
void ZCompress(const void* InBuffer, int32_t InBytes, int32_t Level, void*& OutBuffer,
               int32_t& OutBytes);

// Decompresses one complete zlib stream into a new engine memory block.
// Damaged or truncated data, a stream that asks for a preset dictionary and
// a result beyond 2^31 - 1 bytes fail with ECompressionError; the partial
// output is freed.
void ZDecompress(const void* InBuffer, int32_t InBytes, void*& OutBuffer, int32_t& OutBytes);

}  // namespace zeprim
