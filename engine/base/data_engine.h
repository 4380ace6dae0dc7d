// The engine object: one per process, reached through GetEngine(). Holds
// the engine-wide settings (mirrored from the engine component), the size
// limits and lock offsets derived at Start, access to the error state, the file
// registry, the engine sessions, table file naming and temporary names, the
// regional format settings per locale with the format lock, and the
// dispatch of encryption and compression to the built-in algorithms or the
// application's replacements.
//
// Any thread may use it. Settings change only while the engine is inactive
// (the engine component enforces that); the replaceable operations may be
// swapped at any time and are guarded by their own lock. Each list and the
// error context has its own re-entrant lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "engine/errors/error_state.h"
#include "platform/format_settings.h"
#include "support/cipher_operations.h"
#include "support/md5.h"

namespace zeprim {

class TFileRegistry;
class TDataSession;
class TDataLocaleList;

// Replaceable compression: InBuffer, InBytes, Level, out OutBuffer (engine
// memory, freed by the engine), out OutBytes.
using TCompressFunc = std::function<void(const void* InBuffer, uint32_t InBytes, uint8_t Level,
                                         void*& OutBuffer, uint32_t& OutBytes)>;
// InBuffer, InBytes, out OutBuffer (engine memory), out OutBytes.
using TDecompressFunc = std::function<void(const void* InBuffer, uint32_t InBytes, void*& OutBuffer,
                                           uint32_t& OutBytes)>;

// Server settings handed over at Start (the server itself is not built).
struct TServerSettings {
  std::string ServerName;
  std::string ServerDescription;
  std::string ServerMainAddress;
  int32_t ServerMainPort = 12005;
  int32_t ServerMainThreadCacheSize = 10;
  std::string ServerAdminAddress;
  int32_t ServerAdminPort = 12006;
  int32_t ServerAdminThreadCacheSize = 1;
  bool ServerEncryptedOnly = false;
  std::string ServerConfigFileName;
};

class TDataEngine {
 public:
  TDataEngine();
  ~TDataEngine();
  TDataEngine(const TDataEngine&) = delete;
  TDataEngine& operator=(const TDataEngine&) = delete;

  // ---- Settings (defaults as the engine component publishes them) ----
  bool IsServer = false;
  std::string LockFileName = "zeprim.lck";  // replaced by Start's argument
  std::string TableDataExtension = ".dat";
  std::string TableIndexExtension = ".idx";
  std::string TableBlobExtension = ".blb";
  std::string TableDataBackupExtension = ".dbk";
  std::string TableIndexBackupExtension = ".ibk";
  std::string TableBlobBackupExtension = ".bbk";
  std::string TableDataUpgradeExtension = ".dup";
  std::string TableIndexUpgradeExtension = ".iup";
  std::string TableBlobUpgradeExtension = ".bup";
  std::string TableDataTempExtension = ".dat";
  std::string TableIndexTempExtension = ".idx";
  std::string TableBlobTempExtension = ".blb";
  int32_t MaxTableDataBufferSize = 32768;
  int32_t MaxTableDataBufferCount = 8192;
  int32_t MaxTableIndexBufferSize = 65536;
  int32_t MaxTableIndexBufferCount = 8192;
  int32_t MaxTableBlobBufferSize = 32768;
  int32_t MaxTableBlobBufferCount = 8192;
  bool CreateTempTablesInDatabase = false;
  uint8_t TableFilterIndexThreshhold = 1;
  uint16_t TableReadLockWaitTime = 3;
  uint16_t TableReadLockRetryCount = 32768;
  uint16_t TableWriteLockWaitTime = 3;
  uint16_t TableWriteLockRetryCount = 32768;
  uint16_t TableTransLockWaitTime = 3;
  uint16_t TableTransLockRetryCount = 32768;
  uint16_t TableMaxReadLockCount = 100;
  bool LargeFileSupport = false;
  // Memory one sort of index keys (an index rebuild, a verification) may
  // hold; beyond it sorted runs go to a temporary file beside the table's
  // other temporaries. Read when a sort starts; at least 64 KB is used.
  uint64_t IndexSortMemory = uint64_t{64} << 20;
  // Seed pairs of the scrambler of earlier table versions: the header pair
  // and the data pair. A setting rather than a constant in the code.
  std::array<uint8_t, 2> LegacyHeaderSeeds = {0x37, 0xC8};
  std::array<uint8_t, 2> LegacyDataSeeds = {0x5E, 0xA3};

  // ---- State ----
  bool Active() const { return active_; }
  bool IsWin95() const { return isWin95_; }

  // ---- Limits and lock offsets (set by Start from LargeFileSupport; until
  // the first Start they hold the values without large-file support) ----
  static constexpr uint32_t LockRegionSize = 65535;
  static constexpr uint32_t LockTableSlots = 4096;
  static constexpr uint32_t SemaphoreSlots = 1024;
  uint64_t MaxFileSize() const { return maxFileSize_; }
  uint32_t MaxRecords() const { return maxRecords_; }
  uint64_t LockTop() const { return lockTop_; }
  uint64_t DirectoryRegion() const { return lockTop_ - LockRegionSize; }
  uint64_t TransactionBytes() const { return DirectoryRegion() - LockTableSlots; }
  // Start of the read/write lock region of table slot n.
  uint64_t TableRegionStart(uint32_t n) const {
    return TransactionBytes() - uint64_t{n} * LockRegionSize;
  }
  uint64_t RecordLockBase() const { return lockTop_; }
  uint64_t SemaphoreBase() const { return lockTop_ - maxRecords_; }

  // ---- Lifecycle ----
  void Start(const std::string& lockFileName, const TServerSettings& server = TServerSettings());
  void Stop();

  // ---- Signature ----
  const std::string& SignatureText() const { return signatureText_; }
  const TDigest& SignatureDigest() const { return signatureDigest_; }
  // Stores the text (at most 255 characters) and recomputes the digest.
  void SetSignature(const std::string& text);
  // True for the engine's digest or the digest of the built-in text.
  bool CheckSignature(const uint8_t* digest) const;
  bool CheckSignature(const TDigest& digest) const { return CheckSignature(digest.data()); }

  // ---- File names ----
  // Trims path; a data-file extension (any letter case) is replaced by
  // extension, otherwise extension is appended.
  std::string BuildFileName(const std::string& path, const std::string& extension) const;
  // The file-name part of name without a trailing data-file extension (any
  // letter case), cut to 60 characters.
  std::string StripTableName(const std::string& name) const;
  // A name in folder, prefixed with the calling thread's identifier, that no
  // registered (of the kind) or, for disk names, existing file has. Never
  // fails.
  std::string MakeTempFileName(const std::string& folder, const std::string& extension,
                               bool inMemory);
  // Folder for a table's temporary files: the in-memory store's "Temp"
  // folder for the in-memory database, the database folder when
  // CreateTempTablesInDatabase, else the session's private folder or, when
  // that is empty, the process's current folder. Ends with "/".
  std::string GetTempFolder(const std::string& databaseFolder, bool inMemoryDatabase,
                            const std::string& privateFolder) const;

  // ---- Regional format settings ----
  // Locale 0 is the built-in "ANSI Standard" locale; another locale comes
  // from the platform's locale data (its fallbacks when the system does not
  // know it).
  TLocaleSettings GetLocaleFormat(uint32_t localeId) const;
  TLocaleSettings SaveProcessFormat() const;
  void ApplyProcessFormat(const TLocaleSettings& settings);
  void LockFormat() { formatLock_.lock(); }
  void UnlockFormat() { formatLock_.unlock(); }
  std::recursive_mutex& FormatLock() { return formatLock_; }

  // ---- Sessions ----
  // Makes an engine session (constructed with args) owned by the engine.
  template <class TSession = TDataSession, class... Args>
  TSession* CreateSession(Args&&... args) {
    auto* s = new TSession(std::forward<Args>(args)...);
    AdoptSession(s, [](TDataSession* p) { delete static_cast<TSession*>(p); });
    return s;
  }
  // Removes a session made by CreateSession from the list and frees it.
  void FreeSession(TDataSession* session);
  std::vector<TDataSession*> Sessions();
  std::recursive_mutex& SessionListLock() { return sessionsLock_; }

  // ---- File registry and locale list ----
  TFileRegistry& Files() { return *files_; }
  TDataLocaleList& Locales() { return *locales_; }

  // ---- Errors ----
  // The process's error state (see error_state.h), cleared when the engine
  // object is freed.
  TEngineErrorState& ErrorState() { return EngineErrorState(); }
  // Set by the remote socket layer; cleared by the next raise.
  void SetPendingRemoteError(int32_t error);

  // ---- Cipher dispatch (replacements set by the engine component) ----
  void SetCryptoInit(TCryptoInitFunc f);
  void SetEncryptBlock(TCipherBlockFunc f);
  void SetDecryptBlock(TCipherBlockFunc f);
  void SetCryptoReset(TCryptoResetFunc f);
  bool HasCryptoInit() const;
  bool HasEncryptBlock() const;
  bool HasDecryptBlock() const;
  bool HasCryptoReset() const;
  // OutData is engine memory; the receiver frees it with EngineFreeMem when
  // OutDataBytes is above 0.
  void CryptoInit(const uint8_t* key, int32_t keyLen, void*& outData, int32_t& outDataBytes);
  void EncryptBlock(void* data, uint8_t* block);
  void DecryptBlock(void* data, uint8_t* block);
  void CryptoReset(void* data);
  // Whole 8-byte blocks in place, the tail left plain, then CryptoReset
  // (also when a block operation fails).
  void EncryptBuffer(void* state, uint8_t* buffer, size_t count);
  void DecryptBuffer(void* state, uint8_t* buffer, size_t count);

  // ---- Compression dispatch ----
  void SetCompress(TCompressFunc f);
  void SetDecompress(TDecompressFunc f);
  bool HasCompress() const;
  bool HasDecompress() const;
  // Any failure (also an exception of a replacement) raises 15001 / 15002.
  std::vector<uint8_t> Compress(std::span<const uint8_t> in, uint8_t level);
  std::vector<uint8_t> Decompress(std::span<const uint8_t> in);

 private:
  using TSessionDeleter = void (*)(TDataSession*);
  void AdoptSession(TDataSession* session, TSessionDeleter deleter);
  TCipherOperations CipherSnapshot() const;
  void SetLimits();

  bool active_ = false;
  bool isWin95_ = false;
  uint64_t maxFileSize_ = 0;
  uint32_t maxRecords_ = 0;
  uint64_t lockTop_ = 0;
  TServerSettings server_;

  std::string signatureText_;
  TDigest signatureDigest_{};
  TDigest builtInDigest_{};

  std::recursive_mutex formatLock_;

  std::recursive_mutex sessionsLock_;
  struct TOwnedSession {
    TDataSession* Session;
    TSessionDeleter Deleter;
  };
  std::vector<TOwnedSession> sessions_;

  std::unique_ptr<TFileRegistry> files_;
  std::unique_ptr<TDataLocaleList> locales_;

  mutable std::mutex hooksLock_;
  TCipherOperations cipher_;
  TCompressFunc compress_;
  TDecompressFunc decompress_;
};

// Converts texts in a locale's regional format for its lifetime: takes the
// engine's format lock, saves the process settings and applies the
// locale's; the destructor restores the saved settings and releases the
// lock, on every path. Use from one thread, on the stack.
class TLocaleFormatScope {
 public:
  TLocaleFormatScope(TDataEngine& engine, uint32_t localeId);
  ~TLocaleFormatScope();
  TLocaleFormatScope(const TLocaleFormatScope&) = delete;
  TLocaleFormatScope& operator=(const TLocaleFormatScope&) = delete;

 private:
  TDataEngine& engine_;
  std::unique_lock<std::recursive_mutex> lock_;
  TLocaleSettings saved_;
};

// The engine object of the process, created on first use.
TDataEngine& GetEngine();
// Frees the engine object (Stop first); the next GetEngine() makes a new
// one. Called when the last engine component holder goes.
void FreeEngine();

}  // namespace zeprim
