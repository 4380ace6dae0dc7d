// An open database: a folder on disk, or the in-memory store "Memory".
// Owns its lock manager, its shared tables and the registration of the
// cursors made on it. Owned by its engine session; one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zeprim {

class TDataSession;
class TDataCursor;

class TDataDirectory {
 public:
  TDataDirectory(TDataSession* session, const std::string& name, const std::string& path);
  ~TDataDirectory();
  TDataDirectory(const TDataDirectory&) = delete;
  TDataDirectory& operator=(const TDataDirectory&) = delete;

  TDataSession* Session() const { return session_; }
  const std::string& Name() const { return name_; }
  // The folder, always ending with "/"; empty for the in-memory store.
  const std::string& Path() const { return path_; }

  int32_t OpenCount = 0;
  bool KeepTablesOpen = false;
  bool LockingOff = false;
  bool InTransaction = false;
  bool Restricted = false;

  bool IsMemory() const;
  // The database text of error messages: the folder without its trailing "/".
  std::string GetErrorDatabaseName() const;
  // Names of the data files in the folder, without their extension.
  std::vector<std::string> ListTables() const;
  // With locking off, tables cannot be created, renamed or deleted.
  void CheckWritable(const std::string& table) const;

  // Cursors register themselves here on creation.
  void RegisterCursor(TDataCursor* cursor);
  void UnregisterCursor(TDataCursor* cursor);
  const std::vector<TDataCursor*>& Cursors() const { return cursors_; }

 private:
  TDataSession* session_;
  std::string name_;
  std::string path_;
  std::vector<TDataCursor*> cursors_;
};

}  // namespace zeprim
