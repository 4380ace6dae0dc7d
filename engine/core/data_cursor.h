// An engine cursor: one user's handle on one table of one open database,
// with its names, flags and four callback slots. Made on a TDataDirectory
// and registered there; while open it holds the database's shared table
// (TDataTable) and its own per-open state (field definitions, the table's
// collation, record and page buffers, position, current index). Owned by
// whoever made it (a component, or the upgrade's caller); used by one
// thread at a time.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/table_work_outcome.h"
#include "engine/storage/buffered_file_owner.h"
#include "engine/storage/text_index_settings.h"
#include "support/field_definition.h"
#include "support/safe_object.h"

namespace zeprim {

class TBlobFile;
class TDataDirectory;
class TDataFile;
class TDataSession;
class TDataTable;
class TIndexFile;

// (user object, step text, percentage) -> go on.
using TProgressCallback =
    std::function<bool(void* user, const std::string& step, uint16_t percent)>;
// (user object, message) -> go on.
using TLogCallback = std::function<bool(void* user, const std::string& message)>;
using TPercentCallback = std::function<bool(void* user, uint16_t percent)>;
// The import and export operations' callback: (user object, records done,
// records in all, message) -> go on.
using TTransferCallback =
    std::function<bool(void* user, int32_t done, int32_t total, const std::string& message)>;

class TDataCursor : public TSafeObject, public TBufferCursor {
 public:
  // Index selections.
  static constexpr uint8_t kPrimaryIndex = 0;
  static constexpr uint8_t kPhysicalOrder = 255;

  explicit TDataCursor(TDataDirectory* database);
  ~TDataCursor() override;
  TDataCursor(const TDataCursor&) = delete;
  TDataCursor& operator=(const TDataCursor&) = delete;

  TDataDirectory* Database() const { return database_; }
  TDataSession* Session() const;

  const std::string& TableName() const { return tableName_; }
  // 10031 on an open cursor; a new name is reduced to its table name.
  void SetTableName(const std::string& value);
  const std::string& DisplayName() const { return displayName_; }
  void SetDisplayName(const std::string& value);
  // The name shown in error messages.
  const std::string& ErrorTableName() const {
    return displayName_.empty() ? tableName_ : displayName_;
  }

  bool IsOpen() const { return open_; }
  bool Exclusive = false;
  bool ReadOnly = false;
  bool RepairMode = false;
  bool CopyMode = false;
  // Mode flags of the SQL engine's own cursors; false for the components'.
  bool TempExtensions = false;
  bool Uncounted = false;
  bool PhysicalOrder = false;
  bool QueryCursor = false;

  void SetProgressCallback(TProgressCallback callback, void* user);
  void SetLogCallback(TLogCallback callback, void* user);
  void SetPercentCallback(TPercentCallback callback, void* user);
  void SetTransferCallback(TTransferCallback callback, void* user);

  // Calls the callbacks when set; true means go on.
  bool Progress(const std::string& step, uint16_t percent);
  bool Log(const std::string& message);
  bool Percent(uint16_t percent);
  bool Transfer(int32_t done, int32_t total, const std::string& message);
  bool HasProgressCallback() const { return static_cast<bool>(progress_); }
  bool HasLogCallback() const { return static_cast<bool>(log_); }
  // The log callback and its user object as they are now (the upgrade keeps
  // them for its last line, after the repair pass has cleared them).
  const TLogCallback& LogCallback() const { return log_; }
  void* LogUser() const { return logUser_; }
  bool HasPercentCallback() const { return static_cast<bool>(percent_); }
  bool HasTransferCallback() const { return static_cast<bool>(transfer_); }
  void ClearCallbacks();

  // Acquires the shared table (its files open and, unless RepairMode,
  // their headers checked) and readies the per-open state.
  void OpenCursor();
  // Gives back the cursor's locks, writes changed text-index settings,
  // releases the table and clears the callbacks.
  void CloseCursor(bool freeFiles);

  // Converts the closed table in place to the current table version, with
  // the procedure that the upgrade layer installed (SetUpgradeProcedure).
  void UpgradeTable(bool progressWanted, bool logWanted);
  // Called by the upgrade with the full name of each temporary file it is
  // about to create, before the file exists, so that a caller can record it
  // and remove it after a kill. A failure raised here ends the upgrade
  // before the file is made. Not cleared when the cursor closes.
  std::function<void(const std::string& fileName)> TempFileCallback;
  // What the last upgrade, verification or repair run on this cursor did
  // (cleared when one starts).
  TTableWorkOutcome Outcome;

  // ---- the open table (for the repair pass and the record operations) ----
  TDataTable* Table() const { return table_; }
  // The shared table's files; 10031-free accessors that require an open cursor.
  TDataFile& DataFile() const;
  TIndexFile& IndexFile() const;
  TBlobFile& BlobFile() const;
  bool HasBlobFile() const;
  const std::vector<TFieldDefinition>& FieldDefinitions() const { return fields_; }
  uint32_t LocaleID() const { return localeId_; }
  const std::array<uint8_t, 256>& SortTable() const { return sortTable_; }
  // The four record buffers (record size each) and the index page buffer.
  std::vector<uint8_t>& RecordBuffer(size_t i) { return recordBuffers_.at(i); }
  std::vector<uint8_t>& PageBuffer() { return pageBuffer_; }
  uint8_t CurrentIndex() const { return currentIndex_; }
  uint32_t CurrentRecord() const { return currentRecord_; }
  void SetCurrentRecord(uint32_t recordNo) { currentRecord_ = recordNo; }

  // Record locks taken through this cursor, given back when it closes.
  void LockRecord(uint32_t recordNo);
  void UnlockRecord(uint32_t recordNo);

  // Text-index settings: read from the table on first use; a change is
  // written into the table's settings chain when the cursor closes.
  const TTextIndexSettings& TextIndexSettings();
  void SetTextIndexSettings(const TTextIndexSettings& settings);

  // ---- TBufferCursor: read-ahead predictions ----
  uint32_t RecordReadAhead(uint8_t direction, uint32_t max) override;
  // The repair's pass over every value follows the blocks forward.
  uint32_t BlobReadAhead() const override { return RepairMode ? UINT32_MAX : 1; }

  // The database goes away before the cursor: after trying to close it, the
  // database makes the cursor forget its table and the database itself.
  void DetachDatabase();

  // Tests of the layers above replace the upgrade with a hook of their own
  // (nullptr restores it). Not for use by the program.
  using TUpgradeHook = std::function<void(TDataCursor&, bool progressWanted, bool logWanted)>;
  static void SetUpgradeHookForTesting(TUpgradeHook hook);

  // The upgrade itself lives in a layer above the cursor, which installs it
  // here (InstallTableUpgrade in engine/upgrade/table_upgrade.h). Any thread.
  using TUpgradeProcedure = void (*)(TDataCursor&, bool progressWanted, bool logWanted);
  static void SetUpgradeProcedure(TUpgradeProcedure procedure);

 private:
  void CheckOpen() const;
  std::string StripName(const std::string& value) const;
  void WriteCreatedIndexDefinitions();
  void FreeOpenState();

  TDataDirectory* database_;
  TDataTable* table_ = nullptr;
  int32_t remoteHandle_ = 0;
  std::string tableName_;
  std::string displayName_;
  bool open_ = false;
  TProgressCallback progress_;
  void* progressUser_ = nullptr;
  TLogCallback log_;
  void* logUser_ = nullptr;
  TPercentCallback percent_;
  void* percentUser_ = nullptr;
  TTransferCallback transfer_;
  void* transferUser_ = nullptr;

  // Per-open state.
  std::vector<TFieldDefinition> fields_;
  uint32_t localeId_ = 0;
  std::array<uint8_t, 256> sortTable_{};
  std::array<std::vector<uint8_t>, 4> recordBuffers_;
  std::vector<uint8_t> pageBuffer_;
  uint8_t currentIndex_ = kPrimaryIndex;
  uint32_t currentRecord_ = 0;  // 0: before the first record
  std::vector<uint32_t> lockedRecords_;
  std::optional<TTextIndexSettings> textIndexSettings_;
  bool textIndexSettingsChanged_ = false;
};

}  // namespace zeprim
