/*
 * Keeps the state that every opener of one file name shares: handle ids with their positions, the
 * open count, the in-memory size and a sorted list of locked byte ranges. Create and Open hand out
 * ids through AddHandle, and Close removes them. Seek moves one handle's position, and LockRegion
 * and UnlockRegion keep the ranges. AddHandle and FindHandle take no lock, so their callers must
 * already hold it.
 */
#include "engine/base/base_file.h"

#include <algorithm>
#include <climits>

#include "engine/errors/error_codes.h"

namespace zeprim {

namespace {
constexpr size_t kInitialHandleCapacity = 64;
}

TBaseFile::TBaseFile(TFileRegistry* registry) : Registry(registry) {
  Handles.reserve(kInitialHandleCapacity);
}

TBaseFile::~TBaseFile() = default;

int64_t TBaseFile::GetSize() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return MemorySize;
}

// Ids are never reused because NextHandleId only grows. For example, two opens give 1 and 2, and
// after closing 1 the next open gives 3. Either counter at its maximum refuses the open with the
// negative code.
int32_t TBaseFile::AddHandle() {
  if (OpenCount == UINT16_MAX || NextHandleId == INT32_MAX)
    return -static_cast<int32_t>(ZEPRIM_OSEMFILE);
  ++OpenCount;
  ++NextHandleId;
  Handles.push_back(THandleEntry{NextHandleId, 0});
  return NextHandleId;
}

// The pointer aims into Handles and goes stale after any later open or close, so use it only under
// the same lock.
THandleEntry* TBaseFile::FindHandle(int32_t handleId) {
  if (handleId <= 0) return nullptr;
  for (THandleEntry& h : Handles)
    if (h.HandleId == handleId) return &h;
  return nullptr;
}

bool TBaseFile::HasHandle(int32_t handleId) const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return std::any_of(Handles.begin(), Handles.end(),
                     [&](const THandleEntry& h) { return handleId > 0 && h.HandleId == handleId; });
}

int32_t TBaseFile::Create() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  int32_t id = AddHandle();
  if (id > 0) MemorySize = 0;
  return id;
}

int32_t TBaseFile::Open() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return AddHandle();
}

void TBaseFile::Close(int32_t handleId) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (handleId <= 0) return;
  auto it = std::find_if(Handles.begin(), Handles.end(),
                         [&](const THandleEntry& h) { return h.HandleId == handleId; });
  if (it == Handles.end()) return;
  Handles.erase(it);
  if (OpenCount > 0) --OpenCount;
}

int32_t TBaseFile::Rename(const std::string& newName) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  FileName = newName;
  return 0;
}

int32_t TBaseFile::Delete() { return 0; }

bool TBaseFile::Flush(int32_t) { return true; }

int64_t TBaseFile::Seek(int32_t handleId, uint16_t origin, int64_t offset) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  THandleEntry* h = FindHandle(handleId);
  if (!h) return 0;
  // An overflowing sum or an unknown origin leaves the position unchanged. For example, position
  // 10 with origin 1 and offset -4 gives 6.
  int64_t position = h->Position;
  bool overflow = false;
  switch (origin) {
    case 0:
      position = offset;
      break;
    case 1:
      overflow = __builtin_add_overflow(h->Position, offset, &position);
      break;
    case 2:
      overflow = __builtin_add_overflow(MemorySize, offset, &position);
      break;
    default:
      break;
  }
  if (!overflow) h->Position = position;
  return h->Position;
}

bool TBaseFile::LockRegion(int64_t offset, int64_t length) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  int64_t end;
  // LockedRegions stays sorted by Start without overlaps. With [0..9] held, (5, 10) fails because
  // 9 >= 5, while (10, 5) inserts [10..14].
  if (length <= 0 || __builtin_add_overflow(offset, length - 1, &end)) return false;
  auto next = std::lower_bound(LockedRegions.begin(), LockedRegions.end(), offset,
                               [](const TLockedRegion& r, int64_t o) { return r.Start < o; });
  if (next != LockedRegions.end() && next->Start == offset) return false;
  if (next != LockedRegions.begin() && std::prev(next)->End >= offset) return false;
  if (next != LockedRegions.end() && next->Start <= end) return false;
  LockedRegions.insert(next, TLockedRegion{offset, end, length});
  return true;
}

bool TBaseFile::UnlockRegion(int64_t offset, int64_t) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  auto it = std::lower_bound(LockedRegions.begin(), LockedRegions.end(), offset,
                             [](const TLockedRegion& r, int64_t o) { return r.Start < o; });
  // Only the start offset has to match; the length is ignored.
  if (it == LockedRegions.end() || it->Start != offset) return false;
  LockedRegions.erase(it);
  return true;
}

}  // namespace zeprim
