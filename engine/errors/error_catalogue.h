// Lookup in the constant catalogue of engine error codes: each code's
// symbolic name and English message template. Immutable; any thread.
#pragma once

#include <cstdint>

namespace zeprim {

struct TErrorCatalogueEntry {
  uint16_t Code;
  const char* Name;      // "ZEPRIM_KEYVIOL"
  const char* Template;  // nullptr when the code has a name but no text
};

// The entry of a code, or nullptr for a code that is not catalogued.
const TErrorCatalogueEntry* FindCatalogueEntry(uint16_t code);

}  // namespace zeprim
