// The engine component: the application-facing face of the one engine
// object of the process. Holds the engine-wide settings (checked,
// normalised and copied into the engine object, where the storage layer
// reads them), starts and stops the engine, keeps the list of session
// components and lets the application replace the built-in cipher and
// compression through events.
//
// One per process, reached through EngineComponent(); an application that
// wants a holder of its own makes a TEngineComponentHolder (at most two
// holders at a time). Settings and events are changed from the owner
// thread; the session list and the session-number set have their own locks.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "components/component.h"
#include "engine/base/data_engine.h"

namespace zeprim {

class TZEPRIMSession;

enum TEngineType { etClient, etServer };

// The events that replace built-in algorithms. Out-buffers (OutData,
// OutBuffer) are allocated with EngineAllocMem; the engine frees them.
using TCryptoInitEvent = std::function<void(TComponent* Sender, const uint8_t* Key, int32_t KeyLen,
                                            void*& OutData, int32_t& OutDataBytes)>;
using TEncryptBlockEvent =
    std::function<void(TComponent* Sender, void* Data, uint8_t* BlockBuffer)>;
using TDecryptBlockEvent =
    std::function<void(TComponent* Sender, void* Data, uint8_t* BlockBuffer)>;
using TCryptoResetEvent = std::function<void(TComponent* Sender, void* Data)>;
using TCompressEvent =
    std::function<void(TComponent* Sender, const void* InBuffer, uint32_t InBytes, uint8_t Level,
                       void*& OutBuffer, uint32_t& OutBytes)>;
using TDecompressEvent =
    std::function<void(TComponent* Sender, const void* InBuffer, uint32_t InBytes, void*& OutBuffer,
                       uint32_t& OutBytes)>;

class TZEPRIMEngine : public TComponent {
 public:
  ~TZEPRIMEngine() override;
  TZEPRIMEngine(const TZEPRIMEngine&) = delete;
  TZEPRIMEngine& operator=(const TZEPRIMEngine&) = delete;

  // ---- State ----
  bool GetActive() const { return active_; }
  // Starts or stops the engine (sessions are made inactive first on stop).
  void SetActive(bool value);
  std::string GetEngineVersion() const { return "4.22 Build 1"; }
  void SetEngineVersion(const std::string&) {}  // read-only; writing is ignored
  // True when the engine runs as a database server (EngineType etServer).
  bool IsServer() const { return GetEngine().IsServer; }

  // ---- Settings; the inactive-only ones fail with "Cannot perform this
  // operation when the engine is active" when changed on an active engine ----
  TEngineType GetEngineType() const { return GetEngine().IsServer ? etServer : etClient; }
  void SetEngineType(TEngineType value);
  std::string GetEngineSignature() const { return GetEngine().SignatureText(); }
  void SetEngineSignature(const std::string& value);
  bool GetLargeFileSupport() const { return GetEngine().LargeFileSupport; }
  void SetLargeFileSupport(bool value);
  std::string GetLockFileName() const { return lockFileName_; }
  void SetLockFileName(const std::string& value);

  int32_t GetMaxTableDataBufferSize() const { return GetEngine().MaxTableDataBufferSize; }
  void SetMaxTableDataBufferSize(int32_t value);  // at least 8192
  int32_t GetMaxTableDataBufferCount() const { return GetEngine().MaxTableDataBufferCount; }
  void SetMaxTableDataBufferCount(int32_t value);  // at least 16
  int32_t GetMaxTableIndexBufferSize() const { return GetEngine().MaxTableIndexBufferSize; }
  void SetMaxTableIndexBufferSize(int32_t value);  // at least 32768
  int32_t GetMaxTableIndexBufferCount() const { return GetEngine().MaxTableIndexBufferCount; }
  void SetMaxTableIndexBufferCount(int32_t value);  // at least 8
  int32_t GetMaxTableBlobBufferSize() const { return GetEngine().MaxTableBlobBufferSize; }
  void SetMaxTableBlobBufferSize(int32_t value);  // at least 8192
  int32_t GetMaxTableBlobBufferCount() const { return GetEngine().MaxTableBlobBufferCount; }
  void SetMaxTableBlobBufferCount(int32_t value);  // at least 32

  // Extensions: a text that does not start with "." gets one in front.
  std::string GetTableDataExtension() const { return GetEngine().TableDataExtension; }
  void SetTableDataExtension(const std::string& value);
  std::string GetTableIndexExtension() const { return GetEngine().TableIndexExtension; }
  void SetTableIndexExtension(const std::string& value);
  std::string GetTableBlobExtension() const { return GetEngine().TableBlobExtension; }
  void SetTableBlobExtension(const std::string& value);
  std::string GetTableDataBackupExtension() const { return GetEngine().TableDataBackupExtension; }
  void SetTableDataBackupExtension(const std::string& value);
  std::string GetTableIndexBackupExtension() const { return GetEngine().TableIndexBackupExtension; }
  void SetTableIndexBackupExtension(const std::string& value);
  std::string GetTableBlobBackupExtension() const { return GetEngine().TableBlobBackupExtension; }
  void SetTableBlobBackupExtension(const std::string& value);
  std::string GetTableDataUpgradeExtension() const { return GetEngine().TableDataUpgradeExtension; }
  void SetTableDataUpgradeExtension(const std::string& value);
  std::string GetTableIndexUpgradeExtension() const {
    return GetEngine().TableIndexUpgradeExtension;
  }
  void SetTableIndexUpgradeExtension(const std::string& value);
  std::string GetTableBlobUpgradeExtension() const { return GetEngine().TableBlobUpgradeExtension; }
  void SetTableBlobUpgradeExtension(const std::string& value);
  std::string GetTableDataTempExtension() const { return GetEngine().TableDataTempExtension; }
  void SetTableDataTempExtension(const std::string& value);
  std::string GetTableIndexTempExtension() const { return GetEngine().TableIndexTempExtension; }
  void SetTableIndexTempExtension(const std::string& value);
  std::string GetTableBlobTempExtension() const { return GetEngine().TableBlobTempExtension; }
  void SetTableBlobTempExtension(const std::string& value);

  bool GetCreateTempTablesInDatabase() const { return GetEngine().CreateTempTablesInDatabase; }
  void SetCreateTempTablesInDatabase(bool value);
  uint8_t GetTableFilterIndexThreshhold() const { return GetEngine().TableFilterIndexThreshhold; }
  void SetTableFilterIndexThreshhold(uint8_t value);  // above 100 is ignored
  uint16_t GetTableReadLockWaitTime() const { return GetEngine().TableReadLockWaitTime; }
  void SetTableReadLockWaitTime(uint16_t value);
  uint16_t GetTableReadLockRetryCount() const { return GetEngine().TableReadLockRetryCount; }
  void SetTableReadLockRetryCount(uint16_t value);
  uint16_t GetTableWriteLockWaitTime() const { return GetEngine().TableWriteLockWaitTime; }
  void SetTableWriteLockWaitTime(uint16_t value);
  uint16_t GetTableWriteLockRetryCount() const { return GetEngine().TableWriteLockRetryCount; }
  void SetTableWriteLockRetryCount(uint16_t value);
  uint16_t GetTableTransLockWaitTime() const { return GetEngine().TableTransLockWaitTime; }
  void SetTableTransLockWaitTime(uint16_t value);
  uint16_t GetTableTransLockRetryCount() const { return GetEngine().TableTransLockRetryCount; }
  void SetTableTransLockRetryCount(uint16_t value);
  uint16_t GetTableMaxReadLockCount() const { return GetEngine().TableMaxReadLockCount; }
  void SetTableMaxReadLockCount(uint16_t value);  // 0 is ignored
  // Memory one sort of index keys may hold (bytes, at least 64 KB); beyond
  // it sorted runs go to a temporary file. Read when a sort starts, so it
  // may change while the engine is active.
  uint64_t GetIndexSortMemory() const { return GetEngine().IndexSortMemory; }
  void SetIndexSortMemory(uint64_t value);
  // Seed pairs of the scrambler of earlier table versions.
  std::array<uint8_t, 2> GetLegacyHeaderSeeds() const { return GetEngine().LegacyHeaderSeeds; }
  void SetLegacyHeaderSeeds(std::array<uint8_t, 2> value);
  std::array<uint8_t, 2> GetLegacyDataSeeds() const { return GetEngine().LegacyDataSeeds; }
  void SetLegacyDataSeeds(std::array<uint8_t, 2> value);

  // Stored only (filters).
  bool FilterRecordCounts = true;
  // The database server's settings, handed to the engine object at start.
  TServerSettings Server;

  // ---- Events ----
  TNotifyEvent OnStartup;
  TNotifyEvent OnShutdown;
  // Assigning one registers an adapter with the engine object, which then
  // calls the event instead of its built-in algorithm; clearing it (an empty
  // function) brings the built-in algorithm back.
  const TCryptoInitEvent& GetOnCryptoInit() const { return onCryptoInit_; }
  void SetOnCryptoInit(TCryptoInitEvent event);
  const TEncryptBlockEvent& GetOnEncryptBlock() const { return onEncryptBlock_; }
  void SetOnEncryptBlock(TEncryptBlockEvent event);
  const TDecryptBlockEvent& GetOnDecryptBlock() const { return onDecryptBlock_; }
  void SetOnDecryptBlock(TDecryptBlockEvent event);
  const TCryptoResetEvent& GetOnCryptoReset() const { return onCryptoReset_; }
  void SetOnCryptoReset(TCryptoResetEvent event);
  const TCompressEvent& GetOnCompress() const { return onCompress_; }
  void SetOnCompress(TCompressEvent event);
  const TDecompressEvent& GetOnDecompress() const { return onDecompress_; }
  void SetOnDecompress(TDecompressEvent event);

  // ---- Loading: between BeginLoad and EndLoad every value is taken as it
  // comes and Active is only noted; EndLoad applies the noted Active ----
  void BeginLoad() { loading_ = true; }
  void EndLoad();
  bool Loading() const { return loading_; }

  // ---- Session components ----
  // Session components register themselves on creation.
  void AddSession(TZEPRIMSession* session);
  void RemoveSession(TZEPRIMSession* session);
  // Empty name: the default session ("Default"); others compare without
  // letter case.
  TZEPRIMSession* FindSession(const std::string& name);
  std::vector<TZEPRIMSession*> Sessions();

  // Numbers of automatically named sessions: the lowest free one is taken;
  // giving back a negative number does nothing.
  int32_t TakeSessionNumber();
  void ReturnSessionNumber(int32_t number);

 private:
  TZEPRIMEngine();
  friend struct TEngineComponentSlot;

  // Refuses a change on an active engine (unless loading).
  void CheckInactive() const;
  template <class T>
  void ChangeInactiveOnly(T& field, const T& value);
  void ChangeExtension(std::string& field, const std::string& value);

  bool active_ = false;
  bool loading_ = false;
  bool streamedActive_ = false;
  std::string lockFileName_ = "zeprim.lck";

  TCryptoInitEvent onCryptoInit_;
  TEncryptBlockEvent onEncryptBlock_;
  TDecryptBlockEvent onDecryptBlock_;
  TCryptoResetEvent onCryptoReset_;
  TCompressEvent onCompress_;
  TDecompressEvent onDecompress_;

  std::recursive_mutex sessionsLock_;
  std::vector<TZEPRIMSession*> sessions_;
  std::mutex numbersLock_;
  std::vector<bool> sessionNumbers_;
};

// The process's engine component, created on first use; the first call
// takes the holder of the component layer's initialisation.
TZEPRIMEngine& EngineComponent();
// Gives back the initialisation's holder (the component layer's
// finalisation); does nothing when it is not held.
void FinalizeEngineComponent();
// Counts one more holder of the component and hands it out; with two
// holders already, fails with "An engine component already exists".
TZEPRIMEngine& AcquireEngineComponent();
// Counts one holder less; the last one stops the engine, makes every
// session component inactive (session components stay with whoever made
// them), and frees the component and the engine object.
void ReleaseEngineComponent();
// Holders counted now (for tests and diagnostics).
int EngineComponentHolders();

// An engine component placed by the application: one holder for its life.
class TEngineComponentHolder {
 public:
  TEngineComponentHolder() : engine_(&AcquireEngineComponent()) {}
  ~TEngineComponentHolder() { ReleaseEngineComponent(); }
  TEngineComponentHolder(const TEngineComponentHolder&) = delete;
  TEngineComponentHolder& operator=(const TEngineComponentHolder&) = delete;
  TZEPRIMEngine& operator*() const { return *engine_; }
  TZEPRIMEngine* operator->() const { return engine_; }

 private:
  TZEPRIMEngine* engine_;
};

}  // namespace zeprim
