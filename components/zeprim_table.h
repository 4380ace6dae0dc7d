// The table component: an application's handle on one table. Offers the
// maintenance operations (upgrade, verify, repair) of a closed table, each
// through a short-lived engine cursor whose callbacks become the
// component's events. Used from the thread that owns it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "components/zeprim_dataset.h"
#include "engine/core/table_work_outcome.h"

namespace zeprim {

class TDataCursor;

class TZEPRIMTable : public TZEPRIMDBDataSet {
 public:
  TZEPRIMTable() = default;
  ~TZEPRIMTable() override = default;

  std::string GetTableName() const { return tableName_; }
  // "\" becomes "/"; a name with a folder part is split: the folder goes to
  // DatabaseName and the file name stays.
  void SetTableName(const std::string& value);
  bool GetExclusive() const { return exclusive_; }
  void SetExclusive(bool value);
  bool GetReadOnly() const { return readOnly_; }
  void SetReadOnly(bool value);
  std::string GetEngineVersion() const { return "4.22 Build 1"; }
  void SetEngineVersion(const std::string&) {}  // read-only: writing is ignored
  bool AutoDisplayLabels = true;
  bool CopyOnAppend = true;

  TSteppedProgressEvent OnUpgradeProgress;
  TLogEvent OnUpgradeLog;
  // The full name of each temporary file the upgrade is about to create,
  // before it exists (a failure raised here ends the upgrade first).
  std::function<void(TComponent* Sender, const std::string& FileName)> OnUpgradeTempFile;
  TSteppedProgressEvent OnVerifyProgress;
  TLogEvent OnVerifyLog;
  TSteppedProgressEvent OnRepairProgress;
  TLogEvent OnRepairLog;

  // Converts the closed table in place to the current table format.
  void UpgradeTable();
  // Checks the closed table (headers, records, BLOB chains, indexes) and
  // reports every finding through OnVerifyLog; changes nothing. True when
  // nothing wrong was found.
  bool VerifyTable();
  // Checks the closed table as VerifyTable does and fixes what it finds,
  // reporting through OnRepairLog.
  void RepairTable();

  // The engine cursor of a running maintenance call (nullptr otherwise).
  TDataCursor* MaintenanceCursor() const { return cursor_; }
  // What the last UpgradeTable, VerifyTable or RepairTable did (also when
  // it failed part-way): renamed fields, findings, records mended and
  // deleted. Valid until the next call.
  const TTableWorkOutcome& LastOutcome() const { return lastOutcome_; }

 private:
  using TMaintenanceWork =
      std::function<void(TDataCursor& cursor, bool progressWanted, bool logWanted)>;
  // The pattern of every maintenance call: a closed component, database
  // reason 3, a short-lived exclusive cursor with the event adapters, and
  // the cursor and the reason given back on every path.
  void RunMaintenance(const TSteppedProgressEvent& progressEvent, const TLogEvent& logEvent,
                      const TMaintenanceWork& work);

  std::string tableName_;
  bool exclusive_ = false;
  bool readOnly_ = false;
  TDataCursor* cursor_ = nullptr;
  TTableWorkOutcome lastOutcome_;
};

}  // namespace zeprim
