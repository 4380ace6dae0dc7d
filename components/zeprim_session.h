// The session component: the application-facing session. Activating it
// starts the engine and creates the engine session with the component's
// settings; it finds or makes the database components that tables name.
// Registers itself with the engine component; used from its owner thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "components/component.h"

namespace zeprim {

class TDataSession;
class TZEPRIMDatabase;

enum TLockProtocol { lpPessimistic, lpOptimistic };
enum TSessionType { stLocal, stRemote };

// (Sender, Continue): set Continue to true after adding a password to make
// the engine look again.
using TPasswordEvent = std::function<void(TComponent* Sender, bool& Continue)>;

// Process-wide password dialog hook, asked when a session has no OnPassword
// handler; none is installed by default.
using TPasswordDialogHook = std::function<bool(class TZEPRIMSession* session)>;
void SetPasswordDialogHook(TPasswordDialogHook hook);

class TZEPRIMSession : public TComponent {
 public:
  TZEPRIMSession();
  ~TZEPRIMSession() override;
  TZEPRIMSession(const TZEPRIMSession&) = delete;
  TZEPRIMSession& operator=(const TZEPRIMSession&) = delete;

  bool GetActive() const { return engineSession_ != nullptr; }
  void SetActive(bool value);

  std::string GetSessionName() const { return sessionName_; }
  void SetSessionName(const std::string& value);
  bool AutoSessionName = false;
  bool KeepConnections = true;
  TSessionType SessionType = stLocal;

  std::string GetPrivateDir() const { return privateDir_; }
  void SetPrivateDir(const std::string& value);
  uint16_t GetProgressSteps() const { return progressSteps_; }
  void SetProgressSteps(uint16_t value);  // above 100 is ignored
  uint8_t GetLockRetryCount() const { return lockRetryCount_; }
  void SetLockRetryCount(uint8_t value);
  uint16_t GetLockWaitTime() const { return lockWaitTime_; }
  void SetLockWaitTime(uint16_t value);
  TLockProtocol GetLockProtocol() const { return lockProtocol_; }
  void SetLockProtocol(TLockProtocol value);
  bool GetStrictChangeDetection() const { return strictChangeDetection_; }
  void SetStrictChangeDetection(bool value);
  bool GetForceBufferFlush() const { return forceBufferFlush_; }
  void SetForceBufferFlush(bool value);

  TPasswordEvent OnPassword;
  TNotifyEvent OnStartup;
  TNotifyEvent OnShutdown;

  // Finds (without regard to letter case) or makes a database component of
  // this session, connects it and counts one reference.
  TZEPRIMDatabase* OpenDatabase(const std::string& databaseName);
  // Gives one reference back.
  void CloseDatabase(TZEPRIMDatabase* database);
  TZEPRIMDatabase* FindDatabase(const std::string& databaseName) const;
  const std::vector<TZEPRIMDatabase*>& Databases() const { return databases_; }

  void AddPassword(const std::string& password);
  void RemovePassword(const std::string& password);
  void RemoveAllPasswords();
  // The passwords added through this component and not removed, in the
  // order added (a conversion hands them on to sessions of its own).
  const std::vector<std::string>& PasswordTexts() const { return passwordTexts_; }
  // Asks the application for a password a table needs, as the engine does
  // (OnPassword, else the dialog hook); true when it may have added one.
  bool RequestPassword();

  // The engine session while active, else nullptr.
  TDataSession* EngineSession() const { return engineSession_; }

  // Database components register with their session; a temporary one is
  // owned by it and changes owner when it moves to another session.
  void AddDatabase(TZEPRIMDatabase* database);
  void RemoveDatabase(TZEPRIMDatabase* database);
  std::unique_ptr<TZEPRIMDatabase> ReleaseTemporary(TZEPRIMDatabase* database);
  void AdoptTemporary(std::unique_ptr<TZEPRIMDatabase> database);

 private:
  void CopySettingsToEngine();

  std::string sessionName_;
  std::string privateDir_;
  uint16_t progressSteps_ = 20;
  uint8_t lockRetryCount_ = 15;
  uint16_t lockWaitTime_ = 100;
  TLockProtocol lockProtocol_ = lpPessimistic;
  bool strictChangeDetection_ = false;
  bool forceBufferFlush_ = false;
  int instanceNumber_;
  // Made by and owned by the engine object (its session list).
  TDataSession* engineSession_ = nullptr;
  void FreeEngineSession();
  std::vector<TZEPRIMDatabase*> databases_;
  std::vector<std::unique_ptr<TZEPRIMDatabase>> temporaryDatabases_;
  std::vector<std::string> passwordTexts_;
};

// The default session "Default", created with the component layer.
TZEPRIMSession& Session();

}  // namespace zeprim
