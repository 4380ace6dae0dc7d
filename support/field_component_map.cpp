// Mapping between table field types and the component layer's field types.

#include "support/field_component_map.h"

#include "support/field_types.h"

namespace zeprim {

// String, integer and float types choose a component type by subtype. A subtype not listed falls
// back to the plain type, so an unlisted string subtype gives ftString.
TFieldType ComponentFieldType(uint8_t type, uint8_t subType) {
  switch (type) {
    case kFieldTypeString:
      if (subType == kSubTypeFixedChar) return ftFixedChar;
      if (subType == kSubTypeWideChar) return ftWideString;
      if (subType == kSubTypeGuid) return ftGuid;
      return ftString;
    case kFieldTypeDate:
      return ftDate;
    case kFieldTypeBlob:
      // Three BLOB subtypes read as memos. The graphic subtype is tested next, and every other
      // BLOB subtype gives ftBlob.
      if (subType == 22 || subType == 24 || subType == 33) return ftMemo;
      if (subType == kSubTypeGraphic) return ftGraphic;
      return ftBlob;
    case kFieldTypeBoolean:
      return ftBoolean;
    case kFieldTypeSmallInt:
      return ftSmallint;
    case kFieldTypeInteger:
      return subType == kSubTypeAutoInc ? ftAutoInc : ftInteger;
    case kFieldTypeFloat:
      return subType == kSubTypeMoney ? ftCurrency : ftFloat;
    case kFieldTypeDecimal:
      return ftBCD;
    case kFieldTypeBytes:
      return ftBytes;
    case kFieldTypeTime:
      return ftTime;
    case kFieldTypeTimestamp:
      return ftDateTime;
    case kFieldTypeWord:
      return ftWord;
    case kFieldTypeVarBytes:
      return ftVarBytes;
    case kFieldTypeLargeInt:
      return ftLargeint;
    default:
      return ftUnknown;
  }
}

bool EngineFieldType(TFieldType fieldType, int32_t componentSize, uint8_t& type, uint8_t& subType,
                     uint16_t& size, uint8_t& scale) {
  // The outputs are reset first, so types that set only type report subtype, size and scale 0.
  subType = 0;
  size = 0;
  scale = 0;
  // Sizes outside 1 to 65535 become 0: a componentSize of 70000 or -1 gives 0.
  const uint16_t given =
      componentSize > 0 && componentSize <= 0xFFFF ? static_cast<uint16_t>(componentSize) : 0;
  switch (fieldType) {
    case ftString:
      type = kFieldTypeString;
      size = given;
      break;
    case ftFixedChar:
      type = kFieldTypeString;
      subType = kSubTypeFixedChar;
      size = given;
      break;
    case ftWideString:
      type = kFieldTypeString;
      subType = kSubTypeWideChar;
      size = given;
      break;
    case ftGuid:
      type = kFieldTypeString;
      subType = kSubTypeGuid;
      // A GUID's size ignores componentSize.
      size = kGuidFieldSize;
      break;
    case ftSmallint:
      type = kFieldTypeSmallInt;
      break;
    case ftInteger:
      type = kFieldTypeInteger;
      break;
    case ftAutoInc:
      type = kFieldTypeInteger;
      subType = kSubTypeAutoInc;
      break;
    case ftWord:
      type = kFieldTypeWord;
      break;
    case ftBoolean:
      type = kFieldTypeBoolean;
      break;
    case ftFloat:
      type = kFieldTypeFloat;
      break;
    case ftCurrency:
      type = kFieldTypeFloat;
      subType = kSubTypeMoney;
      break;
    case ftBCD:
      type = kFieldTypeDecimal;
      // The component size becomes the scale and the declared size stays 0. A componentSize of 4
      // gives scale 4. A componentSize of 300 passes the 65535 limit but not this one, so its
      // scale is 0.
      scale = static_cast<uint8_t>(given <= 255 ? given : 0);
      break;
    case ftDate:
      type = kFieldTypeDate;
      break;
    case ftTime:
      type = kFieldTypeTime;
      break;
    case ftDateTime:
      type = kFieldTypeTimestamp;
      break;
    case ftBytes:
      type = kFieldTypeBytes;
      size = given;
      break;
    case ftVarBytes:
      type = kFieldTypeVarBytes;
      size = given;
      break;
    case ftBlob:
      type = kFieldTypeBlob;
      break;
    case ftMemo:
    // ftFmtMemo gets the same codes as ftMemo, so the two cannot be told apart afterwards.
    case ftFmtMemo:
      type = kFieldTypeBlob;
      subType = kSubTypeMemo;
      break;
    case ftGraphic:
      type = kFieldTypeBlob;
      subType = kSubTypeGraphic;
      break;
    case ftLargeint:
      type = kFieldTypeLargeInt;
      break;
    default:
      // For a refused type, type becomes 0; subtype, size and scale were already cleared.
      type = 0;
      return false;
  }
  return true;
}

bool IsValidComponentFieldSize(TFieldType fieldType, int32_t size) {
  switch (fieldType) {
    case ftString:
    case ftFixedChar:
    case ftWideString:
    case ftGuid:
    case ftBytes:
    case ftVarBytes:
      // String, byte and GUID types need 1 to 512, ftBCD allows 0 to 32, and every other type
      // allows only 0.
      return size >= 1 && size <= 512;
    case ftBCD:
      return size >= 0 && size <= 32;
    default:
      return size == 0;
  }
}

}  // namespace zeprim
