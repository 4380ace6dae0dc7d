// The database component: a named database placed by the application, or
// a temporary one that a session makes for a table whose database name is a
// folder path. While connected it holds the engine's open database and a
// count of references. Used from its owner thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "components/component.h"

namespace zeprim {

class TDataDirectory;
class TZEPRIMSession;

class TZEPRIMDatabase : public TComponent {
 public:
  TZEPRIMDatabase();
  ~TZEPRIMDatabase() override;
  TZEPRIMDatabase(const TZEPRIMDatabase&) = delete;
  TZEPRIMDatabase& operator=(const TZEPRIMDatabase&) = delete;

  std::string GetDatabaseName() const { return databaseName_; }
  void SetDatabaseName(const std::string& value);
  std::string GetDirectory() const { return directory_; }
  void SetDirectory(const std::string& value);
  std::string GetSessionName() const { return sessionName_; }
  void SetSessionName(const std::string& value);
  bool KeepConnection = true;
  bool KeepTablesOpen = false;
  bool Temporary = false;

  bool GetConnected() const { return handle_ != nullptr; }
  void SetConnected(bool value);
  void Open() { SetConnected(true); }
  void Close() { SetConnected(false); }

  TZEPRIMSession* Session() const { return session_; }
  // Moves the component to another session (it must be disconnected).
  void SetSession(TZEPRIMSession* session);
  TDataDirectory* Handle() const { return handle_; }

  int32_t RefCount = 0;
  bool Destroying = false;

  // ---- transactions (the database must be connected) ----
  // Every table the database has open, or only the listed ones (opened
  // when they are not). Until Commit, other processes see none of the
  // changes and cannot change these tables.
  void StartTransaction();
  void StartTransaction(const std::vector<std::string>& tables);
  bool InTransaction() const;
  // Writes every change of the transaction to the tables' files (flushed
  // to the disk when ForceFlush) and ends it.
  void Commit(bool forceFlush = false);
  // Drops every change of the transaction: each table is as it was at the
  // start, its indexes and BLOBs included; the open table components of
  // the database reread their current records.
  void Rollback();

  // Datasets that hold this database.
  void RegisterClient(TComponent* client);
  void UnregisterClient(TComponent* client);
  size_t ClientCount() const { return clients_.size(); }

 private:
  std::string databaseName_;
  std::string directory_;
  std::string sessionName_;
  TZEPRIMSession* session_ = nullptr;
  TDataDirectory* handle_ = nullptr;
  std::vector<TComponent*> clients_;
};

}  // namespace zeprim
