// Key forms of field values: the bytes that stand for a value inside an
// index key, big-endian with sign bits arranged so that unsigned byte order
// is value order (strings: the characters, upper-cased for case-insensitive
// indexes, zero-padded; compared by collation). Stateless; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "support/field_definition.h"

namespace zeprim {

// 8 for DECIMAL, otherwise the value width (the physical size).
size_t FieldKeyWidth(const TFieldDefinition& def);

// Writes FieldKeyWidth(def) bytes into key from the value bytes (the
// physical size, without the flag). Raises EConvertError for a DECIMAL
// value that is damaged, ZEPRIM_HEADERCORRUPT for a physical size too small
// for the type, std::invalid_argument when a span is too short.
void FieldKeyForm(const TFieldDefinition& def, std::span<const uint8_t> value, bool caseInsensitive,
                  uint32_t localeId, std::span<uint8_t> key);

// The 32-bit key form (most significant byte first, top bit inverted),
// also used for the record identifier appended to a key.
void Int32KeyForm(int32_t value, std::span<uint8_t> key);
void Int64KeyForm(int64_t value, std::span<uint8_t> key);
void DoubleKeyForm(double value, std::span<uint8_t> key);

}  // namespace zeprim
