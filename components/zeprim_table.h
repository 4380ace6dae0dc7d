// The table component: an application's handle on one table. Open, it is a
// dataset over the table: it moves in the order of its active index (or in
// physical order), finds keys and limits itself to ranges of the index as
// the index compares them, reads typed field values, and changes records
// (Append/Insert, Edit, Post, Cancel, Delete) through the engine's checks,
// record locks and key maintenance. Closed, it offers the maintenance
// operations (upgrade, verify, repair) and the creation of a new table from
// field and index definitions. Used from the thread that owns it.
//
//   TZEPRIMTable t;
//   t.SetTableName("/data/baza/ORDERS");
//   t.SetIndexName("ByCustomer");
//   t.Open();
//   if (t.FindKey({"Kowalski"})) t.FieldByName("Qty").AsInteger();
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "components/zeprim_dataset.h"
#include "components/zeprim_field.h"

namespace zeprim {

class TDataCursor;
class TZEPRIMTableState;
struct TTableWorkOutcome;

enum TDataSetState : uint8_t { dsInactive, dsBrowse, dsEdit, dsInsert };

// A record to come back to: its record identifier (and, as a hint, where
// it was stored). Valid for as long as the record exists.
struct TBookmark {
  int32_t RecordID = 0;
  uint32_t RecordNo = 0;
  bool IsValid() const { return RecordID != 0; }
};

// One field of a new table (CreateTable).
struct TFieldDef {
  std::string Name{};  // UTF-8
  TFieldType DataType = ftString;
  uint16_t Size = 0;  // strings and byte fields
  uint8_t Scale = 0;  // DECIMAL places
  bool Required = false;
  std::string MinValue{}, MaxValue{}, DefaultValue{};  // the fixed texts
  uint8_t Compression = 0;                             // BLOB fields: 0 (none) to 9
};

// One index of a new table. Fields are named as "Name;City".
struct TIndexDef {
  std::string Name{};  // empty for the primary index
  std::string Fields{};
  bool Primary = false;  // the primary index (always unique)
  bool Unique = false;
  bool CaseInsensitive = false;
  std::string DescFields{};  // the fields that sort descending, as "City"
};

// A key value of FindKey, FindNearest and SetRange: UTF-8 text in the
// field's fixed text form (SetAsString), or NULL.
using TKeyValue = std::optional<std::string>;

class TZEPRIMTable : public TZEPRIMDBDataSet {
 public:
  TZEPRIMTable();
  ~TZEPRIMTable() override;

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

  // ---- the active index (may change while open: the record stays) ----
  // Empty: the primary index. "<physical>" order is chosen by
  // SetPhysicalOrder. Unknown names raise 10024 naming the table.
  std::string GetIndexName() const { return indexName_; }
  void SetIndexName(const std::string& value);
  // Chooses the index whose fields are these ("Name;City", letter case
  // ignored): the primary index when it fits, else the first secondary.
  std::string GetIndexFieldNames() const { return indexFieldNames_; }
  void SetIndexFieldNames(const std::string& value);
  bool GetPhysicalOrder() const { return physical_; }
  void SetPhysicalOrder(bool value);

  // ---- open, state, moves ----
  void Open();
  void Close();
  void SetActive(bool value);
  TDataSetState State() const { return state_; }
  void First();
  void Last();
  void Next();
  void Prior();
  // Moves up to distance records (negative: back); returns how many it moved.
  int32_t MoveBy(int32_t distance);
  // After a move past the last (first) record, or on an empty table/range.
  bool Eof() const { return eof_; }
  bool Bof() const { return bof_; }
  // Records of the table, or of the range when one is set.
  uint32_t RecordCount();
  // The current record's place in the active order (1-based; 0 when none).
  uint32_t RecNo();
  TBookmark GetBookmark() const;
  // Makes the bookmarked record current; 8708 when it is gone.
  void GotoBookmark(const TBookmark& bookmark);
  // Rereads the current record (and the range's place) as it is now.
  void Refresh();

  // ---- fields ----
  size_t FieldCount() const { return fields_.size(); }
  TField& Fields(size_t i) const;
  // Letter case ignored; EDataSetError naming field and table when none.
  TField& FieldByName(const std::string& name) const;
  TField* FindField(const std::string& name) const;

  // ---- finding and ranges on the active index ----
  // Values for the first fields of the index (fewer than it has: a prefix).
  // True and current on the first record whose key equals them.
  bool FindKey(const std::vector<TKeyValue>& values);
  // Current on the first record at or after the values (Eof past the last).
  void FindNearest(const std::vector<TKeyValue>& values);
  // Limits the moves to the records whose keys lie between low and high
  // (each bound a prefix; exclusive bounds leave records equal to them out)
  // and moves to the first of them.
  void SetRange(const std::vector<TKeyValue>& low, const std::vector<TKeyValue>& high,
                bool lowInclusive = true, bool highInclusive = true);
  void CancelRange();
  bool HasRange() const;

  // ---- what the open table is ----
  // The table's indexes as definitions, in slot order (the primary index
  // first), the text index left out. Fields are named as "Name;City"; the
  // index of a table without a primary key is over the record identifier,
  // named "RecordID" (no field carries that name).
  std::vector<TIndexDef> IndexDefinitions() const;
  // The table's locale identifier (0: the default locale).
  uint32_t TableLocaleID() const;
  // Holds the table's read lock from LockRead to the matching UnlockRead
  // (pairs nest), so that a series of moves and reads sees one state of a
  // table that other processes change; each call without it locks for
  // itself only. Nothing for a table no other process can change.
  void LockRead();
  void UnlockRead();

  // ---- changes ----
  // A new record with the fields' defaults; Post inserts it.
  void Append();
  void Insert();
  // Takes the record lock of the current record (another user's lock ends in
  // 10258 after the session's retries) and starts changing it.
  void Edit();
  // Writes the record through the engine's checks and every index; on any
  // failure the table is as it was and the component stays in its state.
  void Post();
  void Cancel();
  // Deletes the current record (under its record lock) with its keys and BLOBs.
  void Delete();

  // ---- new tables ----
  std::vector<TFieldDef> FieldDefs;
  std::vector<TIndexDef> IndexDefs;
  uint32_t LocaleID = 0;       // of a new table: 0 is the default locale
  std::string CreatePassword;  // not empty: the new table is encrypted
  // Makes the closed component's table from FieldDefs and IndexDefs through
  // the engine's checked definition (its errors name the field or index).
  void CreateTable();

  // ---- maintenance of a closed table ----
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

  // The engine cursor of a running maintenance call, or of the open table
  // (nullptr otherwise). Engine-side; not part of the installed surface.
  TDataCursor* MaintenanceCursor() const { return cursor_; }
  // What the last UpgradeTable, VerifyTable or RepairTable did (also when
  // it failed part-way): renamed fields, findings, records mended and
  // deleted. Valid until the next call.
  // (engine/core/table_work_outcome.h; not part of the installed surface)
  const TTableWorkOutcome& LastOutcome() const { return *lastOutcome_; }

  // Called by the database after its rollback: the records may be gone.
  void DatabaseRolledBack();

 private:
  friend class TField;
  using TMaintenanceWork =
      std::function<void(TDataCursor& cursor, bool progressWanted, bool logWanted)>;
  // The pattern of every maintenance call: a closed component, database
  // reason 3, a short-lived exclusive cursor with the event adapters, and
  // the cursor and the reason given back on every path.
  void RunMaintenance(const TSteppedProgressEvent& progressEvent, const TLogEvent& logEvent,
                      const TMaintenanceWork& work);
  void CheckActive() const;
  void CheckBrowse() const;
  [[noreturn]] void RaiseState(const char* text) const;
  void SelectIndex();
  // Moves: the state's record becomes the current one (false: none).
  void AfterMove(bool found, bool forward);

  std::string tableName_;
  bool exclusive_ = false;
  bool readOnly_ = false;
  std::string indexName_;
  std::string indexFieldNames_;
  bool physical_ = false;
  TDataSetState state_ = dsInactive;
  bool eof_ = true, bof_ = true;
  TDataCursor* cursor_ = nullptr;
  std::unique_ptr<TTableWorkOutcome> lastOutcome_;
  std::unique_ptr<TZEPRIMTableState> open_;
  std::vector<std::unique_ptr<TField>> fields_;
};

}  // namespace zeprim
