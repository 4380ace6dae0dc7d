#include "engine/repair/index_structure_check.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/errors/engine_error.h"
#include "engine/storage/index_file.h"
#include "engine/storage/index_tree.h"
#include "support/byte_order.h"
#include "support/records_bitmap.h"

namespace zeprim {

namespace {

class TStructureWalk {
 public:
  TStructureWalk(TIndexFile& index, TBufferCursor* cursor, uint8_t slot, uint32_t physical)
      : index_(index),
        cursor_(cursor),
        slot_(slot),
        keyLength_(index.Definition(slot).KeyLength()),
        physical_(physical) {}

  // The subtree of page n holds `expected` keys and starts with firstKey
  // (null at the root).
  bool Page(uint32_t n, uint32_t expected, const std::vector<uint8_t>* firstKey, size_t level) {
    if (level >= kMaxIndexLevels || n < 1 || n > index_.BufferCount()) return false;
    if (!PageFirstMet(n)) return false;
    struct TChild {
      std::vector<uint8_t> Key;
      uint32_t Page;
      uint32_t Count;
    };
    std::vector<TChild> children;
    {
      TPage* page = index_.FetchPage(cursor_, slot_, n);
      // Entries are copied out so that no page stays pinned below.
      bool ok = true;
      const uint8_t type = page->Head.Type;
      const size_t entries = page->Head.EntryCount;
      const size_t k = keyLength_;
      if (level == 0 ? (type != ptRoot && type != ptRootLeaf) : (type != ptNode && type != ptLeaf))
        ok = false;
      if (entries == 0 || page->EntrySize() != page_entry::Size(k) ||
          entries * page->EntrySize() > page->AllocatedSize())
        ok = false;
      if (ok && firstKey != nullptr && std::memcmp(page->Entry(1), firstKey->data(), k) != 0)
        ok = false;
      if (ok && IsLeafPage(type)) {
        for (size_t i = 1; i <= entries && ok; ++i) {
          const uint32_t record = GetU32({page->Entry(i), page->EntrySize()}, page_entry::Value(k));
          if (record < 1 || record > physical_) ok = false;
        }
        if (entries != expected) ok = false;
      } else if (ok) {
        uint64_t sum = 0;
        for (size_t i = 1; i <= entries; ++i) {
          std::span<const uint8_t> e(page->Entry(i), page->EntrySize());
          TChild child;
          child.Key.assign(e.begin(), e.begin() + static_cast<std::ptrdiff_t>(k));
          child.Page = GetU32(e, page_entry::Value(k));
          child.Count = GetU32(e, page_entry::SubtreeCount(k));
          sum += child.Count;
          children.push_back(std::move(child));
        }
        if (sum != expected) ok = false;
      }
      index_.ReleaseBuffer(page);
      if (!ok) return false;
    }
    for (const TChild& child : children) {
      if (!Page(child.Page, child.Count, &child.Key, level + 1)) return false;
    }
    return true;
  }

 private:
  TIndexFile& index_;
  TBufferCursor* cursor_;
  uint8_t slot_;
  size_t keyLength_;
  uint32_t physical_;
  // One bit per page of the file: a page met twice is a cycle or a page
  // shared by two parents.
  bool PageFirstMet(uint32_t n) {
    if (n > INT32_MAX) return false;
    if (seen_.Count() < static_cast<int32_t>(n))
      seen_.SetCount(static_cast<int32_t>(std::min<uint64_t>(index_.BufferCount(), INT32_MAX)));
    if (seen_.IsSet(static_cast<int32_t>(n))) return false;
    return seen_.Include(static_cast<int32_t>(n));
  }
  TRecordsBitmap seen_;
};

}  // namespace

bool IndexStructureSound(TIndexFile& index, TBufferCursor* cursor, uint8_t slot,
                         uint32_t activeRecords, uint32_t physicalRecords) {
  try {
    const int32_t root = index.RootPage(slot);
    if (root == 0) return activeRecords == 0;
    if (root < 0) return false;
    TStructureWalk walk(index, cursor, slot, physicalRecords);
    return walk.Page(static_cast<uint32_t>(root), activeRecords, nullptr, 0);
  } catch (const EZEPRIMEngineError&) {
    // A page that cannot be read is a fault of the structure; running out
    // of memory is not, and passes on.
    return false;
  }
}

}  // namespace zeprim
