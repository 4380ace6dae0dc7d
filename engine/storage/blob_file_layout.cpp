/*
 * Reads and writes two 32-bit header values, the free-chain head and the next block number, at
 * their fixed offsets in the header image.
 */
#include "engine/storage/blob_file_layout.h"

#include "support/byte_order.h"

namespace zeprim {

namespace bh = blob_header;

int32_t TBlobHeader::FirstFreeBlock() const { return GetI32(image_, bh::kFirstFreeBlock); }
void TBlobHeader::SetFirstFreeBlock(int32_t v) { PutI32(image_, bh::kFirstFreeBlock, v); }
// The number the next appended block receives; a file holding three blocks stores 4.
int32_t TBlobHeader::NextBlockNo() const { return GetI32(image_, bh::kNextBlockNo); }
void TBlobHeader::SetNextBlockNo(int32_t v) { PutI32(image_, bh::kNextBlockNo, v); }

}  // namespace zeprim
