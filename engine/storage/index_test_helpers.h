// Test helpers for index maintenance: a structural walk of one index tree
// (page types, links on every level, node keys equal to their child's first
// key, exact subtree counts, entries in order, compressed lengths, no page
// twice) and of the free chain, and record images for a test table.
// Single-threaded tests.
#pragma once

#include <cstring>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/storage/data_file.h"
#include "engine/storage/index_file.h"
#include "engine/storage/index_keys.h"
#include "engine/storage/index_tree.h"
#include "engine/storage/page.h"
#include "support/byte_order.h"

namespace zeprim::testing {

// Keys and Values run in parallel, leaf by leaf from left to right. TreePages counts the distinct
// pages visited and Depth counts the levels seen.
struct TTreeWalk {
  std::vector<std::vector<uint8_t>> Keys;  // leaf keys in index order
  std::vector<uint32_t> Values;            // their record numbers
  size_t TreePages = 0;
  size_t Depth = 0;
};

// heads_, levels_ and leafLevel_ accumulate and are never cleared. A second Walk on the same
// walker would therefore stop at "page met twice", so callers make a new walker for each walk.
class TTreeWalker {
 public:
  TTreeWalker(TIndexFile& file, const TIndexKeys& keys) : f_(file), k_(keys) {}

  // Throws std::runtime_error naming the first fault found.
  TTreeWalk Walk() {
    TTreeWalk out;
    const int32_t root = f_.RootPage(k_.Slot());
    // A root of 0 is an empty index, giving no keys, zero pages and depth 0. Links are checked
    // only after Visit has filled levels_ for the whole tree.
    if (root != 0) {
      Visit(static_cast<uint32_t>(root), 0, nullptr, out);
      CheckLinks();
    }
    out.TreePages = heads_.size();
    out.Depth = levels_.size();
    return out;
  }

  // Pages on the free chain (each with no entries, none twice).
  static size_t FreeChainLength(TIndexFile& f) {
    std::set<int32_t> seen;
    // Follows NextPage from FirstFreePage until 0. The seen set catches a chain that loops back,
    // and the range check catches links outside the file.
    for (int32_t n = f.FirstFreePage(); n != 0;) {
      if (n < 0 || static_cast<uint32_t>(n) > f.BufferCount() || !seen.insert(n).second)
        throw std::runtime_error("bad free chain");
      TPage* p = f.FetchPage(nullptr, kNoIndexSlot, static_cast<uint32_t>(n));
      const TPageHead h = p->Head;
      f.ReleaseBuffer(p);
      if (h.EntryCount != 0) throw std::runtime_error("free page with entries");
      n = h.NextPage;
    }
    return seen.size();
  }

 private:
  [[noreturn]] static void Fail(const std::string& what, uint32_t page) {
    throw std::runtime_error(what + " (page " + std::to_string(page) + ")");
  }

  // Returns the number of leaf keys under the page, which the parent compares with the subtree
  // count stored in its entry.
  uint32_t Visit(uint32_t no, size_t level, const uint8_t* expectedFirst, TTreeWalk& out) {
    if (level >= kMaxIndexLevels) Fail("too deep", no);
    // A page met twice means two node entries share a child or the links form a cycle.
    if (heads_.count(no)) Fail("page met twice", no);
    const size_t K = k_.KeyLength();
    TPage* p = f_.FetchPage(nullptr, static_cast<uint8_t>(k_.Slot()), no);
    const TPageHead h = p->Head;
    const TPageFormat fmt = p->Format();
    // The entries are copied and the page released before any recursion, so at most one page is
    // held at any time.
    std::vector<uint8_t> e(p->Entry(1), p->Entry(1) + h.EntryCount * p->EntrySize());
    const size_t es = p->EntrySize();
    f_.ReleaseBuffer(p);
    heads_[no] = h;
    if (levels_.size() <= level) levels_.resize(level + 1);
    levels_[level].push_back(no);
    const bool root = level == 0;
    if (root ? !(h.Type == ptRoot || h.Type == ptRootLeaf)
             : !(h.Type == ptNode || h.Type == ptLeaf))
      Fail("wrong page type " + std::to_string(h.Type), no);
    if (h.EntryCount == 0) Fail("no entries", no);
    auto entry = [&](size_t i) { return e.data() + (i - 1) * es; };
    // A node entry's key must equal its child's first key byte for byte, not just compare equal
    // under the collation.
    if (expectedFirst && std::memcmp(entry(1), expectedFirst, K) != 0)
      Fail("node key differs from the child's first key", no);
    // Requires strictly increasing entries, so two equal keys on one page fail as well.
    for (size_t i = 1; i < h.EntryCount; ++i)
      if (k_.CompareKeys(entry(i), entry(i + 1)) >= 0) Fail("entries out of order", no);
    const size_t pageSize = f_.BufferSize();
    if (IsLeafPage(h.Type)) {
      // The first leaf reached fixes the leaf level, and every later leaf must sit on that level.
      if (leafLevel_ < 0) leafLevel_ = static_cast<int>(level);
      if (leafLevel_ != static_cast<int>(level)) Fail("leaves on different levels", no);
      // The compressed size is recomputed entry by entry, each against the one before it. It must
      // match the header's CompressedLength and fit within the page size less 13.
      if (IsCompressedLeaf(fmt, h.Type)) {
        size_t length = 0;
        for (size_t i = 1; i <= h.EntryCount; ++i) {
          ComputeEntryCounts(fmt, i > 1 ? entry(i - 1) : nullptr, entry(i));
          length += DiskEntryLength(fmt, h.Type, entry(i));
        }
        if (length != h.CompressedLength) Fail("compressed length", no);
        if (length > pageSize - 13) Fail("compressed leaf overfull", no);
      } else if (h.EntryCount > LeafCapacity(fmt, pageSize)) {
        Fail("leaf overfull", no);
      }
      for (size_t i = 1; i <= h.EntryCount; ++i) {
        out.Keys.emplace_back(entry(i), entry(i) + K);
        // The four bytes after the key are the record number.
        out.Values.push_back(GetU32(std::span<const uint8_t>(entry(i), es), K));
      }
      return h.EntryCount;
    }
    if (h.EntryCount > NodeCapacity(fmt, pageSize)) Fail("node overfull", no);
    uint32_t sum = 0;
    for (size_t i = 1; i <= h.EntryCount; ++i) {
      std::span<const uint8_t> s(entry(i), es);
      const uint32_t child = GetU32(s, K);
      std::vector<uint8_t> first(entry(i), entry(i) + K);
      const uint32_t c = Visit(child, level + 1, first.data(), out);
      // Text-index nodes carry no subtree count to check.
      if (!k_.TextIndex() && GetU32(s, K + 4) != c) Fail("subtree count", no);
      sum += c;
    }
    return sum;
  }

  void CheckLinks() {
    // Visit goes depth-first in entry order, so each level's list runs left to right. Each page's
    // PrevPage and NextPage must name its neighbours in that list, with 0 at both ends.
    for (const std::vector<uint32_t>& pages : levels_) {
      for (size_t i = 0; i < pages.size(); ++i) {
        const TPageHead& h = heads_[pages[i]];
        const int32_t prev = i == 0 ? 0 : static_cast<int32_t>(pages[i - 1]);
        const int32_t next = i + 1 == pages.size() ? 0 : static_cast<int32_t>(pages[i + 1]);
        if (h.PrevPage != prev || h.NextPage != next)
          Fail("level links: prev " + std::to_string(h.PrevPage) + " next " +
                   std::to_string(h.NextPage) + " expected " + std::to_string(prev) + " " +
                   std::to_string(next) + " type " + std::to_string(h.Type),
               pages[i]);
      }
    }
  }

  TIndexFile& f_;
  const TIndexKeys& k_;
  std::map<uint32_t, TPageHead> heads_;
  std::vector<std::vector<uint32_t>> levels_;
  int leafLevel_ = -1;
};

// Record images of a test table.
inline std::vector<uint8_t> NewImage(const TDataFile& d) {
  // An all-zero image leaves every field's presence byte at 0, so every field starts null.
  return std::vector<uint8_t>(d.RecordSize(), 0);
}
inline void SetInt(std::vector<uint8_t>& img, const TDataFile& d, uint16_t no, int32_t v) {
  const size_t o = d.FieldByNumber(no)->Offset();
  // The presence byte at the field's offset is set to 1, and the value follows right after it.
  img[o] = 1;
  PutI32(img, o + 1, v);
}
inline void SetDouble(std::vector<uint8_t>& img, const TDataFile& d, uint16_t no, double v) {
  const size_t o = d.FieldByNumber(no)->Offset();
  img[o] = 1;
  PutDouble(img, o + 1, v);
}
inline void SetNull(std::vector<uint8_t>& img, const TDataFile& d, uint16_t no) {
  const TFieldDescriptor* f = d.FieldByNumber(no);
  // Clears the presence byte and every value byte, so no bytes are left over from an earlier
  // longer string.
  std::memset(img.data() + f->Offset(), 0, f->PhysicalSize() + 1u);
}
inline void SetStr(std::vector<uint8_t>& img, const TDataFile& d, uint16_t no,
                   const std::string& s) {
  const TFieldDescriptor* f = d.FieldByNumber(no);
  SetNull(img, d, no);
  // Cuts the string to PhysicalSize - 1 bytes, leaving room for the terminator.
  const size_t n = std::min<size_t>(s.size(), f->PhysicalSize() - 1u);
  std::memcpy(img.data() + f->Offset() + 1, s.data(), n);
  // An empty string, or one that starts with NUL, leaves the field null.
  img[f->Offset()] = (n > 0 && s[0] != 0) ? 1 : 0;
}
// Writes the record identifier at byte 5 of the image, where the key builder reads it.
inline void SetRecordID(std::vector<uint8_t>& img, int32_t id) { PutI32(img, 5, id); }

// A definition over the given fields (descending flags per field).
inline TIndexDefinition MakeIndex(const std::string& name, std::vector<uint16_t> fields,
                                  std::vector<bool> descending, bool unique, uint8_t compression,
                                  bool caseInsensitive = false) {
  TIndexDefinition def;
  def.SetName(name);
  def.SetUnique(unique);
  def.SetCompression(compression);
  def.SetCaseInsensitive(caseInsensitive);
  def.SetFieldCount(static_cast<uint8_t>(fields.size()));
  for (size_t i = 0; i < fields.size(); ++i) {
    def.SetFieldNumber(i, fields[i]);
    // Fields past the end of descending default to ascending, so passing an empty list gives an
    // all-ascending index.
    def.SetFieldDescending(i, i < descending.size() && descending[i]);
  }
  return def;
}

}  // namespace zeprim::testing
