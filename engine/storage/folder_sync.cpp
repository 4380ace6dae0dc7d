/*
 * Syncs the folder that holds a file path.
 */
#include "engine/storage/folder_sync.h"

#include "platform/file_copy.h"

namespace zeprim {

bool SyncFolderOf(const std::string& filePath) {
  size_t slash = filePath.find_last_of('/');
  // No slash gives "."; "a/b.db" gives "a/".
  return SyncFolder(slash == std::string::npos ? std::string(".") : filePath.substr(0, slash + 1));
}

}  // namespace zeprim
