// EConvertError: the platform's conversion failure (a text that is not a
// number, a date or a time, a value outside its type, text that cannot be
// represented in a code page). Raised by the conversions of text_convert.h,
// code_page.h and the field text forms; the engine lets it pass (the upgrade
// fails with it) or turns it into false where a check only asks "valid?".
// Plain value type; any thread.
#pragma once

#include <stdexcept>
#include <string>

namespace zeprim {

class EConvertError : public std::runtime_error {
 public:
  // A NUL byte in the message (texts read from damaged files hold them)
  // is kept as "\0", so that the message is shown whole wherever it goes.
  explicit EConvertError(const std::string& message) : std::runtime_error(EscapeNul(message)) {}
  std::string Message() const { return what(); }

 private:
  static std::string EscapeNul(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
      if (c == '\0')
        out += "\\0";
      else
        out += c;
    }
    return out;
  }
};

// The platform's message texts; "%s" is the offending text.
inline constexpr const char* kInvalidFloatText = "'%s' is not a valid floating point value";
inline constexpr const char* kInvalidIntegerText = "'%s' is not a valid integer value";
inline constexpr const char* kInvalidDateText = "'%s' is not a valid date";
inline constexpr const char* kInvalidTimeText = "'%s' is not a valid time";
inline constexpr const char* kInvalidDateTimeText = "'%s' is not a valid date and time";
inline constexpr const char* kInvalidBooleanText = "'%s' is not a valid boolean";
inline constexpr const char* kBcdOverflowText = "BCD overflow";
inline constexpr const char* kInvalidBcdText = "Invalid BCD value";
inline constexpr const char* kNoMappingText = "No mapping for the character in code page %u";

// Raises EConvertError with one of the texts above, "%s" replaced by text
// (and "%u" by number where the text has one).
[[noreturn]] void RaiseConvertError(const char* format, const std::string& text = std::string());
[[noreturn]] void RaiseConvertError(const char* format, unsigned number);

}  // namespace zeprim
