/*
 * Converts index pages between the disk form, a 13-byte header followed by packed entries, and a
 * memory form in which every entry has the same size and carries its own duplicate and trailing
 * counts. Node pages and uncompressed leaves are copied as they stand. Leaves of a compressed
 * index can omit the prefix they share with the previous key, the trailing zero bytes of the key,
 * or both, and record these counts per entry. A compressed entry borrows its prefix from the entry
 * before it, so UnpackPage and PackPage walk the entries strictly in order, and PackPage
 * recomputes the counts every time. The capacity functions give how many uncompressed entries fit
 * a page.
 */
#include "engine/storage/page_layout.h"

#include <algorithm>
#include <cstring>

#include "engine/storage/index_file_layout.h"
#include "engine/storage/table_layout.h"
#include "support/byte_order.h"
#include "support/small_helpers.h"

namespace zeprim {

namespace ph = page_header;
namespace pe = page_entry;

// Reads each header field at its page_header offset. WritePageHead writes the same fields back to
// the same offsets.
void ReadPageHead(std::span<const uint8_t> image, TPageHead& head) {
  head.Type = image[ph::kType];
  head.EntryCount = GetU16(image, ph::kEntryCount);
  head.PrevPage = GetI32(image, ph::kPrevPage);
  head.NextPage = GetI32(image, ph::kNextPage);
  head.CompressedLength = GetU16(image, ph::kCompressedLength);
}

void WritePageHead(std::span<uint8_t> image, const TPageHead& head) {
  image[ph::kType] = head.Type;
  PutU16(image, ph::kEntryCount, head.EntryCount);
  PutI32(image, ph::kPrevPage, head.PrevPage);
  PutI32(image, ph::kNextPage, head.NextPage);
  PutU16(image, ph::kCompressedLength, head.CompressedLength);
}

// Only leaf pages of a compressed index are packed. Node pages always keep full keys.
bool IsCompressedLeaf(const TPageFormat& format, uint8_t type) {
  return IsLeafPage(type) && format.Compression != icNone;
}

// In a non-unique index the last 4 key bytes are the record identifier and
// are always kept; compression 3 only does so when at least 5 bytes follow
// the shared prefix (otherwise the prefix already reaches into them).
static bool KeepsRecordID(const TPageFormat& f, size_t d) {
  size_t k = f.KeyLength;
  if (f.Unique || k < 4) return false;
  if (f.Compression == icTrailingByte) return true;
  // For a 9-byte key, d = 4 leaves 5 bytes after the prefix, so the record identifier is kept
  // apart. d = 5 leaves only 4, so it is not.
  return f.Compression == icFull && k - d >= 5;
}

// Stores in the entry's own count bytes how much a compressed leaf may omit. d is the prefix
// shared with previousKey; the first entry passes null and gets 0. t is the run of zero bytes at
// the end of the key, counted before the record identifier when that is kept, and limited to k - d
// so that d + t stays within k.
void ComputeEntryCounts(const TPageFormat& format, const uint8_t* previousKey, uint8_t* entry) {
  size_t k = format.KeyLength;
  size_t d = 0;
  size_t t = 0;
  switch (format.Compression) {
    case icDuplicateByte:
      d = previousKey ? CommonPrefixLength(previousKey, entry, k) : 0;
      break;
    case icTrailingByte:
      t = KeepsRecordID(format, 0) ? TrailingZeroCount(entry + k - 4, k - 4)
                                   : TrailingZeroCount(entry + k, k);
      break;
    case icFull:
      d = previousKey ? CommonPrefixLength(previousKey, entry, k) : 0;
      t = KeepsRecordID(format, d) ? TrailingZeroCount(entry + k - 4, k - d - 4)
                                   : TrailingZeroCount(entry + k, k - d);
      break;
    default:
      break;
  }
  // Uncompressed formats end with both counts at 0. Duplicate-byte compression leaves t at 0, and
  // trailing-byte compression leaves d at 0.
  entry[pe::Duplicates(k)] = static_cast<uint8_t>(d);
  entry[pe::Trailing(k)] = static_cast<uint8_t>(t);
}

// Disk bytes of one entry. Node entries and uncompressed leaf entries have fixed sizes. A
// compressed leaf entry is its 1 or 2 count bytes, the k - d - t stored key bytes and 4 value
// bytes. With k = 9, full compression, d = 3 and t = 2 that is 2 + 4 + 4 = 10.
size_t DiskEntryLength(const TPageFormat& format, uint8_t type, const uint8_t* entry) {
  size_t k = format.KeyLength;
  if (IsNodePage(type)) return format.TextIndex ? k + 4 : k + 8;
  size_t d = entry[pe::Duplicates(k)];
  size_t t = entry[pe::Trailing(k)];
  switch (format.Compression) {
    case icDuplicateByte:
      return k - d + 5;
    case icTrailingByte:
      return k - t + 5;
    case icFull:
      return k - d - t + 6;
    default:
      return k + 4;
  }
}

// A 1024-byte page with 5-byte keys holds (1024 - 13) div 13 = 77 node entries.
size_t NodeCapacity(const TPageFormat& format, size_t pageSize) {
  size_t k = format.KeyLength;
  return (pageSize - ph::kSize) / (format.TextIndex ? k + 4 : k + 8);
}

// With 5-byte keys, (1024 - 13) div 9 = 112 leaf entries fit a 1024-byte page.
size_t LeafCapacity(const TPageFormat& format, size_t pageSize) {
  return (pageSize - ph::kSize) / (format.KeyLength + 4u);
}

// Validates the counts read from disk for one compressed leaf entry.
static bool ValidCounts(const TPageFormat& f, bool first, size_t d, size_t t) {
  size_t k = f.KeyLength;
  // No count may exceed the key length or 254. The first entry may not share a prefix, because it
  // has no previous key.
  if (d > k || d > 254 || t > 254 || (first && d != 0)) return false;
  // Each format's count byte carries only its own count, so the other count must be 0. The bounds
  // on t keep k - d - t at least 4 whenever the record identifier is kept, so stored - 4 in
  // UnpackPage cannot wrap.
  switch (f.Compression) {
    case icDuplicateByte:
      return t == 0;
    case icTrailingByte:
      return d == 0 && t <= (KeepsRecordID(f, 0) ? k - 4 : k);
    case icFull:
      return t <= (KeepsRecordID(f, d) ? k - d - 4 : k - d);
    default:
      return false;
  }
}

// Expands a disk image into a header and memory entries. It returns false on any type, count or
// size that does not fit. A settings page is taken as raw bytes.
bool UnpackPage(std::span<const uint8_t> image, const TPageFormat& format, TPageHead& head,
                std::vector<uint8_t>& entries) {
  if (image.size() < ph::kSize) return false;
  ReadPageHead(image, head);
  const size_t area = image.size() - ph::kSize;
  const uint8_t* src = image.data() + ph::kSize;
  if (head.Type == ptSettings) {
    entries.assign(src, src + area);
    return true;
  }
  // Page types above ptRootLeaf other than settings are rejected, and so is compression above
  // icFull.
  if (head.Type > ptRootLeaf || format.Compression > icFull) return false;
  const size_t k = format.KeyLength;
  const size_t n = head.EntryCount;
  const size_t es = pe::Size(k);
  // The count is checked against the page before room is made for the
  // entries: a damaged count must not cost memory. A compressed entry takes
  // at least its count bytes and the record number.
  const bool compressed = IsCompressedLeaf(format, head.Type);
  // This is the smallest disk size one entry can have. With 5-byte uncompressed leaf keys it is 9,
  // so a count of 113 fails against the 1011-byte area (113 × 9 = 1017) before 113 × 15 bytes are
  // allocated.
  const size_t smallest = !compressed
                              ? (IsNodePage(head.Type) ? (format.TextIndex ? k + 4 : k + 8) : k + 4)
                              : (format.Compression == icFull ? 2 : 1) + 4;
  if (n * smallest > area) return false;
  entries.assign(n * es, 0);
  if (n == 0) {
    head.CompressedLength = 0;
    return true;
  }
  // Fixed-size entries are copied into the front of each memory entry. The rest of each entry, the
  // count bytes included, stays zero.
  if (!IsCompressedLeaf(format, head.Type)) {
    const size_t disk = IsNodePage(head.Type) ? (format.TextIndex ? k + 4 : k + 8) : k + 4;
    if (n * disk > area) return false;
    for (size_t i = 0; i < n; ++i) {
      uint8_t* e = entries.data() + i * es;
      const uint8_t* s = src + i * disk;
      std::memcpy(e, s, disk);
    }
    head.CompressedLength = 0;
    return true;
  }
  size_t pos = 0;
  for (size_t i = 0; i < n; ++i) {
    uint8_t* e = entries.data() + i * es;
    size_t d = 0;
    size_t t = 0;
    const size_t countBytes = format.Compression == icFull ? 2 : 1;
    // Each entry is checked against the remaining area before its count bytes, its key bytes and
    // its value are read.
    if (pos + countBytes > area) return false;
    if (format.Compression == icDuplicateByte) {
      d = src[pos];
    } else if (format.Compression == icTrailingByte) {
      t = src[pos];
    } else {
      d = src[pos];
      t = src[pos + 1];
    }
    pos += countBytes;
    if (!ValidCounts(format, i == 0, d, t)) return false;
    const size_t stored = k - d - t;
    if (pos + stored + 4 > area) return false;
    // The previous entry is already expanded, and ValidCounts forces d to 0 for the first entry,
    // so e - es is always inside entries.
    if (d > 0) std::memcpy(e, e - es, d);  // leading bytes of the previous key
    // Example with k = 9, d = 0 and t = 3: 6 bytes are stored; 2 go to e[0..1], e[2..4] stay zero,
    // and the last 4 go to e[5..8].
    if (KeepsRecordID(format, d)) {
      // key bytes d .. k-t-5, the omitted zeros, then the last 4 key bytes
      std::memcpy(e + d, src + pos, stored - 4);
      std::memcpy(e + k - 4, src + pos + stored - 4, 4);
    } else {
      std::memcpy(e + d, src + pos, stored);
    }
    pos += stored;
    std::memcpy(e + pe::Value(k), src + pos, 4);
    pos += 4;
    // The counts stay in the entry as read. PackPage computes them afresh.
    e[pe::Duplicates(k)] = static_cast<uint8_t>(d);
    e[pe::Trailing(k)] = static_cast<uint8_t>(t);
  }
  // CompressedLength is the packed size of all entries after the header.
  head.CompressedLength = static_cast<uint16_t>(pos);
  return true;
}

// Packs the header and the first EntryCount memory entries into image, and returns false when they
// do not fit. For compressed leaves it first rewrites each entry's counts from the key before it,
// so entries the tree has moved are packed against their current neighbours.
bool PackPage(std::span<uint8_t> image, const TPageFormat& format, TPageHead& head,
              std::span<uint8_t> entries) {
  if (image.size() < ph::kSize) return false;
  // The image is zeroed first, so the bytes after the last entry are 0.
  std::fill(image.begin(), image.end(), 0);
  const size_t area = image.size() - ph::kSize;
  uint8_t* dst = image.data() + ph::kSize;
  if (head.Type == ptSettings) {
    if (entries.size() > area) return false;
    std::memcpy(dst, entries.data(), entries.size());
    head.CompressedLength = 0;
    WritePageHead(image, head);
    return true;
  }
  if (head.Type > ptRootLeaf || format.Compression > icFull) return false;
  const size_t k = format.KeyLength;
  const size_t es = pe::Size(k);
  const size_t n = head.EntryCount;
  // The memory area must hold EntryCount whole entries.
  if (entries.size() < n * es) return false;
  size_t pos = 0;
  const bool compressed = IsCompressedLeaf(format, head.Type);
  for (size_t i = 0; i < n; ++i) {
    uint8_t* e = entries.data() + i * es;
    if (compressed) ComputeEntryCounts(format, i == 0 ? nullptr : e - es, e);
    const size_t len = DiskEntryLength(format, head.Type, e);
    // An entry that runs past the area means the content is too large for the page.
    if (pos + len > area) return false;
    uint8_t* out = dst + pos;
    if (!compressed) {
      // An uncompressed entry is the first len bytes of its memory entry.
      std::memcpy(out, e, len);
    } else {
      const size_t d = e[pe::Duplicates(k)];
      const size_t t = e[pe::Trailing(k)];
      size_t o = 0;
      if (format.Compression == icDuplicateByte) {
        out[o++] = static_cast<uint8_t>(d);
      } else if (format.Compression == icTrailingByte) {
        out[o++] = static_cast<uint8_t>(t);
      } else {
        out[o++] = static_cast<uint8_t>(d);
        out[o++] = static_cast<uint8_t>(t);
      }
      const size_t stored = k - d - t;
      if (KeepsRecordID(format, d)) {
        std::memcpy(out + o, e + d, stored - 4);
        std::memcpy(out + o + stored - 4, e + k - 4, 4);
      } else {
        std::memcpy(out + o, e + d, stored);
      }
      o += stored;
      std::memcpy(out + o, e + pe::Value(k), 4);
    }
    pos += len;
  }
  // The header is written last, because CompressedLength is known only once all entries are
  // packed.
  head.CompressedLength = compressed ? static_cast<uint16_t>(pos) : 0;
  WritePageHead(image, head);
  return true;
}

}  // namespace zeprim
