// Locale collation and case mapping of 8-bit text over ICU: the stand-in for
// CompareStringA and LCMapStringA. Text is in the locale's ANSI code page.
//
// Compare flags follow the Windows meanings: string sort (hyphens and
// apostrophes are ordinary symbols), ignore nonspacing marks (ICU strength
// primary with the case level on), ignore case (strength primary alone).
// Collators are cached per locale and flags; for single-byte code pages whose
// collation has no contractions on the page's characters a per-byte weight
// table answers without calling ICU (the same result, checked by the tests).
// Any thread: the caches are built under a lock and then only read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace zeprim {

enum TCompareFlags : uint32_t {
  cfStringSort = 0x1000,      // SORT_STRINGSORT
  cfIgnoreNonSpace = 0x0002,  // NORM_IGNORENONSPACE
  cfIgnoreCase = 0x0001,      // NORM_IGNORECASE
};

// Compares a (alen bytes) with b (blen bytes) in the collation of the
// locale; zero bytes inside the lengths take part (they are ignorable).
// Returns -1, 0 or 1. An unknown locale (not installed) compares by the
// root collation. Never raises for any byte content: bytes undefined in a
// single-byte page stand for themselves, invalid double-byte sequences for
// U+FFFD.
int CompareStringLocale(uint32_t localeId, uint32_t flags, const char* a, size_t alen,
                        const char* b, size_t blen);

// Compares with ICU directly, never through the weight table (the tests and
// the benchmark check the table against it).
int CompareStringLocaleIcu(uint32_t localeId, uint32_t flags, const char* a, size_t alen,
                           const char* b, size_t blen);

// True when the locale's comparisons with these flags use the weight table.
bool HasFastCollation(uint32_t localeId, uint32_t flags);

// Linguistic case mapping of length bytes in place (LCMapStringA with
// LCMAP_LINGUISTIC_CASING). Each character keeps its byte length: a
// character whose mapping has another length in the code page (German
// sharp s to "SS", a letter without an upper-case form in the page) is
// left as it was.
void MapStringCase(uint32_t localeId, bool upper, char* text, size_t length);

// Engine texts (UTF-8), such as locale names: the platform's locale-aware
// comparison (root collation; case-sensitive unless ignoreCase) and
// equality without regard to letter case (full case folding).
int CompareUtf8Text(const std::string& a, const std::string& b, bool ignoreCase = false);
bool SameTextIgnoreCase(const std::string& a, const std::string& b);

}  // namespace zeprim
