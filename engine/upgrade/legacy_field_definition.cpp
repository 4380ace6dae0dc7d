#include "engine/upgrade/legacy_field_definition.h"

#include <algorithm>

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
  CheckLegacyRecordLayout(source, header, fields);
  return fields;
}

void CheckLegacyRecordLayout(TLegacySource& source, const LegacyTableHeader& header,
                             const std::vector<LegacyFieldDefinition>& fields) {
  if (fields.empty())
    LegacyRaise(source, ZEPRIM_HEADERCORRUPT, std::string(), "the table has no fields");
  auto refuse = [&](const LegacyFieldDefinition& f, const std::string& why) {
    LegacyRaise(source, ZEPRIM_INVALIDFLDTYPE, f.Name, why);
  };
  for (const LegacyFieldDefinition& f : fields) {
    // Type 0 is the repair's to report ("cannot be fixed"): its value bytes
    // are copied as they are.
    if (f.FieldType != 0 && !IsKnownFieldType(f.FieldType))
      refuse(f, "unknown field type " + std::to_string(f.FieldType));
    // Earlier records keep an autoincrement value without a null flag: a
    // subtype that is neither leaves the record's layout unknown.
    if (f.FieldType == kFieldTypeInteger && f.SubType != kSubTypeNone &&
        f.SubType != kSubTypeAutoInc)
      refuse(f, "unknown subtype " + std::to_string(f.SubType) + " of an integer field");
    if (f.Offset < kLegacyRecordHeaderSize) refuse(f, "field lies in the record header");
  }
  // Fields in the order of their offsets: none may share a byte with
  // another, and together they fill the record. A field count, an offset or
  // a type that does not match the records would have every record read
  // from the wrong bytes (and the repair delete most of them, or mend
  // values out of the bytes of their neighbours).
  std::vector<const LegacyFieldDefinition*> order;
  for (const LegacyFieldDefinition& f : fields) order.push_back(&f);
  std::stable_sort(order.begin(), order.end(),
                   [](const auto* a, const auto* b) { return a->Offset < b->Offset; });
  uint32_t end = kLegacyRecordHeaderSize;
  bool afterUnknown = false;
  for (const LegacyFieldDefinition* f : order) {
    if (f->Offset < end) refuse(*f, "field overlaps the field before it in the record");
    // Each field starts where the one before it ends; the bytes after a
    // field of type 0 are that field's own (its width is not known).
    if (f->Offset > end && !afterUnknown)
      refuse(*f, "field does not start where the field before it ends");
    end = f->Offset + f->LayoutWidth;
    afterUnknown = f->FieldType == 0;
  }
  const uint32_t unused = afterUnknown ? 0 : header.RecordSize - end;
  // A few unused bytes may be the record's padding; with a definition's
  // worth of bytes after the last record as well, a field is missing from
  // the count and the records start earlier than they do.
  const uint64_t need =
      header.RecordsOffset() + static_cast<uint64_t>(header.RecordCount()) * header.RecordSize;
  const bool definitionLeftOver =
      unused > 0 && source.Size() >= need + LegacyFieldDefinitionSize(header.TableVersion);
  if (unused >= kLegacyUnusedRecordBytes || definitionLeftOver)
    LegacyRaise(source, ZEPRIM_HEADERCORRUPT, std::string(),
                "the fields leave " + std::to_string(unused) + " of the record's " +
                    std::to_string(header.RecordSize) + " bytes unused: the field count " +
                    std::to_string(fields.size()) + " does not match the records");
}

}  // namespace zeprim
