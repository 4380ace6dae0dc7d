// Built-in engine signature text: its MD5 digest marks every table file the
// engine writes, and it is the mark text of TSafeObject. Files made under
// it stay readable whatever signature an engine is configured with.
#pragma once

#include <string_view>

namespace zeprim {

inline constexpr std::string_view kDefaultSignatureText = "ZEPRIM_SIG";

}  // namespace zeprim
