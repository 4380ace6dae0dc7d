// Read-only decoder of the current table format over a plain byte source:
// the data file's header, field descriptors and records, the index file's
// header and definitions, and BLOB chains, each deciphered with the table's
// password when it has one. Takes no lock and writes nothing, so tools may
// look at files that no engine has opened (and at damaged ones: BLOB chains
// are followed as far as they lead and cut where they loop or end). The
// reader only uses its sources and password; one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "engine/storage/data_file_layout.h"
#include "engine/storage/index_file_layout.h"

namespace zeprim {

class TDataPassword;

// Bytes of a file as the readers of table files see them.
class TTableByteSource {
 public:
  virtual ~TTableByteSource() = default;

  // Bytes present in the source.
  virtual uint64_t Size() = 0;
  // Copies up to dest.size() bytes from offset into dest and returns how many
  // were copied (fewer at the end of the source, 0 past it).
  virtual size_t ReadAt(uint64_t offset, std::span<uint8_t> dest) = 0;

  // Names that errors raised while reading this source carry.
  virtual std::string DatabaseName() const { return std::string(); }
  virtual std::string TableName() const { return std::string(); }
};

// Reads exactly dest.size() bytes at offset; a short read fails with
// ZEPRIM_READERR (9217) naming the source's database and table.
void ReadSourceExact(TTableByteSource& source, uint64_t offset, std::span<uint8_t> dest);

// The password among the candidates whose check value the header holds;
// nullptr when none matches.
std::unique_ptr<TDataPassword> MatchHeaderPassword(const TDataHeader& header,
                                                   const std::vector<std::string>& candidates);

// The index file's header and its 32 definition slots, deciphered.
struct TIndexFileHead {
  TIndexHeader Header;
  std::vector<TIndexDefinition> Slots;  // kIndexSlots entries
};
// Reads the first kIndexFileHeaderSize bytes of an index file (a shorter
// file fails with ZEPRIM_READERR).
TIndexFileHead ReadIndexFileHead(TTableByteSource& index, TDataPassword* password);

class TTableFileReader {
 public:
  // Reads the data file's header (a file shorter than the header fails with
  // ZEPRIM_READERR). The header itself is never enciphered.
  explicit TTableFileReader(TTableByteSource& data);

  const TDataHeader& Header() const { return header_; }
  // The cipher of everything after the header; nullptr for a plain table.
  void SetPassword(TDataPassword* password) { password_ = password; }

  // Where the records start: after the header and the descriptors.
  uint64_t RecordsOffset() const;
  // Whole record slots after the descriptors (deleted ones included); 0 when
  // the record size is 0 or the file ends before the records.
  uint32_t PhysicalRecords();

  std::vector<TFieldDescriptor> ReadFieldDescriptors();
  // Record slot recordNo (from 1), RecordSize bytes, deciphered.
  void ReadRecord(uint32_t recordNo, std::vector<uint8_t>& record);
  // count record slots from first on into records (at least count *
  // RecordSize bytes), with one read, each deciphered.
  void ReadRecords(uint32_t first, uint32_t count, std::span<uint8_t> records);
  // The value of the BLOB whose chain starts at firstBlock, read from blob:
  // at most its stored length, and no more blocks than the file holds. Empty
  // for no chain (firstBlock 0 or less) or a block size without room for
  // data.
  std::string ReadBlob(TTableByteSource& blob, int32_t firstBlock);
  // As ReadBlob, appending the value to out; block is the reader's scratch
  // space for one block, kept by the caller between calls.
  void AppendBlob(TTableByteSource& blob, int32_t firstBlock, std::string& out,
                  std::vector<uint8_t>& block);

 private:
  TTableByteSource& data_;
  TDataHeader header_;
  TDataPassword* password_ = nullptr;
};

}  // namespace zeprim
