/*
 * Binds a named table of a data directory to a cursor. The constructor registers the cursor with
 * the database. OpenCursor acquires the table and fills the field list, the locale sort table and
 * the record and page buffers. CloseCursor gives back record locks, writes changed text-index
 * settings and releases the table with the same mode flags used to acquire it. The file accessors
 * pass through CheckOpen, so using a closed cursor raises an engine error.
 */
#include "engine/core/data_cursor.h"

#include <algorithm>
#include <atomic>
#include <stdexcept>

#include "engine/base/data_engine.h"
#include "engine/core/data_directory.h"
#include "engine/core/data_table.h"
#include "engine/errors/engine_error.h"
#include "engine/storage/blob_file.h"
#include "engine/storage/data_file.h"
#include "engine/storage/index_file.h"
#include "support/data_locale.h"
#include "support/scope_guard.h"

namespace zeprim {

namespace {

// A function-local static exists from its first use, whatever order static initialisation runs in.
TDataCursor::TUpgradeHook& UpgradeHook() {
  static TDataCursor::TUpgradeHook hook;
  return hook;
}

// The upgrade procedure, installed by the upgrade layer above this one.
std::atomic<TDataCursor::TUpgradeProcedure> gUpgradeProcedure{nullptr};

}  // namespace

void TDataCursor::SetUpgradeHookForTesting(TUpgradeHook hook) { UpgradeHook() = std::move(hook); }

void TDataCursor::SetUpgradeProcedure(TUpgradeProcedure procedure) {
  // Pairs with the acquire load in UpgradeTable, so a thread that sees the pointer also sees what
  // was written before it was stored.
  gUpgradeProcedure.store(procedure, std::memory_order_release);
}

// The destructor unregisters only while database_ is set, and DetachDatabase clears it.
TDataCursor::TDataCursor(TDataDirectory* database) : database_(database) {
  database_->RegisterCursor(this);
}

TDataCursor::~TDataCursor() {
  try {
    CloseCursor(true);
  } catch (const EZEPRIMEngineError&) {
    // A destructor cannot report; the database frees the table in the end.
  }
  if (database_ != nullptr) database_->UnregisterCursor(this);
}

TDataSession* TDataCursor::Session() const {
  return database_ != nullptr ? database_->Session() : nullptr;
}

std::string TDataCursor::StripName(const std::string& value) const {
  return GetEngine().StripTableName(value);
}

void TDataCursor::SetTableName(const std::string& value) {
  // Names cannot change while open, because OpenCursor reads them when acquiring the table. The
  // stored value is the engine's stripped form.
  if (open_) RaiseTableError(ZEPRIM_TABLEOPEN, database_->GetErrorDatabaseName(), ErrorTableName());
  if (value != tableName_) tableName_ = StripName(value);
}

void TDataCursor::SetDisplayName(const std::string& value) {
  if (open_) RaiseTableError(ZEPRIM_TABLEOPEN, database_->GetErrorDatabaseName(), ErrorTableName());
  if (value != displayName_) displayName_ = StripName(value);
}

// ---------------------------------------------------------------- callbacks

void TDataCursor::SetProgressCallback(TProgressCallback callback, void* user) {
  progress_ = std::move(callback);
  progressUser_ = user;
}

void TDataCursor::SetLogCallback(TLogCallback callback, void* user) {
  log_ = std::move(callback);
  logUser_ = user;
}

void TDataCursor::SetPercentCallback(TPercentCallback callback, void* user) {
  percent_ = std::move(callback);
  percentUser_ = user;
}

void TDataCursor::SetTransferCallback(TTransferCallback callback, void* user) {
  transfer_ = std::move(callback);
  transferUser_ = user;
}

bool TDataCursor::Progress(const std::string& step, uint16_t percent) {
  if (!progress_) return true;
  // With no callback set, each reporter returns true. Step and message text is cut to 255
  // characters.
  return progress_(progressUser_, step.substr(0, 255), percent);
}

bool TDataCursor::Log(const std::string& message) {
  if (!log_) return true;
  return log_(logUser_, message.substr(0, 255));
}

bool TDataCursor::Percent(uint16_t percent) {
  if (!percent_) return true;
  return percent_(percentUser_, percent);
}

bool TDataCursor::Transfer(int32_t done, int32_t total, const std::string& message) {
  if (!transfer_) return true;
  return transfer_(transferUser_, done, total, message.substr(0, 255));
}

// Called by CloseCursor and DetachDatabase, so callbacks must be set again after each reopen.
void TDataCursor::ClearCallbacks() {
  progress_ = nullptr;
  progressUser_ = nullptr;
  log_ = nullptr;
  logUser_ = nullptr;
  percent_ = nullptr;
  percentUser_ = nullptr;
  transfer_ = nullptr;
  transferUser_ = nullptr;
}

// ---------------------------------------------------------------- open / close

void TDataCursor::OpenCursor() {
  if (open_) return;
  if (database_ == nullptr) RaiseEngineError(ZEPRIM_OSENOENT, ErrorTableName());
  fields_.clear();
  TTableModes modes{TempExtensions, Uncounted, PhysicalOrder, QueryCursor};
  table_ = database_->AcquireTable(tableName_, displayName_, !RepairMode, modes, Exclusive);
  // open_ is set before the guard exists. The guard's CloseCursor returns at once on a closed
  // cursor, so this order lets it release the table if a later step throws.
  open_ = true;
  TScopeGuard close([&] { CloseCursor(true); });
  TDataFile& data = table_->DataFile();
  fields_ = data.FieldDefinitions();
  localeId_ = data.LocaleID();
  sortTable_ = GetEngine().Locales().GetSortTable(localeId_);
  for (auto& buffer : recordBuffers_) buffer.assign(data.RecordSize(), 0);
  pageBuffer_.assign(data.IndexPageSize(), 0);
  currentRecord_ = 0;
  if (table_->IndexCreated) WriteCreatedIndexDefinitions();
  // In repair mode the current index is left as it was.
  if (!RepairMode) currentIndex_ = PhysicalOrder ? kPhysicalOrder : kPrimaryIndex;
  close.Dismiss();
}

void TDataCursor::WriteCreatedIndexDefinitions() {
  // An index file made empty at open holds just the record-identifier index
  // and the empty text index.
  if (table_->ReadOnly) return;
  TIndexFile& index = table_->IndexFile();
  // Drops slots from the highest down to 1; with no secondary indexes the loop does not run. Slot
  // 0 is never dropped, only overwritten next.
  for (size_t slot = index.SecondaryIndexCount(); slot >= 1; --slot) index.DropIndex(slot, true);
  index.SetIndexDefinition(0, TIndexDefinition::RecordIDIndex());
  index.SetIndexDefinition(kTextIndexSlot, TIndexDefinition::TextIndexDefinition());
  index.WriteDefinitions(true);
}

void TDataCursor::FreeOpenState() {
  // Swapping with an empty vector frees the storage, which clear alone would keep.
  for (auto& buffer : recordBuffers_) std::vector<uint8_t>().swap(buffer);
  std::vector<uint8_t>().swap(pageBuffer_);
  lockedRecords_.clear();
  textIndexSettings_.reset();
  textIndexSettingsChanged_ = false;
  currentRecord_ = 0;
}

void TDataCursor::CloseCursor(bool freeFiles) {
  if (!open_) return;
  if (table_ != nullptr) {
    // Walks a copy and swallows engine errors, so one failed unlock stops neither the rest nor the
    // table's release.
    for (uint32_t n : std::vector<uint32_t>(lockedRecords_)) {
      try {
        table_->UnlockRecord(n);
      } catch (const EZEPRIMEngineError&) {
        // The table gives back whatever is left when its files close.
      }
    }
    lockedRecords_.clear();
    if (textIndexSettingsChanged_ && textIndexSettings_ && !table_->ReadOnly) {
      // A shared table is changed only under its write lock, whose release
      // writes the change back for the other processes.
      const bool locked = table_->WriteLock();
      TScopeGuard unlock([&] {
        if (locked) table_->WriteUnlock();
      });
      table_->IndexFile().WriteTextIndexSettings(this, *textIndexSettings_);
      // If the write throws, the guard still unlocks, the flag stays set and the cursor stays
      // open.
      unlock.Run();
      textIndexSettingsChanged_ = false;
    }
    FreeOpenState();
    TTableModes modes{TempExtensions, Uncounted, PhysicalOrder, QueryCursor};
    database_->ReleaseTable(table_, freeFiles, modes);
  }
  table_ = nullptr;
  fields_.clear();
  ClearCallbacks();
  open_ = false;
}

void TDataCursor::DetachDatabase() {
  // Unlike CloseCursor, this neither unlocks records nor calls ReleaseTable. With database_ null,
  // OpenCursor raises ZEPRIM_OSENOENT.
  FreeOpenState();
  table_ = nullptr;
  fields_.clear();
  ClearCallbacks();
  open_ = false;
  database_ = nullptr;
}

// ---------------------------------------------------------------- the open table

void TDataCursor::CheckOpen() const {
  if (!open_ || table_ == nullptr)
    RaiseTableError(ZEPRIM_OSENOENT,
                    database_ != nullptr ? database_->GetErrorDatabaseName() : std::string(),
                    ErrorTableName());
}

TDataFile& TDataCursor::DataFile() const {
  CheckOpen();
  return table_->DataFile();
}

TIndexFile& TDataCursor::IndexFile() const {
  CheckOpen();
  return table_->IndexFile();
}

TBlobFile& TDataCursor::BlobFile() const {
  CheckOpen();
  return table_->BlobFile();
}

bool TDataCursor::HasBlobFile() const {
  return open_ && table_ != nullptr && table_->HasBlobFile();
}

void TDataCursor::LockRecord(uint32_t recordNo) {
  CheckOpen();
  table_->LockRecord(recordNo);
  // Recorded only when the table reports the lock. Locking a record twice lists it twice, and each
  // UnlockRecord removes one entry.
  if (table_->IsRecordLocked(recordNo)) lockedRecords_.push_back(recordNo);
}

void TDataCursor::UnlockRecord(uint32_t recordNo) {
  CheckOpen();
  auto it = std::find(lockedRecords_.begin(), lockedRecords_.end(), recordNo);
  // A record not locked through this cursor is left alone.
  if (it == lockedRecords_.end()) return;
  lockedRecords_.erase(it);
  table_->UnlockRecord(recordNo);
}

const TTextIndexSettings& TDataCursor::TextIndexSettings() {
  CheckOpen();
  // Read once and cached until close. A value set through SetTextIndexSettings replaces it and is
  // written only at close.
  if (!textIndexSettings_) textIndexSettings_ = table_->IndexFile().ReadTextIndexSettings(this);
  return *textIndexSettings_;
}

void TDataCursor::SetTextIndexSettings(const TTextIndexSettings& settings) {
  CheckOpen();
  textIndexSettings_ = settings;
  textIndexSettingsChanged_ = true;
}

uint32_t TDataCursor::RecordReadAhead(uint8_t, uint32_t max) {
  // Without navigation state the cursor predicts nothing beyond the unit
  // asked for, except in physical order, where the next records follow.
  if (currentIndex_ == kPhysicalOrder || RepairMode) return std::max<uint32_t>(1, max);
  return 1;
}

// ---------------------------------------------------------------- upgrade

void TDataCursor::UpgradeTable(bool progressWanted, bool logWanted) {
  // A test hook, when set, replaces the installed procedure entirely.
  if (UpgradeHook()) {
    UpgradeHook()(*this, progressWanted, logWanted);
    return;
  }
  TUpgradeProcedure upgrade = gUpgradeProcedure.load(std::memory_order_acquire);
  // A program that upgrades links the upgrade layer, which installs itself
  // before its first upgrade (InstallTableUpgrade).
  if (upgrade == nullptr) throw std::logic_error("the table upgrade is not installed");
  upgrade(*this, progressWanted, logWanted);
}

}  // namespace zeprim
