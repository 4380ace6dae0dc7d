// TLocaleStringList: a sorted list of 8-bit strings kept in the order of a
// locale's collation (case-insensitive), with binary search, prefix-pattern
// search ("tmp*" matches every text starting with tmp) and prefix search.
// Created and owned by its users (the word lists of text indexes), which
// set LocaleID before filling it. One thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zeprim {

enum TDuplicates { dupIgnore, dupAccept, dupError };

class TLocaleStringList {
 public:
  TLocaleStringList() = default;
  virtual ~TLocaleStringList() = default;

  uint32_t LocaleID = 0;
  // Sorted lists insert in order through Add; Find keeps its first match.
  bool Sorted = false;
  TDuplicates Duplicates = dupIgnore;

  size_t Count() const { return items_.size(); }
  const std::string& operator[](size_t i) const { return items_.at(i); }
  const std::vector<std::string>& Items() const { return items_; }
  void Clear() { items_.clear(); }
  void Delete(size_t index);

  // Appends (unsorted) or inserts in order (sorted); a duplicate in a sorted
  // list is dropped (dupIgnore) or raises std::invalid_argument (dupError,
  // "String list does not allow duplicates"). Returns the index.
  size_t Add(const std::string& s);
  void Insert(size_t index, const std::string& s);

  virtual void Sort();
  // Binary search; index is the match, or where s would be inserted.
  virtual bool Find(const std::string& s, size_t& index) const;
  // As Find, but an item ending in "*" matches every text that starts with
  // the item's characters before the "*".
  virtual bool FindWithPatterns(const std::string& s, size_t& index) const;
  // As Find, starting at index and comparing the first length characters.
  virtual bool FindPrefix(const std::string& s, size_t& index, size_t length) const;

 protected:
  int CompareStrings(const std::string& a, const std::string& b, size_t length = 0) const;

 private:
  std::vector<std::string> items_;
};

}  // namespace zeprim
