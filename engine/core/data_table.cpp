#include "engine/core/data_table.h"

#include <algorithm>
#include <cstdio>

#include "engine/base/data_engine.h"
#include "engine/core/data_directory.h"
#include "engine/core/data_directory_locks.h"
#include "engine/core/data_session.h"
#include "engine/core/data_table_locks.h"
#include "engine/errors/engine_error.h"
#include "engine/storage/blob_file.h"
#include "engine/storage/data_file.h"
#include "engine/storage/index_file.h"
#include "engine/storage/index_keys.h"
#include "platform/system_info.h"
#include "support/data_locale.h"
#include "support/data_password.h"
#include "support/field_checks.h"
#include "support/file_names.h"
#include "support/scope_guard.h"

namespace zeprim {

TDataTable::TDataTable(TDataDirectory* database, const std::string& name,
                       const std::string& displayName)
    : database_(database),
      name_(name),
      displayName_(displayName),
      password_(std::make_unique<TDataPassword>(EngineCipherOperations())),
      recordLocks_(kInitialRecordLocks),
      numberedLocks_(kNumberedLocks) {
  TFileRegistry& registry = GetEngine().Files();
  data_ = std::make_unique<TDataFile>(registry, this);
  index_ = std::make_unique<TIndexFile>(registry, this, *data_);
  blob_ = std::make_unique<TBlobFile>(registry, this, *data_);
  data_->UnlockPassword = [this](const std::array<uint8_t, 16>& check) {
    return UnlockPassword(check.data());
  };
  data_->LocaleInstalled = [](uint32_t localeId) {
    return GetEngine().Locales().IsLocaleUsable(localeId);
  };
}

TDataTable::~TDataTable() {
  if (FilesOpen) {
    // Units that a failed close left dirty get a last chance to reach the
    // disk; a table going away cannot report, so a failure is written to
    // the error stream rather than dropped without a word.
    if (Exclusive && !ReadOnly && !(TempExtensions && OpenCount == 0) && HasDirtyUnits()) {
      try {
        WriteBack(true);
      } catch (const EZEPRIMEngineError& e) {
        std::fprintf(stderr, "%s\n", e.what());
      }
    }
    UnlockAll();
    CloseFileObjects();
  }
}

bool TDataTable::HasDirtyUnits() const {
  return (data_->Active && (data_->DirtyCount() > 0 || data_->HeaderModified())) ||
         (index_->Active && index_->DirtyCount() > 0) || (blob_->Active && blob_->DirtyCount() > 0);
}

TDataSession* TDataTable::Session() const { return database_->Session(); }

std::string TDataTable::OwnerDatabaseName() const { return database_->GetErrorDatabaseName(); }

void TDataTable::Raise(uint16_t code) const {
  RaiseTableError(code, OwnerDatabaseName(), ErrorName());
}

bool TDataTable::HasBlobFile() const { return blob_->Active && data_->BlobFieldCount() > 0; }

std::vector<TFieldDefinition> TDataTable::FieldDefinitions() const {
  return data_->Active ? data_->FieldDefinitions() : std::vector<TFieldDefinition>();
}

std::string TDataTable::DataFileName() const {
  TDataEngine& e = GetEngine();
  return e.BuildFileName(database_->Path() + name_,
                         TempExtensions ? e.TableDataTempExtension : e.TableDataExtension);
}

std::string TDataTable::IndexFileName() const {
  TDataEngine& e = GetEngine();
  return e.BuildFileName(database_->Path() + name_,
                         TempExtensions ? e.TableIndexTempExtension : e.TableIndexExtension);
}

std::string TDataTable::BlobFileName() const {
  TDataEngine& e = GetEngine();
  return e.BuildFileName(database_->Path() + name_,
                         TempExtensions ? e.TableBlobTempExtension : e.TableBlobExtension);
}

// ---------------------------------------------------------------- owner interface

bool TDataTable::Encrypted() const { return data_->Active && data_->Encrypted(); }

void TDataTable::EncryptBuffer(std::span<uint8_t> bytes) {
  password_->EncryptBuffer(bytes.data(), bytes.size());
}

void TDataTable::DecryptBuffer(std::span<uint8_t> bytes) {
  password_->DecryptBuffer(bytes.data(), bytes.size());
}

bool TDataTable::ForceBufferFlush() const { return Session()->ForceBufferFlush; }

bool TDataTable::StrictChangeDetection() const { return Session()->StrictChangeDetection; }

bool TDataTable::RefreshIfStale(TBufferCursor*) {
  // Only a table with a lock entry can be changed by another process; an
  // exclusive or read-only one never looks, so its unwritten changes stay.
  if (lockEntry_ == nullptr || !FilesOpen) return false;
  // The header is read under the read lock (taken here unless some table
  // lock is held already), never in the middle of another's write-back.
  const bool took = lockEntry_->ReadLock();
  TScopeGuard release([&] {
    if (took) ReleaseReadLockQuietly();
  });
  const bool refreshed = RefreshHeaders();
  release.Dismiss();
  if (took) lockEntry_->ReadUnlock();
  return refreshed;
}

bool TDataTable::BeginMissRead() {
  if (lockEntry_ == nullptr || !FilesOpen) return false;
  return lockEntry_->ReadLock();
}

void TDataTable::EndMissRead() {
  if (lockEntry_ != nullptr) ReleaseReadLockQuietly();
}

void TDataTable::ReleaseReadLockQuietly() {
  try {
    lockEntry_->ReadUnlock();
  } catch (const EZEPRIMEngineError&) {
    // The failure already on its way is the one to report; the system
    // drops the byte with the handle in any case.
  }
}

bool TDataTable::UnlockPassword(const uint8_t* check) {
  TDataPassword* found = Session()->PasswordForCheckValue(check, OwnerDatabaseName(), ErrorName());
  password_->CopyFrom(*found);
  return true;
}

// ---------------------------------------------------------------- files

void TDataTable::PrepareFileObjects() {
  const bool inMemory = database_->IsMemory();
  auto prepare = [&](TEngineFile& f, const std::string& name) {
    f.FileName = name;
    f.Exclusive = Exclusive;
    f.ReadOnly = ReadOnly;
    f.InMemory = inMemory;
    f.Temporary = TempExtensions;
  };
  prepare(*data_, DataFileName());
  prepare(*index_, IndexFileName());
  prepare(*blob_, BlobFileName());
}

void TDataTable::OpenIndexFile() {
  try {
    index_->Open();
  } catch (const EZEPRIMEngineError& e) {
    if (e.EngineCode != ZEPRIM_OSENOENT) throw;
    // A missing index file is made again with only the record-identifier
    // index and the empty text index; the cursor writes their definitions.
    IndexCreated = true;
    index_->Create();
    index_->WriteHeader(true);
    index_->WriteDefinitions(true);
    index_->Close();
    index_->Exclusive = Exclusive;
    index_->ReadOnly = ReadOnly;
    index_->Open();
  }
}

void TDataTable::ReadHeaders(bool checkHeaders) {
  const bool locked = lockEntry_ != nullptr && lockEntry_->ReadLock();
  TScopeGuard unlock([&] {
    if (locked) lockEntry_->ReadUnlock();
  });
  data_->ReadHeader();
  index_->ReadHeader();
  index_->ReadDefinitions();
  if (HasBlobFile()) blob_->ReadHeader();
  if (checkHeaders) {
    data_->CheckHeader();
    if (!IndexCreated) index_->CheckHeader();
    if (HasBlobFile()) blob_->CheckHeader();
  }
  unlock.Run();
}

void TDataTable::OpenFiles(const TOpenFilesOptions& options) {
  const bool uncounted = options.Uncounted, checkHeaders = options.CheckHeaders;
  if (!uncounted) ++OpenCount;
  if (FilesOpen) return;
  // Remote tables are opened by the server; this engine has local ones only.
  IndexCreated = false;
  FilesOpen = true;
  TScopeGuard undoOpen([&] {
    if (!uncounted && OpenCount > 0) --OpenCount;
    UnlockAll();
    CloseFileObjects();
    IndexCreated = false;
    written_ = false;
    FilesOpen = false;
  });
  PrepareFileObjects();
  data_->Open();
  OpenIndexFile();
  if (data_->BlobFieldCount() > 0) blob_->Open();
  ReadOnly = ReadOnly || data_->ReadOnly || data_->ReadOnlyOnDisk || index_->ReadOnly ||
             index_->ReadOnlyOnDisk ||
             (blob_->Active && (blob_->ReadOnly || blob_->ReadOnlyOnDisk));
  const bool attribute =
      data_->ReadOnlyOnDisk || index_->ReadOnlyOnDisk || (blob_->Active && blob_->ReadOnlyOnDisk);
  TDataDirectoryLocks* locks = database_->Locks();
  lockEntry_ =
      (!Exclusive && !attribute && locks != nullptr) ? locks->GetTableLocks(name_) : nullptr;
  ReadHeaders(checkHeaders);
  undoOpen.Dismiss();
}

void TDataTable::CloseFileObjects() {
  if (index_->Active) index_->Close();
  if (blob_->Active) blob_->Close();
  if (data_->Active) data_->Close();
}

void TDataTable::CloseFiles(const TCloseFilesOptions& options) {
  const bool freeFiles = options.FreeFiles, uncounted = options.Uncounted;
  if (!FilesOpen) return;
  const uint16_t remaining = (!uncounted && OpenCount > 0) ? OpenCount - 1 : OpenCount;
  if (inTransaction_ || (database_->KeepTablesOpen && !uncounted && !Exclusive) || remaining > 0) {
    OpenCount = remaining;
    return;
  }
  if (Exclusive && !ReadOnly) {
    if (TempExtensions && freeFiles) {
      // A temporary table that goes away need not reach the disk.
      data_->DropBuffers();
      index_->DropBuffers();
      if (HasBlobFile()) blob_->DropBuffers();
    } else {
      // A failure passes on with the table still counted and its units
      // still dirty, so that a retried close writes them again.
      WriteBack(true);
    }
  }
  OpenCount = remaining;
  UnlockAll();
  CloseFileObjects();
  IndexCreated = false;
  written_ = false;
  FilesOpen = false;
}

void TDataTable::ReloadAll() {
  if (!data_->Active) return;
  data_->ReadHeader();
  data_->DropBuffers();
  if (index_->Active) {
    index_->ReadHeader();
    index_->ReadDefinitions();
    index_->DropBuffers();
  }
  if (HasBlobFile()) {
    blob_->ReadHeader();
    blob_->DropBuffers();
  }
}

bool TDataTable::RefreshHeaders() {
  if (!FilesOpen || !data_->Active) return false;
  if (!data_->ReloadHeaderIfChanged()) return false;
  data_->DropBuffers();
  if (index_->Active) {
    index_->ReadHeader();
    index_->ReadDefinitions();
    index_->DropBuffers();
  }
  if (HasBlobFile()) {
    blob_->ReadHeader();
    blob_->DropBuffers();
  }
  return true;
}

void TDataTable::WriteBack(bool flush) {
  if (ReadOnly || !FilesOpen) return;
  FlushTableFiles(*this, data_.get(), index_.get(), HasBlobFile() ? blob_.get() : nullptr,
                  {.ForceFlush = flush});
}

TTableCreateOptions TDataTable::CheckedDefinition(const TTableCreateOptions& given) {
  TTableCreateOptions o = given;
  const std::string database = OwnerDatabaseName();
  const std::string table = ErrorName();
  if (!o.Password.empty()) TDataFile::CheckTablePassword(o.Password, database, table);
  if (o.LocaleID != 0 && !GetEngine().Locales().IsLocaleUsable(o.LocaleID))
    Raise(ZEPRIM_CANNOTLOADLDDRV);
  if (o.Fields.empty() || o.Fields.size() > kMaxFields) Raise(ZEPRIM_FLDLIMIT);
  // Fields are numbered by their position; a number given must not repeat.
  for (size_t i = 0; i < o.Fields.size(); ++i)
    if (o.Fields[i].FieldNo == 0) o.Fields[i].FieldNo = static_cast<uint16_t>(i + 1);
  CheckFieldDefinitions(o.Fields, database, table);
  for (size_t i = 0; i < o.Fields.size(); ++i) o.Fields[i].FieldNo = static_cast<uint16_t>(i + 1);

  // The rest is tried on files of memory only, the same operations that
  // write the real ones below.
  TFileRegistry& registry = GetEngine().Files();
  TDataFile draft(registry, this);
  draft.SetFieldDescriptors(o.Fields);
  draft.SetTableProperties(o.LocaleID, o.UserMajorVersion, 0, o.BlobBlockSize, o.IndexPageSize,
                           o.Description, {}, false, o.UserMinorVersion);
  TIndexFile draftIndex(registry, this, draft);
  const TFieldLookup fieldOf = FieldLookupOf(draft);
  auto setKeyLength = [&](size_t slot, TIndexDefinition& d) {
    d.SetKeyLength(
        ComputeKeyLength(d, fieldOf, o.IndexPageSize, IndexDisplayName(slot, d), database, table));
  };
  if (o.PrimaryIndex) {
    o.PrimaryIndex->SetName("");
    o.PrimaryIndex->SetUnique(true);
    draftIndex.SetPrimaryIndex(*o.PrimaryIndex);
    setKeyLength(0, *o.PrimaryIndex);
  }
  for (TIndexDefinition& d : o.SecondaryIndexes) {
    d.SetName(TrimBlanks(d.Name()));
    setKeyLength(draftIndex.AddSecondaryIndex(d), d);
  }
  return o;
}

void TDataTable::CreateFiles(const TTableCreateOptions& given) {
  PrepareFileObjects();
  // Everything a definition can be refused for is settled before the first
  // file is made, so that no table is written that its own open refuses.
  const TTableCreateOptions options = CheckedDefinition(given);
  // A table with temporary extensions goes away when the cursors that open
  // it close, not as soon as it has been made.
  data_->Temporary = index_->Temporary = blob_->Temporary = false;
  IndexCreated = false;
  FilesOpen = true;
  std::array<uint8_t, 16> check{};
  const bool encrypted = !options.Password.empty();
  if (encrypted) {
    TDataPassword* found =
        Session()->PasswordForText(options.Password, OwnerDatabaseName(), ErrorName());
    password_->CopyFrom(*found);
    check = password_->MakeCheckValue();
  }
  data_->Create();
  data_->SetFieldDescriptors(options.Fields);
  data_->SetTableProperties(options.LocaleID, options.UserMajorVersion, 0, options.BlobBlockSize,
                            options.IndexPageSize, options.Description, check, encrypted,
                            options.UserMinorVersion);
  data_->InitCache();
  index_->Create();
  if (options.PrimaryIndex) index_->SetPrimaryIndex(*options.PrimaryIndex);
  for (const TIndexDefinition& d : options.SecondaryIndexes) index_->AddSecondaryIndex(d);
  index_->InitCache();
  if (data_->BlobFieldCount() > 0) {
    blob_->Create();
    blob_->InitCache();
  }
  FlushTableFiles(*this, data_.get(), index_.get(), HasBlobFile() ? blob_.get() : nullptr,
                  {.ForceFlush = true,
                   .ForceDataHeader = true,
                   .ForceIndexHeader = true,
                   .ForceBlobHeader = true});
}

// ---------------------------------------------------------------- table locks

bool TDataTable::ReadLock() {
  if (lockEntry_ == nullptr) return false;
  if (!lockEntry_->ReadLock()) return false;
  TScopeGuard unlock([&] { lockEntry_->ReadUnlock(); });
  RefreshHeaders();
  unlock.Dismiss();
  return true;
}

void TDataTable::ReadUnlock() {
  if (lockEntry_ != nullptr) lockEntry_->ReadUnlock();
}

bool TDataTable::WriteLock() {
  if (lockEntry_ == nullptr || lockEntry_->IsWriteLocked()) return false;
  // Our own read byte lies inside the region and would keep us out.
  lockEntry_->ReadUnlock();
  const bool withTransaction = !inTransaction_;
  lockEntry_->WriteLock(withTransaction);
  TScopeGuard unlock([&] { lockEntry_->WriteUnlock(withTransaction); });
  RefreshHeaders();
  unlock.Dismiss();
  return true;
}

void TDataTable::WriteUnlock() {
  if (lockEntry_ == nullptr || !lockEntry_->IsWriteLocked()) return;
  const bool withTransaction = !inTransaction_;
  // What was changed under the lock reaches the files before other
  // processes may read them.
  TScopeGuard unlock([&] { lockEntry_->WriteUnlock(withTransaction); });
  if (!inTransaction_) WriteBack(false);
  unlock.Run();
}

// ---------------------------------------------------------------- record locks

void TDataTable::LockRecord(uint32_t recordNo) {
  if (recordNo == 0 || recordLocks_.IsSet(static_cast<int32_t>(recordNo)) || !data_->Active)
    Raise(ZEPRIM_RECLOCKFAILED);
  if (tableLocked_) return;
  TDataSession* session = Session();
  const bool readLocks = !session->StrictChangeDetection;
  uint32_t failures = 0;
  for (;;) {
    const bool took = readLocks && ReadLock();
    TScopeGuard release([&] {
      if (took) ReleaseReadLockQuietly();
    });
    const bool locked = data_->LockRecord(recordNo, true);
    // What the caller reads next is current: checked while the record
    // and the read lock are both held.
    if (locked && readLocks && lockEntry_ != nullptr) RefreshHeaders();
    release.Dismiss();
    if (took) ReadUnlock();
    if (locked) break;
    if (++failures > session->LockRetryCount) Raise(ZEPRIM_RECLOCKFAILED);
    SleepMilliseconds(session->LockWaitTime);
  }
  if (static_cast<int64_t>(recordNo) > recordLocks_.Count()) {
    int64_t grown = std::max<int64_t>(int64_t{recordLocks_.Count()} * 2, recordNo);
    recordLocks_.SetCount(static_cast<int32_t>(std::min<int64_t>(grown, INT32_MAX)));
  }
  recordLocks_.Include(static_cast<int32_t>(recordNo));
}

void TDataTable::UnlockRecord(uint32_t recordNo) {
  if (!recordLocks_.IsSet(static_cast<int32_t>(recordNo))) return;
  const bool unlocked = data_->LockRecord(recordNo, false);
  recordLocks_.Exclude(static_cast<int32_t>(recordNo));
  if (!unlocked) Raise(ZEPRIM_UNLOCKFAILED);
}

bool TDataTable::IsRecordLocked(uint32_t recordNo) const {
  return recordLocks_.IsSet(static_cast<int32_t>(recordNo));
}

void TDataTable::LockAllRecords() {
  if (tableLocked_ || recordLocks_.SetCountOf() > 0 || !data_->Active) Raise(ZEPRIM_LOCKED);
  TDataSession* session = Session();
  uint32_t failures = 0;
  for (;;) {
    // The refresh below reads the headers: under the read lock, also with
    // strict change detection.
    const bool took = lockEntry_ != nullptr && ReadLock();
    bool locked = false;
    TScopeGuard release([&] {
      if (locked && data_->Active) data_->LockAllRecords(false);
      if (took) ReleaseReadLockQuietly();
    });
    locked = data_->LockAllRecords(true);
    // Locked as a whole: what is read from now on must be current, so
    // the check runs while the read lock is still held.
    if (locked && lockEntry_ != nullptr) RefreshHeaders();
    release.Dismiss();
    if (took) ReadUnlock();
    if (locked) break;
    if (++failures > session->LockRetryCount) Raise(ZEPRIM_LOCKED);
    SleepMilliseconds(session->LockWaitTime);
  }
  tableLocked_ = true;
}

void TDataTable::UnlockAllRecords() {
  if (!tableLocked_) return;
  const bool unlocked = data_->LockAllRecords(false);
  tableLocked_ = false;
  if (!unlocked) Raise(ZEPRIM_UNLOCKFAILED);
}

bool TDataTable::LockNumbered(uint32_t k) {
  if (k < 1 || k > static_cast<uint32_t>(kNumberedLocks) || !data_->Active) return false;
  if (numberedLocks_.IsSet(static_cast<int32_t>(k))) return false;
  TDataSession* session = Session();
  uint32_t failures = 0;
  while (!data_->LockNumbered(k, true)) {
    if (++failures > session->LockRetryCount) return false;
    SleepMilliseconds(session->LockWaitTime);
  }
  numberedLocks_.Include(static_cast<int32_t>(k));
  return true;
}

bool TDataTable::UnlockNumbered(uint32_t k) {
  if (!numberedLocks_.IsSet(static_cast<int32_t>(k))) return false;
  numberedLocks_.Exclude(static_cast<int32_t>(k));
  return data_->LockNumbered(k, false);
}

void TDataTable::UnlockAll() {
  // Closing must go on whatever an unlock says: the system drops the
  // ranges with the last handle anyway.
  int32_t n = 0;
  while (recordLocks_.FindNext(n, 1, n)) {
    if (data_->Active) data_->LockRecord(static_cast<uint32_t>(n), false);
    recordLocks_.Exclude(n);
  }
  n = 0;
  while (numberedLocks_.FindNext(n, 1, n)) {
    if (data_->Active) data_->LockNumbered(static_cast<uint32_t>(n), false);
    numberedLocks_.Exclude(n);
  }
  if (tableLocked_ && data_->Active) data_->LockAllRecords(false);
  tableLocked_ = false;
  if (lockEntry_ != nullptr) {
    try {
      lockEntry_->ReadUnlock();
      lockEntry_->WriteUnlock(!inTransaction_);
    } catch (const EZEPRIMEngineError&) {
      // Ending the table's lock step at close never fails the close.
    }
  }
}

// ---------------------------------------------------------------- transactions

void TDataTable::JoinTransaction(bool restricted) {
  if (ReadOnly || inTransaction_) return;
  if (Exclusive) WriteBack(false);
  if (lockEntry_ != nullptr) {
    if (restricted) {
      lockEntry_->TransactionLock();
    } else {
      // The database's transaction lock already holds every table's byte.
      lockEntry_->Flags |= TDataTableLocks::kTransLockHeld;
    }
    RefreshHeaders();
  }
  inTransaction_ = true;
}

void TDataTable::LeaveTransaction(bool restricted) {
  inTransaction_ = false;
  ReloadAll();
  int32_t n = 0;
  while (recordLocks_.FindNext(n, 1, n)) {
    if (data_->Active) data_->LockRecord(static_cast<uint32_t>(n), false);
    recordLocks_.Exclude(n);
  }
  if (restricted && lockEntry_ != nullptr) lockEntry_->TransactionUnlock();
}

void TDataTable::CommitTransaction(bool flush, bool final, bool restricted) {
  if (!inTransaction_) return;
  inTransaction_ = false;
  TScopeGuard stayInTransaction([&] { inTransaction_ = true; });
  WriteBack(flush);
  stayInTransaction.Dismiss();
  if (final) {
    LeaveTransaction(restricted);
  } else {
    inTransaction_ = true;
  }
}

void TDataTable::RollbackTransaction(bool restricted) {
  if (!inTransaction_) return;
  // The changes of the transaction live only in the caches (nothing is
  // evicted inside one): dropping them and rereading the headers undoes them.
  LeaveTransaction(restricted);
}

}  // namespace zeprim
