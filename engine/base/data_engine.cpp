// The engine object: settings, limits, names, format settings, the file
// registry, sessions and the dispatch of the replaceable cipher and
// compression operations.

#include "engine/base/data_engine.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "engine/base/file_registry.h"
#include "engine/errors/engine_error.h"
#include "platform/system_info.h"
#include "support/data_locale.h"
#include "support/engine_memory.h"
#include "support/file_names.h"
#include "support/scope_guard.h"
#include "support/signature.h"
#include "support/zcompression.h"

namespace zeprim {

namespace {

constexpr size_t kMaxShortString = 255;
constexpr size_t kMaxTableName = 60;

std::string Cut(const std::string& s, size_t n) { return s.size() > n ? s.substr(0, n) : s; }

bool EndsWithNoCase(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && SameText(s.substr(s.size() - tail.size()), tail);
}

// The extension of a name: from its last "." when no separator follows it.
size_t ExtensionStart(const std::string& name) {
  size_t dot = name.find_last_of('.');
  if (dot == std::string::npos) return std::string::npos;
  size_t sep = name.find_last_of("/\\");
  if (sep != std::string::npos && sep > dot) return std::string::npos;
  return dot;
}

// Prefix of the calling thread's temporary names: its identifier, which
// is distinct among the live threads of the system, at a fixed width so
// that prefix and counter never run into each other (1 + 23 against 12 + 3).
std::string TempNamePrefix() {
  char text[16];
  std::snprintf(text, sizeof text, "%010u", static_cast<unsigned>(CurrentThreadId()));
  return text;
}

}  // namespace

// ---------------------------------------------------------------------------
// Creation, start and stop

TDataEngine::TDataEngine()
    : files_(std::make_unique<TFileRegistry>()), locales_(std::make_unique<TDataLocaleList>(this)) {
  builtInDigest_ = DigestText(kDefaultSignatureText);
  SetSignature(std::string(kDefaultSignatureText));
  SetLimits();
  // Compressed copy streams go through the engine's own dispatch, so that a
  // replaced compression applies to them as well.
  files_->CompressChunk = [this](const uint8_t* data, size_t count, int level) {
    return Compress(std::span<const uint8_t>(data, count), static_cast<uint8_t>(level));
  };
  files_->DecompressChunk = [this](const uint8_t* data, size_t count) {
    return Decompress(std::span<const uint8_t>(data, count));
  };
  locales_->BuildLocaleList();
}

TDataEngine::~TDataEngine() {
  Stop();
  std::vector<TOwnedSession> sessions;
  {
    std::lock_guard<std::recursive_mutex> guard(sessionsLock_);
    sessions.swap(sessions_);
  }
  // Last created first: a later session may use what an earlier one made.
  for (auto it = sessions.rbegin(); it != sessions.rend(); ++it) it->Deleter(it->Session);
  locales_->ClearLocaleList();
  files_.reset();
  // The error state outlives the engine object; a new one starts clean, as
  // an engine object of its own would.
  ResetEngineErrorState();
}

void TDataEngine::SetLimits() {
  if (LargeFileSupport) {
    maxFileSize_ = 128000000000ULL;
    maxRecords_ = 1000000000U;
    lockTop_ = 9223372036854775807ULL;  // 2^63 - 1
  } else {
    maxFileSize_ = 4000000000ULL;
    maxRecords_ = 200000000U;
    lockTop_ = 4294967295ULL;  // 2^32 - 1
  }
}

void TDataEngine::Start(const std::string& lockFileName, const TServerSettings& server) {
  // Lock slots are drawn from the process's random generator (lock manager).
  std::srand(static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count() ^
                                   std::chrono::system_clock::now().time_since_epoch().count()));
  // Case mapping never needs a copy here: no platform reports itself as a
  // 4.0 consumer release.
  isWin95_ = false;
  LockFileName = Cut(lockFileName, kMaxShortString);
  SetLimits();
  // Custom SQL functions and the database server belong to parts of the
  // system that this build leaves out; their settings are kept.
  server_ = server;
  active_ = true;
}

void TDataEngine::Stop() {
  // Custom functions and the server are not built (see Start).
  if (files_) files_->FreeAll();
  active_ = false;
}

// ---------------------------------------------------------------------------
// Signature

void TDataEngine::SetSignature(const std::string& text) {
  signatureText_ = Cut(text, kMaxShortString);
  signatureDigest_ = DigestText(signatureText_);
}

bool TDataEngine::CheckSignature(const uint8_t* digest) const {
  if (digest == nullptr) return false;
  return std::equal(signatureDigest_.begin(), signatureDigest_.end(), digest) ||
         std::equal(builtInDigest_.begin(), builtInDigest_.end(), digest);
}

// ---------------------------------------------------------------------------
// File names

std::string TDataEngine::BuildFileName(const std::string& path,
                                       const std::string& extension) const {
  std::string name = TrimBlanks(path);
  size_t ext = ExtensionStart(name);
  if (ext != std::string::npos && SameText(name.substr(ext), TableDataExtension)) name.erase(ext);
  return name + extension;
}

std::string TDataEngine::StripTableName(const std::string& name) const {
  std::string n = TrimBlanks(name);
  size_t sep = n.find_last_of("/\\");
  if (sep != std::string::npos) n.erase(0, sep + 1);
  // The extension's text after its dot, so that ".dat" and "dat" both work.
  std::string ext = TableDataExtension;
  if (!ext.empty() && ext[0] == '.') ext.erase(0, 1);
  if (!ext.empty() && n.size() > ext.size() && EndsWithNoCase(n, "." + ext))
    n.erase(n.size() - ext.size() - 1);
  return Cut(n, kMaxTableName);
}

std::string TDataEngine::MakeTempFileName(const std::string& folder, const std::string& extension,
                                          bool inMemory) {
  std::string base = folder;
  if (base.empty() || (base.back() != '/' && base.back() != '\\')) base += '/';
  base += TempNamePrefix();
  for (uint64_t n = 0;; ++n) {
    std::string candidate = base + std::to_string(n) + extension;
    std::lock_guard<std::recursive_mutex> guard(files_->ListLock(inMemory));
    if (!files_->FileExists(candidate, inMemory)) return candidate;
  }
}

std::string TDataEngine::GetTempFolder(const std::string& databaseFolder, bool inMemoryDatabase,
                                       const std::string& privateFolder) const {
  if (inMemoryDatabase) return "Temp/";
  if (CreateTempTablesInDatabase) return IncludeTrailingSlash(databaseFolder);
  if (!TrimBlanks(privateFolder).empty()) return IncludeTrailingSlash(TrimBlanks(privateFolder));
  std::error_code ec;
  std::string current = std::filesystem::current_path(ec).string();
  return IncludeTrailingSlash(current);
}

// ---------------------------------------------------------------------------
// Regional format settings

TLocaleSettings TDataEngine::GetLocaleFormat(uint32_t localeId) const {
  if (localeId == 0) return AnsiStandardFormatSettings();
  TLocaleSettings settings;
  // A locale the system does not know leaves the fallbacks in settings.
  LocaleFormatSettings(localeId, settings);
  return settings;
}

TLocaleSettings TDataEngine::SaveProcessFormat() const { return CurrentFormatSettings(); }

void TDataEngine::ApplyProcessFormat(const TLocaleSettings& settings) {
  SetCurrentFormatSettings(settings);
}

TLocaleFormatScope::TLocaleFormatScope(TDataEngine& engine, uint32_t localeId)
    : engine_(engine), lock_(engine.FormatLock()) {
  TLocaleSettings wanted = engine_.GetLocaleFormat(localeId);
  saved_ = engine_.SaveProcessFormat();
  engine_.ApplyProcessFormat(wanted);
}

TLocaleFormatScope::~TLocaleFormatScope() { engine_.ApplyProcessFormat(saved_); }

// ---------------------------------------------------------------------------
// Sessions

void TDataEngine::AdoptSession(TDataSession* session, TSessionDeleter deleter) {
  std::lock_guard<std::recursive_mutex> guard(sessionsLock_);
  sessions_.push_back({session, deleter});
}

void TDataEngine::FreeSession(TDataSession* session) {
  TOwnedSession found{nullptr, nullptr};
  {
    std::lock_guard<std::recursive_mutex> guard(sessionsLock_);
    auto it = std::find_if(sessions_.begin(), sessions_.end(),
                           [&](const TOwnedSession& s) { return s.Session == session; });
    if (it == sessions_.end()) return;
    found = *it;
    sessions_.erase(it);
  }
  found.Deleter(found.Session);
}

std::vector<TDataSession*> TDataEngine::Sessions() {
  std::lock_guard<std::recursive_mutex> guard(sessionsLock_);
  std::vector<TDataSession*> out;
  for (const auto& s : sessions_) out.push_back(s.Session);
  return out;
}

// ---------------------------------------------------------------------------
// Errors

void TDataEngine::SetPendingRemoteError(int32_t error) {
  TEngineErrorState& state = EngineErrorState();
  std::lock_guard<std::recursive_mutex> guard(state.Lock);
  state.PendingRemoteError = error;
}

// ---------------------------------------------------------------------------
// Cipher dispatch

void TDataEngine::SetCryptoInit(TCryptoInitFunc f) {
  std::lock_guard<std::mutex> guard(hooksLock_);
  cipher_.CryptoInit = std::move(f);
}
void TDataEngine::SetEncryptBlock(TCipherBlockFunc f) {
  std::lock_guard<std::mutex> guard(hooksLock_);
  cipher_.EncryptBlock = std::move(f);
}
void TDataEngine::SetDecryptBlock(TCipherBlockFunc f) {
  std::lock_guard<std::mutex> guard(hooksLock_);
  cipher_.DecryptBlock = std::move(f);
}
void TDataEngine::SetCryptoReset(TCryptoResetFunc f) {
  std::lock_guard<std::mutex> guard(hooksLock_);
  cipher_.CryptoReset = std::move(f);
}
bool TDataEngine::HasCryptoInit() const {
  std::lock_guard<std::mutex> guard(hooksLock_);
  return static_cast<bool>(cipher_.CryptoInit);
}
bool TDataEngine::HasEncryptBlock() const {
  std::lock_guard<std::mutex> guard(hooksLock_);
  return static_cast<bool>(cipher_.EncryptBlock);
}
bool TDataEngine::HasDecryptBlock() const {
  std::lock_guard<std::mutex> guard(hooksLock_);
  return static_cast<bool>(cipher_.DecryptBlock);
}
bool TDataEngine::HasCryptoReset() const {
  std::lock_guard<std::mutex> guard(hooksLock_);
  return static_cast<bool>(cipher_.CryptoReset);
}

// A copy, so that a replacement swapped by another thread never changes
// under a running buffer operation.
TCipherOperations TDataEngine::CipherSnapshot() const {
  std::lock_guard<std::mutex> guard(hooksLock_);
  return cipher_;
}

void TDataEngine::CryptoInit(const uint8_t* key, int32_t keyLen, void*& outData,
                             int32_t& outDataBytes) {
  zeprim::CryptoInit(CipherSnapshot(), key, keyLen, outData, outDataBytes);
}
void TDataEngine::EncryptBlock(void* data, uint8_t* block) {
  zeprim::EncryptBlock(CipherSnapshot(), data, block);
}
void TDataEngine::DecryptBlock(void* data, uint8_t* block) {
  zeprim::DecryptBlock(CipherSnapshot(), data, block);
}
void TDataEngine::CryptoReset(void* data) { zeprim::CryptoReset(CipherSnapshot(), data); }
void TDataEngine::EncryptBuffer(void* state, uint8_t* buffer, size_t count) {
  zeprim::EncryptBuffer(CipherSnapshot(), state, buffer, count);
}
void TDataEngine::DecryptBuffer(void* state, uint8_t* buffer, size_t count) {
  zeprim::DecryptBuffer(CipherSnapshot(), state, buffer, count);
}

// ---------------------------------------------------------------------------
// Compression dispatch

void TDataEngine::SetCompress(TCompressFunc f) {
  std::lock_guard<std::mutex> guard(hooksLock_);
  compress_ = std::move(f);
}
void TDataEngine::SetDecompress(TDecompressFunc f) {
  std::lock_guard<std::mutex> guard(hooksLock_);
  decompress_ = std::move(f);
}
bool TDataEngine::HasCompress() const {
  std::lock_guard<std::mutex> guard(hooksLock_);
  return static_cast<bool>(compress_);
}
bool TDataEngine::HasDecompress() const {
  std::lock_guard<std::mutex> guard(hooksLock_);
  return static_cast<bool>(decompress_);
}

namespace {

// Lengths cross the operations as 32-bit numbers (signed for zlib).
void CheckLength(size_t bytes) {
  if (bytes > static_cast<size_t>(INT32_MAX)) throw std::length_error("buffer too large");
}

// Runs one compression operation and copies its engine-memory result out;
// the block is freed on every path.
template <class Run>
std::vector<uint8_t> RunCompression(Run run) {
  void* out = nullptr;
  uint32_t outBytes = 0;
  // A failed operation may still have left a block behind.
  TScopeGuard freeOut([&] { EngineFreeMem(out); });
  run(out, outBytes);
  freeOut.Dismiss();
  TEngineMemPtr owner(static_cast<uint8_t*>(out));
  if (outBytes > 0 && out == nullptr) throw std::runtime_error("no output buffer");
  const uint8_t* p = static_cast<const uint8_t*>(out);
  return std::vector<uint8_t>(p, p + outBytes);
}

void BuiltInCompress(std::span<const uint8_t> in, uint8_t level, void*& out, uint32_t& outBytes) {
  CheckLength(in.size());
  int32_t n = 0;
  ZCompress(in.data(), static_cast<int32_t>(in.size()), level, out, n);
  outBytes = static_cast<uint32_t>(n);
}

void BuiltInDecompress(std::span<const uint8_t> in, void*& out, uint32_t& outBytes) {
  CheckLength(in.size());
  int32_t n = 0;
  ZDecompress(in.data(), static_cast<int32_t>(in.size()), out, n);
  outBytes = static_cast<uint32_t>(n);
}

}  // namespace

std::vector<uint8_t> TDataEngine::Compress(std::span<const uint8_t> in, uint8_t level) {
  TCompressFunc replacement;
  {
    std::lock_guard<std::mutex> guard(hooksLock_);
    replacement = compress_;
  }
  try {
    return RunCompression([&](void*& out, uint32_t& outBytes) {
      if (replacement) {
        CheckLength(in.size());
        replacement(in.data(), static_cast<uint32_t>(in.size()), level, out, outBytes);
      } else
        BuiltInCompress(in, level, out, outBytes);
    });
  } catch (...) {
    // Whatever failed, callers see one engine error; the cause is not kept.
  }
  RaiseEngineError(ZEPRIM_COMPRESS);
}

std::vector<uint8_t> TDataEngine::Decompress(std::span<const uint8_t> in) {
  TDecompressFunc replacement;
  {
    std::lock_guard<std::mutex> guard(hooksLock_);
    replacement = decompress_;
  }
  try {
    return RunCompression([&](void*& out, uint32_t& outBytes) {
      if (replacement) {
        CheckLength(in.size());
        replacement(in.data(), static_cast<uint32_t>(in.size()), out, outBytes);
      } else
        BuiltInDecompress(in, out, outBytes);
    });
  } catch (...) {
    // Whatever failed, callers see one engine error; the cause is not kept.
  }
  RaiseEngineError(ZEPRIM_UNCOMPRESS);
}

// ---------------------------------------------------------------------------
// The process's engine object

namespace {

std::mutex& EngineCreationLock() {
  static std::mutex lock;
  return lock;
}
// Deliberately not a static object: it must outlive every other static that
// might still raise an error while the process ends.
std::atomic<TDataEngine*> gEngine{nullptr};

}  // namespace

TDataEngine& GetEngine() {
  TDataEngine* e = gEngine.load(std::memory_order_acquire);
  if (e != nullptr) return *e;
  std::lock_guard<std::mutex> guard(EngineCreationLock());
  e = gEngine.load(std::memory_order_relaxed);
  if (e == nullptr) {
    e = new TDataEngine();
    gEngine.store(e, std::memory_order_release);
  }
  return *e;
}

void FreeEngine() {
  std::unique_ptr<TDataEngine> e;
  {
    std::lock_guard<std::mutex> guard(EngineCreationLock());
    e.reset(gEngine.exchange(nullptr));
  }
}

}  // namespace zeprim
