#include "platform/run_lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace zeprim {

TRunLock::~TRunLock() { Release(); }

bool TRunLock::Acquire(const std::string& path) {
  Release();
  // Never follow a link planted at the lock file's name.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;  // the whole file, however long it grows
  if (fcntl(fd, F_OFD_SETLK, &fl) != 0) {
    int e = errno == EACCES || errno == EAGAIN ? EWOULDBLOCK : errno;
    ::close(fd);
    errno = e;
    return false;
  }
  fd_ = fd;
  return true;
}

void TRunLock::Release() {
  if (fd_ < 0) return;
  // Closing the only descriptor of the open file description drops its lock.
  ::close(fd_);
  fd_ = -1;
}

}  // namespace zeprim
