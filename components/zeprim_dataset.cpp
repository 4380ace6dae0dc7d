/*
 * Lets a dataset hold its database for several reasons at once. The first reason opens the
 * database through the named session, later reasons only set a bit, and the last reason released
 * closes it. The destructor closes the database whatever reasons remain.
 */
#include "components/zeprim_dataset.h"

#include "components/zeprim_database.h"
#include "components/zeprim_engine.h"
#include "components/zeprim_session.h"
#include "support/file_names.h"

namespace zeprim {

TZEPRIMDBDataSet::~TZEPRIMDBDataSet() {
  if (database_ != nullptr) {
    database_->UnregisterClient(this);
    if (session_ != nullptr) session_->CloseDatabase(database_);
  }
}

void TZEPRIMDBDataSet::SetDatabaseName(const std::string& value) {
  std::string v = NormalizeSeparators(value);
  if (v == databaseName_) return;
  CheckInactive();
  // Even while inactive, the dataset cannot be renamed while any reason holds the database.
  if (HoldsAnyReason()) DatabaseError(SDatabaseOpen);
  databaseName_ = v;
}

void TZEPRIMDBDataSet::SetSessionName(const std::string& value) {
  if (value == sessionName_) return;
  CheckInactive();
  sessionName_ = value;
}

void TZEPRIMDBDataSet::OpenDatabaseFor(TDatabaseReason reason) {
  if (HoldsAnyReason()) {
    reasons_.set(reason);
    return;
  }
  TZEPRIMEngine& engine = EngineComponent();
  // If the named session lacks this database but the default session has one by that name, that
  // one is disconnected and moved over rather than a second one being opened.
  if (!sessionName_.empty() && !databaseName_.empty()) {
    TZEPRIMSession* named = engine.FindSession(sessionName_);
    TZEPRIMSession* def = engine.FindSession("");
    if (named != nullptr && def != nullptr && named != def &&
        named->FindDatabase(databaseName_) == nullptr) {
      if (TZEPRIMDatabase* db = def->FindDatabase(databaseName_)) {
        if (db->GetConnected()) db->SetConnected(false);
        db->SetSession(named);
      }
    }
  }
  TZEPRIMSession* session = engine.FindSession(sessionName_);
  if (session == nullptr) DatabaseError(FormatMessage1(SInvalidSessionName, sessionName_));
  TZEPRIMDatabase* db = session->OpenDatabase(databaseName_);
  session_ = session;
  database_ = db;
  db->RegisterClient(this);
  reasons_.set(reason);
}

void TZEPRIMDBDataSet::CloseDatabaseFor(TDatabaseReason reason) {
  reasons_.reset(reason);
  if (reasons_.any() || database_ == nullptr) return;
  TZEPRIMDatabase* db = database_;
  TZEPRIMSession* session = session_;
  // Fields are cleared before the calls, so the dataset no longer points at the database even if
  // closing throws.
  database_ = nullptr;
  session_ = nullptr;
  db->UnregisterClient(this);
  session->CloseDatabase(db);
}

}  // namespace zeprim
