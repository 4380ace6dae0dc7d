#include "engine/core/data_cursor.h"

#include "engine/core/data_directory.h"
#include "engine/core/engine_error.h"
#include "engine/core/name_rules.h"
#include "engine/core/table_upgrade.h"

namespace zeprim {

namespace {

// The file-name part of a table name, without the data extension when it
// ends with it, cut to 60 characters.
std::string ReduceTableName(const std::string& value) {
  std::string name = TrimBlanks(NormalizeSeparators(value));
  size_t slash = name.find_last_of('/');
  if (slash != std::string::npos) name = name.substr(slash + 1);
  const std::string ext = ".dat";
  if (name.size() >= ext.size() && SameText(name.substr(name.size() - ext.size()), ext))
    name = name.substr(0, name.size() - ext.size());
  return name.substr(0, 60);
}

TDataCursor::TUpgradeHook& UpgradeHook() {
  static TDataCursor::TUpgradeHook hook;
  return hook;
}

}  // namespace

void TDataCursor::SetUpgradeHookForTesting(TUpgradeHook hook) { UpgradeHook() = std::move(hook); }

TDataCursor::TDataCursor(TDataDirectory* database) : database_(database) {
  database_->RegisterCursor(this);
}

TDataCursor::~TDataCursor() {
  CloseCursor(true);
  database_->UnregisterCursor(this);
}

void TDataCursor::SetTableName(const std::string& value) {
  if (open_) RaiseTableError(ZEPRIM_TABLEOPEN, database_->GetErrorDatabaseName(), tableName_);
  if (value != tableName_) tableName_ = ReduceTableName(value);
}

void TDataCursor::SetDisplayName(const std::string& value) {
  if (open_) RaiseTableError(ZEPRIM_TABLEOPEN, database_->GetErrorDatabaseName(), tableName_);
  if (value != displayName_) displayName_ = ReduceTableName(value);
}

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

bool TDataCursor::Progress(const std::string& step, uint16_t percent) {
  if (!progress_) return true;
  return progress_(progressUser_, step.substr(0, 255), percent);
}

bool TDataCursor::Log(const std::string& message) {
  if (!log_) return true;
  return log_(logUser_, message.substr(0, 255));
}

void TDataCursor::ClearCallbacks() {
  progress_ = nullptr;
  progressUser_ = nullptr;
  log_ = nullptr;
  logUser_ = nullptr;
  percent_ = nullptr;
  percentUser_ = nullptr;
}

void TDataCursor::OpenCursor() {
  if (open_) return;
  open_ = true;
}

void TDataCursor::CloseCursor(bool /*freeFiles*/) {
  if (!open_) return;
  ClearCallbacks();
  open_ = false;
}

void TDataCursor::UpgradeTable(bool progressWanted, bool logWanted) {
  if (UpgradeHook()) {
    UpgradeHook()(*this, progressWanted, logWanted);
    return;
  }
  RunTableUpgrade(*this, progressWanted, logWanted);
}

}  // namespace zeprim
