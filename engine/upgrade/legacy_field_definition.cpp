#include "engine/upgrade/legacy_field_definition.h"

#include "engine/errors/error_codes.h"
#include "support/byte_order.h"

namespace zeprim {

LegacyFieldDefinition LegacyFieldDefinition::Parse(std::span<const uint8_t> image,
                                                   uint8_t version) {
  LegacyFieldDefinition d;
  const bool familyA = LegacyFamilyOf(version) == TLegacyFamily::lfA;
  d.FieldNo = GetU16(image, kFieldNo);
  d.Name = LegacyShortString(image, kName, kNameRoom);
  d.Description = LegacyShortString(image, kDescription, kDescriptionRoom);
  d.FieldType = GetU8(image, kFieldType);
  d.SubType = GetU8(image, kSubType);
  d.DeclaredSize = GetU8(image, kDeclaredSize);
  d.Scale = GetU8(image, kScale);
  if (familyA) {
    d.ConvertedBcdPlaces = d.Scale;
    d.Offset = GetU16(image, kOffsetA);
    d.Required = GetU8(image, kRequiredA);
    d.MinText = LegacyShortString(image, kMinTextA, kTextRoom);
    d.MaxText = LegacyShortString(image, kMaxTextA, kTextRoom);
    d.DefaultText = LegacyShortString(image, kDefaultTextA, kDefaultRoomA);
  } else {
    d.ConvertedBcdPlaces = GetU8(image, kBcdPlacesB);
    d.Offset = GetU16(image, kOffsetB);
    d.Required = GetU8(image, kRequiredB);
    // 1.08 stored something else here; only 2.00 and later mean the case.
    if (version >= kLegacyVersion200) d.CharCase = GetU8(image, kCharCaseB);
    d.MinText = LegacyShortString(image, kMinTextB, kTextRoom);
    d.MaxText = LegacyShortString(image, kMaxTextB, kTextRoom);
    d.DefaultText = LegacyShortString(image, kDefaultTextB, kDefaultRoomB);
  }
  d.LayoutWidth = FieldRecordWidth(version, d.FieldType, d.SubType, d.DeclaredSize);
  return d;
}

uint32_t LegacyFieldDefinitionsScrambleLength(uint8_t version, uint16_t fieldCount) {
  const uint32_t length =
      static_cast<uint32_t>(fieldCount) * static_cast<uint32_t>(LegacyFieldDefinitionSize(version));
  // Releases before 2.00 kept the run length in 16 bits.
  return version < kLegacyVersion200 ? (length % 65536u) : length;
}

std::vector<LegacyFieldDefinition> ReadLegacyFieldDefinitions(TLegacySource& source,
                                                              const LegacyTableHeader& header,
                                                              TLegacySeedPair dataSeeds) {
  if (header.FieldCount > kLegacyMaxFields) LegacyRaise(source, ZEPRIM_FLDLIMIT);
  const size_t size = LegacyFieldDefinitionSize(header.TableVersion);
  std::vector<uint8_t> area(static_cast<size_t>(header.FieldDefinitionsSize()));
  LegacyReadExact(source, header.FieldDefinitionsOffset(), area);
  if (header.IsEncrypted())
    LegacyUnscramble(area,
                     LegacyFieldDefinitionsScrambleLength(header.TableVersion, header.FieldCount),
                     dataSeeds);

  std::vector<LegacyFieldDefinition> fields;
  fields.reserve(header.FieldCount);
  for (size_t i = 0; i < header.FieldCount; ++i) {
    fields.push_back(LegacyFieldDefinition::Parse(
        std::span<const uint8_t>(area).subspan(i * size, size), header.TableVersion));
    const LegacyFieldDefinition& f = fields.back();
    if (static_cast<uint32_t>(f.Offset) + f.LayoutWidth > header.RecordSize)
      LegacyRaise(source, ZEPRIM_HEADERCORRUPT, f.Name, "field lies beyond the record size");
  }
  return fields;
}

}  // namespace zeprim
