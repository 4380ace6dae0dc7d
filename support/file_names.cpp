/*
 * Builds the engine's name helpers from a few primitives. TrimBlanks, NormalizeSeparators and
 * SameText work on a name as given, and every file-name helper first passes its input through
 * NormalizeFileName (trim, then turn "\" into "/") before it looks for extensions or separators.
 * ExtensionStart is shared by ChangeOrAddExtension and StripExtension. ExtractFilePath and
 * ExtractFileName split a name at its last separator; ListFiles uses them to give a folder and a
 * mask to the platform folder search.
 */
#include "support/file_names.h"

#include "platform/folder_search.h"

namespace zeprim {

namespace {

// Position of the "." that starts the name's extension, or npos.
size_t ExtensionStart(const std::string& name) {
  // A dot with a separator after it belongs to a folder name, not to an extension. For example, in
  // "C:/db.x/ORDERS" the last dot is at 4 and a "/" follows at 7, so the result is npos.
  size_t dot = name.rfind('.');
  if (dot == std::string::npos) return dot;
  if (name.find(kPathSeparator, dot) != std::string::npos) return std::string::npos;
  return dot;
}

}  // namespace

// Every byte up to and including the space counts as blank, so tabs, newlines and other control
// bytes go too. The test is made on the unsigned value, so bytes from 0x80 up are never blank. An
// all-blank text gives "".
std::string TrimBlanks(std::string_view text) {
  size_t begin = 0, end = text.size();
  while (begin < end && static_cast<unsigned char>(text[begin]) <= ' ') ++begin;
  while (end > begin && static_cast<unsigned char>(text[end - 1]) <= ' ') --end;
  return std::string(text.substr(begin, end - begin));
}

std::string NormalizeSeparators(std::string_view name) {
  std::string result(name);
  for (char& c : result)
    if (c == '\\') c = kPathSeparator;
  return result;
}

bool SameText(std::string_view a, std::string_view b) {
  // ASCII folding by hand: the C library's would follow the process locale.
  auto fold = [](char c) {
    unsigned char u = static_cast<unsigned char>(c);
    return (u >= 'A' && u <= 'Z') ? static_cast<unsigned char>(u - 'A' + 'a') : u;
  };
  // Folding maps one byte to one byte, so texts of different lengths can never match.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

bool SameName(std::string_view a, std::string_view b) {
  return SameText(TrimBlanks(a), TrimBlanks(b));
}

std::string IncludeTrailingSlash(std::string_view path) {
  std::string result(path);
  // An empty path becomes "/". A path that already ends in a separator is left alone, so the
  // separator is never doubled.
  if (result.empty() || result.back() != kPathSeparator) result += kPathSeparator;
  return result;
}

std::string ExcludeTrailingSlash(std::string_view path) {
  std::string result(path);
  // The size check keeps the root "/". Only one separator is removed, so "/db//" becomes "/db/".
  if (result.size() > 1 && result.back() == kPathSeparator) result.pop_back();
  return result;
}

bool IsMemoryName(std::string_view name) {
  std::string result = NormalizeSeparators(name);
  // A name made only of separators has no inner part and is not the memory name.
  size_t begin = result.find_first_not_of(kPathSeparator);
  if (begin == std::string::npos) return false;
  size_t end = result.find_last_not_of(kPathSeparator);
  return SameText(std::string_view(result).substr(begin, end - begin + 1), "Memory");
}

std::string NormalizeFileName(std::string_view name) {
  return NormalizeSeparators(TrimBlanks(name));
}

std::string ChangeOrAddExtension(std::string_view name, std::string_view extensionA,
                                 std::string_view extensionB) {
  std::string result = NormalizeFileName(name);
  size_t dot = ExtensionStart(result);
  // The compared extension includes its dot, so ".DAT" matches ".dat" while "B" never would.
  if (dot != std::string::npos && SameText(std::string_view(result).substr(dot), extensionA))
    result.resize(dot);
  result += extensionB;
  return result;
}

std::string IncludeTrailingSeparator(std::string_view name) {
  return IncludeTrailingSlash(NormalizeFileName(name));
}

std::string ExcludeTrailingSeparator(std::string_view name) {
  return ExcludeTrailingSlash(NormalizeFileName(name));
}

std::string StripSeparators(std::string_view name) {
  std::string result = NormalizeFileName(name);
  size_t begin = result.find_first_not_of(kPathSeparator);
  if (begin == std::string::npos) return std::string();
  size_t end = result.find_last_not_of(kPathSeparator);
  return result.substr(begin, end - begin + 1);
}

bool HasPathPart(std::string_view name) {
  return NormalizeFileName(name).find(kPathSeparator) != std::string::npos;
}

// Separators are stripped only at the ends, so "/db/Memory" leaves "db/Memory" and is not the
// memory name.
bool IsMemoryDatabase(std::string_view name) { return IsMemoryName(TrimBlanks(name)); }

std::string StripExtension(std::string_view name, std::string_view extension) {
  std::string result = NormalizeFileName(name);
  size_t dot = ExtensionStart(result);
  if (dot == std::string::npos) return result;
  // A different extension leaves the name whole.
  if (!extension.empty() && !SameText(std::string_view(result).substr(dot), extension))
    return result;
  result.resize(dot);
  return result;
}

std::string ExtractFileName(std::string_view name) {
  std::string result = NormalizeFileName(name);
  size_t slash = result.rfind(kPathSeparator);
  return slash == std::string::npos ? result : result.substr(slash + 1);
}

std::string ExtractFilePath(std::string_view name) {
  std::string result = NormalizeFileName(name);
  size_t slash = result.rfind(kPathSeparator);
  // The separator is kept in the path, so the path followed by ExtractFileName gives back the
  // name.
  return slash == std::string::npos ? std::string() : result.substr(0, slash + 1);
}

std::vector<std::string> ListFiles(std::string_view pattern, bool withExtensions) {
  // A pattern without a folder searches the current folder.
  std::string path = ExtractFilePath(pattern);
  std::string mask = ExtractFileName(pattern);
  std::vector<std::string> names;
  // ListFolder gives nothing for a missing or unreadable folder: as with a
  // folder search that finds no first entry, there are then no files.
  for (const TFolderEntry& entry : ListFolder(path.empty() ? "." : path, mask)) {
    // Folders are skipped even when their names match the mask.
    if (entry.Directory) continue;
    // The default empty extension makes StripExtension drop whatever extension the name has.
    names.push_back(withExtensions ? entry.Name : StripExtension(entry.Name));
  }
  return names;
}

}  // namespace zeprim
