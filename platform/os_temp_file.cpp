/*
 * Holds one process-private scratch file through a descriptor. Create first asks for an unnamed
 * file in the folder. Only when the file system rejects that kind of file does it create the given
 * name exclusively and unlink it at once. WriteAt and ReadAt use pwrite and pread at explicit
 * offsets, so no file position is shared, and each checks the fault hook first so tests can force
 * a failure. Close, also run by the destructor, drops the descriptor and retries removing a name
 * left behind at creation.
 */
#include "platform/os_temp_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "platform/os_fault.h"

namespace zeprim {

namespace {

// Shared by all instances and read at each Create, so a change affects only files made afterwards.
std::atomic<bool> gUnnamedAllowed{true};

}  // namespace

void TOSTempFile::SetUnnamedAllowed(bool allowed) { gUnnamedAllowed.store(allowed); }

TOSTempFile::~TOSTempFile() { Close(); }

bool TOSTempFile::Create(const std::string& folder, const std::string& name,
                         const std::function<void(const std::string&)>& beforeNamed) {
  if (fd_ >= 0) {
    errno = EBUSY;
    return false;
  }
  named_ = false;
  if (gUnnamedAllowed.load()) {
    const std::string where = folder.empty() ? std::string(".") : folder;
    fd_ = open(where.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd_ >= 0) return true;
    // Only a file system (or kernel) without unnamed files tries the named
    // way; a folder that is missing, read-only or full fails here as it
    // would there.
    if (errno != EOPNOTSUPP && errno != EISDIR) return false;
  }
  if (beforeNamed) beforeNamed(name);
  // O_EXCL refuses a name that already exists and O_NOFOLLOW refuses a link there, so only a file
  // this call created is opened.
  fd_ = open(name.c_str(), O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd_ < 0) return false;
  named_ = true;
  // Open files stay readable and writable without their name.
  if (unlink(name.c_str()) != 0) leftName_ = name;
  return true;
}

bool TOSTempFile::WriteAt(int64_t offset, const void* data, int64_t count) {
  if (fd_ < 0) {
    errno = EBADF;
    return false;
  }
  if (TOSFault::ShouldFail(TOSCall::ocWrite)) return false;
  const auto* p = static_cast<const uint8_t*>(data);
  int64_t done = 0;
  while (done < count) {
    const ssize_t n = pwrite(fd_, p + done, static_cast<size_t>(count - done), offset + done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      errno = ENOSPC;
      return false;
    }
    done += n;
  }
  return true;
}

int64_t TOSTempFile::ReadAt(int64_t offset, void* data, int64_t count) {
  if (fd_ < 0) {
    errno = EBADF;
    return -1;
  }
  if (TOSFault::ShouldFail(TOSCall::ocRead)) return -1;
  auto* p = static_cast<uint8_t*>(data);
  int64_t done = 0;
  while (done < count) {
    const ssize_t n = pread(fd_, p + done, static_cast<size_t>(count - done), offset + done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    done += n;
  }
  return done;
}

void TOSTempFile::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  if (!leftName_.empty()) unlink(leftName_.c_str());
  leftName_.clear();
}

}  // namespace zeprim
