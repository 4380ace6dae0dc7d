// TRecordRuns: the records of a data file in order, for a pass over all of
// them. Where the file holds every record whole they are read straight from
// it in runs of about a megabyte and deciphered as the cache would; a
// record the cache holds is taken from there instead, as a repair may have
// changed it. Otherwise (or after a short read) each record comes through
// the cache, with its read-ahead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <vector>

#include "support/md5.h"

namespace zeprim {

class TBuffer;
class TBufferCursor;
class TBufferedFile;
class TDataFile;

// Records a batch of copied record images holds: 4,096, or fewer, so that a
// batch of wide records stays within about a megabyte.
uint32_t RecordsPerBatch(size_t recordSize);

// A pass over every unit of a file reads it in runs of about a megabyte:
// while the object lives, a miss reads that far ahead and the cache may
// hold two such runs. The everyday read-ahead comes back afterwards; the
// cache gives back the extra units when the table closes.
class TSequentialRuns {
 public:
  explicit TSequentialRuns(TBufferedFile* file);
  ~TSequentialRuns();
  TSequentialRuns(const TSequentialRuns&) = delete;
  TSequentialRuns& operator=(const TSequentialRuns&) = delete;

  static constexpr uint32_t kRunBytes = 1 << 20;

 private:
  TBufferedFile* file_;
  uint32_t saved_ = 1;
};

// Pins record n in the cache (to be released with ReleaseBuffer); raises as
// a read through the cache does, and the data file's corrupt error when the
// cache cannot give it.
TBuffer* PinRecord(TDataFile& data, TBufferCursor* cursor, uint32_t n, bool readAhead);

class TRecordRuns {
 public:
  // Records 1..physical; direct: the file holds each of them whole at its
  // place (the caller's check), so that runs may be read straight from it.
  TRecordRuns(TDataFile& data, TBufferCursor* cursor, uint32_t physical, bool direct);
  ~TRecordRuns();
  TRecordRuns(const TRecordRuns&) = delete;
  TRecordRuns& operator=(const TRecordRuns&) = delete;

  // The image of record n (BufferSize bytes), valid until the next call.
  // Raises as a read through the cache does.
  const uint8_t* Get(uint32_t n);

  static constexpr uint32_t kRunBytes = 1 << 20;

 private:
  void Release();

  TDataFile& data_;
  TBufferCursor* cursor_;
  uint32_t physical_;
  bool direct_;
  bool readAhead_;
  std::vector<uint8_t> run_;
  uint32_t perRun_ = 1;
  uint32_t runFirst_ = 0;
  uint32_t runCount_ = 0;
  std::unique_ptr<TBuffer> scratch_;
  TBuffer* pinned_ = nullptr;
};

// The records of a TRecordRuns taken a batch at a time, with the digest of
// every active record worked out on other threads while the caller works
// through the batch before (the first batch's on every core). Records are
// read on the caller's thread only. A record that could not be read raises
// its error when its turn comes, as a read at that point would have.
class TDigestedRecords {
 public:
  // A record's digest is that of its bytes from hashFrom on, in a copy
  // that blank has changed (recordSize bytes; called on other threads,
  // several at once).
  TDigestedRecords(TRecordRuns& runs, uint32_t physical, size_t recordSize, size_t hashFrom,
                   std::function<void(uint8_t* copy)> blank);
  ~TDigestedRecords();
  TDigestedRecords(const TDigestedRecords&) = delete;
  TDigestedRecords& operator=(const TDigestedRecords&) = delete;

  // Record n (taken in order 1..physical): its image, valid until the next
  // call, and its digest (null for a deleted record).
  const uint8_t* Get(uint32_t n, const TDigest*& digest);

 private:
  struct TBatch {
    uint32_t First = 0;
    uint32_t Count = 0;
    std::vector<uint8_t> Images;
    std::vector<TDigest> Digests;
    std::vector<uint8_t> Digested;  // per record: 1 when its digest is worked out
    std::vector<std::exception_ptr> Failures;
  };
  // Reads the batch of records from first (none beyond the last record).
  void Read(TBatch& batch, uint32_t first);
  // The digests of one of parts equal shares of the batch.
  void Digest(TBatch& batch, size_t part, size_t parts) const;
  void StartNext();

  TRecordRuns& runs_;
  uint32_t physical_;
  size_t size_;
  uint32_t batchRecords_;
  size_t hashFrom_;
  std::function<void(uint8_t*)> blank_;
  TBatch current_;
  TBatch next_;
  // The next batch's digests being worked out (declared last: it is
  // waited for before the batches go).
  std::future<void> working_;
};

}  // namespace zeprim
