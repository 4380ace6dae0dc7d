// National language support over ICU: the stand-in for the Windows locale
// functions. Locale identifiers (Windows LCID layout: bits 0-9 primary
// language, 10-15 sublanguage, 16-19 sort identifier) become ICU locales
// through uloc_getLocaleForLCID; 0x00010407 is the German phone-book order.
// Results are computed once per identifier and cached. Any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zeprim {

inline uint32_t PrimaryLanguageOf(uint32_t localeId) { return localeId & 0x3FF; }
inline uint32_t SubLanguageOf(uint32_t localeId) { return (localeId >> 10) & 0x3F; }
inline uint32_t SortIdOf(uint32_t localeId) { return (localeId >> 16) & 0xF; }
inline uint32_t LanguageIdOf(uint32_t localeId) { return localeId & 0xFFFF; }

inline constexpr uint32_t kGermanPhoneBookLocale = 0x00010407;

// The ICU locale name of an identifier ("pl_PL", "de_DE@collation=phonebook"),
// empty when ICU does not know it (or for 0).
std::string IcuLocaleOfLcid(uint32_t localeId);

// The system reports the locale as installed: ICU knows it, has data for its
// language, and (for a non-zero sort identifier) the sort is one we map.
bool IsLocaleInstalled(uint32_t localeId);

// The locales the system supports (language identifiers, sort identifier 0),
// in ascending order of identifier.
std::vector<uint32_t> EnumSupportedLocales();

// Full language name ("Polish (Poland)"), in UTF-8, empty when unknown.
std::string LocaleLanguageName(uint32_t localeId);
// Abbreviated language name, three upper-case letters ("PLK", "DEU"),
// empty when unknown.
std::string LocaleAbbrevLanguageName(uint32_t localeId);

// The Windows ANSI code page of an identifier (1250 to 1258, 874, 932, 936,
// 949, 950); locales without one, unknown ones and 0 give kSystemCodePage.
// A double-byte page that ICU lacks also falls back to kSystemCodePage.
uint32_t AnsiCodePageOfLocale(uint32_t localeId);

}  // namespace zeprim
