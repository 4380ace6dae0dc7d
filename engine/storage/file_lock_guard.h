// TFileLockGuard: holds an engine file's base-file lock for a scope, across a
// seek and the transfer that follows (other openers may share the OS
// handle). Used by whoever owns the file, on the thread that uses it.
#pragma once

#include "engine/storage/engine_file.h"

namespace zeprim {

class TFileLockGuard {
 public:
  explicit TFileLockGuard(TEngineFile& f) : f_(f) { f_.Lock(); }
  ~TFileLockGuard() { f_.Unlock(); }
  TFileLockGuard(const TFileLockGuard&) = delete;
  TFileLockGuard& operator=(const TFileLockGuard&) = delete;

 private:
  TEngineFile& f_;
};

}  // namespace zeprim
