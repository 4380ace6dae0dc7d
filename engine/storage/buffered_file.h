// TBufferedFile: an engine file made of a fixed-size header area followed by
// fixed-size units numbered from 1 (records, index pages, BLOB blocks), with
// a cache of those units: a recently-used list, a list sorted by unit
// number, read-ahead, and write-back that coalesces consecutive dirty units
// into one write each, in ascending order. Units are enciphered on their way
// to the disk and deciphered on their way back when the table is encrypted.
// The data, index and BLOB files are its descendants (the kinds); each
// supplies sizes, the header and the unit conversion. Owned by its shared
// table (TBufferedFileOwner) and used only under that table's locks; it has
// no lock of its own, but holds the base file's lock across every seek and
// transfer because other tables may share the OS handle.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <unordered_map>
#include <vector>

#include "engine/storage/buffer.h"
#include "engine/storage/buffered_file_owner.h"
#include "engine/storage/engine_file.h"

namespace zeprim {

// Directions of GetBuffer and ReadBuffers.
constexpr uint8_t kDirectionNone = 0;
constexpr uint8_t kDirectionForward = 1;
constexpr uint8_t kDirectionBackward = 2;

// How GetBuffer fetches a unit; the defaults fetch the one unit asked for.
struct TGetBufferOptions {
  uint8_t Init = 0;                    // a new buffer is cleared with it (an index page's slot)
  bool ReadAhead = false;              // on a miss, read the units the cursor predicts too
  uint8_t Direction = kDirectionNone;  // of the read-ahead
  uint32_t Units = 0;  // with ReadAhead: the units wanted (0: as the cursor predicts)
};

struct TBufferStatistics {
  uint64_t Hits = 0;
  uint64_t ReadsStarted = 0;
  uint64_t ReadsDone = 0;
  uint64_t BytesRead = 0;
  uint64_t Writes = 0;
};

// The cache capacity rule: max(1, min(count, size div (dataSize + overhead)));
// max(1, count) when dataSize is 0.
uint32_t CacheCapacityFor(int32_t maxSize, int32_t maxCount, uint32_t dataSize, uint32_t overhead);

class TBufferedFile : public TEngineFile {
 public:
  TBufferedFile(TFileRegistry& registry, TBufferedFileOwner* table);
  ~TBufferedFile() override;

  void Open() override;   // only when not Active
  void Close() override;  // drops the cache unwritten
  void Create() override;

  // --- supplied by the kinds ---
  virtual std::unique_ptr<TBuffer> NewBuffer() = 0;
  [[noreturn]] virtual void RaiseCorrupt() = 0;
  virtual void CheckCanGrow() = 0;    // before a unit is appended; 9479
  virtual void BufferAppended() = 0;  // next-unit number + 1, header modified
  virtual uint32_t CacheCapacity() = 0;
  virtual uint32_t ReadAheadMaxOf() = 0;
  virtual uint32_t BufferSize() const = 0;
  virtual uint32_t BufferDataSize() const = 0;
  virtual int64_t HeaderSize() const = 0;
  virtual uint32_t BufferCount() const = 0;
  virtual uint32_t ChangeCount() const = 0;
  virtual uint32_t RecentScanCount() const = 0;
  virtual uint32_t CapacityIncrement() const = 0;
  // Units to read on a miss; 1 here, the data and BLOB files ask the cursor.
  virtual uint32_t ReadAheadCount(TBufferCursor* cursor, uint8_t direction);
  // Zeroes the statistics, sets the cache limit and ReadAheadMax.
  virtual void InitCache();
  virtual void ReadHeader() = 0;
  virtual bool WriteHeader(bool force) = 0;
  virtual void MarkHeaderChanged() = 0;
  // Truncates to HeaderSize; kinds then reset their counters.
  virtual void Empty();
  virtual void CheckHeader() = 0;
  virtual bool VerifyStructure(TBufferCursor* cursor, bool verifyOnly) = 0;
  virtual bool ReloadHeaderIfChanged() = 0;
  // Table flush step 2 extra: the data file's field descriptors and the
  // index file's index descriptors, when changed; true when written.
  virtual bool WriteDescriptorsIfChanged() { return false; }

  // --- the cache ---
  // The unit n, pinned, in buffer; false (buffer null) when the table's
  // caches were stale and have been reloaded: the caller restarts.
  bool GetBuffer(TBufferCursor* cursor, uint32_t n, TBuffer*& buffer,
                 const TGetBufferOptions& options = {});
  void ReleaseBuffer(TBuffer* buffer);
  void ReadBuffers(uint8_t init, uint32_t n, uint8_t direction, uint32_t count);
  // Writes dirty, unpinned units in runs; true when anything was selected.
  bool FlushBuffers(bool forEviction);
  void ShrinkCache();
  // Lets the cache hold up to units buffers until the next ShrinkCache, for
  // work that touches units all over the file at once (an index rebuild):
  // with the everyday capacity every miss there writes all dirty units back.
  void RaiseCacheLimit(uint32_t units) { cacheLimit_ = std::max(cacheLimit_, units); }
  void DropBuffers();
  // Writes whole units (already in their disk form, enciphered where the
  // table is) straight to the file from unit first on, in one write; a
  // cached copy of any of them is dropped. For a writer that builds units
  // of its own beyond the cache (an index's bulk load); the engine's write
  // error when the write fails.
  void WriteUnits(uint32_t first, std::span<const uint8_t> images);
  int64_t FileEnd() const;

  // Header helpers for the kinds: one transfer at offset 0 under the base
  // file's lock; WriteHeaderBytes also sets the table's Written.
  void ReadHeaderBytes(std::span<uint8_t> image);
  void WriteHeaderBytes(std::span<const uint8_t> image);
  // Unit offset on disk.
  int64_t UnitOffset(uint32_t n) const {
    return HeaderSize() + static_cast<int64_t>(n - 1) * BufferSize();
  }

  TBufferedFileOwner* Table() const { return table_; }
  const TBufferStatistics& Statistics() const { return stats_; }
  uint32_t CachedCount() const { return static_cast<uint32_t>(cached_.size()); }
  // Cached units that wait to be written.
  uint32_t DirtyCount() const;
  uint32_t CacheLimit() const { return cacheLimit_; }
  // The cached buffer of unit n, or null (no pin, no reordering).
  TBuffer* FindCached(uint32_t n) const;
  TBuffer* Newest() const { return newest_; }
  TBuffer* Oldest() const { return oldest_; }

  uint32_t ReadAheadMax = 1;

 protected:
  TBufferedFileOwner* table_;

 private:
  // A buffer for unit n (cleared with init), newest in the list and placed
  // in Cached.
  TBuffer* ObtainBuffer(uint8_t init, uint32_t n);
  TBuffer* FindVictim();
  void InsertCached(TBuffer* buffer);
  // Takes the buffer out of Cached (RaiseCorrupt when it is not there).
  void UnlistCached(TBuffer* buffer);
  // Gives a cached buffer the number n (n itself is not cached).
  void RenumberCached(TBuffer* buffer, uint32_t n);
  // Unlinks, unlists and frees the buffers.
  void FreeBuffers(const std::vector<TBuffer*>& buffers);
  void LinkNewest(TBuffer* buffer);
  void Unlink(TBuffer* buffer);
  void MoveToNewest(TBuffer* buffer);

  // Kept between reads (no allocation per miss); freed by ShrinkCache and
  // DropBuffers.
  std::unique_ptr<uint8_t[]> readBuffer_;
  uint32_t readCapacity_ = 0;
  uint32_t ReadLength = 0;
  int64_t ReadOffset = 0;
  std::vector<uint8_t> writeBuffer_;
  TBuffer* newest_ = nullptr;
  TBuffer* oldest_ = nullptr;
  // Cached: every cached buffer by its unit number. Not ordered: a pass
  // over the file reuses its oldest (lowest) units for the newest
  // (highest), and an ordered array would shift all its slots each time;
  // the flush sorts the few units it writes instead.
  std::unordered_map<uint32_t, TBuffer*> cached_;
  std::vector<std::unique_ptr<TBuffer>> owned_;  // every cached buffer, unordered
  // Buffers dropped while pinned: the caller's pointer stays valid until it
  // releases the buffer.
  std::vector<std::unique_ptr<TBuffer>> detached_;
  uint32_t cacheLimit_ = 1;
  std::vector<TBuffer*> flushList_;
  TBufferStatistics stats_;
};

// The table flush (commit point): data, then index, then BLOB file (null
// files are skipped; the caller passes the BLOB file only when the table has
// BLOB fields and it is open). See the .cpp for the steps.
struct TTableFlushOptions {
  bool ForceFlush = false;       // flush to disk even when the session does not ask for it
  bool Shrink = false;           // the caches back to their everyday size afterwards
  bool ForceDataHeader = false;  // write the header even when nothing changed
  bool ForceIndexHeader = false;
  bool ForceBlobHeader = false;
};
void FlushTableFiles(TBufferedFileOwner& table, TBufferedFile* dataFile, TBufferedFile* indexFile,
                     TBufferedFile* blobFile, const TTableFlushOptions& options = {});

}  // namespace zeprim
