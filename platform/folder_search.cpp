#include "platform/folder_search.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cctype>

namespace zeprim {

namespace {

bool MatchFrom(const char* n, const char* m) {
  // Iterative glob with backtracking to the last "*".
  const char* starM = nullptr;
  const char* starN = nullptr;
  while (*n) {
    if (*m == '*') {
      starM = m++;
      starN = n;
    } else if (*m == '?' || std::tolower(static_cast<unsigned char>(*m)) ==
                                std::tolower(static_cast<unsigned char>(*n))) {
      ++m;
      ++n;
    } else if (starM) {
      m = starM + 1;
      n = ++starN;
    } else {
      return false;
    }
  }
  while (*m == '*') ++m;
  return *m == 0;
}

}  // namespace

bool MatchesMask(const std::string& name, const std::string& mask) {
  // A mask ending in ".*" also matches a name without an extension, as
  // "*.*" matches every name.
  if (mask.size() >= 2 && mask.compare(mask.size() - 2, 2, ".*") == 0 &&
      name.find('.') == std::string::npos) {
    return MatchFrom(name.c_str(), mask.substr(0, mask.size() - 2).c_str());
  }
  return MatchFrom(name.c_str(), mask.c_str());
}

std::vector<TFolderEntry> ListFolder(const std::string& folder, const std::string& mask) {
  std::vector<TFolderEntry> out;
  std::string dir = folder.empty() ? std::string(".") : folder;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return out;
  std::string base = dir.back() == '/' ? dir : dir + "/";
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    if (!MatchesMask(name, mask)) continue;
    struct stat st;
    if (stat((base + name).c_str(), &st) != 0) {
      // A dangling link or a name that vanished meanwhile: list it as a
      // plain file so that later operations report their own error.
      TFolderEntry entry;
      entry.Name = name;
      out.push_back(entry);
      continue;
    }
    TFolderEntry entry;
    entry.Name = name;
    entry.Directory = S_ISDIR(st.st_mode);
    entry.ReadOnly = (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
    entry.Size = static_cast<uint64_t>(st.st_size);
    entry.ModifiedSeconds = st.st_mtime;
    out.push_back(entry);
  }
  closedir(d);
  return out;
}

}  // namespace zeprim
