// A growable set of record numbers 1 to Count kept as 32-bit words (bit
// (k - 1) mod 32 of word (k - 1) div 32 stands for record k). It holds the
// record locks of a table and the record sets of cursors. Bits above Count
// are always clear. Not synchronised: the owner's lock guards it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zeprim {

class TRecordsBitmap {
 public:
  TRecordsBitmap() = default;
  explicit TRecordsBitmap(int32_t count) { SetCount(count); }

  int32_t Count() const { return count_; }
  // Grows zero-filled; shrinking clears the records above the new count.
  // The storage never shrinks. A negative count is taken as 0.
  void SetCount(int32_t count);

  // Records outside 1 to Count are never set: IsSet answers false and
  // Include/Exclude do nothing and answer false.
  bool IsSet(int32_t record) const;
  bool Include(int32_t record);
  bool Exclude(int32_t record);

  // Number of set records.
  int32_t SetCountOf() const;

  // The set record that lies distance set records after (FindNext) or
  // before (FindPrevious) start, start itself not counted: FindNext(0, 1)
  // is the first set record, FindPrevious(Count + 1, 1) the last. A distance
  // of 0 finds start when it is set. False, with found unchanged, when
  // there is no such record or the distance is negative.
  bool FindNext(int32_t start, int32_t distance, int32_t& found) const;
  bool FindPrevious(int32_t start, int32_t distance, int32_t& found) const;

  // Combine with a bitmap of the same count; another count throws
  // std::invalid_argument and changes nothing.
  void AndWith(const TRecordsBitmap& other);
  void OrWith(const TRecordsBitmap& other);
  // Inverts records 1 to Count; the bits above stay clear.
  void NotAll();
  void ClearAll();
  // Sets records 1 to Count only.
  void SetAll();
  // Same count and records as other.
  void Assign(const TRecordsBitmap& other);

 private:
  size_t UsedWords() const { return (static_cast<size_t>(count_) + 31) / 32; }
  void ClearAbove(int32_t count);
  void CheckSameCount(const TRecordsBitmap& other) const;

  std::vector<uint32_t> words_;
  int32_t count_ = 0;
};

}  // namespace zeprim
