// Name helpers of the engine. The separator is "/". The file-name helpers
// turn "\" into "/" and trim blanks (characters up to the space) at both
// ends of their input first; the pieces they are built from, listed first,
// take a name as it is given. A name "is a path" when it holds a
// separator. Stateless; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zeprim {

inline constexpr char kPathSeparator = '/';

// --- names as given ---
// Blanks trimmed at both ends.
std::string TrimBlanks(std::string_view text);
// "\" turned into "/", nothing else.
std::string NormalizeSeparators(std::string_view name);
// Equal without regard to ASCII letter case.
bool SameText(std::string_view a, std::string_view b);
// Names of fields and indexes: equal after trimming blanks, without regard
// to ASCII letter case.
bool SameName(std::string_view a, std::string_view b);
// Exactly one trailing separator added (an empty path becomes "/").
std::string IncludeTrailingSlash(std::string_view path);
// One trailing separator removed; the root "/" keeps it.
std::string ExcludeTrailingSlash(std::string_view path);
// The name, with "\" turned and stripped of separators at both ends (but
// not trimmed), is "Memory" without regard to letter case.
bool IsMemoryName(std::string_view name);

// --- file names: trimmed, "\" turned ---

// Blanks trimmed at both ends, "\" turned into "/".
std::string NormalizeFileName(std::string_view name);

// When the name's extension (from its last "." that no separator follows)
// equals extensionA without regard to letter case, it is replaced by
// extensionB; otherwise extensionB is appended.
std::string ChangeOrAddExtension(std::string_view name, std::string_view extensionA,
                                 std::string_view extensionB);
// Exactly one trailing separator added / removed. The root "/" keeps its
// separator, since without it the name would mean the current folder.
std::string IncludeTrailingSeparator(std::string_view name);
std::string ExcludeTrailingSeparator(std::string_view name);
// Every leading and trailing separator removed.
std::string StripSeparators(std::string_view name);
// The name holds a separator ("/", or "\" before the turn).
bool HasPathPart(std::string_view name);
// The name, stripped of separators at both ends, equals "Memory" without
// regard to letter case.
bool IsMemoryDatabase(std::string_view name);
// Removes the extension that starts at the last "." when no separator
// follows it; when extension is not empty, only if it equals that one
// (letter case ignored).
std::string StripExtension(std::string_view name, std::string_view extension = {});
// The part after the last separator.
std::string ExtractFileName(std::string_view name);
// The part up to and including the last separator ("" when none).
std::string ExtractFilePath(std::string_view name);

// Names (without folder) of the files, ordinary, read-only or hidden, that
// match pattern (a folder and a mask with "*" and "?", e.g. "/db/*.dat"), in
// the order the folder search gives them; subfolders are skipped. Without
// extensions each name loses its extension. A folder that cannot be read
// has no matching files.
std::vector<std::string> ListFiles(std::string_view pattern, bool withExtensions);

}  // namespace zeprim
