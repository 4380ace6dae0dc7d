// TIdentifierSet: the record identifiers a pass over a table has met.
#pragma once

#include <algorithm>
#include <cstdint>
#include <set>

#include "support/records_bitmap.h"

namespace zeprim {

// The record identifiers met so far: a bitmap over the identifiers a table
// normally holds (1 up to a bound near its record count) and a sorted set
// for any beyond it, so that memory stays near one bit per record.
class TIdentifierSet {
 public:
  void Reset(int64_t dense) {
    bitmap_.SetCount(static_cast<int32_t>(std::clamp<int64_t>(dense, 0, INT32_MAX)));
    rest_.clear();
  }
  bool Contains(int32_t id) const {
    return InBitmap(id) ? bitmap_.IsSet(id) : rest_.count(id) != 0;
  }
  void Insert(int32_t id) {
    if (InBitmap(id))
      bitmap_.Include(id);
    else
      rest_.insert(id);
  }

 private:
  bool InBitmap(int32_t id) const { return id > 0 && id <= bitmap_.Count(); }
  TRecordsBitmap bitmap_;
  std::set<int32_t> rest_;
};

}  // namespace zeprim
