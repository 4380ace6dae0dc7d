// TDataTableLocks: one table name known to a database's lock file, with the
// number the file gives it and this process's lock state on it (read lock,
// write lock, transaction byte). The number selects the table's lock region
// and transaction byte in the lock file. Owned by the database's lock
// manager (TDataDirectoryLocks); used by the shared table of that name under
// the session's thread.
#pragma once

#include <cstdint>
#include <string>

namespace zeprim {

class TDataDirectoryLocks;

class TDataTableLocks {
 public:
  // Bits of Flags.
  static constexpr uint8_t kReadLockHeld = 0x01;
  static constexpr uint8_t kWriteLockHeld = 0x02;
  static constexpr uint8_t kTransLockHeld = 0x04;

  TDataTableLocks(TDataDirectoryLocks* owner, uint32_t number, const std::string& name);
  TDataTableLocks(const TDataTableLocks&) = delete;
  TDataTableLocks& operator=(const TDataTableLocks&) = delete;

  TDataDirectoryLocks* Owner() const { return owner_; }
  uint32_t Number() const { return number_; }
  const std::string& Name() const { return name_; }

  uint16_t ReadSlot = 0;
  uint8_t Flags = 0;

  bool IsReadLocked() const { return (Flags & kReadLockHeld) != 0; }
  bool IsWriteLocked() const { return (Flags & kWriteLockHeld) != 0; }
  bool IsTransLocked() const { return (Flags & kTransLockHeld) != 0; }

  // One byte of the table's region. Does nothing (false) while any lock of
  // this entry is held; true when the lock was newly taken. 10225.
  bool ReadLock();
  // 10226 when the held byte cannot be unlocked.
  void ReadUnlock();
  // The whole region; withTransaction (the table is not in a transaction)
  // takes the transaction byte first and gives it back when the region
  // cannot be had. True when newly locked. 10227.
  bool WriteLock(bool withTransaction);
  // 10228.
  void WriteUnlock(bool withTransaction);
  // The table's transaction byte; true when newly locked. 10229 / 10230.
  bool TransactionLock();
  void TransactionUnlock();

  // Offsets of this table's locks in the lock file.
  uint64_t RegionStart() const;
  uint64_t TransactionByte() const;

 private:
  [[noreturn]] void Raise(uint16_t code) const;

  TDataDirectoryLocks* owner_;
  uint32_t number_;
  std::string name_;
};

}  // namespace zeprim
