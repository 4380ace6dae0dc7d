// The table component's moves, seeks and ranges (zeprim_table.h).
#include <algorithm>

#include "components/table_state.h"
#include "components/zeprim_table.h"
#include "engine/core/data_table.h"
#include "engine/storage/data_file.h"
#include "engine/storage/index_file.h"
#include "support/byte_order.h"
#include "support/field_value.h"

namespace zeprim {

namespace rl = record_layout;

namespace {

// Record n into image (again while the caches were found stale and reloaded).
constexpr uint32_t kSequentialReadAhead = 32;

// Reads record n into image, retrying up to eight times before reporting the record as deleted. A
// failed read after all tries raises the error, so callers never see a partial image.
void ReadRecordImage(TZEPRIMTableState& s, uint32_t n, std::vector<uint8_t>& image) {
  image.resize(s.Data().RecordSize());
  // Index order often follows the record order (keys given as records are
  // added): after a few reads in a row, a miss reads the next records too.
  s.SequentialReads = n == s.LastReadNo + 1 ? s.SequentialReads + 1 : 0;
  s.LastReadNo = n;
  const uint32_t ahead = s.SequentialReads >= 2 ? kSequentialReadAhead : 1;
  for (int i = 0; i < 8; ++i)
    if (s.Data().ReadRecord(&s.Cursor, n, image, ahead)) return;
  RaiseTableError(ZEPRIM_KEYORRECDELETED, s.DatabaseName, s.TableName);
}

// A record counts as present only when its status byte holds the live value. Deleted slots stay in
// the file and are skipped by every move.
bool Live(const std::vector<uint8_t>& image) { return image[rl::kStatus] == rl::kStatusLive; }

// The key bytes that `count` values cover in the index.
size_t PrefixLength(const TIndexKeys& keys, size_t count) {
  const auto& segs = keys.Segments();
  if (count < segs.size()) return segs[count].KeyOffset;
  return keys.Unique() ? keys.KeyLength() : keys.KeyLength() - 4u;
}

// A bound of Length 0 is open, so every entry passes. Only the bound's prefix is compared, so an
// entry whose first bytes equal the bound passes only when the bound is inclusive.
bool AboveLow(const TZEPRIMTableState& s, const TIndexScan::TEntry& e) {
  if (!s.HasRange || s.Low.Length == 0) return true;
  const int c = s.Scan->Keys().CompareKeys(e.Key.data(), s.Low.Key.data(), s.Low.Length);
  return c > 0 || (c == 0 && s.Low.Inclusive);
}

// This is the mirror of AboveLow for the upper bound. An equal prefix passes only if
// High.Inclusive is set.
bool BelowHigh(const TZEPRIMTableState& s, const TIndexScan::TEntry& e) {
  if (!s.HasRange || s.High.Length == 0) return true;
  const int c = s.Scan->Keys().CompareKeys(e.Key.data(), s.High.Key.data(), s.High.Length);
  return c < 0 || (c == 0 && s.High.Inclusive);
}

// With a lower bound, the seek starts at the bound and skips equal keys when the bound is
// exclusive. The entry found must still lie under the upper bound, otherwise the range is empty.
bool FirstEntry(TZEPRIMTableState& s, TIndexScan::TEntry& e) {
  const bool found =
      s.HasRange && s.Low.Length > 0
          ? s.Scan->SeekAtOrAfter(s.Low.Key.data(), s.Low.Length, !s.Low.Inclusive, e)
          : s.Scan->First(e);
  return found && BelowHigh(s, e);
}

// With an upper bound, the seek finds the last entry at or before the bound, or strictly before it
// when the bound is exclusive. That entry must still pass the lower bound.
bool LastEntry(TZEPRIMTableState& s, TIndexScan::TEntry& e) {
  const bool found = s.HasRange && s.High.Length > 0
                         ? s.Scan->SeekBefore(s.High.Key.data(), s.High.Length, s.High.Inclusive, e)
                         : s.Scan->Last(e);
  return found && AboveLow(s, e);
}

// The physical record after (before) n that is live, into image; 0 when none.
uint32_t PhysicalStep(TZEPRIMTableState& s, uint32_t n, bool forward, std::vector<uint8_t>& image) {
  const uint32_t count = s.Data().BufferCount();
  // Last passes UINT32_MAX, which is clamped to count + 1 so that the first step reads record
  // count. With count 3, a backward step reads 3, 2, 1, and a forward step from 0 reads 1, 2, 3.
  // It stops at record count, or at record 1 going backward.
  if (!forward && n > count + 1) n = count + 1;
  while (forward ? n < count : n > 1) {
    n = forward ? n + 1 : n - 1;
    ReadRecordImage(s, n, image);
    if (Live(image)) return n;
  }
  return 0;
}

// The search key of values for the active index.
size_t BuildSearchKey(TZEPRIMTableState& s, const std::vector<TKeyValue>& values,
                      std::vector<uint8_t>& key) {
  const TIndexKeys& keys = s.Scan->Keys();
  // Each value fills one index segment in order, so more values than segments cannot form a key.
  if (values.size() > keys.Segments().size())
    DatabaseError(FormatMessage2(STooManyKeyValues, keys.IndexName(), s.TableName));
  // The values are written into a blank record image, and the index's own BuildKey turns that
  // image into key bytes. This makes the search key match the stored keys byte for byte.
  std::vector<uint8_t> image(s.Data().RecordSize(), 0);
  for (size_t i = 0; i < values.size(); ++i) {
    const TIndexKeys::TSegment& seg = keys.Segments()[i];
    if (seg.Pseudo) {
      // The record identifier: a whole number.
      int64_t id = 0;
      // A missing value counts as "0". The text must be a whole integer with nothing after it, so
      // "12x" stops with used 2 of 3 and is rejected. The parsed value is narrowed to 32 bits when
      // it is stored.
      const std::string text = values[i].value_or("0");
      try {
        size_t used = 0;
        id = std::stoll(text, &used);
        if (used != text.size()) throw std::invalid_argument(text);
      } catch (const std::exception&) {
        DatabaseError(FormatMessage2(SInvalidFieldValue, "RecordID", s.TableName));
      }
      PutI32(image, seg.RecordOffset, static_cast<int32_t>(id));
      continue;
    }
    // FieldNo counts from 1, while Defs counts from 0.
    const size_t index = seg.Field.FieldNo - 1u;
    if (!values[i])
      StoreFieldNull(s.Defs[index], image);
    else
      StoreFieldText(s, index, image, *values[i]);
  }
  key.assign(keys.KeyLength(), 0);
  keys.BuildKey(image, key);
  // The returned length covers only the given values, so seeks and compares on a partial key match
  // every entry that shares that prefix.
  return PrefixLength(keys, values.size());
}

}  // namespace

// A failed move sets only eof_ or bof_. HasCurrent and the current record stay as they were, so
// the cursor remains on the last record it reached.
void TZEPRIMTable::AfterMove(bool found, bool forward) {
  TZEPRIMTableState& s = *open_;
  if (found) {
    s.HasCurrent = true;
    eof_ = bof_ = false;
    return;
  }
  if (forward)
    eof_ = true;
  else
    bof_ = true;
}

// Makes the entry's (or number's) record current.
static void TakeEntry(TZEPRIMTableState& s, const TIndexScan::TEntry& e) {
  // Record the entry first, because Next, Prior and Refresh all step from s.Entry.
  s.Entry = e;
  s.RecordNo = e.RecordNo;
  ReadRecordImage(s, e.RecordNo, s.Image);
}

void TZEPRIMTable::First() {
  CheckBrowse();
  TZEPRIMTableState& s = *open_;
  TTableReadGuard guard(s.Table());
  bool found = false;
  // A negative Slot means no active index, so moves follow physical record order.
  if (s.Slot < 0) {
    const uint32_t n = PhysicalStep(s, 0, true, s.Image);
    found = n != 0;
    s.RecordNo = n;
  } else {
    TIndexScan::TEntry e;
    found = FirstEntry(s, e);
    if (found) TakeEntry(s, e);
  }
  s.HasCurrent = found;
  eof_ = bof_ = !found;
  // A move to the first record always leaves bof_ set, even when a record was found.
  bof_ = true;
}

void TZEPRIMTable::Last() {
  CheckBrowse();
  TZEPRIMTableState& s = *open_;
  TTableReadGuard guard(s.Table());
  bool found = false;
  if (s.Slot < 0) {
    const uint32_t n = PhysicalStep(s, UINT32_MAX, false, s.Image);
    found = n != 0;
    s.RecordNo = n;
  } else {
    TIndexScan::TEntry e;
    found = LastEntry(s, e);
    if (found) TakeEntry(s, e);
  }
  s.HasCurrent = found;
  eof_ = bof_ = !found;
  // In the same way, Last always leaves eof_ set.
  eof_ = true;
}

void TZEPRIMTable::Next() {
  CheckBrowse();
  TZEPRIMTableState& s = *open_;
  if (!s.HasCurrent) {
    eof_ = true;
    return;
  }
  TTableReadGuard guard(s.Table());
  bool found = false;
  if (s.Slot < 0) {
    // The step reads into a local image, so when no further record exists the current image is
    // left intact.
    std::vector<uint8_t> image;
    const uint32_t n = PhysicalStep(s, s.RecordNo, true, image);
    found = n != 0;
    if (found) {
      s.RecordNo = n;
      s.Image.swap(image);
    }
  } else {
    TIndexScan::TEntry e;
    // The next index entry must still lie inside the active range; leaving it counts as reaching
    // the end.
    found = s.Scan->Next(s.Entry, e) && AboveLow(s, e) && BelowHigh(s, e);
    if (found) TakeEntry(s, e);
  }
  AfterMove(found, true);
}

void TZEPRIMTable::Prior() {
  CheckBrowse();
  TZEPRIMTableState& s = *open_;
  if (!s.HasCurrent) {
    bof_ = true;
    return;
  }
  TTableReadGuard guard(s.Table());
  bool found = false;
  if (s.Slot < 0) {
    std::vector<uint8_t> image;
    const uint32_t n = PhysicalStep(s, s.RecordNo, false, image);
    found = n != 0;
    if (found) {
      s.RecordNo = n;
      s.Image.swap(image);
    }
  } else {
    TIndexScan::TEntry e;
    found = s.Scan->Prior(s.Entry, e) && AboveLow(s, e) && BelowHigh(s, e);
    if (found) TakeEntry(s, e);
  }
  AfterMove(found, false);
}

// Steps one record at a time and returns the signed number of steps actually taken. For example,
// MoveBy(5) with three records ahead returns 3 and leaves eof_ set.
int32_t TZEPRIMTable::MoveBy(int32_t distance) {
  CheckBrowse();
  int32_t moved = 0;
  while (distance > 0 && !eof_) {
    Next();
    if (eof_) break;
    --distance;
    ++moved;
  }
  while (distance < 0 && !bof_) {
    Prior();
    if (bof_) break;
    ++distance;
    --moved;
  }
  return moved;
}

uint32_t TZEPRIMTable::RecordCount() {
  CheckActive();
  TZEPRIMTableState& s = *open_;
  TTableReadGuard guard(s.Table());
  // Without an index or a range, the data file's count is used, with negative values taken as 0.
  if (s.Slot < 0 || !s.HasRange) return static_cast<uint32_t>(std::max(0, s.Data().RecordCount()));
  TIndexScan::TEntry first, last;
  if (!FirstEntry(s, first) || !LastEntry(s, last) || last.Position < first.Position) return 0;
  // The count is the difference of the index positions plus one. First at position 4 and last at 9
  // gives 6. A last position below the first means the range is empty.
  return last.Position - first.Position + 1;
}

uint32_t TZEPRIMTable::RecNo() {
  CheckActive();
  TZEPRIMTableState& s = *open_;
  // A record being inserted has no place yet, so its number is 0.
  if (!s.HasCurrent || state_ == dsInsert) return 0;
  TTableReadGuard guard(s.Table());
  if (s.Slot < 0) return s.RecordNo;
  TIndexScan::TEntry here, first;
  if (!s.Scan->SeekAtOrAfter(s.Entry.Key.data(), s.Entry.Key.size(), false, here)) return 0;
  if (!FirstEntry(s, first)) return 0;
  // The result counts from 1 at the first entry of the range, not of the whole index.
  return here.Position - first.Position + 1;
}

TBookmark TZEPRIMTable::GetBookmark() const {
  CheckActive();
  const TZEPRIMTableState& s = *open_;
  if (!s.HasCurrent) return {};
  return {GetI32(s.Image, rl::kRecordID), s.RecordNo};
}

void TZEPRIMTable::GotoBookmark(const TBookmark& bookmark) {
  CheckBrowse();
  TZEPRIMTableState& s = *open_;
  TTableReadGuard guard(s.Table());
  std::vector<uint8_t> image;
  uint32_t n = bookmark.RecordNo;
  // A candidate matches only if it is inside the file, live, and carries the bookmark's record
  // identifier.
  auto matches = [&](uint32_t no) {
    if (no < 1 || no > s.Data().BufferCount()) return false;
    ReadRecordImage(s, no, image);
    return Live(image) && GetI32(image, rl::kRecordID) == bookmark.RecordID;
  };
  if (!bookmark.IsValid()) RaiseTableError(ZEPRIM_KEYORRECDELETED, s.DatabaseName, tableName_);
  if (!matches(n)) {
    // The record moved (a repair renumbers): look for its identifier.
    n = 0;
    // The scan stops at the first match, so image is left holding that record when the key is
    // built below.
    for (uint32_t k = 1; k <= s.Data().BufferCount() && n == 0; ++k)
      if (matches(k)) n = k;
    if (n == 0) RaiseTableError(ZEPRIM_KEYORRECDELETED, s.DatabaseName, tableName_);
  }
  if (s.Slot >= 0) {
    std::vector<uint8_t> key(s.Scan->Keys().KeyLength());
    s.Scan->Keys().BuildKey(image, key);
    TIndexScan::TEntry e;
    // The key built from the found record must lead to an entry for that very record number;
    // anything else is reported as a corrupt index.
    if (!s.Scan->SeekAtOrAfter(key.data(), key.size(), false, e) || e.RecordNo != n)
      RaiseTableError(ZEPRIM_INDEXCORRUPT, s.DatabaseName, tableName_);
    s.Entry = e;
  }
  s.RecordNo = n;
  s.Image.swap(image);
  s.HasCurrent = true;
  eof_ = bof_ = false;
}

void TZEPRIMTable::Refresh() {
  CheckBrowse();
  TZEPRIMTableState& s = *open_;
  if (!s.HasCurrent) {
    First();
    return;
  }
  try {
    GotoBookmark(GetBookmark());
    return;
  } catch (const EZEPRIMEngineError& e) {
    // Only a vanished record is handled here; every other engine error passes on to the caller.
    if (e.EngineCode != ZEPRIM_KEYORRECDELETED) throw;
  }
  // The record is gone: the one after its place, else the last.
  if (s.Slot >= 0) {
    TTableReadGuard guard(s.Table());
    TIndexScan::TEntry e;
    // The search starts from the key of the vanished entry, which still sits in s.Entry, and lands
    // on the first remaining entry at or after it within the range.
    if (s.Scan->SeekAtOrAfter(s.Entry.Key.data(), s.Entry.Key.size(), false, e) && AboveLow(s, e) &&
        BelowHigh(s, e)) {
      TakeEntry(s, e);
      eof_ = bof_ = false;
      return;
    }
  }
  Last();
}

// ---------------------------------------------------------------- seeks and ranges

bool TZEPRIMTable::FindKey(const std::vector<TKeyValue>& values) {
  CheckBrowse();
  TZEPRIMTableState& s = *open_;
  if (s.Slot < 0) RaiseTableError(ZEPRIM_INDEXNAMEREQUIRED, s.DatabaseName, tableName_);
  std::vector<uint8_t> key;
  const size_t length = BuildSearchKey(s, values, key);
  TTableReadGuard guard(s.Table());
  TIndexScan::TEntry e;
  // The entry must equal the search key over the prefix of the given values and lie inside the
  // range. Otherwise false is returned and the current record is unchanged.
  if (!s.Scan->SeekAtOrAfter(key.data(), length, false, e) ||
      s.Scan->Keys().CompareKeys(e.Key.data(), key.data(), length) != 0 || !AboveLow(s, e) ||
      !BelowHigh(s, e))
    return false;
  TakeEntry(s, e);
  s.HasCurrent = true;
  eof_ = bof_ = false;
  return true;
}

void TZEPRIMTable::FindNearest(const std::vector<TKeyValue>& values) {
  CheckBrowse();
  TZEPRIMTableState& s = *open_;
  if (s.Slot < 0) RaiseTableError(ZEPRIM_INDEXNAMEREQUIRED, s.DatabaseName, tableName_);
  std::vector<uint8_t> key;
  const size_t length = BuildSearchKey(s, values, key);
  TTableReadGuard guard(s.Table());
  TIndexScan::TEntry e;
  const bool found = s.Scan->SeekAtOrAfter(key.data(), length, false, e);
  // A key below the range's lower bound lands on the range's first record.
  if (found && !AboveLow(s, e)) {
    First();  // the guard's lock stays held: First takes none of its own
    return;
  }
  if (!found || !BelowHigh(s, e)) {
    // Past the last record: the last one stays current, at the end.
    TIndexScan::TEntry last;
    if (LastEntry(s, last)) {
      TakeEntry(s, last);
      s.HasCurrent = true;
    }
    eof_ = true;
    // bof_ is set as well only when no record became current, which means the range is empty.
    bof_ = !s.HasCurrent;
    return;
  }
  TakeEntry(s, e);
  s.HasCurrent = true;
  eof_ = bof_ = false;
}

void TZEPRIMTable::SetRange(const std::vector<TKeyValue>& low, const std::vector<TKeyValue>& high,
                            bool lowInclusive, bool highInclusive) {
  CheckBrowse();
  TZEPRIMTableState& s = *open_;
  if (s.Slot < 0) RaiseTableError(ZEPRIM_INDEXNAMEREQUIRED, s.DatabaseName, tableName_);
  TRangeBound lo, hi;
  // An empty value list leaves that side open. Both keys are built before the state changes, so if
  // a value is rejected the old range stays in force.
  lo.Length = low.empty() ? 0 : BuildSearchKey(s, low, lo.Key);
  hi.Length = high.empty() ? 0 : BuildSearchKey(s, high, hi.Key);
  lo.Inclusive = lowInclusive;
  hi.Inclusive = highInclusive;
  s.Low = std::move(lo);
  s.High = std::move(hi);
  s.HasRange = true;
  First();
}

void TZEPRIMTable::CancelRange() {
  CheckBrowse();
  TZEPRIMTableState& s = *open_;
  if (!s.HasRange) return;
  s.HasRange = false;
  // Refresh keeps the current record where it still exists, and only falls back to the first
  // record when there is none.
  if (s.HasCurrent)
    Refresh();
  else
    First();
}

bool TZEPRIMTable::HasRange() const { return open_ && open_->HasRange; }

}  // namespace zeprim
