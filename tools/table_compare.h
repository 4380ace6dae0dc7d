// zeprim compare: reads every record of an earlier-format table and of its
// converted copy and compares them value by value, so that a conversion
// can be signed off. Texts are compared after the code-page conversion,
// numbers, dates, times, decimals and BLOB bytes as values. What the
// conversion changes on purpose (a field renamed from a reserved name) is
// reported as such and is no difference.
#pragma once

#include <string>
#include <vector>

namespace zeprim::tool {

// Returns the exit status: 0 when every value agrees; 1 on any unexplained
// difference (the first ones are listed); 2 when a table cannot be read.
int RunCompare(const std::string& oldArg, const std::string& newArg,
               const std::vector<std::string>& passwords);

}  // namespace zeprim::tool
