/*
 * Implements the table component. Open takes a database reference for a dataset and builds a
 * TZEPRIMTableState around an engine cursor: code-page text conversion, index maintenance, BLOB
 * buffers, UTF-8 field names and a zeroed record image. It then wraps each field definition in a
 * TField and picks the active index, whose slot is -1 for physical order, 0 for the primary index
 * and 1 or more for a secondary one. Close tears this down in the reverse order. The maintenance
 * calls share RunMaintenance, which uses a short-lived exclusive cursor and copies that cursor's
 * outcome into lastOutcome_. CreateTable turns FieldDefs and IndexDefs into engine definitions.
 */
#include "components/zeprim_table.h"

#include <algorithm>
#include <memory>

#include "components/table_state.h"
#include "components/zeprim_database.h"
#include "engine/core/data_directory.h"
#include "engine/core/data_table.h"
#include "engine/core/table_work_outcome.h"
#include "engine/repair/table_repair.h"
#include "engine/storage/index_file.h"
#include "engine/upgrade/table_upgrade.h"
#include "platform/code_page.h"
#include "platform/nls.h"
#include "support/file_names.h"
#include "support/scope_guard.h"

namespace zeprim {

namespace {

// Lowers only ASCII A-Z; other bytes, including UTF-8 letters, are left as they are, so names
// compare with case ignored only for ASCII letters.
std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// "Name; City" -> {"name", "city"}.
std::vector<std::string> SplitNames(const std::string& text) {
  // Blank parts are dropped, so "Name;;City;" gives {"name", "city"} and an empty text gives an
  // empty list.
  std::vector<std::string> out;
  size_t start = 0;
  // The test is <= so that the part after the last ';' (or a text with no ';') is still read;
  // start then passes the end and the loop stops.
  while (start <= text.size()) {
    size_t end = text.find(';', start);
    if (end == std::string::npos) end = text.size();
    std::string part = TrimBlanks(text.substr(start, end - start));
    if (!part.empty()) out.push_back(Lower(part));
    start = end + 1;
  }
  return out;
}

}  // namespace

// Remembers whether ReadLock actually took the lock, so the destructor releases only a lock that
// was taken.
TTableReadGuard::TTableReadGuard(TDataTable& table) : table_(table), took_(table.ReadLock()) {}

TTableReadGuard::~TTableReadGuard() {
  if (took_) table_.ReadUnlock();
}

TZEPRIMTable::TZEPRIMTable() : lastOutcome_(std::make_unique<TTableWorkOutcome>()) {}

TZEPRIMTable::~TZEPRIMTable() {
  try {
    Close();
  } catch (...) {
    // A close that fails in a destructor has no one to report to; the
    // engine gives the table's locks back when its files close.
  }
}

// The early return comes before CheckInactive, so setting the current name again is allowed while
// open. For example, "/data/baza/ORDERS" sets DatabaseName to "/data/baza" and keeps "ORDERS",
// while "/T" gives "/" and "T".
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

// Puts the table name into the state message and raises it through DatabaseError; this never
// returns.
void TZEPRIMTable::RaiseState(const char* text) const {
  DatabaseError(FormatMessage1(text, tableName_));
}

void TZEPRIMTable::CheckActive() const {
  if (!open_) RaiseState(SDataSetClosed);
}

void TZEPRIMTable::CheckBrowse() const {
  CheckActive();
  if (state_ != dsBrowse) RaiseState(SDataSetEditing);
}

// ---------------------------------------------------------------- open / close

void TZEPRIMTable::SetActive(bool value) {
  if (value)
    Open();
  else
    Close();
}

// Each guard undoes one step if a later step throws. They are dismissed only once the whole state,
// its fields and its index are in place.
void TZEPRIMTable::Open() {
  if (open_) return;
  OpenDatabaseFor(drDataSet);
  TScopeGuard closeDatabase([&] { CloseDatabaseFor(drDataSet); });
  auto st = std::make_unique<TZEPRIMTableState>(Database()->Handle());
  TDataCursor& c = st->Cursor;
  c.SetTableName(tableName_.substr(0, 255));
  c.Exclusive = exclusive_;
  c.ReadOnly = readOnly_;
  c.OpenCursor();
  TScopeGuard closeCursor([&] { c.CloseCursor(true); });
  st->DatabaseName = Database()->Handle()->GetErrorDatabaseName();
  st->TableName = tableName_;
  st->Defs = c.FieldDefinitions();
  // A locale with no ANSI code page (0) falls back to the system code page.
  const uint32_t cp = AnsiCodePageOfLocale(c.LocaleID());
  st->CodePage = cp == 0 ? kSystemCodePage : cp;
  st->Text = std::make_unique<TCodePageText>(st->CodePage);
  // Tables without a BLOB file give the maintenance and buffer objects a null BLOB file.
  TBlobFile* blobs = c.HasBlobFile() ? &c.BlobFile() : nullptr;
  st->Maintenance = std::make_unique<TIndexMaintenance>(c.DataFile(), c.IndexFile(), &c, blobs);
  st->Blobs = std::make_unique<TBlobBufferList>(c.DataFile(), blobs, &c);
  for (const TFieldDefinition& d : st->Defs) {
    std::string name;
    st->Text->AppendUtf8(d.Name, name);
    st->FieldNames.push_back(name);
  }
  st->Image.assign(c.DataFile().RecordSize(), 0);
  open_ = std::move(st);
  // From here the state belongs to open_; if building the fields or choosing the index fails, both
  // are cleared again.
  TScopeGuard forget([&] {
    fields_.clear();
    open_.reset();
  });
  for (size_t i = 0; i < open_->Defs.size(); ++i)
    fields_.push_back(std::make_unique<TField>(this, i));
  SelectIndex();
  cursor_ = &open_->Cursor;
  state_ = dsBrowse;
  SetActiveFlag(true);
  forget.Dismiss();
  closeCursor.Dismiss();
  closeDatabase.Dismiss();
  // After the dismissals Close owns the teardown, so a failing First closes the whole table and
  // rethrows.
  try {
    First();
  } catch (...) {
    Close();
    throw;
  }
}

void TZEPRIMTable::Close() {
  if (!open_) return;
  // State is reset before the cursor closes, so the component ends up inactive even when closing
  // fails. The database reference is given back on both paths, and the guard also runs if Cancel
  // throws.
  TScopeGuard release([&] {
    fields_.clear();
    cursor_ = nullptr;
    state_ = dsInactive;
    eof_ = bof_ = true;
    SetActiveFlag(false);
    std::unique_ptr<TZEPRIMTableState> st = std::move(open_);
    try {
      st->Blobs->DropAll();
      st->Cursor.CloseCursor(true);
    } catch (...) {
      CloseDatabaseFor(drDataSet);
      throw;
    }
    CloseDatabaseFor(drDataSet);
  });
  // A pending Edit or Insert is cancelled before the cursor is released.
  if (state_ != dsBrowse) Cancel();
  release.Run();
}

// ---------------------------------------------------------------- the index

void TZEPRIMTable::SetIndexName(const std::string& value) {
  // Index name, field list and physical order exclude each other: setting one clears the others.
  indexName_ = value;
  indexFieldNames_.clear();
  physical_ = false;
  if (open_) SelectIndex();
}

void TZEPRIMTable::SetIndexFieldNames(const std::string& value) {
  indexFieldNames_ = value;
  indexName_.clear();
  physical_ = false;
  if (open_) SelectIndex();
}

void TZEPRIMTable::SetPhysicalOrder(bool value) {
  physical_ = value;
  if (value) {
    indexName_.clear();
    indexFieldNames_.clear();
  }
  if (open_) SelectIndex();
}

// Slot -2 marks "no index found yet" while the field list is matched; slot 0 (the primary index)
// is the default when no choice is set.
void TZEPRIMTable::SelectIndex() {
  TZEPRIMTableState& s = *open_;
  if (state_ == dsEdit || state_ == dsInsert) RaiseState(SDataSetEditing);
  TIndexFile& index = s.Cursor.IndexFile();
  int slot = 0;
  if (physical_) {
    slot = -1;
  } else if (!TrimBlanks(indexFieldNames_).empty()) {
    const std::vector<std::string> wanted = SplitNames(indexFieldNames_);
    slot = -2;
    // Slot 0 is the primary index, so it is tried before the secondaries and wins when both fit;
    // secondaries past kMaxSecondaryIndexes are never looked at.
    const size_t slots = std::min<size_t>(index.SecondaryIndexCount(), kMaxSecondaryIndexes) + 1;
    for (size_t i = 0; i < slots && slot == -2; ++i) {
      const TIndexDefinition& d = index.Definition(i);
      if (d.TextIndex() || d.FieldCount() != wanted.size()) continue;
      bool same = true;
      for (size_t k = 0; k < wanted.size() && same; ++k) {
        const uint16_t no = d.FieldNumber(k);
        // Index field numbers are 1-based into FieldNames; numbers outside that range, such as the
        // record identifier, never match. For example, "Name; City" matches an index over fields 3
        // and 5 named "NAME" and "City".
        same = no >= 1 && no <= s.FieldNames.size() && Lower(s.FieldNames[no - 1]) == wanted[k];
      }
      if (same) slot = static_cast<int>(i);
    }
    if (slot == -2) DatabaseError(FormatMessage2(SNoIndexForFields, indexFieldNames_, tableName_));
  } else if (!TrimBlanks(indexName_).empty()) {
    // The name is looked up in the table's code page. A result below 1 raises, so the primary
    // index is reached only through an empty name.
    slot = index.FindSecondaryIndex(Utf8ToCodePage(s.CodePage, indexName_, false));
    if (slot < 1)
      RaiseTableError(ZEPRIM_INVALIDINDEXNAME, s.DatabaseName, tableName_, std::string(),
                      indexName_);
  }
  // Read before the scan is dropped, so the record can be found again in the new order.
  const bool had = s.HasCurrent;
  s.Slot = slot;
  s.HasRange = false;
  s.Scan.reset();
  // Physical order has no index scan; the scan is built under the table's read lock.
  if (slot >= 0) {
    TTableReadGuard guard(s.Table());
    s.Scan = std::make_unique<TIndexScan>(index, s.Maintenance->Keys(static_cast<size_t>(slot)),
                                          &s.Cursor);
  }
  // The current record stays current in the new order.
  if (had && state_ == dsBrowse) GotoBookmark(GetBookmark());
}

std::vector<TIndexDef> TZEPRIMTable::IndexDefinitions() const {
  CheckActive();
  TZEPRIMTableState& s = *open_;
  TIndexFile& index = s.Cursor.IndexFile();
  std::vector<TIndexDef> out;
  // Uses the same slot bound as SelectIndex; the text index and indexes with no fields are left
  // out.
  const size_t slots = std::min<size_t>(index.SecondaryIndexCount(), kMaxSecondaryIndexes) + 1;
  for (size_t i = 0; i < slots; ++i) {
    const TIndexDefinition& d = index.Definition(i);
    if (d.TextIndex() || d.FieldCount() == 0) continue;
    TIndexDef x;
    if (i > 0) s.Text->AppendUtf8(d.Name(), x.Name);
    x.Primary = i == 0;
    x.Unique = i == 0 || d.Unique();
    x.CaseInsensitive = d.CaseInsensitive();
    for (size_t k = 0; k < d.FieldCount(); ++k) {
      const uint16_t no = d.FieldNumber(k);
      // Field numbers that are neither the record identifier nor a field are skipped instead of
      // named.
      std::string name = no == kRecordIDFieldNo                 ? std::string("RecordID")
                         : no >= 1 && no <= s.FieldNames.size() ? s.FieldNames[no - 1]
                                                                : std::string();
      if (name.empty()) continue;
      x.Fields += (x.Fields.empty() ? "" : ";") + name;
      // An index that is descending as a whole marks each of its fields descending.
      if (d.Descending() || d.FieldDescending(k))
        x.DescFields += (x.DescFields.empty() ? "" : ";") + name;
    }
    out.push_back(std::move(x));
  }
  return out;
}

uint32_t TZEPRIMTable::TableLocaleID() const {
  CheckActive();
  return open_->Cursor.LocaleID();
}

void TZEPRIMTable::LockRead() {
  CheckActive();
  TZEPRIMTableState& s = *open_;
  // Only the outermost LockRead locks. For example, LockRead, LockRead, UnlockRead still holds the
  // lock, and a second UnlockRead releases it; an UnlockRead with no hold is ignored.
  if (s.ReadHolds++ == 0) s.ReadTook = s.Table().ReadLock();
}

void TZEPRIMTable::UnlockRead() {
  CheckActive();
  TZEPRIMTableState& s = *open_;
  if (s.ReadHolds == 0) return;
  if (--s.ReadHolds == 0 && s.ReadTook) {
    s.ReadTook = false;
    s.Table().ReadUnlock();
  }
}

// ---------------------------------------------------------------- fields

TField& TZEPRIMTable::Fields(size_t i) const {
  CheckActive();
  // An index out of range raises naming the number and the table.
  if (i >= fields_.size())
    DatabaseError(FormatMessage2(SFieldNotFound, std::to_string(i), tableName_));
  return *fields_[i];
}

TField* TZEPRIMTable::FindField(const std::string& name) const {
  CheckActive();
  const std::string wanted = Lower(name);
  // Linear search with ASCII case folding; with duplicate names the first field wins.
  for (const auto& f : fields_)
    if (Lower(f->FieldName()) == wanted) return f.get();
  return nullptr;
}

TField& TZEPRIMTable::FieldByName(const std::string& name) const {
  TField* f = FindField(name);
  if (f == nullptr) DatabaseError(FormatMessage2(SFieldNotFound, name, tableName_));
  return *f;
}

// ---------------------------------------------------------------- new tables

void TZEPRIMTable::CreateTable() {
  CheckInactive();
  OpenDatabaseFor(drMaintenance);
  TScopeGuard closeDatabase([&] { CloseDatabaseFor(drMaintenance); });
  // Names are stored in the new table's locale code page, with the system code page when the
  // locale has none.
  const uint32_t localeCp = AnsiCodePageOfLocale(LocaleID);
  const uint32_t cp = localeCp == 0 ? kSystemCodePage : localeCp;
  TTableCreateOptions options;
  options.LocaleID = LocaleID;
  options.Password = CreatePassword;
  std::vector<std::string> names;
  for (const TFieldDef& f : FieldDefs) {
    TFieldDefinition d;
    d.Name = Utf8ToCodePage(cp, f.Name, false);
    FieldTypeCodes(f.DataType, d.DataType, d.SubType);
    d.Size = f.Size;
    d.Scale = f.Scale;
    d.Required = f.Required;
    d.MinValue = f.MinValue;
    d.MaxValue = f.MaxValue;
    d.DefaultValue = f.DefaultValue;
    d.Compression = f.Compression;
    options.Fields.push_back(d);
    // The lowered names let index field names resolve to 1-based field numbers below.
    names.push_back(Lower(f.Name));
  }
  for (const TIndexDef& x : IndexDefs) {
    TIndexDefinition d;
    d.SetName(Utf8ToCodePage(cp, x.Name, false));
    const std::vector<std::string> fields = SplitNames(x.Fields);
    const std::vector<std::string> desc = SplitNames(x.DescFields);
    // An index keeps at most 255 fields; any further names are ignored.
    d.SetFieldCount(static_cast<uint8_t>(std::min<size_t>(fields.size(), 255)));
    for (size_t k = 0; k < fields.size() && k < 255; ++k) {
      auto it = std::find(names.begin(), names.end(), fields[k]);
      if (it == names.end())
        RaiseTableError(ZEPRIM_INVALIDFIELDNAME, Database()->Handle()->GetErrorDatabaseName(),
                        tableName_, fields[k], x.Name);
      d.SetFieldNumber(k, static_cast<uint16_t>(it - names.begin() + 1));
      // Names in DescFields that are not among the index's fields have no effect.
      d.SetFieldDescending(k, std::find(desc.begin(), desc.end(), fields[k]) != desc.end());
    }
    d.SetUnique(x.Unique || x.Primary);
    d.SetCaseInsensitive(x.CaseInsensitive);
    // With more than one primary definition the last one wins.
    if (x.Primary)
      options.PrimaryIndex = d;
    else
      options.SecondaryIndexes.push_back(d);
  }
  Database()->Handle()->CreateTable(tableName_.substr(0, 255), options);
  // Gives the reference back on success; on error the guard does it.
  closeDatabase.Run();
}

// ---------------------------------------------------------------- maintenance

void TZEPRIMTable::RunMaintenance(const TSteppedProgressEvent& progressEvent,
                                  const TLogEvent& logEvent, const TMaintenanceWork& work) {
  CheckInactive();
  OpenDatabaseFor(drMaintenance);
  TScopeGuard closeDatabase([&] { CloseDatabaseFor(drMaintenance); });
  {
    auto cursor = std::make_unique<TDataCursor>(Database()->Handle());
    // cursor_ exposes the cursor to MaintenanceCursor while the work runs; exclusive_ is ignored
    // and the cursor is always exclusive.
    cursor_ = cursor.get();
    lastOutcome_->Clear();
    TScopeGuard forgetCursor([&] {
      *lastOutcome_ = cursor_->Outcome;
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
      // The work is told which events are assigned, so it can skip producing progress or log text
      // no one receives.
      work(*cursor, static_cast<bool>(progressEvent), static_cast<bool>(logEvent));
    }
    forgetCursor.Run();
  }
  closeDatabase.Run();
}

void TZEPRIMTable::UpgradeTable() {
  InstallTableUpgrade();
  RunMaintenance(OnUpgradeProgress, OnUpgradeLog, [this](TDataCursor& c, bool progress, bool log) {
    // The temporary-file callback is installed only when a handler is assigned.
    if (OnUpgradeTempFile)
      c.TempFileCallback = [this](const std::string& name) { OnUpgradeTempFile(this, name); };
    c.UpgradeTable(progress, log);
  });
}

bool TZEPRIMTable::VerifyTable() {
  bool result = false;
  RunMaintenance(OnVerifyProgress, OnVerifyLog, [&](TDataCursor& c, bool progress, bool log) {
    // Verify-only run; the result is RunTableRepair's answer, true when nothing was found.
    result = RunTableRepair(c, {.VerifyOnly = true, .ProgressWanted = progress, .LogWanted = log});
  });
  return result;
}

void TZEPRIMTable::RepairTable() {
  RunMaintenance(OnRepairProgress, OnRepairLog, [](TDataCursor& c, bool progress, bool log) {
    // The repair's return value is dropped; what it did is read through LastOutcome.
    RunTableRepair(c, {.ProgressWanted = progress, .LogWanted = log});
  });
}

}  // namespace zeprim
