// TOSTempFile: a scratch file of the process that nobody else sees and
// that vanishes when it is closed or the process ends, however it ends.
// It is made without a name (O_TMPFILE) where the folder's file system
// offers that; elsewhere it is made under a unique name that is removed
// at once, so that the name exists only for that moment. Data is written
// and read at offsets. One owner, one thread at a time; failures return
// false or -1 with errno set.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace zeprim {

class TOSTempFile {
 public:
  TOSTempFile() = default;
  ~TOSTempFile();
  TOSTempFile(const TOSTempFile&) = delete;
  TOSTempFile& operator=(const TOSTempFile&) = delete;

  // Makes the file in folder. name: the full name the file takes for a
  // moment where it cannot be made unnamed (a name in folder that nothing
  // holds); beforeNamed, when set, is told that name before the file is
  // made (so that a caller can record it), and what it raises passes with
  // nothing made.
  // REQUIRES: not open.
  bool Create(const std::string& folder, const std::string& name,
              const std::function<void(const std::string&)>& beforeNamed);
  bool IsOpen() const { return fd_ >= 0; }
  // The file was made under a name (removed again at once).
  bool WasNamed() const { return named_; }

  // Writes all count bytes at offset; false when any could not be written.
  bool WriteAt(int64_t offset, const void* data, int64_t count);
  // Reads up to count bytes at offset: the bytes read (fewer at the end),
  // or -1.
  int64_t ReadAt(int64_t offset, void* data, int64_t count);
  void Close();

  // For tests: false makes every file the named way, as on a file system
  // without unnamed files.
  static void SetUnnamedAllowed(bool allowed);

 private:
  int fd_ = -1;
  bool named_ = false;
  std::string leftName_;  // a name that could not be removed at once
};

}  // namespace zeprim
