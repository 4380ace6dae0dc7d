// TPhysicalFile: a disk file with one operating-system handle, opened by the
// first opener and closed by the last; every handle id shares the handle and
// its file pointer. Owned by the file registry; any thread under the
// object's lock (see TBaseFile).
#pragma once

#include <memory>

#include "engine/base/base_file.h"
#include "platform/os_file.h"

namespace zeprim {

class TPhysicalFile : public TBaseFile {
 public:
  explicit TPhysicalFile(TFileRegistry* registry);
  ~TPhysicalFile() override;

  int64_t GetSize() override;
  int32_t Create() override;
  int32_t Open() override;
  void Close(int32_t handleId) override;
  int32_t Rename(const std::string& newName) override;
  int32_t Delete() override;
  int64_t Read(int32_t handleId, void* buffer, int64_t count) override;
  int64_t Write(int32_t handleId, const void* buffer, int64_t count) override;
  bool Flush(int32_t handleId) override;
  void SetWriteBehind(int64_t bytes) override;
  int64_t Seek(int32_t handleId, uint16_t origin, int64_t offset) override;
  bool LockRegion(int64_t offset, int64_t length) override;
  bool UnlockRegion(int64_t offset, int64_t length) override;

  bool IsOSOpen() const { return OSHandle.IsOpen(); }
  bool HandleReadOnly() const override { return OSHandle.IsOpen() && !OSHandle.Writable(); }

  TOSFile OSHandle;  // closed while OpenCount is 0
};

}  // namespace zeprim
