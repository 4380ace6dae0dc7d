// New GUIDs: random version-4 identifiers from the kernel's generator
// (getrandom), standing in for CoCreateGuid and StringFromCLSID.
// Stateless; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace zeprim {

// 16 random bytes with the version (4) and variant (10xx) bits set, in the
// order the text writes them.
std::array<uint8_t, 16> NewGuid();
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper-case hexadecimal, 38
// characters.
std::string GuidToText(const std::array<uint8_t, 16>& guid);
std::string NewGuidText();

}  // namespace zeprim
