#include "engine/storage/blob_file_layout.h"

#include <algorithm>
#include <cstring>

#include "support/byte_order.h"

namespace zeprim {

namespace bh = blob_header;

uint32_t TBlobHeader::ChangeCount() const { return GetU32(image_, bh::kChangeCount); }
void TBlobHeader::SetChangeCount(uint32_t v) { PutU32(image_, bh::kChangeCount, v); }
uint8_t TBlobHeader::TableVersion() const { return image_[bh::kTableVersion]; }
void TBlobHeader::SetTableVersion(uint8_t v) { image_[bh::kTableVersion] = v; }
std::array<uint8_t, 16> TBlobHeader::Signature() const {
  std::array<uint8_t, 16> d{};
  std::memcpy(d.data(), image_.data() + bh::kSignature, 16);
  return d;
}
void TBlobHeader::SetSignature(std::span<const uint8_t> digest) {
  std::memset(image_.data() + bh::kSignature, 0, 16);
  std::memcpy(image_.data() + bh::kSignature, digest.data(), std::min<size_t>(16, digest.size()));
}
int32_t TBlobHeader::FirstFreeBlock() const { return GetI32(image_, bh::kFirstFreeBlock); }
void TBlobHeader::SetFirstFreeBlock(int32_t v) { PutI32(image_, bh::kFirstFreeBlock, v); }
int32_t TBlobHeader::NextBlockNo() const { return GetI32(image_, bh::kNextBlockNo); }
void TBlobHeader::SetNextBlockNo(int32_t v) { PutI32(image_, bh::kNextBlockNo, v); }
void TBlobHeader::SetModifiedMark(bool v) { image_[bh::kModifiedMark] = v ? 1 : 0; }

}  // namespace zeprim
