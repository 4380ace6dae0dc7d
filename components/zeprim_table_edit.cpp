// The table component's changes: Append/Insert, Edit, Post, Cancel, Delete
// (zeprim_table.h). Every write happens under the table's write lock, whose
// release writes the change back (or, inside a transaction, leaves it in the
// caches until the database commits).
#include <algorithm>

#include "components/table_state.h"
#include "components/zeprim_table.h"
#include "engine/core/data_table.h"
#include "engine/storage/data_file.h"
#include "support/byte_order.h"
#include "support/field_value.h"
#include "support/scope_guard.h"

namespace zeprim {

namespace rl = record_layout;

namespace {

// Holds the table's write lock for one change.
class TWriteGuard {
 public:
  explicit TWriteGuard(TDataTable& table) : table_(table), took_(table.WriteLock()) {}
  ~TWriteGuard() {
    try {
      Release();
    } catch (...) {
      // Reached only while another error passes; that error is the one reported.
    }
  }
  // A shared table writes the change back as the lock goes; a table held
  // exclusively has no lock to release and writes it back here. Inside a
  // transaction both keep it in the caches until the commit.
  void Release() {
    if (took_) {
      took_ = false;
      table_.WriteUnlock();
    } else if (!released_ && !table_.InTransaction()) {
      released_ = true;
      table_.WriteBack(false);
    }
  }

 private:
  TDataTable& table_;
  bool took_;
  bool released_ = false;
};

void ReadFresh(TZEPRIMTableState& s, uint32_t n, std::vector<uint8_t>& image) {
  image.resize(s.Data().RecordSize());
  bool read = false;
  for (int i = 0; i < 8 && !read; ++i) read = s.Data().ReadRecord(&s.Cursor, n, image);
  if (!read || image[rl::kStatus] != rl::kStatusLive)
    RaiseTableError(ZEPRIM_KEYORRECDELETED, s.DatabaseName, s.TableName);
}

void CloseOpenBlobs(TZEPRIMTableState& s) {
  for (uint16_t no : s.OpenBlobFields) s.Blobs->CloseBlob(no, s.EditImage);
  s.OpenBlobFields.clear();
}

void ReleaseRecordLock(TZEPRIMTableState& s) {
  if (s.LockedRecord == 0) return;
  const uint32_t n = s.LockedRecord;
  s.LockedRecord = 0;
  s.Cursor.UnlockRecord(n);
}

}  // namespace

void TZEPRIMTable::Append() { Insert(); }

void TZEPRIMTable::Insert() {
  CheckBrowse();
  if (readOnly_) RaiseState(SDataSetReadOnly);
  TZEPRIMTableState& s = *open_;
  s.EditImage.assign(s.Data().RecordSize(), 0);
  ApplyFieldDefaults(s.Defs, s.EditImage, s.Cursor.LocaleID());
  s.ReadImage.clear();
  s.Editing = true;
  state_ = dsInsert;
}

void TZEPRIMTable::Edit() {
  CheckBrowse();
  if (readOnly_) RaiseState(SDataSetReadOnly);
  TZEPRIMTableState& s = *open_;
  if (!s.HasCurrent) RaiseTableError(ZEPRIM_NOCURRREC, s.DatabaseName, tableName_);
  s.Cursor.LockRecord(s.RecordNo);
  s.LockedRecord = s.RecordNo;
  TScopeGuard unlock([&] { ReleaseRecordLock(s); });
  {
    TTableReadGuard guard(s.Table());
    ReadFresh(s, s.RecordNo, s.ReadImage);
  }
  // Another process may have changed or replaced the record since it was
  // read: it is edited as it is now, and only if it is still the same one.
  if (GetI32(s.ReadImage, rl::kRecordID) != GetI32(s.Image, rl::kRecordID))
    RaiseTableError(ZEPRIM_KEYORRECDELETED, s.DatabaseName, tableName_);
  s.Image = s.ReadImage;
  s.EditImage = s.ReadImage;
  unlock.Dismiss();
  s.Editing = true;
  state_ = dsEdit;
}

void TZEPRIMTable::Post() {
  CheckActive();
  if (state_ != dsEdit && state_ != dsInsert) RaiseState(SNotEditing);
  TZEPRIMTableState& s = *open_;
  TDataFile& data = s.Data();
  CheckFieldConstraints(s.Defs, s.EditImage, s.Cursor.LocaleID(), s.DatabaseName, tableName_);
  // The engine stamps identifiers, hash and links into the image it is
  // given; a failed post leaves the record being edited as it was.
  std::vector<uint8_t> image = s.EditImage;
  uint32_t n = s.RecordNo;
  {
    TWriteGuard lock(s.Table());
    if (state_ == dsInsert)
      n = data.InsertRecord(&s.Cursor, image, {}, s.Maintenance.get(), s.Blobs.get());
    else
      data.UpdateRecord(&s.Cursor, n, s.ReadImage, image, s.Maintenance.get(), s.Blobs.get());
    lock.Release();
  }
  s.EditImage = image;
  CloseOpenBlobs(s);
  ReleaseRecordLock(s);
  s.Editing = false;
  state_ = dsBrowse;
  // The posted record becomes current, at its place in the active order.
  s.RecordNo = n;
  s.Image = s.EditImage;
  PutI32(s.Image, rl::kFreeLink, static_cast<int32_t>(n));
  s.HasCurrent = true;
  GotoBookmark({GetI32(s.Image, rl::kRecordID), n});
}

void TZEPRIMTable::Cancel() {
  CheckActive();
  if (state_ == dsBrowse) return;
  TZEPRIMTableState& s = *open_;
  s.OpenBlobFields.clear();
  s.Blobs->DropAll();
  s.Editing = false;
  state_ = dsBrowse;
  ReleaseRecordLock(s);
  if (s.HasCurrent) Refresh();
}

void TZEPRIMTable::Delete() {
  CheckBrowse();
  if (readOnly_) RaiseState(SDataSetReadOnly);
  TZEPRIMTableState& s = *open_;
  if (!s.HasCurrent) RaiseTableError(ZEPRIM_NOCURRREC, s.DatabaseName, tableName_);
  s.Cursor.LockRecord(s.RecordNo);
  s.LockedRecord = s.RecordNo;
  TScopeGuard unlock([&] { ReleaseRecordLock(s); });
  {
    TWriteGuard lock(s.Table());
    std::vector<uint8_t> image;
    ReadFresh(s, s.RecordNo, image);
    if (GetI32(image, rl::kRecordID) != GetI32(s.Image, rl::kRecordID))
      RaiseTableError(ZEPRIM_KEYORRECDELETED, s.DatabaseName, tableName_);
    s.Data().DeleteRecord(&s.Cursor, s.RecordNo, image, {}, s.Maintenance.get(), s.Blobs.get());
    lock.Release();
  }
  unlock.Run();
  // The record after the deleted one becomes current, else the one before.
  Refresh();
}

void TZEPRIMTable::DatabaseRolledBack() {
  if (!open_) return;
  TZEPRIMTableState& s = *open_;
  s.OpenBlobFields.clear();
  s.Blobs->DropAll();
  s.Editing = false;
  state_ = dsBrowse;
  s.LockedRecord = 0;  // the rollback gave the record locks back
  Refresh();
}

}  // namespace zeprim
