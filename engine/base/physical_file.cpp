/*
 * Drives one operating-system file handle that every handle id of the object shares, along with
 * its file pointer. The OS file is opened by Create or by the first Open, and closed when Close
 * brings OpenCount to 0 or when the object is destroyed. Int32 results carry failures as negated
 * engine codes. Other results use -1 or false after TranslateOSError has recorded the reason.
 * Read, Write, Flush and Seek check the handle id first; the region locks and write-behind act on
 * the OS handle directly.
 */
#include "engine/base/physical_file.h"

#include <cerrno>

#include "engine/errors/engine_error.h"
#include "platform/os_file_system.h"

namespace zeprim {

namespace {
// Negated so that a failure can never be mistaken for a non-negative handle id.
int32_t OSFailure() { return -static_cast<int32_t>(TranslateOSError()); }
}  // namespace

TPhysicalFile::TPhysicalFile(TFileRegistry* registry) : TBaseFile(registry) {}

TPhysicalFile::~TPhysicalFile() { OSHandle.Close(); }

int64_t TPhysicalFile::GetSize() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // Measured through the shared OS handle, so it depends on that handle being open.
  return OSHandle.Seek(2, 0);
}

int32_t TPhysicalFile::Create() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // Refused while any handle id is open, since the OS file is shared by all of them. A freshly
  // created file is writable, so both read-only flags are cleared.
  if (OpenCount > 0) return -static_cast<int32_t>(ZEPRIM_OSEACCES);
  // Temporary and hidden have no effect on a POSIX file; the registry
  // deletes temporary files at their last close.
  if (!OSHandle.Create(FileName)) return OSFailure();
  ReadOnly = false;
  ReadOnlyOnDisk = false;
  int32_t id = TBaseFile::Create();
  // Without a handle id, the OS file opened just above would stay open with OpenCount 0.
  if (id < 0) OSHandle.Close();
  return id;
}

int32_t TPhysicalFile::Open() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // Only the first opener goes to the OS; later openers reuse the handle and its ReadOnly state.
  if (OpenCount == 0) {
    ReadOnlyOnDisk = false;
    TOSFileAttributes attributes;
    if (!GetOSFileAttributes(FileName, attributes)) return OSFailure();
    if (attributes.ReadOnly) {
      ReadOnly = true;
      ReadOnlyOnDisk = true;
    }
    // When a writable open fails, it retries read-only. ReadOnly becomes true but ReadOnlyOnDisk
    // stays false, which tells a refused write apart from the disk attribute.
    if (!OSHandle.Open(FileName, ReadOnly, Exclusive)) {
      if (ReadOnly) return OSFailure();
      if (!OSHandle.Open(FileName, true, Exclusive)) return OSFailure();
      ReadOnly = true;
    }
  }
  int32_t id = TBaseFile::Open();
  // Closes only if no earlier handle id still uses the OS file.
  if (id < 0 && OpenCount == 0) OSHandle.Close();
  return id;
}

void TPhysicalFile::Close(int32_t handleId) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  TBaseFile::Close(handleId);
  if (OpenCount == 0) OSHandle.Close();
}

int32_t TPhysicalFile::Rename(const std::string& newName) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // FileName changes only after the rename succeeds on disk.
  if (!OSRenameFile(FileName, newName)) return OSFailure();
  FileName = newName;
  return 0;
}

int32_t TPhysicalFile::Delete() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (!OSDeleteFile(FileName)) return OSFailure();
  return 0;
}

int64_t TPhysicalFile::Read(int32_t handleId, void* buffer, int64_t count) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // Setting EBADF lets TranslateOSError record an unknown handle id like any OS failure.
  if (!FindHandle(handleId)) {
    errno = EBADF;
    TranslateOSError();
    return -1;
  }
  int64_t n = OSHandle.Read(buffer, count);
  if (n < 0) TranslateOSError();
  return n;
}

int64_t TPhysicalFile::Write(int32_t handleId, const void* buffer, int64_t count) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (!FindHandle(handleId)) {
    errno = EBADF;
    TranslateOSError();
    return -1;
  }
  int64_t n = OSHandle.Write(buffer, count);
  // A partial write (a full disk) keeps the reason the rest failed with.
  if (n < count) TranslateOSError();
  return n;
}

bool TPhysicalFile::Flush(int32_t handleId) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (!FindHandle(handleId)) return false;
  if (OSHandle.Flush()) return true;
  TranslateOSError();
  return false;
}

void TPhysicalFile::SetWriteBehind(int64_t bytes) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  OSHandle.SetWriteBehind(bytes);
}

int64_t TPhysicalFile::Seek(int32_t handleId, uint16_t origin, int64_t offset) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // Unlike Read and Write, an unknown handle id returns 0 and records no error.
  if (!FindHandle(handleId)) return 0;
  int64_t position = OSHandle.Seek(origin, offset);
  if (position < 0) TranslateOSError();
  return position;
}

bool TPhysicalFile::LockRegion(int64_t offset, int64_t length) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (OSHandle.LockRange(offset, length)) return true;
  TranslateOSError();
  return false;
}

bool TPhysicalFile::UnlockRegion(int64_t offset, int64_t length) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (OSHandle.UnlockRange(offset, length)) return true;
  TranslateOSError();
  return false;
}

}  // namespace zeprim
