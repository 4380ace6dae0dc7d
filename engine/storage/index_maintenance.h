// TIndexMaintenance: keeps every index of a table current through a record
// insert, update or delete (the TRecordMaintenance that TDataFile's record
// operations call): uniqueness of the new keys is checked before anything
// is written (9729 naming the index, "Primary" for slot 0); after the
// record is written every index gets InsertKey, ReplaceKey where its key
// changed, or DeleteKey, in slot order, and the text index is maintained
// last. Key layouts are built once per slot and kept until Reset.
//
// Owned by the cursor (or a repair or test) for the table it works on; used
// under that table's write lock; one thread at a time.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "engine/storage/data_file.h"
#include "engine/storage/index_keys.h"
#include "engine/storage/index_tree.h"
#include "engine/storage/text_index.h"

namespace zeprim {

class TBlobFile;
class TIndexFile;

class TIndexMaintenance : public TRecordMaintenance {
 public:
  // blobs may be null for a table without BLOB fields.
  TIndexMaintenance(TDataFile& data, TIndexFile& index, TBufferCursor* cursor = nullptr,
                    TBlobFile* blobs = nullptr);
  ~TIndexMaintenance() override;

  // --- TRecordMaintenance ---
  void CheckUniqueKeys(std::span<const uint8_t> newImage,
                       std::span<const uint8_t> oldImage) override;
  void InsertKeys(std::span<const uint8_t> image, uint32_t recordNo) override;
  void ReplaceKeys(std::span<const uint8_t> oldImage, std::span<const uint8_t> newImage,
                   uint32_t recordNo) override;
  void DeleteKeys(std::span<const uint8_t> image, uint32_t recordNo) override;

  // 9729 when the slot's index is unique and already holds the key of the
  // record image.
  void CheckUniqueKey(size_t slot, std::span<const uint8_t> newImage);

  // Slots of the tree indexes: 0 .. SecondaryIndexCount.
  size_t IndexCount() const;
  // The key layout of a slot (built on first use; 10026 / 8965 for a bad
  // definition).
  const TIndexKeys& Keys(size_t slot);
  // A tree over a slot for one operation.
  TIndexTree Tree(size_t slot) { return TIndexTree(index_, Keys(slot), cursor_); }
  TTextIndex& TextIndex() { return text_; }
  // Forgets the key layouts and the text-index settings (after the index
  // definitions changed).
  void Reset();

 private:
  TDataFile& data_;
  TIndexFile& index_;
  TBufferCursor* cursor_;
  std::array<std::unique_ptr<TIndexKeys>, kIndexSlots> keys_;
  TTextIndex text_;
  std::vector<uint8_t> keyA_, keyB_;
};

}  // namespace zeprim
