/*
 * Finds a table's data file from a command-line argument, puts a table's field and index names
 * into UTF-8 by its code page, caps how many value warnings are printed, and formats text for
 * output as base64, CSV fields, JSON strings and columns padded by code points. It also reads a
 * secret at the terminal without echo. The functions work independently of each other. Only
 * TValueWarnings keeps state: a count that grows across Value calls and that Finish reads.
 */
#include "tools/tool_common.h"

#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include <nlohmann/json.hpp>

#include "platform/code_page.h"
#include "platform/collation.h"
#include "platform/nls.h"
#include "support/field_text.h"
#include "support/field_types.h"

namespace zeprim::tool {

namespace fs = std::filesystem;

namespace {

bool EndsWithDat(const std::string& file) {
  // A name must come before the extension, so ".dat" alone is not taken as one, while "x.DAT" is,
  // since the extension is compared in lower case.
  if (file.size() <= 4) return false;
  std::string ext = file.substr(file.size() - 4);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext == ".dat";
}

}  // namespace

std::optional<TTableArg> ParseTableArg(const std::string& arg) {
  fs::path p(arg);
  TTableArg t;
  t.Folder = p.has_parent_path() ? p.parent_path().string() : std::string(".");
  std::string file = p.filename().string();
  if (EndsWithDat(file)) file = file.substr(0, file.size() - 4);
  t.Name = file;
  std::error_code ec;
  // An argument ending in a slash has an empty file name and gives nullopt.
  if (t.Name.empty() || !fs::is_directory(t.Folder, ec)) return std::nullopt;
  // The exact spelling first, then any letter case of name and extension.
  fs::path exact = fs::path(t.Folder) / (t.Name + ".dat");
  if (fs::is_regular_file(exact, ec)) {
    t.DataFile = exact.string();
    return t;
  }
  // When no entry matches, DataFile stays empty and the argument is still returned. An error while
  // listing the folder ends the search.
  for (auto it = fs::directory_iterator(t.Folder, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    std::string entry = it->path().filename().string();
    if (!EndsWithDat(entry) || !it->is_regular_file(ec)) continue;
    std::string stem = entry.substr(0, entry.size() - 4);
    if (stem == t.Name || SameTextIgnoreCase(stem, t.Name)) {
      t.Name = stem;
      t.DataFile = it->path().string();
      // An entry spelled exactly as the argument ends the search; otherwise the last entry that
      // matches in another letter case is kept.
      if (stem == file) break;
    }
  }
  return t;
}

std::string EarlierFormatMessage(const TInspectedTable& t) {
  // A table of version 6 or later, or one whose release is unknown, gets no message.
  if (t.Version >= 6 || t.Release.empty()) return std::string();
  return "version " + t.Release + ": run `zeprim convert` first";
}

uint32_t TableCodePage(const TInspectedTable& t) {
  uint32_t cp = AnsiCodePageOfLocale(t.LocaleID);
  // A locale that maps to no ANSI code page (0) falls back to the system's code page.
  return cp == 0 ? kSystemCodePage : cp;
}

void NamesToUtf8(TInspectedTable& t) {
  const uint32_t cp = TableCodePage(t);
  for (TInspectedField& f : t.Fields) f.Name = CodePageToUtf8(cp, f.Name, false);
  for (TInspectedIndex& x : t.Indexes) x.Name = CodePageToUtf8(cp, x.Name, false);
}

TInspectedTable InspectTableUtf8(const std::string& folder, const std::string& name,
                                 const TPasswordSource& passwords) {
  TInspectedTable t = InspectTable(folder, name, passwords);
  NamesToUtf8(t);
  return t;
}

namespace {
constexpr size_t kShownWarnings = 20;
}

void TValueWarnings::Value(uint32_t recordNo, const std::string& field, std::string_view why) {
  // The count grows on every call, past twenty as well, so that Finish can report the rest: 25
  // calls print 20 lines and "5 more".
  if (count_++ < kShownWarnings)
    std::fprintf(stderr, "zeprim: %s: record %u field '%s': %.*s; %s\n", table_.c_str(), recordNo,
                 field.c_str(), static_cast<int>(why.size()), why.data(), outcome_.c_str());
}

void TValueWarnings::Finish() const {
  if (count_ > kShownWarnings)
    std::fprintf(stderr, "zeprim: %s: %zu more values %s\n", table_.c_str(),
                 count_ - kShownWarnings, outcome_.c_str());
}

std::string Base64(const std::string& bytes) {
  static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Each three bytes become four characters. A leftover byte gives two characters and "==", two
  // leftover bytes give three characters and "=". For example, 5 bytes become 8 characters.
  for (; i + 2 < bytes.size(); i += 3) {
    uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    out += k[v >> 18];
    out += k[(v >> 12) & 63];
    out += k[(v >> 6) & 63];
    out += k[v & 63];
  }
  if (i < bytes.size()) {
    uint32_t v = uint8_t(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= uint8_t(bytes[i + 1]) << 8;
    out += k[v >> 18];
    out += k[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? k[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string CsvQuote(const std::string& s, char separator) {
  // The field is quoted only when it holds a quote, CR, LF or the separator; a quote inside it is
  // doubled.
  if (s.find_first_of(std::string("\"\r\n") + separator) == std::string::npos) return s;
  std::string out = "\"";
  for (char c : s) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

std::string JsonString(const std::string& s) {
  // The output is compact, with UTF-8 kept rather than escaped and invalid bytes replaced instead
  // of throwing.
  return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

size_t Utf8Length(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::string PadRight(const std::string& s, size_t width) {
  size_t n = Utf8Length(s);
  return n >= width ? s : s + std::string(width - n, ' ');
}

std::string FitText(const std::string& s, size_t width) {
  size_t chars = 0, at = 0;
  while (at < s.size()) {
    size_t next = at + 1;
    while (next < s.size() && (static_cast<unsigned char>(s[next]) & 0xC0) == 0x80) ++next;
    // The width is checked before counting, so at stops after width code points. "żółw" at width 2
    // keeps "żó" (4 bytes) with no padding.
    if (chars == width) break;
    ++chars;
    at = next;
  }
  return s.substr(0, at) + std::string(width - chars, ' ');
}

std::string AskSecret(const std::string& prompt) {
  // Standard input that is no terminal gets no prompt.
  if (!isatty(STDIN_FILENO)) return std::string();
  std::fprintf(stderr, "%s", prompt.c_str());
  std::fflush(stderr);
  termios old{};
  tcgetattr(STDIN_FILENO, &old);
  termios silent = old;
  silent.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  tcsetattr(STDIN_FILENO, TCSANOW, &silent);
  std::string text;
  std::getline(std::cin, text);
  // The saved terminal settings are put back after every line read, an empty one included.
  tcsetattr(STDIN_FILENO, TCSANOW, &old);
  std::fprintf(stderr, "\n");
  return text;
}

}  // namespace zeprim::tool
