// TRecordRuns: the records of a data file in order, for a pass over all of
// them. Where the file holds every record whole they are read straight from
// it in runs of about a megabyte and deciphered as the cache would; a
// record the cache holds is taken from there instead, as a repair may have
// changed it. Otherwise (or after a short read) each record comes through
// the cache, with its read-ahead.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace zeprim {

class TBuffer;
class TBufferCursor;
class TDataFile;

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

}  // namespace zeprim
