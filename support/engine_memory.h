// The engine's memory manager: blocks that cross an interface by pointer and
// byte count (cipher states, compression output, record buffers) are
// allocated and freed here, so that a receiver can free what a replaceable
// operation returned. Stateless; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace zeprim {

// A zero-filled block of bytes (at least one byte is reserved for 0 so that
// the result is never null). Throws std::bad_alloc.
void* EngineAllocMem(size_t bytes);
// Resizes a block (null allocates); the bytes up to the smaller size stay.
// On failure throws std::bad_alloc and leaves the old block untouched.
void* EngineReallocMem(void* block, size_t bytes);
// Frees a block of this manager; null is ignored.
void EngineFreeMem(void* block);

struct TEngineMemDeleter {
  void operator()(void* block) const { EngineFreeMem(block); }
};
// Owner of an engine memory block.
using TEngineMemPtr = std::unique_ptr<uint8_t, TEngineMemDeleter>;

// Resizes buffer (of size bytes) to newSize: growing zero-fills the new
// bytes; shrinking happens only when allowShrink; a newSize of 0 or less
// frees the buffer (null, size 0). Throws std::bad_alloc with buffer and
// size unchanged.
void ResizeBuffer(int64_t newSize, void*& buffer, int64_t& size, bool allowShrink);

}  // namespace zeprim
