// The mapping between table field types (type and subtype codes) and the
// component layer's TFieldType, both ways. Stateless; any thread.
#pragma once

#include <cstdint>

#include "support/component_field_type.h"

namespace zeprim {

// The component type of a field. A type without an entry for its subtype
// gives the type of subtype 0; BLOB subtypes 22, 24, 33 are memos, 26 a
// graphic, any other a plain BLOB. ftUnknown for unknown type codes.
TFieldType ComponentFieldType(uint8_t type, uint8_t subType);

// Field definition values for a component type: type, subtype, declared
// size and scale (ftBCD: the component size becomes the scale; ftGuid: size
// 38). False for a type the engine cannot store.
bool EngineFieldType(TFieldType fieldType, int32_t componentSize, uint8_t& type, uint8_t& subType,
                     uint16_t& size, uint8_t& scale);

// Whether the component accepts the size for the type: 1 to 512 for the
// string and byte types and ftGuid, at most 32 for ftBCD, 0 for the rest
// (the component raises "Invalid field size" otherwise).
bool IsValidComponentFieldSize(TFieldType fieldType, int32_t size);

}  // namespace zeprim
