// Locale comparison and case mapping of table text.

#include "support/locale_compare.h"

#include <cstring>

#include "engine/errors/engine_error.h"
#include "platform/code_page.h"
#include "platform/collation.h"

namespace zeprim {

void CheckLocaleUsable(uint32_t localeId, const std::string& databaseName,
                       const std::string& tableName) {
  // Locale 0 is the byte order and needs nothing installed, so only other identifiers are checked.
  if (localeId != 0 && !IsLocaleInstalled(localeId))
    RaiseTableError(ZEPRIM_CANNOTLOADLDDRV, databaseName, tableName);
}

int CompareBytes(const void* a, const void* b, size_t count, bool descending) {
  int r = 0;
  // A null a ranks greater even when b is null too; b is checked for null only after a.
  if (a == nullptr) {
    r = 1;
  } else if (b == nullptr) {
    r = -1;
  } else {
    const auto* pa = static_cast<const unsigned char*>(a);
    const auto* pb = static_cast<const unsigned char*>(b);
    for (size_t i = 0; i < count; ++i) {
      if (pa[i] != pb[i]) {
        r = pa[i] > pb[i] ? 1 : -1;
        break;
      }
    }
  }
  // Negating after the comparison turns the whole order around, the null ranks included.
  return descending ? -r : r;
}

namespace {

// Locale 0 without regard to case: both texts through the system's
// upper-casing, byte by byte.
int CompareUpperBytes(const char* a, const char* b, size_t count) {
  if (a == nullptr) return 1;
  if (b == nullptr) return -1;
  // The table is indexed by the unsigned byte value, and both sides are mapped before each
  // comparison.
  const unsigned char* upper = SystemUpperTable();
  for (size_t i = 0; i < count; ++i) {
    const unsigned char x = upper[static_cast<unsigned char>(a[i])];
    const unsigned char y = upper[static_cast<unsigned char>(b[i])];
    if (x != y) return x > y ? 1 : -1;
  }
  return 0;
}

}  // namespace

int CompareCollated(uint32_t localeId, const char* a, const char* b, bool caseInsensitive,
                    size_t length) {
  if (localeId == 0) {
    // Without a length the comparison runs to a's terminating zero; a
    // difference always shows at or before b's.
    const size_t count = length != 0 ? length : (a != nullptr ? std::strlen(a) + 1 : 0);
    return caseInsensitive ? CompareUpperBytes(a, b, count) : CompareBytes(a, b, count);
  }
  // On the locale path a null text compares as empty, unlike the byte path, where a null a ranks
  // greater.
  if (a == nullptr) a = "";
  if (b == nullptr) b = "";
  // With a length, both sides take exactly that many bytes; without one, each side takes its own
  // length, excluding the terminator.
  const size_t alen = length != 0 ? length : std::strlen(a);
  const size_t blen = length != 0 ? length : std::strlen(b);
  // Accents are always ignored; letter case is ignored only when asked.
  const uint32_t flags = cfStringSort | cfIgnoreNonSpace |
                         (caseInsensitive ? static_cast<uint32_t>(cfIgnoreCase) : 0u);
  return CompareStringLocale(localeId, flags, a, alen, b, blen);
}

int CompareCollatedChar(uint32_t localeId, unsigned char a, unsigned char b) {
  if (localeId == 0) return CompareBytes(&a, &b, 1);
  const char ca = static_cast<char>(a), cb = static_cast<char>(b);
  // Without the ignore-case flag, this comparison of single bytes stays case-sensitive.
  return CompareStringLocale(localeId, cfStringSort | cfIgnoreNonSpace, &ca, 1, &cb, 1);
}

void LocaleUpperCase(uint32_t localeId, char* text, size_t length) {
  if (text == nullptr) return;
  if (localeId == 0)
    SystemUpperCase(text, length);
  else
    MapStringCase(localeId, true, text, length);
}

void LocaleLowerCase(uint32_t localeId, char* text, size_t length) {
  if (text == nullptr) return;
  if (localeId == 0)
    SystemLowerCase(text, length);
  else
    MapStringCase(localeId, false, text, length);
}

// strlen stops at the terminator, so the terminator itself is never mapped.
void LocaleUpperCase(uint32_t localeId, char* text) {
  if (text != nullptr) LocaleUpperCase(localeId, text, std::strlen(text));
}

void LocaleLowerCase(uint32_t localeId, char* text) {
  if (text != nullptr) LocaleLowerCase(localeId, text, std::strlen(text));
}

}  // namespace zeprim
