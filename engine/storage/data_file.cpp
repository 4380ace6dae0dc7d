/*
 * Keeps a table's records as the cached units of a buffered file: a fixed header holds the record
 * size, record counts, the head of the free-record chain and the ID and autoincrement counters,
 * and a block of field descriptors follows it. Open checks version, signature, sizes and password
 * before it reads the descriptors and sizes the cache, so that nothing is read with unchecked
 * sizes. The record operations fetch pinned record buffers through GetBuffer and retry when it
 * reports a stale cache; inserts take the head of the free chain or append; updates and deletes
 * first compare the stored record hash with the one the caller read. Header changes go through
 * setters that mark headerState_ modified so that WriteHeader writes them, and locks map record
 * and numbered slots to one-byte regions counted down from engine bases.
 */
#include "engine/storage/data_file.h"

#include <algorithm>
#include <cstring>

#include "engine/base/data_engine.h"
#include "engine/errors/engine_error.h"
#include "engine/storage/blob_buffer_list.h"
#include "engine/storage/blob_file_layout.h"
#include "platform/date_time.h"
#include "support/byte_order.h"
#include "support/data_locale.h"
#include "support/field_text.h"
#include "support/field_types.h"
#include "support/file_names.h"
#include "support/md5.h"
#include "support/scope_guard.h"

namespace zeprim {

namespace rl = record_layout;

namespace {
// Descriptors start right after the fixed header, so HeaderSize grows with FieldCount.
constexpr size_t kDescriptorAreaOffset = data_header::kSize;
constexpr uint32_t kMaxNumberedLocks = 1024;
// Attempts at a record when the caches keep turning out stale: each attempt
// reloads them, so more than a few means another process rewrites the
// table faster than it can be read.
constexpr int kFetchAttempts = 8;
}  // namespace

// headerState_ reads and writes header_ through this file.
TDataFile::TDataFile(TFileRegistry& registry, TBufferedFileOwner* table)
    : TBufferedFile(registry, table), headerState_(*this, header_, false) {}

TDataFile::~TDataFile() = default;

// With an owning table, errors name the table; without one they fall back to the base name.
std::string TDataFile::GetName() const {
  return table_ ? table_->OwnerTableName() : TEngineFile::GetName();
}

void TDataFile::RaiseHeader() const {
  RaiseTableError(ZEPRIM_HEADERCORRUPT, table_ ? table_->OwnerDatabaseName() : std::string(),
                  GetName());
}

void TDataFile::RaiseCode(uint16_t code) const {
  RaiseTableError(code, table_ ? table_->OwnerDatabaseName() : std::string(), GetName());
}

// ---------------------------------------------------------------- open / create

void TDataFile::Open() {
  // Header and fields are cleared after the base open, so nothing from an earlier open survives
  // into this one's checks.
  TBufferedFile::Open();
  header_.Clear();
  fields_.clear();
  ReadHeader();
  // Only the current version opens: versions below 7 report an old version, any other mismatch a
  // bad signature.
  if (header_.TableVersion() != kCurrentTableVersion) {
    RaiseCode(header_.TableVersion() < 7 ? ZEPRIM_OLDVERSION : ZEPRIM_BADSIGNATURE);
  }
  if (!GetEngine().CheckSignature(header_.Signature().data())) RaiseCode(ZEPRIM_BADSIGNATURE);
  // FieldCount is bounded here because HeaderSize and the descriptor read both depend on it.
  if (header_.FieldCount() > kMaxFields) RaiseHeader();
  // Sizes that the cache and the other two files are built on are checked
  // before anything is read with them.
  uint32_t pageSize = header_.IndexPageSize();
  // The index page size must lie in 1024 to 16384 inclusive, the same range SetTableProperties
  // enforces.
  if (pageSize < 1024 || pageSize > 16384) RaiseHeader();
  // The BLOB block size matters, and is checked, only when the table has BLOB fields.
  if (header_.BlobFieldCount() > 0 &&
      (header_.BlobBlockSize() < kMinBlobBlockSize || header_.BlobBlockSize() > kMaxBlobBlockSize))
    RaiseHeader();
  // When no UnlockPassword callback is set, an encrypted table cannot be opened; it fails as
  // insufficient rights.
  if (header_.Encrypted()) {
    if (!UnlockPassword || !UnlockPassword(header_.PasswordCheck()))
      RaiseCode(ZEPRIM_NOTSUFFTABLERIGHTS);
  }
  // Descriptors are read only after the password passed, since they are deciphered with the
  // table's cipher; the cache comes last, once the record size is known.
  ReadFieldDescriptors();
  InitCache();
}

// Next record 1 means zero records; descriptorsModified_ makes the first WriteFieldDescriptors
// write the descriptor area.
void TDataFile::Create() {
  TBufferedFile::Create();
  header_.Clear();
  fields_.clear();
  header_.SetTableVersion(kCurrentTableVersion);
  header_.SetSignature(GetEngine().SignatureDigest());
  header_.SetNextRecordNo(1);
  headerState_.Created();
  descriptorsModified_ = true;
}

// ---------------------------------------------------------------- kind operations

std::unique_ptr<TBuffer> TDataFile::NewBuffer() { return std::make_unique<TRecord>(this); }

void TDataFile::RaiseCorrupt() { RaiseCode(ZEPRIM_FILECORRUPT); }

// Full when the record count reached MaxRecords, or when one more record would pass MaxFileSize;
// for example, an end of 1000 with 64-byte records and a 1050 maximum is full.
void TDataFile::CheckCanGrow() {
  TDataEngine& engine = GetEngine();
  if (BufferCount() >= engine.MaxRecords() ||
      static_cast<uint64_t>(FileEnd()) + BufferSize() > engine.MaxFileSize())
    RaiseCode(ZEPRIM_TABLEFULL);
}

// Called when GetBuffer appends a record: the next record number moves up and the header is marked
// for writing.
void TDataFile::BufferAppended() {
  header_.SetNextRecordNo(header_.NextRecordNo() + 1);
  headerState_.SetModified();
}

uint32_t TDataFile::CacheCapacity() {
  TDataEngine& engine = GetEngine();
  return CacheCapacityFor(engine.MaxTableDataBufferSize, engine.MaxTableDataBufferCount,
                          BufferDataSize(), 36);
}

// Half the cache limit, never below 1: a limit of 9 allows 4, a limit of 1 allows 1.
uint32_t TDataFile::ReadAheadMaxOf() { return std::max<uint32_t>(CacheLimit() / 2, 1); }

uint32_t TDataFile::BufferSize() const { return header_.RecordSize(); }
uint32_t TDataFile::BufferDataSize() const { return header_.RecordSize(); }
// For example, 3 fields give the fixed header plus 3 descriptor sizes; record 1 starts at that
// offset.
int64_t TDataFile::HeaderSize() const {
  return static_cast<int64_t>(kDescriptorAreaOffset) +
         static_cast<int64_t>(field_descriptor::kSize) * header_.FieldCount();
}
// NextRecordNo is signed; a value of 1 or less counts as no records.
uint32_t TDataFile::BufferCount() const {
  int32_t next = header_.NextRecordNo();
  return next > 1 ? static_cast<uint32_t>(next - 1) : 0;
}
uint32_t TDataFile::ChangeCount() const { return header_.ChangeCount(); }

// Without a cursor only the asked record is read; otherwise the cursor's prediction is clamped to
// 1 through ReadAheadMax (a max of 4: a prediction of 10 gives 4, 0 gives 1).
uint32_t TDataFile::ReadAheadCount(TBufferCursor* cursor, uint8_t direction) {
  if (!cursor) return 1;
  return std::max<uint32_t>(
      1, std::min(cursor->RecordReadAhead(direction, ReadAheadMax), ReadAheadMax));
}

void TDataFile::ReadHeader() { headerState_.Read(); }

// The update time is stamped only when the header is actually written.
bool TDataFile::WriteHeader(bool force) {
  if (!force && !headerState_.Modified()) return false;
  header_.SetLastUpdated(Now());
  return headerState_.Write(true);
}

void TDataFile::MarkHeaderChanged() { headerState_.MarkChanged(); }
bool TDataFile::ReloadHeaderIfChanged() { return headerState_.ReloadIfChanged(); }

void TDataFile::Empty() {
  TBufferedFile::Empty();
  // The change counter only moves forward: other processes compare it with
  // the value they saw last, and a counter back at an old value would hide
  // this change from them.
  header_.SetFirstFreeRecord(0);
  header_.SetNextRecordNo(1);
  header_.SetLastRecordID(0);
  header_.SetLastAutoInc(0);
  header_.SetRecordCount(0);
  headerState_.SetModified();
}

// Checks the loaded header and descriptors against each other and against the file's length,
// raising a header error at the first mismatch.
void TDataFile::CheckHeader() {
  uint32_t locale = header_.LocaleID();
  // Locale 0 needs no driver; the LocaleInstalled hook, when set, answers instead of the engine.
  if (locale != 0) {
    bool installed =
        LocaleInstalled ? LocaleInstalled(locale) : GetEngine().Locales().IsLocaleUsable(locale);
    if (!installed) RaiseCode(ZEPRIM_CANNOTLOADLDDRV);
  }
  // Stored fields are laid out back to back from the first field offset, each taking one flag byte
  // before its value; that is why the width plus one is added.
  uint32_t running = rl::kFirstField;
  for (size_t i = 0; i < fields_.size(); ++i) {
    TFieldDescriptor& f = fields_[i];
    const uint8_t type = f.DataType();
    const uint8_t subtype = f.SubType();
    const uint16_t declared = f.DeclaredSize();
    if (type == 0) RaiseHeader();
    // Sized types need a declared size from 1 up to the limit; other types must declare 0 or
    // exactly their computed width.
    if (type == kFieldTypeString || type == kFieldTypeBytes || type == kFieldTypeVarBytes) {
      // Subtype 32 limits every sized type to 256, not only wide strings.
      uint16_t limit = subtype == kSubTypeWideChar ? 256 : 512;
      if (declared < 1 || declared > limit) RaiseHeader();
    } else if (declared != 0 && StorageValueWidth(type, subtype, declared) != declared) {
      RaiseHeader();
    }
    // The stored width is only a copy of what type, subtype and declared
    // size give: it is recomputed, not trusted (the offsets below must then
    // agree with the recomputed widths).
    f.SetPhysicalSize(StorageValueWidth(type, subtype, declared));
    f.SetScaleCopy(f.Scale());
    if (ShortStringLength(f.Image(), field_descriptor::kName) > field_descriptor::kNameRoom)
      RaiseHeader();
    std::string name = TrimBlanks(f.Name());
    if (name.empty() || !IsValidNameStart(static_cast<unsigned char>(name[0]))) RaiseHeader();
    // Each name and field number is compared with every earlier field, so the first duplicate
    // fails.
    for (size_t j = 0; j < i; ++j) {
      if (SameName(fields_[j].Name(), name) || fields_[j].FieldNo() == f.FieldNo()) RaiseHeader();
    }
    for (size_t room : {field_descriptor::kMinValue, field_descriptor::kMaxValue,
                        field_descriptor::kDefaultValue}) {
      if (ShortStringLength(f.Image(), room) > field_descriptor::kValueRoom) RaiseHeader();
    }
    if (!IsValidFieldText(f.MinValue(), type, subtype) ||
        !IsValidFieldText(f.MaxValue(), type, subtype) ||
        !IsValidFieldText(f.DefaultValue(), type, subtype, true))
      RaiseHeader();
    if (f.Scale() != 0 && type != kFieldTypeDecimal) RaiseHeader();
    // Field numbers must run 1, 2, 3 in descriptor order.
    if (f.FieldNo() != i + 1) RaiseHeader();
    // Calculated fields take no room in the record, so they neither need an offset nor advance it.
    if (f.Calculated()) continue;
    if (f.Offset() != running) RaiseHeader();
    running += f.PhysicalSize() + 1u;
  }
  // Rounded up to a multiple of 8: running 13 gives 16, running 16 stays 16.
  const uint32_t recordSize = (running + 7u) & ~7u;
  if (header_.RecordSize() != recordSize) RaiseHeader();
  const int64_t length = GetSize();
  const int64_t area = length - HeaderSize();
  int64_t records = 0;
  // No bytes past the header means no records; a trailing partial record fails.
  if (area > 0) {
    if (area % recordSize != 0) RaiseHeader();
    records = area / recordSize;
  }
  // NextRecordNo must be one past the records on disk; FirstFreeRecord 0 means an empty free
  // chain, otherwise it must name an existing record.
  if (static_cast<int64_t>(header_.NextRecordNo()) - 1 != records) RaiseHeader();
  if (header_.FirstFreeRecord() < 0 || header_.FirstFreeRecord() > records) RaiseHeader();
}

// Any engine error from CheckHeader becomes false; the cursor and flag are not used.
bool TDataFile::VerifyStructure(TBufferCursor*, bool) {
  // The repair pass examines and fixes the data file itself, record by
  // record; here only the header's own consistency is answered.
  try {
    CheckHeader();
    return true;
  } catch (const EZEPRIMEngineError&) {
    return false;
  }
}

// ---------------------------------------------------------------- properties

void TDataFile::SetTableProperties(uint32_t localeId, uint16_t userMajorVersion,
                                   int32_t lastAutoInc, uint32_t blobBlockSize,
                                   uint32_t indexPageSize, const std::string& description,
                                   std::span<const uint8_t> passwordCheck, bool encrypted,
                                   uint16_t userMinorVersion) {
  // Both sizes are checked before any field changes, so a rejected call leaves the header as it
  // was; block size 0 passes only while the table has no BLOB fields.
  if (indexPageSize < 1024 || indexPageSize > 16384) RaiseCode(ZEPRIM_INDEXLIMIT);
  if ((blobBlockSize != 0 || header_.BlobFieldCount() > 0) &&
      (blobBlockSize < kMinBlobBlockSize || blobBlockSize > kMaxBlobBlockSize))
    RaiseCode(ZEPRIM_BLOBLIMIT);
  header_.SetLocaleID(localeId);
  header_.SetUserMajorVersion(userMajorVersion);
  header_.SetLastAutoInc(lastAutoInc);
  header_.SetBlobBlockSize(blobBlockSize);
  header_.SetIndexPageSize(indexPageSize);
  header_.SetDescription(description);
  // Not encrypted, the stored check is all zeros; a shorter check is zero-padded and a longer one
  // cut to 16 bytes.
  std::array<uint8_t, 16> check{};
  if (encrypted)
    std::copy_n(passwordCheck.begin(), std::min<size_t>(16, passwordCheck.size()), check.begin());
  header_.SetPasswordCheck(check);
  header_.SetEncrypted(encrypted);
  header_.SetUserMinorVersion(userMinorVersion);
  headerState_.SetModified();
}

void TDataFile::CheckTablePassword(const std::string& text, const std::string& databaseName,
                                   const std::string& tableName) {
  // Only the length after trimming blanks counts: 1 to 128 characters.
  size_t length = TrimBlanks(text).size();
  if (length < 1 || length > 128) RaiseTableError(ZEPRIM_INVALIDPASSWORD, databaseName, tableName);
}

// Fields are numbered 1 to n by position; fields_ and the header are replaced only after every
// limit passed, so a failure keeps the old layout.
void TDataFile::SetFieldDescriptors(const std::vector<TFieldDefinition>& definitions) {
  if (definitions.empty() || definitions.size() > kMaxFields) RaiseCode(ZEPRIM_FLDLIMIT);
  std::vector<TFieldDescriptor> fields(definitions.size());
  size_t blobs = 0;
  for (size_t i = 0; i < definitions.size(); ++i) {
    fields[i].FromDefinition(definitions[i]);
    fields[i].SetFieldNo(static_cast<uint16_t>(i + 1));
    if (fields[i].IsBlob()) ++blobs;
  }
  if (blobs > kMaxBlobFields) RaiseCode(ZEPRIM_BLOBLIMIT);
  uint32_t recordSize = LayoutFields(fields);
  // The record size is stored in 16 bits, so 65535 and up is refused.
  if (recordSize >= 65535) RaiseCode(ZEPRIM_RECTOOBIG);
  fields_ = std::move(fields);
  header_.SetBlobFieldCount(static_cast<uint16_t>(blobs));
  header_.SetRecordSize(static_cast<uint16_t>(recordSize));
  header_.SetFieldCount(static_cast<uint16_t>(fields_.size()));
  headerState_.SetModified();
  descriptorsModified_ = true;
}

// Only names and attributes change, never type, size or offset, so the record layout and the
// header stay as they are; only the descriptor area is marked.
void TDataFile::SetFieldDescriptor(uint16_t number, const TFieldDefinition& d) {
  if (number < 1 || number > fields_.size()) RaiseHeader();
  TFieldDescriptor& f = fields_[number - 1];
  f.SetFieldNo(d.FieldNo);
  f.SetName(d.Name);
  f.SetSubType(d.SubType);
  f.SetDescription(d.Description);
  f.SetRequired(d.Required);
  f.SetMinValue(d.MinValue);
  f.SetMaxValue(d.MaxValue);
  f.SetDefaultValue(d.DefaultValue);
  descriptorsModified_ = true;
}

// The whole descriptor area is read at once and deciphered as one block, then split into one image
// per field.
void TDataFile::ReadFieldDescriptors() {
  const size_t count = header_.FieldCount();
  std::vector<uint8_t> area(count * field_descriptor::kSize);
  if (!area.empty()) {
    ReadTableFileArea(*this, kDescriptorAreaOffset, area);
    if (header_.Encrypted() && table_) table_->DecryptBuffer(area);
  }
  fields_.assign(count, TFieldDescriptor());
  for (size_t i = 0; i < count; ++i) {
    std::memcpy(fields_[i].Image().data(), area.data() + i * field_descriptor::kSize,
                field_descriptor::kSize);
  }
  descriptorsModified_ = false;
}

// Returns false when unchanged; the copy is enciphered, so fields_ stay plain in memory.
bool TDataFile::WriteFieldDescriptors() {
  if (!descriptorsModified_) return false;
  std::vector<uint8_t> area(fields_.size() * field_descriptor::kSize);
  for (size_t i = 0; i < fields_.size(); ++i) {
    std::memcpy(area.data() + i * field_descriptor::kSize, fields_[i].Image().data(),
                field_descriptor::kSize);
  }
  if (header_.Encrypted() && table_ && !area.empty()) table_->EncryptBuffer(area);
  if (!area.empty()) WriteTableFileArea(*this, kDescriptorAreaOffset, area);
  if (table_) {
    table_->SetWritten();
    if (table_->ForceBufferFlush()) Flush();
  }
  descriptorsModified_ = false;
  return true;
}

std::vector<TFieldDefinition> TDataFile::FieldDefinitions() const {
  std::vector<TFieldDefinition> out;
  out.reserve(fields_.size());
  for (const TFieldDescriptor& f : fields_) out.push_back(f.ToDefinition());
  return out;
}

// The pseudo-field numbers are tested first, so they never index fields_.
const TFieldDescriptor* TDataFile::FieldByNumber(uint16_t number) const {
  if (number == kRecordIDFieldNo) return &RecordIDPseudoField();
  if (number == kRecordHashFieldNo) return &RecordHashPseudoField();
  if (number < 1 || number > fields_.size()) return nullptr;
  return &fields_[number - 1];
}

const TFieldDescriptor* TDataFile::FieldByName(const std::string& name) const {
  if (SameName(name, "RecordID")) return &RecordIDPseudoField();
  if (SameName(name, "RecordHash")) return &RecordHashPseudoField();
  for (const TFieldDescriptor& f : fields_) {
    if (SameName(f.Name(), name)) return &f;
  }
  return nullptr;
}

// Each setter returns early on an equal value, so setting what is already there never marks the
// header for writing.
#define ZEPRIM_SETTER(Name, Type)     \
  void TDataFile::Set##Name(Type v) { \
    if (header_.Name() == v) return;  \
    header_.Set##Name(v);             \
    headerState_.SetModified();       \
  }
ZEPRIM_SETTER(FirstFreeRecord, int32_t)
ZEPRIM_SETTER(RecordCount, int32_t)
ZEPRIM_SETTER(LastRecordID, int32_t)
ZEPRIM_SETTER(LastAutoInc, int32_t)
ZEPRIM_SETTER(LastBlobID, int32_t)
ZEPRIM_SETTER(BlobBlockSize, uint32_t)
ZEPRIM_SETTER(IndexPageSize, uint32_t)
ZEPRIM_SETTER(LocaleID, uint32_t)
ZEPRIM_SETTER(UserMajorVersion, uint16_t)
ZEPRIM_SETTER(UserMinorVersion, uint16_t)
ZEPRIM_SETTER(Encrypted, bool)
#undef ZEPRIM_SETTER

void TDataFile::SetDescription(const std::string& v) {
  // Compared with the value cut to the room the header has, so an over-long value whose kept part
  // matches counts as unchanged.
  if (header_.Description() == v.substr(0, data_header::kDescriptionRoom)) return;
  header_.SetDescription(v);
  headerState_.SetModified();
}

// Advances through NextID and returns the new value; the setter marks the header.
int32_t TDataFile::IncLastBlobID() {
  SetLastBlobID(NextID(LastBlobID()));
  return LastBlobID();
}

// ---------------------------------------------------------------- records

TBuffer* TDataFile::FetchRecord(TBufferCursor* cursor, uint32_t n) {
  TBuffer* buffer = nullptr;
  if (!GetBuffer(cursor, n, buffer)) return nullptr;
  return buffer;
}

// The range is checked again on each attempt because a reload can change the record count; after
// kFetchAttempts stale results the file counts as corrupt.
TBuffer* TDataFile::FetchRecordRetrying(TBufferCursor* cursor, uint32_t n) {
  for (int attempt = 0; attempt < kFetchAttempts; ++attempt) {
    if (n < 1 || n > BufferCount()) RaiseCode(ZEPRIM_KEYORRECDELETED);
    if (TBuffer* buffer = FetchRecord(cursor, n)) return buffer;
  }
  TDataFile::RaiseCorrupt();
}

// Read-ahead is used only when more than one record is asked for; on success the copy's free-link
// field is set to the record number so the caller's image carries it.
bool TDataFile::ReadRecord(TBufferCursor* cursor, uint32_t n, std::span<uint8_t> image,
                           uint32_t readAhead) {
  if (n < 1 || n > BufferCount()) RaiseCorrupt();
  TBuffer* buffer = nullptr;
  if (!GetBuffer(cursor, n, buffer,
                 {.ReadAhead = readAhead > 1, .Direction = kDirectionForward, .Units = readAhead}))
    return false;
  std::memcpy(image.data(), buffer->Data(), std::min<size_t>(image.size(), RecordSize()));
  ReleaseBuffer(buffer);
  PutI32(image, rl::kFreeLink, static_cast<int32_t>(n));
  return true;
}

// Takes the head of the free chain, or appends one past the last record (with 5 records and an
// empty chain that is 6, which GetBuffer appends).
uint32_t TDataFile::AllocateRecord(TBufferCursor* cursor, TBuffer*& buffer) {
  // A stale cache reloads the header, so the choice is made again.
  for (int attempt = 0; attempt < kFetchAttempts; ++attempt) {
    int32_t first = header_.FirstFreeRecord();
    uint32_t n = first != 0 ? static_cast<uint32_t>(first) : BufferCount() + 1;
    if (first < 0 || n > BufferCount() + 1) RaiseCorrupt();
    buffer = FetchRecord(cursor, n);
    if (!buffer) continue;
    std::span<const uint8_t> rec(buffer->Data(), RecordSize());
    // A deleted head's link becomes the new head; link 0 ends the chain.
    if (rec[rl::kStatus] == rl::kStatusDeleted) {
      int32_t link = GetI32(rec, rl::kFreeLink);
      // A link that leaves the file or points back at this record would
      // hand out live records or loop; the chain is broken.
      if (link < 0 || static_cast<uint32_t>(link) > BufferCount() ||
          static_cast<uint32_t>(link) == n) {
        ReleaseBuffer(buffer);
        buffer = nullptr;
        RaiseCorrupt();
      }
      SetFirstFreeRecord(link);
    } else {
      if (first != 0) {
        // The chain's head is a live record: taking it would overwrite data.
        ReleaseBuffer(buffer);
        buffer = nullptr;
        RaiseCorrupt();
      }
      // Reached for an appended record; the chain stays empty.
      SetFirstFreeRecord(0);
    }
    return n;
  }
  TDataFile::RaiseCorrupt();
}

// Copy mode only marks the record deleted and keeps it out of the free chain, so it is never
// handed out again; otherwise the record becomes the new head. The buffer stays pinned for the
// caller.
void TDataFile::FreeRecord(TBuffer* buffer, bool copyMode) {
  std::span<uint8_t> rec(buffer->Data(), RecordSize());
  rec[rl::kStatus] = rl::kStatusDeleted;
  if (!copyMode) {
    PutI32(rec, rl::kFreeLink, header_.FirstFreeRecord());
    SetFirstFreeRecord(static_cast<int32_t>(buffer->BufferNo));
  }
  buffer->Dirty = true;
}

// Hashes the bytes from the first field to the record's end; with BLOB fields, their flag and
// reference are zeroed in a copy first, so writing BLOB references never changes the hash.
std::array<uint8_t, 16> TDataFile::RecordHash(std::span<const uint8_t> image) const {
  const size_t size = RecordSize();
  if (size <= rl::kFirstField || image.size() < size) return {};
  if (header_.BlobFieldCount() == 0) {
    return DigestBuffer(image.data() + rl::kFirstField, size - rl::kFirstField);
  }
  std::vector<uint8_t> copy(image.begin(), image.begin() + size);
  for (const TFieldDescriptor& f : fields_) {
    if (!f.IsBlob() || f.Calculated()) continue;
    size_t off = f.Offset();
    if (off + 1 + blob_reference::kSize <= size)
      std::memset(copy.data() + off, 0, 1 + blob_reference::kSize);
  }
  return DigestBuffer(copy.data() + rl::kFirstField, size - rl::kFirstField);
}

void TDataFile::StampRecordHash(std::span<uint8_t> image) const {
  std::array<uint8_t, 16> hash = RecordHash(image);
  std::memcpy(image.data() + rl::kRecordHash, hash.data(), 16);
}

// A null flag gets the next value from a running counter and flag 1; a filled one is recorded as
// brought. With LastAutoInc 10 and two null fields, they get 11 and 12 and LastGiven is 12.
TDataFile::TAutoIncrements TDataFile::FillAutoIncrements(std::span<uint8_t> image) const {
  TAutoIncrements r;
  int32_t last = header_.LastAutoInc();
  for (const TFieldDescriptor& f : fields_) {
    if (f.DataType() != kFieldTypeInteger || f.SubType() != kSubTypeAutoInc || f.Calculated())
      continue;
    size_t off = f.Offset();
    if (image[off] == 0) {
      last = NextID(last);
      image[off] = 1;
      PutI32(image, off + 1, last);
      r.Given = true;
      r.LastGiven = last;
    } else {
      int32_t v = GetI32(image, off + 1);
      r.LargestBrought = r.Brought ? std::max(r.LargestBrought, v) : v;
      r.Brought = true;
    }
    int32_t v = GetI32(image, off + 1);
    r.Largest = r.Any ? std::max(r.Largest, v) : v;
    r.Any = true;
  }
  return r;
}

uint32_t TDataFile::InsertRecord(TBufferCursor* cursor, std::span<uint8_t> image,
                                 const TRecordWriteOptions& options,
                                 TRecordMaintenance* maintenance, TBlobBufferList* blobs) {
  const size_t size = RecordSize();
  if (image.size() < size) RaiseCorrupt();
  std::span<uint8_t> rec = image.first(size);
  // The caller's status, link and ID bytes are overwritten; only the field values are kept.
  rec[rl::kStatus] = options.CopyMode ? rl::kStatusCopied : rl::kStatusLive;
  PutI32(rec, rl::kFreeLink, 0);
  const TAutoIncrements autoInc = FillAutoIncrements(rec);
  if (!options.KeepRecordID) PutI32(rec, rl::kRecordID, NextID(header_.LastRecordID()));
  StampRecordHash(rec);
  // Unique keys are checked before anything is written, so a duplicate leaves the file unchanged.
  if (maintenance) maintenance->CheckUniqueKeys(rec, {});
  // BLOB values go to their blocks first so that the record written holds
  // their final references (the hash does not cover them).
  std::vector<uint8_t> fileImage(rec.begin(), rec.end());
  TBuffer* buffer = nullptr;
  uint32_t n = 0;
  TBlobBufferList::TWriteBackState blobState;
  if (blobs) blobState = blobs->SaveWriteBackState();
  // No record will point at the chains just written: they go back. When
  // that fails too, the first failure is the one reported; the repair frees
  // what is left.
  TScopeGuard undoBlobs([&] {
    if (blobs) blobs->UndoWriteBack(blobState);
  });
  if (blobs) blobs->WriteBack(rec, fileImage);
  // Once a record is allocated the BLOB chains belong to it, so the guard is dismissed.
  n = AllocateRecord(cursor, buffer);
  undoBlobs.Dismiss();
  std::memcpy(buffer->Data(), fileImage.data(), size);
  buffer->Dirty = true;
  ReleaseBuffer(buffer);
  // As in ReadRecord, the caller's image receives the new record number in its free-link field.
  PutI32(rec, rl::kFreeLink, static_cast<int32_t>(n));
  IncRecordCount();
  // The counters follow the values this insert gave out, so that counting
  // goes on after the wrap from 2147483647 to 1; values the caller brought
  // only move a counter up.
  if (autoInc.Any) {
    // For example, LastAutoInc 5, given 6 and brought 9: the counter becomes 9.
    int32_t counter = autoInc.Given ? autoInc.LastGiven : header_.LastAutoInc();
    if (autoInc.Brought) counter = std::max(counter, autoInc.LargestBrought);
    SetLastAutoInc(counter);
  }
  lastInsertAutoInc_ = autoInc.Any ? autoInc.Largest : 0;
  const int32_t recordID = GetI32(rec, rl::kRecordID);
  // A kept ID only ever moves LastRecordID up.
  SetLastRecordID(options.KeepRecordID ? std::max(header_.LastRecordID(), recordID) : recordID);
  if (maintenance) maintenance->InsertKeys(fileImage, n);
  return n;
}

// The record is re-read and its stored hash compared with the caller's, so a record that another
// writer changed or deleted is refused; status and record ID are taken from the current copy.
void TDataFile::UpdateRecord(TBufferCursor* cursor, uint32_t recordNo,
                             std::span<const uint8_t> readImage, std::span<uint8_t> newImage,
                             TRecordMaintenance* maintenance, TBlobBufferList* blobs) {
  const size_t size = RecordSize();
  if (readImage.size() < size || newImage.size() < size) RaiseCorrupt();
  if (recordNo < 1 || recordNo > BufferCount()) RaiseCode(ZEPRIM_KEYORRECDELETED);
  std::vector<uint8_t> current(size);
  TBuffer* fresh = FetchRecordRetrying(cursor, recordNo);
  std::memcpy(current.data(), fresh->Data(), size);
  ReleaseBuffer(fresh);
  if (current[rl::kStatus] == rl::kStatusDeleted ||
      std::memcmp(current.data() + rl::kRecordHash, readImage.data() + rl::kRecordHash, 16) != 0)
    RaiseCode(ZEPRIM_KEYORRECDELETED);
  std::span<uint8_t> rec = newImage.first(size);
  rec[rl::kStatus] = current[rl::kStatus];
  PutI32(rec, rl::kFreeLink, 0);
  std::memcpy(rec.data() + rl::kRecordID, current.data() + rl::kRecordID, 4);
  StampRecordHash(rec);
  if (maintenance) maintenance->CheckUniqueKeys(rec, current);
  std::vector<uint8_t> fileImage(rec.begin(), rec.end());
  if (blobs) blobs->WriteBack(rec, fileImage);
  // Fetched again because the first copy was released during key checks and BLOB writes, and may
  // have left the cache since.
  TBuffer* buffer = FetchRecordRetrying(cursor, recordNo);
  std::memcpy(buffer->Data(), fileImage.data(), size);
  buffer->Dirty = true;
  ReleaseBuffer(buffer);
  PutI32(rec, rl::kFreeLink, static_cast<int32_t>(recordNo));
  if (maintenance) maintenance->ReplaceKeys(current, fileImage, recordNo);
}

void TDataFile::DeleteRecord(TBufferCursor* cursor, uint32_t recordNo,
                             std::span<const uint8_t> readImage, const TRecordWriteOptions& options,
                             TRecordMaintenance* maintenance, TBlobBufferList* blobs) {
  const size_t size = RecordSize();
  if (readImage.size() < size) RaiseCorrupt();
  if (recordNo < 1 || recordNo > BufferCount()) RaiseCode(ZEPRIM_KEYORRECDELETED);
  std::vector<uint8_t> current(size);
  TBuffer* fresh = FetchRecordRetrying(cursor, recordNo);
  std::memcpy(current.data(), fresh->Data(), size);
  ReleaseBuffer(fresh);
  if (current[rl::kStatus] == rl::kStatusDeleted ||
      std::memcmp(current.data() + rl::kRecordHash, readImage.data() + rl::kRecordHash, 16) != 0)
    RaiseCode(ZEPRIM_KEYORRECDELETED);
  // Keys go first, then the count and the BLOB chains; the record itself is freed last.
  if (maintenance) maintenance->DeleteKeys(current, recordNo);
  DecRecordCount();
  if (blobs) blobs->DeleteRecordBlobs(current);
  TBuffer* buffer = FetchRecordRetrying(cursor, recordNo);
  if (blobs) {
    // The chains are free now: a reference left behind in the deleted
    // record would point at blocks that other records reuse, and a later
    // verification would rightly report it. The field becomes null, as a
    // repair would make it; the record hash leaves BLOB fields out.
    for (const TFieldDescriptor& f : Fields()) {
      if (!f.IsBlob() || f.Calculated()) continue;
      if (f.Offset() + 1u + blob_reference::kSize > size) RaiseCorrupt();
      std::memset(buffer->Data() + f.Offset(), 0, 1 + blob_reference::kSize);
    }
  }
  FreeRecord(buffer, options.CopyMode);
  ReleaseBuffer(buffer);
}

// ---------------------------------------------------------------- locks

bool TDataFile::LockRecord(uint32_t n, bool lock) {
  // Record n locks the single byte at RecordLockBase minus n; with base B, record 3 locks B-3.
  return LockRegion(lock, 1, static_cast<int64_t>(GetEngine().RecordLockBase() - n));
}

// Covers B-MaxRecords up to B-1, every byte LockRecord can use for records 1 to MaxRecords.
bool TDataFile::LockAllRecords(bool lock) {
  TDataEngine& engine = GetEngine();
  return LockRegion(lock, engine.MaxRecords(),
                    static_cast<int64_t>(engine.RecordLockBase() - engine.MaxRecords()));
}

bool TDataFile::LockNumbered(uint32_t k, bool lock) {
  // Slots outside 1 to 1024 are refused without any lock call.
  if (k < 1 || k > kMaxNumberedLocks) return false;
  return LockRegion(lock, 1, static_cast<int64_t>(GetEngine().SemaphoreBase() - k));
}

}  // namespace zeprim
