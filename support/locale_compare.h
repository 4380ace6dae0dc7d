// Locale comparison and case mapping of table text: the collation that
// orders strings in indexes and value checks and the case mapping of
// case-insensitive indexes and the field character case setting. Locale 0
// ("ANSI Standard") orders by byte value; every other identifier uses the
// national language support of platform/ (ICU) in the locale's code page.
// Stateless for callers; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/nls.h"

namespace zeprim {

// IsLocaleInstalled (the system reports the locale as installed) comes
// from platform/nls.h.

// Raises ZEPRIM_CANNOTLOADLDDRV (15878) naming the table when the
// identifier is neither 0 nor installed.
void CheckLocaleUsable(uint32_t localeId, const std::string& databaseName,
                       const std::string& tableName);

// -1, 0 or 1. length 0: the whole zero-terminated texts; otherwise exactly
// length bytes of each (zero bytes inside included). Locale 0 compares
// bytes (case-insensitive: after the system's upper-casing), any other
// locale with string sort and accents ignored, and letter case too when
// caseInsensitive is set.
int CompareCollated(uint32_t localeId, const char* a, const char* b, bool caseInsensitive,
                    size_t length = 0);
// Two single bytes, case-sensitive.
int CompareCollatedChar(uint32_t localeId, unsigned char a, unsigned char b);
// Unsigned byte comparison over count bytes; a missing a (nullptr)
// compares as greater; the result is negated when descending is set.
int CompareBytes(const void* a, const void* b, size_t count, bool descending = false);

// Case mapping in place of a zero-terminated text; the length never changes.
void LocaleUpperCase(uint32_t localeId, char* text);
void LocaleLowerCase(uint32_t localeId, char* text);
// The same over exactly length bytes.
void LocaleUpperCase(uint32_t localeId, char* text, size_t length);
void LocaleLowerCase(uint32_t localeId, char* text, size_t length);

}  // namespace zeprim
