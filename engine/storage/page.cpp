/*
 * Keeps one index page in memory as a header plus an array of same-size entries, and converts it
 * from and to the disk image through UnpackPage and PackPage. The page's slot decides its format:
 * SetSlot, which Clear also runs, copies key length, uniqueness, the text-index flag and
 * compression from that slot's definition in the owning index file. That format sizes every entry
 * and drives both conversions. ReadImage replaces Head, data_ and UsedSize from an image, while
 * WriteImage packs a copy and leaves the page as it was. A failed conversion goes to the file's
 * RaiseCorrupt.
 */
#include "engine/storage/page.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/storage/index_file.h"

namespace zeprim {

TPage::TPage(TBufferedFile* owner) : TBuffer(owner) {}

TIndexFile* TPage::File() const { return static_cast<TIndexFile*>(Owner); }

// Only when other is a TPage: data_ grows to the larger of the two sizes, and Head, slot and
// format are copied before TBuffer::Assign runs.
void TPage::Assign(const TBuffer& other) {
  if (const auto* p = dynamic_cast<const TPage*>(&other)) {
    data_.resize(std::max(data_.size(), p->data_.size()));
    Head = p->Head;
    slot_ = p->slot_;
    format_ = p->format_;
  }
  TBuffer::Assign(other);
}

void TPage::Clear(uint8_t init) {
  TBuffer::Clear(init);
  // init also serves as the slot, so the format is rebuilt from it.
  Head = TPageHead();
  SetSlot(init);
  UsedSize = 0;
}

void TPage::SetSlot(uint8_t slot) {
  slot_ = slot;
  // The format is reset first. A slot at or above kIndexSlots, or a page without a file, therefore
  // ends with an empty format.
  format_ = TPageFormat();
  if (slot < kIndexSlots && File()) {
    const TIndexDefinition& d = File()->Definition(slot);
    format_.KeyLength = d.KeyLength();
    format_.Unique = d.Unique();
    format_.TextIndex = d.TextIndex();
    format_.Compression = d.Compression();
  }
}

void TPage::EnsureEntries(size_t count) {
  // Grows only and zero-fills the new bytes. A key length of 5 gives 15-byte entries, so 112
  // entries need 1680 bytes.
  size_t need = count * EntrySize();
  if (data_.size() < need) data_.resize(need, 0);
}

void TPage::SetEntryCount(uint16_t count) {
  EnsureEntries(count);
  Head.EntryCount = count;
  // UsedSize counts the memory form, count × EntrySize, not the packed disk size.
  UsedSize = static_cast<uint32_t>(count * EntrySize());
}

std::span<uint8_t> TPage::SettingsData() {
  // Without an owner the span is empty.
  uint32_t size = Owner ? Owner->BufferDataSize() : 0;
  if (data_.size() < size) data_.resize(size, 0);
  return {data_.data(), size};
}

void TPage::ReadImage(std::span<const uint8_t> image) {
  std::vector<uint8_t> entries;
  TPageHead head;
  if (!UnpackPage(image, format_, head, entries)) File()->RaiseCorrupt();
  Head = head;
  // Keep at least a page's worth of room so that the tree code can add an
  // entry before it splits without reallocating in most cases.
  size_t room = std::max(entries.size(), data_.size());
  entries.resize(room, 0);
  data_.swap(entries);
  // A settings page uses its whole area after the 13-byte header. Other pages use the memory size
  // of their entries.
  UsedSize = Head.Type == ptSettings ? static_cast<uint32_t>(image.size() - page_header::kSize)
                                     : static_cast<uint32_t>(Head.EntryCount * EntrySize());
}

void TPage::WriteImage(std::span<uint8_t> image) const {
  // PackPage rewrites the count bytes of compressed entries, so it is given a copy and the const
  // page stays untouched.
  std::vector<uint8_t> entries(data_);
  TPageHead head = Head;
  if (head.Type != ptSettings) {
    // Entries beyond EntryCount are dropped. A data area too short for the count raises the
    // corrupt error instead.
    size_t need = head.EntryCount * EntrySize();
    if (entries.size() < need) File()->RaiseCorrupt();
    entries.resize(need);
  } else {
    // A settings stream is cut to what fits after the header.
    entries.resize(std::min<size_t>(entries.size(), image.size() - page_header::kSize));
  }
  if (!PackPage(image, format_, head, entries)) File()->RaiseCorrupt();
}

}  // namespace zeprim
