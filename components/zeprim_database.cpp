/*
 * Connects the database component to the engine. The setters normalize names and refuse any change
 * while the database is connected. SetConnected finds a session by name when none is set,
 * activates it and opens the engine data directory; the transaction calls then forward to that
 * directory. Datasets register as clients, so a rollback can tell each table component among them
 * to reread its record. A temporary database is owned by its session, so moving it to another
 * session hands that ownership along.
 */
#include "components/zeprim_database.h"

#include <algorithm>
#include <memory>

#include "components/data_set.h"
#include "components/zeprim_engine.h"
#include "components/zeprim_session.h"
#include "components/zeprim_table.h"
#include "engine/core/data_directory.h"
#include "engine/core/data_session.h"
#include "support/file_names.h"

namespace zeprim {

TZEPRIMDatabase::TZEPRIMDatabase() = default;

TZEPRIMDatabase::~TZEPRIMDatabase() {
  Destroying = true;
  try {
    SetConnected(false);
  } catch (...) {
    // Closing the engine database raises nothing that could be handled here.
  }
  // Leaving the session comes after disconnecting, because closing reaches the directory through
  // the session's engine session.
  if (session_ != nullptr) session_->RemoveDatabase(this);
}

void TZEPRIMDatabase::SetDatabaseName(const std::string& value) {
  std::string v = NormalizeSeparators(value);
  if (v == databaseName_) return;
  if (GetConnected()) DatabaseError(SDatabaseOpen);
  databaseName_ = v;
}

void TZEPRIMDatabase::SetDirectory(const std::string& value) {
  std::string v = NormalizeSeparators(value);
  // Drops one trailing slash, so "C:/data/" becomes "C:/data" and compares equal to it; a lone "/"
  // is kept.
  if (v.size() > 1 && v.back() == '/') v.pop_back();
  if (v == directory_) return;
  if (GetConnected()) DatabaseError(SDatabaseOpen);
  directory_ = v;
}

void TZEPRIMDatabase::SetSessionName(const std::string& value) {
  if (value == sessionName_) return;
  if (GetConnected()) DatabaseError(SDatabaseOpen);
  sessionName_ = value;
}

void TZEPRIMDatabase::SetSession(TZEPRIMSession* session) {
  if (session == session_) return;
  if (GetConnected()) DatabaseError(SDatabaseOpen);
  std::unique_ptr<TZEPRIMDatabase> owned;
  if (session_ != nullptr) {
    // The old session gives up ownership of a temporary database before it forgets it, so the new
    // session can adopt it.
    if (Temporary) owned = session_->ReleaseTemporary(this);
    session_->RemoveDatabase(this);
  }
  session_ = session;
  if (owned && session_ != nullptr) session_->AdoptTemporary(std::move(owned));
  // A temporary database that leaves for no session is freed with 'owned'.
  if (session_ != nullptr) {
    session_->AddDatabase(this);
    // The name follows the session, so a later connect by name finds the same session.
    sessionName_ = session_->GetSessionName();
  }
}

void TZEPRIMDatabase::SetConnected(bool value) {
  if (value == GetConnected()) return;
  if (value) {
    // A name of blanks only counts as missing; only a temporary database may connect without one.
    if (TrimBlanks(databaseName_).empty() && !Temporary) DatabaseError(SDatabaseNameMissing);
    if (session_ == nullptr) {
      // With no session yet, one is found by name and joined through SetSession, which also
      // registers this database with it.
      TZEPRIMSession* s = EngineComponent().FindSession(sessionName_);
      if (s == nullptr) DatabaseError(FormatMessage1(SInvalidSessionName, sessionName_));
      SetSession(s);
    }
    session_->SetActive(true);
    std::string name = databaseName_;
    // Strips leading and trailing slashes: "//Main/" gives "Main", and a name of slashes only
    // gives an empty name.
    size_t b = name.find_first_not_of('/');
    size_t e = name.find_last_not_of('/');
    name = b == std::string::npos ? std::string() : name.substr(b, e - b + 1);
    TDataSession* es = session_->EngineSession();
    // A name that IsMemoryName accepts opens the engine's "Memory" directory instead of the given
    // name.
    handle_ = IsMemoryName(name) ? es->OpenDataDir("Memory", directory_, KeepTablesOpen)
                                 : es->OpenDataDir(name, directory_, KeepTablesOpen);
  } else {
    // The handle is cleared first, so GetConnected reports false even if the close throws.
    TDataDirectory* h = handle_;
    handle_ = nullptr;
    RefCount = 0;
    // Without a session or an engine session, the directory is dropped without being closed.
    if (session_ != nullptr && session_->EngineSession() != nullptr)
      session_->EngineSession()->CloseDataDir(h);
  }
}

namespace {
constexpr const char* SDatabaseClosed = "Cannot perform this operation on a closed database '%s'";
}

// Each transaction call needs a connection and raises an error naming the database otherwise.
void TZEPRIMDatabase::StartTransaction() {
  if (!GetConnected()) DatabaseError(FormatMessage1(SDatabaseClosed, databaseName_));
  handle_->StartTransaction();
}

void TZEPRIMDatabase::StartTransaction(const std::vector<std::string>& tables) {
  if (!GetConnected()) DatabaseError(FormatMessage1(SDatabaseClosed, databaseName_));
  handle_->StartTransaction(tables);
}

// Reports false instead of raising when disconnected.
bool TZEPRIMDatabase::InTransaction() const { return GetConnected() && handle_->InTransaction; }

void TZEPRIMDatabase::Commit(bool forceFlush) {
  if (!GetConnected()) DatabaseError(FormatMessage1(SDatabaseClosed, databaseName_));
  // The one way a transaction's changes reach the files.
  handle_->Commit({.Flush = forceFlush, .Final = true});
}

void TZEPRIMDatabase::Rollback() {
  if (!GetConnected()) DatabaseError(FormatMessage1(SDatabaseClosed, databaseName_));
  handle_->Rollback();
  // A copy is walked so clients that register or unregister during a callback do not disturb the
  // loop; only table components are told.
  for (TComponent* client : std::vector<TComponent*>(clients_))
    if (auto* table = dynamic_cast<TZEPRIMTable*>(client)) table->DatabaseRolledBack();
}

void TZEPRIMDatabase::RegisterClient(TComponent* client) {
  // A client registered twice is listed once, so one UnregisterClient removes it.
  if (std::find(clients_.begin(), clients_.end(), client) == clients_.end())
    clients_.push_back(client);
}

void TZEPRIMDatabase::UnregisterClient(TComponent* client) {
  clients_.erase(std::remove(clients_.begin(), clients_.end(), client), clients_.end());
}

}  // namespace zeprim
