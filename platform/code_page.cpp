// Windows code pages through ICU converters, with per-page byte tables for
// the single-byte pages (built once; looked up without a lock afterwards).

#include "platform/code_page.h"

#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <unicode/uchar.h>
#include <unicode/ucnv.h>
#include <unicode/ustring.h>

#include "platform/convert_error.h"

namespace zeprim {

namespace {

// A single-byte page: byte to UTF-16 and back. Undefined bytes stand for
// the code point of the same value (U+0080 to U+009F and the like), which
// keeps every byte of stored text intact through a conversion.
struct TSingleBytePage {
  // Filled for all 256 bytes by BuildSingleBytePage, so a lookup by any byte value always finds a
  // unit; undefined bytes hold their own value, which is the rule that keeps a decode followed by
  // an encode byte-exact.
  std::array<char16_t, 256> ToUnicode{};
  std::unordered_map<char16_t, uint8_t> FromUnicode;
};

// Page numbers become ICU names by prefix alone, e.g. 1250 gives "windows-1250"; whether ICU knows
// the name is found only when a converter is opened.
std::string IcuNameOf(uint32_t codePage) { return "windows-" + std::to_string(codePage); }

// Guards only the single-byte page cache; converters live per thread and need no lock.
std::mutex& CacheLock() {
  static std::mutex lock;
  return lock;
}

// Built pages by number; nullptr entries mark pages ICU does not have.
std::map<uint32_t, std::unique_ptr<TSingleBytePage>>& SingleBytePages() {
  // Nodes are only ever added, and std::map never moves existing nodes, so a page pointer taken
  // under the lock stays valid after the lock is released.
  static std::map<uint32_t, std::unique_ptr<TSingleBytePage>> pages;
  return pages;
}

// Returns nullptr when ICU cannot open the page; FindSingleBytePage stores that nullptr so the
// page is not tried again.
std::unique_ptr<TSingleBytePage> BuildSingleBytePage(uint32_t codePage) {
  UErrorCode status = U_ZERO_ERROR;
  UConverter* cnv = ucnv_open(IcuNameOf(codePage).c_str(), &status);
  if (U_FAILURE(status) || cnv == nullptr) return nullptr;
  auto page = std::make_unique<TSingleBytePage>();
  for (int b = 0; b < 256; ++b) {
    char in = static_cast<char>(b);
    UChar out[4];
    UErrorCode st = U_ZERO_ERROR;
    ucnv_reset(cnv);
    // STOP makes an unmapped byte fail rather than give a substitute, so it reaches the same-value
    // rule in the next statement.
    ucnv_setToUCallBack(cnv, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &st);
    // Exactly one UTF-16 unit must come out; a failure, or a result of zero or two units, counts
    // as an undefined byte.
    int32_t n = ucnv_toUChars(cnv, out, 4, &in, 1, &st);
    char16_t u =
        (U_SUCCESS(st) && n == 1) ? static_cast<char16_t>(out[0]) : static_cast<char16_t>(b);
    page->ToUnicode[b] = u;
  }
  ucnv_close(cnv);
  // Filled from 255 down to 0, so when two bytes decode to the same unit the lower byte is the one
  // an encode gives back.
  for (int b = 255; b >= 0; --b) page->FromUnicode[page->ToUnicode[b]] = static_cast<uint8_t>(b);
  return page;
}

bool IsSingleBytePageNumber(uint32_t codePage) {
  // Only 874 and 1250 to 1258 are served by tables; other numbers go to an ICU converter or are
  // refused.
  return codePage == 874 || (codePage >= 1250 && codePage <= 1258);
}

const TSingleBytePage* FindSingleBytePage(uint32_t codePage) {
  if (!IsSingleBytePageNumber(codePage)) return nullptr;
  std::lock_guard<std::mutex> guard(CacheLock());
  auto& pages = SingleBytePages();
  auto it = pages.find(codePage);
  // Built while holding the lock, so concurrent first callers build each page once; a failed build
  // is stored too.
  if (it == pages.end()) it = pages.emplace(codePage, BuildSingleBytePage(codePage)).first;
  return it->second.get();
}

// Converters are not thread-safe: one per thread and page.
UConverter* ThreadConverter(uint32_t codePage) {
  // Owns the converters of one thread; its destructor closes them when the thread ends.
  struct TConverters {
    std::map<uint32_t, UConverter*> Open;
    ~TConverters() {
      for (auto& [cp, cnv] : Open)
        if (cnv != nullptr) ucnv_close(cnv);
    }
  };
  thread_local TConverters converters;
  auto it = converters.Open.find(codePage);
  if (it != converters.Open.end()) return it->second;
  UErrorCode status = U_ZERO_ERROR;
  UConverter* cnv = ucnv_open(IcuNameOf(codePage).c_str(), &status);
  // A failed open is cached as nullptr as well, so each thread asks ICU once per page.
  if (U_FAILURE(status)) cnv = nullptr;
  converters.Open[codePage] = cnv;
  return cnv;
}

uint32_t UsablePage(uint32_t codePage) {
  // A page that neither a table nor a converter can serve is replaced by kSystemCodePage before
  // converting.
  return IsCodePageAvailable(codePage) ? codePage : kSystemCodePage;
}

}  // namespace

bool IsCodePageAvailable(uint32_t codePage) {
  if (IsSingleBytePageNumber(codePage)) return FindSingleBytePage(codePage) != nullptr;
  // These four multi-byte pages are the only ones tried through ICU; any other number outside the
  // single-byte range reports false.
  if (codePage == 932 || codePage == 936 || codePage == 949 || codePage == 950)
    return ThreadConverter(codePage) != nullptr;
  return false;
}

// Decided by number alone, without checking that ICU has the page.
bool IsSingleByteCodePage(uint32_t codePage) { return IsSingleBytePageNumber(codePage); }

// 256 entries indexed by byte value, or nullptr when the page is not single-byte or could not be
// built.
const char16_t* SingleByteTable(uint32_t codePage) {
  const TSingleBytePage* page = FindSingleBytePage(codePage);
  return page != nullptr ? page->ToUnicode.data() : nullptr;
}

// ICU counts in 32-bit lengths; texts beyond that are refused, not cut.
constexpr size_t kMaxConvertLength = 0x3FFFFFFF;

std::u16string CodePageToUnicode(uint32_t codePage, std::string_view text, bool strict) {
  // Checked before the lengths are cast to int32_t for ICU below.
  if (text.size() > kMaxConvertLength) RaiseConvertError(kNoMappingText, codePage);
  codePage = UsablePage(codePage);
  // One unit per byte and no failure possible, so strict has no effect on this path.
  if (const TSingleBytePage* page = FindSingleBytePage(codePage)) {
    std::u16string out(text.size(), u'\0');
    for (size_t i = 0; i < text.size(); ++i)
      out[i] = page->ToUnicode[static_cast<uint8_t>(text[i])];
    return out;
  }
  UConverter* cnv = ThreadConverter(codePage);
  UErrorCode status = U_ZERO_ERROR;
  ucnv_reset(cnv);
  if (strict)
    ucnv_setToUCallBack(cnv, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
  else
    ucnv_setToUCallBack(cnv, UCNV_TO_U_CALLBACK_SUBSTITUTE, nullptr, nullptr, nullptr, &status);
  // Two units per byte plus one for a terminator; a result that needs more sets a buffer-overflow
  // failure, which raises rather than cuts the text.
  std::u16string out(text.size() * 2 + 1, u'\0');
  // Reset because setting the callback may have left a status, and the conversion must start from
  // U_ZERO_ERROR.
  status = U_ZERO_ERROR;
  int32_t n =
      ucnv_toUChars(cnv, reinterpret_cast<UChar*>(out.data()), static_cast<int32_t>(out.size()),
                    text.data(), static_cast<int32_t>(text.size()), &status);
  if (U_FAILURE(status)) RaiseConvertError(kNoMappingText, codePage);
  // n counts the units written, without the terminator, so the padding is dropped.
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string UnicodeToCodePage(uint32_t codePage, std::u16string_view text, bool strict) {
  if (text.size() > kMaxConvertLength) RaiseConvertError(kNoMappingText, codePage);
  codePage = UsablePage(codePage);
  if (const TSingleBytePage* page = FindSingleBytePage(codePage)) {
    std::string out(text.size(), '\0');
    for (size_t i = 0; i < text.size(); ++i) {
      auto it = page->FromUnicode.find(text[i]);
      // Surrogate units never appear in the table, so in non-strict mode a character outside the
      // BMP becomes two question marks.
      if (it == page->FromUnicode.end()) {
        if (strict) RaiseConvertError(kNoMappingText, codePage);
        out[i] = '?';
      } else {
        out[i] = static_cast<char>(it->second);
      }
    }
    return out;
  }
  UConverter* cnv = ThreadConverter(codePage);
  UErrorCode status = U_ZERO_ERROR;
  ucnv_reset(cnv);
  if (strict)
    ucnv_setFromUCallBack(cnv, UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
  else
    ucnv_setFromUCallBack(cnv, UCNV_FROM_U_CALLBACK_SUBSTITUTE, nullptr, nullptr, nullptr, &status);
  // Four bytes per UTF-16 unit plus four, under the same rule: an overflow raises rather than
  // truncates.
  std::string out(text.size() * 4 + 4, '\0');
  status = U_ZERO_ERROR;
  int32_t n = ucnv_fromUChars(cnv, out.data(), static_cast<int32_t>(out.size()),
                              reinterpret_cast<const UChar*>(text.data()),
                              static_cast<int32_t>(text.size()), &status);
  if (U_FAILURE(status)) RaiseConvertError(kNoMappingText, codePage);
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string Utf8ToCodePage(uint32_t codePage, std::string_view utf8, bool strict) {
  if (utf8.size() > kMaxConvertLength) RaiseConvertError(kNoMappingText, codePage);
  // UTF-8 never gives more UTF-16 units than it has bytes, so the input length plus a terminator
  // is enough.
  std::u16string wide(utf8.size() + 1, u'\0');
  int32_t n = 0;
  UErrorCode status = U_ZERO_ERROR;
  if (strict) {
    u_strFromUTF8(reinterpret_cast<UChar*>(wide.data()), static_cast<int32_t>(wide.size()), &n,
                  utf8.data(), static_cast<int32_t>(utf8.size()), &status);
  } else {
    // Invalid UTF-8 becomes U+FFFD, which then meets UnicodeToCodePage's own rule: on a
    // single-byte page without that character it turns into '?'.
    u_strFromUTF8WithSub(reinterpret_cast<UChar*>(wide.data()), static_cast<int32_t>(wide.size()),
                         &n, utf8.data(), static_cast<int32_t>(utf8.size()), 0xFFFD, nullptr,
                         &status);
  }
  if (U_FAILURE(status)) RaiseConvertError(kNoMappingText, codePage);
  wide.resize(static_cast<size_t>(n));
  return UnicodeToCodePage(codePage, wide, strict);
}

std::string CodePageToUtf8(uint32_t codePage, std::string_view text, bool strict) {
  std::u16string wide = CodePageToUnicode(codePage, text, strict);
  // At most three UTF-8 bytes per UTF-16 unit, since a surrogate pair takes two units and gives
  // four bytes.
  std::string out(wide.size() * 3 + 1, '\0');
  int32_t n = 0;
  UErrorCode status = U_ZERO_ERROR;
  // Substitutes regardless of strict: strict governs only the decode from the code page above.
  u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &n,
                     reinterpret_cast<const UChar*>(wide.data()), static_cast<int32_t>(wide.size()),
                     0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) RaiseConvertError(kNoMappingText, codePage);
  out.resize(static_cast<size_t>(n));
  return out;
}

namespace {

// CharUpperA/CharLowerA: the simple case mapping of each character of the
// system page that has a one-byte counterpart.
struct TSystemCaseTables {
  std::array<unsigned char, 256> Upper{};
  std::array<unsigned char, 256> Lower{};
};

const TSystemCaseTables& SystemCaseTables() {
  static const TSystemCaseTables tables = [] {
    TSystemCaseTables t;
    const TSingleBytePage* page = FindSingleBytePage(kSystemCodePage);
    for (int b = 0; b < 256; ++b) {
      t.Upper[b] = t.Lower[b] = static_cast<unsigned char>(b);
      // Without a table for the system page, only the ASCII letters change case.
      if (page == nullptr) {
        if (b >= 'a' && b <= 'z') t.Upper[b] = static_cast<unsigned char>(b - 32);
        if (b >= 'A' && b <= 'Z') t.Lower[b] = static_cast<unsigned char>(b + 32);
        continue;
      }
      UChar32 c = page->ToUnicode[b];
      // A byte changes only when its mapped character's case partner also has a byte in the page,
      // e.g. 'a' decodes to U+0061, upper is U+0041, which encodes back to 'A'; partners beyond
      // U+FFFF are rejected by the comparison.
      auto up = page->FromUnicode.find(static_cast<char16_t>(u_toupper(c)));
      if (up != page->FromUnicode.end() && u_toupper(c) <= 0xFFFF) t.Upper[b] = up->second;
      auto lo = page->FromUnicode.find(static_cast<char16_t>(u_tolower(c)));
      if (lo != page->FromUnicode.end() && u_tolower(c) <= 0xFFFF) t.Lower[b] = lo->second;
    }
    return t;
  }();
  return tables;
}

}  // namespace

unsigned char SystemUpperChar(unsigned char c) { return SystemCaseTables().Upper[c]; }
// Points into the static table, so it stays valid for the rest of the program.
const unsigned char* SystemUpperTable() { return SystemCaseTables().Upper.data(); }
unsigned char SystemLowerChar(unsigned char c) { return SystemCaseTables().Lower[c]; }

// Converts exactly length bytes, embedded NULs included, unlike the NUL-terminated forms below.
void SystemUpperCase(char* text, size_t length) {
  const auto& t = SystemCaseTables().Upper;
  for (size_t i = 0; i < length; ++i) text[i] = static_cast<char>(t[static_cast<uint8_t>(text[i])]);
}

void SystemLowerCase(char* text, size_t length) {
  const auto& t = SystemCaseTables().Lower;
  for (size_t i = 0; i < length; ++i) text[i] = static_cast<char>(t[static_cast<uint8_t>(text[i])]);
}

// Accepts nullptr and stops at the first NUL.
void SystemUpperCase(char* text) {
  if (text == nullptr) return;
  const auto& t = SystemCaseTables().Upper;
  for (; *text != '\0'; ++text) *text = static_cast<char>(t[static_cast<uint8_t>(*text)]);
}

void SystemLowerCase(char* text) {
  if (text == nullptr) return;
  const auto& t = SystemCaseTables().Lower;
  for (; *text != '\0'; ++text) *text = static_cast<char>(t[static_cast<uint8_t>(*text)]);
}

}  // namespace zeprim
