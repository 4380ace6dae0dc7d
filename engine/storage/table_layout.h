// Pieces shared by the on-disk layouts of the data, index and BLOB files:
// the common start of every table file header (TTableHeaderImage, the base
// of the three header classes), short strings and the first character of
// field and index names. Functions are stateless over byte spans; a header
// image is a plain value of whoever owns it.
#pragma once

#include <array>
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

// The 512-byte image of a table file header with the accessors of its
// common start. Each kind derives from it, names the place of its modified
// mark and adds its own values; the image is exactly what is on disk,
// including the bytes the engine does not interpret.
class TTableHeaderImage {
 public:
  void Clear() { image_.fill(0); }
  std::span<uint8_t> Image() { return image_; }
  std::span<const uint8_t> Image() const { return image_; }

  uint32_t ChangeCount() const;
  void SetChangeCount(uint32_t v);
  uint8_t TableVersion() const;
  void SetTableVersion(uint8_t v);
  std::array<uint8_t, kSignatureSize> Signature() const;
  // Copies at most 16 bytes of the digest; the rest of the field is zeroed.
  void SetSignature(std::span<const uint8_t> digest);
  // Written with every header write; ignored when read.
  void SetModifiedMark(bool v) { image_[modifiedMark_] = v ? 1 : 0; }

 protected:
  explicit TTableHeaderImage(size_t modifiedMarkOffset) : modifiedMark_(modifiedMarkOffset) {}

  std::array<uint8_t, kTableHeaderSize> image_{};

 private:
  size_t modifiedMark_;
};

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

// Whether a name may start with this character: a letter, "_" or 128-254.
bool IsValidNameStart(unsigned char c);

}  // namespace zeprim
