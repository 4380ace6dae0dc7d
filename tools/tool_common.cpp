#include "tools/tool_common.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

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
  if (file.size() <= 4) return false;
  std::string ext = file.substr(file.size() - 4);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext == ".dat";
}

std::string Pad(int v, int width) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%0*d", width, v);
  return buf;
}

}  // namespace

std::string IsoTime(int32_t ms) {
  if (ms < 0) ms = 0;
  return Pad(ms / 3600000, 2) + ":" + Pad(ms / 60000 % 60, 2) + ":" + Pad(ms / 1000 % 60, 2) + "." +
         Pad(ms % 1000, 3);
}

std::string IsoTimestamp(double stamp) {
  int32_t day = 0, ms = 0;
  if (!SplitTimestamp(stamp, day, ms)) return FormatFieldTimestamp(stamp);
  return FormatFieldDate(day) + " " + IsoTime(ms);
}

std::optional<TTableArg> ParseTableArg(const std::string& arg) {
  fs::path p(arg);
  TTableArg t;
  t.Folder = p.has_parent_path() ? p.parent_path().string() : std::string(".");
  std::string file = p.filename().string();
  if (EndsWithDat(file)) file = file.substr(0, file.size() - 4);
  t.Name = file;
  std::error_code ec;
  if (t.Name.empty() || !fs::is_directory(t.Folder, ec)) return std::nullopt;
  // The exact spelling first, then any letter case of name and extension.
  fs::path exact = fs::path(t.Folder) / (t.Name + ".dat");
  if (fs::is_regular_file(exact, ec)) {
    t.DataFile = exact.string();
    return t;
  }
  for (auto it = fs::directory_iterator(t.Folder, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    std::string entry = it->path().filename().string();
    if (!EndsWithDat(entry) || !it->is_regular_file(ec)) continue;
    std::string stem = entry.substr(0, entry.size() - 4);
    if (stem == t.Name || SameTextIgnoreCase(stem, t.Name)) {
      t.Name = stem;
      t.DataFile = it->path().string();
      if (stem == file) break;
    }
  }
  return t;
}

std::string EarlierFormatMessage(const TInspectedTable& t) {
  if (t.Version >= 6 || t.Release.empty()) return std::string();
  return "version " + t.Release + ": run `zeprim convert` first";
}

uint32_t TableCodePage(const TInspectedTable& t) {
  uint32_t cp = AnsiCodePageOfLocale(t.LocaleID);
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

TTypedValue::TKind KindOfField(const TInspectedField& f) {
  using K = TTypedValue::TKind;
  switch (f.Type) {
    case kFieldTypeString:
    case kFieldTypeDate:
    case kFieldTypeTime:
    case kFieldTypeTimestamp:
      return K::kText;
    case kFieldTypeBoolean:
      return K::kBoolean;
    case kFieldTypeSmallInt:
    case kFieldTypeWord:
    case kFieldTypeInteger:
    case kFieldTypeLargeInt:
      return K::kInteger;
    case kFieldTypeFloat:
      return K::kReal;
    case kFieldTypeDecimal:
      return K::kDecimal;
    case kFieldTypeBlob:
      return f.SubType == kSubTypeMemo ? K::kText : K::kBytes;
    default:
      return K::kBytes;
  }
}

TTypedValue TypedValueOf(const TInspectedField& f, const TDumpedRecord& r, size_t i,
                         uint32_t codePage) {
  using K = TTypedValue::TKind;
  TTypedValue v;
  const std::optional<std::string>& text = r.Texts[i];
  const std::optional<std::string>& bytes = r.Bytes[i];
  if (!text && !bytes) return v;
  v.Kind = KindOfField(f);
  if (bytes) {
    if (f.Type == kFieldTypeBlob && f.SubType == kSubTypeMemo) {
      v.Text = CodePageToUtf8(codePage, *bytes, false);
    } else {
      v.Kind = K::kBytes;
      v.Text = *bytes;
    }
    return v;
  }
  const std::string& s = *text;
  switch (f.Type) {
    case kFieldTypeTime:
      v.Text = IsoTime(ParseFieldTime(s));
      break;
    case kFieldTypeTimestamp:
      try {
        v.Text = IsoTimestamp(ParseFieldTimestamp(s));
      } catch (const std::exception&) {
        v.Text = s;  // a value outside the calendar keeps the engine's text
      }
      break;
    case kFieldTypeBoolean:
      v.Boolean = s == "TRUE";
      break;
    case kFieldTypeSmallInt:
    case kFieldTypeWord:
    case kFieldTypeInteger:
    case kFieldTypeLargeInt:
      v.Integer = std::strtoll(s.c_str(), nullptr, 10);
      break;
    case kFieldTypeFloat:
      v.Real = std::strtod(s.c_str(), nullptr);
      break;
    default:
      v.Text = s;
      break;
  }
  return v;
}

std::string Base64(const std::string& bytes) {
  static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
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
  if (s.find_first_of(std::string("\"\r\n") + separator) == std::string::npos) return s;
  std::string out = "\"";
  for (char c : s) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

std::string JsonString(const std::string& s) {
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
    if (chars == width) break;
    ++chars;
    at = next;
  }
  return s.substr(0, at) + std::string(width - chars, ' ');
}

}  // namespace zeprim::tool
