// Raising the platform's conversion errors.

#include "platform/convert_error.h"

#include <string>

namespace zeprim {

namespace {

// Replaces only the first occurrence of mark and always exactly two characters, so marks must be
// two-character ones such as "%s"; a format without the mark comes back unchanged.
std::string Replace(const char* format, const char* mark, const std::string& with) {
  std::string s(format);
  size_t pos = s.find(mark);
  if (pos != std::string::npos) s.replace(pos, 2, with);
  return s;
}

}  // namespace

void RaiseConvertError(const char* format, const std::string& text) {
  throw EConvertError(Replace(format, "%s", text));
}

void RaiseConvertError(const char* format, unsigned number) {
  throw EConvertError(Replace(format, "%u", std::to_string(number)));
}

}  // namespace zeprim
