// Facts shared by the readers of earlier table formats (table versions 0 to
// 5): release texts, the two layout families, fixed sizes, the scrambler's
// seed pairs, and the small conversions the upgrade needs (locale
// identifiers, BLOB byte offsets to block numbers, decimal-coded numbers,
// field widths in earlier records). Stateless; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "engine/storage/table_layout.h"  // kCurrentTableVersion
#include "support/field_types.h"
#include "support/legacy_scramble.h"

namespace zeprim {

// Table versions of earlier releases and the current one.
constexpr uint8_t kLegacyVersion100 = 0;
constexpr uint8_t kLegacyVersion102 = 1;
constexpr uint8_t kLegacyVersion104 = 2;
constexpr uint8_t kLegacyVersion108 = 3;
constexpr uint8_t kLegacyVersion200 = 4;
constexpr uint8_t kLegacyVersion300 = 5;

// Family A (versions 0 to 2) and family B (versions 3 to 5) differ in the
// sizes of field definitions, index headers and index definitions.
enum class TLegacyFamily { lfA, lfB };

// Release text of a table version byte: "1.00" ... "3.00", "4.00" for the
// current version, empty for any other byte.
std::string LegacyReleaseText(uint8_t version);
// True for versions 0 to 5.
inline bool IsLegacyVersion(uint8_t version) { return version <= kLegacyVersion300; }
inline TLegacyFamily LegacyFamilyOf(uint8_t version) {
  return version <= kLegacyVersion104 ? TLegacyFamily::lfA : TLegacyFamily::lfB;
}

// Fixed sizes of the earlier layouts.
constexpr size_t kLegacyTableHeaderSize = 127;
constexpr size_t kLegacyFieldDefinitionSizeA = 265;
constexpr size_t kLegacyFieldDefinitionSizeB = 768;
constexpr size_t kLegacyIndexHeaderSizeA = 2560;
constexpr size_t kLegacyIndexHeaderSizeB = 4096;
constexpr size_t kLegacyIndexPageSize = 4096;
constexpr size_t kLegacyBlobHeaderSize = 512;
constexpr size_t kLegacyBlobBlockHeaderSize = 18;
constexpr size_t kLegacyRecordHeaderSize = 9;
// The upgrade's working tables hold at most this many fields and secondary
// indexes (the current index file has 31 slots besides the text index).
constexpr uint32_t kLegacyMaxFields = 1024;
constexpr uint32_t kLegacyMaxSecondaryIndexes = 30;
// BLOB block sizes the current format accepts.
constexpr uint32_t kLegacyMinBlobBlockSize = 64;
constexpr uint32_t kLegacyMaxBlobBlockSize = 65536;

inline size_t LegacyFieldDefinitionSize(uint8_t version) {
  return LegacyFamilyOf(version) == TLegacyFamily::lfA ? kLegacyFieldDefinitionSizeA
                                                       : kLegacyFieldDefinitionSizeB;
}
inline size_t LegacyIndexHeaderSize(uint8_t version) {
  return LegacyFamilyOf(version) == TLegacyFamily::lfA ? kLegacyIndexHeaderSizeA
                                                       : kLegacyIndexHeaderSizeB;
}

// Seed pairs: TLegacySeedPair of the support library; the engine settings
// LegacyHeaderSeeds and LegacyDataSeeds default to kLegacyHeaderSeeds and
// kLegacyDataSeeds, and the readers take them as arguments.

// One run of the earlier scrambler over the first `length` bytes of bytes
// (scrambling and unscrambling are the same). A length whose low 16 bits are
// zero leaves the bytes alone; the caller guarantees bytes.size() >= length.
void LegacyUnscramble(std::span<uint8_t> bytes, uint32_t length, TLegacySeedPair seeds);

// Current locale identifier from the two 16-bit values of an earlier header.
inline uint32_t LegacyLocaleID(uint16_t languageID, uint16_t sortID) {
  return static_cast<uint32_t>(sortID) * 65536u + languageID;
}

// Block number of a BLOB byte offset of a table before 3.00:
// (offset - 512) / block size + 1, truncating toward zero. blockSize > 0.
int64_t LegacyBlobOffsetToBlockNo(int64_t offset, uint32_t blockSize);

// A decimal-coded number of BCD fields before 3.00: the last decimal digit
// of |v| is the number of decimal places, the digits before it the unscaled
// magnitude.
struct LegacyDecimal {
  bool Negative = false;
  uint64_t Magnitude = 0;  // unscaled
  uint8_t Places = 0;      // 0 to 9
};
LegacyDecimal DecodeLegacyDecimal(int64_t coded);
// The decoded value as a money count (ten-thousandths), rounded to four
// places with halves to the even neighbour, exactly in integer arithmetic.
// False when it lies outside the signed 64-bit range of the money type.
bool LegacyDecimalToMoney(int64_t coded, int64_t& money);

// The widths of fields in earlier records are FieldRecordWidth's, with the
// version as its parameter.
static_assert(kLastShortBlobReferenceVersion == kLegacyVersion108);
static_assert(kFirstPackedDecimalVersion == kLegacyVersion300);
static_assert(kFirstNullFlaggedAutoIncVersion == kCurrentTableVersion);

// Copies a short string whose room (length byte included) starts at offset:
// at most min(length byte, room - 1) characters.
std::string LegacyShortString(std::span<const uint8_t> image, size_t offset, size_t room);

}  // namespace zeprim
