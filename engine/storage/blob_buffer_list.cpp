/*
 * Keeps the BLOB values one cursor has open in a fixed array of slots. Each open value is named in
 * the cursor's record image by a negative handle at the field's offset plus one, where the first
 * block number otherwise sits. OpenBlob reads the chain through TBlobFile into a free slot and
 * writes the handle. ReadBlob, WriteBlob and TruncateBlob work only on the bytes in memory.
 * CloseBlob puts the block number back when the last opening ends. WriteBack runs before a record
 * is written and stores changed values under new BlobIDs; SaveWriteBackState and UndoWriteBack let
 * a record that is not written after all take that back.
 */
#include "engine/storage/blob_buffer_list.h"

#include <algorithm>
#include <cstring>

#include "engine/base/data_engine.h"
#include "engine/errors/engine_error.h"
#include "engine/storage/blob_file.h"
#include "engine/storage/data_file.h"
#include "support/byte_order.h"

namespace zeprim {

namespace {
// Handles are -(slot + 1): never 0 and never a block number.
int32_t HandleOfSlot(size_t slot) { return -static_cast<int32_t>(slot) - 1; }
// How many times ReadValue reads the record again, when reads keep failing, before it declares the
// data file corrupt.
constexpr int kRecordAttempts = 8;
}  // namespace

TBlobBufferList::TBlobBufferList(TDataFile& dataFile, TBlobFile* blobFile, TBufferCursor* cursor)
    : data_(dataFile), blobs_(blobFile), cursor_(cursor) {}

TBlobBufferList::~TBlobBufferList() = default;

// Every use of the BLOB file goes through here, so a table without one raises a memo-corrupt error
// instead of following a null pointer.
TBlobFile& TBlobBufferList::Blobs() const {
  if (!blobs_) RaiseEngineError(ZEPRIM_MEMOCORRUPT, data_.GetName());
  return *blobs_;
}

// The 9 bytes are the field's flag byte, the first block number or handle at Offset+1, and the
// BlobID at Offset+5. Calculated fields have no stored value.
const TFieldDescriptor& TBlobBufferList::BlobField(uint16_t fieldNo) const {
  const TFieldDescriptor* f = data_.FieldByNumber(fieldNo);
  if (!f || !f->IsBlob() || f->Calculated() ||
      static_cast<size_t>(f->Offset()) + 9 > data_.RecordSize())
    RaiseEngineError(ZEPRIM_INVALIDBLOBHANDLE, data_.GetName());
  return *f;
}

// Turns a handle back into its slot: -1 is slot 0 and -128 is slot 127. Zero or positive values
// (block numbers), handles past the array and empty slots all give null.
TBlobBuffer* TBlobBufferList::SlotOf(int32_t handle) const {
  if (handle >= 0) return nullptr;
  int64_t slot = -static_cast<int64_t>(handle) - 1;
  if (slot >= static_cast<int64_t>(kMaxOpenValues)) return nullptr;
  TBlobBuffer* b = slots_[static_cast<size_t>(slot)].get();
  return TSafeObject::IsValid(b) ? b : nullptr;
}

TBlobBuffer* TBlobBufferList::Buffer(uint16_t fieldNo, std::span<const uint8_t> record) {
  const TFieldDescriptor& f = BlobField(fieldNo);
  TBlobBuffer* b = SlotOf(GetI32(record, f.Offset() + 1u));
  // The handle must also belong to this field, so a handle copied from another field's bytes is
  // rejected.
  if (!b || b->FieldNo != fieldNo) RaiseEngineError(ZEPRIM_INVALIDBLOBHANDLE, data_.GetName());
  return b;
}

size_t TBlobBufferList::OpenValues() const {
  return static_cast<size_t>(
      std::count_if(slots_.begin(), slots_.end(), [](const auto& p) { return p != nullptr; }));
}

// When ReadChain reports rrChanged (another writer rewrote the value), the record is read again by
// b.RecordNo and merged into the caller's image, and the chain is read once more. A second
// mismatch is corruption.
void TBlobBufferList::ReadValue(TBlobBuffer& b, const TFieldDescriptor& f,
                                std::span<uint8_t> record) {
  const size_t off = f.Offset() + 1u;
  std::vector<uint8_t> stored;
  for (int attempt = 0;; ++attempt) {
    int32_t first = GetI32(record, off);
    int32_t id = GetI32(record, off + 4);
    // A negative value here is a handle, never the start of a chain.
    if (first < 0) RaiseEngineError(ZEPRIM_INVALIDBLOBOFFSET, data_.GetName());
    if (Blobs().ReadChain(cursor_, first, id, stored) == TBlobFile::TReadResult::rrOk) {
      b.FirstBlock = first;
      b.BlobID = id;
      break;
    }
    if (attempt > 0) Blobs().RaiseCorrupt();
    // The value was rewritten since the record was read: take the record
    // afresh (keeping the handles of values already open) and try once more.
    if (data_.Table()) data_.Table()->RefreshIfStale(cursor_);
    uint32_t n = b.RecordNo;
    // A record number of 0, or one past the data file's count, leaves no record to read again.
    if (n < 1 || n > data_.BufferCount()) RaiseEngineError(ZEPRIM_KEYORRECDELETED, data_.GetName());
    std::vector<uint8_t> fresh(data_.RecordSize());
    int tries = 0;
    while (!data_.ReadRecord(cursor_, n, fresh)) {
      if (++tries >= kRecordAttempts) data_.RaiseCorrupt();
    }
    if (fresh[record_layout::kStatus] == record_layout::kStatusDeleted)
      RaiseEngineError(ZEPRIM_KEYORRECDELETED, data_.GetName());
    // Handles of other open BLOB fields are carried into the fresh image so those values stay
    // reachable; the block numbers the file holds for them are dropped.
    for (const TFieldDescriptor& other : data_.Fields()) {
      if (!other.IsBlob() || other.Calculated()) continue;
      size_t o = other.Offset() + 1u;
      if (GetI32(record, o) < 0) std::memcpy(fresh.data() + o, record.data() + o, 4);
    }
    std::memcpy(record.data(), fresh.data(), std::min(record.size(), fresh.size()));
  }
  // Empty stored bytes skip decompression, so an empty value stays empty even in a compressed
  // field.
  if (f.Compression() != 0 && !stored.empty()) {
    b.Value = GetEngine().Decompress(stored);
  } else {
    b.Value = std::move(stored);
  }
}

uint32_t TBlobBufferList::OpenBlob(uint16_t fieldNo, std::span<uint8_t> record, uint8_t mode,
                                   bool keepCopy) {
  const TFieldDescriptor& f = BlobField(fieldNo);
  const size_t off = f.Offset() + 1u;
  int32_t ref = GetI32(record, off);
  // A field that already holds a handle only gains one opening. The mode and keepCopy of this
  // later call are ignored.
  if (ref < 0) {
    TBlobBuffer* b = SlotOf(ref);
    if (!b || b->FieldNo != fieldNo) RaiseEngineError(ZEPRIM_INVALIDBLOBOFFSET, data_.GetName());
    ++b->OpenCount;
    return b->Length();
  }
  // The first empty slot is used, so handles are reused after CloseBlob frees them.
  auto free = std::find(slots_.begin(), slots_.end(), nullptr);
  if (free == slots_.end()) RaiseEngineError(ZEPRIM_OPENBLOBLIMIT, data_.GetName());
  auto b = std::make_unique<TBlobBuffer>();
  b->Cursor = cursor_;
  b->FieldNo = fieldNo;
  b->Mode = mode;
  b->HasCopy = keepCopy;
  b->RecordNo = static_cast<uint32_t>(GetI32(record, record_layout::kFreeLink));
  // If ReadValue raises, b is still local: no slot is taken and no handle is written.
  ReadValue(*b, f, record);
  if (keepCopy) b->ReadCopy = b->Value;
  b->OpenCount = 1;
  size_t slot = static_cast<size_t>(free - slots_.begin());
  // From here on, the value's first block number lives only in b->FirstBlock until CloseBlob or
  // WriteBack puts it back.
  PutI32(record, off, HandleOfSlot(slot));
  uint32_t length = b->Length();
  *free = std::move(b);
  return length;
}

uint32_t TBlobBufferList::ReadBlob(uint16_t fieldNo, std::span<const uint8_t> record,
                                   uint32_t offset, uint32_t count, uint8_t* dest) {
  TBlobBuffer* b = Buffer(fieldNo, record);
  // For example, length 10, offset 8 and count 5 copy 2 bytes.
  if (offset >= b->Length()) return 0;
  uint32_t n = std::min(count, b->Length() - offset);
  std::memcpy(dest, b->Value.data() + offset, n);
  return n;
}

bool TBlobBufferList::WriteBlob(uint16_t fieldNo, std::span<const uint8_t> record, uint32_t offset,
                                uint32_t count, const uint8_t* source) {
  TBlobBuffer* b = Buffer(fieldNo, record);
  if (b->Mode != kBlobModeWrite) return false;
  // The sum is computed in 64 bits, so offset 4,000,000,000 plus count 500,000,000 is caught
  // instead of wrapping around.
  uint64_t end = static_cast<uint64_t>(offset) + count;
  if (end > UINT32_MAX) RaiseEngineError(ZEPRIM_INVALIDBLOBLEN, data_.GetName());
  b->Modified = true;
  // Any gap between the old end and offset is filled with zeros before the copy.
  if (end > b->Value.size()) b->Value.resize(static_cast<size_t>(end), 0);
  if (count > 0) std::memcpy(b->Value.data() + offset, source, count);
  return true;
}

bool TBlobBufferList::TruncateBlob(uint16_t fieldNo, std::span<const uint8_t> record,
                                   uint32_t newLength) {
  TBlobBuffer* b = Buffer(fieldNo, record);
  if (b->Mode != kBlobModeWrite) return false;
  b->Modified = true;
  // A newLength larger than the value pads it with zeros. The value counts as changed even when
  // its length stays the same.
  b->Value.resize(newLength, 0);
  return true;
}

uint32_t TBlobBufferList::GetBlobSize(uint16_t fieldNo, std::span<const uint8_t> record) {
  return Buffer(fieldNo, record)->Length();
}

// The last closing drops the bytes in memory, changed or not; only WriteBack stores them.
void TBlobBufferList::CloseBlob(uint16_t fieldNo, std::span<uint8_t> record) {
  TBlobBuffer* b = Buffer(fieldNo, record);
  if (b->OpenCount > 1) {
    --b->OpenCount;
    return;
  }
  const TFieldDescriptor& f = BlobField(fieldNo);
  int32_t handle = GetI32(record, f.Offset() + 1u);
  PutI32(record, f.Offset() + 1u, b->FirstBlock);
  slots_[static_cast<size_t>(-static_cast<int64_t>(handle) - 1)].reset();
}

// Every BLOB field holding a handle is visited, changed or not, so fileImage never carries a
// handle. Fields that hold block numbers are left alone in both images.
void TBlobBufferList::WriteBack(std::span<uint8_t> cursorImage, std::span<uint8_t> fileImage) {
  for (const TFieldDescriptor& f : data_.Fields()) {
    if (!f.IsBlob() || f.Calculated()) continue;
    const size_t flag = f.Offset();
    const size_t off = flag + 1u;
    int32_t ref = GetI32(cursorImage, off);
    if (ref >= 0) continue;
    TBlobBuffer* b = SlotOf(ref);
    if (!b) RaiseEngineError(ZEPRIM_INVALIDBLOBHANDLE, data_.GetName());
    if (b->Modified && b->Mode != kBlobModeNoWrite) {
      // The old chain is walked with the identifier it carries; the value
      // takes the new one only once its blocks do.
      const int32_t oldID = b->BlobID;
      // Each rewrite gets a fresh BlobID, so a reader still holding the old one gets rrChanged
      // from ReadChain.
      int32_t id = data_.IncLastBlobID();
      // An emptied value frees its whole chain. Its first block becomes 0, which clears the flag
      // byte below.
      if (b->Value.empty()) {
        Blobs().DeleteChain(cursor_, b->FirstBlock, oldID, id);
        b->FirstBlock = 0;
      } else if (f.Compression() != 0) {
        std::vector<uint8_t> packed = GetEngine().Compress(b->Value, f.Compression());
        b->FirstBlock = Blobs().WriteChain(cursor_, b->FirstBlock, oldID, id, packed);
      } else {
        b->FirstBlock = Blobs().WriteChain(cursor_, b->FirstBlock, oldID, id, b->Value);
      }
      b->BlobID = id;
      PutI32(cursorImage, off + 4, id);
      b->Modified = false;
    }
    // The flag byte is 1 exactly when a chain exists, and is kept the same in both images.
    uint8_t present = b->FirstBlock != 0 ? 1 : 0;
    cursorImage[flag] = present;
    fileImage[flag] = present;
    PutI32(fileImage, off, b->FirstBlock);
    PutI32(fileImage, off + 4, GetI32(cursorImage, off + 4));
  }
}

TBlobBufferList::TWriteBackState TBlobBufferList::SaveWriteBackState() const {
  TWriteBackState state;
  // Empty slots keep 0 and false in the saved state.
  for (size_t i = 0; i < kMaxOpenValues; ++i) {
    if (!slots_[i]) continue;
    state.FirstBlock[i] = slots_[i]->FirstBlock;
    state.Modified[i] = slots_[i]->Modified;
  }
  return state;
}

void TBlobBufferList::UndoWriteBack(const TWriteBackState& before) {
  for (size_t i = 0; i < kMaxOpenValues; ++i) {
    TBlobBuffer* b = slots_[i].get();
    // Only values that were changed before and are unchanged now were written by the write-back
    // being undone. They are marked changed again so the next WriteBack repeats the write.
    if (!b || !before.Modified[i] || b->Modified) continue;
    b->Modified = true;
    // A chain made for this value goes back to the free blocks; one that
    // existed before was rewritten in place and stays the value's chain.
    if (before.FirstBlock[i] == 0 && b->FirstBlock != 0) {
      const int32_t made = b->FirstBlock;
      b->FirstBlock = 0;
      // The freed blocks are stamped with yet another BlobID, so the ID the write-back gave no
      // longer matches them.
      Blobs().DeleteChain(cursor_, made, b->BlobID, data_.IncLastBlobID());
    }
  }
}

// Takes a record image as it stands in the file, where a negative first block (a handle) can only
// be damage. Each chain is freed under a fresh BlobID.
void TBlobBufferList::DeleteRecordBlobs(std::span<const uint8_t> record) {
  for (const TFieldDescriptor& f : data_.Fields()) {
    if (!f.IsBlob() || f.Calculated()) continue;
    int32_t first = GetI32(record, f.Offset() + 1u);
    if (first == 0) continue;
    if (first < 0) Blobs().RaiseCorrupt();
    Blobs().DeleteChain(cursor_, first, GetI32(record, f.Offset() + 5u), data_.IncLastBlobID());
  }
}

void TBlobBufferList::DropAll() {
  for (auto& slot : slots_) slot.reset();
}

}  // namespace zeprim
