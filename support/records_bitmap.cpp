/*
 * Keeps a set of record numbers as bits and answers membership, counts and the n-th set record
 * after or before a position. Record k lives at bit index k - 1, so record 33 is bit 0 of word 1.
 * SetCount sizes the storage, and every whole-word loop relies on the bits above Count being
 * clear, which ClearAbove restores after shrinking, inverting and filling. Binary operations
 * demand equal counts, which also means both vectors hold the words they loop over.
 */
#include "support/records_bitmap.h"

#include <bit>
#include <stdexcept>

namespace zeprim {

namespace {

// Position (0 to 31) of the n-th (1-based) set bit of word, counted from
// the low end; the word holds at least n set bits.
int NthSetBitFromLow(uint32_t word, int n) {
  // Each pass clears the lowest set bit, so after n - 1 passes the wanted bit is the lowest:
  // 0b10110 with n = 2 becomes 0b10100 and gives 2.
  for (int i = 1; i < n; ++i) word &= word - 1;
  return std::countr_zero(word);
}

// The same counted from the high end.
int NthSetBitFromHigh(uint32_t word, int n) {
  // Each pass clears the highest set bit: for 0b10110, countl_zero is 27, bit 4 goes, and with n =
  // 2 the answer is 31 - 29 = 2.
  for (int i = 1; i < n; ++i) word &= ~(0x80000000u >> std::countl_zero(word));
  return 31 - std::countl_zero(word);
}

}  // namespace

void TRecordsBitmap::ClearAbove(int32_t count) {
  // Clear bits of records count + 1 onwards, within the storage.
  size_t firstWord = static_cast<size_t>(count) / 32;
  // Storage shorter than the cut holds nothing above it.
  if (firstWord >= words_.size()) return;
  int bit = count % 32;
  // Keeps only the low positions of the partial word: count 40 gives bit 8 of word 1 and mask
  // 0xFF, records 33 to 40; a count on a word boundary clears the whole word and avoids a shift by
  // 32.
  words_[firstWord] &= bit == 0 ? 0u : (0xFFFFFFFFu >> (32 - bit));
  for (size_t w = firstWord + 1; w < words_.size(); ++w) words_[w] = 0;
}

void TRecordsBitmap::SetCount(int32_t count) {
  if (count < 0) count = 0;
  // Clearing before count_ changes means a later grow reveals zeros, not old records.
  if (count < count_) ClearAbove(count);
  count_ = count;
  // New words are zero; storage is never given back, so a shrink then grow reuses cleared words.
  if (UsedWords() > words_.size()) words_.resize(UsedWords(), 0u);
}

bool TRecordsBitmap::IsSet(int32_t record) const {
  if (record < 1 || record > count_) return false;
  uint32_t k = static_cast<uint32_t>(record - 1);
  return (words_[k / 32] >> (k % 32)) & 1u;
}

bool TRecordsBitmap::Include(int32_t record) {
  if (record < 1 || record > count_) return false;
  uint32_t k = static_cast<uint32_t>(record - 1);
  words_[k / 32] |= 1u << (k % 32);
  return true;
}

bool TRecordsBitmap::Exclude(int32_t record) {
  if (record < 1 || record > count_) return false;
  uint32_t k = static_cast<uint32_t>(record - 1);
  words_[k / 32] &= ~(1u << (k % 32));
  return true;
}

int32_t TRecordsBitmap::SetCountOf() const {
  int64_t total = 0;
  // Counting whole words is exact only because bits above Count stay clear.
  for (size_t w = 0; w < UsedWords(); ++w) total += std::popcount(words_[w]);
  return static_cast<int32_t>(total);
}

bool TRecordsBitmap::FindNext(int32_t start, int32_t distance, int32_t& found) const {
  if (distance < 0) return false;
  if (distance == 0) {
    if (!IsSet(start)) return false;
    found = start;
    return true;
  }
  // A positive start is now below Count, so bit index start exists; a negative start searches from
  // record 1.
  if (start >= count_) return false;
  // First record to look at is start + 1 (bit index start).
  uint32_t k = start < 0 ? 0u : static_cast<uint32_t>(start);
  int64_t remaining = distance;
  size_t w = k / 32;
  // The mask drops records up to start: with start 5 and records 7 and 9 set, distance 2 finds bit
  // 8, record 9.
  uint32_t word = words_[w] & (0xFFFFFFFFu << (k % 32));
  const size_t used = UsedWords();
  while (true) {
    int bits = std::popcount(word);
    // Whole words are skipped by population count; only the word holding the target is scanned bit
    // by bit.
    if (bits >= remaining) {
      found =
          static_cast<int32_t>(w * 32 + NthSetBitFromLow(word, static_cast<int>(remaining)) + 1);
      return true;
    }
    remaining -= bits;
    if (++w >= used) return false;
    word = words_[w];
  }
}

bool TRecordsBitmap::FindPrevious(int32_t start, int32_t distance, int32_t& found) const {
  if (distance < 0) return false;
  if (distance == 0) {
    if (!IsSet(start)) return false;
    found = start;
    return true;
  }
  // Nothing lies below record 1.
  if (start <= 1 || count_ == 0) return false;
  // Last record to look at is start - 1 (bit index start - 2), at most Count.
  int64_t last = static_cast<int64_t>(start) - 2;
  // A start past Count + 1 is cut back so the scan begins at the last record.
  if (last > count_ - 1) last = count_ - 1;
  uint32_t k = static_cast<uint32_t>(last);
  int64_t remaining = distance;
  size_t w = k / 32;
  int top = static_cast<int>(k % 32);
  // Keeps bits 0 to top: start 10 gives last 8 and mask 0x1FF, records 1 to 9; top 31 needs the
  // full mask because shifting 1u by 32 is undefined.
  uint32_t word = words_[w] & (top == 31 ? 0xFFFFFFFFu : ((1u << (top + 1)) - 1));
  while (true) {
    int bits = std::popcount(word);
    if (bits >= remaining) {
      found =
          static_cast<int32_t>(w * 32 + NthSetBitFromHigh(word, static_cast<int>(remaining)) + 1);
      return true;
    }
    remaining -= bits;
    if (w == 0) return false;
    word = words_[--w];
  }
}

void TRecordsBitmap::CheckSameCount(const TRecordsBitmap& other) const {
  // Equal counts also mean other holds at least UsedWords words, which the callers' loops index.
  if (other.count_ != count_) throw std::invalid_argument("record bitmaps of different counts");
}

void TRecordsBitmap::AndWith(const TRecordsBitmap& other) {
  CheckSameCount(other);
  for (size_t w = 0; w < UsedWords(); ++w) words_[w] &= other.words_[w];
}

void TRecordsBitmap::OrWith(const TRecordsBitmap& other) {
  CheckSameCount(other);
  for (size_t w = 0; w < UsedWords(); ++w) words_[w] |= other.words_[w];
}

void TRecordsBitmap::NotAll() {
  for (size_t w = 0; w < UsedWords(); ++w) words_[w] = ~words_[w];
  // Inversion also sets the unused high bits of the last partial word; they are cleared again
  // here.
  ClearAbove(count_);
}

void TRecordsBitmap::ClearAll() {
  for (auto& word : words_) word = 0;
}

void TRecordsBitmap::SetAll() {
  for (size_t w = 0; w < UsedWords(); ++w) words_[w] = 0xFFFFFFFFu;
  ClearAbove(count_);
}

void TRecordsBitmap::Assign(const TRecordsBitmap& other) {
  if (&other == this) return;
  if (other.UsedWords() > words_.size()) words_.resize(other.UsedWords(), 0u);
  // Words past other's used range are zeroed, so bits above the new Count stay clear even when
  // this bitmap held a larger count.
  for (size_t w = 0; w < words_.size(); ++w)
    words_[w] = w < other.UsedWords() ? other.words_[w] : 0u;
  count_ = other.count_;
}

}  // namespace zeprim
