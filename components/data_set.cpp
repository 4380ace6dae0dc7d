/*
 * Raises dataset errors and fills message templates by replacing "%s" markers with arguments,
 * without escaping.
 */
#include "components/data_set.h"

namespace zeprim {

void DatabaseError(const std::string& message) { throw EDataSetError(message); }

std::string FormatMessage1(const std::string& tmpl, const std::string& arg) {
  std::string out = tmpl;
  size_t pos = out.find("%s");
  if (pos != std::string::npos) out.replace(pos, 2, arg);
  return out;
}

// The inner call uses up the first "%s", so b goes into the next one found, which lies inside a
// when a itself contains "%s".
std::string FormatMessage2(const std::string& tmpl, const std::string& a, const std::string& b) {
  return FormatMessage1(FormatMessage1(tmpl, a), b);
}

}  // namespace zeprim
