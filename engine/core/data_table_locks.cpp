/*
 * Implements one table's locks in the database's lock file: a read lock takes a single slot byte
 * of the table's region, a write lock takes the whole region, and a transaction lock takes the
 * table's own byte. Every request goes through the owning lock manager with the engine's retry
 * counts and wait times. Flags records what this process holds, so a repeated lock returns false
 * and an unlock releases only what is held.
 */
#include "engine/core/data_table_locks.h"

#include "engine/base/data_engine.h"
#include "engine/core/data_directory_locks.h"
#include "engine/errors/engine_error.h"

namespace zeprim {

TDataTableLocks::TDataTableLocks(TDataDirectoryLocks* owner, uint32_t number,
                                 const std::string& name)
    : owner_(owner), number_(number), name_(name) {}

void TDataTableLocks::Raise(uint16_t code) const {
  RaiseTableError(code, owner_->DatabaseName(), name_);
}

uint64_t TDataTableLocks::RegionStart() const { return GetEngine().TableRegionStart(number_); }

uint64_t TDataTableLocks::TransactionByte() const {
  // Table numbers count down from the start of the directory region, so each table gets its own
  // byte. For example, table 3 uses the byte at DirectoryRegion() - 3.
  return GetEngine().DirectoryRegion() - number_;
}

bool TDataTableLocks::ReadLock() {
  // A held write lock already covers the whole region, and a held transaction byte also blocks
  // this read lock.
  if (Flags != 0) return false;
  TDataEngine& engine = GetEngine();
  if (!owner_->ReadLockRegion(RegionStart(), engine.TableReadLockRetryCount,
                              engine.TableReadLockWaitTime, ReadSlot))
    Raise(ZEPRIM_READLOCK);
  Flags |= kReadLockHeld;
  return true;
}

void TDataTableLocks::ReadUnlock() {
  if (!IsReadLocked()) return;
  if (!owner_->ReadUnlockRegion(ReadSlot, RegionStart())) Raise(ZEPRIM_READUNLOCK);
  // The flag is cleared only after the unlock succeeds. If the unlock raises, the entry still
  // shows the byte as held.
  Flags &= static_cast<uint8_t>(~kReadLockHeld);
}

bool TDataTableLocks::WriteLock(bool withTransaction) {
  if (IsWriteLocked()) return false;
  TDataEngine& engine = GetEngine();
  const uint32_t retries = engine.TableWriteLockRetryCount;
  const uint32_t wait = engine.TableWriteLockWaitTime;
  bool tookByte = false;
  // The transaction byte is taken before the region, and only when it is not already held, so that
  // tookByte marks only a byte this call acquired.
  if (withTransaction && !IsTransLocked()) {
    if (!owner_->LockRange(TransactionByte(), 1, retries, wait)) Raise(ZEPRIM_WRITELOCK);
    Flags |= kTransLockHeld;
    tookByte = true;
  }
  if (!owner_->LockRange(RegionStart(), TDataEngine::LockRegionSize, retries, wait)) {
    // Never leave behind a transaction byte this call took: it would keep
    // every other writer out for good.
    if (tookByte) {
      owner_->UnlockRange(TransactionByte(), 1);
      Flags &= static_cast<uint8_t>(~kTransLockHeld);
    }
    Raise(ZEPRIM_WRITELOCK);
  }
  Flags |= kWriteLockHeld;
  return true;
}

void TDataTableLocks::WriteUnlock(bool withTransaction) {
  if (IsWriteLocked()) {
    if (!owner_->UnlockRange(RegionStart(), TDataEngine::LockRegionSize)) Raise(ZEPRIM_WRITEUNLOCK);
    Flags &= static_cast<uint8_t>(~kWriteLockHeld);
  }
  // Without withTransaction, a held transaction byte outlives the write lock. TransactionUnlock
  // releases it separately.
  if (withTransaction && IsTransLocked()) {
    if (!owner_->UnlockRange(TransactionByte(), 1)) Raise(ZEPRIM_WRITEUNLOCK);
    Flags &= static_cast<uint8_t>(~kTransLockHeld);
  }
}

bool TDataTableLocks::TransactionLock() {
  if (IsTransLocked()) return false;
  TDataEngine& engine = GetEngine();
  if (!owner_->LockRange(TransactionByte(), 1, engine.TableTransLockRetryCount,
                         engine.TableTransLockWaitTime))
    Raise(ZEPRIM_TRANSLOCK);
  Flags |= kTransLockHeld;
  return true;
}

void TDataTableLocks::TransactionUnlock() {
  if (!IsTransLocked()) return;
  if (!owner_->UnlockRange(TransactionByte(), 1)) Raise(ZEPRIM_TRANSUNLOCK);
  Flags &= static_cast<uint8_t>(~kTransLockHeld);
}

}  // namespace zeprim
