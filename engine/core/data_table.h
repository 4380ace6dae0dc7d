// TDataTable: the shared open table. All cursors of one database that work
// on the same table name share one TDataTable, which owns the table's data,
// index and BLOB file objects, its password entry, its record lock sets and
// a reference to its entry in the database's lock file. It opens, checks,
// refreshes (when another process changed the table), writes back and
// closes the files, takes the table, record and numbered locks, and joins
// and leaves the database's transactions. It is the owner the buffered
// files ask for cipher, session settings and the staleness check.
//
// Owned by its TDataDirectory (the database's Tables list); used by the
// session's thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/storage/buffered_file_owner.h"
#include "engine/storage/index_file_layout.h"
#include "support/field_definition.h"
#include "support/records_bitmap.h"

namespace zeprim {

class TBlobFile;
class TDataDirectory;
class TDataFile;
class TDataPassword;
class TDataSession;
class TDataTableLocks;
class TIndexFile;

// What a new table is made of (TDataDirectory::CreateTable).
struct TTableCreateOptions {
  std::vector<TFieldDefinition> Fields;
  // Slot 0: the record-identifier index when none is given.
  std::optional<TIndexDefinition> PrimaryIndex;
  std::vector<TIndexDefinition> SecondaryIndexes;
  uint32_t LocaleID = 0;
  uint16_t UserMajorVersion = 1;
  uint16_t UserMinorVersion = 0;
  std::string Description;
  uint32_t BlobBlockSize = 512;
  uint32_t IndexPageSize = 4096;
  // Not empty: the table is encrypted with the session's password of this text.
  std::string Password;
  bool TempExtensions = false;
};

// The mode flags a cursor passes when it acquires and releases its table.
struct TTableModes {
  bool TempExtensions = false;
  bool Uncounted = false;
  bool PhysicalOrder = false;
  bool QueryCursor = false;
  // A cursor counts as a user of the table unless exactly one of the two
  // internal orderings is asked for.
  bool CountsUser() const { return PhysicalOrder == QueryCursor; }
};

class TDataTable : public TBufferedFileOwner {
 public:
  static constexpr int32_t kInitialRecordLocks = 8192;
  static constexpr int32_t kNumberedLocks = 1024;

  TDataTable(TDataDirectory* database, const std::string& name, const std::string& displayName);
  ~TDataTable() override;
  TDataTable(const TDataTable&) = delete;
  TDataTable& operator=(const TDataTable&) = delete;

  TDataDirectory* Database() const { return database_; }
  TDataSession* Session() const;
  const std::string& Name() const { return name_; }
  void SetName(const std::string& name) { name_ = name; }
  const std::string& DisplayName() const { return displayName_; }
  // The name errors carry: the display name when set.
  const std::string& ErrorName() const { return displayName_.empty() ? name_ : displayName_; }

  uint16_t OpenCount = 0;
  uint16_t UserCount = 0;
  bool FilesOpen = false;
  bool Exclusive = false;
  bool ReadOnly = false;
  bool TempExtensions = false;
  bool IndexCreated = false;

  // The files (always made; open while FilesOpen).
  TDataFile& DataFile() { return *data_; }
  TIndexFile& IndexFile() { return *index_; }
  TBlobFile& BlobFile() { return *blob_; }
  // True when the table has BLOB fields and its BLOB file is open.
  bool HasBlobFile() const;
  // Field definitions of the open data file.
  std::vector<TFieldDefinition> FieldDefinitions() const;
  TDataPassword& Password() { return *password_; }
  // The lock file entry; null when the table is exclusive or read-only on disk.
  TDataTableLocks* LockEntry() const { return lockEntry_; }
  // The file names, by the table's extensions (temporary ones when set).
  std::string DataFileName() const;
  std::string IndexFileName() const;
  std::string BlobFileName() const;

  // ---- files ----
  struct TOpenFilesOptions {
    bool Uncounted = false;     // the open is not counted in OpenCount
    bool CheckHeaders = false;  // the headers read are checked too
  };
  struct TCloseFilesOptions {
    bool FreeFiles = false;  // the table goes away (a temporary one unwritten)
    bool Uncounted = false;  // takes back an uncounted open
  };
  // Counts an open (unless uncounted) and opens the three files once: a
  // missing index file is made empty; the headers are read under the lock
  // entry's read lock and checked when asked. A failure closes them again.
  void OpenFiles(const TOpenFilesOptions& options);
  // Takes back an open (unless uncounted); the files close when nothing
  // keeps them open any more.
  void CloseFiles(const TCloseFilesOptions& options);
  // Drops every cached unit and rereads the headers when another process
  // changed the table (the data file's change counter moved).
  bool RefreshHeaders();
  // Writes changed units, headers and definitions (only marks the headers
  // inside a transaction; nothing for a read-only table).
  void WriteBack(bool flush);
  // Makes the three files of a new table (Create, used by the database),
  // after CheckedDefinition has accepted it.
  void CreateFiles(const TTableCreateOptions& options);
  // The definition of a new table as it will be written, or the error that
  // refuses it (naming the field or index at fault), before any file
  // exists: password rules (10015), locale (15878), the field checks
  // (10038, 10000, 10006; sizes and scales a type has none of are dropped),
  // the limits of fields, BLOB fields, record size, page and block size,
  // and the index definitions with their key lengths (computed; 10026).
  TTableCreateOptions CheckedDefinition(const TTableCreateOptions& options);

  // ---- table locks through the lock entry (nothing without one) ----
  // True when newly locked; a new lock refreshes the headers first.
  bool ReadLock();
  void ReadUnlock();
  bool WriteLock();
  void WriteUnlock();

  // ---- record and numbered locks in the data file ----
  // 10258 for record 0, a record this table holds, or after the session's
  // retries; nothing while the whole table is locked here.
  void LockRecord(uint32_t recordNo);
  // 10242.
  void UnlockRecord(uint32_t recordNo);
  bool IsRecordLocked(uint32_t recordNo) const;
  // 10241 when the table or any record is held here, or after the retries.
  void LockAllRecords();
  void UnlockAllRecords();
  bool AllRecordsLocked() const { return tableLocked_; }
  // Semaphores 1..1024; false when out of range or still locked after the
  // session's retries.
  bool LockNumbered(uint32_t k);
  bool UnlockNumbered(uint32_t k);
  // Every record, numbered and table lock this table holds (at close).
  void UnlockAll();

  // ---- transactions of the database ----
  void JoinTransaction(bool restricted);
  // Writes the changes back; with final the table leaves the transaction.
  void CommitTransaction(bool flush, bool final, bool restricted);
  // Drops the changes kept in the caches and leaves the transaction.
  void RollbackTransaction(bool restricted);

  // ---- TBufferedFileOwner ----
  std::string OwnerTableName() const override { return ErrorName(); }
  std::string OwnerDatabaseName() const override;
  bool InTransaction() const override { return inTransaction_; }
  bool Written() const override { return written_; }
  void SetWritten() override { written_ = true; }
  bool Encrypted() const override;
  void EncryptBuffer(std::span<uint8_t> bytes) override;
  void DecryptBuffer(std::span<uint8_t> bytes) override;
  bool ForceBufferFlush() const override;
  bool StrictChangeDetection() const override;
  bool RefreshIfStale(TBufferCursor* cursor) override;
  bool BeginMissRead() override;
  void EndMissRead() override;

 private:
  [[noreturn]] void Raise(uint16_t code) const;
  void PrepareFileObjects();
  void OpenIndexFile();
  void ReadHeaders(bool checkHeaders);
  void CloseFileObjects();
  // Rereads every header and definition and drops every cached unit.
  void ReloadAll();
  void LeaveTransaction(bool restricted);
  bool UnlockPassword(const uint8_t* check);
  void ReleaseReadLockQuietly();
  // Some cached unit or the data header still waits to be written.
  bool HasDirtyUnits() const;

  TDataDirectory* database_;
  std::string name_;
  std::string displayName_;
  bool inTransaction_ = false;
  bool written_ = false;
  bool tableLocked_ = false;
  std::unique_ptr<TDataPassword> password_;
  std::unique_ptr<TDataFile> data_;
  std::unique_ptr<TIndexFile> index_;
  std::unique_ptr<TBlobFile> blob_;
  TRecordsBitmap recordLocks_;
  TRecordsBitmap numberedLocks_;
  TDataTableLocks* lockEntry_ = nullptr;
};

}  // namespace zeprim
