// TPage: one cached index page. The 13-byte page header is kept in fields;
// the data area holds the entries in their fixed memory form (K + 10 bytes
// each, see page_layout.h) or, for a text-index settings page, the raw
// settings stream. Loading expands the disk form and saving packs it again
// by the page's type and its index's compression; a page that cannot be
// expanded or packed raises the index file's corrupt-unit error (8965).
// Owned by its TIndexFile's cache; used under the table's locks.
#pragma once

#include <cstdint>
#include <span>

#include "engine/storage/buffer.h"
#include "engine/storage/page_layout.h"

namespace zeprim {

class TIndexFile;

class TPage : public TBuffer {
 public:
  explicit TPage(TBufferedFile* owner);

  void Assign(const TBuffer& other) override;
  // init is the index slot whose definition gives the key layout; 128 and
  // 255 (free and settings pages) leave it zero.
  void Clear(uint8_t init) override;
  // Takes the key layout of a slot without touching the content (a page
  // taken from the free chain for an index).
  void SetSlot(uint8_t slot);

  uint8_t Slot() const { return slot_; }
  const TPageFormat& Format() const { return format_; }
  TPageHead Head;

  // Memory form of the entries.
  size_t EntrySize() const { return page_entry::Size(format_.KeyLength); }
  // Entry i, 1-based; the area is grown with EnsureEntries first.
  uint8_t* Entry(size_t i) { return data_.data() + (i - 1) * EntrySize(); }
  const uint8_t* Entry(size_t i) const { return data_.data() + (i - 1) * EntrySize(); }
  // Makes room for count entries in memory (keeps the content).
  void EnsureEntries(size_t count);
  // Sets the entry count and the used size that follows it.
  void SetEntryCount(uint16_t count);

  // The settings stream of a type-4 page (BufferDataSize bytes).
  std::span<uint8_t> SettingsData();

 protected:
  void ReadImage(std::span<const uint8_t> image) override;
  void WriteImage(std::span<uint8_t> image) const override;

 private:
  TIndexFile* File() const;
  uint8_t slot_ = 0;
  TPageFormat format_;
};

}  // namespace zeprim
