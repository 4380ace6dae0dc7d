// One operating-system file handle with the semantics the engine's file layer
// expects: a file pointer that reads and writes move, truncation at the
// pointer, flush, sharing modes ("no sharing" held between processes by an
// open-file-description lock on byte 2^63 - 1) and Windows-like byte-range
// locks (non-blocking, beyond the end of the file up to byte 2^63 - 2, any
// overlap fails even within the process, unlocked only by the exact range,
// dropped when the file closes). Owned by one TPhysicalFile, whose lock
// serialises every call; not thread-safe by itself. Failures return false or
// -1 with errno set.
#pragma once

#include <climits>
#include <cstdint>
#include <map>
#include <string>

namespace zeprim {

// Highest byte a range lock may cover; the byte above holds the sharing lock.
constexpr int64_t kMaxLockByte = INT64_MAX - 1;

// Written bytes a file with write-behind (SetWriteBehind, and the copies
// CopyFileExact makes) sends on their way to the disk at a time.
inline constexpr int64_t kWriteBehindBytes = int64_t{8} << 20;

class TOSFile {
 public:
  TOSFile() = default;
  ~TOSFile();
  TOSFile(const TOSFile&) = delete;
  TOSFile& operator=(const TOSFile&) = delete;

  // Creates an empty file for reading and writing with no sharing. Any entry
  // at the name (in any letter case; a link itself, never what it points to)
  // is removed first, then the file is made with O_CREAT | O_EXCL |
  // O_NOFOLLOW, so a name planted in a shared folder cannot redirect the
  // write. A read-only file or a folder at the name is refused (EACCES).
  bool Create(const std::string& name);
  // Opens an existing file (name resolved case-insensitively). readOnly opens
  // for reading only; exclusive takes the sharing lock for writing, otherwise
  // for reading; a conflict with another process fails with EAGAIN.
  bool Open(const std::string& name, bool readOnly, bool exclusive);
  // Closes the handle; the system drops every lock of it.
  void Close();
  bool IsOpen() const { return fd_ >= 0; }
  // Writes are allowed through this handle.
  bool Writable() const { return writable_; }
  // The path actually opened (the entry found case-insensitively).
  const std::string& Path() const { return path_; }

  // Reads up to count bytes at the pointer and advances it; the bytes read
  // (0 at the end), or -1.
  int64_t Read(void* buffer, int64_t count);
  // Writes count bytes at the pointer and advances it; the bytes written, or
  // -1. A count of 0 truncates the file at the pointer and returns 0.
  int64_t Write(const void* buffer, int64_t count);
  // Origins 0, 1, 2: from the start, the pointer, the end. The new pointer,
  // or -1 (a negative result position fails with EINVAL).
  int64_t Seek(int origin, int64_t offset);
  int64_t Size();
  bool Flush();
  // For a file written from start to end and flushed at the end: from now
  // on, every `bytes` written start on their way to the disk while the
  // writer goes on, so that the flush finds little left to wait for. Only
  // a hint (it makes nothing durable, failures are left to the flush); 0
  // turns it off, as closing does.
  void SetWriteBehind(int64_t bytes);

  bool LockRange(int64_t offset, int64_t length);
  bool UnlockRange(int64_t offset, int64_t length);

 private:
  bool TakeSharingLock(bool exclusive);
  // The sharing locks of an open descriptor; false with errno EAGAIN when
  // another process's open conflicts.
  bool TakeOpenLocks(bool exclusive);

  int fd_ = -1;
  bool writable_ = false;    // writes allowed through this handle
  bool fdWritable_ = false;  // the descriptor itself is open for writing
  int64_t pos_ = 0;
  // Write-behind: the amount, and the bytes written since the last start.
  int64_t writeBehind_ = 0;
  int64_t behindFrom_ = -1, behindTo_ = -1;
  std::string path_;
  std::map<int64_t, int64_t> ranges_;  // held range locks: start -> length
};

// Keeps other processes from opening a file while it is deleted, renamed or
// created over: Take fails with EAGAIN when another process holds the file
// open (shared or exclusive), as Windows refuses to delete, move or
// recreate a file that is open without delete sharing. Released with the
// object.
class TNoSharingGuard {
 public:
  TNoSharingGuard() = default;
  ~TNoSharingGuard() { Release(); }
  TNoSharingGuard(const TNoSharingGuard&) = delete;
  TNoSharingGuard& operator=(const TNoSharingGuard&) = delete;
  bool Take(const std::string& path);
  void Release();

 private:
  int fd_ = -1;
};

}  // namespace zeprim
