// The engine component: settings with their checks, start and stop, the
// session components, the replaceable-algorithm events and the holder count.

#include "components/zeprim_engine.h"

#include <algorithm>

#include "components/data_set.h"
#include "components/zeprim_session.h"
#include "support/file_names.h"

namespace zeprim {

namespace {

// Extensions and the engine signature are cut to this length.
constexpr size_t kMaxShortString = 255;
// The name FindSession looks for when it is given a blank name.
constexpr const char* kDefaultSessionName = "Default";

}  // namespace

// The one component of the process and its holders, guarded by one lock.
struct TEngineComponentSlot {
  // A function-local static, so the lock exists before its first use. It is recursive so that
  // re-entry from the same thread while a component is being stopped does not deadlock.
  static std::recursive_mutex& Lock() {
    static std::recursive_mutex lock;
    return lock;
  }
  // Created on first use and shared by all holders.
  static TZEPRIMEngine* component;
  // Counts the holds: at most one from EngineComponent and the rest from AcquireEngineComponent.
  static int holders;
  // Whether EngineComponent has already counted its one hold.
  static bool initHolder;

  // Creates the component only if none exists; it never changes the holder count.
  static TZEPRIMEngine& Create() {
    if (component == nullptr) component = new TZEPRIMEngine();
    return *component;
  }

  // The last holder is going: stop while the component is still reachable
  // (sessions being made inactive may look it up), then free everything.
  static void StopBeforeLastRelease() {
    if (component == nullptr) return;
    try {
      component->SetActive(false);
    } catch (...) {
      // The component goes anyway; the engine object's own teardown below
      // still closes every file.
    }
  }
  // The slot is cleared before delete, so anything looking for the component during its
  // destruction finds none. The engine object is freed last.
  static void Destroy() {
    TZEPRIMEngine* c = component;
    component = nullptr;
    initHolder = false;
    delete c;
    FreeEngine();
  }
};

TZEPRIMEngine* TEngineComponentSlot::component = nullptr;
int TEngineComponentSlot::holders = 0;
bool TEngineComponentSlot::initHolder = false;

// Only the first call counts a hold; later calls just return the component, so it takes one
// FinalizeEngineComponent to undo them all.
TZEPRIMEngine& EngineComponent() {
  std::lock_guard<std::recursive_mutex> guard(TEngineComponentSlot::Lock());
  if (!TEngineComponentSlot::initHolder) {
    TEngineComponentSlot::initHolder = true;
    ++TEngineComponentSlot::holders;
  }
  return TEngineComponentSlot::Create();
}

// Gives back only the hold taken by EngineComponent. If it was the last one, the component is
// stopped and then destroyed; the count is clamped at zero.
void FinalizeEngineComponent() {
  std::lock_guard<std::recursive_mutex> guard(TEngineComponentSlot::Lock());
  if (!TEngineComponentSlot::initHolder) return;
  if (TEngineComponentSlot::holders == 1) TEngineComponentSlot::StopBeforeLastRelease();
  TEngineComponentSlot::initHolder = false;
  if (--TEngineComponentSlot::holders <= 0) {
    TEngineComponentSlot::holders = 0;
    TEngineComponentSlot::Destroy();
  }
}

// Two holds are the limit: with the EngineComponent hold and one acquired hold, another call
// reaches DatabaseError with SEngineExists before counting.
TZEPRIMEngine& AcquireEngineComponent() {
  std::lock_guard<std::recursive_mutex> guard(TEngineComponentSlot::Lock());
  if (TEngineComponentSlot::holders >= 2) DatabaseError(SEngineExists);
  ++TEngineComponentSlot::holders;
  return TEngineComponentSlot::Create();
}

// Does nothing when nobody holds the component. The last release stops the component, then
// destroys it.
void ReleaseEngineComponent() {
  std::lock_guard<std::recursive_mutex> guard(TEngineComponentSlot::Lock());
  if (TEngineComponentSlot::holders <= 0) return;
  if (TEngineComponentSlot::holders == 1) TEngineComponentSlot::StopBeforeLastRelease();
  if (--TEngineComponentSlot::holders == 0) TEngineComponentSlot::Destroy();
}

// Read under the same lock that guards every change to the count.
int EngineComponentHolders() {
  std::lock_guard<std::recursive_mutex> guard(TEngineComponentSlot::Lock());
  return TEngineComponentSlot::holders;
}

// ---------------------------------------------------------------------------

TZEPRIMEngine::TZEPRIMEngine() {
  Name = "Engine";
  // The engine object comes into being with the component; an engine
  // object made earlier (through GetEngine) keeps its values.
  GetEngine();
}

// Only adapters this component installed are reset; algorithms set in the engine by other means
// are left alone.
TZEPRIMEngine::~TZEPRIMEngine() {
  // Adapters point at this component; the built-in algorithms return.
  TDataEngine& engine = GetEngine();
  if (onCryptoInit_) engine.SetCryptoInit(nullptr);
  if (onEncryptBlock_) engine.SetEncryptBlock(nullptr);
  if (onDecryptBlock_) engine.SetDecryptBlock(nullptr);
  if (onCryptoReset_) engine.SetCryptoReset(nullptr);
  if (onCompress_) engine.SetCompress(nullptr);
  if (onDecompress_) engine.SetDecompress(nullptr);
}

// ---- Start and stop ----

void TZEPRIMEngine::SetActive(bool value) {
  // While loading, the value is only remembered; EndLoad applies it once every other setting has
  // been read.
  if (loading_) {
    streamedActive_ = value;
    return;
  }
  // Returning early when nothing changes makes OnStartup and OnShutdown fire once per change of
  // state. If Start throws, active_ stays false.
  if (value == active_) return;
  if (value) {
    if (OnStartup) OnStartup(this);
    GetEngine().Start(lockFileName_, Server);
    active_ = true;
  } else {
    // Last registered first: a later session may depend on an earlier one.
    std::vector<TZEPRIMSession*> sessions = Sessions();
    for (auto it = sessions.rbegin(); it != sessions.rend(); ++it) (*it)->SetActive(false);
    GetEngine().Stop();
    active_ = false;
    // OnShutdown runs only after the engine has stopped.
    if (OnShutdown) OnShutdown(this);
  }
}

void TZEPRIMEngine::EndLoad() {
  loading_ = false;
  // Raised to the caller: there is no design mode to show it in instead.
  SetActive(streamedActive_);
}

// ---- Settings ----

void TZEPRIMEngine::CheckInactive() const {
  // Settings change only while inactive, except during loading, when every value is taken as
  // streamed.
  if (active_ && !loading_) DatabaseError(SEngineActive);
}

template <class T>
void TZEPRIMEngine::ChangeInactiveOnly(T& field, const T& value) {
  // Setting the current value again is allowed even while active.
  if (field == value) return;
  CheckInactive();
  field = value;
}

void TZEPRIMEngine::ChangeExtension(std::string& field, const std::string& value) {
  // Outside loading, a leading dot is added when missing, so "dat" becomes ".dat"; the length is
  // cut after the dot is added.
  std::string ext = value;
  if (!loading_ && (ext.empty() || ext[0] != '.')) ext.insert(0, ".");
  if (ext.size() > kMaxShortString) ext.resize(kMaxShortString);
  ChangeInactiveOnly(field, ext);
}

void TZEPRIMEngine::SetEngineType(TEngineType value) {
  // The engine type is stored only as the engine's IsServer flag.
  ChangeInactiveOnly(GetEngine().IsServer, value == etServer);
}

void TZEPRIMEngine::SetEngineSignature(const std::string& value) {
  // The value is cut first and then compared with the current signature, so an unchanged value
  // passes even while active.
  std::string text = value.size() > kMaxShortString ? value.substr(0, kMaxShortString) : value;
  if (text == GetEngine().SignatureText()) return;
  CheckInactive();
  GetEngine().SetSignature(text);
}

void TZEPRIMEngine::SetLargeFileSupport(bool value) {
  ChangeInactiveOnly(GetEngine().LargeFileSupport, value);
}

void TZEPRIMEngine::SetLockFileName(const std::string& value) {
  ChangeInactiveOnly(lockFileName_, value);
}

namespace {
// The minimum applies only outside loading; for example, a data buffer size of 4096 becomes 8192,
// while loading stores 4096 as given.
int32_t AtLeast(int32_t value, int32_t minimum, bool loading) {
  return loading ? value : std::max(value, minimum);
}
}  // namespace

void TZEPRIMEngine::SetMaxTableDataBufferSize(int32_t value) {
  ChangeInactiveOnly(GetEngine().MaxTableDataBufferSize, AtLeast(value, 8192, loading_));
}
void TZEPRIMEngine::SetMaxTableDataBufferCount(int32_t value) {
  ChangeInactiveOnly(GetEngine().MaxTableDataBufferCount, AtLeast(value, 16, loading_));
}
void TZEPRIMEngine::SetMaxTableIndexBufferSize(int32_t value) {
  ChangeInactiveOnly(GetEngine().MaxTableIndexBufferSize, AtLeast(value, 32768, loading_));
}
void TZEPRIMEngine::SetMaxTableIndexBufferCount(int32_t value) {
  ChangeInactiveOnly(GetEngine().MaxTableIndexBufferCount, AtLeast(value, 8, loading_));
}
void TZEPRIMEngine::SetMaxTableBlobBufferSize(int32_t value) {
  ChangeInactiveOnly(GetEngine().MaxTableBlobBufferSize, AtLeast(value, 8192, loading_));
}
void TZEPRIMEngine::SetMaxTableBlobBufferCount(int32_t value) {
  ChangeInactiveOnly(GetEngine().MaxTableBlobBufferCount, AtLeast(value, 32, loading_));
}

void TZEPRIMEngine::SetTableDataExtension(const std::string& value) {
  ChangeExtension(GetEngine().TableDataExtension, value);
}
void TZEPRIMEngine::SetTableIndexExtension(const std::string& value) {
  ChangeExtension(GetEngine().TableIndexExtension, value);
}
void TZEPRIMEngine::SetTableBlobExtension(const std::string& value) {
  ChangeExtension(GetEngine().TableBlobExtension, value);
}
void TZEPRIMEngine::SetTableDataBackupExtension(const std::string& value) {
  ChangeExtension(GetEngine().TableDataBackupExtension, value);
}
void TZEPRIMEngine::SetTableIndexBackupExtension(const std::string& value) {
  ChangeExtension(GetEngine().TableIndexBackupExtension, value);
}
void TZEPRIMEngine::SetTableBlobBackupExtension(const std::string& value) {
  ChangeExtension(GetEngine().TableBlobBackupExtension, value);
}
void TZEPRIMEngine::SetTableDataUpgradeExtension(const std::string& value) {
  ChangeExtension(GetEngine().TableDataUpgradeExtension, value);
}
void TZEPRIMEngine::SetTableIndexUpgradeExtension(const std::string& value) {
  ChangeExtension(GetEngine().TableIndexUpgradeExtension, value);
}
void TZEPRIMEngine::SetTableBlobUpgradeExtension(const std::string& value) {
  ChangeExtension(GetEngine().TableBlobUpgradeExtension, value);
}
void TZEPRIMEngine::SetTableDataTempExtension(const std::string& value) {
  ChangeExtension(GetEngine().TableDataTempExtension, value);
}
void TZEPRIMEngine::SetTableIndexTempExtension(const std::string& value) {
  ChangeExtension(GetEngine().TableIndexTempExtension, value);
}
void TZEPRIMEngine::SetTableBlobTempExtension(const std::string& value) {
  ChangeExtension(GetEngine().TableBlobTempExtension, value);
}

void TZEPRIMEngine::SetIndexSortMemory(uint64_t value) {
  // Floor of 64 << 10 = 65536 bytes outside loading. There is no CheckInactive call, so this
  // setting can change while the engine is active.
  GetEngine().IndexSortMemory = loading_ ? value : std::max<uint64_t>(value, uint64_t{64} << 10);
}

void TZEPRIMEngine::SetCreateTempTablesInDatabase(bool value) {
  ChangeInactiveOnly(GetEngine().CreateTempTablesInDatabase, value);
}

void TZEPRIMEngine::SetTableFilterIndexThreshhold(uint8_t value) {
  // Loading passes any value through.
  if (value > 100 && !loading_) return;  // a percentage; anything else is ignored
  ChangeInactiveOnly(GetEngine().TableFilterIndexThreshhold, value);
}

void TZEPRIMEngine::SetTableReadLockWaitTime(uint16_t value) {
  ChangeInactiveOnly(GetEngine().TableReadLockWaitTime, value);
}
void TZEPRIMEngine::SetTableReadLockRetryCount(uint16_t value) {
  ChangeInactiveOnly(GetEngine().TableReadLockRetryCount, value);
}
void TZEPRIMEngine::SetTableWriteLockWaitTime(uint16_t value) {
  ChangeInactiveOnly(GetEngine().TableWriteLockWaitTime, value);
}
void TZEPRIMEngine::SetTableWriteLockRetryCount(uint16_t value) {
  ChangeInactiveOnly(GetEngine().TableWriteLockRetryCount, value);
}
void TZEPRIMEngine::SetTableTransLockWaitTime(uint16_t value) {
  ChangeInactiveOnly(GetEngine().TableTransLockWaitTime, value);
}
void TZEPRIMEngine::SetTableTransLockRetryCount(uint16_t value) {
  ChangeInactiveOnly(GetEngine().TableTransLockRetryCount, value);
}

void TZEPRIMEngine::SetTableMaxReadLockCount(uint16_t value) {
  // Zero is ignored outside loading, which keeps the previous count.
  if (value == 0 && !loading_) return;
  ChangeInactiveOnly(GetEngine().TableMaxReadLockCount, value);
}

void TZEPRIMEngine::SetLegacyHeaderSeeds(std::array<uint8_t, 2> value) {
  ChangeInactiveOnly(GetEngine().LegacyHeaderSeeds, value);
}
void TZEPRIMEngine::SetLegacyDataSeeds(std::array<uint8_t, 2> value) {
  ChangeInactiveOnly(GetEngine().LegacyDataSeeds, value);
}

// ---- Replaceable algorithms: each event captured by value in its adapter,
// so that the engine never calls an event that has since been replaced ----

void TZEPRIMEngine::SetOnCryptoInit(TCryptoInitEvent event) {
  // Every On* setter follows the same pattern: store the event, clear the engine hook if it is
  // empty, otherwise install an adapter that calls a copy of the event with this as the sender.
  onCryptoInit_ = std::move(event);
  if (!onCryptoInit_) return GetEngine().SetCryptoInit(nullptr);
  GetEngine().SetCryptoInit([this, e = onCryptoInit_](const uint8_t* key, int32_t keyLen,
                                                      void*& outData, int32_t& outDataBytes) {
    e(this, key, keyLen, outData, outDataBytes);
  });
}

void TZEPRIMEngine::SetOnEncryptBlock(TEncryptBlockEvent event) {
  onEncryptBlock_ = std::move(event);
  if (!onEncryptBlock_) return GetEngine().SetEncryptBlock(nullptr);
  GetEngine().SetEncryptBlock(
      [this, e = onEncryptBlock_](void* data, uint8_t* block) { e(this, data, block); });
}

void TZEPRIMEngine::SetOnDecryptBlock(TDecryptBlockEvent event) {
  onDecryptBlock_ = std::move(event);
  if (!onDecryptBlock_) return GetEngine().SetDecryptBlock(nullptr);
  GetEngine().SetDecryptBlock(
      [this, e = onDecryptBlock_](void* data, uint8_t* block) { e(this, data, block); });
}

void TZEPRIMEngine::SetOnCryptoReset(TCryptoResetEvent event) {
  onCryptoReset_ = std::move(event);
  if (!onCryptoReset_) return GetEngine().SetCryptoReset(nullptr);
  GetEngine().SetCryptoReset([this, e = onCryptoReset_](void* data) { e(this, data); });
}

void TZEPRIMEngine::SetOnCompress(TCompressEvent event) {
  onCompress_ = std::move(event);
  if (!onCompress_) return GetEngine().SetCompress(nullptr);
  GetEngine().SetCompress(
      [this, e = onCompress_](const void* in, uint32_t inBytes, uint8_t level, void*& out,
                              uint32_t& outBytes) { e(this, in, inBytes, level, out, outBytes); });
}

void TZEPRIMEngine::SetOnDecompress(TDecompressEvent event) {
  onDecompress_ = std::move(event);
  if (!onDecompress_) return GetEngine().SetDecompress(nullptr);
  GetEngine().SetDecompress(
      [this, e = onDecompress_](const void* in, uint32_t inBytes, void*& out, uint32_t& outBytes) {
        e(this, in, inBytes, out, outBytes);
      });
}

// ---- Session components ----

void TZEPRIMEngine::AddSession(TZEPRIMSession* session) {
  // Registering the same session twice keeps a single entry.
  std::lock_guard<std::recursive_mutex> guard(sessionsLock_);
  if (std::find(sessions_.begin(), sessions_.end(), session) == sessions_.end())
    sessions_.push_back(session);
}

void TZEPRIMEngine::RemoveSession(TZEPRIMSession* session) {
  std::lock_guard<std::recursive_mutex> guard(sessionsLock_);
  // Removes every entry for the session; removing one that is not registered does nothing.
  sessions_.erase(std::remove(sessions_.begin(), sessions_.end(), session), sessions_.end());
}

TZEPRIMSession* TZEPRIMEngine::FindSession(const std::string& name) {
  // Surrounding blanks are trimmed and case is ignored on both sides; a blank name means the
  // default session.
  std::string wanted = TrimBlanks(name);
  if (wanted.empty()) wanted = kDefaultSessionName;
  std::lock_guard<std::recursive_mutex> guard(sessionsLock_);
  for (TZEPRIMSession* s : sessions_)
    if (SameText(TrimBlanks(s->GetSessionName()), wanted)) return s;
  return nullptr;
}

std::vector<TZEPRIMSession*> TZEPRIMEngine::Sessions() {
  std::lock_guard<std::recursive_mutex> guard(sessionsLock_);
  return sessions_;
}

// Hands out the lowest free number under its own mutex: with slots {taken, free, taken} it returns
// 1, and when every slot is taken it appends one and returns the old size.
int32_t TZEPRIMEngine::TakeSessionNumber() {
  std::lock_guard<std::mutex> guard(numbersLock_);
  auto it = std::find(sessionNumbers_.begin(), sessionNumbers_.end(), false);
  size_t n = static_cast<size_t>(it - sessionNumbers_.begin());
  if (it == sessionNumbers_.end())
    sessionNumbers_.push_back(true);
  else
    *it = true;
  return static_cast<int32_t>(n);
}

void TZEPRIMEngine::ReturnSessionNumber(int32_t number) {
  // Negative or never-issued numbers are ignored; a returned number is handed out again by the
  // next TakeSessionNumber.
  if (number < 0) return;
  std::lock_guard<std::mutex> guard(numbersLock_);
  if (static_cast<size_t>(number) < sessionNumbers_.size()) sessionNumbers_[number] = false;
}

}  // namespace zeprim
