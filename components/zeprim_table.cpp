#include "components/zeprim_table.h"

#include <memory>

#include "components/zeprim_database.h"
#include "engine/core/data_cursor.h"
#include "engine/core/name_rules.h"
#include "engine/upgrade/table_repair.h"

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

bool TZEPRIMTable::UpgradeProgressAdapter(void* user, const std::string& step, uint16_t percent) {
  auto* self = static_cast<TZEPRIMTable*>(user);
  if (self->OnUpgradeProgress) self->OnUpgradeProgress(self, step, percent);
  return true;
}

bool TZEPRIMTable::UpgradeLogAdapter(void* user, const std::string& message) {
  auto* self = static_cast<TZEPRIMTable*>(user);
  if (self->OnUpgradeLog) self->OnUpgradeLog(self, message);
  return true;
}

void TZEPRIMTable::UpgradeTable() {
  CheckInactive();
  OpenDatabaseFor(drMaintenance);
  try {
    auto cursor = std::make_unique<TDataCursor>(Database()->Handle());
    cursor_ = cursor.get();
    try {
      cursor->SetTableName(tableName_.substr(0, 255));
      cursor->Exclusive = true;
      cursor->ReadOnly = readOnly_;
      cursor->SetProgressCallback(&UpgradeProgressAdapter, this);
      cursor->SetLogCallback(&UpgradeLogAdapter, this);
      cursor->UpgradeTable(static_cast<bool>(OnUpgradeProgress), static_cast<bool>(OnUpgradeLog));
    } catch (...) {
      cursor_ = nullptr;
      throw;
    }
    cursor_ = nullptr;
  } catch (...) {
    CloseDatabaseFor(drMaintenance);
    throw;
  }
  CloseDatabaseFor(drMaintenance);
}

bool TZEPRIMTable::VerifyProgressAdapter(void* user, const std::string& step, uint16_t percent) {
  auto* self = static_cast<TZEPRIMTable*>(user);
  if (self->OnVerifyProgress) self->OnVerifyProgress(self, step, percent);
  return true;
}

bool TZEPRIMTable::VerifyLogAdapter(void* user, const std::string& message) {
  auto* self = static_cast<TZEPRIMTable*>(user);
  if (self->OnVerifyLog) self->OnVerifyLog(self, message);
  return true;
}

bool TZEPRIMTable::RepairProgressAdapter(void* user, const std::string& step, uint16_t percent) {
  auto* self = static_cast<TZEPRIMTable*>(user);
  if (self->OnRepairProgress) self->OnRepairProgress(self, step, percent);
  return true;
}

bool TZEPRIMTable::RepairLogAdapter(void* user, const std::string& message) {
  auto* self = static_cast<TZEPRIMTable*>(user);
  if (self->OnRepairLog) self->OnRepairLog(self, message);
  return true;
}

bool TZEPRIMTable::RunRepairPass(bool verifyOnly) {
  CheckInactive();
  OpenDatabaseFor(drMaintenance);
  bool result = false;
  try {
    auto cursor = std::make_unique<TDataCursor>(Database()->Handle());
    cursor_ = cursor.get();
    try {
      cursor->SetTableName(tableName_.substr(0, 255));
      cursor->Exclusive = true;
      cursor->ReadOnly = readOnly_;
      const bool progressWanted =
          static_cast<bool>(verifyOnly ? OnVerifyProgress : OnRepairProgress);
      const bool logWanted = static_cast<bool>(verifyOnly ? OnVerifyLog : OnRepairLog);
      if (verifyOnly) {
        cursor->SetProgressCallback(&VerifyProgressAdapter, this);
        cursor->SetLogCallback(&VerifyLogAdapter, this);
      } else {
        cursor->SetProgressCallback(&RepairProgressAdapter, this);
        cursor->SetLogCallback(&RepairLogAdapter, this);
      }
      result = RunTableRepair(*cursor, verifyOnly, false, progressWanted, logWanted, false);
    } catch (...) {
      cursor_ = nullptr;
      throw;
    }
    cursor_ = nullptr;
  } catch (...) {
    CloseDatabaseFor(drMaintenance);
    throw;
  }
  CloseDatabaseFor(drMaintenance);
  return result;
}

bool TZEPRIMTable::VerifyTable() { return RunRepairPass(true); }

void TZEPRIMTable::RepairTable() { RunRepairPass(false); }

}  // namespace zeprim
