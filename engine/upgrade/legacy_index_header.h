// LegacyIndexHeader and LegacyIndexDefinition: the header of an earlier
// index file (2560 bytes in family A, 4096 in family B) with its index
// definitions and, for 3.00, the text-index fields and the first page of the
// text-index settings chain; and the reading of that chain's pages. Plain
// values and free functions; one thread per source.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "engine/upgrade/legacy_format.h"
#include "engine/upgrade/legacy_source.h"

namespace zeprim {

struct LegacyIndexDefinition {
  static constexpr size_t kSizeA = 76;
  static constexpr size_t kSizeB = 120;
  static constexpr size_t kName = 0;
  static constexpr size_t kNameRoom = 31;
  static constexpr size_t kKeyLength = 31;  // uint8 in family A, uint16 in B
  static constexpr size_t kDescendingA = 32;
  static constexpr size_t kCaseInsensitiveA = 33;
  static constexpr size_t kUniqueA = 34;
  static constexpr size_t kFieldCountA = 35;
  static constexpr size_t kFieldNumbersA = 36;
  static constexpr size_t kDescendingB = 33;
  static constexpr size_t kCaseInsensitiveB = 34;
  static constexpr size_t kUniqueB = 35;
  static constexpr size_t kCompressionB = 36;
  static constexpr size_t kFieldCountB = 37;
  static constexpr size_t kFieldNumbersB = 54;
  static constexpr size_t kMaxFields = 16;

  std::string Name;  // empty for the primary index
  uint16_t KeyLength = 0;
  uint8_t Descending = 0;
  uint8_t CaseInsensitive = 0;
  uint8_t Unique = 0;
  uint8_t Compression = 0;  // TIndexCompression value; 0 in family A
  uint8_t FieldCount = 0;   // 0 to 16
  std::array<uint16_t, kMaxFields> FieldNumbers{};

  static size_t Size(TLegacyFamily family) {
    return family == TLegacyFamily::lfA ? kSizeA : kSizeB;
  }
  // Reads one definition image; a field count above 16 fails with
  // ZEPRIM_INDEXCORRUPT (8965).
  static LegacyIndexDefinition Parse(const TLegacySource& context, std::span<const uint8_t> image,
                                     TLegacyFamily family);
};

struct LegacyIndexHeader {
  static constexpr size_t kChangeCount = 0;
  static constexpr size_t kSecondaryIndexCount = 13;
  static constexpr size_t kDefinitions = 14;
  static constexpr size_t kTextFieldCount = 3891;     // 3.00
  static constexpr size_t kTextFieldNumbers = 3908;   // 3.00, 16 x uint16
  static constexpr size_t kSettingsFirstPage = 3950;  // 3.00
  static constexpr size_t kNoPrimaryIndex = 3978;     // family B
  static constexpr size_t kMaxTextFields = 16;

  uint32_t ChangeCount = 0;
  uint8_t SecondaryIndexCount = 0;
  // Primary index first, then the secondary ones: SecondaryIndexCount + 1.
  std::vector<LegacyIndexDefinition> Definitions;
  uint8_t TextFieldCount = 0;  // 3.00 only
  std::array<uint16_t, kMaxTextFields> TextFieldNumbers{};
  uint32_t SettingsFirstPage = 0;  // 3.00 only; 0: default settings
  uint8_t NoPrimaryIndex = 0;      // family B: ordered by record identifier

  // Reads an unscrambled header image of LegacyIndexHeaderSize(version)
  // bytes (fewer: ZEPRIM_READERR). More than 30 secondary indexes fail with
  // ZEPRIM_INDEXLIMIT (9487); more than 16 fields in a definition or in the
  // text index with ZEPRIM_INDEXCORRUPT (8965).
  static LegacyIndexHeader Parse(const TLegacySource& context, std::span<const uint8_t> image,
                                 uint8_t version);
};

// Reads the index header of an earlier index file of the version,
// unscrambling it (data seed pair) when the table is encrypted.
LegacyIndexHeader ReadLegacyIndexHeader(TLegacySource& source, uint8_t version, bool encrypted,
                                        TLegacySeedPair dataSeeds);

// Refuses (ZEPRIM_INVALIDIDXDESC, naming the field number and the index)
// the key fields of every definition that a table of fieldCount fields does
// not have: numbers within the key's field count other than 1 to
// fieldCount and the record identifier and hash. The repair would take such
// a field out of the key and delete the records the rest no longer tells
// apart. A family B header without a primary index of its own is not asked
// about its first slot (the upgrade gives it the identifier's index).
void CheckLegacyIndexFields(const TLegacySource& source, const LegacyIndexHeader& header,
                            uint8_t version, size_t fieldCount);

// Offset of the next-page link in a text-index settings page.
constexpr size_t kLegacySettingsPageNextLink = 7;

// Reads the text-index settings chain of a 3.00 index file starting at page
// firstPage (page n at byte n x 4096): the 4096-byte pages in chain order,
// each unscrambled (data seed pair) for an encrypted table, the links taken
// after unscrambling. A chain that meets a page twice or names a page that
// is not wholly inside the file fails with ZEPRIM_INDEXCORRUPT (8965).
// firstPage 0 gives no pages.
std::vector<std::vector<uint8_t>> ReadLegacySettingsChain(TLegacySource& source, uint32_t firstPage,
                                                          bool encrypted,
                                                          TLegacySeedPair dataSeeds);

}  // namespace zeprim
