#include "platform/os_file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <vector>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "platform/os_fault.h"
#include "platform/os_file.h"

namespace zeprim {

namespace {

// Case-folded code point at i of s, advancing i. Bytes that are not UTF-8
// map to a private range above every folded letter so the order stays total.
UChar32 NextFolded(const std::string& s, int32_t& i) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  int32_t length = static_cast<int32_t>(s.size());
  uint8_t first = p[i];
  if (first < 0x80) {
    ++i;
    return (first >= 'A' && first <= 'Z') ? first + 32 : first;
  }
  int32_t start = i;
  UChar32 c;
  U8_NEXT(p, i, length, c);
  if (c < 0) {
    i = start + 1;
    return 0x110000 + first;
  }
  return u_foldCase(c, U_FOLD_CASE_DEFAULT);
}

int FoldCompare(const std::string& a, const std::string& b) {
  int32_t i = 0, j = 0;
  int32_t na = static_cast<int32_t>(a.size()), nb = static_cast<int32_t>(b.size());
  while (i < na && j < nb) {
    UChar32 ca = NextFolded(a, i);
    UChar32 cb = NextFolded(b, j);
    if (ca != cb) return ca < cb ? -1 : 1;
  }
  if (i < na) return 1;
  if (j < nb) return -1;
  return 0;
}

std::string Trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && static_cast<uint8_t>(s[b]) <= ' ') ++b;
  while (e > b && static_cast<uint8_t>(s[e - 1]) <= ' ') --e;
  return s.substr(b, e - b);
}

void SplitName(const std::string& name, std::string& folder, std::string& leaf) {
  size_t slash = name.rfind('/');
  if (slash == std::string::npos) {
    folder.assign(1, '.');  // not = ".": GCC 12 warns falsely (-Wrestrict) on that
    leaf = name;
  } else {
    folder = slash == 0 ? "/" : name.substr(0, slash);
    leaf = name.substr(slash + 1);
  }
}

std::string JoinName(const std::string& name, const std::string& leaf) {
  size_t slash = name.rfind('/');
  return slash == std::string::npos ? leaf : name.substr(0, slash + 1) + leaf;
}

// Case variants of the leaf in the folder (the exact name is handled by the
// caller). Returns false with errno when the folder cannot be read.
bool FindVariants(const std::string& name, std::vector<std::string>& variants) {
  std::string folder, leaf;
  SplitName(name, folder, leaf);
  variants.clear();
  if (leaf.empty()) return true;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(folder.c_str()), closedir);
  if (!dir) return false;
  while (dirent* e = readdir(dir.get())) {
    std::string entry = e->d_name;
    if (entry == "." || entry == "..") continue;
    if (FoldCompare(entry, leaf) == 0) variants.push_back(entry);
  }
  return true;
}

// Shared resolution: exact entry first, then a single case variant.
bool Resolve(const std::string& name, std::string& resolved, bool forCreate) {
  if (name.empty()) {
    errno = ENOENT;
    return false;
  }
  struct stat st;
  if (lstat(name.c_str(), &st) == 0) {
    resolved = name;
    return true;
  }
  if (errno != ENOENT) return false;
  std::vector<std::string> variants;
  if (!FindVariants(name, variants)) return false;
  if (variants.empty()) {
    if (forCreate) {
      resolved = name;
      return true;
    }
    errno = ENOENT;
    return false;
  }
  if (variants.size() > 1) {
    errno = kAmbiguousNameError;
    return false;
  }
  resolved = JoinName(name, variants[0]);
  return true;
}

}  // namespace

int CompareFileNames(const std::string& a, const std::string& b) {
  return FoldCompare(Trim(a), Trim(b));
}

bool ResolveFileName(const std::string& name, std::string& resolved) {
  return Resolve(name, resolved, false);
}

bool ResolveNameForCreate(const std::string& name, std::string& resolved) {
  return Resolve(name, resolved, true);
}

bool GetOSFileAttributes(const std::string& name, TOSFileAttributes& attributes) {
  attributes = TOSFileAttributes();
  std::string path;
  if (!ResolveFileName(name, path)) return false;
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return false;
  attributes.Exists = true;
  attributes.Directory = S_ISDIR(st.st_mode);
  attributes.ReadOnly = (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
  attributes.Size = st.st_size;
  attributes.ModifiedSeconds = st.st_mtim.tv_sec;
  return true;
}

bool OSRenameFile(const std::string& oldName, const std::string& newName) {
  std::string oldPath;
  if (!ResolveFileName(oldName, oldPath)) return false;
  struct stat oldSt, st;
  if (lstat(oldPath.c_str(), &oldSt) != 0) return false;
  if (lstat(newName.c_str(), &st) == 0) {
    errno = EEXIST;
    return false;
  }
  if (errno != ENOENT) return false;
  std::vector<std::string> variants;
  if (!FindVariants(newName, variants)) return false;
  for (const std::string& v : variants) {
    // Only the file itself may stand at another case of the new name.
    std::string path = JoinName(newName, v);
    if (lstat(path.c_str(), &st) != 0 || st.st_ino != oldSt.st_ino || st.st_dev != oldSt.st_dev ||
        path != oldPath) {
      errno = EEXIST;
      return false;
    }
  }
  // A file another process holds open is not moved (Windows: a sharing
  // violation); the guard keeps openers out until the move is done.
  TNoSharingGuard guard;
  if (S_ISREG(oldSt.st_mode) && !guard.Take(oldPath)) return false;
  if (TOSFault::ShouldFail(TOSCall::ocRename)) return false;
  if (renameat2(AT_FDCWD, oldPath.c_str(), AT_FDCWD, newName.c_str(), RENAME_NOREPLACE) == 0)
    return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // File systems without RENAME_NOREPLACE: a hard link never replaces either.
  if (S_ISDIR(oldSt.st_mode)) return false;
  if (link(oldPath.c_str(), newName.c_str()) != 0) return false;
  if (unlink(oldPath.c_str()) != 0) {
    int err = errno;
    unlink(newName.c_str());
    errno = err;
    return false;
  }
  return true;
}

bool OSDeleteFile(const std::string& name) {
  std::string path;
  if (!ResolveFileName(name, path)) return false;
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return false;
  if (S_ISDIR(st.st_mode) ||
      (S_ISREG(st.st_mode) && (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0)) {
    errno = EACCES;  // as Windows refuses a folder or a read-only file
    return false;
  }
  // Nor is a file deleted that another process holds open.
  TNoSharingGuard guard;
  if (S_ISREG(st.st_mode) && !guard.Take(path)) return false;
  return unlink(path.c_str()) == 0;
}

}  // namespace zeprim
