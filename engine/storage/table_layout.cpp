/*
 * Implements the header accessors and the short-string and name helpers declared alongside. Each
 * header accessor reads or writes a fixed offset of the 512-byte image through the little-endian
 * byte helpers, so the image is the only state. A short string is one length byte followed by a
 * fixed room of bytes.
 */
#include "engine/storage/table_layout.h"

#include <algorithm>
#include <cstring>

#include "support/byte_order.h"

namespace zeprim {

uint32_t TTableHeaderImage::ChangeCount() const { return GetU32(image_, kHeaderChangeCount); }
void TTableHeaderImage::SetChangeCount(uint32_t v) { PutU32(image_, kHeaderChangeCount, v); }
uint8_t TTableHeaderImage::TableVersion() const { return image_[kHeaderTableVersion]; }
void TTableHeaderImage::SetTableVersion(uint8_t v) { image_[kHeaderTableVersion] = v; }
std::array<uint8_t, kSignatureSize> TTableHeaderImage::Signature() const {
  std::array<uint8_t, kSignatureSize> d{};
  std::memcpy(d.data(), image_.data() + kHeaderSignature, kSignatureSize);
  return d;
}
// Zeroes the whole field first, so a digest shorter than 16 bytes leaves no old bytes in the tail.
void TTableHeaderImage::SetSignature(std::span<const uint8_t> digest) {
  std::memset(image_.data() + kHeaderSignature, 0, kSignatureSize);
  std::memcpy(image_.data() + kHeaderSignature, digest.data(),
              std::min(kSignatureSize, digest.size()));
}

// The length byte is clamped to the room, so a damaged length of 200 in a room of 60 still yields
// 60 characters.
std::string GetShortString(std::span<const uint8_t> bytes, size_t offset, size_t room) {
  size_t length = std::min<size_t>(bytes[offset], room);
  return std::string(reinterpret_cast<const char*>(bytes.data() + offset + 1), length);
}

// Clears the length byte and all room bytes (room + 1 in total), so writing a shorter text over a
// longer one leaves none of the old characters behind.
void PutShortString(std::span<uint8_t> bytes, size_t offset, size_t room, std::string_view text) {
  size_t length = std::min(text.size(), room);
  std::memset(bytes.data() + offset, 0, room + 1);
  bytes[offset] = static_cast<uint8_t>(length);
  std::memcpy(bytes.data() + offset + 1, text.data(), length);
}

// 255 is excluded, and so are digits and every other character below 128.
bool IsValidNameStart(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || (c >= 128 && c <= 254);
}

}  // namespace zeprim
