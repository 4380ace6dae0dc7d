#include "platform/os_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/os_fault.h"
#include "platform/os_file_system.h"

namespace zeprim {

namespace {

constexpr int64_t kSharingByte = INT64_MAX;
constexpr mode_t kWriteBits = S_IWUSR | S_IWGRP | S_IWOTH;

bool SetLock(int fd, short type, int64_t start, int64_t length) {
  struct flock fl = {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = length;
  fl.l_pid = 0;
  return fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

// Byte whose read lock marks an exclusive opener that could only open for
// reading (a read-only descriptor cannot hold the sharing byte for
// writing). Far above every range the engine locks, far below the sharing byte.
constexpr int64_t kExclusiveReaderByte = INT64_C(1) << 62;

// True when another open file description holds a lock on the byte that
// conflicts with a write lock.
bool LockedByOthers(int fd, int64_t byte) {
  struct flock fl = {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = byte;
  fl.l_len = 1;
  fl.l_pid = 0;
  return fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
}

// True when the descriptor's file is still the one at path (nobody deleted,
// renamed or recreated it between the open and the sharing lock).
bool StillAt(int fd, const std::string& path) {
  struct stat a, b;
  return fstat(fd, &a) == 0 && stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino;
}

}  // namespace

TOSFile::~TOSFile() { Close(); }

bool TOSFile::TakeSharingLock(bool exclusive) {
  if (SetLock(fd_, exclusive ? F_WRLCK : F_RDLCK, kSharingByte, 1)) return true;
  if (errno == EACCES) errno = EAGAIN;
  return false;
}

bool TOSFile::TakeOpenLocks(bool exclusive) {
  if (exclusive && !fdWritable_) {
    // An exclusive opener that can only read: it holds the sharing byte for
    // reading (keeping writers and exclusive openers out) and marks itself
    // on a second byte that shared openers look at; then no other holder
    // may be left. Two racing openers both see each other and both fail.
    if (!TakeSharingLock(false)) return false;
    if (!SetLock(fd_, F_RDLCK, kExclusiveReaderByte, 1) || LockedByOthers(fd_, kSharingByte)) {
      errno = EAGAIN;
      return false;
    }
    return true;
  }
  if (!TakeSharingLock(exclusive)) return false;
  if (!exclusive && LockedByOthers(fd_, kExclusiveReaderByte)) {
    errno = EAGAIN;
    return false;
  }
  return true;
}

bool TNoSharingGuard::Take(const std::string& path) {
  Release();
  int fd = open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  bool writable = fd >= 0;
  if (fd < 0) fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // Nothing that can be opened (a link, a special file, no access):
    // nothing can hold it open through this engine either.
    return true;
  }
  fd_ = fd;
  bool free =
      writable ? SetLock(fd_, F_WRLCK, kSharingByte, 1) : !LockedByOthers(fd_, kSharingByte);
  if (free) free = !LockedByOthers(fd_, kExclusiveReaderByte);
  if (!free) {
    Release();
    errno = EAGAIN;  // in use by another process: a sharing violation
    return false;
  }
  return true;
}

void TNoSharingGuard::Release() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

bool TOSFile::Create(const std::string& name) {
  Close();
  std::string path;
  if (!ResolveNameForCreate(name, path)) return false;
  struct stat st;
  if (lstat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode) || (S_ISREG(st.st_mode) && (st.st_mode & kWriteBits) == 0)) {
      errno = EACCES;
      return false;
    }
    // Windows refuses to recreate a file that another process holds open:
    // removing it would pull it from under that process. The guard keeps
    // new openers out until the name is free.
    TNoSharingGuard guard;
    if (S_ISREG(st.st_mode) && !guard.Take(path)) return false;
    // Remove whatever stands at the name (a link itself, not its target), so
    // that the exclusive create below cannot be redirected.
    if (unlink(path.c_str()) != 0 && errno != ENOENT) return false;
  } else if (errno != ENOENT) {
    return false;
  }
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  fd_ = fd;
  if (!TakeSharingLock(true)) {
    int err = errno;
    close(fd_);
    fd_ = -1;
    errno = err;
    return false;
  }
  posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
  writable_ = true;
  fdWritable_ = true;
  pos_ = 0;
  path_ = path;
  return true;
}

bool TOSFile::Open(const std::string& name, bool readOnly, bool exclusive) {
  Close();
  std::string path;
  if (!ResolveFileName(name, path)) return false;
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return false;
  if (!S_ISREG(st.st_mode)) {
    errno = EACCES;  // a folder or a device is no table file
    return false;
  }
  // A write lock needs a descriptor open for writing: an exclusive reader
  // opens for writing when it may (root may, whatever the mode), and still
  // never writes.
  bool tryWrite = !readOnly || exclusive;
  // O_NONBLOCK: a FIFO planted at the name must not hang the open.
  int flags = O_NONBLOCK | O_CLOEXEC;
  int fd = tryWrite ? open(path.c_str(), O_RDWR | flags) : -1;
  bool fdWritable = fd >= 0;
  if (fd < 0) {
    if (!readOnly) return false;
    fd = open(path.c_str(), O_RDONLY | flags);
    if (fd < 0) return false;
  }
  struct stat fst;
  if (fstat(fd, &fst) != 0 || !S_ISREG(fst.st_mode)) {
    close(fd);
    errno = EACCES;
    return false;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  fd_ = fd;
  fdWritable_ = fdWritable;
  bool locked = TakeOpenLocks(exclusive);
  int err = errno;
  if (locked && !StillAt(fd_, path)) {
    locked = false;
    err = ENOENT;  // deleted or moved away while it was being opened
  }
  if (!locked) {
    close(fd_);
    fd_ = -1;
    fdWritable_ = false;
    errno = err;
    return false;
  }
  posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
  writable_ = !readOnly;
  pos_ = 0;
  path_ = path;
  return true;
}

void TOSFile::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  pos_ = 0;
  SetWriteBehind(0);
  writable_ = false;
  fdWritable_ = false;
  ranges_.clear();
}

int64_t TOSFile::Read(void* buffer, int64_t count) {
  if (fd_ < 0) {
    errno = EBADF;
    return -1;
  }
  if (count < 0) {
    errno = EINVAL;
    return -1;
  }
  if (TOSFault::ShouldFail(TOSCall::ocRead)) return -1;
  auto* p = static_cast<uint8_t*>(buffer);
  int64_t done = 0;
  while (done < count) {
    ssize_t n = pread(fd_, p + done, static_cast<size_t>(count - done), pos_ + done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    done += n;
  }
  pos_ += done;
  return done;
}

int64_t TOSFile::Write(const void* buffer, int64_t count) {
  if (fd_ < 0) {
    errno = EBADF;
    return -1;
  }
  if (count < 0) {
    errno = EINVAL;
    return -1;
  }
  if (!writable_) {
    errno = EACCES;  // Windows: access denied on a handle opened for reading
    return -1;
  }
  if (count == 0) {
    if (TOSFault::ShouldFail(TOSCall::ocTruncate)) return -1;
    return ftruncate(fd_, pos_) == 0 ? 0 : -1;
  }
  if (TOSFault::ShouldFail(TOSCall::ocWrite)) return -1;
  const auto* p = static_cast<const uint8_t*>(buffer);
  int64_t done = 0;
  int failure = 0;
  while (done < count) {
    ssize_t n = pwrite(fd_, p + done, static_cast<size_t>(count - done), pos_ + done);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (done == 0) return -1;
      failure = errno;
      break;  // a partial write (disk full): report what was written
    }
    if (n == 0) {
      failure = ENOSPC;  // a regular file takes no bytes only when there is no room
      break;
    }
    done += n;
  }
  if (writeBehind_ > 0 && done > 0) {
    behindFrom_ = behindFrom_ < 0 ? pos_ : std::min(behindFrom_, pos_);
    behindTo_ = std::max(behindTo_, pos_ + done);
    if (behindTo_ - behindFrom_ >= writeBehind_) {
      // Pages already on their way or clean in the range cost nothing.
      (void)sync_file_range(fd_, behindFrom_, behindTo_ - behindFrom_, SYNC_FILE_RANGE_WRITE);
      behindFrom_ = behindTo_ = -1;
    }
  }
  pos_ += done;
  // The reason of a partial write, whatever the hint above left in errno.
  if (done < count) errno = failure;
  return done;
}

void TOSFile::SetWriteBehind(int64_t bytes) {
  writeBehind_ = std::max<int64_t>(0, bytes);
  behindFrom_ = behindTo_ = -1;
}

int64_t TOSFile::Seek(int origin, int64_t offset) {
  if (fd_ < 0) {
    errno = EBADF;
    return -1;
  }
  int64_t base;
  switch (origin) {
    case 0:
      base = 0;
      break;
    case 1:
      base = pos_;
      break;
    case 2: {
      base = Size();
      if (base < 0) return -1;
      break;
    }
    default:
      errno = EINVAL;
      return -1;
  }
  int64_t position;
  if (__builtin_add_overflow(base, offset, &position) || position < 0) {
    errno = EINVAL;
    return -1;
  }
  pos_ = position;
  return pos_;
}

int64_t TOSFile::Size() {
  struct stat st;
  if (fd_ < 0) {
    errno = EBADF;
    return -1;
  }
  if (fstat(fd_, &st) != 0) return -1;
  return st.st_size;
}

bool TOSFile::Flush() {
  if (fd_ < 0) {
    errno = EBADF;
    return false;
  }
  if (TOSFault::ShouldFail(TOSCall::ocFlush)) return false;
  return fdatasync(fd_) == 0;
}

bool TOSFile::LockRange(int64_t offset, int64_t length) {
  if (fd_ < 0) {
    errno = EBADF;
    return false;
  }
  if (offset < 0 || length <= 0 || offset > kMaxLockByte - (length - 1)) {
    errno = EINVAL;
    return false;
  }
  int64_t last = offset + (length - 1);
  // Windows refuses any overlap, also with ranges of the same handle; OFD
  // locks of one description would merge instead, so check here first.
  auto next = ranges_.upper_bound(offset);
  if (next != ranges_.end() && next->first <= last) {
    errno = EAGAIN;
    return false;
  }
  if (next != ranges_.begin()) {
    auto prev = std::prev(next);
    if (prev->first + (prev->second - 1) >= offset) {
      errno = EAGAIN;
      return false;
    }
  }
  // A description open for reading only can hold read locks only; they
  // still exclude every writer's lock of another process.
  if (!SetLock(fd_, fdWritable_ ? F_WRLCK : F_RDLCK, offset, length)) {
    if (errno == EACCES) errno = EAGAIN;
    return false;
  }
  ranges_.emplace(offset, length);
  return true;
}

bool TOSFile::UnlockRange(int64_t offset, int64_t length) {
  if (fd_ < 0) {
    errno = EBADF;
    return false;
  }
  auto it = ranges_.find(offset);
  if (it == ranges_.end() || it->second != length) {
    errno = EINVAL;  // Windows: the range was not locked as given
    return false;
  }
  if (!SetLock(fd_, F_UNLCK, offset, length)) return false;
  ranges_.erase(it);
  return true;
}

}  // namespace zeprim
