// Windows ANSI code pages over ICU: table text is 8-bit in the code page of
// its locale, so every comparison and case mapping turns it into UTF-16 and
// back through these. Single-byte pages use a 256-entry table built once per
// page (undefined bytes stand for the C1 control of the same value, as the
// Windows tables do, so that every stored byte survives a round trip);
// double-byte pages go through a cached ICU converter.
// Stateless for callers; internal caches are guarded. Any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zeprim {

// The system's default code page (CharUpperA and friends, locales whose
// language has no ANSI code page of its own).
inline constexpr uint32_t kSystemCodePage = 1250;

// True when ICU has a converter for the Windows code page.
bool IsCodePageAvailable(uint32_t codePage);
// True for the single-byte pages (874, 1250 to 1258).
bool IsSingleByteCodePage(uint32_t codePage);
// The 256 UTF-16 units of a single-byte page, nullptr for any other page.
const char16_t* SingleByteTable(uint32_t codePage);

// 8-bit text to UTF-16. Strict: a byte sequence that is not valid in the
// page (double-byte pages only; every single byte maps) raises EConvertError.
// Lenient: such sequences become U+FFFD. An unknown page falls back to the
// system page.
std::u16string CodePageToUnicode(uint32_t codePage, std::string_view text, bool strict = true);
// UTF-16 to 8-bit text. Strict: a character with no byte form raises
// EConvertError; lenient: it becomes '?'.
std::string UnicodeToCodePage(uint32_t codePage, std::u16string_view text, bool strict = true);

// UTF-8 (the program's own texts) to and from a code page.
std::string Utf8ToCodePage(uint32_t codePage, std::string_view utf8, bool strict = true);
std::string CodePageToUtf8(uint32_t codePage, std::string_view text, bool strict = true);

// The system's default case mapping in the system code page (CharUpperA,
// CharLowerA): each byte is mapped on its own, so the length never changes.
void SystemUpperCase(char* text, size_t length);
void SystemLowerCase(char* text, size_t length);
// Zero-terminated forms.
void SystemUpperCase(char* text);
void SystemLowerCase(char* text);
unsigned char SystemUpperChar(unsigned char c);
// The 256 bytes of the system's upper-case mapping.
const unsigned char* SystemUpperTable();
unsigned char SystemLowerChar(unsigned char c);

}  // namespace zeprim
