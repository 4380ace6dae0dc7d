/*
 * Wraps the C allocator so that engine blocks are zero-filled on allocation, never null and freed
 * one way. ResizeBuffer builds on EngineReallocMem to grow, shrink or free a buffer while keeping
 * its byte count in step.
 */
#include "support/engine_memory.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace zeprim {

void* EngineAllocMem(size_t bytes) {
  void* block = std::calloc(bytes == 0 ? 1 : bytes, 1);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

void* EngineReallocMem(void* block, size_t bytes) {
  void* grown = std::realloc(block, bytes == 0 ? 1 : bytes);
  if (grown == nullptr) throw std::bad_alloc();
  return grown;
}

void EngineFreeMem(void* block) { std::free(block); }

void ResizeBuffer(int64_t newSize, void*& buffer, int64_t& size, bool allowShrink) {
  if (newSize <= 0) {
    EngineFreeMem(buffer);
    buffer = nullptr;
    size = 0;
    return;
  }
  // A null buffer counts as empty whatever size says.
  if (buffer == nullptr) size = 0;
  if (newSize == size || (newSize < size && !allowShrink)) return;
  if (static_cast<uint64_t>(newSize) > SIZE_MAX) throw std::bad_alloc();
  void* resized = EngineReallocMem(buffer, static_cast<size_t>(newSize));
  // Only the grown tail is zeroed. Going from 10 to 16 bytes, bytes 10 to 15 become 0 and bytes 0
  // to 9 keep their values.
  if (newSize > size)
    std::memset(static_cast<uint8_t*>(resized) + size, 0, static_cast<size_t>(newSize - size));
  buffer = resized;
  size = newSize;
}

}  // namespace zeprim
