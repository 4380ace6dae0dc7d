// An exclusive lock that one run of a long piece of work holds on a lock
// file for as long as it runs: an open-file-description write lock over the
// whole file, so that a second opener, in another process or in this one,
// is refused at once, and the system drops the lock when its holder ends,
// killed or not. The file is made when it is missing and is never deleted:
// a deleted lock file would let a later run lock a new file while an
// earlier one still holds the old. One owner; not thread-safe.
#pragma once

#include <string>

namespace zeprim {

class TRunLock {
 public:
  TRunLock() = default;
  ~TRunLock();
  TRunLock(const TRunLock&) = delete;
  TRunLock& operator=(const TRunLock&) = delete;

  // Opens (or makes) the lock file and takes the lock. False with errno set
  // on failure; EWOULDBLOCK when another holder has the lock.
  bool Acquire(const std::string& path);
  // Gives the lock back and closes the file; nothing when none is held.
  void Release();
  bool Held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace zeprim
