// What an open table component holds beside its properties: the engine
// cursor and the helpers it works through (key maintenance, open BLOB
// values, the scan of the active index), the current record and its place,
// the record being edited, and the range. Component-side insides, not part
// of the installed headers; owned by the table component while it is open.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "components/typed_value.h"
#include "engine/core/data_cursor.h"
#include "engine/storage/blob_buffer_list.h"
#include "engine/storage/index_maintenance.h"
#include "engine/storage/index_scan.h"

namespace zeprim {

class TDataTable;

// One end of a range: the key of the values given and how many key bytes
// they cover.
struct TRangeBound {
  std::vector<uint8_t> Key;
  size_t Length = 0;
  bool Inclusive = true;
};

class TZEPRIMTableState {
 public:
  explicit TZEPRIMTableState(TDataDirectory* database) : Cursor(database) {}

  TDataCursor Cursor;
  std::unique_ptr<TIndexMaintenance> Maintenance;
  std::unique_ptr<TBlobBufferList> Blobs;
  std::unique_ptr<TCodePageText> Text;
  uint32_t CodePage = 0;
  std::vector<TFieldDefinition> Defs;
  std::vector<std::string> FieldNames;  // UTF-8

  // The active order: a tree slot, or physical order (Slot < 0).
  int Slot = 0;
  std::unique_ptr<TIndexScan> Scan;
  bool HasRange = false;
  TRangeBound Low, High;

  // The current record: its index entry (index order) or number, and its
  // image as read (record number at offset 1).
  bool HasCurrent = false;
  TIndexScan::TEntry Entry;
  uint32_t RecordNo = 0;
  std::vector<uint8_t> Image;
  // The record being edited or inserted, and the image it was read as.
  std::vector<uint8_t> EditImage;
  std::vector<uint8_t> ReadImage;
  uint32_t LockedRecord = 0;
  // The last record a move read and how many reads before it went up by
  // one record each: a run of them reads the following records ahead.
  uint32_t LastReadNo = 0;
  uint32_t SequentialReads = 0;
  std::vector<uint16_t> OpenBlobFields;  // BLOB fields written in EditImage

  // LockRead calls not yet matched, and whether the first took the lock.
  int ReadHolds = 0;
  bool ReadTook = false;

  // The database and table names of messages.
  std::string DatabaseName;
  std::string TableName;

  TDataTable& Table() { return *Cursor.Table(); }
  TDataFile& Data() { return Cursor.DataFile(); }
  // The image the fields show: the edited one while editing or inserting.
  bool Editing = false;
  std::vector<uint8_t>& Shown() { return Editing ? EditImage : Image; }
};

// Stores a value given as text (the fixed text forms; UTF-8 for strings)
// into field `index` of image, with the checks of the field's setters.
// REQUIRES: index < s.Defs.size().
void StoreFieldText(TZEPRIMTableState& s, size_t index, std::span<uint8_t> image,
                    std::string_view utf8);
// Takes the table's read lock for one operation (nothing for a table
// without a lock entry, or one locked already), so that what is read is
// current and stays so until the guard goes.
class TTableReadGuard {
 public:
  explicit TTableReadGuard(TDataTable& table);
  ~TTableReadGuard();
  TTableReadGuard(const TTableReadGuard&) = delete;
  TTableReadGuard& operator=(const TTableReadGuard&) = delete;

 private:
  TDataTable& table_;
  bool took_;
};

}  // namespace zeprim
