/*
 * TBuffer keeps one unit's plain bytes in a vector sized from the owner's BufferDataSize, while
 * UsedSize bounds what callers copy in and out. LoadImage deciphers the disk image in place when
 * the table is encrypted, then hands it to ReadImage. SaveImage runs WriteImage first and
 * enciphers afterwards, so enciphering changes only the caller's image. Loading and saving clear
 * Dirty, and SetData sets it.
 */
#include "engine/storage/buffer.h"

#include <algorithm>
#include <cstring>

#include "engine/storage/buffered_file.h"

namespace zeprim {

TBuffer::TBuffer(TBufferedFile* owner) : Owner(owner) {
  // A null owner gives an empty data area, so later copies move nothing.
  uint32_t size = owner ? owner->BufferDataSize() : 0;
  data_.assign(size, 0);
  UsedSize = size;
}

TBuffer::~TBuffer() = default;

void TBuffer::Assign(const TBuffer& other) {
  Dirty = other.Dirty;
  BufferNo = other.BufferNo;
  size_t n = std::min(data_.size(), other.data_.size());
  if (n > 0) std::memcpy(data_.data(), other.data_.data(), n);
  // Capped at this buffer's allocation, so a larger source cannot make later UsedSize copies
  // overrun data_.
  UsedSize = std::min<uint32_t>(other.UsedSize, AllocatedSize());
}

void TBuffer::SetData(const uint8_t* source) {
  if (UsedSize > 0) std::memcpy(data_.data(), source, UsedSize);
  Dirty = true;
}

void TBuffer::GetData(uint8_t* dest) const {
  if (UsedSize > 0) std::memcpy(dest, data_.data(), UsedSize);
}

// The init byte is ignored here, and the whole area is zeroed.
void TBuffer::Clear(uint8_t) {
  std::fill(data_.begin(), data_.end(), 0);
  Dirty = false;
}

void TBuffer::LoadImage(std::span<uint8_t> image) {
  TBufferedFileOwner* table = Owner ? Owner->Table() : nullptr;
  if (table && table->Encrypted()) table->DecryptBuffer(image);
  ReadImage(image);
  Dirty = false;
}

void TBuffer::SaveImage(std::span<uint8_t> image) {
  WriteImage(image);
  TBufferedFileOwner* table = Owner ? Owner->Table() : nullptr;
  if (table && table->Encrypted()) table->EncryptBuffer(image);
  Dirty = false;
}

bool TBuffer::SameAs(const TBuffer& other) const {
  return UsedSize == other.UsedSize &&
         (UsedSize == 0 || std::memcmp(data_.data(), other.data_.data(), UsedSize) == 0);
}

bool TBuffer::SameData(const uint8_t* data) const {
  return UsedSize == 0 || std::memcmp(data_.data(), data, UsedSize) == 0;
}

void TBuffer::ReadImage(std::span<const uint8_t> image) {
  size_t n = std::min(image.size(), data_.size());
  // A short image leaves the rest of data_ as it was.
  if (n > 0) std::memcpy(data_.data(), image.data(), n);
}

void TBuffer::WriteImage(std::span<uint8_t> image) const {
  size_t n = std::min(image.size(), data_.size());
  if (n > 0) std::memcpy(image.data(), data_.data(), n);
  // Pads the image beyond the data with zeros: a 1024-byte image and 1000-byte data leave the last
  // 24 bytes zero.
  if (image.size() > n) std::memset(image.data() + n, 0, image.size() - n);
}

}  // namespace zeprim
