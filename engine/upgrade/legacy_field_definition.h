// LegacyFieldDefinition: one field definition of an earlier data file, in
// either layout family (265 bytes for versions 0 to 2, 768 bytes for 3 to
// 5), and the reading of a table's whole definition area. A plain value;
// any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "engine/upgrade/legacy_format.h"
#include "engine/upgrade/legacy_source.h"
#include "engine/upgrade/legacy_table_header.h"

namespace zeprim {

struct LegacyFieldDefinition {
  // Offsets common to both families.
  static constexpr size_t kFieldNo = 0;
  static constexpr size_t kName = 2;
  static constexpr size_t kNameRoom = 31;
  static constexpr size_t kDescription = 33;
  static constexpr size_t kDescriptionRoom = 51;
  static constexpr size_t kFieldType = 84;
  static constexpr size_t kSubType = 85;
  static constexpr size_t kDeclaredSize = 86;
  static constexpr size_t kScale = 87;
  static constexpr size_t kTextRoom = 51;  // minimum and maximum texts
  // Family A.
  static constexpr size_t kOffsetA = 88;
  static constexpr size_t kRequiredA = 90;
  static constexpr size_t kMinTextA = 92;
  static constexpr size_t kMaxTextA = 143;
  static constexpr size_t kDefaultTextA = 194;
  static constexpr size_t kDefaultRoomA = 71;
  // Family B.
  static constexpr size_t kBcdPlacesB = 89;
  static constexpr size_t kOffsetB = 90;
  static constexpr size_t kRequiredB = 92;
  static constexpr size_t kCharCaseB = 93;
  static constexpr size_t kMinTextB = 94;
  static constexpr size_t kMaxTextB = 145;
  static constexpr size_t kDefaultTextB = 196;
  // The default text may run to the end of the 768-byte definition.
  static constexpr size_t kDefaultRoomB = kLegacyFieldDefinitionSizeB - kDefaultTextB;

  uint16_t FieldNo = 0;
  std::string Name;         // at most 30 characters
  std::string Description;  // at most 50
  uint8_t FieldType = 0;
  uint8_t SubType = 0;
  uint8_t DeclaredSize = 0;
  uint8_t Scale = 0;
  // Decimal places of BCD values converted from the decimal-coded layout:
  // byte 87 (the scale) in family A, byte 89 in family B.
  uint8_t ConvertedBcdPlaces = 0;
  uint16_t Offset = 0;  // of the field in the earlier record
  uint8_t Required = 0;
  uint8_t CharCase = 0;     // 2.00 and 3.00 only; 0 before
  std::string MinText;      // at most 50
  std::string MaxText;      // at most 50
  std::string DefaultText;  // at most 70 (family A) or 571 (family B)
  // Bytes the field occupies at Offset in an earlier record of this version.
  uint32_t LayoutWidth = 0;

  bool IsBlob() const { return FieldType == kFieldTypeBlob; }
  bool IsBcd() const { return FieldType == kFieldTypeDecimal; }
  bool IsAutoInc() const { return FieldType == kFieldTypeInteger && SubType == kSubTypeAutoInc; }

  // Reads one definition image of the version's size (the caller checks it).
  static LegacyFieldDefinition Parse(std::span<const uint8_t> image, uint8_t version);
};

// Reads the definition area of an earlier data file (one read of field count
// x definition size at offset 127), unscrambles it for an encrypted table
// (before 2.00 only the first (size mod 65536) bytes, as those releases did)
// and parses every definition. Fails with ZEPRIM_FLDLIMIT (9492) above 1024
// fields, ZEPRIM_READERR (9217) when the file is shorter than the area, and
// ZEPRIM_HEADERCORRUPT (8961) naming the field when a field's offset plus its
// earlier width passes the record size.
std::vector<LegacyFieldDefinition> ReadLegacyFieldDefinitions(TLegacySource& source,
                                                              const LegacyTableHeader& header,
                                                              TLegacySeedPair dataSeeds);

// Refuses definitions that the earlier records cannot be read by, before
// any record is read: no field at all (ZEPRIM_HEADERCORRUPT); a type the
// format does not know (0 is left to the repair), an integer subtype other
// than plain and autoincrement, a field in the record header, sharing
// bytes with another or not starting where the field before it (in the
// record) ends, unless that one is of type 0 (ZEPRIM_INVALIDFLDTYPE naming
// the field); fields that leave kLegacyUnusedRecordBytes or more at the
// record's end unused, or leave bytes unused while the file holds a further
// definition's worth after its records (a field count that does not match:
// ZEPRIM_HEADERCORRUPT).
inline constexpr uint32_t kLegacyUnusedRecordBytes = 8;
void CheckLegacyRecordLayout(TLegacySource& source, const LegacyTableHeader& header,
                             const std::vector<LegacyFieldDefinition>& fields);

// The scrambler's run length over a definition area of the version.
uint32_t LegacyFieldDefinitionsScrambleLength(uint8_t version, uint16_t fieldCount);

}  // namespace zeprim
