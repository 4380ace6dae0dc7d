// The engine's fixed text forms of default, minimum and maximum values:
// "2004-07-15", "13:45:10.5", "2004-07-15 13:45", "TRUE", numbers with "."
// as decimal separator, and the special words CURRENT_DATE, CURRENT_TIME,
// CURRENT_TIMESTAMP and CURRENT_GUID. Independent of the regional settings.
// Parsing failures raise EConvertError. Stateless; any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "support/field_definition.h"
#include "support/field_types.h"

namespace zeprim {

// Fixed-form parsers. Dates: three decimal integers separated by "-".
// Times: hours ":" minutes [":" seconds ["." milliseconds]], an "AM" or
// "PM" anywhere selecting the 12-hour reading. Timestamps: a date and a
// time separated by the first blank, a time alone (the text holds ":") or
// a date alone. The special words are not handled here.
int32_t ParseFieldDate(const std::string& text);      // day number
int32_t ParseFieldTime(const std::string& text);      // milliseconds of the day
double ParseFieldTimestamp(const std::string& text);  // stored timestamp
bool ParseFieldBoolean(const std::string& text);      // TRUE / FALSE, any case
int64_t ParseFieldInteger(const std::string& text, int64_t minValue, int64_t maxValue);
double ParseFieldFloat(const std::string& text);
TMoney ParseFieldMoney(const std::string& text);  // at most 4 places kept, halves to even

// Fixed-form writers (what the upgrade writes and the engine shows).
std::string FormatFieldDate(int32_t dayNumber);  // yyyy-mm-dd
std::string FormatFieldTime(int32_t msecOfDay);  // hh:mm[:ss[.zzz]]
std::string FormatFieldTimestamp(double stamp);  // date, blank, time

// Case-insensitive comparison with a special word.
bool IsFieldWord(const std::string& text, const char* word);

// True when the text is acceptable as a default, minimum or maximum of the
// type (an empty text always is). isDefault admits CURRENT_GUID for strings.
bool IsValidFieldText(const std::string& text, uint8_t type, uint8_t subType = 0,
                      bool isDefault = false);

// As above for a field's definition: a DECIMAL text must also fit at the
// field's scale (32 digits, the scale's places among them).
bool IsValidFieldText(const std::string& text, const TFieldDefinition& def, bool isDefault = false);

// The default of a field as value bytes in the record encoding (the
// physical size), for storing with StoreFieldValue; false when the field
// has no default (empty text, BLOB fields). String values are the text
// (with CURRENT_GUID replaced by a new GUID), the other types their encoded
// bytes. Raises EConvertError for a text that does not parse.
bool FieldTextToValue(const std::string& text, const TFieldDefinition& def, std::string& value);

}  // namespace zeprim
