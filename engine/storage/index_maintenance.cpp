/*
 * Keeps every index of a table in step with record changes. It lazily builds and caches one key
 * layout per slot, and for each insert, update or delete it builds the record's key in each slot
 * and hands it to that slot's tree. Text fields go separately to `text_`. Slots 0 through the
 * secondary count, capped at `kMaxSecondaryIndexes`, are walked. The scratch buffers `keyA_` and
 * `keyB_` are reused across calls. `Reset` discards cached layouts so that later calls rebuild
 * them from the current definitions.
 */
#include "engine/storage/index_maintenance.h"

#include <cstring>

#include "engine/errors/engine_error.h"
#include "engine/storage/index_file.h"
#include "support/byte_order.h"

namespace zeprim {

TIndexMaintenance::TIndexMaintenance(TDataFile& data, TIndexFile& index, TBufferCursor* cursor,
                                     TBlobFile* blobs)
    : data_(data), index_(index), cursor_(cursor), text_(data, index, cursor, blobs) {}

TIndexMaintenance::~TIndexMaintenance() = default;

size_t TIndexMaintenance::IndexCount() const {
  // The cap keeps a large count read from the header from making these loops run past the
  // secondary slots.
  return std::min<size_t>(index_.SecondaryIndexCount(), kMaxSecondaryIndexes) + 1;
}

const TIndexKeys& TIndexMaintenance::Keys(size_t slot) {
  // Slot numbers at or above `kIndexSlots` are reported as index corruption.
  if (slot >= kIndexSlots) index_.RaiseCorrupt();
  if (!keys_[slot]) {
    TBufferedFileOwner* owner = index_.Table();
    keys_[slot] = std::make_unique<TIndexKeys>(
        slot, index_.Definition(slot), FieldLookupOf(data_), data_.LocaleID(), index_.BufferSize(),
        owner ? owner->OwnerDatabaseName() : std::string(), index_.GetName());
  }
  return *keys_[slot];
}

void TIndexMaintenance::Reset() {
  for (auto& k : keys_) k.reset();
  text_.Reset();
}

void TIndexMaintenance::CheckUniqueKey(size_t slot, std::span<const uint8_t> newImage) {
  const TIndexKeys& keys = Keys(slot);
  // Non-unique and text indexes never reject a duplicate.
  if (!keys.Unique() || keys.TextIndex()) return;
  keyA_.resize(keys.KeyLength());
  keys.BuildKey(newImage, keyA_);
  // Any existing equal key, including the record's own, is a key violation. That is why updates
  // skip unchanged keys.
  if (Tree(slot).FindKey(keyA_.data())) {
    TBufferedFileOwner* owner = index_.Table();
    RaiseTableError(ZEPRIM_KEYVIOL, owner ? owner->OwnerDatabaseName() : std::string(),
                    index_.GetName(), std::string(), keys.IndexName());
  }
}

void TIndexMaintenance::CheckUniqueKeys(std::span<const uint8_t> newImage,
                                        std::span<const uint8_t> oldImage) {
  for (size_t slot = 0; slot < IndexCount(); ++slot) {
    const TIndexKeys& keys = Keys(slot);
    if (!keys.Unique()) continue;
    if (!oldImage.empty()) {
      // An update checks only the keys it changes: an unchanged key would
      // find the record itself.
      keyA_.resize(keys.KeyLength());
      keyB_.resize(keys.KeyLength());
      keys.BuildKey(newImage, keyA_);
      keys.BuildKey(oldImage, keyB_);
      if (keys.CompareKeys(keyA_.data(), keyB_.data()) == 0) continue;
    }
    CheckUniqueKey(slot, newImage);
  }
}

void TIndexMaintenance::InsertKeys(std::span<const uint8_t> image, uint32_t recordNo) {
  for (size_t slot = 0; slot < IndexCount(); ++slot) {
    const TIndexKeys& keys = Keys(slot);
    keyA_.resize(keys.KeyLength());
    keys.BuildKey(image, keyA_);
    Tree(slot).InsertKey(keyA_.data(), recordNo);
  }
  text_.IndexTextFields(image, recordNo);
}

void TIndexMaintenance::ReplaceKeys(std::span<const uint8_t> oldImage,
                                    std::span<const uint8_t> newImage, uint32_t recordNo) {
  for (size_t slot = 0; slot < IndexCount(); ++slot) {
    const TIndexKeys& keys = Keys(slot);
    keyA_.resize(keys.KeyLength());
    keyB_.resize(keys.KeyLength());
    keys.BuildKey(oldImage, keyA_);
    keys.BuildKey(newImage, keyB_);
    // Keys are compared as raw bytes, so only byte-identical keys are skipped. A key that differs
    // only in bytes is replaced even if it collates equal.
    if (std::memcmp(keyA_.data(), keyB_.data(), keys.KeyLength()) == 0) continue;
    Tree(slot).ReplaceKey(keyA_.data(), keyB_.data(), recordNo);
  }
  // Both record identifiers are passed because text keys carry the record identifier.
  text_.ReindexTextFields(oldImage, newImage, recordNo, GetI32(oldImage, record_layout::kRecordID),
                          GetI32(newImage, record_layout::kRecordID));
}

void TIndexMaintenance::DeleteKeys(std::span<const uint8_t> image, uint32_t /*recordNo*/) {
  for (size_t slot = 0; slot < IndexCount(); ++slot) {
    const TIndexKeys& keys = Keys(slot);
    keyA_.resize(keys.KeyLength());
    keys.BuildKey(image, keyA_);
    // A key is found by its bytes alone. Non-unique keys already end in the record identifier.
    Tree(slot).DeleteKey(keyA_.data());
  }
  text_.UnindexTextFields(image);
}

}  // namespace zeprim
