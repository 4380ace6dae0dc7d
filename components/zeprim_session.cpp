/*
 * Session component that keeps lock, progress and directory settings and creates an engine session
 * when activated, named after the session with its instance number appended. Settings set while
 * active are copied straight to the engine session, and the rest are copied at activation.
 * Registered database components are kept in databases_ without ownership, while temporary ones
 * made by OpenDatabase are owned in temporaryDatabases_ and counted through RefCount. Deactivation
 * disconnects every database before the engine session is freed, and the password calls activate
 * the session first.
 */
#include "components/zeprim_session.h"

#include <algorithm>
#include <atomic>

#include "components/data_set.h"
#include "components/zeprim_database.h"
#include "components/zeprim_engine.h"
#include "engine/base/data_engine.h"
#include "engine/core/data_directory.h"
#include "engine/core/data_session.h"
#include "support/file_names.h"
#include "support/scope_guard.h"

namespace zeprim {

namespace {

// Function-local static, so the hook exists on first use whatever the order of static
// initialisation.
TPasswordDialogHook& DialogHook() {
  static TPasswordDialogHook hook;
  return hook;
}

// Instance numbers start at 1 and are never reused, which keeps engine session names unique, for
// example "Default_1".
std::atomic<int> gNextInstance{1};

}  // namespace

void SetPasswordDialogHook(TPasswordDialogHook hook) { DialogHook() = std::move(hook); }

TZEPRIMSession::TZEPRIMSession() : instanceNumber_(gNextInstance++) {
  EngineComponent().AddSession(this);
}

TZEPRIMSession::~TZEPRIMSession() {
  SetActive(false);
  // Database components that remain lose their session.
  for (TZEPRIMDatabase* db : std::vector<TZEPRIMDatabase*>(databases_)) {
    if (!db->Temporary) db->SetSession(nullptr);
  }
  temporaryDatabases_.clear();
  EngineComponent().RemoveSession(this);
}

void TZEPRIMSession::SetSessionName(const std::string& value) {
  if (value == sessionName_) return;
  // The engine session's name derives from this name, so a rename is refused while active.
  if (GetActive()) DatabaseError(SDataSetOpen);
  sessionName_ = value;
}

void TZEPRIMSession::SetActive(bool value) {
  if (value == GetActive()) return;
  if (value) {
    if (SessionType == stRemote && EngineComponent().IsServer())
      DatabaseError(SRemoteSessionWithServer);
    EngineComponent().SetActive(true);
    if (OnStartup) OnStartup(this);
    // Checked after OnStartup, so the handler can still set the name, although the engine
    // component is already active by then.
    if (TrimBlanks(sessionName_).empty()) DatabaseError(SSessionNameMissing);
    TZEPRIMSession* def = EngineComponent().FindSession("");
    // The session FindSession returns for an empty name is activated first when it is another
    // session.
    if (def != nullptr && def != this) def->SetActive(true);
    // Frees the engine session if copying settings or installing the password callback throws.
    TScopeGuard freeSession([&] { FreeEngineSession(); });
    // The engine object owns its sessions (and frees any left at its end).
    engineSession_ = GetEngine().CreateSession<TDataSession>(sessionName_ + "_" +
                                                             std::to_string(instanceNumber_));
    CopySettingsToEngine();
    // The session pointer goes to the engine as the user pointer, and the callback hands it back
    // to RequestPassword.
    engineSession_->SetPasswordRequest(
        [](void* user) { return static_cast<TZEPRIMSession*>(user)->RequestPassword(); }, this);
    freeSession.Dismiss();
  } else {
    // Disconnect every database first: they hold engine databases of the
    // engine session that goes away.
    for (TZEPRIMDatabase* db : std::vector<TZEPRIMDatabase*>(databases_)) db->SetConnected(false);
    temporaryDatabases_.clear();
    FreeEngineSession();
    // OnShutdown runs only after the engine session is gone.
    if (OnShutdown) OnShutdown(this);
  }
}

void TZEPRIMSession::FreeEngineSession() {
  TDataSession* s = engineSession_;
  // The member is cleared before FreeSession, so it never refers to a freed session.
  engineSession_ = nullptr;
  passwordTexts_.clear();  // they went with the engine session
  if (s != nullptr) GetEngine().FreeSession(s);
}

void TZEPRIMSession::CopySettingsToEngine() {
  TDataSession* s = engineSession_;
  s->SetPrivateDir(privateDir_);
  s->ProgressSteps = progressSteps_;
  s->LockRetryCount = lockRetryCount_;
  s->LockWaitTime = lockWaitTime_;
  s->LockProtocol = static_cast<uint8_t>(lockProtocol_);
  s->StrictChangeDetection = strictChangeDetection_;
  s->ForceBufferFlush = forceBufferFlush_;
}

void TZEPRIMSession::SetPrivateDir(const std::string& value) {
  privateDir_ = value;
  if (engineSession_) engineSession_->SetPrivateDir(value);
}

void TZEPRIMSession::SetProgressSteps(uint16_t value) {
  // Values above 100 are ignored without an error.
  if (value > 100) return;
  progressSteps_ = value;
  if (engineSession_) engineSession_->ProgressSteps = value;
}

void TZEPRIMSession::SetLockRetryCount(uint8_t value) {
  lockRetryCount_ = value;
  if (engineSession_) engineSession_->LockRetryCount = value;
}

void TZEPRIMSession::SetLockWaitTime(uint16_t value) {
  lockWaitTime_ = value;
  if (engineSession_) engineSession_->LockWaitTime = value;
}

void TZEPRIMSession::SetLockProtocol(TLockProtocol value) {
  lockProtocol_ = value;
  if (engineSession_) engineSession_->LockProtocol = static_cast<uint8_t>(value);
}

void TZEPRIMSession::SetStrictChangeDetection(bool value) {
  strictChangeDetection_ = value;
  if (engineSession_) engineSession_->StrictChangeDetection = value;
}

void TZEPRIMSession::SetForceBufferFlush(bool value) {
  forceBufferFlush_ = value;
  if (engineSession_) engineSession_->ForceBufferFlush = value;
}

TZEPRIMDatabase* TZEPRIMSession::FindDatabase(const std::string& databaseName) const {
  // Names compare trimmed; an exact match wins over one that differs in
  // letter case, and a folder name matches only a database of that folder.
  const std::string name = TrimBlanks(NormalizeSeparators(databaseName));
  // The first pass looks for an exact trimmed match; only then does SameDatabaseFolder get a
  // chance.
  for (TZEPRIMDatabase* db : databases_) {
    if (TrimBlanks(db->GetDatabaseName()) == name) return db;
  }
  for (TZEPRIMDatabase* db : databases_) {
    if (SameDatabaseFolder(TrimBlanks(db->GetDatabaseName()), name)) return db;
  }
  return nullptr;
}

TZEPRIMDatabase* TZEPRIMSession::OpenDatabase(const std::string& databaseName) {
  SetActive(true);
  std::string name = NormalizeSeparators(databaseName);
  TZEPRIMDatabase* db = FindDatabase(name);
  TZEPRIMDatabase* created = nullptr;
  if (db == nullptr) {
    auto temp = std::make_unique<TZEPRIMDatabase>();
    temp->Temporary = true;
    temp->SetSession(this);  // not yet owned: nothing to hand over
    temp->SetDatabaseName(name);
    // Local sessions use a path-like name, other than a memory name, as the database's directory.
    if (SessionType == stLocal && HasPathPart(name) && !IsMemoryName(name))
      temp->SetDirectory(name);
    temp->KeepConnection = KeepConnections;
    db = created = temp.get();
    temporaryDatabases_.push_back(std::move(temp));
  }
  // If connecting throws, a database created by this call is marked Destroying and erased
  // (destroying it); a database that was found is left as it was.
  TScopeGuard dropCreated([&] {
    if (created != nullptr) {
      created->Destroying = true;
      temporaryDatabases_.erase(std::find_if(temporaryDatabases_.begin(), temporaryDatabases_.end(),
                                             [&](const auto& p) { return p.get() == created; }));
    }
  });
  if (!db->GetConnected()) db->SetConnected(true);
  dropCreated.Dismiss();
  // The reference is counted only after a successful connection.
  ++db->RefCount;
  return db;
}

void TZEPRIMSession::CloseDatabase(TZEPRIMDatabase* database) {
  if (database == nullptr) return;
  // The count never drops below zero, so unbalanced closes are harmless.
  if (database->RefCount > 0) --database->RefCount;
  // A database stays while referenced or while KeepConnection is set.
  if (database->RefCount != 0 || database->KeepConnection) return;
  if (database->Temporary) {
    // Destroying prevents removing the same temporary twice.
    if (database->Destroying) return;
    database->Destroying = true;
    auto it = std::find_if(temporaryDatabases_.begin(), temporaryDatabases_.end(),
                           [&](const auto& p) { return p.get() == database; });
    if (it != temporaryDatabases_.end()) temporaryDatabases_.erase(it);
  } else {
    // Registered databases are only disconnected, never destroyed.
    database->SetConnected(false);
  }
}

void TZEPRIMSession::AddDatabase(TZEPRIMDatabase* database) {
  if (std::find(databases_.begin(), databases_.end(), database) == databases_.end())
    databases_.push_back(database);
}

void TZEPRIMSession::RemoveDatabase(TZEPRIMDatabase* database) {
  databases_.erase(std::remove(databases_.begin(), databases_.end(), database), databases_.end());
}

// Hands ownership to the caller; nullptr when the database is not one of this session's
// temporaries.
std::unique_ptr<TZEPRIMDatabase> TZEPRIMSession::ReleaseTemporary(TZEPRIMDatabase* database) {
  auto it = std::find_if(temporaryDatabases_.begin(), temporaryDatabases_.end(),
                         [&](const auto& p) { return p.get() == database; });
  if (it == temporaryDatabases_.end()) return nullptr;
  std::unique_ptr<TZEPRIMDatabase> owned = std::move(*it);
  temporaryDatabases_.erase(it);
  return owned;
}

void TZEPRIMSession::AdoptTemporary(std::unique_ptr<TZEPRIMDatabase> database) {
  if (database) temporaryDatabases_.push_back(std::move(database));
}

void TZEPRIMSession::AddPassword(const std::string& password) {
  SetActive(true);
  engineSession_->AddPassword(password);
  // The text list keeps each password once.
  if (std::find(passwordTexts_.begin(), passwordTexts_.end(), password) == passwordTexts_.end())
    passwordTexts_.push_back(password);
}

void TZEPRIMSession::RemovePassword(const std::string& password) {
  SetActive(true);
  engineSession_->RemovePassword(password);
  passwordTexts_.erase(std::remove(passwordTexts_.begin(), passwordTexts_.end(), password),
                       passwordTexts_.end());
}

void TZEPRIMSession::RemoveAllPasswords() {
  SetActive(true);
  engineSession_->RemoveAllPasswords();
  passwordTexts_.clear();
}

bool TZEPRIMSession::RequestPassword() {
  // OnPassword decides through its flag. Without it, a server never prompts, and otherwise the
  // dialog hook decides, giving false when none is set.
  if (OnPassword) {
    bool cont = false;
    OnPassword(this, cont);
    return cont;
  }
  if (EngineComponent().IsServer()) return false;
  if (DialogHook()) return DialogHook()(this);
  return false;
}

namespace {
// The default session exists from the component layer's initialisation on.
[[maybe_unused]] const bool gComponentLayerReady = (Session(), true);
}  // namespace

TZEPRIMSession& Session() {
  // Initialised once on first call (thread-safe for function-local statics). The namespace-scope
  // initialiser above makes that first call during static initialisation.
  static TZEPRIMSession* session = [] {
    static TZEPRIMSession s;
    s.SetSessionName("Default");
    return &s;
  }();
  return *session;
}

}  // namespace zeprim
