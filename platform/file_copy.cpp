/*
 * Carries out file operations with POSIX calls, and most failures come back as false with errno
 * set. CopyFileReplacing first resolves the target name without regard to letter case through
 * ResolveNameForCreate, then hands over to CopyFileExact. CopyFileExact refuses a target that is
 * not a regular file or is read-only, opens it without following links, copies in 1 MiB blocks,
 * restores the source times and calls fsync before closing. The durable write and append helpers
 * share WriteAll and also end with fsync. The other functions wrap stat, unlink, mkdir, chdir and
 * readlink.
 */
#include "platform/file_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>

#include "platform/os_file.h"
#include "platform/os_file_system.h"

namespace zeprim {

namespace {

std::string Join(const std::string& folder, const std::string& name) {
  // An empty folder leaves the name relative to the current folder, and a folder that already ends
  // in "/" does not get a second one.
  if (folder.empty()) return name;
  return folder.back() == '/' ? folder + name : folder + "/" + name;
}

// Read-only means that the owner, group and others all lack a write bit, whichever user the
// process runs as.
bool IsReadOnlyMode(mode_t mode) { return (mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0; }

// Writes all of a buffer, retrying short writes.
bool WriteAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      // A write interrupted by a signal is retried, and any other error stops the loop. A short
      // write moves data and n forward, so the next pass writes the rest.
      if (errno == EINTR) continue;
      return false;
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

bool CopyFileReplacing(const std::string& sourcePath, const std::string& targetFolder,
                       const std::string& name) {
  // The target is the entry the name denotes in any letter case, as the
  // engine resolves names; several case variants and no exact one are
  // refused. When the folder cannot be searched the name stays as given and
  // the open below reports the error.
  std::string target;
  if (!ResolveNameForCreate(Join(targetFolder, name), target)) {
    // Several case variants and no exact match: nothing is written, and the caller sees EACCES,
    // the same error a read-only target gives. Any other resolve failure falls back to the name as
    // given.
    if (errno == kAmbiguousNameError) {
      errno = EACCES;
      return false;
    }
    target = Join(targetFolder, name);
  }
  return CopyFileExact(sourcePath, target);
}

bool CopyFileExact(const std::string& sourcePath, const std::string& target) {
  int in = ::open(sourcePath.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  struct stat sst;
  // Only a regular file is copied; a folder or other non-regular source fails with EISDIR.
  if (fstat(in, &sst) != 0 || !S_ISREG(sst.st_mode)) {
    int e = S_ISREG(sst.st_mode) ? errno : EISDIR;
    ::close(in);
    errno = e;
    return false;
  }
  struct stat tst;
  // lstat examines a link itself, so a link, folder or other non-regular entry at the target is
  // refused, as is a read-only file, all before O_TRUNC could empty it. A missing target goes on
  // to be created.
  if (lstat(target.c_str(), &tst) == 0) {
    if (!S_ISREG(tst.st_mode) || IsReadOnlyMode(tst.st_mode)) {
      ::close(in);
      errno = EACCES;
      return false;
    }
  }
  // Never follow a link planted at the target's name.
  int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                   sst.st_mode & 0777);
  // errno from the failed open is saved so that closing the source cannot replace it.
  if (out < 0) {
    int e = errno;
    ::close(in);
    errno = e;
    return false;
  }
  // The 1 MiB block lives on the heap, not on the stack.
  std::vector<char> buffer(1 << 20);
  bool ok = true;
  // The copy is flushed at its end: its bytes start on their way to the
  // disk every few megabytes meanwhile (a hint; the flush reports errors).
  off_t written = 0, behind = 0;
  for (;;) {
    ssize_t r = ::read(in, buffer.data(), buffer.size());
    if (r < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    if (r == 0) break;
    if (!WriteAll(out, buffer.data(), static_cast<size_t>(r))) {
      ok = false;
      break;
    }
    written += r;
    // Once kWriteBehindBytes have built up since the last hint, that range is started toward the
    // disk. The call's result is ignored because the fsync below reports errors.
    if (written - behind >= kWriteBehindBytes) {
      (void)sync_file_range(out, behind, written - behind, SYNC_FILE_RANGE_WRITE);
      behind = written;
    }
  }
  // Saved here so that a failed read or write keeps its cause through the calls below.
  int e = errno;
  if (ok) {
    // Copies the source's access and modification times to the nanosecond, so SameSizeAndTime can
    // hold for a source and its copy; a failure of futimens is not reported.
    struct timespec times[2] = {sst.st_atim, sst.st_mtim};
    futimens(out, times);
    if (::fsync(out) != 0) {
      ok = false;
      e = errno;
    }
  }
  // A close error counts only when nothing failed earlier, so errno holds the first failure.
  if (::close(out) != 0 && ok) {
    ok = false;
    e = errno;
  }
  ::close(in);
  errno = e;
  return ok;
}

bool SyncFolder(const std::string& path) {
  // An empty path means the current folder; fsync on a folder descriptor flushes its entries.
  int fd = ::open(path.empty() ? "." : path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

bool WriteFileDurably(const std::string& path, const std::string& content) {
  // Existing content is truncated; mode 0644 applies only to a file this call creates.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = WriteAll(fd, content.data(), content.size()) && ::fsync(fd) == 0;
  int e = errno;
  ::close(fd);
  errno = e;
  return ok;
}

bool AppendFileDurably(const std::string& path, const std::string& content) {
  // O_APPEND makes each write land at the current end of the file.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = WriteAll(fd, content.data(), content.size()) && ::fsync(fd) == 0;
  int e = errno;
  ::close(fd);
  errno = e;
  return ok;
}

bool ReadWholeFile(const std::string& path, std::string& content) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // Cleared only after open succeeds, so an unreadable path leaves content as it was; a read error
  // returns false with content partly filled.
  content.clear();
  char buf[65536];
  for (;;) {
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return false;
    }
    if (r == 0) break;
    content.append(buf, static_cast<size_t>(r));
  }
  ::close(fd);
  return true;
}

bool SameSizeAndTime(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  // If either file is missing the result is false; modification times must agree to the
  // nanosecond.
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_size == sb.st_size && sa.st_mtim.tv_sec == sb.st_mtim.tv_sec &&
         sa.st_mtim.tv_nsec == sb.st_mtim.tv_nsec;
}

bool DeleteFileChecked(const std::string& path) {
  struct stat st;
  // lstat means a link is judged and removed as itself, never its target; the read-only refusal
  // applies only to regular files.
  if (lstat(path.c_str(), &st) != 0) return false;
  if (S_ISDIR(st.st_mode)) {
    errno = EISDIR;
    return false;
  }
  if (S_ISREG(st.st_mode) && IsReadOnlyMode(st.st_mode)) {
    errno = EACCES;
    return false;
  }
  return ::unlink(path.c_str()) == 0;
}

// Mode 0777 is reduced by the umask; an existing folder fails with EEXIST.
bool CreateFolder(const std::string& path) { return ::mkdir(path.c_str(), 0777) == 0; }

bool SetCurrentFolder(const std::string& path) { return ::chdir(path.c_str()) == 0; }

std::string ProgramFolder() {
  std::vector<char> buf(PATH_MAX + 1);
  // readlink writes no terminating NUL, so exactly n bytes are taken; a failure or an empty result
  // gives "./".
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), PATH_MAX);
  if (n <= 0) return "./";
  std::string exe(buf.data(), static_cast<size_t>(n));
  size_t slash = exe.find_last_of('/');
  return slash == std::string::npos ? std::string("./") : exe.substr(0, slash + 1);
}

}  // namespace zeprim
