// Random version-4 GUIDs from the kernel's generator.

#include "platform/guid.h"

#include <sys/random.h>

#include <cerrno>
#include <stdexcept>

namespace zeprim {

// Fills all 16 bytes and throws std::runtime_error when the kernel's generator gives none.
std::array<uint8_t, 16> NewGuid() {
  std::array<uint8_t, 16> g{};
  size_t done = 0;
  // getrandom may return fewer bytes than asked, so the loop resumes where it stopped; EINTR
  // retries and any other error throws.
  while (done < g.size()) {
    ssize_t n = getrandom(g.data() + done, g.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("No random data for a new GUID");
    }
    done += static_cast<size_t>(n);
  }
  // Byte 6's high nibble becomes 4 (0xA7 turns into 0x47), and byte 8's top two bits become 10
  // (0xFF turns into 0xBF).
  g[6] = static_cast<uint8_t>((g[6] & 0x0F) | 0x40);  // version 4
  g[8] = static_cast<uint8_t>((g[8] & 0x3F) | 0x80);  // variant 10xx
  return g;
}

std::string GuidToText(const std::array<uint8_t, 16>& guid) {
  static const char hex[] = "0123456789ABCDEF";
  std::string s = "{";
  for (size_t i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give groups of 8-4-4-4-12 hexadecimal digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
    s += hex[guid[i] >> 4];
    s += hex[guid[i] & 0x0F];
  }
  s += '}';
  return s;
}

std::string NewGuidText() { return GuidToText(NewGuid()); }

}  // namespace zeprim
