// TMemoryFile: a file kept in memory as chunks of 65528 bytes, with a
// position per handle id and a sorted list of locked regions. Chunks that
// were never written stay unallocated and read as zeros. Owned by the file
// registry; lives until deleted, until its last close when temporary, or
// until the engine stops. Any thread under the object's lock.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/base/base_file.h"

namespace zeprim {

constexpr int64_t kChunkSize = 65528;  // 0xFFF8

class TMemoryFile : public TBaseFile {
 public:
  explicit TMemoryFile(TFileRegistry* registry);
  ~TMemoryFile() override;

  int32_t Create() override;
  int64_t Read(int32_t handleId, void* buffer, int64_t count) override;
  int64_t Write(int32_t handleId, const void* buffer, int64_t count) override;
  bool IsMemory() const override { return true; }

  // Bytes of chunk storage (always a multiple of kChunkSize).
  uint32_t Capacity = 0;

 private:
  bool GrowCapacity(int64_t end);
  void FreeChunks();

  std::vector<std::unique_ptr<uint8_t[]>> chunks_;  // null: never written, zeros
};

}  // namespace zeprim
