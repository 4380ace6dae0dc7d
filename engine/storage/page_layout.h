// Disk and memory forms of an index page. On disk a page is a 13-byte
// header and entries packed by the page's kind (node, leaf with one of four
// key compressions, text-index settings); in memory every entry has the
// same fixed form of K + 10 bytes so the tree code can index it directly.
// UnpackPage and PackPage convert between the two and refuse any image that
// does not describe a well-formed page instead of reading or writing past
// it. Stateless functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace zeprim {

namespace page_header {
constexpr size_t kType = 0;               // u8
constexpr size_t kEntryCount = 1;         // u16
constexpr size_t kPrevPage = 3;           // i32
constexpr size_t kNextPage = 7;           // i32
constexpr size_t kCompressedLength = 11;  // u16
constexpr size_t kSize = 13;
}  // namespace page_header

enum TPageType : uint8_t {
  ptRoot = 0,  // root node
  ptNode = 1,  // inner node
  ptLeaf = 2,
  ptRootLeaf = 3,  // a root that is a leaf
  ptSettings = 4,  // text-index settings page
};

inline bool IsNodePage(uint8_t type) { return type == ptRoot || type == ptNode; }
inline bool IsLeafPage(uint8_t type) { return type == ptLeaf || type == ptRootLeaf; }

// What a page needs to know of its index to convert itself.
struct TPageFormat {
  uint16_t KeyLength = 0;
  bool Unique = false;
  bool TextIndex = false;
  uint8_t Compression = 0;  // TIndexCompression
};

// Memory form of one entry (K = key length).
namespace page_entry {
inline size_t Size(size_t k) { return k + 10; }
inline size_t Value(size_t k) { return k; }             // u32: child page or record number
inline size_t SubtreeCount(size_t k) { return k + 4; }  // u32, nodes only
inline size_t Duplicates(size_t k) { return k + 8; }    // u8, compressed leaves
inline size_t Trailing(size_t k) { return k + 9; }      // u8, compressed leaves
}  // namespace page_entry

struct TPageHead {
  uint8_t Type = 0;
  uint16_t EntryCount = 0;
  int32_t PrevPage = 0;
  int32_t NextPage = 0;
  uint16_t CompressedLength = 0;
};

void ReadPageHead(std::span<const uint8_t> image, TPageHead& head);
void WritePageHead(std::span<uint8_t> image, const TPageHead& head);

// Whether a page of this type stores its leaf entries compressed.
bool IsCompressedLeaf(const TPageFormat& format, uint8_t type);

// Sets the duplicate and trailing counts (memory offsets K+8, K+9) of an
// entry from its key and the previous entry's key (null for the first).
void ComputeEntryCounts(const TPageFormat& format, const uint8_t* previousKey, uint8_t* entry);
// Bytes an entry takes on disk in a page of this type (counts already set).
size_t DiskEntryLength(const TPageFormat& format, uint8_t type, const uint8_t* entry);

// Entry limits of a page: nodes and uncompressed leaves by count; a
// compressed leaf has no count limit (its compressed length is the limit).
size_t NodeCapacity(const TPageFormat& format, size_t pageSize);
size_t LeafCapacity(const TPageFormat& format, size_t pageSize);

// Disk image (pageSize bytes, already deciphered) -> head and entries in
// memory form (EntryCount x (K+10) bytes; for a settings page the raw data
// area). Returns false for an image that is not a well-formed page.
bool UnpackPage(std::span<const uint8_t> image, const TPageFormat& format, TPageHead& head,
                std::vector<uint8_t>& entries);
// Head and memory entries -> disk image (pageSize bytes, zero after the
// entries). Recomputes the compression counts in `entries` and the head's
// compressed length. Returns false when the entries do not fit the page.
bool PackPage(std::span<uint8_t> image, const TPageFormat& format, TPageHead& head,
              std::span<uint8_t> entries);

}  // namespace zeprim
