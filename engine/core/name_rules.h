// Name rules of the engine core: separators, blanks and comparisons of
// table, database and folder names (which ignore letter case). Pure
// functions; any thread.
#pragma once

#include <string>

namespace zeprim {

// "\" arriving in a name becomes the native "/".
std::string NormalizeSeparators(const std::string& name);
std::string TrimBlanks(const std::string& s);
std::string IncludeTrailingSlash(const std::string& path);
std::string ExcludeTrailingSlash(const std::string& path);
// Equal without regard to ASCII letter case.
bool SameText(const std::string& a, const std::string& b);
// The name, stripped of separators at both ends, is "Memory".
bool IsMemoryName(const std::string& name);
// A name holds a folder part.
bool IsPathName(const std::string& name);

}  // namespace zeprim
