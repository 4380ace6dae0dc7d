// Settings of a table's text index: stop words, space characters and
// include characters, and their stream form in the chain of type-4 pages
// of the index file. Each 32-bit number of the stream is one item and each
// run of bytes after a length is another; an item that would end beyond a
// page's data area starts at the beginning of the next page, for the writer
// and the reader alike. Plain values; any thread that owns the object.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace zeprim {

struct TTextIndexSettings {
  std::vector<std::string> StopWords;
  std::array<uint8_t, 32> SpaceChars{};  // bit c of byte c div 8 for character c
  std::array<uint8_t, 32> IncludeChars{};

  // The 22 stop words and the character sets of a table without settings.
  static TTextIndexSettings Defaults();

  bool IsSpace(uint8_t c) const { return (SpaceChars[c >> 3] >> (c & 7)) & 1; }
  bool IsInclude(uint8_t c) const { return (IncludeChars[c >> 3] >> (c & 7)) & 1; }
  static void SetChar(std::array<uint8_t, 32>& set, uint8_t c) {
    set[c >> 3] = static_cast<uint8_t>(set[c >> 3] | (1u << (c & 7)));
  }
  bool operator==(const TTextIndexSettings&) const = default;
};

// Splits the settings stream into page data areas of dataSize bytes each
// (zero-filled after the last item). Returns false when an item is larger
// than a whole data area and so cannot be stored.
bool EncodeTextIndexSettings(const TTextIndexSettings& settings, size_t dataSize,
                             std::vector<std::vector<uint8_t>>& pages);

// Reads the stream from pages that `nextPage` supplies one at a time (it
// fills the data area and returns false when the chain has no more pages).
// Returns false for a stream that ends early or holds an impossible item.
bool DecodeTextIndexSettings(const std::function<bool(std::vector<uint8_t>&)>& nextPage,
                             TTextIndexSettings& settings);

}  // namespace zeprim
