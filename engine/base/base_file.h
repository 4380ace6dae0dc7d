// TBaseFile: the one object that stands for a file name in the whole engine.
// Every opener of the name shares it through its own handle id; disk files
// (TPhysicalFile) share one OS handle and its file pointer, in-memory files
// (TMemoryFile) keep a position per handle id. Owned by the file registry
// (TFileRegistry), which creates and frees it. Any thread: every operation
// takes the object's re-entrant lock; callers hold it themselves (Lock /
// Unlock or LockGuard) across a Seek and the Read or Write that follows.
// Nothing here raises: failures are negative engine codes, -1 or false.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/os_file.h"

namespace zeprim {

class TFileRegistry;

// Longest file name (a short string).
constexpr size_t kMaxFileNameLength = 255;

struct TLockedRegion {
  int64_t Start = 0;
  int64_t End = 0;  // Start + Length - 1
  int64_t Length = 0;
};

struct THandleEntry {
  int32_t HandleId = 0;
  int64_t Position = 0;  // in-memory files only
};

class TBaseFile {
 public:
  explicit TBaseFile(TFileRegistry* registry);
  virtual ~TBaseFile();
  TBaseFile(const TBaseFile&) = delete;
  TBaseFile& operator=(const TBaseFile&) = delete;

  virtual int64_t GetSize();
  // Handle id (> 0) or a negative engine code.
  virtual int32_t Create();
  virtual int32_t Open();
  virtual void Close(int32_t handleId);
  // 0 or a negative engine code.
  virtual int32_t Rename(const std::string& newName);
  virtual int32_t Delete();
  // Bytes transferred; -1 on failure. Write of 0 bytes truncates at the
  // position.
  virtual int64_t Read(int32_t handleId, void* buffer, int64_t count) = 0;
  virtual int64_t Write(int32_t handleId, const void* buffer, int64_t count) = 0;
  virtual bool Flush(int32_t handleId);
  // For a file written once from start to end and then flushed (a new
  // table file, a rebuilt index): its writes start on their way to the
  // disk every `bytes` (kWriteBehindBytes) instead of all at the flush. 0
  // turns it off; closing the handle does too. Nothing for memory files.
  virtual void SetWriteBehind(int64_t /*bytes*/) {}
  // Origins 0, 1, 2 = from start, current, end; the new position (0 for an
  // unknown handle id; -1 when a disk file cannot seek).
  virtual int64_t Seek(int32_t handleId, uint16_t origin, int64_t offset);
  virtual bool LockRegion(int64_t offset, int64_t length);
  virtual bool UnlockRegion(int64_t offset, int64_t length);

  virtual bool IsMemory() const { return false; }
  // True when the open handle that every opener shares can only read.
  virtual bool HandleReadOnly() const { return false; }

  void Lock() { lock_.lock(); }
  void Unlock() { lock_.unlock(); }
  std::unique_lock<std::recursive_mutex> LockGuard() {
    return std::unique_lock<std::recursive_mutex>(lock_);
  }
  bool HasHandle(int32_t handleId) const;

  TFileRegistry* Registry = nullptr;  // the registry that owns the object
  bool Exclusive = false;
  bool ReadOnly = false;
  bool ReadOnlyOnDisk = false;
  bool Temporary = false;
  bool Hidden = false;
  std::string FileName;
  int64_t MemorySize = 0;
  std::vector<TLockedRegion> LockedRegions;
  uint16_t OpenCount = 0;
  std::vector<THandleEntry> Handles;
  int32_t NextHandleId = 0;

 protected:
  // Gives out the next handle id with position 0 and counts the open;
  // a negative code when the counters are exhausted.
  int32_t AddHandle();
  THandleEntry* FindHandle(int32_t handleId);

  mutable std::recursive_mutex lock_;
};

}  // namespace zeprim
