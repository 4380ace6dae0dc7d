/*
 * Keeps a database's lock file: a list of table names, whose positions number each table's lock
 * entry, behind a change counter, plus byte-range locks on that file for the database,
 * transactions and commits. Prepare creates or opens the file, retrying a few times, and sets
 * LockingOff when no writable file is to be had; every lock primitive then succeeds without
 * touching the file. Readers of the list take one randomly placed byte of the directory region,
 * while the write lock takes the region as a whole. GetTableLocks adds a name under the write lock
 * and rewrites the list with the next counter value.
 */
#include "engine/core/data_directory_locks.h"

#include <climits>
#include <cstdlib>

#include "engine/base/data_engine.h"
#include "engine/core/data_directory.h"
#include "engine/errors/engine_error.h"
#include "engine/storage/file_lock_guard.h"
#include "platform/system_info.h"
#include "support/byte_order.h"
#include "support/file_names.h"
#include "support/scope_guard.h"

namespace zeprim {

namespace {

// The longest list a file of 4096 entries of at most 255 characters holds.
constexpr int64_t kMaxListSize = 4 + int64_t{TDataDirectoryLocks::kMaxTables} * 256;
// Names this code adds to the list are cut to this many characters, well within the single length
// byte of an entry.
constexpr size_t kMaxEntryName = 60;

// Counters written here run from 1 to INT32_MAX and wrap to 1, never 0, so Counter 0 (nothing
// read) never matches the file: 5 gives 6, INT32_MAX gives 1, -3 gives 1.
int32_t NextCounter(int32_t counter) {
  return counter >= INT32_MAX || counter < 0 ? 1 : counter + 1;
}

}  // namespace

TDataDirectoryLocks::TDataDirectoryLocks(TDataDirectory* directory)
    : directory_(directory), lockFile_(std::make_unique<TEngineFile>()) {
  // The lock file sits in the database folder under the engine's lock file name, hidden, and in
  // memory for the in-memory store.
  lockFile_->FileName = LockFileName();
  lockFile_->InMemory = directory_->IsMemory();
  lockFile_->Hidden = true;
}

TDataDirectoryLocks::~TDataDirectoryLocks() { CloseLockFile(); }

std::string TDataDirectoryLocks::LockFileName() const {
  return directory_->Path() + GetEngine().LockFileName;
}

std::string TDataDirectoryLocks::DatabaseName() const { return directory_->GetErrorDatabaseName(); }

void TDataDirectoryLocks::Raise(uint16_t code) const {
  RaiseTableError(code, DatabaseName(), std::string());
}

void TDataDirectoryLocks::CloseLockFile() {
  if (lockFile_->Active) lockFile_->Close();
}

// ---------------------------------------------------------------- preparation

void TDataDirectoryLocks::Prepare() {
  LockingOff = false;
  bool exists = false;
  try {
    // A failed existence check counts as no file, so creation is tried.
    exists = lockFile_->Exists();
  } catch (const EZEPRIMEngineError&) {
    exists = false;
  }
  // A file created by this call already has tables_ filled, so OpenAttempt does not read it back.
  if (!exists && !CreateLockFile()) {
    // Nothing to open: read-only media, a vanished folder, no rights.
    tables_.clear();
    LockingOff = true;
    return;
  }
  // Up to kOpenAttempts opens, sleeping kOpenWaitTime before each retry; when all fail, locking is
  // turned off instead of raising.
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    if (attempt > 0) SleepMilliseconds(kOpenWaitTime);
    if (OpenAttempt()) return;
  }
  LockingOff = true;
}

bool TDataDirectoryLocks::CreateLockFile() {
  TDataEngine& engine = GetEngine();
  const bool inMemory = lockFile_->InMemory;
  // The first list comes from the data files now in the folder, at most kMaxTables of them,
  // numbered from 1 in ListTables order.
  tables_.clear();
  Counter = 0;
  std::vector<std::string> names = directory_->ListTables();
  if (names.size() > kMaxTables) names.resize(kMaxTables);
  for (const std::string& name : names) {
    tables_.push_back(std::make_unique<TDataTableLocks>(
        this, static_cast<uint32_t>(tables_.size() + 1), name.substr(0, kMaxEntryName)));
  }
  const int32_t counter = NextCounter(Counter);
  std::vector<uint8_t> image = BuildList(counter);

  // On disk the file is built under a unique name and moved into place with
  // a rename that never replaces, so that two processes opening a new
  // folder at once cannot end up with two different lock files.
  TEngineFile made;
  made.InMemory = inMemory;
  made.Hidden = true;
  made.FileName =
      inMemory ? LockFileName() : engine.MakeTempFileName(directory_->Path(), ".lck", false);
  try {
    made.Create();
    made.Write(image.data(), static_cast<int64_t>(image.size()));
    made.Flush();
    made.Close();
  } catch (const EZEPRIMEngineError&) {
    // A failed write removes the partial unique file and leaves tables_ empty.
    if (made.Active) made.Close();
    if (!inMemory) engine.Files().DeleteFile(made.FileName, false);
    tables_.clear();
    return false;
  }
  if (!inMemory) {
    int32_t result = engine.Files().RenameFile(made.FileName, false, LockFileName());
    if (result < 0) {
      engine.Files().DeleteFile(made.FileName, false);
      tables_.clear();
      // Another process placed its lock file first: use that one.
      return result == -ZEPRIM_OSEACCES && engine.Files().FileExists(LockFileName(), false);
    }
  }
  // Counter takes the written value only once the file is in place.
  Counter = counter;
  return true;
}

bool TDataDirectoryLocks::OpenAttempt() {
  try {
    lockFile_->Exclusive = false;
    lockFile_->ReadOnly = false;
    lockFile_->Open();
    // A lock file that cannot be written is of no use for locking.
    bool off = lockFile_->ReadOnly || lockFile_->ReadOnlyOnDisk;
    LockingOff = off;
    // An empty tables_ means the list is not known yet, so it is read under a database read lock;
    // unlock.Run releases that lock at once, so a failing unlock still raises inside the try.
    if (tables_.empty()) {
      DatabaseReadLock();
      TScopeGuard unlock([&] { DatabaseReadUnlock(); });
      ReadList();
      unlock.Run();
    }
    return true;
  } catch (const EZEPRIMEngineError&) {
    // Any failure resets the state fully, so the next attempt, or Prepare's verdict, starts from
    // nothing.
    CloseLockFile();
    LockingOff = false;
    tables_.clear();
    Counter = 0;
    return false;
  }
}

// ---------------------------------------------------------------- primitives

bool TDataDirectoryLocks::ReadLockRegion(uint64_t base, uint32_t retries, uint32_t waitTime,
                                         uint16_t& slot) {
  // With locking off every primitive reports success without touching the file.
  if (LockingOff) return true;
  for (uint32_t attempt = 0;; ++attempt) {
    // The slot is a random value from 1 to 65534 (a 0 from rand becomes 1), so readers working at
    // the same time tend to take different bytes; the byte locked is base + slot - 1.
    uint16_t s = static_cast<uint16_t>(std::rand() % 65535);
    if (s == 0) s = 1;
    if (lockFile_->LockRegion(true, 1, static_cast<int64_t>(base + s - 1))) {
      slot = s;
      return true;
    }
    // retries counts extra attempts: 3 gives four tries with three waits between them.
    if (attempt >= retries) return false;
    SleepMilliseconds(waitTime);
  }
}

bool TDataDirectoryLocks::ReadUnlockRegion(uint16_t slot, uint64_t base) {
  if (LockingOff) return true;
  // Slot 0 means no read lock is held, and unlocking it fails.
  if (slot == 0) return false;
  return lockFile_->LockRegion(false, 1, static_cast<int64_t>(base + slot - 1));
}

bool TDataDirectoryLocks::LockRange(uint64_t first, uint64_t length, uint32_t retries,
                                    uint32_t waitTime) {
  if (LockingOff) return true;
  for (uint32_t attempt = 0;; ++attempt) {
    if (lockFile_->LockRegion(true, static_cast<int64_t>(length), static_cast<int64_t>(first)))
      return true;
    if (attempt >= retries) return false;
    SleepMilliseconds(waitTime);
  }
}

bool TDataDirectoryLocks::UnlockRange(uint64_t first, uint64_t length) {
  if (LockingOff) return true;
  return lockFile_->LockRegion(false, static_cast<int64_t>(length), static_cast<int64_t>(first));
}

// ---------------------------------------------------------------- the list

std::vector<uint8_t> TDataDirectoryLocks::BuildList(int32_t counter) const {
  size_t n = 4;
  for (const auto& t : tables_) n += t->Name().size() + 1;
  // n counts the four-byte size field plus each entry's length byte and characters, and the image
  // adds four bytes for the counter; for the names "A" and "BC", n = 4 + 2 + 3 = 9 and the image
  // is 13 bytes.
  std::vector<uint8_t> image(4 + n);
  std::span<uint8_t> bytes(image);
  PutI32(bytes, kCounterOffset, counter);
  PutI32(bytes, kListSizeOffset, static_cast<int32_t>(n));
  size_t at = kEntriesOffset;
  for (const auto& t : tables_) {
    const std::string& name = t->Name();
    image[at++] = static_cast<uint8_t>(name.size());
    for (char c : name) image[at++] = static_cast<uint8_t>(c);
  }
  return image;
}

void TDataDirectoryLocks::ReadList() {
  if (!lockFile_->Active) return;
  TFileLockGuard guard(*lockFile_);
  ReadListLocked();
}

void TDataDirectoryLocks::ReadListLocked() {
  const std::string fileName = lockFile_->FileName;
  auto corrupt = [&]() { RaiseTableError(ZEPRIM_HEADERCORRUPT, DatabaseName(), fileName); };
  uint8_t head[8];
  lockFile_->Seek(0, kCounterOffset);
  if (lockFile_->Read(head, sizeof head, true) != static_cast<int64_t>(sizeof head)) corrupt();
  std::span<const uint8_t> headBytes(head, sizeof head);
  const int32_t counter = GetI32(headBytes, kCounterOffset);
  // An unchanged counter means the list in memory is current, so nothing more is read.
  if (counter == Counter) return;
  const int32_t n = GetI32(headBytes, kListSizeOffset);
  // The size must cover at least its own four bytes and at most kMaxListSize; anything else raises
  // ZEPRIM_HEADERCORRUPT.
  if (n < 4 || n > kMaxListSize) corrupt();
  std::vector<uint8_t> entries(static_cast<size_t>(n - 4));
  if (!entries.empty() && lockFile_->Read(entries.data(), static_cast<int64_t>(entries.size()),
                                          true) != static_cast<int64_t>(entries.size()))
    corrupt();  // the list claims more than the file holds
  std::vector<std::string> names;
  size_t at = 0;
  while (at < entries.size()) {
    size_t length = entries[at++];
    // Each entry is a length byte followed by that many characters; a zero length, an entry
    // running past the list, or more than kMaxTables names marks the file corrupt.
    if (length == 0 || at + length > entries.size() || names.size() >= kMaxTables) corrupt();
    names.emplace_back(reinterpret_cast<const char*>(entries.data() + at), length);
    at += length;
  }
  // Known entries keep their objects and numbers; only names past tables_.size() are added,
  // numbered by position, matching how GetTableLocks appends.
  Counter = counter;
  for (size_t p = tables_.size(); p < names.size(); ++p) {
    tables_.push_back(
        std::make_unique<TDataTableLocks>(this, static_cast<uint32_t>(p + 1), names[p]));
  }
}

void TDataDirectoryLocks::WriteList() {
  // Writes nothing with locking off or no open file.
  if (LockingOff || !lockFile_->Active) return;
  const int32_t counter = NextCounter(Counter);
  std::vector<uint8_t> image = BuildList(counter);
  TFileLockGuard guard(*lockFile_);
  lockFile_->Seek(0, kCounterOffset);
  lockFile_->Write(image.data(), static_cast<int64_t>(image.size()));
  lockFile_->Flush();
  // Counter changes only after the write and flush, so a failed write leaves the old value.
  Counter = counter;
}

TDataTableLocks* TDataDirectoryLocks::FindTableLocks(const std::string& name) const {
  for (const auto& t : tables_) {
    // Names match with SameText, letter case ignored.
    if (SameText(t->Name(), name)) return t.get();
  }
  return nullptr;
}

TDataTableLocks* TDataDirectoryLocks::GetTableLocks(const std::string& name) {
  // The write lock spans the re-read, the search and the append, so two processes cannot give one
  // number to two names.
  DatabaseWriteLock();
  TScopeGuard unlock([&] { DatabaseWriteUnlock(); });
  ReadList();
  TDataTableLocks* result = FindTableLocks(name);
  if (result == nullptr) {
    // A full list raises ZEPRIM_DATABASEFULL.
    if (tables_.size() >= kMaxTables) Raise(ZEPRIM_DATABASEFULL);
    tables_.push_back(std::make_unique<TDataTableLocks>(
        this, static_cast<uint32_t>(tables_.size() + 1), name.substr(0, kMaxEntryName)));
    // If writing the list fails, the new entry is dropped again so memory matches the file.
    TScopeGuard drop([&] { tables_.pop_back(); });
    WriteList();
    drop.Dismiss();
    result = tables_.back().get();
  }
  // The lock is released here explicitly, so an unlock failure raises from this call.
  unlock.Run();
  return result;
}

// ---------------------------------------------------------------- database locks

void TDataDirectoryLocks::DatabaseReadLock() {
  if (!ReadLockRegion(GetEngine().DirectoryRegion(), kDatabaseLockRetryCount, kDatabaseLockWaitTime,
                      ReadSlot))
    Raise(ZEPRIM_LOCKREADLOCK);
}

void TDataDirectoryLocks::DatabaseReadUnlock() {
  if (!ReadUnlockRegion(ReadSlot, GetEngine().DirectoryRegion())) Raise(ZEPRIM_LOCKREADUNLOCK);
  // ReadSlot is cleared only after a successful unlock.
  ReadSlot = 0;
}

void TDataDirectoryLocks::DatabaseWriteLock() {
  // The write lock covers LockRegionSize bytes from DirectoryRegion in one range, with the
  // database lock retries.
  if (!LockRange(GetEngine().DirectoryRegion(), TDataEngine::LockRegionSize,
                 kDatabaseLockRetryCount, kDatabaseLockWaitTime))
    Raise(ZEPRIM_LOCKWRITELOCK);
}

void TDataDirectoryLocks::DatabaseWriteUnlock() {
  if (!UnlockRange(GetEngine().DirectoryRegion(), TDataEngine::LockRegionSize))
    Raise(ZEPRIM_LOCKWRITEUNLOCK);
}

void TDataDirectoryLocks::TransactionLock() {
  TDataEngine& engine = GetEngine();
  // kMaxTables bytes from TransactionBytes are locked together; kTransLockHeld is set on each
  // known entry only after the lock is granted.
  if (!LockRange(engine.TransactionBytes(), kMaxTables, engine.TableTransLockRetryCount,
                 engine.TableTransLockWaitTime))
    Raise(ZEPRIM_TRANSLOCK);
  for (auto& t : tables_) t->Flags |= TDataTableLocks::kTransLockHeld;
}

void TDataDirectoryLocks::TransactionUnlock() {
  if (!UnlockRange(GetEngine().TransactionBytes(), kMaxTables)) Raise(ZEPRIM_TRANSUNLOCK);
  // Flags clear only after a successful unlock; a failure raises ZEPRIM_TRANSUNLOCK and leaves
  // them set.
  for (auto& t : tables_) t->Flags &= static_cast<uint8_t>(~TDataTableLocks::kTransLockHeld);
}

void TDataDirectoryLocks::CommitLock() {
  TDataEngine& engine = GetEngine();
  // Commit locks kMaxTables lock regions as one range from TableRegionStart(kMaxTables), with the
  // table write-lock retries; a failure is reported as ZEPRIM_TRANSLOCK.
  if (!LockRange(engine.TableRegionStart(kMaxTables),
                 uint64_t{kMaxTables} * TDataEngine::LockRegionSize,
                 engine.TableWriteLockRetryCount, engine.TableWriteLockWaitTime))
    Raise(ZEPRIM_TRANSLOCK);
  for (auto& t : tables_) t->Flags |= TDataTableLocks::kWriteLockHeld;
}

void TDataDirectoryLocks::CommitUnlock() {
  TDataEngine& engine = GetEngine();
  if (!UnlockRange(engine.TableRegionStart(kMaxTables),
                   uint64_t{kMaxTables} * TDataEngine::LockRegionSize))
    Raise(ZEPRIM_TRANSUNLOCK);
  for (auto& t : tables_) t->Flags &= static_cast<uint8_t>(~TDataTableLocks::kWriteLockHeld);
}

}  // namespace zeprim
