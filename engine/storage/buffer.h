// TBuffer: one cached unit (record, index page or BLOB block) of a
// TBufferedFile, with its dirty and pin state and its place in the file's
// recently-used list. The data area is plain; the disk image is deciphered on
// load and enciphered on save when the table is encrypted. Kinds (TRecord,
// TPage, TBlock) add their unit header by overriding ReadImage/WriteImage.
// Owned by its buffered file (Cached); used under the table's locks.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace zeprim {

class TBufferedFile;

class TBuffer {
 public:
  // Sizes the data area to the owner's BufferDataSize.
  explicit TBuffer(TBufferedFile* owner);
  virtual ~TBuffer();
  TBuffer(const TBuffer&) = delete;
  TBuffer& operator=(const TBuffer&) = delete;

  // Copies Dirty, BufferNo and as much data as both hold (kinds also copy
  // their unit headers).
  virtual void Assign(const TBuffer& other);
  // Copies UsedSize bytes from the caller and sets Dirty.
  virtual void SetData(const uint8_t* source);
  // Copies UsedSize bytes to the caller.
  virtual void GetData(uint8_t* dest) const;
  // Zeroes the data and the unit header, clears Dirty.
  virtual void Clear(uint8_t init);
  // The unit's BufferSize bytes as read from disk: deciphered in place when
  // the table is encrypted, then taken (ReadImage); clears Dirty.
  virtual void LoadImage(std::span<uint8_t> image);
  // Writes the unit into its BufferSize bytes (WriteImage), enciphered in
  // place when the table is encrypted; clears Dirty.
  virtual void SaveImage(std::span<uint8_t> image);
  // Byte comparison of the used size.
  virtual bool SameAs(const TBuffer& other) const;
  virtual bool SameData(const uint8_t* data) const;

  uint8_t* Data() { return data_.data(); }
  const uint8_t* Data() const { return data_.data(); }
  uint32_t AllocatedSize() const { return static_cast<uint32_t>(data_.size()); }
  std::span<uint8_t> DataSpan() { return {data_.data(), UsedSize}; }

  TBufferedFile* Owner;
  bool Dirty = false;
  uint16_t PinCount = 0;
  // Dropped from its file's cache while pinned: no longer found by unit
  // number, freed when its last pin is released.
  bool Detached = false;
  uint32_t BufferNo = 0;
  uint32_t UsedSize = 0;     // BufferDataSize, or what the kind's content uses
  TBuffer* Newer = nullptr;  // recently-used list
  TBuffer* Older = nullptr;

 protected:
  // Plain image <-> unit. The base has no unit header: the data is the
  // first BufferDataSize bytes of the image.
  virtual void ReadImage(std::span<const uint8_t> image);
  virtual void WriteImage(std::span<uint8_t> image) const;

  std::vector<uint8_t> data_;
};

}  // namespace zeprim
