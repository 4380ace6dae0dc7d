// Pieces shared by the on-disk layouts of the data, index and BLOB files:
// the common start of every table file header, short strings, the
// identifier counter rule and the compression helpers of index keys.
// Stateless functions over byte spans; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace zeprim {

// Every current table file header starts the same way.
constexpr uint8_t kCurrentTableVersion = 6;
constexpr size_t kTableHeaderSize = 512;
constexpr size_t kHeaderChangeCount = 0;   // 4, raised at every header write
constexpr size_t kHeaderTableVersion = 8;  // 1
constexpr size_t kHeaderSignature = 9;     // 16, MD5 of the engine signature text
constexpr size_t kSignatureSize = 16;

// A short string of n at an offset: one length byte and n bytes of room.
// Reading takes at most n characters whatever the length byte says, so a
// damaged length never reads past the room.
std::string GetShortString(std::span<const uint8_t> bytes, size_t offset, size_t room);
// Writes at most n characters and zeroes the rest of the room.
void PutShortString(std::span<uint8_t> bytes, size_t offset, size_t room, std::string_view text);
// The raw length byte, for checks that must see an overlong length.
inline uint8_t ShortStringLength(std::span<const uint8_t> bytes, size_t offset) {
  return bytes[offset];
}

// The increment of every identifier counter: 2147483647 is followed by 1.
constexpr int32_t NextID(int32_t value) {
  return value == 2147483647 ? 1 : value + 1;
}

// Equal leading bytes of a and b, at most min(count, 254).
size_t CommonPrefixLength(const uint8_t* a, const uint8_t* b, size_t count);
// Zero bytes ending just before `end`, at most min(count, 254).
size_t TrailingZeroCount(const uint8_t* end, size_t count);

// Case-insensitive comparison of names after trimming blanks (ASCII folding;
// names of fields and indexes compare this way).
std::string TrimBlanks(std::string_view text);
bool SameName(std::string_view a, std::string_view b);

// Whether a name may start with this character: a letter, "_" or 128-254.
bool IsValidNameStart(unsigned char c);

}  // namespace zeprim
