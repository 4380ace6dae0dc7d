// What a buffered file needs of the shared table that owns it, and of the
// cursor on whose behalf it reads. The shared table and the cursor (engine
// core) implement these, so that storage never includes sessions, locks,
// tables or cursors. Called only under the owning table's locks.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace zeprim {

// The cursor on whose behalf a unit is read: read-ahead predictions.
class TBufferCursor {
 public:
  virtual ~TBufferCursor() = default;
  // Data file read-ahead: how many consecutive records, from the cursor's
  // current one in the direction (1 forward, 2 backward), the cursor's record
  // set or index page predicts, at most max. At least 1.
  virtual uint32_t RecordReadAhead(uint8_t direction, uint32_t max) = 0;
  // The cursor's BLOB read-ahead setting.
  virtual uint32_t BlobReadAhead() const = 0;
};

// The shared table that owns a buffered file.
class TBufferedFileOwner {
 public:
  virtual ~TBufferedFileOwner() = default;

  // Texts for errors: the table's name and its database.
  virtual std::string OwnerTableName() const = 0;
  virtual std::string OwnerDatabaseName() const = 0;

  // Changes are kept in the cache until commit.
  virtual bool InTransaction() const = 0;
  // Something was written to one of the table's files since it was opened.
  virtual bool Written() const = 0;
  virtual void SetWritten() = 0;

  // The table is encrypted: units and the headers that the kinds mark are
  // deciphered after reading and enciphered before writing, in place, over
  // their full size on disk, with the table's cipher state.
  virtual bool Encrypted() const = 0;
  virtual void EncryptBuffer(std::span<uint8_t> bytes) = 0;
  virtual void DecryptBuffer(std::span<uint8_t> bytes) = 0;

  // Session settings.
  virtual bool ForceBufferFlush() const = 0;
  virtual bool StrictChangeDetection() const = 0;

  // Cache-miss staleness check: when another process changed the table
  // (the data file's change counter moved), every cached unit of the
  // table's files is dropped unwritten, the headers are re-read, and the
  // answer is true. Only tables that other processes can change check.
  // The check runs under the table's read lock, taken here when not held.
  virtual bool RefreshIfStale(TBufferCursor* cursor) = 0;
  // A miss reads its units under the table's read lock too, so that it
  // never meets another process's write-back half done: true when the lock
  // was taken by this call (give it back with EndMissRead).
  virtual bool BeginMissRead() { return false; }
  virtual void EndMissRead() {}
};

}  // namespace zeprim
