#include "engine/storage/table_layout.h"

#include <algorithm>
#include <cstring>

namespace zeprim {

std::string GetShortString(std::span<const uint8_t> bytes, size_t offset, size_t room) {
  size_t length = std::min<size_t>(bytes[offset], room);
  return std::string(reinterpret_cast<const char*>(bytes.data() + offset + 1), length);
}

void PutShortString(std::span<uint8_t> bytes, size_t offset, size_t room, std::string_view text) {
  size_t length = std::min(text.size(), room);
  std::memset(bytes.data() + offset, 0, room + 1);
  bytes[offset] = static_cast<uint8_t>(length);
  std::memcpy(bytes.data() + offset + 1, text.data(), length);
}

size_t CommonPrefixLength(const uint8_t* a, const uint8_t* b, size_t count) {
  size_t limit = std::min<size_t>(count, 254);
  size_t n = 0;
  while (n < limit && a[n] == b[n]) ++n;
  return n;
}

size_t TrailingZeroCount(const uint8_t* end, size_t count) {
  size_t limit = std::min<size_t>(count, 254);
  size_t n = 0;
  while (n < limit && end[-1 - static_cast<std::ptrdiff_t>(n)] == 0) ++n;
  return n;
}

std::string TrimBlanks(std::string_view text) {
  size_t first = 0;
  size_t last = text.size();
  while (first < last && static_cast<unsigned char>(text[first]) <= ' ') ++first;
  while (last > first && static_cast<unsigned char>(text[last - 1]) <= ' ') --last;
  return std::string(text.substr(first, last - first));
}

static unsigned char FoldCase(unsigned char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - 'a' + 'A') : c;
}

bool SameName(std::string_view a, std::string_view b) {
  std::string ta = TrimBlanks(a);
  std::string tb = TrimBlanks(b);
  if (ta.size() != tb.size()) return false;
  for (size_t i = 0; i < ta.size(); ++i) {
    if (FoldCase(static_cast<unsigned char>(ta[i])) != FoldCase(static_cast<unsigned char>(tb[i])))
      return false;
  }
  return true;
}

bool IsValidNameStart(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || (c >= 128 && c <= 254);
}

}  // namespace zeprim
