// Records of an earlier data file: TLegacyRecordReader reads record images
// (unscrambled) one at a time from the record area, and LegacyRecord reads
// the fields of one image through the earlier layouts (BLOB references with
// byte offsets before 3.00, decimal-coded BCD numbers before 3.00,
// autoincrement values without a null flag). The reader uses its source; one
// thread at a time. A LegacyRecord views bytes and definitions it does not
// own.
#pragma once

#include <cstdint>
#include <exception>
#include <span>
#include <vector>

#include "engine/upgrade/legacy_field_definition.h"
#include "engine/upgrade/legacy_source.h"
#include "engine/upgrade/legacy_table_header.h"

namespace zeprim {

// The BLOB reference of an earlier record, as stored.
struct LegacyBlobReference {
  uint8_t Flag = 0;        // null flag: non-zero when the value is not empty
  int32_t FirstBlock = 0;  // byte offset before 3.00, block number in 3.00
  bool HasBlobID = false;  // 2.00 and 3.00 store an identifier
  uint32_t BlobID = 0;
};

class LegacyRecord {
 public:
  // Offsets of the 9-byte record header.
  static constexpr size_t kStatus = 0;
  static constexpr size_t kFreeLink = 1;
  static constexpr size_t kRecordID = 5;
  static constexpr uint8_t kStatusDeleted = 1;

  LegacyRecord(std::span<const uint8_t> image, const std::vector<LegacyFieldDefinition>& fields,
               uint8_t version)
      : image_(image), fields_(fields), version_(version) {}

  std::span<const uint8_t> Image() const { return image_; }
  uint8_t Status() const { return image_[kStatus]; }
  bool IsDeleted() const { return Status() == kStatusDeleted; }
  uint32_t FreeLink() const;
  int32_t RecordID() const;

  // The field's bytes at its offset in the earlier layout (LayoutWidth).
  std::span<const uint8_t> FieldBytes(size_t field) const;
  // True when the field has a value: its null flag is non-zero; an
  // autoincrement field always has one.
  bool HasValue(size_t field) const;
  // The value bytes in the current encoding of the type, for every field not
  // in an earlier layout (and for BLOB and BCD fields of 3.00).
  std::span<const uint8_t> ValueBytes(size_t field) const;
  LegacyBlobReference BlobReference(size_t field) const;
  // The decimal-coded number of a BCD field before 3.00.
  int64_t DecimalCode(size_t field) const;
  int32_t AutoIncValue(size_t field) const;

 private:
  std::span<const uint8_t> image_;
  const std::vector<LegacyFieldDefinition>& fields_;
  uint8_t version_;
};

class TLegacyRecordReader {
 public:
  // Keeps a copy of the header; uses the source.
  TLegacyRecordReader(TLegacySource& source, const LegacyTableHeader& header,
                      TLegacySeedPair dataSeeds);

  uint32_t RecordCount() const { return header_.RecordCount(); }
  // Fails with ZEPRIM_READERR (9217) when the file holds fewer bytes than
  // the header's records need; lets the upgrade find a cut record area
  // before it writes anything.
  void CheckRecordArea();
  // Reads record recordNo (1 to RecordCount) into image, resized to the
  // record size, unscrambled for an encrypted table. A record beyond the
  // file fails with ZEPRIM_READERR.
  void Read(uint32_t recordNo, std::vector<uint8_t>& image);
  // Reads up to count records from record first on, as stored (still
  // scrambled for an encrypted table: see Unscramble), into images, one
  // record size each, with one read where the file holds them all. Returns
  // how many were read; when fewer than count, failure holds the error that
  // Read gives for the next one.
  uint32_t ReadRun(uint32_t first, uint32_t count, std::span<uint8_t> images,
                   std::exception_ptr& failure);
  // Unscrambles a record image that ReadRun read (nothing for a table that
  // is not encrypted). Safe from several threads at once.
  void Unscramble(std::span<uint8_t> image) const;
  uint16_t RecordSize() const { return header_.RecordSize; }

 private:
  TLegacySource& source_;
  LegacyTableHeader header_;
  TLegacySeedPair dataSeeds_;
};

}  // namespace zeprim
