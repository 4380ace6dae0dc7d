/*
 * Decodes and checks the fixed header of an earlier data file from its byte image. Parse first
 * rejects an image shorter than the header size, then reads each field at its fixed offset. It
 * rejects versions, sizes and counts outside their ranges, and copies the description and password
 * out of their length-prefixed slots, unscrambling them with the header seeds when the table is
 * encrypted. ReadLegacyTableHeader reads the image from offset 0 of a source and hands it to
 * Parse.
 */
#include "engine/upgrade/legacy_table_header.h"

#include <vector>

#include "engine/errors/error_codes.h"
#include "support/byte_order.h"

namespace zeprim {

namespace {

// Copies and unscrambles a short string whose characters are scrambled (the
// length byte stays plain) when the table is encrypted.
std::string ScrambledShortString(std::span<const uint8_t> image, size_t offset, size_t length,
                                 bool encrypted, TLegacySeedPair seeds) {
  // Starts after the length byte; the caller has already checked length against the slot's room,
  // so the copy stays inside the slot.
  std::vector<uint8_t> chars(image.begin() + offset + 1, image.begin() + offset + 1 + length);
  if (encrypted) LegacyUnscramble(chars, static_cast<uint32_t>(length), seeds);
  return std::string(chars.begin(), chars.end());
}

}  // namespace

LegacyTableHeader LegacyTableHeader::Parse(const TLegacySource& context,
                                           std::span<const uint8_t> image,
                                           TLegacySeedPair headerSeeds) {
  // Checked before any Get call, so every fixed-offset read below stays inside the image.
  if (image.size() < kLegacyTableHeaderSize) LegacyRaise(context, ZEPRIM_READERR);
  LegacyTableHeader h;
  h.ChangeCount = GetU32(image, kChangeCount);
  h.BlobBlockSize = GetU32(image, kBlobBlockSize);
  h.TableVersion = GetU8(image, kTableVersion);
  h.FirstFreeRecord = GetU32(image, kFirstFreeRecord);
  h.NextRecordNo = GetU32(image, kNextRecordNo);
  h.LastAutoInc = GetU32(image, kLastAutoInc);
  h.RecordSize = GetU16(image, kRecordSize);
  h.FieldCount = GetU16(image, kFieldCount);
  h.BlobFieldCount = GetU16(image, kBlobFieldCount);
  for (size_t i = 0; i < h.LastUpdated.size(); ++i) h.LastUpdated[i] = image[kLastUpdated + i];
  h.Encrypted = GetU8(image, kEncrypted);
  h.LanguageID = GetU16(image, kLanguageID);
  h.SortID = GetU16(image, kSortID);
  h.UserMajorVersion = GetU16(image, kUserMajorVersion);
  h.UserMinorVersion = GetU16(image, kUserMinorVersion);

  if (!IsLegacyVersion(h.TableVersion))
    LegacyRaise(context, ZEPRIM_HEADERCORRUPT, std::string(), "table version is not 0 to 5");
  if (h.RecordSize < kLegacyRecordHeaderSize)
    LegacyRaise(context, ZEPRIM_HEADERCORRUPT, std::string(), "record size below 9 bytes");
  if (h.NextRecordNo == 0)
    LegacyRaise(context, ZEPRIM_HEADERCORRUPT, std::string(), "next record number is 0");
  // A slot of kDescriptionRoom bytes holds one length byte and at most 50 characters; the password
  // slot below follows the same rule with 16 bytes and 15 characters.
  const size_t descriptionLength = image[kDescription];
  if (descriptionLength > kDescriptionRoom - 1)
    LegacyRaise(context, ZEPRIM_HEADERCORRUPT, std::string(), "description longer than 50");
  const size_t passwordLength = image[kPassword];
  if (passwordLength > kPasswordRoom - 1)
    LegacyRaise(context, ZEPRIM_HEADERCORRUPT, std::string(), "password longer than 15");

  // Both strings are unscrambled with the header seeds, not the data seeds, and only when the
  // Encrypted byte is non-zero.
  h.Description =
      ScrambledShortString(image, kDescription, descriptionLength, h.IsEncrypted(), headerSeeds);
  h.Password = ScrambledShortString(image, kPassword, passwordLength, h.IsEncrypted(), headerSeeds);
  // Earlier versions have no such field, so LastBlobID keeps its default of 0.
  if (h.TableVersion >= kLegacyVersion200) h.LastBlobID = GetU32(image, kLastBlobID);
  return h;
}

LegacyTableHeader ReadLegacyTableHeader(TLegacySource& source, TLegacySeedPair headerSeeds) {
  std::vector<uint8_t> image(kLegacyTableHeaderSize);
  LegacyReadExact(source, 0, image);
  return LegacyTableHeader::Parse(source, image, headerSeeds);
}

}  // namespace zeprim
