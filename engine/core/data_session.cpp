#include "engine/core/data_session.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "engine/base/data_engine.h"
#include "engine/core/data_directory.h"
#include "engine/errors/engine_error.h"
#include "support/cipher_operations.h"
#include "support/data_password.h"
#include "support/file_names.h"

namespace zeprim {

// True when two folder names, equal without regard to letter case, denote
// one folder: on a disk that tells letter case apart, "Db" and "db" may be
// two folders, and each is its own database. A name that is not there as
// spelled stands for the folder that is (as on Windows).
bool SameDatabaseFolder(const std::string& a, const std::string& b) {
  if (a == b) return true;
  if (!SameText(a, b)) return false;
  struct stat sa, sb;
  if (stat(a.c_str(), &sa) != 0 || stat(b.c_str(), &sb) != 0) return true;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

const TCipherOperations* EngineCipherOperations() {
  // Each call goes to the engine object of the moment, so that the
  // application's replacements (and a new engine object) take effect.
  static const TCipherOperations ops{
      [](const uint8_t* key, int32_t keyLen, void*& outData, int32_t& outDataBytes) {
        GetEngine().CryptoInit(key, keyLen, outData, outDataBytes);
      },
      [](void* data, uint8_t* block) { GetEngine().EncryptBlock(data, block); },
      [](void* data, uint8_t* block) { GetEngine().DecryptBlock(data, block); },
      [](void* data) { GetEngine().CryptoReset(data); }};
  return &ops;
}

TDataSession::TDataSession(const std::string& name) : name_(name) {}

TDataSession::~TDataSession() {
  // Retire every active password first so that nothing refers to them,
  // then free the databases (and with them their tables).
  RemoveAllPasswords();
  databases_.clear();
  retiredPasswords_.clear();
}

uint16_t TDataSession::ProgressStepPercent() const {
  return ProgressSteps == 0 ? 100 : static_cast<uint16_t>(100 / ProgressSteps);
}

std::string TDataSession::GetPrivateDir() const {
  if (!privateDir_.empty()) return privateDir_;
  std::error_code ec;
  std::string cwd = std::filesystem::current_path(ec).string();
  return IncludeTrailingSlash(cwd);
}

void TDataSession::SetPrivateDir(const std::string& text) {
  std::string t = TrimBlanks(NormalizeSeparators(text));
  privateDir_ = t.empty() ? std::string() : IncludeTrailingSlash(t);
}

TDataDirectory* TDataSession::OpenDataDir(const std::string& name, const std::string& folder,
                                          bool keepTablesOpen) {
  std::string dir = TrimBlanks(NormalizeSeparators(folder));
  bool memory = IsMemoryName(name);
  if (dir.empty() && !memory) {
    std::error_code ec;
    dir = std::filesystem::current_path(ec).string();
  }
  if (!dir.empty()) dir = IncludeTrailingSlash(dir);
  // The database of exactly this folder wins over one of another spelling.
  for (int pass = 0; pass < 2; ++pass) {
    for (auto& d : databases_) {
      const std::string path = TrimBlanks(d->Path());
      const bool match = pass == 0 ? path == dir : SameDatabaseFolder(path, dir);
      if (match && (!dir.empty() || d->IsMemory() == memory)) {
        ++d->OpenCount;
        return d.get();
      }
    }
  }
  auto d = std::make_unique<TDataDirectory>(
      this, memory ? std::string("Memory") : name.substr(0, 60), dir);
  // Never raises: an unusable lock file leaves the database lock-free.
  d->PrepareLocks();
  d->OpenCount = 1;
  d->KeepTablesOpen = keepTablesOpen;
  databases_.push_back(std::move(d));
  return databases_.back().get();
}

void TDataSession::CloseDataDir(TDataDirectory* directory) {
  auto it = std::find_if(databases_.begin(), databases_.end(),
                         [&](const auto& d) { return d.get() == directory; });
  if (it == databases_.end() || (*it)->OpenCount == 0) return;
  if (--(*it)->OpenCount == 0) databases_.erase(it);
}

TDataDirectory* TDataSession::MemoryDataDir() { return OpenDataDir("Memory", "", false); }

void TDataSession::AddPassword(const std::string& text) {
  if (text.empty() || HasPassword(text)) return;
  for (auto it = retiredPasswords_.begin(); it != retiredPasswords_.end(); ++it) {
    if ((*it)->Text == text) {
      passwords_.push_back(std::move(*it));
      retiredPasswords_.erase(it);
      return;
    }
  }
  auto password = std::make_unique<TDataPassword>(EngineCipherOperations());
  password->SetPassword(text);
  passwords_.push_back(std::move(password));
}

void TDataSession::RemovePassword(const std::string& text) {
  for (auto it = passwords_.begin(); it != passwords_.end(); ++it) {
    if ((*it)->Text == text) {
      retiredPasswords_.push_back(std::move(*it));
      passwords_.erase(it);
      return;
    }
  }
}

void TDataSession::RemoveAllPasswords() {
  while (!passwords_.empty()) {
    retiredPasswords_.push_back(std::move(passwords_.back()));
    passwords_.pop_back();
  }
}

bool TDataSession::HasPassword(const std::string& text) const {
  return FindPassword(text) != nullptr;
}

TDataPassword* TDataSession::FindPassword(const std::string& text) const {
  for (const auto& p : passwords_) {
    if (p->Text == text) return p.get();
  }
  return nullptr;
}

TDataPassword* TDataSession::FindPasswordByCheck(const uint8_t* checkValue) const {
  for (const auto& p : passwords_) {
    if (p->MatchesCheckValue(checkValue)) return p.get();
  }
  return nullptr;
}

bool TDataSession::RequestPassword() {
  if (!passwordRequest_) return false;
  return passwordRequest_(passwordRequestUser_);
}

TDataPassword* TDataSession::PasswordForCheckValue(const uint8_t* checkValue,
                                                   const std::string& database,
                                                   const std::string& table) {
  for (;;) {
    if (TDataPassword* p = FindPasswordByCheck(checkValue)) return p;
    if (!RequestPassword()) RaiseTableError(ZEPRIM_NOTSUFFTABLERIGHTS, database, table);
  }
}

TDataPassword* TDataSession::PasswordForText(const std::string& text, const std::string& database,
                                             const std::string& table) {
  for (;;) {
    if (TDataPassword* p = FindPassword(text)) return p;
    if (!RequestPassword()) RaiseTableError(ZEPRIM_NOTSUFFTABLERIGHTS, database, table);
  }
}

TDataPassword* TDataSession::PasswordForEarlierTable(const std::string& text,
                                                     const std::string& database,
                                                     const std::string& table) {
  while (!HasPassword(text)) {
    if (!RequestPassword()) RaiseTableError(ZEPRIM_NOTSUFFTABLERIGHTS, database, table);
  }
  return FindPassword(text);
}

}  // namespace zeprim
