/*
 * Reads and writes each header and definition value directly in a fixed byte image through the
 * byte-order helpers, so the object stays the exact disk image. Per-slot values sit at a base
 * offset plus the slot number times the value's width. The two factories build the starting
 * definitions for slot 0 and slot 31 on top of a cleared image.
 */
#include "engine/storage/index_file_layout.h"

#include "engine/storage/data_file_layout.h"
#include "support/byte_order.h"

namespace zeprim {

namespace ih = index_header;
namespace id = index_definition;

int32_t TIndexHeader::FirstFreePage() const { return GetI32(image_, ih::kFirstFreePage); }
void TIndexHeader::SetFirstFreePage(int32_t v) { PutI32(image_, ih::kFirstFreePage, v); }
int32_t TIndexHeader::NextPageNo() const { return GetI32(image_, ih::kNextPageNo); }
void TIndexHeader::SetNextPageNo(int32_t v) { PutI32(image_, ih::kNextPageNo, v); }
uint8_t TIndexHeader::SecondaryIndexCount() const { return image_[ih::kSecondaryIndexCount]; }
void TIndexHeader::SetSecondaryIndexCount(uint8_t v) { image_[ih::kSecondaryIndexCount] = v; }
// Slot 2's root is at 34 + 4·2 = 42, and slot 31's is at 158, just before the data roots begin at
// 162.
int32_t TIndexHeader::RootPage(size_t slot) const {
  return GetI32(image_, ih::kRootPage + 4 * slot);
}
void TIndexHeader::SetRootPage(size_t slot, int32_t v) {
  PutI32(image_, ih::kRootPage + 4 * slot, v);
}
// Slot 31's data root is at 162 + 124 = 286 and ends at 290, where the modified mark lies.
int32_t TIndexHeader::DataRootPage(size_t slot) const {
  return GetI32(image_, ih::kDataRootPage + 4 * slot);
}
void TIndexHeader::SetDataRootPage(size_t slot, int32_t v) {
  PutI32(image_, ih::kDataRootPage + 4 * slot, v);
}

std::string TIndexDefinition::Name() const {
  return GetShortString(image_, id::kName, id::kNameRoom);
}
void TIndexDefinition::SetName(std::string_view v) {
  PutShortString(image_, id::kName, id::kNameRoom, v);
}
uint16_t TIndexDefinition::KeyLength() const { return GetU16(image_, id::kKeyLength); }
void TIndexDefinition::SetKeyLength(uint16_t v) { PutU16(image_, id::kKeyLength, v); }
bool TIndexDefinition::Descending() const { return image_[id::kDescending] != 0; }
void TIndexDefinition::SetDescending(bool v) { image_[id::kDescending] = v ? 1 : 0; }
bool TIndexDefinition::CaseInsensitive() const { return image_[id::kCaseInsensitive] != 0; }
void TIndexDefinition::SetCaseInsensitive(bool v) { image_[id::kCaseInsensitive] = v ? 1 : 0; }
bool TIndexDefinition::Unique() const { return image_[id::kUnique] != 0; }
void TIndexDefinition::SetUnique(bool v) { image_[id::kUnique] = v ? 1 : 0; }
uint8_t TIndexDefinition::Compression() const { return image_[id::kCompression]; }
void TIndexDefinition::SetCompression(uint8_t v) { image_[id::kCompression] = v; }
uint8_t TIndexDefinition::FieldCount() const { return image_[id::kFieldCount]; }
void TIndexDefinition::SetFieldCount(uint8_t v) { image_[id::kFieldCount] = v; }
// Field i's flag is at 131 + i, so the 128 flags end at 259, where the field numbers begin.
bool TIndexDefinition::FieldDescending(size_t i) const {
  return image_[id::kFieldDescending + i] != 0;
}
void TIndexDefinition::SetFieldDescending(size_t i, bool v) {
  image_[id::kFieldDescending + i] = v ? 1 : 0;
}
// Field i's number is at 259 + 2i; the last of the 128 ends at 515, where the text-index flag
// lies.
uint16_t TIndexDefinition::FieldNumber(size_t i) const {
  return GetU16(image_, id::kFieldNumbers + 2 * i);
}
void TIndexDefinition::SetFieldNumber(size_t i, uint16_t v) {
  PutU16(image_, id::kFieldNumbers + 2 * i, v);
}
bool TIndexDefinition::TextIndex() const { return image_[id::kTextIndex] != 0; }
void TIndexDefinition::SetTextIndex(bool v) { image_[id::kTextIndex] = v ? 1 : 0; }
// The mark lives in the image, but ReadDefinitions and WriteDefinitions clear it, so it never
// persists on disk.
bool TIndexDefinition::RemovalMark() const { return image_[id::kRemovalMark] != 0; }
void TIndexDefinition::SetRemovalMark(bool v) { image_[id::kRemovalMark] = v ? 1 : 0; }

// Built on the constructor's cleared image, so the name stays empty, as CheckHeader requires of
// slot 0.
TIndexDefinition TIndexDefinition::RecordIDIndex() {
  TIndexDefinition d;
  d.SetUnique(true);
  d.SetCompression(icNone);
  d.SetFieldCount(1);
  d.SetFieldNumber(0, kRecordIDFieldNo);
  d.SetKeyLength(5);
  return d;
}

// The field count stays 0 from the cleared image, so slot 31 starts over no fields.
TIndexDefinition TIndexDefinition::TextIndexDefinition() {
  TIndexDefinition d;
  d.SetName(kTextIndexName);
  d.SetKeyLength(kTextIndexKeyLength);
  d.SetCompression(icFull);
  d.SetUnique(false);
  d.SetTextIndex(true);
  return d;
}

}  // namespace zeprim
