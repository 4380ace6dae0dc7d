#include "components/zeprim_table.h"

#include <memory>

#include "components/zeprim_database.h"
#include "engine/core/data_cursor.h"
#include "engine/repair/table_repair.h"
#include "engine/upgrade/table_upgrade.h"
#include "support/file_names.h"
#include "support/scope_guard.h"

namespace zeprim {

void TZEPRIMTable::SetTableName(const std::string& value) {
  std::string v = NormalizeSeparators(value);
  if (v == tableName_) return;
  CheckInactive();
  size_t slash = v.find_last_of('/');
  if (slash != std::string::npos) {
    // A table directly under the root keeps "/" as its folder.
    SetDatabaseName(slash == 0 ? std::string(1, '/') : v.substr(0, slash));
    v = v.substr(slash + 1);
  }
  tableName_ = v;
}

void TZEPRIMTable::SetExclusive(bool value) {
  CheckInactive();
  exclusive_ = value;
}

void TZEPRIMTable::SetReadOnly(bool value) {
  CheckInactive();
  readOnly_ = value;
}

void TZEPRIMTable::RunMaintenance(const TSteppedProgressEvent& progressEvent,
                                  const TLogEvent& logEvent, const TMaintenanceWork& work) {
  CheckInactive();
  OpenDatabaseFor(drMaintenance);
  TScopeGuard closeDatabase([&] { CloseDatabaseFor(drMaintenance); });
  {
    auto cursor = std::make_unique<TDataCursor>(Database()->Handle());
    cursor_ = cursor.get();
    lastOutcome_.Clear();
    TScopeGuard forgetCursor([&] {
      lastOutcome_ = cursor_->Outcome;
      cursor_ = nullptr;
    });
    {
      cursor->SetTableName(tableName_.substr(0, 255));
      cursor->Exclusive = true;
      cursor->ReadOnly = readOnly_;
      // The adapters are installed whether or not the events are assigned;
      // they pass on what arrives when they are, and always answer "go on".
      cursor->SetProgressCallback(
          [&progressEvent](void* user, const std::string& step, uint16_t percent) {
            if (progressEvent) progressEvent(static_cast<TZEPRIMTable*>(user), step, percent);
            return true;
          },
          this);
      cursor->SetLogCallback(
          [&logEvent](void* user, const std::string& message) {
            if (logEvent) logEvent(static_cast<TZEPRIMTable*>(user), message);
            return true;
          },
          this);
      work(*cursor, static_cast<bool>(progressEvent), static_cast<bool>(logEvent));
    }
    forgetCursor.Run();
  }
  closeDatabase.Run();
}

void TZEPRIMTable::UpgradeTable() {
  InstallTableUpgrade();
  RunMaintenance(OnUpgradeProgress, OnUpgradeLog, [this](TDataCursor& c, bool progress, bool log) {
    if (OnUpgradeTempFile)
      c.TempFileCallback = [this](const std::string& name) { OnUpgradeTempFile(this, name); };
    c.UpgradeTable(progress, log);
  });
}

bool TZEPRIMTable::VerifyTable() {
  bool result = false;
  RunMaintenance(OnVerifyProgress, OnVerifyLog, [&](TDataCursor& c, bool progress, bool log) {
    result = RunTableRepair(c, {.VerifyOnly = true, .ProgressWanted = progress, .LogWanted = log});
  });
  return result;
}

void TZEPRIMTable::RepairTable() {
  RunMaintenance(OnRepairProgress, OnRepairLog, [](TDataCursor& c, bool progress, bool log) {
    RunTableRepair(c, {.ProgressWanted = progress, .LogWanted = log});
  });
}

}  // namespace zeprim
