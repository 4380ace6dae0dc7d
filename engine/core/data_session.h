// The engine session: one per active session component. Carries the
// session's settings, the databases it has open and its table passwords,
// and asks the application for a password a table needs. Owned by the
// session component that activated it; used by one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zeprim {

class TDataDirectory;
class TDataPassword;
struct TCipherOperations;

// The engine's cipher dispatch (the application's replacements when set,
// else the built-in cipher), for password entries of sessions and tables.
const TCipherOperations* EngineCipherOperations();

// Asked when a table needs a password the session does not hold; true
// means the list may have changed and the caller should look again.
using TPasswordRequest = std::function<bool(void* user)>;

// True when two folder or database names, equal without regard to letter
// case, denote one folder: on a disk that tells letter case apart, "Db" and
// "db" may be two folders. A name not there as spelled stands for the
// folder that is (as on Windows).
bool SameDatabaseFolder(const std::string& a, const std::string& b);

class TDataSession {
 public:
  explicit TDataSession(const std::string& name);
  ~TDataSession();
  TDataSession(const TDataSession&) = delete;
  TDataSession& operator=(const TDataSession&) = delete;

  const std::string& Name() const { return name_; }

  // Settings copied from the session component.
  uint16_t ProgressSteps = 20;
  uint8_t LockRetryCount = 15;
  uint16_t LockWaitTime = 100;
  uint8_t LockProtocol = 0;  // 0 pessimistic, 1 optimistic
  bool StrictChangeDetection = false;
  bool ForceBufferFlush = false;
  int32_t LastAutoIncValue = 0;

  // 100 div ProgressSteps, or 100 when ProgressSteps is 0.
  uint16_t ProgressStepPercent() const;

  std::string GetPrivateDir() const;
  // A private folder was set (GetPrivateDir otherwise gives the current one).
  bool HasPrivateDir() const { return !privateDir_.empty(); }
  void SetPrivateDir(const std::string& text);

  // Opens (or finds, by folder without regard to letter case) a database.
  TDataDirectory* OpenDataDir(const std::string& name, const std::string& folder,
                              bool keepTablesOpen);
  void CloseDataDir(TDataDirectory* directory);
  const std::vector<std::unique_ptr<TDataDirectory>>& Databases() const { return databases_; }
  // The in-memory database of the session ("Memory").
  TDataDirectory* MemoryDataDir();

  // Passwords: active ones in the order added; removed ones are retired and
  // kept alive, since open tables keep non-owning copies of their state.
  void AddPassword(const std::string& text);
  void RemovePassword(const std::string& text);
  void RemoveAllPasswords();
  bool HasPassword(const std::string& text) const;
  TDataPassword* FindPassword(const std::string& text) const;
  TDataPassword* FindPasswordByCheck(const uint8_t* checkValue) const;
  size_t PasswordCount() const { return passwords_.size(); }

  void SetPasswordRequest(TPasswordRequest request, void* user) {
    passwordRequest_ = std::move(request);
    passwordRequestUser_ = user;
  }
  bool RequestPassword();

  // The three password searches of tables. Each asks the application while
  // the list lacks the password and raises 10498 naming the table and the
  // database when the answer is false.
  // An encrypted table of the current format: by the header's check value.
  TDataPassword* PasswordForCheckValue(const uint8_t* checkValue, const std::string& database,
                                       const std::string& table);
  // A table made encrypted under a given password text.
  TDataPassword* PasswordForText(const std::string& text, const std::string& database,
                                 const std::string& table);
  // An encrypted table of an earlier format, whose header holds the text.
  TDataPassword* PasswordForEarlierTable(const std::string& text, const std::string& database,
                                         const std::string& table);

 private:
  std::string name_;
  std::string privateDir_;
  std::vector<std::unique_ptr<TDataDirectory>> databases_;
  std::vector<std::unique_ptr<TDataPassword>> passwords_;
  std::vector<std::unique_ptr<TDataPassword>> retiredPasswords_;
  TPasswordRequest passwordRequest_;
  void* passwordRequestUser_ = nullptr;
};

}  // namespace zeprim
