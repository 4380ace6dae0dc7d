// Folder search with the platform's wildcard rules: "*" and "?", letter
// case ignored, "*.*" matching every name (also names without a dot), and
// no descent into subfolders. Stateless; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zeprim {

struct TFolderEntry {
  std::string Name;
  bool Directory = false;
  bool ReadOnly = false;  // no write permission bit in the mode
  bool Hidden = false;    // kept for the file object; names carry no mark
  uint64_t Size = 0;
  int64_t ModifiedSeconds = 0;
};

// True when the name matches the mask by the rules above.
bool MatchesMask(const std::string& name, const std::string& mask);

// Entries of every kind whose names match, in the order the system lists
// them; "." and ".." are never returned. A missing or unreadable folder, or
// one that is not a folder, gives an empty list.
std::vector<TFolderEntry> ListFolder(const std::string& folder, const std::string& mask);

}  // namespace zeprim
