// A minimal buffered-file kind for tests and benchmarks: a header of
// HeaderBytes bytes holding the change counter (bytes 0-3) and the next unit
// number (bytes 4-7), units of UnitBytes bytes with no unit header, and a
// table stand-in (TTestTable) whose cipher is a reversible byte mask. Not
// part of the engine; one thread.
#pragma once

#include <algorithm>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "engine/errors/engine_error.h"
#include "engine/storage/buffered_file.h"
#include "support/byte_order.h"

namespace zeprim::testing {

class TTestUnitFile;

// Stands in for the shared table with plain public fields that tests set directly; the overrides
// only read them or, for SetWritten, set written, and RefreshIfStale counts each call in
// staleChecks.
class TTestTable : public TBufferedFileOwner {
 public:
  std::string OwnerTableName() const override { return "TESTTABLE"; }
  std::string OwnerDatabaseName() const override { return "TESTDB"; }
  bool InTransaction() const override { return inTransaction; }
  bool Written() const override { return written; }
  void SetWritten() override { written = true; }
  bool Encrypted() const override { return encrypted; }
  // XOR with a mask that varies with the byte's position, so the same plain byte at two offsets
  // differs on disk; XOR undoes itself, which is why DecryptBuffer just runs this again.
  void EncryptBuffer(std::span<uint8_t> bytes) override {
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] ^= static_cast<uint8_t>(0xA5 + i);
  }
  void DecryptBuffer(std::span<uint8_t> bytes) override { EncryptBuffer(bytes); }
  bool ForceBufferFlush() const override { return forceBufferFlush; }
  bool StrictChangeDetection() const override { return strictChangeDetection; }
  bool RefreshIfStale(TBufferCursor* cursor) override;

  bool inTransaction = false;
  bool written = false;
  bool encrypted = false;
  bool forceBufferFlush = false;
  bool strictChangeDetection = false;
  // Counted on every RefreshIfStale call, reload or not, so a test can tell when a miss skipped
  // the staleness check.
  int staleChecks = 0;
  std::vector<TTestUnitFile*> files;  // the table's files, data file first
};

class TTestUnitFile : public TBufferedFile {
 public:
  static constexpr size_t kCounterOffset = 0;
  static constexpr size_t kNextUnitOffset = 4;

  // header_ starts zeroed, so before Build or ReadHeader the next unit number is 0 and BufferCount
  // reports 0.
  TTestUnitFile(TFileRegistry& registry, TTestTable* table, uint32_t unitBytes,
                uint32_t headerBytes = 512, uint32_t capacity = 8, uint32_t readAhead = 1)
      : TBufferedFile(registry, table),
        unitBytes_(unitBytes),
        header_(headerBytes, 0),
        capacity_(capacity),
        readAhead_(readAhead) {}

  std::unique_ptr<TBuffer> NewBuffer() override { return std::make_unique<TBuffer>(this); }
  [[noreturn]] void RaiseCorrupt() override {
    RaiseTableError(ZEPRIM_FILECORRUPT, "TESTDB", "TESTTABLE");
  }
  void CheckCanGrow() override {}
  // Bumps the next unit number in memory only; modified_ makes a later WriteHeader(false) write it
  // out.
  void BufferAppended() override {
    PutU32(header_, kNextUnitOffset, GetU32(header_, kNextUnitOffset) + 1);
    modified_ = true;
  }
  uint32_t CacheCapacity() override { return capacity_; }
  uint32_t ReadAheadMaxOf() override { return readAhead_; }
  uint32_t BufferSize() const override { return unitBytes_; }
  uint32_t BufferDataSize() const override { return unitBytes_; }
  int64_t HeaderSize() const override { return static_cast<int64_t>(header_.size()); }
  // The header keeps the number of the next unit to append, so the count is one less; a zeroed
  // header gives 0 instead of wrapping below zero.
  uint32_t BufferCount() const override {
    uint32_t next = GetU32(header_, kNextUnitOffset);
    return next == 0 ? 0 : next - 1;
  }
  uint32_t ChangeCount() const override { return GetU32(header_, kCounterOffset); }
  uint32_t RecentScanCount() const override { return 4; }
  uint32_t CapacityIncrement() const override { return 4; }
  // Ignores the cursor and direction: every read-ahead asks for the file's ReadAheadMax units.
  uint32_t ReadAheadCount(TBufferCursor*, uint8_t) override { return ReadAheadMax; }
  void ReadHeader() override {
    ReadHeaderBytes(header_);
    diskCounter_ = ChangeCount();
    modified_ = false;
  }
  // Each write moves the change counter on by one, forced or not, and remembers the new value as
  // the disk counter; only an unforced call with nothing modified writes nothing.
  bool WriteHeader(bool force) override {
    if (!force && !modified_) return false;
    PutU32(header_, kCounterOffset, ChangeCount() + 1);
    WriteHeaderBytes(header_);
    diskCounter_ = ChangeCount();
    modified_ = false;
    return true;
  }
  // Moves the counter in memory without touching diskCounter_, so ReloadHeaderIfChanged still sees
  // the disk value as unchanged.
  void MarkHeaderChanged() override {
    PutU32(header_, kCounterOffset, ChangeCount() + 1);
    modified_ = true;
    if (Table()) Table()->SetWritten();
  }
  void CheckHeader() override {}
  bool VerifyStructure(TBufferCursor*, bool) override { return true; }
  // Compares the counter on disk with the one last read or written, so that
  // an unwritten change of our own never counts as another process's.
  bool ReloadHeaderIfChanged() override {
    // Reads into a scratch copy so that, when the counter on disk is unchanged, the in-memory
    // header and its unwritten changes stay as they are.
    std::vector<uint8_t> scratch(header_.size());
    ReadHeaderBytes(scratch);
    if (GetU32(scratch, kCounterOffset) == diskCounter_) return false;
    header_ = scratch;
    diskCounter_ = ChangeCount();
    modified_ = false;
    return true;
  }
  // Next unit 1 makes BufferCount 0; the change counter is left where it was.
  void Empty() override {
    TBufferedFile::Empty();
    PutU32(header_, kNextUnitOffset, 1);
    modified_ = true;
  }

  // Builds a new file with count units, unit u filled with the byte u.
  void Build(uint32_t count) {
    Create();
    // The count goes into the header before the forced write, which also moves the counter from 0
    // to 1.
    PutU32(header_, kNextUnitOffset, count + 1);
    WriteHeader(true);
    std::vector<uint8_t> unit(unitBytes_);
    // Units start right after the header, unit 1 at HeaderSize.
    Seek(0, HeaderSize());
    for (uint32_t u = 1; u <= count; ++u) {
      std::fill(unit.begin(), unit.end(), static_cast<uint8_t>(u));
      // Each unit is masked on its own, so the mask restarts at the first byte of every unit, the
      // same way the cache deciphers a unit it reads.
      if (Table() && Table()->Encrypted()) Table()->EncryptBuffer(unit);
      Write(unit.data(), static_cast<int64_t>(unit.size()));
    }
    InitCache();
  }
  // Changes only the in-memory header; nothing on disk moves until WriteHeader.
  void SetCount(uint32_t count) { PutU32(header_, kNextUnitOffset, count + 1); }
  std::vector<uint8_t>& Header() { return header_; }

 private:
  uint32_t unitBytes_;
  std::vector<uint8_t> header_;
  uint32_t capacity_;
  uint32_t readAhead_;
  // The change counter as last read from or written to disk, the value ReloadHeaderIfChanged
  // compares against.
  uint32_t diskCounter_ = 0;
  bool modified_ = false;
};

// Only the data file's counter decides staleness; when it moved, that file already holds the new
// header, the other files re-read theirs, and every file drops its cached units. With no files,
// nothing is checked.
inline bool TTestTable::RefreshIfStale(TBufferCursor*) {
  ++staleChecks;
  if (files.empty() || !files[0]->ReloadHeaderIfChanged()) return false;
  files[0]->DropBuffers();
  for (size_t i = 1; i < files.size(); ++i) {
    files[i]->ReadHeader();
    files[i]->DropBuffers();
  }
  return true;
}

}  // namespace zeprim::testing
