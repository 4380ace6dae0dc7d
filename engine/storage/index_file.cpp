/*
 * Keeps a table's index file as a buffered file of fixed-size pages, with the header (free-chain
 * head, next page number, and root and data-root pages for 32 slots) and the 32 index definitions
 * held in memory. Both are written back only when marked modified, through the header state and
 * WriteDefinitions. Open reads and checks the header before it reads the definitions. Create
 * instead builds a fresh header with the record-identifier index in slot 0 and the text index in
 * slot 31. Pages are pinned by FetchPage, taken from the free chain or the file's end by
 * AllocatePage, and pushed back by FreePage. The text-index settings form a linked chain of
 * settings pages hanging from slot 31's data root.
 */
#include "engine/storage/index_file.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "engine/base/data_engine.h"
#include "engine/errors/engine_error.h"
#include "engine/storage/data_file.h"
#include "support/field_types.h"
#include "support/file_names.h"

namespace zeprim {

namespace {
// How many times FetchPage retries GetBuffer before it treats the page as corrupt.
constexpr int kFetchAttempts = 8;
// Upper bound that CheckHeader puts on a definition's summed key-field widths, checked alongside
// the per-page limit.
constexpr size_t kMaxKeyFieldsSize = 4106;
}  // namespace

TIndexFile::TIndexFile(TFileRegistry& registry, TBufferedFileOwner* table, TDataFile& dataFile)
    : TBufferedFile(registry, table), data_(dataFile), headerState_(*this, header_, true) {}

TIndexFile::~TIndexFile() = default;

std::string TIndexFile::GetName() const {
  // An owned file reports its table's name, so every error raised below names the table rather
  // than the file.
  return table_ ? table_->OwnerTableName() : TEngineFile::GetName();
}

void TIndexFile::RaiseCode(uint16_t code) const {
  RaiseTableError(code, table_ ? table_->OwnerDatabaseName() : std::string(), GetName());
}

void TIndexFile::RaiseIndexCode(uint16_t code, const std::string& indexName,
                                const std::string& fieldName) const {
  RaiseTableError(code, table_ ? table_->OwnerDatabaseName() : std::string(), GetName(), fieldName,
                  indexName);
}

void TIndexFile::RaiseCorrupt() { RaiseCode(ZEPRIM_INDEXCORRUPT); }

// ---------------------------------------------------------------- open / create

void TIndexFile::Open() {
  TBufferedFile::Open();
  header_.Clear();
  for (TIndexDefinition& d : definitions_) d.Clear();
  ReadHeader();
  // A version below 7 is reported as old; any other mismatch is reported as a bad signature.
  if (header_.TableVersion() != kCurrentTableVersion)
    RaiseCode(header_.TableVersion() < 7 ? ZEPRIM_OLDVERSION : ZEPRIM_BADSIGNATURE);
  if (!GetEngine().CheckSignature(header_.Signature().data())) RaiseCode(ZEPRIM_BADSIGNATURE);
  // This is checked before ReadDefinitions because later loops index definitions_ by this count.
  if (header_.SecondaryIndexCount() > kMaxSecondaryIndexes) RaiseCode(ZEPRIM_HEADERCORRUPT);
  ReadDefinitions();
  InitCache();
}

void TIndexFile::Create() {
  TBufferedFile::Create();
  header_.Clear();
  for (TIndexDefinition& d : definitions_) d.Clear();
  header_.SetTableVersion(kCurrentTableVersion);
  header_.SetSignature(GetEngine().SignatureDigest());
  // NextPageNo 1 means the file holds no pages yet; page numbers start at 1 and 0 means "no page".
  header_.SetNextPageNo(1);
  definitions_[0] = TIndexDefinition::RecordIDIndex();
  definitions_[kTextIndexSlot] = TIndexDefinition::TextIndexDefinition();
  headerState_.Created();
  definitionsModified_ = true;
}

// ---------------------------------------------------------------- kind operations

std::unique_ptr<TBuffer> TIndexFile::NewBuffer() { return std::make_unique<TPage>(this); }

void TIndexFile::CheckCanGrow() {
  // The sum is widened to 64 bits so that it cannot wrap before it is compared with the engine's
  // limit.
  if (static_cast<uint64_t>(FileEnd()) + BufferSize() > GetEngine().MaxFileSize())
    RaiseCode(ZEPRIM_TABLEFULL);
}

void TIndexFile::BufferAppended() {
  header_.SetNextPageNo(header_.NextPageNo() + 1);
  headerState_.SetModified();
}

uint32_t TIndexFile::CacheCapacity() {
  TDataEngine& engine = GetEngine();
  return CacheCapacityFor(engine.MaxTableIndexBufferSize, engine.MaxTableIndexBufferCount,
                          BufferDataSize(), 56);
}

uint32_t TIndexFile::BufferSize() const { return data_.IndexPageSize(); }
uint32_t TIndexFile::BufferDataSize() const {
  uint32_t size = data_.IndexPageSize();
  // Returns 0 instead of wrapping when the page size is not larger than the page header.
  return size > page_header::kSize ? size - static_cast<uint32_t>(page_header::kSize) : 0;
}
uint32_t TIndexFile::BufferCount() const {
  int32_t next = header_.NextPageNo();
  // For example, NextPageNo 4 gives 3 pages, numbered 1 to 3; NextPageNo 1 or less gives none.
  return next > 1 ? static_cast<uint32_t>(next - 1) : 0;
}

void TIndexFile::ReadHeader() { headerState_.Read(); }
bool TIndexFile::WriteHeader(bool force) { return headerState_.Write(force); }
void TIndexFile::MarkHeaderChanged() { headerState_.MarkChanged(); }
bool TIndexFile::ReloadHeaderIfChanged() { return headerState_.ReloadIfChanged(); }

// This drops every page and resets every root to 0, but keeps the definitions and the secondary
// index count, so each index becomes empty rather than removed.
void TIndexFile::Empty() {
  TBufferedFile::Empty();
  header_.SetTableVersion(kCurrentTableVersion);
  header_.SetNextPageNo(1);
  header_.SetFirstFreePage(0);
  for (size_t s = 0; s < kIndexSlots; ++s) {
    header_.SetRootPage(s, 0);
    header_.SetDataRootPage(s, 0);
  }
  headerState_.SetModified();
}

bool TIndexFile::ValidPage(int32_t page) const {
  // Page 0 is accepted as the "none" link; any other page must lie within 1..BufferCount().
  return page == 0 || (page > 0 && static_cast<uint32_t>(page) <= BufferCount());
}

// Each used field adds its width plus one byte. For example, fields of physical size 4 and 8 sum
// to 5 + 9 = 14. Entries past FieldCount must be 0, and a missing, BLOB or calculated field clears
// valid.
size_t TIndexFile::SummedKeySize(const TIndexDefinition& d, bool& valid) const {
  valid = true;
  size_t sum = 0;
  const size_t count = d.FieldCount();
  for (size_t i = 0; i < kMaxIndexFields; ++i) {
    uint16_t no = d.FieldNumber(i);
    if (i >= count) {
      if (no != 0) valid = false;  // the list ends at the first 0
      continue;
    }
    if (no == 0) {
      valid = false;
      continue;
    }
    const TFieldDescriptor* f = data_.FieldByNumber(no);
    if (!f || f->IsBlob() || f->Calculated()) {
      valid = false;
      continue;
    }
    // Decimal fields take a fixed key width instead of their stored size.
    size_t width = f->DataType() == kFieldTypeDecimal ? kDecimalKeyWidth : f->PhysicalSize();
    sum += width + 1;
  }
  return sum;
}

void TIndexFile::CheckHeader() {
  auto fail = [this]() { RaiseCode(ZEPRIM_HEADERCORRUPT); };
  if (!ValidPage(header_.FirstFreePage())) fail();
  const size_t count = header_.SecondaryIndexCount();
  if (count > kMaxSecondaryIndexes) fail();
  const TIndexDefinition& primary = definitions_[0];
  // Slot 0 must have an empty name, be unique, and have at least one key field.
  if (ShortStringLength(primary.Image(), index_definition::kName) != 0 || !primary.Unique() ||
      primary.FieldNumber(0) == 0)
    fail();
  for (size_t s = 1; s <= count; ++s) {
    const TIndexDefinition& d = definitions_[s];
    // Each name is compared only against the earlier slots, which is enough to catch every
    // duplicate pair.
    if (ShortStringLength(d.Image(), index_definition::kName) > index_definition::kNameRoom) fail();
    std::string name = TrimBlanks(d.Name());
    if (name.empty() || !IsValidNameStart(static_cast<unsigned char>(name[0]))) fail();
    for (size_t t = 1; t < s; ++t) {
      if (SameName(definitions_[t].Name(), name)) fail();
    }
  }
  // A single key may take at most a third of a page's data area.
  const size_t pageLimit = BufferDataSize() / 3;
  for (size_t s = 0; s <= count; ++s) {
    const TIndexDefinition& d = definitions_[s];
    if (d.FieldCount() < 1 || d.FieldCount() > kMaxIndexFields) fail();
    // Only slot 31 may carry the text flag, and slot 31 is never reached in this loop because the
    // count is at most 30.
    if (d.Compression() > icFull || d.TextIndex()) fail();
    bool valid = false;
    size_t sum = SummedKeySize(d, valid);
    // The summed key from the example above (14) must give a KeyLength of 14 if the index is
    // unique and 18 if not, because the extra 4 bytes are added only to non-unique keys.
    if (!valid || sum < 1 || sum > kMaxKeyFieldsSize || sum > pageLimit) fail();
    // The key layout of every page follows from this; a length that does
    // not match the fields would misread every key.
    if (d.KeyLength() != sum + (d.Unique() ? 0 : 4)) fail();
    if (!ValidPage(header_.RootPage(s)) || !ValidPage(header_.DataRootPage(s))) fail();
  }
  // The text index must keep its fixed name, key length and full compression; its fields may be
  // strings or memo BLOBs only.
  const TIndexDefinition& text = definitions_[kTextIndexSlot];
  if (text.Name() != kTextIndexName || text.KeyLength() != kTextIndexKeyLength ||
      text.Compression() != icFull || !text.TextIndex() || text.FieldCount() > kMaxIndexFields)
    fail();
  for (size_t i = 0; i < kMaxIndexFields; ++i) {
    uint16_t no = text.FieldNumber(i);
    if (i >= text.FieldCount()) {
      if (no != 0) fail();
      continue;
    }
    // Field numbers of 65534 and above are rejected before the lookup.
    const TFieldDescriptor* f = no >= 65534 ? nullptr : data_.FieldByNumber(no);
    if (!f) fail();
    bool isString = f->DataType() == kFieldTypeString;
    bool isMemo = f->DataType() == kFieldTypeBlob && f->SubType() == kSubTypeMemo;
    if (!isString && !isMemo) fail();
  }
  if (!ValidPage(header_.RootPage(kTextIndexSlot)) ||
      !ValidPage(header_.DataRootPage(kTextIndexSlot)))
    fail();
}

// Neither argument is used; a header that fails its checks becomes false instead of an exception.
bool TIndexFile::VerifyStructure(TBufferCursor*, bool) {
  // The repair pass checks and rebuilds the trees; here only the header's
  // own consistency is answered.
  try {
    CheckHeader();
    return true;
  } catch (const EZEPRIMEngineError&) {
    return false;
  }
}

// ---------------------------------------------------------------- definitions

void TIndexFile::ReadDefinitions() {
  std::vector<uint8_t> area(kIndexDefinitionAreaSize);
  ReadTableFileArea(*this, kIndexDefinitionAreaOffset, area);
  // On disk the definition area is encrypted as one block, so it is decrypted whole before it is
  // split into slots.
  if (table_ && table_->Encrypted()) table_->DecryptBuffer(area);
  for (size_t s = 0; s < kIndexSlots; ++s) {
    std::memcpy(definitions_[s].Image().data(), area.data() + s * index_definition::kSize,
                index_definition::kSize);
    // The removal mark is kept only in memory, so any value read from disk is discarded.
    definitions_[s].SetRemovalMark(false);
  }
  definitionsModified_ = false;
}

bool TIndexFile::WriteDefinitions(bool force) {
  if (!force && !definitionsModified_) return false;
  std::vector<uint8_t> area(kIndexDefinitionAreaSize, 0);
  const size_t count = header_.SecondaryIndexCount();
  for (size_t s = 0; s < kIndexSlots; ++s) {
    // Slots between count+1 and 30 are written as zeros, so the image of a dropped definition does
    // not reach the disk.
    if (s > count && s != kTextIndexSlot) continue;  // unused slots stay zero
    TIndexDefinition d = definitions_[s];
    // The mark is cleared on a copy, so the in-memory mark survives the write.
    d.SetRemovalMark(false);
    std::memcpy(area.data() + s * index_definition::kSize, d.Image().data(),
                index_definition::kSize);
  }
  if (table_ && table_->Encrypted()) table_->EncryptBuffer(area);
  WriteTableFileArea(*this, kIndexDefinitionAreaOffset, area);
  if (table_) {
    table_->SetWritten();
    // When the owner asks for forced flushes, the definitions reach the disk before this returns.
    if (table_->ForceBufferFlush()) Flush();
  }
  definitionsModified_ = false;
  return true;
}

void TIndexFile::SetRootPage(size_t slot, int32_t page) {
  // Setting the value it already holds leaves the header unmarked, so no needless header write
  // follows.
  if (header_.RootPage(slot) == page) return;
  header_.SetRootPage(slot, page);
  headerState_.SetModified();
}

void TIndexFile::SetDataRootPage(size_t slot, int32_t page) {
  if (header_.DataRootPage(slot) == page) return;
  header_.SetDataRootPage(slot, page);
  headerState_.SetModified();
}

void TIndexFile::SetFirstFreePage(int32_t page) {
  if (header_.FirstFreePage() == page) return;
  header_.SetFirstFreePage(page);
  headerState_.SetModified();
}

int TIndexFile::FindSecondaryIndex(const std::string& name) const {
  // The bound of 30 keeps a bad count from reaching slot 31, the text index.
  for (size_t s = 1; s <= header_.SecondaryIndexCount() && s <= kMaxSecondaryIndexes; ++s) {
    if (SameName(definitions_[s].Name(), name)) return static_cast<int>(s);
  }
  return -1;
}

void TIndexFile::CheckNewDefinition(const TIndexDefinition& d, const std::string& indexName) const {
  // Field numbers that match no field pass here; only BLOB fields are refused.
  if (d.FieldCount() > kMaxIndexFields) RaiseIndexCode(ZEPRIM_INDEXLIMIT, indexName);
  for (size_t i = 0; i < d.FieldCount(); ++i) {
    const TFieldDescriptor* f = data_.FieldByNumber(d.FieldNumber(i));
    if (f && f->IsBlob()) RaiseIndexCode(ZEPRIM_SEARCHCOLREQD, indexName, f->Name());
  }
}

void TIndexFile::SetPrimaryIndex(const TIndexDefinition& definition) {
  // Replacing the record-identifier index is allowed; a second primary key is refused once slot 0
  // has a key length.
  if (!IsRecordIDIndex() && definitions_[0].KeyLength() != 0) RaiseCode(ZEPRIM_PRIMARYKEYREDEFINE);
  CheckNewDefinition(definition, "Primary");
  definitions_[0] = definition;
  // A primary key is always stored without a name and as unique, whatever the caller passed.
  definitions_[0].SetName("");
  definitions_[0].SetUnique(true);
  // The roots are reset to 0 so the new key starts with an empty tree.
  header_.SetRootPage(0, 0);
  header_.SetDataRootPage(0, 0);
  headerState_.SetModified();
  definitionsModified_ = true;
}

size_t TIndexFile::AddSecondaryIndex(const TIndexDefinition& definition) {
  const size_t count = header_.SecondaryIndexCount();
  std::string name = TrimBlanks(definition.Name());
  if (count >= kMaxSecondaryIndexes) RaiseIndexCode(ZEPRIM_INDEXLIMIT, name);
  if (definition.FieldCount() > kMaxIndexFields) RaiseIndexCode(ZEPRIM_INDEXLIMIT, name);
  if (name.empty()) RaiseCode(ZEPRIM_INDEXNAMEREQUIRED);
  // The header check allows at most 60 characters: a longer name would be
  // cut and could then equal another one.
  if (!IsValidNameStart(static_cast<unsigned char>(name[0])) ||
      name.size() > index_definition::kNameRoom)
    RaiseIndexCode(ZEPRIM_INVALIDINDEXNAME, name);
  if (FindSecondaryIndex(name) >= 0) RaiseIndexCode(ZEPRIM_INDEXEXISTS, name);
  CheckNewDefinition(definition, name);
  // New indexes always go after the last one, so slots 1..count stay dense.
  const size_t slot = count + 1;
  definitions_[slot] = definition;
  header_.SetSecondaryIndexCount(static_cast<uint8_t>(slot));
  header_.SetRootPage(slot, 0);
  header_.SetDataRootPage(slot, 0);
  headerState_.SetModified();
  definitionsModified_ = true;
  return slot;
}

// The values are copied one by one instead of assigning the whole image, so the slot's removal
// mark and data root stay as they were; only the root is reset.
void TIndexFile::SetIndexDefinition(size_t slot, const TIndexDefinition& definition) {
  if (slot >= kIndexSlots) RaiseCorrupt();
  TIndexDefinition& d = definitions_[slot];
  d.SetName(definition.Name());
  d.SetKeyLength(definition.KeyLength());
  d.SetDescending(definition.Descending());
  d.SetCaseInsensitive(definition.CaseInsensitive());
  d.SetUnique(definition.Unique());
  d.SetCompression(definition.Compression());
  d.SetFieldCount(definition.FieldCount());
  for (size_t i = 0; i < kMaxIndexFields; ++i) {
    d.SetFieldNumber(i, definition.FieldNumber(i));
    d.SetFieldDescending(i, definition.FieldDescending(i));
  }
  d.SetTextIndex(definition.TextIndex());
  SetRootPage(slot, 0);
  definitionsModified_ = true;
}

void TIndexFile::RenameIndexDefinition(size_t slot, const std::string& name,
                                       const std::vector<uint16_t>& fields,
                                       const std::vector<bool>& descending) {
  if (slot >= kIndexSlots || fields.size() > kMaxIndexFields) RaiseCode(ZEPRIM_INDEXLIMIT);
  TIndexDefinition& d = definitions_[slot];
  d.SetName(name);
  d.SetFieldCount(static_cast<uint8_t>(fields.size()));
  for (size_t i = 0; i < kMaxIndexFields; ++i) {
    // Unused entries are zeroed, which CheckHeader requires. Flags beyond descending.size() are
    // false.
    d.SetFieldNumber(i, i < fields.size() ? fields[i] : 0);
    d.SetFieldDescending(i, i < descending.size() && i < fields.size() && descending[i]);
  }
  definitionsModified_ = true;
}

void TIndexFile::DropIndex(size_t slot, bool remove) {
  const size_t count = header_.SecondaryIndexCount();
  if (slot >= kIndexSlots) RaiseCorrupt();
  // Removing a slot outside 1..count falls through to the else branch, which only clears that
  // slot's root.
  if (remove && slot >= 1 && slot <= count) {
    // For example, with count 3, removing slot 1 moves slots 2 and 3 into 1 and 2, clears slot 3
    // and sets the count to 2, keeping each tree's roots with its definition.
    for (size_t s = slot; s < count; ++s) {
      definitions_[s] = definitions_[s + 1];
      header_.SetRootPage(s, header_.RootPage(s + 1));
      header_.SetDataRootPage(s, header_.DataRootPage(s + 1));
    }
    definitions_[count].Clear();
    header_.SetRootPage(count, 0);
    header_.SetDataRootPage(count, 0);
    header_.SetSecondaryIndexCount(static_cast<uint8_t>(count - 1));
  } else {
    // Only the root is cleared here; the data root keeps its value.
    header_.SetRootPage(slot, 0);
    if (slot == 0) definitions_[0] = TIndexDefinition::RecordIDIndex();
  }
  headerState_.SetModified();
  definitionsModified_ = true;
}

// ---------------------------------------------------------------- pages

TPage* TIndexFile::FetchPage(TBufferCursor* cursor, uint8_t slot, uint32_t n) {
  // One page past the end is admitted, which is how AllocatePage reaches a new page when the free
  // chain is empty.
  if (n < 1 || n > BufferCount() + 1) RaiseCorrupt();
  for (int attempt = 0; attempt < kFetchAttempts; ++attempt) {
    TBuffer* buffer = nullptr;
    // A false result from GetBuffer means another try; after kFetchAttempts failures the page
    // counts as corrupt.
    if (GetBuffer(cursor, n, buffer, {.Init = slot})) return static_cast<TPage*>(buffer);
  }
  TIndexFile::RaiseCorrupt();
}

TPage* TIndexFile::AllocatePage(TBufferCursor* cursor, uint8_t slot) {
  int32_t first = header_.FirstFreePage();
  if (!ValidPage(first)) RaiseCorrupt();
  // With an empty chain and NextPageNo 4, page 4 is fetched as the first page past the end.
  uint32_t n = first != 0 ? static_cast<uint32_t>(first) : BufferCount() + 1;
  TPage* page = FetchPage(cursor, kNoIndexSlot, n);
  if (first != 0) {
    int32_t link = page->Head.NextPage;
    // A link back to the same page would make the chain hand out this page forever.
    if (!ValidPage(link) || link == first) {
      ReleaseBuffer(page);
      RaiseCorrupt();
    }
    SetFirstFreePage(link);
  }
  // The page is cleared only after the chain head has moved past it.
  page->Clear(slot);
  page->Dirty = true;
  return page;
}

uint32_t TIndexFile::AppendPage() {
  const uint32_t n = BufferCount() + 1;
  if (n == 0) RaiseCorrupt();
  CheckCanGrow();
  BufferAppended();
  return n;
}

void TIndexFile::FreePage(TPage* page) {
  // Freeing the head again would link it to itself and hand it out twice.
  if (static_cast<int32_t>(page->BufferNo) == header_.FirstFreePage()) RaiseCorrupt();
  // The freed page becomes the new chain head, linked to the old head; AllocatePage therefore
  // reuses freed pages last-in, first-out.
  page->SetEntryCount(0);
  page->Head.CompressedLength = 0;
  page->Head.PrevPage = 0;
  page->Head.NextPage = header_.FirstFreePage();
  page->Dirty = true;
  SetFirstFreePage(static_cast<int32_t>(page->BufferNo));
}

TTextIndexSettings TIndexFile::ReadTextIndexSettings(TBufferCursor* cursor) {
  // A data root of 0 means no chain exists, so the defaults are returned.
  int32_t next = header_.DataRootPage(kTextIndexSlot);
  if (next == 0) return TTextIndexSettings::Defaults();
  // Remembers visited pages so that a looped chain raises corruption instead of never ending.
  std::unordered_set<int32_t> seen;
  TTextIndexSettings settings;
  bool ok = DecodeTextIndexSettings(
      [&](std::vector<uint8_t>& data) {
        // Returning false tells the decoder that the chain has ended.
        if (next == 0) return false;
        if (!ValidPage(next) || !seen.insert(next).second) RaiseCorrupt();
        TPage* page = FetchPage(cursor, kNoIndexSlot, static_cast<uint32_t>(next));
        if (page->Head.Type != ptSettings) {
          ReleaseBuffer(page);
          RaiseCorrupt();
        }
        std::span<uint8_t> s = page->SettingsData();
        data.assign(s.begin(), s.end());
        // The link is read before the release, because the page may be reused once it is unpinned.
        next = page->Head.NextPage;
        ReleaseBuffer(page);
        return true;
      },
      settings);
  if (!ok) RaiseCorrupt();
  return settings;
}

void TIndexFile::WriteTextIndexSettings(TBufferCursor* cursor, const TTextIndexSettings& settings) {
  std::vector<std::vector<uint8_t>> pages;
  // Encoding happens first, so a setting too large to encode raises before the old chain is
  // touched.
  if (!EncodeTextIndexSettings(settings, BufferDataSize(), pages)) RaiseCode(ZEPRIM_INDEXLIMIT);
  // Free the old chain first so that its pages are reused.
  int32_t n = header_.DataRootPage(kTextIndexSlot);
  std::unordered_set<int32_t> seen;
  while (n != 0) {
    if (!ValidPage(n) || !seen.insert(n).second) RaiseCorrupt();
    TPage* page = FetchPage(cursor, kNoIndexSlot, static_cast<uint32_t>(n));
    if (page->Head.Type != ptSettings) {
      ReleaseBuffer(page);
      RaiseCorrupt();
    }
    // The link is taken before FreePage overwrites NextPage with the free-chain head.
    n = page->Head.NextPage;
    FreePage(page);
    ReleaseBuffer(page);
  }
  SetDataRootPage(kTextIndexSlot, 0);
  // Default settings are stored as no chain at all, matching what ReadTextIndexSettings returns
  // for a data root of 0.
  if (settings == TTextIndexSettings::Defaults()) return;
  TPage* previous = nullptr;
  for (const std::vector<uint8_t>& data : pages) {
    // The freed pages from the old chain sit at the head of the free chain, so they are taken
    // first.
    TPage* page = AllocatePage(cursor, kNoIndexSlot);
    page->Head.Type = ptSettings;
    std::span<uint8_t> s = page->SettingsData();
    std::copy(data.begin(), data.end(), s.begin());
    // The whole settings area is counted as used, whatever the size of the chunk.
    page->UsedSize = static_cast<uint32_t>(s.size());
    // Each page stays pinned until the next one exists, so that its NextPage can be set; the first
    // page becomes slot 31's data root.
    if (previous) {
      previous->Head.NextPage = static_cast<int32_t>(page->BufferNo);
      previous->Dirty = true;
      ReleaseBuffer(previous);
    } else {
      SetDataRootPage(kTextIndexSlot, static_cast<int32_t>(page->BufferNo));
    }
    previous = page;
  }
  // The last page is released without setting a link.
  if (previous) ReleaseBuffer(previous);
}

}  // namespace zeprim
