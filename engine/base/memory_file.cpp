/*
 * Keeps a file's bytes in memory as a vector of fixed-size chunks, each allocated only when first
 * written, so unwritten ranges read back as zeros. Capacity counts the bytes the chunk slots
 * cover. MemorySize is the logical file length. Each handle id keeps its own Position, which Read
 * and Write advance. Write with a count of 0 sets the file length to the handle's position. Every
 * entry point takes the recursive lock first.
 */
#include "engine/base/memory_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace zeprim {

namespace {
// Capacity is 32-bit: the largest multiple of the chunk size that fits.
constexpr int64_t kMaxCapacity = (int64_t{UINT32_MAX} / kChunkSize) * kChunkSize;
}  // namespace

TMemoryFile::TMemoryFile(TFileRegistry* registry) : TBaseFile(registry) {}

TMemoryFile::~TMemoryFile() = default;

// Releases the vector's storage as well as the chunks. MemorySize is left for the caller to set.
void TMemoryFile::FreeChunks() {
  chunks_.clear();
  chunks_.shrink_to_fit();
  Capacity = 0;
}

// Only grows, rounding up to a whole number of chunks. For example, end 70000 gives 131056 bytes
// in two slots, and the new slots stay null. Anything past kMaxCapacity fails with ENOMEM, which
// keeps the cast to uint32_t exact.
bool TMemoryFile::GrowCapacity(int64_t end) {
  if (end <= Capacity) return true;
  if (end > kMaxCapacity) {
    errno = ENOMEM;
    return false;
  }
  int64_t needed = (end + kChunkSize - 1) / kChunkSize * kChunkSize;
  chunks_.resize(static_cast<size_t>(needed / kChunkSize));
  Capacity = static_cast<uint32_t>(needed);
  return true;
}

int32_t TMemoryFile::Create() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  FreeChunks();
  return TBaseFile::Create();
}

// Returns 0 for an unknown handle, a count of 0 or less, or a position past the end. Otherwise it
// clamps to the bytes left: with MemorySize 100, position 90 and count 50, it reads 10. The
// position is moved before copying, since the copy cannot fail.
int64_t TMemoryFile::Read(int32_t handleId, void* buffer, int64_t count) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  THandleEntry* h = FindHandle(handleId);
  if (!h || count <= 0) return 0;
  int64_t position = h->Position;
  if (position < 0 || position > MemorySize) return 0;
  count = std::min(count, MemorySize - position);
  h->Position = position + count;
  auto* out = static_cast<uint8_t*>(buffer);
  int64_t done = 0;
  while (done < count) {
    int64_t at = position + done;
    size_t chunk = static_cast<size_t>(at / kChunkSize);
    int64_t inChunk = at % kChunkSize;
    int64_t n = std::min(count - done, kChunkSize - inChunk);
    // A slot beyond the vector or a null slot yields zeros, which also covers tails dropped by
    // truncation.
    if (chunk < chunks_.size() && chunks_[chunk])
      std::memcpy(out + done, chunks_[chunk].get() + inChunk, static_cast<size_t>(n));
    else
      std::memset(out + done, 0, static_cast<size_t>(n));
    done += n;
  }
  return count;
}

int64_t TMemoryFile::Write(int32_t handleId, const void* buffer, int64_t count) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  THandleEntry* h = FindHandle(handleId);
  if (!h) return 0;
  int64_t position = h->Position;
  if (count < 0 || position < 0) {
    errno = EINVAL;
    return -1;
  }
  // Sets the length to the position. Position 0 frees everything, and growing adds only empty
  // slots. For a shrink to 70000, the first kept chunk is 1, so chunks from 2 on are freed and
  // chunk 1 is zeroed from offset 4472.
  if (count == 0) {
    if (position == 0) {
      FreeChunks();
    } else {
      if (!GrowCapacity(position)) return -1;
      // Bytes cut off must read as zeros if the file grows again.
      if (position < MemorySize) {
        size_t first = static_cast<size_t>((position + kChunkSize - 1) / kChunkSize);
        for (size_t c = first; c < chunks_.size(); ++c) chunks_[c].reset();
        int64_t inChunk = position % kChunkSize;
        size_t chunk = static_cast<size_t>(position / kChunkSize);
        if (inChunk != 0 && chunk < chunks_.size() && chunks_[chunk])
          std::memset(chunks_[chunk].get() + inChunk, 0, static_cast<size_t>(kChunkSize - inChunk));
      }
    }
    MemorySize = position;
    return 0;
  }
  int64_t end;
  // An int64 overflow of position plus count is reported like a request past the largest capacity.
  if (__builtin_add_overflow(position, count, &end) || !GrowCapacity(end)) {
    errno = ENOMEM;
    return -1;
  }
  const auto* in = static_cast<const uint8_t*>(buffer);
  int64_t done = 0;
  while (done < count) {
    int64_t at = position + done;
    size_t chunk = static_cast<size_t>(at / kChunkSize);
    int64_t inChunk = at % kChunkSize;
    int64_t n = std::min(count - done, kChunkSize - inChunk);
    // The trailing () zero-fills the new chunk, so its unwritten bytes read as zeros.
    if (!chunks_[chunk]) chunks_[chunk].reset(new uint8_t[kChunkSize]());
    std::memcpy(chunks_[chunk].get() + inChunk, in + done, static_cast<size_t>(n));
    done += n;
  }
  // A write never shrinks the file, and it leaves the handle just past the written bytes.
  MemorySize = std::max(MemorySize, end);
  h->Position = end;
  return count;
}

}  // namespace zeprim
