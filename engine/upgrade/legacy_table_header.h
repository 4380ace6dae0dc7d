// LegacyTableHeader: the 127-byte header of an earlier data file (table
// versions 0 to 5), read from its image. The description and the password
// come back unscrambled when the table is encrypted. A plain value; any
// thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "engine/upgrade/legacy_format.h"
#include "engine/upgrade/legacy_source.h"

namespace zeprim {

struct LegacyTableHeader {
  // Offsets in the 127-byte image.
  static constexpr size_t kChangeCount = 0;
  static constexpr size_t kBlobBlockSize = 4;
  static constexpr size_t kTableVersion = 8;
  static constexpr size_t kFirstFreeRecord = 9;
  static constexpr size_t kNextRecordNo = 13;
  static constexpr size_t kLastAutoInc = 17;
  static constexpr size_t kRecordSize = 21;
  static constexpr size_t kFieldCount = 23;
  static constexpr size_t kBlobFieldCount = 25;
  static constexpr size_t kLastUpdated = 27;
  static constexpr size_t kDescription = 35;
  static constexpr size_t kDescriptionRoom = 51;
  static constexpr size_t kEncrypted = 86;
  static constexpr size_t kPassword = 87;
  static constexpr size_t kPasswordRoom = 16;
  static constexpr size_t kLanguageID = 103;
  static constexpr size_t kSortID = 105;
  static constexpr size_t kUserMajorVersion = 107;
  static constexpr size_t kUserMinorVersion = 109;
  static constexpr size_t kLastBlobID = 112;

  uint32_t ChangeCount = 0;
  uint32_t BlobBlockSize = 0;
  uint8_t TableVersion = 0;
  uint32_t FirstFreeRecord = 0;
  uint32_t NextRecordNo = 0;
  uint32_t LastAutoInc = 0;
  uint16_t RecordSize = 0;
  uint16_t FieldCount = 0;
  uint16_t BlobFieldCount = 0;
  std::array<uint8_t, 8> LastUpdated{};  // same encoding as the current header's
  std::string Description;               // unscrambled, at most 50 characters
  uint8_t Encrypted = 0;
  std::string Password;  // unscrambled, at most 15 characters
  uint16_t LanguageID = 0;
  uint16_t SortID = 0;
  uint16_t UserMajorVersion = 0;
  uint16_t UserMinorVersion = 0;
  uint32_t LastBlobID = 0;  // 2.00 and 3.00 only; 0 before

  bool IsEncrypted() const { return Encrypted != 0; }
  TLegacyFamily Family() const { return LegacyFamilyOf(TableVersion); }
  uint32_t LocaleID() const { return LegacyLocaleID(LanguageID, SortID); }
  // Records the file holds: next record number - 1.
  uint32_t RecordCount() const { return NextRecordNo - 1; }
  // Offset of the field definitions and of the first record.
  uint64_t FieldDefinitionsOffset() const { return kLegacyTableHeaderSize; }
  uint64_t FieldDefinitionsSize() const {
    return static_cast<uint64_t>(FieldCount) * LegacyFieldDefinitionSize(TableVersion);
  }
  uint64_t RecordsOffset() const { return FieldDefinitionsOffset() + FieldDefinitionsSize(); }

  // Reads a header image of at least 127 bytes (fewer: ZEPRIM_READERR). The
  // version must be 0 to 5 and the record size hold the 9-byte record
  // header, the next record number be at least 1, the description length at
  // most 50 and the password length at most 15: else ZEPRIM_HEADERCORRUPT.
  // headerSeeds unscramble description and password of encrypted tables.
  static LegacyTableHeader Parse(const TLegacySource& context, std::span<const uint8_t> image,
                                 TLegacySeedPair headerSeeds);
};

// Version byte of a data file header image (byte 8), to tell earlier tables
// from current and later ones before parsing; image holds at least 9 bytes.
inline uint8_t PeekTableVersion(std::span<const uint8_t> image) {
  return image[LegacyTableHeader::kTableVersion];
}

// Reads and parses the first 127 bytes of an earlier data file.
LegacyTableHeader ReadLegacyTableHeader(TLegacySource& source, TLegacySeedPair headerSeeds);

}  // namespace zeprim
