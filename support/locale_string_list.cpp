// The locale-ordered string list.

#include "support/locale_string_list.h"

#include <algorithm>
#include <stdexcept>

#include "support/locale_compare.h"

namespace zeprim {

int TLocaleStringList::CompareStrings(const std::string& a, const std::string& b,
                                      size_t length) const {
  // With length 0, the whole texts are compared case-insensitively up to their terminating zeros.
  if (length == 0) return CompareCollated(LocaleID, a.c_str(), b.c_str(), true);
  // Exactly length characters of each: shorter texts are padded with zero
  // bytes so that nothing is read beyond them.
  std::string pa = a, pb = b;
  // For example, comparing "tm" over a length of 3 compares "tm\0" with the first three bytes of
  // the other text.
  if (pa.size() < length) pa.resize(length, '\0');
  if (pb.size() < length) pb.resize(length, '\0');
  return CompareCollated(LocaleID, pa.data(), pb.data(), true, length);
}

void TLocaleStringList::Delete(size_t index) {
  if (index >= items_.size()) throw std::out_of_range("List index out of bounds");
  items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(index));
}

size_t TLocaleStringList::Add(const std::string& s) {
  if (!Sorted) {
    items_.push_back(s);
    return items_.size() - 1;
  }
  size_t index = 0;
  // Find gives the insertion point when nothing matches. On a match with dupAccept it gives the
  // first equal item, so the new copy goes in front of the run.
  if (Find(s, index)) {
    // dupIgnore returns the existing item's index and adds nothing.
    if (Duplicates == dupIgnore) return index;
    if (Duplicates == dupError)
      throw std::invalid_argument("String list does not allow duplicates");
  }
  items_.insert(items_.begin() + static_cast<std::ptrdiff_t>(index), s);
  return index;
}

void TLocaleStringList::Insert(size_t index, const std::string& s) {
  if (index > items_.size()) throw std::out_of_range("List index out of bounds");
  items_.insert(items_.begin() + static_cast<std::ptrdiff_t>(index), s);
}

// The sort is stable, so items that compare equal without case keep their relative order. It
// ignores Sorted and Duplicates.
void TLocaleStringList::Sort() {
  std::stable_sort(
      items_.begin(), items_.end(),
      [this](const std::string& a, const std::string& b) { return CompareStrings(a, b) < 0; });
}

namespace {

// The binary search shared by the three finds: compare(item) gives the
// order of the item against the text searched for.
template <typename TCompare>
bool Search(const std::vector<std::string>& items, size_t start, bool acceptDuplicates,
            size_t& index, TCompare compare) {
  // lo begins at start, so items before it are never examined. The signed type lets hi become -1
  // on an empty list.
  int64_t lo = static_cast<int64_t>(start);
  int64_t hi = static_cast<int64_t>(items.size()) - 1;
  bool found = false;
  while (lo <= hi) {
    const int64_t mid = (lo + hi) / 2;
    const int c = compare(items[static_cast<size_t>(mid)]);
    if (c < 0) {
      lo = mid + 1;
    } else {
      hi = mid - 1;
      // Without duplicates, setting lo to mid makes lo pass hi, which ends the loop at the match.
      // With duplicates the search keeps going left, so lo ends on the first equal item: searching
      // apple, apple, apricot for "apple" ends at 0.
      if (c == 0) {
        found = true;
        if (!acceptDuplicates) lo = mid;
      }
    }
  }
  // When nothing matched, lo is the first item that does not sort before the text, which is the
  // insertion point.
  index = static_cast<size_t>(lo);
  return found;
}

}  // namespace

bool TLocaleStringList::Find(const std::string& s, size_t& index) const {
  return Search(items_, 0, Duplicates == dupAccept, index,
                [&](const std::string& item) { return CompareStrings(item, s); });
}

bool TLocaleStringList::FindWithPatterns(const std::string& s, size_t& index) const {
  return Search(items_, 0, Duplicates == dupAccept, index, [&](const std::string& item) {
    // An item ending in '*' compares only its characters before the star, over their length, so
    // "tmp*" equals any text beginning with "tmp".
    if (!item.empty() && item.back() == '*') {
      const size_t prefix = item.size() - 1;
      if (prefix == 0) return 0;  // "*" alone matches every text
      return CompareStrings(item.substr(0, prefix), s, prefix);
    }
    return CompareStrings(item, s);
  });
}

bool TLocaleStringList::FindPrefix(const std::string& s, size_t& index, size_t length) const {
  // index is clamped to the list size to give the starting position, then overwritten with the
  // result.
  return Search(items_, std::min(index, items_.size()), Duplicates == dupAccept, index,
                [&](const std::string& item) { return CompareStrings(item, s, length); });
}

}  // namespace zeprim
