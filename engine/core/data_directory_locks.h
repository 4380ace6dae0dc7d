// TDataDirectoryLocks: the lock manager of one open database. It keeps the
// folder's lock file ("zeprim.lck", hidden), whose only content is the list
// of table names that numbers the tables of the folder, and places the
// byte-range locks by which sessions, processes and machines sharing the
// folder exclude each other: the database region guarding the list, one
// transaction byte and one region per table, and the database-wide ranges
// that cover them. No locked byte is ever read or written: every offset lies
// above the largest file size. When the lock file is unusable (read-only
// media) LockingOff is set and every lock succeeds without effect.
//
// Owned by its TDataDirectory; used by that database's session thread.
// Retries sleep the calling thread and are bounded by the retry settings.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/data_table_locks.h"
#include "engine/storage/engine_file.h"

namespace zeprim {

class TDataDirectory;

class TDataDirectoryLocks {
 public:
  // Lock file layout (little-endian).
  static constexpr int64_t kCounterOffset = 0;
  static constexpr int64_t kListSizeOffset = 4;
  static constexpr int64_t kEntriesOffset = 8;
  static constexpr uint32_t kMaxTables = 4096;
  // Retries of the database region locks.
  static constexpr uint32_t kDatabaseLockRetryCount = 32768;
  static constexpr uint32_t kDatabaseLockWaitTime = 3;
  // Opening the lock file at preparation.
  static constexpr int kOpenAttempts = 11;
  static constexpr uint32_t kOpenWaitTime = 100;

  explicit TDataDirectoryLocks(TDataDirectory* directory);
  ~TDataDirectoryLocks();
  TDataDirectoryLocks(const TDataDirectoryLocks&) = delete;
  TDataDirectoryLocks& operator=(const TDataDirectoryLocks&) = delete;

  TDataDirectory* Directory() const { return directory_; }
  // The folder followed by the engine's LockFileName.
  std::string LockFileName() const;
  TEngineFile& LockFile() { return *lockFile_; }

  // Creates the lock file when it is missing (listing the folder's tables)
  // and opens it shared. Never raises: an unusable file sets LockingOff.
  void Prepare();

  bool LockingOff = false;
  int32_t Counter = 0;
  uint16_t ReadSlot = 0;
  const std::vector<std::unique_ptr<TDataTableLocks>>& Tables() const { return tables_; }

  // ---- primitives (each succeeds at once with LockingOff) ----
  // One byte of the region at base, at a random slot 1..65534 (kept in
  // slot); each failure sleeps waitTime ms and draws again, retries more
  // times.
  bool ReadLockRegion(uint64_t base, uint32_t retries, uint32_t waitTime, uint16_t& slot);
  bool ReadUnlockRegion(uint16_t slot, uint64_t base);
  bool LockRange(uint64_t first, uint64_t length, uint32_t retries, uint32_t waitTime);
  bool UnlockRange(uint64_t first, uint64_t length);

  // ---- the list ----
  // Rereads the list when the counter in the file moved; appends the
  // entries beyond the known tables. 8962 for a damaged list.
  void ReadList();
  // Counter + 1 (2147483647 wraps to 1), the counter, the size and every
  // entry, then a flush. Nothing is written with LockingOff.
  void WriteList();
  // The entry of a table name (letter case ignored), appended and written
  // when new; 9480 when 4096 tables are known.
  TDataTableLocks* GetTableLocks(const std::string& name);
  // The entry with this name, or null; the list is not reread.
  TDataTableLocks* FindTableLocks(const std::string& name) const;

  // ---- database locks ----
  void DatabaseReadLock();     // 10221
  void DatabaseReadUnlock();   // 10222
  void DatabaseWriteLock();    // 10223
  void DatabaseWriteUnlock();  // 10224
  // Every transaction byte at once; marks every known table. 10229 / 10230.
  void TransactionLock();
  void TransactionUnlock();
  // Every table region at once, for a commit; marks every known table.
  // 10229 / 10230.
  void CommitLock();
  void CommitUnlock();

  // The database text of errors.
  std::string DatabaseName() const;

 private:
  [[noreturn]] void Raise(uint16_t code) const;
  // Creates the missing lock file under a temporary name with the folder's
  // tables and moves it into place; false when that failed. Another process
  // placing the file first is no failure.
  bool CreateLockFile();
  bool OpenAttempt();
  void CloseLockFile();
  void ReadListLocked();
  std::vector<uint8_t> BuildList(int32_t counter) const;

  TDataDirectory* directory_;
  std::unique_ptr<TEngineFile> lockFile_;
  std::vector<std::unique_ptr<TDataTableLocks>> tables_;
};

}  // namespace zeprim
