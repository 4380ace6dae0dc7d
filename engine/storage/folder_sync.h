// Flushing a folder's entries to disk, so that renames into it survive a
// power loss. Stateless; any thread.
#pragma once

#include <string>

namespace zeprim {

// Flushes the folder that holds the file; false when it cannot.
bool SyncFolderOf(const std::string& filePath);

}  // namespace zeprim
