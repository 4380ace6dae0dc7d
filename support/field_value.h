// Storing field values into a record and checking a record's values against
// the field constraints (required, minimum, maximum). A record is the whole
// record buffer; each field sits at its definition's offset as one flag byte
// (1 = value, 0 = NULL) followed by its physical size of value bytes.
// Stateless; any thread (the caller owns the record).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/field_definition.h"

namespace zeprim {

// Sets the field NULL: flag 0, value bytes zero (BLOB fields: the first 4).
void StoreFieldNull(const TFieldDefinition& def, std::span<uint8_t> record);

// Stores a value. Strings: at most physical size - 1 characters, trailing
// blanks removed except for CHAR, the character case applied with the
// table's locale; an empty result is NULL. BOOLEAN: any non-zero value is 1.
// Other types: the physical size of bytes from value (shorter input is
// zero-extended). BLOB fields are not stored here (std::invalid_argument).
// A field lying outside the record raises ZEPRIM_HEADERCORRUPT.
void StoreFieldValue(const TFieldDefinition& def, std::span<uint8_t> record, std::string_view value,
                     uint32_t localeId);

// Reads a field: false when it is NULL; otherwise value receives its value
// bytes (strings up to their first zero byte).
bool ReadFieldValue(const TFieldDefinition& def, std::span<const uint8_t> record,
                    std::string& value);

// Initialises the defaults of a new record: every non-BLOB field with a
// non-empty default text receives it (FieldTextToValue, then
// StoreFieldValue).
void ApplyFieldDefaults(const std::vector<TFieldDefinition>& defs, std::span<uint8_t> record,
                        uint32_t localeId);

// Checks the fields in order and raises at the first failure:
// ZEPRIM_REQDERR (9732) for a required NULL field, ZEPRIM_MINVALERR (9730)
// and ZEPRIM_MAXVALERR (9731) for a value outside its range; the error
// names the field and the table.
void CheckFieldConstraints(const std::vector<TFieldDefinition>& defs,
                           std::span<const uint8_t> record, uint32_t localeId,
                           const std::string& databaseName, const std::string& tableName);

}  // namespace zeprim
