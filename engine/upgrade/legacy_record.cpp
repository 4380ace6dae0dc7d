/*
 * Reads records of an earlier data file. TLegacyRecordReader finds record n at RecordsOffset() +
 * (n - 1) × RecordSize and reads it, either one record at a time through Read or in a batch
 * through ReadRun. Read unscrambles each image at once; ReadRun leaves that to Unscramble.
 * LegacyRecord then takes the fields out of one image by the Offset and LayoutWidth of each
 * definition. The first byte of a field is a null flag, except for autoincrement fields, which
 * start straight with their value.
 */
#include "engine/upgrade/legacy_record.h"

#include "engine/errors/error_codes.h"
#include "support/byte_order.h"

namespace zeprim {

uint32_t LegacyRecord::FreeLink() const { return GetU32(image_, kFreeLink); }
int32_t LegacyRecord::RecordID() const { return GetI32(image_, kRecordID); }

// at() throws std::out_of_range for a field index past the definitions. The subspan is taken from
// the image at the definition's offset and width.
std::span<const uint8_t> LegacyRecord::FieldBytes(size_t field) const {
  const LegacyFieldDefinition& f = fields_.at(field);
  return image_.subspan(f.Offset, f.LayoutWidth);
}

bool LegacyRecord::HasValue(size_t field) const {
  if (fields_.at(field).IsAutoInc()) return true;
  // The first byte of a field is its null flag, and zero means no value.
  return FieldBytes(field)[0] != 0;
}

std::span<const uint8_t> LegacyRecord::ValueBytes(size_t field) const {
  const LegacyFieldDefinition& f = fields_.at(field);
  // Autoincrement values have no flag before them.
  if (f.IsAutoInc()) return FieldBytes(field);
  // Skips the one-byte null flag that every non-autoincrement field starts with.
  return FieldBytes(field).subspan(1);
}

LegacyBlobReference LegacyRecord::BlobReference(size_t field) const {
  const std::span<const uint8_t> b = FieldBytes(field);
  LegacyBlobReference r;
  r.Flag = b[0];
  // The link follows the flag at byte 1. The identifier follows it at byte 5, and only from 2.00
  // on.
  r.FirstBlock = GetI32(b, 1);
  if (version_ >= kLegacyVersion200) {
    r.HasBlobID = true;
    r.BlobID = GetU32(b, 5);
  }
  return r;
}

// An 8-byte code that follows the null flag.
int64_t LegacyRecord::DecimalCode(size_t field) const { return GetI64(FieldBytes(field), 1); }

// Read from byte 0 because an autoincrement field has no flag.
int32_t LegacyRecord::AutoIncValue(size_t field) const { return GetI32(FieldBytes(field), 0); }

TLegacyRecordReader::TLegacyRecordReader(TLegacySource& source, const LegacyTableHeader& header,
                                         TLegacySeedPair dataSeeds)
    : source_(source), header_(header), dataSeeds_(dataSeeds) {}

void TLegacyRecordReader::CheckRecordArea() {
  // Computed in 64 bits because a uint32 count times a uint16 size can pass 2^32, for example
  // 70000 records of 65535 bytes.
  const uint64_t need =
      header_.RecordsOffset() + static_cast<uint64_t>(RecordCount()) * header_.RecordSize;
  if (source_.Size() < need)
    LegacyRaise(source_, ZEPRIM_READERR, std::string(), "record area cut short");
}

void TLegacyRecordReader::Read(uint32_t recordNo, std::vector<uint8_t>& image) {
  // Resized first so that LegacyReadExact fills exactly one record.
  image.resize(header_.RecordSize);
  const uint64_t offset =
      header_.RecordsOffset() + static_cast<uint64_t>(recordNo - 1) * header_.RecordSize;
  LegacyReadExact(source_, offset, image);
  Unscramble(image);
}

uint32_t TLegacyRecordReader::ReadRun(uint32_t first, uint32_t count, std::span<uint8_t> images,
                                      std::exception_ptr& failure) {
  const size_t size = header_.RecordSize;
  const uint64_t offset = header_.RecordsOffset() + static_cast<uint64_t>(first - 1) * size;
  size_t got = 0;
  try {
    // Tries one read for the whole run. A short count or a thrown error is both left to the loop
    // below, which reports the exact failing record.
    got = source_.ReadAt(offset, images.first(count * size));
  } catch (...) {
    got = 0;
  }
  // Only whole records count as read, so a record that was read in part is read again below.
  uint32_t done = static_cast<uint32_t>(got / size);
  // A read that stopped early or failed: the rest one record at a time, up
  // to the first that fails.
  for (; done < count; ++done) {
    try {
      LegacyReadExact(source_, offset + static_cast<uint64_t>(done) * size,
                      images.subspan(done * size, size));
    } catch (...) {
      failure = std::current_exception();
      break;
    }
  }
  return done;
}

void TLegacyRecordReader::Unscramble(std::span<uint8_t> image) const {
  // A table that is not encrypted keeps its stored bytes. Otherwise the whole record size is
  // unscrambled from the data seeds.
  if (header_.IsEncrypted()) LegacyUnscramble(image, header_.RecordSize, dataSeeds_);
}

}  // namespace zeprim
