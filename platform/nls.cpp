// Locale identifiers over ICU: names, the installed test, the supported
// list and the ANSI code page of each identifier.

#include "platform/nls.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include <unicode/uloc.h>
#include <unicode/ustring.h>

#include "platform/code_page.h"

namespace zeprim {

namespace {

// Cached answer for one identifier; IcuName stays empty unless Known, and that empty text is what
// IcuLocaleOfLcid returns for an unknown identifier.
struct TLocaleFacts {
  bool Known = false;
  std::string IcuName;
};

// Guards the facts cache; it is a function-local static, so it is built on first use.
std::mutex& FactsLock() {
  static std::mutex lock;
  return lock;
}

// Languages ICU has data for (the language part of every available locale).
const std::set<std::string>& IcuLanguages() {
  // Filled once, on the first call; a language part that fails or comes back empty is skipped.
  static const std::set<std::string> languages = [] {
    std::set<std::string> s;
    int32_t n = uloc_countAvailable();
    for (int32_t i = 0; i < n; ++i) {
      char lang[ULOC_LANG_CAPACITY] = {};
      UErrorCode status = U_ZERO_ERROR;
      uloc_getLanguage(uloc_getAvailable(i), lang, sizeof lang, &status);
      if (U_SUCCESS(status) && lang[0] != '\0') s.insert(lang);
    }
    return s;
  }();
  return languages;
}

TLocaleFacts ComputeFacts(uint32_t localeId) {
  TLocaleFacts facts;
  // Zero and anything wider than 20 bits are unknown at once: 0x00010407 passes this test,
  // 0x00100407 does not.
  if (localeId == 0 || localeId > 0xFFFFF) return facts;
  char name[ULOC_FULLNAME_CAPACITY] = {};
  UErrorCode status = U_ZERO_ERROR;
  int32_t n = uloc_getLocaleForLCID(localeId, name, sizeof name, &status);
  // A name that fills the buffer exactly comes back without its terminator, under a warning rather
  // than a failure, so it is refused as well.
  if (U_FAILURE(status) || n <= 0 || status == U_STRING_NOT_TERMINATED_WARNING) return facts;
  // The mapping must be exact both ways: ICU answers some unknown sort
  // identifiers with the plain locale, which would order differently.
  if (uloc_getLCID(name) != localeId) return facts;
  char lang[ULOC_LANG_CAPACITY] = {};
  status = U_ZERO_ERROR;
  uloc_getLanguage(name, lang, sizeof lang, &status);
  if (U_FAILURE(status) || IcuLanguages().count(lang) == 0) return facts;
  facts.Known = true;
  facts.IcuName = name;
  return facts;
}

// Every result is stored, unknown ones included, and none is ever removed, so ICU is asked once
// per identifier. std::map nodes do not move on insertion, so the returned reference stays valid
// after the lock is released. ComputeFacts, including the first IcuLanguages build, runs under the
// lock.
const TLocaleFacts& Facts(uint32_t localeId) {
  static std::map<uint32_t, TLocaleFacts> cache;
  std::lock_guard<std::mutex> guard(FactsLock());
  auto it = cache.find(localeId);
  if (it == cache.end()) it = cache.emplace(localeId, ComputeFacts(localeId)).first;
  return it->second;
}

// ASCII only: bytes outside a-z, non-ASCII ones included, pass through unchanged.
std::string UpperAscii(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return s;
}

// The abbreviations the Windows locale data gives for common locales; the
// others are made the same way from the ISO codes (language, then the first
// letter of the country).
const std::map<uint32_t, const char*>& KnownAbbreviations() {
  // Keyed by the full identifier, so an identifier with a sort part misses the table. A known
  // 0x00010407 would be built from "de" and "DE" as "DED".
  static const std::map<uint32_t, const char*> table = {
      {0x0401, "ARA"}, {0x0402, "BGR"}, {0x0403, "CAT"}, {0x0404, "CHT"}, {0x0405, "CSY"},
      {0x0406, "DAN"}, {0x0407, "DEU"}, {0x0408, "ELL"}, {0x0409, "ENU"}, {0x040A, "ESP"},
      {0x040B, "FIN"}, {0x040C, "FRA"}, {0x040D, "HEB"}, {0x040E, "HUN"}, {0x040F, "ISL"},
      {0x0410, "ITA"}, {0x0411, "JPN"}, {0x0412, "KOR"}, {0x0413, "NLD"}, {0x0414, "NOR"},
      {0x0415, "PLK"}, {0x0416, "PTB"}, {0x0418, "ROM"}, {0x0419, "RUS"}, {0x041A, "HRV"},
      {0x041B, "SKY"}, {0x041C, "SQI"}, {0x041D, "SVE"}, {0x041E, "THA"}, {0x041F, "TRK"},
      {0x0420, "URD"}, {0x0421, "IND"}, {0x0422, "UKR"}, {0x0423, "BEL"}, {0x0424, "SLV"},
      {0x0425, "ETI"}, {0x0426, "LVI"}, {0x0427, "LTH"}, {0x0429, "FAR"}, {0x042A, "VIT"},
      {0x042D, "EUQ"}, {0x042F, "MKI"}, {0x0436, "AFK"}, {0x0438, "FOS"}, {0x0439, "HIN"},
      {0x043E, "MSL"}, {0x0441, "SWK"}, {0x0456, "GLC"}, {0x0804, "CHS"}, {0x0807, "DES"},
      {0x0809, "ENG"}, {0x080A, "ESM"}, {0x080C, "FRB"}, {0x0810, "ITS"}, {0x0813, "NLB"},
      {0x0814, "NON"}, {0x0816, "PTG"}, {0x081A, "SRL"}, {0x081D, "SVF"}, {0x0C04, "ZHH"},
      {0x0C07, "DEA"}, {0x0C09, "ENA"}, {0x0C0A, "ESN"}, {0x0C0C, "FRC"}, {0x0C1A, "SRB"},
      {0x1004, "ZHI"}, {0x1007, "DEL"}, {0x1009, "ENC"}, {0x100C, "FRS"}, {0x1404, "ZHM"},
      {0x1407, "DEC"}, {0x1409, "ENZ"}, {0x140C, "FRL"}, {0x1809, "ENI"},
  };
  return table;
}

}  // namespace

std::string IcuLocaleOfLcid(uint32_t localeId) { return Facts(localeId).IcuName; }

bool IsLocaleInstalled(uint32_t localeId) { return Facts(localeId).Known; }

// Walks every locale ICU lists and turns each into an identifier, which is 0 when it has none. It
// filters them and collects the rest in a set, which drops duplicates and yields ascending order.
std::vector<uint32_t> EnumSupportedLocales() {
  std::set<uint32_t> ids;
  int32_t n = uloc_countAvailable();
  for (int32_t i = 0; i < n; ++i) {
    uint32_t id = uloc_getLCID(uloc_getAvailable(i));
    uint32_t sub = SubLanguageOf(id);
    // Specific locales only: no neutral (sublanguage 0) or script-neutral
    // (0x1E, 0x1F) identifiers, no custom placeholders.
    if (id == 0 || id > 0xFFFF || PrimaryLanguageOf(id) == 0 || sub == 0 || sub >= 0x1E) continue;
    // For example, 0x0415 (primary 0x15, sub 1) is kept if installed. 0x0015 (sub 0) and 0x7C1A
    // (sub 0x1F) were dropped above, as was anything with sort bits above 0xFFFF.
    if (IsLocaleInstalled(id)) ids.insert(id);
  }
  return {ids.begin(), ids.end()};
}

std::string LocaleLanguageName(uint32_t localeId) {
  const TLocaleFacts& facts = Facts(localeId);
  if (!facts.Known) return {};
  UChar wide[256];
  UErrorCode status = U_ZERO_ERROR;
  // A name longer than 256 units fails with a buffer overflow and gives empty text. One of exactly
  // 256 units comes back unterminated under only a warning, and min(n, 255) then converts its
  // first 255.
  int32_t n = uloc_getDisplayName(facts.IcuName.c_str(), "en", wide, 256, &status);
  if (U_FAILURE(status) || n <= 0) return {};
  // Names are engine texts, kept in UTF-8.
  char utf8[1024];
  int32_t len = 0;
  status = U_ZERO_ERROR;
  // At most 3 UTF-8 bytes per UTF-16 unit, so 255 units fit in 1024 bytes; ill-formed units become
  // U+FFFD.
  u_strToUTF8WithSub(utf8, sizeof utf8, &len, wide, std::min(n, 255), 0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) return {};
  return std::string(utf8, static_cast<size_t>(len));
}

std::string LocaleAbbrevLanguageName(uint32_t localeId) {
  const TLocaleFacts& facts = Facts(localeId);
  if (!facts.Known) return {};
  // The table wins; otherwise the text is built from the ICU name's language and country.
  auto it = KnownAbbreviations().find(localeId);
  if (it != KnownAbbreviations().end()) return it->second;
  char lang[ULOC_LANG_CAPACITY] = {};
  char country[ULOC_COUNTRY_CAPACITY] = {};
  // One status serves both calls: ICU functions return at once on a status that already failed, so
  // the single check below covers both.
  UErrorCode status = U_ZERO_ERROR;
  uloc_getLanguage(facts.IcuName.c_str(), lang, sizeof lang, &status);
  uloc_getCountry(facts.IcuName.c_str(), country, sizeof country, &status);
  if (U_FAILURE(status)) return {};
  // The first two letters of the language, upper-cased, then the country's first letter, or 'X'
  // without a country. The name "cy_GB" gives "CYG" and a bare "cy" gives "CYX".
  std::string abbrev = UpperAscii(lang).substr(0, 2);
  if (abbrev.empty()) return {};
  abbrev += country[0] != '\0' ? static_cast<char>(UpperAscii(std::string(1, country[0]))[0]) : 'X';
  return abbrev;
}

// Chooses by primary language, and some cases also by sublanguage. 0x0415 (primary 0x15) gives
// 1250, 0x0C1A (primary 0x1A, sub 0x03) gives 1251, 0x0804 (primary 0x04, sub 0x02) gives 936, and
// 0x0404 (sub 0x01) gives 950.
uint32_t AnsiCodePageOfLocale(uint32_t localeId) {
  const uint32_t primary = PrimaryLanguageOf(localeId);
  const uint32_t sub = SubLanguageOf(localeId);
  uint32_t cp = 0;
  switch (primary) {
    case 0x05:
    case 0x0E:
    case 0x15:
    case 0x18:
    case 0x1B:
    case 0x1C:
    case 0x24:
    case 0x42:
      cp = 1250;
      break;
    case 0x1A:  // Croatian, Serbian, Bosnian: Cyrillic sublanguages use 1251
      cp = (sub == 0x03 || sub == 0x07 || sub == 0x08 || sub == 0x0A || sub == 0x0C) ? 1251 : 1250;
      break;
    case 0x02:
    case 0x19:
    case 0x22:
    case 0x23:
    case 0x28:
    case 0x2F:
    case 0x3F:
    case 0x40:
    case 0x44:
    case 0x6D:
    case 0x85:
      cp = 1251;
      break;
    case 0x50:
      // Sublanguages other than 0x01 get no page here and end at the system code page.
      cp = sub == 0x01 ? 1251 : 0;
      break;  // Mongolian (Cyrillic)
    case 0x2C:
      cp = sub == 0x02 ? 1251 : 1254;
      break;  // Azerbaijani
    case 0x43:
      cp = sub == 0x02 ? 1251 : 1254;
      break;  // Uzbek
    case 0x03:
    case 0x06:
    case 0x07:
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0F:
    case 0x10:
    case 0x13:
    case 0x14:
    case 0x16:
    case 0x17:
    case 0x1D:
    case 0x21:
    case 0x2D:
    case 0x2E:
    case 0x32:
    case 0x34:
    case 0x35:
    case 0x36:
    case 0x38:
    case 0x3B:
    case 0x3C:
    case 0x3E:
    case 0x41:
    case 0x52:
    case 0x56:
    case 0x62:
    case 0x64:
    case 0x68:
    case 0x6A:
    case 0x6B:
    case 0x6C:
    case 0x6E:
    case 0x6F:
    case 0x70:
    case 0x7A:
    case 0x7C:
    case 0x7E:
    case 0x83:
    case 0x84:
    case 0x87:
    case 0x88:
      cp = 1252;
      break;
    case 0x5D:
      cp = sub == 0x02 ? 1252 : 0;
      break;  // Inuktitut (Latin)
    case 0x08:
      cp = 1253;
      break;
    case 0x1F:
      cp = 1254;
      break;
    case 0x0D:
      cp = 1255;
      break;
    case 0x01:
    case 0x20:
    case 0x29:
    case 0x80:
    case 0x8C:
      cp = 1256;
      break;
    case 0x25:
    case 0x26:
    case 0x27:
      cp = 1257;
      break;
    case 0x2A:
      cp = 1258;
      break;
    case 0x1E:
      cp = 874;
      break;
    case 0x11:
      cp = 932;
      break;
    case 0x12:
      cp = 949;
      break;
    case 0x04:  // Chinese: simplified 936, traditional 950
      // Sublanguage 0 counts as simplified.
      cp = (sub == 0x02 || sub == 0x04 || sub == 0x00) ? 936 : 950;
      break;
    default:
      cp = 0;
      break;
  }
  // A locale with no page chosen, or with one that IsCodePageAvailable reports missing, falls back
  // to kSystemCodePage.
  if (cp == 0 || !IsCodePageAvailable(cp)) return kSystemCodePage;
  return cp;
}

}  // namespace zeprim
