#include "engine/storage/index_bulk_load.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/storage/index_file.h"
#include "engine/storage/index_keys.h"
#include "engine/storage/index_tree.h"
#include "engine/storage/page.h"
#include "engine/storage/page_layout.h"
#include "support/byte_order.h"
#include "support/scope_guard.h"

namespace zeprim {

namespace pe = page_entry;

namespace {

// Bytes of finished pages written to the file at once.
constexpr size_t kRunBytes = size_t{1} << 20;

}  // namespace

TIndexBulkLoader::TIndexBulkLoader(TIndexFile& file, const TIndexKeys& keys, TBufferCursor* cursor,
                                   double fillFactor)
    : file_(file),
      keysOf_(keys),
      cursor_(cursor),
      slot_(static_cast<uint8_t>(keys.Slot())),
      keyLength_(keys.KeyLength()),
      entrySize_(pe::Size(keys.KeyLength())),
      entry_(pe::Size(keys.KeyLength()), 0) {
  // Room for every level up front: the levels are referred to while a page
  // is handed upwards.
  levels_.reserve(kMaxIndexLevels + 1);
  const TIndexDefinition& d = file.Definition(slot_);
  TPageFormat f;
  f.KeyLength = d.KeyLength();
  f.Unique = d.Unique();
  f.TextIndex = d.TextIndex();
  f.Compression = d.Compression();
  if (f.KeyLength != keyLength_) file.RaiseCorrupt();
  const size_t pageSize = file.BufferSize();
  fillFactor = std::clamp(fillFactor, 0.1, 1.0);
  compressed_ = IsCompressedLeaf(f, ptLeaf);
  const size_t leafCapacity = LeafCapacity(f, pageSize);
  leafTarget_ = std::max<size_t>(1, static_cast<size_t>(std::floor(leafCapacity * fillFactor)));
  leafBytesTarget_ = static_cast<size_t>(std::floor((pageSize - page_header::kSize) * fillFactor));
  nodeCapacity_ = NodeCapacity(f, pageSize);
  // A node needs two entries to be worth a level; one holding fewer than
  // half its capacity would be merged by the next delete.
  nodeTarget_ = std::clamp<size_t>(static_cast<size_t>(std::floor(nodeCapacity_ * fillFactor)),
                                   std::min<size_t>(2, nodeCapacity_), nodeCapacity_);
  direct_ = file.FirstFreePage() == 0 && pageSize > 0;
  if (direct_) {
    runPages_ = std::max<size_t>(1, kRunBytes / pageSize);
    images_.resize(runPages_ * pageSize);
    run_.resize(runPages_ * pageSize);
    pending_.reserve(runPages_);
  }
}

TIndexBulkLoader::~TIndexBulkLoader() { ReleaseAll(); }

void TIndexBulkLoader::Release(TPage*& page) {
  if (page == nullptr) return;
  if (direct_) {
    auto it = std::find_if(live_.begin(), live_.end(),
                           [&](const std::unique_ptr<TPage>& p) { return p.get() == page; });
    if (it != live_.end()) {
      spare_.push_back(std::move(*it));
      live_.erase(it);
    }
  } else {
    file_.ReleaseBuffer(page);
  }
  page = nullptr;
}

void TIndexBulkLoader::Complete(TPage*& page) {
  if (page == nullptr) return;
  if (direct_) {
    if (pending_.size() == runPages_) WritePending();
    const size_t size = file_.BufferSize();
    const size_t at = pending_.size() * size;
    page->SaveImage(std::span<uint8_t>(images_.data() + at, size));
    pending_.emplace_back(page->BufferNo, at);
  }
  Release(page);
}

void TIndexBulkLoader::WritePending() {
  if (pending_.empty()) return;
  const size_t size = file_.BufferSize();
  std::sort(pending_.begin(), pending_.end());
  // Pages still open (the upper levels') leave gaps: one write per stretch
  // of consecutive numbers. The leaves of a stretch mostly lie in the
  // order they were finished in, and are written from where they are; a
  // stretch that is not is put together first.
  size_t i = 0;
  while (i < pending_.size()) {
    size_t j = i + 1;
    bool inPlace = true;
    while (j < pending_.size() && pending_[j].first == pending_[j - 1].first + 1) {
      inPlace = inPlace && pending_[j].second == pending_[j - 1].second + size;
      ++j;
    }
    const uint8_t* from = images_.data() + pending_[i].second;
    if (!inPlace) {
      for (size_t p = i; p < j; ++p)
        std::memcpy(run_.data() + (p - i) * size, images_.data() + pending_[p].second, size);
      from = run_.data();
    }
    file_.WriteUnits(pending_[i].first, std::span<const uint8_t>(from, (j - i) * size));
    i = j;
  }
  pending_.clear();
}

void TIndexBulkLoader::ReleaseAll() {
  for (TLevel& l : levels_) {
    Release(l.Prev);
    Release(l.Cur);
  }
}

bool TIndexBulkLoader::Fits(const TPage& page, const uint8_t* entry, size_t& diskLength) const {
  const size_t n = page.Head.EntryCount;
  if (IsNodePage(page.Head.Type)) return n < nodeTarget_;
  if (!compressed_) return n < leafTarget_;
  diskLength = DiskEntryLength(page.Format(), page.Head.Type, entry);
  // A page always takes its first entry: an entry fits an empty page by the
  // key length limits.
  return n == 0 || page.Head.CompressedLength + diskLength <= leafBytesTarget_;
}

TPage* TIndexBulkLoader::StartPage(size_t level) {
  TPage* page = nullptr;
  if (direct_) {
    const uint32_t n = file_.AppendPage();
    if (spare_.empty()) {
      spare_.push_back(std::unique_ptr<TPage>(static_cast<TPage*>(file_.NewBuffer().release())));
    }
    live_.push_back(std::move(spare_.back()));
    spare_.pop_back();
    page = live_.back().get();
    page->Clear(slot_);
    page->BufferNo = n;
  } else {
    page = file_.AllocatePage(cursor_, slot_);
  }
  page->Head.Type = level == 0 ? ptLeaf : ptNode;
  page->Head.PrevPage = 0;
  page->Head.NextPage = 0;
  page->Head.CompressedLength = 0;
  page->SetEntryCount(0);
  page->Dirty = true;
  return page;
}

void TIndexBulkLoader::Append(size_t level, uint8_t* entry) {
  if (level >= kMaxIndexLevels) file_.RaiseCorrupt();
  if (levels_.size() <= level) levels_.resize(level + 1);
  TLevel& l = levels_[level];
  if (l.Cur == nullptr) l.Cur = StartPage(level);
  size_t diskLength = 0;
  if (compressed_ && level == 0) {
    const size_t n = l.Cur->Head.EntryCount;
    ComputeEntryCounts(l.Cur->Format(), n > 0 ? l.Cur->Entry(n) : nullptr, entry);
  }
  if (!Fits(*l.Cur, entry, diskLength)) {
    // The full page waits as Prev until the next one is full too, so that a
    // short last page can still share with it.
    TPage* fresh = StartPage(level);
    fresh->Head.PrevPage = static_cast<int32_t>(l.Cur->BufferNo);
    l.Cur->Head.NextPage = static_cast<int32_t>(fresh->BufferNo);
    l.Cur->Dirty = true;
    if (l.Prev != nullptr) {
      TPage* handed = l.Prev;
      l.Prev = nullptr;
      TScopeGuard release([&] {
        Release(handed);
        Release(fresh);
      });
      Hand(level, handed);
      release.Dismiss();
      Complete(handed);
    }
    TLevel& again = levels_[level];  // Hand may have grown levels_
    again.Prev = again.Cur;
    again.Cur = fresh;
    if (compressed_ && level == 0) {
      ComputeEntryCounts(fresh->Format(), nullptr, entry);
      Fits(*fresh, entry, diskLength);
    }
  }
  TPage& page = *levels_[level].Cur;
  const size_t n = page.Head.EntryCount;
  page.EnsureEntries(n + 1);
  std::memcpy(page.Entry(n + 1), entry, entrySize_);
  page.SetEntryCount(static_cast<uint16_t>(n + 1));
  if (compressed_ && level == 0)
    page.Head.CompressedLength = static_cast<uint16_t>(page.Head.CompressedLength + diskLength);
  page.Dirty = true;
}

void TIndexBulkLoader::Hand(size_t level, TPage* page) {
  std::vector<uint8_t>& up = levels_[level].Up;
  up.assign(entrySize_, 0);
  std::memcpy(up.data(), page->Entry(1), keyLength_);
  byte_order_detail::StoreLE<uint32_t>(up.data() + pe::Value(keyLength_), page->BufferNo);
  if (!keysOf_.TextIndex())
    byte_order_detail::StoreLE<uint32_t>(up.data() + pe::SubtreeCount(keyLength_),
                                         TIndexTree::KeysIn(*page));
  ++levels_[level].Handed;
  // levels_ never reallocates (reserved), so up stays put while the level
  // above copies it.
  Append(level + 1, up.data());
}

void TIndexBulkLoader::Add(const uint8_t* key, uint32_t recordNo) {
  std::fill(entry_.begin(), entry_.end(), 0);
  std::memcpy(entry_.data(), key, keyLength_);
  byte_order_detail::StoreLE<uint32_t>(entry_.data() + pe::Value(keyLength_), recordNo);
  Append(0, entry_.data());
  ++keys_;
}

void TIndexBulkLoader::ShareWithPrevious(TPage& prev, TPage& cur) const {
  const size_t a = prev.Head.EntryCount;
  const size_t m = cur.Head.EntryCount;
  const size_t keepPrev = (a + m + 1) / 2;
  if (a <= keepPrev) return;
  const size_t k = a - keepPrev;
  cur.EnsureEntries(m + k);
  std::memmove(cur.Entry(1 + k), cur.Entry(1), m * entrySize_);
  std::memcpy(cur.Entry(1), prev.Entry(keepPrev + 1), k * entrySize_);
  cur.SetEntryCount(static_cast<uint16_t>(m + k));
  prev.SetEntryCount(static_cast<uint16_t>(keepPrev));
  prev.Dirty = true;
  cur.Dirty = true;
}

void TIndexBulkLoader::Finish() {
  if (finished_) return;
  finished_ = true;
  TScopeGuard releaseAll([&] { ReleaseAll(); });
  for (size_t level = 0; level < levels_.size(); ++level) {
    TLevel& l = levels_[level];
    if (l.Cur == nullptr) break;
    if (l.Prev == nullptr && l.Handed == 0) {
      // The one page of the top level is the root.
      l.Cur->Head.Type = level == 0 ? ptRootLeaf : ptRoot;
      l.Cur->Head.PrevPage = 0;
      l.Cur->Head.NextPage = 0;
      l.Cur->Dirty = true;
      file_.SetRootPage(slot_, static_cast<int32_t>(l.Cur->BufferNo));
      Complete(l.Cur);
      break;
    }
    // Nodes and uncompressed leaves keep at least half a page when they
    // can; compressed leaves have no such rule.
    const bool node = level > 0;
    const size_t minimum = node ? nodeCapacity_ / 2 : (compressed_ ? 0 : leafTarget_ / 2);
    if (l.Prev != nullptr && l.Cur->Head.EntryCount < minimum) ShareWithPrevious(*l.Prev, *l.Cur);
    TPage* prev = l.Prev;
    TPage* cur = l.Cur;
    l.Prev = nullptr;
    l.Cur = nullptr;
    TScopeGuard release([&] {
      Release(prev);
      Release(cur);
    });
    if (prev != nullptr) Hand(level, prev);
    Hand(level, cur);
    release.Dismiss();
    Complete(prev);
    Complete(cur);
  }
  WritePending();
  releaseAll.Run();
}

}  // namespace zeprim
