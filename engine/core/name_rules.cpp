/*
 * Implements the core name helpers: backslashes become slashes, blanks are trimmed from both ends,
 * a trailing slash is added or removed, and names compare without ASCII letter case. IsMemoryName
 * combines NormalizeSeparators and SameText after stripping slashes at both ends.
 */
#include "engine/core/name_rules.h"

#include <algorithm>
#include <cctype>

namespace zeprim {

std::string NormalizeSeparators(const std::string& name) {
  std::string out = name;
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

std::string TrimBlanks(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
  return s.substr(b, e - b);
}

std::string IncludeTrailingSlash(const std::string& path) {
  if (!path.empty() && path.back() == '/') return path;
  return path + "/";
}

std::string ExcludeTrailingSlash(const std::string& path) {
  // A lone "/" is kept, so the root stays a path.
  if (path.size() > 1 && path.back() == '/') return path.substr(0, path.size() - 1);
  return path;
}

bool SameText(const std::string& a, const std::string& b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

bool IsMemoryName(const std::string& name) {
  std::string n = NormalizeSeparators(name);
  // For example, "\Memory\" becomes "/Memory/" and then "Memory", which matches. An empty name or
  // one made only of slashes does not match.
  size_t b = n.find_first_not_of('/');
  if (b == std::string::npos) return false;
  size_t e = n.find_last_not_of('/');
  return SameText(n.substr(b, e - b + 1), "Memory");
}

bool IsPathName(const std::string& name) {
  return name.find('/') != std::string::npos || name.find('\\') != std::string::npos;
}

}  // namespace zeprim
