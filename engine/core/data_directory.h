// An open database: a folder on disk, or the in-memory store "Memory".
// Owns its lock manager, its shared tables (sorted by name, letter case
// ignored) and the registration of the cursors made on it; runs the table
// operations (acquire, release, exists, create, delete, rename) and the
// database's transactions. Owned by its engine session; one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/data_table.h"
#include "support/safe_object.h"

namespace zeprim {

class TDataSession;
class TDataCursor;
class TDataDirectoryLocks;

class TDataDirectory : public TSafeObject {
 public:
  TDataDirectory(TDataSession* session, const std::string& name, const std::string& path);
  ~TDataDirectory() override;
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

  // Makes the lock manager and prepares the lock file; an unusable one sets
  // LockingOff. Never raises.
  void PrepareLocks();
  // The lock manager; null before PrepareLocks.
  TDataDirectoryLocks* Locks() const { return locks_.get(); }

  // Cursors register themselves here on creation.
  void RegisterCursor(TDataCursor* cursor);
  void UnregisterCursor(TDataCursor* cursor);
  const std::vector<TDataCursor*>& Cursors() const { return cursors_; }

  // ---- shared tables ----
  const std::vector<std::unique_ptr<TDataTable>>& Tables() const { return tables_; }
  TDataTable* FindTable(const std::string& name) const;
  const std::vector<TDataTable*>& TransactionTables() const { return transactionTables_; }
  // The shared table of a name, found or made, with its files open. 11013
  // when it is held open and either side wants it exclusively.
  TDataTable* AcquireTable(const std::string& name, const std::string& displayName,
                           bool checkHeaders, const TTableModes& modes, bool exclusive);
  // 11010 for a table not in Tables.
  void ReleaseTable(TDataTable* table, bool freeFiles, const TTableModes& modes);

  // ---- table operations ----
  bool TableExists(const std::string& name, bool tempExtensions = false);
  void CreateTable(const std::string& name, const TTableCreateOptions& options);
  void DeleteTable(const std::string& name, bool tempExtensions = false);
  // newName may name another folder. The backup form moves the files to the
  // backup extensions, replacing earlier backups of those names.
  void RenameTable(const std::string& name, const std::string& newName, bool backup = false,
                   bool tempExtensions = false);

  // ---- transactions ----
  // Every open table, under the database transaction lock.
  void StartTransaction();
  // Only the listed tables (opened when they are not).
  void StartTransaction(const std::vector<std::string>& tables);
  struct TCommitOptions {
    bool Flush = false;  // the changes reach the disk, not only the files
    bool Final = false;  // the transaction ends; otherwise it goes on
  };
  void Commit(const TCommitOptions& options);
  void Rollback();

 private:
  size_t TableIndex(const std::string& name, bool& found) const;
  void InsertTable(std::unique_ptr<TDataTable> table);
  std::unique_ptr<TDataTable> RemoveTable(TDataTable* table);
  void BeginTransaction(bool restricted);
  // Closes and frees the tables no cursor holds any more.
  void CloseUnusedTables();
  // A table of the name that no cursor holds: its files are closed and it
  // is freed. 11013 when it is held open or in a transaction.
  void DropIdleTable(const std::string& name);

  TDataSession* session_;
  std::string name_;
  std::string path_;
  std::unique_ptr<TDataDirectoryLocks> locks_;
  std::vector<std::unique_ptr<TDataTable>> tables_;
  std::vector<TDataTable*> transactionTables_;
  std::vector<TDataCursor*> cursors_;
};

}  // namespace zeprim
