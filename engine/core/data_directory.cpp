#include "engine/core/data_directory.h"

#include <algorithm>

#include "engine/core/engine_error.h"
#include "engine/core/name_rules.h"
#include "platform/folder_search.h"

namespace zeprim {

TDataDirectory::TDataDirectory(TDataSession* session, const std::string& name,
                               const std::string& path)
    : session_(session), name_(name), path_(path) {}

TDataDirectory::~TDataDirectory() = default;

bool TDataDirectory::IsMemory() const { return SameText(name_, "Memory"); }

std::string TDataDirectory::GetErrorDatabaseName() const { return ExcludeTrailingSlash(path_); }

std::vector<std::string> TDataDirectory::ListTables() const {
  std::vector<std::string> names;
  if (path_.empty()) return names;
  for (const auto& e : ListFolder(path_, "*.dat")) {
    if (e.Directory) continue;
    names.push_back(e.Name.substr(0, e.Name.size() - 4));
  }
  return names;
}

void TDataDirectory::CheckWritable(const std::string& table) const {
  if (LockingOff) RaiseTableError(ZEPRIM_OSEACCES, GetErrorDatabaseName(), table);
}

void TDataDirectory::RegisterCursor(TDataCursor* cursor) { cursors_.push_back(cursor); }

void TDataDirectory::UnregisterCursor(TDataCursor* cursor) {
  cursors_.erase(std::remove(cursors_.begin(), cursors_.end(), cursor), cursors_.end());
}

}  // namespace zeprim
