#include "engine/repair/table_repair.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "engine/base/base_file.h"
#include "engine/base/data_engine.h"
#include "engine/core/data_cursor.h"
#include "engine/core/data_directory.h"
#include "engine/core/data_session.h"
#include "engine/errors/engine_error.h"
#include "engine/repair/blob_repair.h"
#include "engine/repair/data_header_repair.h"
#include "engine/repair/identifier_set.h"
#include "engine/repair/index_bulk_rebuild.h"
#include "engine/repair/index_header_repair.h"
#include "engine/repair/index_structure_check.h"
#include "engine/repair/key_gathering.h"
#include "engine/repair/record_runs.h"
#include "engine/repair/repair_report.h"
#include "engine/repair/sorted_index_check.h"
#include "engine/storage/blob_file.h"
#include "engine/storage/data_file.h"
#include "engine/storage/index_file.h"
#include "engine/storage/index_maintenance.h"
#include "platform/date_time.h"
#include "platform/text_convert.h"
#include "support/byte_order.h"
#include "support/field_types.h"
#include "support/file_names.h"
#include "support/locale_string_list.h"
#include "support/md5.h"
#include "support/scope_guard.h"

namespace zeprim {

namespace rl = record_layout;
namespace br = blob_reference;

namespace {

constexpr size_t kBlobFieldBytes = 1 + br::kSize;  // null flag and reference
// Memory for index pages while the indexes are rebuilt, counted as the
// engine counts its caches (a page's data and its bookkeeping; the memory
// form of compressed pages takes about as much again).
constexpr int32_t kRebuildCacheBytes = 64 << 20;
constexpr uint32_t kPageOverhead = 56;

// Failures that are no fault of the record being handled end the pass
// instead of being reported for the record: running out of memory, and a
// read or write that the system failed. A pass that went on would decide
// without the record and write those decisions (count it out of the
// header, leave its memo's blocks unstamped, leave it out of the trees);
// an upgrade puts the earlier table back instead. A read cut short by the
// file's end (a damaged table) carries no system error and stays the
// record's.
bool NotTheRecordsFault(const std::exception& e) {
  if (dynamic_cast<const std::bad_alloc*>(&e) != nullptr) return true;
  const auto* engine = dynamic_cast<const EZEPRIMEngineError*>(&e);
  return engine != nullptr && engine->OSCode != 0 &&
         (engine->EngineCode == ZEPRIM_READERR || engine->EngineCode == ZEPRIM_WRITEERR);
}

// Under the engine's format lock: another thread may have switched the
// process's regional format to its table's locale for a moment.
std::string NowText() {
  std::lock_guard<std::recursive_mutex> guard(GetEngine().FormatLock());
  return DateTimeToStr(Now());
}

// A record of the data file pinned for the duration of a step.
class TRecordPin {
 public:
  TRecordPin(TDataFile& data, TBufferCursor* cursor, uint32_t n, bool readAhead)
      : data_(data), buffer_(PinRecord(data, cursor, n, readAhead)) {}
  ~TRecordPin() {
    if (buffer_ != nullptr) data_.ReleaseBuffer(buffer_);
  }
  TRecordPin(const TRecordPin&) = delete;
  TRecordPin& operator=(const TRecordPin&) = delete;
  TBuffer* operator->() const { return buffer_; }
  TBuffer& operator*() const { return *buffer_; }

 private:
  TDataFile& data_;
  TBuffer* buffer_ = nullptr;
};

class TTableRepair {
 public:
  TTableRepair(TDataCursor& cursor, bool verifyOnly, bool stampBlobIds, bool forceIndexRebuild)
      : cursor_(cursor),
        session_(cursor.Session()),
        report_(cursor, verifyOnly,
                TSteppedProgress::StepPercent(session_ != nullptr ? session_->ProgressSteps : 20)),
        stampBlobIds_(stampBlobIds),
        force_(forceIndexRebuild) {}

  bool Run();

 private:
  bool Repairing() const { return report_.Repairing(); }
  std::string Ids(uint32_t n, int32_t id) const {
    return "physical record # " + std::to_string(n) + " (logical record ID of " +
           std::to_string(id) + ")";
  }
  void Steps();
  void OpenBlobFileIfNeeded();
  void LoadTextIndexSettings();
  void RecordPass();
  // The highest identifier stored in any record (and the header's), read
  // by a pass of its own when the first invalid identifier needs it.
  int32_t HighestStoredID();
  // Hands the checked record to the rebuild's gathering (checked: its
  // check ended without an error); a record it cannot take ends the
  // gathering, and the rebuild reads the records again.
  void GatherForRebuild(uint32_t n, bool checked, const std::vector<uint8_t>& image);
  TBulkRebuildSource BulkSource() const;
  // digest: the hash of the stored record as the pass reader worked it
  // out (null for a deleted record, which is not hashed); the identifier
  // check leaves the hashed part as stored.
  void CheckRecord(uint32_t n, const uint8_t* stored, const TDigest* digest, int32_t& id,
                   std::vector<uint8_t>& image);
  void CheckRecordIdentifier(uint32_t n, std::vector<uint8_t>& image, int32_t& id);
  void CheckBlobFields(uint32_t n, std::vector<uint8_t>& image, int32_t id, bool deleted);
  // Sets every value that does not decode as its type to null, with a
  // finding each; true when the image changed.
  bool CheckFieldValues(uint32_t n, std::vector<uint8_t>& image);
  bool RecordIndexed(uint32_t n, const std::vector<uint8_t>& image);
  bool RecordWordsIndexed(uint32_t n, const std::vector<uint8_t>& image);
  std::optional<std::string> FieldText(const TFieldDescriptor& f,
                                       const std::vector<uint8_t>& image);
  void StructureCheck();
  void Rebuild();
  void RebuildRecord(uint32_t n);
  std::unique_ptr<TIndexBulkRebuild> PrepareBulkRebuild(const std::string& step);
  void LoadBulkRebuild(TIndexBulkRebuild& bulk, const std::string& step);
  std::string SpillFolder() const;
  // A sort that could not spill: one line saying why and what is done
  // instead. It is no finding: the table is not at fault.
  void NoSpillLine(const std::string& why, bool rebuild);
  // The sorted check could not spill: the keys it holds are looked up
  // now, and the pass looks the later records' keys up itself.
  void LookUpWithoutSort();
  // Ends the forced rebuild's gathering in the record pass, keeping why
  // when its spill file failed.
  void DropGathering();
  // The indexes after the record pass gathered their keys: the sorted
  // comparison, else the lookups.
  void FinishSortedCheck();
  void RejectRecord(uint32_t n);
  void DeleteRejectedRecord(TBuffer& buffer, std::vector<uint8_t>& image);
  void CounterChecks();
  // The BLOB fields of a record copy zeroed, as they are hashed: BLOB
  // references change without the record changing. Taken from the
  // definitions, so a damaged BLOB count in the header does not make every
  // hash look wrong. Called on the pass reader's threads.
  void BlankBlobFields(uint8_t* copy) const;
  // A field lies wholly inside the record image.
  bool Fits(const TFieldDescriptor& f, size_t width) const {
    return static_cast<size_t>(f.Offset()) + 1 + width <= recordSize_;
  }
  [[noreturn]] void RaiseDamagedRecord() const {
    RaiseTableError(ZEPRIM_FILECORRUPT, cursor_.Database()->GetErrorDatabaseName(),
                    cursor_.TableName());
  }

  TDataCursor& cursor_;
  TDataSession* session_;
  TRepairReport report_;
  bool stampBlobIds_;
  bool force_;
  bool resultFalse_ = false;

  TDataFile* data_ = nullptr;
  TIndexFile* index_ = nullptr;
  TBlobFile* blobs_ = nullptr;  // null without BLOB fields
  std::unique_ptr<TIndexMaintenance> maintenance_;
  TDataFileFacts facts_;
  uint32_t blockCount_ = 0;
  TClaimedBlocks claimedBlocks_;  // blocks kept by the chains checked so far
  bool indexesUsable_ = false;
  std::optional<TTextIndexSettings> textSettings_;
  // While set, the record pass hands the keys to it instead of looking
  // each one up.
  std::unique_ptr<TSortedIndexCheck> sortedCheck_;
  // The sorted check's walk already found every tree's structure sound.
  bool structureSound_ = false;
  // While set, the record pass gathers the keys of a forced rebuild, so
  // that it need not read the records again.
  std::unique_ptr<TIndexBulkRebuild> gathered_;
  // Why the gathering's sort could not spill (the rebuild goes key by key).
  std::string noSpill_;
  // The rebuild's keys came from the record pass: its phase counts trees.
  bool keysFromPass_ = false;

  uint32_t physical_ = 0;
  // Read-ahead only where the header's record count matches the file:
  // otherwise it would read past the end.
  bool readAhead_ = true;
  size_t recordSize_ = 0;
  std::vector<const TFieldDescriptor*> blobFields_;
  std::vector<const TFieldDescriptor*> autoIncFields_;
  // Fields of the types whose stored bytes may not decode (DECIMAL, DATE,
  // TIME, TIMESTAMP, BOOLEAN).
  std::vector<const TFieldDescriptor*> checkedValueFields_;

  // Working state of the record pass.
  TIdentifierSet ids_;
  int32_t idCounter_ = 0;
  std::optional<int32_t> highestStoredID_;
  std::vector<uint8_t> original_;  // the record as stored, while it is checked
  int32_t highestID_ = 0;
  int32_t highestAutoInc_ = 0;
  uint32_t active_ = 0;
};

bool TTableRepair::Run() {
  // 3. The table opens through the shared table without its header checks.
  cursor_.RepairMode = true;
  TScopeGuard leaveRepairMode([&] { cursor_.RepairMode = false; });
  // What the pass did reaches the caller also when it fails part-way.
  TScopeGuard outcome([&] { report_.AddTo(cursor_.Outcome); });
  cursor_.OpenCursor();
  // 14. The cursor closes on every path; the first failure is the one
  // passed on.
  TScopeGuard close([&] { cursor_.CloseCursor(true); });
  Steps();
  // A close that fails after the steps leaves the cursor in repair mode.
  leaveRepairMode.Dismiss();
  close.Run();
  cursor_.RepairMode = false;
  return report_.Findings() == 0 && !resultFalse_;
}

void TTableRepair::Steps() {
  const std::string table = cursor_.TableName();
  data_ = &cursor_.DataFile();
  index_ = &cursor_.IndexFile();
  // 4.
  report_.Line((report_.VerifyOnly() ? "Verification of table " : "Repair of table ") + table +
               " started at " + NowText());
  // 5.
  const std::string headers = report_.Step("headers");
  report_.Progress(headers, 0);
  // 6. The header checks, data file first.
  const bool dataValid = CheckDataFileHeader(report_, facts_);
  const bool indexValid = CheckIndexFileHeader(report_);
  OpenBlobFileIfNeeded();
  bool blobValid = true;
  if (blobs_ != nullptr) blobValid = CheckBlobFileHeader(report_, blockCount_);
  (void)dataValid;
  (void)blobValid;
  indexesUsable_ = indexValid;
  // 7.
  LoadTextIndexSettings();
  // 8.
  report_.Progress(headers, 100);

  maintenance_ = std::make_unique<TIndexMaintenance>(*data_, *index_, &cursor_, blobs_);
  // Words are split by the settings read at step 7 (or the defaults that
  // replace a damaged chain), also while the chain is still to be written.
  maintenance_->TextIndex().UseSettings(textSettings_.value_or(TTextIndexSettings::Defaults()));
  // 9. - 12.
  RecordPass();
  // The free blocks, now that the values have claimed theirs.
  if (blobs_ != nullptr) CheckFreeBlockChain(report_, blockCount_, claimedBlocks_);
  if (indexesUsable_) StructureCheck();
  if (force_ || !indexesUsable_) Rebuild();
  CounterChecks();
  // 13.
  report_.Line((report_.VerifyOnly() ? "Verification of table " : "Repair of table ") + table +
               " completed at " + NowText());
}

void TTableRepair::OpenBlobFileIfNeeded() {
  for (const TFieldDescriptor& f : data_->Fields()) {
    if (f.IsBlob() && !f.Calculated()) blobFields_.push_back(&f);
    if (f.DataType() == kFieldTypeInteger && f.SubType() == kSubTypeAutoInc && !f.Calculated())
      autoIncFields_.push_back(&f);
    if (!f.Calculated() && HasDecodeRule(f.DataType()) &&
        f.PhysicalSize() >= FieldValueWidth(f.DataType(), f.SubType(), 0))
      checkedValueFields_.push_back(&f);
  }
  if (blobFields_.empty()) return;
  TBlobFile& blobs = cursor_.BlobFile();
  // A table whose header lost its BLOB field count was opened without its
  // BLOB file; the definitions say it has one.
  if (!blobs.Active) blobs.Open();
  blobs_ = &blobs;
}

void TTableRepair::LoadTextIndexSettings() {
  try {
    textSettings_ = cursor_.TextIndexSettings();
  } catch (const EZEPRIMEngineError&) {
    report_.Finding("Invalid or corrupt text indexing parameters in index");
    indexesUsable_ = false;
    textSettings_ = TTextIndexSettings::Defaults();
    // The defaults take the damaged chain's place when the cursor closes;
    // the rebuild that follows has emptied the index file by then.
    if (Repairing()) cursor_.SetTextIndexSettings(*textSettings_);
  }
}

// ---------------------------------------------------------------- record pass

void TTableRepair::BlankBlobFields(uint8_t* copy) const {
  for (const TFieldDescriptor* f : blobFields_) {
    if (Fits(*f, br::kSize)) std::memset(copy + f->Offset(), 0, kBlobFieldBytes);
  }
}

void TTableRepair::RecordPass() {
  recordSize_ = data_->RecordSize();
  physical_ = data_->BufferCount();
  // Verification reads only records the file holds.
  if (report_.VerifyOnly()) physical_ = std::min(physical_, facts_.WholeRecords);
  // A record size too small for a record header leaves nothing to read.
  if (recordSize_ <= rl::kFirstField) physical_ = 0;
  readAhead_ = physical_ == data_->BufferCount() && recordSize_ == facts_.ComputedRecordSize;
  TSequentialRuns blobRuns(blobs_);

  idCounter_ = data_->LastRecordID();
  ids_.Reset(
      std::min<int64_t>(std::max<int64_t>(idCounter_, physical_), 8 * int64_t{physical_} + 65536));

  if (force_ && Repairing() && BulkIndexRebuild()) {
    gathered_ = std::make_unique<TIndexBulkRebuild>(BulkSource());
    if (!gathered_->Begin()) gathered_.reset();
  }
  if (indexesUsable_ && !force_ && SortedIndexCheck()) {
    sortedCheck_ = std::make_unique<TSortedIndexCheck>(
        *index_, *maintenance_, &cursor_, SpillFolder(), cursor_.Database()->IsMemory());
    sortedCheck_->TempFileCallback = cursor_.TempFileCallback;
    if (!sortedCheck_->Start()) sortedCheck_.reset();
  }
  const std::string step = report_.Step("record, index, and BLOB data");
  report_.PhaseStart();
  TRecordRuns runs(*data_, &cursor_, physical_, readAhead_);
  TDigestedRecords records(runs, physical_, recordSize_, rl::kFirstField,
                           [this](uint8_t* copy) { BlankBlobFields(copy); });
  // Without a text index the keys are built and sorted on another thread
  // while the pass goes on.
  std::unique_ptr<TKeyGathering> keys;
  if (gathered_ && !gathered_->TextIndexActive())
    keys = std::make_unique<TKeyGathering>(*gathered_, recordSize_);
  std::vector<uint8_t> image;
  for (uint32_t n = 1; n <= physical_; ++n) {
    int32_t id = 0;
    bool checked = false;
    try {
      const TDigest* digest = nullptr;
      const uint8_t* stored = records.Get(n, digest);
      const uint32_t before = report_.Findings();
      CheckRecord(n, stored, digest, id, image);
      if (report_.Findings() != before) report_.CountMended();
      checked = true;
    } catch (const std::exception& e) {
      if (NotTheRecordsFault(e)) throw;
      report_.Finding(std::string("Unexpected error '") + e.what() + "' during " +
                          (report_.VerifyOnly() ? "verification" : "repair") + " for " +
                          Ids(n, id) + ", continuing with " +
                          (report_.VerifyOnly() ? "verification" : "repair"),
                      "");
    }
    // Outside the record's own handling: a spill file that cannot be had
    // only changes how the keys are checked or rebuilt.
    if (keys) {
      if (!checked || keys->Abandoned()) {
        keys.reset();
        DropGathering();
      } else if (image[rl::kStatus] != rl::kStatusDeleted) {
        keys->Add(n, image.data());
      }
    } else if (gathered_) {
      GatherForRebuild(n, checked, image);
    }
    if (sortedCheck_) {
      if (!indexesUsable_)
        sortedCheck_.reset();
      else if (!sortedCheck_->RecordDone())
        LookUpWithoutSort();
    }
    report_.PhaseItem(step, n, physical_);
  }
  // The gathering uses the rebuild until it is destroyed: it goes first.
  if (keys && !keys->Finish()) {
    keys.reset();
    DropGathering();
  }
  keys.reset();
  FinishSortedCheck();
  report_.PhaseEnd(step);
}

int32_t TTableRepair::HighestStoredID() {
  if (highestStoredID_) return *highestStoredID_;
  // Renumbering leaves every record met so far with the identifier it had
  // (the first invalid one is what asks), so the stored ones are read.
  int32_t highest = data_->LastRecordID();
  TRecordRuns records(*data_, &cursor_, physical_, readAhead_);
  for (uint32_t n = 1; n <= physical_; ++n) {
    try {
      highest = std::max(highest, GetI32({records.Get(n), recordSize_}, rl::kRecordID));
    } catch (const EZEPRIMEngineError& e) {
      if (NotTheRecordsFault(e)) throw;
      // The record pass reports the record.
    }
  }
  highestStoredID_ = highest;
  return highest;
}

void TTableRepair::GatherForRebuild(uint32_t n, bool checked, const std::vector<uint8_t>& image) {
  if (!checked) {
    gathered_.reset();
    return;
  }
  try {
    gathered_->Gather(n, image.data());
    if (n == physical_) gathered_->FlushBatch();
  } catch (const std::exception&) {
    gathered_.reset();
    return;
  }
  // After every record: a text index's words come a record at a time.
  if (!gathered_->Spill()) DropGathering();
}

void TTableRepair::DropGathering() {
  if (gathered_ && !gathered_->SpillFailure().empty()) noSpill_ = gathered_->SpillFailure();
  gathered_.reset();
}

void TTableRepair::NoSpillLine(const std::string& why, bool rebuild) {
  report_.Line(
      "Index keys could not be sorted in a temporary file (" + why + "), " +
      (rebuild ? "rebuilding indexes key by key" : "checking index keys record by record"));
}

void TTableRepair::LookUpWithoutSort() {
  NoSpillLine(sortedCheck_->SpillFailure(), false);
  if (!sortedCheck_->FindEveryKey()) indexesUsable_ = false;
  sortedCheck_.reset();
}

TBulkRebuildSource TTableRepair::BulkSource() const {
  TBulkRebuildSource source;
  source.Data = data_;
  source.Index = index_;
  source.Maintenance = maintenance_.get();
  source.Blobs = blobs_;
  source.Cursor = &cursor_;
  source.Physical = physical_;
  source.ReadAhead = readAhead_;
  source.RecordSize = recordSize_;
  source.InMemory = cursor_.Database()->IsMemory();
  source.TempFolder = SpillFolder();
  source.TempFileCallback = cursor_.TempFileCallback;
  return source;
}

void TTableRepair::FinishSortedCheck() {
  if (!sortedCheck_) return;
  if (indexesUsable_) {
    if (sortedCheck_->TreesMatch())
      structureSound_ = sortedCheck_->StructureSound(active_);
    else if (!sortedCheck_->FindEveryKey())
      indexesUsable_ = false;
  }
  sortedCheck_.reset();
}

void TTableRepair::CheckRecordIdentifier(uint32_t n, std::vector<uint8_t>& image, int32_t& id) {
  id = GetI32(image, rl::kRecordID);
  if (id == 0 || ids_.Contains(id)) {
    const std::string text = "Record ID " + std::to_string(id) + " for physical record # " +
                             std::to_string(n) + " is invalid";
    report_.Finding(text);
    // Renumbered identifiers start above every identifier stored anywhere,
    // so a renumbered record never takes one that another record holds.
    idCounter_ = NextID(std::max(idCounter_, HighestStoredID()));
    if (Repairing()) data_->SetLastRecordID(idCounter_);
    // In verification the new identifier lives for the rest of the pass only.
    id = idCounter_;
    PutI32(image, rl::kRecordID, id);
  }
  ids_.Insert(id);
  highestID_ = std::max(highestID_, id);
}

void TTableRepair::CheckRecord(uint32_t n, const uint8_t* stored, const TDigest* digest,
                               int32_t& id, std::vector<uint8_t>& image) {
  image.assign(stored, stored + recordSize_);
  original_.assign(stored, stored + recordSize_);
  id = GetI32(image, rl::kRecordID);
  // 1.
  CheckRecordIdentifier(n, image, id);
  const bool deleted = image[rl::kStatus] == rl::kStatusDeleted;
  if (deleted) {
    // 2. The chain of deleted records is built again, last met first.
    if (Repairing()) {
      int32_t head = data_->FirstFreeRecord();
      if (head < 0 || static_cast<uint32_t>(head) > physical_) head = 0;
      PutI32(image, rl::kFreeLink, head);
      data_->SetFirstFreeRecord(static_cast<int32_t>(n));
    }
    CheckBlobFields(n, image, id, true);
  } else {
    // 3.1
    // The pass reader hashes every record not stored as deleted.
    const TDigest& hash = *digest;
    if (std::memcmp(hash.data(), image.data() + rl::kRecordHash, hash.size()) != 0) {
      report_.Finding("Checksum for " + Ids(n, id) +
                      " is invalid and the data is most likely corrupted");
      std::memcpy(image.data() + rl::kRecordHash, hash.data(), hash.size());
    }
    // A value that does not decode as its type (a damaged DECIMAL, a date
    // or time out of range, a boolean other than 0 and 1) becomes null:
    // every reader of the table, its keys included, can then take it.
    if (CheckFieldValues(n, image)) {
      std::vector<uint8_t> copy(image);
      BlankBlobFields(copy.data());
      const TDigest rehashed =
          DigestBuffer(copy.data() + rl::kFirstField, recordSize_ - rl::kFirstField);
      std::memcpy(image.data() + rl::kRecordHash, rehashed.data(), rehashed.size());
    }
    // 3.2
    ++active_;
    // 3.3
    if (indexesUsable_ && !force_ && !RecordIndexed(n, image)) indexesUsable_ = false;
    // 3.4
    for (const TFieldDescriptor* f : autoIncFields_) {
      if (!Fits(*f, 4)) RaiseDamagedRecord();
      const int32_t v = GetI32(image, f->Offset() + 1u);
      if (v != 0) highestAutoInc_ = std::max(highestAutoInc_, v);
    }
    // 3.5
    CheckBlobFields(n, image, id, false);
    // 3.6
    if (indexesUsable_ && !force_ && !RecordWordsIndexed(n, image)) indexesUsable_ = false;
  }
  // 5. Written back when changed (never in verification).
  if (Repairing() && image != original_) {
    TRecordPin record(*data_, &cursor_, n, false);
    std::memcpy(record->Data(), image.data(), recordSize_);
    record->Dirty = true;
  }
}

bool TTableRepair::CheckFieldValues(uint32_t n, std::vector<uint8_t>& image) {
  bool changed = false;
  for (const TFieldDescriptor* f : checkedValueFields_) {
    const size_t width = f->PhysicalSize();
    if (!Fits(*f, width)) RaiseDamagedRecord();
    const size_t off = f->Offset();
    if (image[off] == 0) continue;
    if (IsDecodableFieldValue(f->DataType(),
                              std::span<const uint8_t>(image).subspan(off + 1, width)))
      continue;
    report_.Finding(
        "Invalid field value for field " + f->Name() + " in physical record # " + std::to_string(n),
        ", error fixed and field set to null");
    std::memset(image.data() + off, 0, width + 1);
    changed = true;
  }
  return changed;
}

void TTableRepair::CheckBlobFields(uint32_t n, std::vector<uint8_t>& image, int32_t id,
                                   bool deleted) {
  if (blobs_ == nullptr) return;
  for (const TFieldDescriptor* f : blobFields_) {
    if (!Fits(*f, br::kSize)) RaiseDamagedRecord();
    const size_t off = f->Offset();
    auto makeNull = [&]() { std::memset(image.data() + off, 0, kBlobFieldBytes); };
    int32_t first = GetI32(image, off + 1 + br::kFirstBlock);
    if (first == 0) continue;
    if (deleted || image[off] == 0 || first < 0 || static_cast<uint32_t>(first) > blockCount_) {
      // A deleted record, or a null field, holds no value; a reference
      // outside the file leads nowhere.
      report_.Finding("Invalid BLOB offset into BLOB file for " + Ids(n, id));
      makeNull();
      continue;
    }
    TBlobChainOwner owner;
    owner.RecordNo = n;
    owner.RecordID = id;
    owner.BlobID = GetI32(image, off + 1 + br::kBlobID);
    CheckBlobChain(report_, first, stampBlobIds_, owner, blockCount_, claimedBlocks_);
    if (first == 0) {
      makeNull();
    } else {
      PutI32(image, off + 1 + br::kFirstBlock, first);
    }
  }
}

bool TTableRepair::RecordIndexed(uint32_t n, const std::vector<uint8_t>& image) {
  try {
    std::vector<uint8_t> key;
    for (size_t slot = 0; slot < maintenance_->IndexCount(); ++slot) {
      const TIndexKeys& keys = maintenance_->Keys(slot);
      key.assign(keys.KeyLength(), 0);
      keys.BuildKey(image, key);
      if (sortedCheck_)
        sortedCheck_->Add(slot, key.data(), n);
      else if (!maintenance_->Tree(slot).FindKeyOfRecord(key.data(), n))
        return false;
    }
    return true;
  } catch (const EZEPRIMEngineError&) {
    return false;
  }
}

std::optional<std::string> TTableRepair::FieldText(const TFieldDescriptor& f,
                                                   const std::vector<uint8_t>& image) {
  const size_t off = f.Offset();
  if (f.DataType() == kFieldTypeString) {
    const size_t width = f.PhysicalSize();
    if (!Fits(f, width)) RaiseDamagedRecord();
    if (image[off] == 0) return std::nullopt;
    const uint8_t* v = image.data() + off + 1;
    const size_t length = static_cast<size_t>(std::find(v, v + width, 0) - v);
    return std::string(reinterpret_cast<const char*>(v), length);
  }
  if (f.DataType() != kFieldTypeBlob || f.SubType() != kSubTypeMemo || blobs_ == nullptr)
    return std::nullopt;
  if (!Fits(f, br::kSize)) RaiseDamagedRecord();
  const int32_t first = GetI32(image, off + 1 + br::kFirstBlock);
  if (image[off] == 0 || first <= 0) return std::nullopt;
  std::vector<uint8_t> stored;
  if (blobs_->ReadChain(&cursor_, first, GetI32(image, off + 1 + br::kBlobID), stored) !=
      TBlobFile::TReadResult::rrOk)
    blobs_->RaiseCorrupt();
  if (f.Compression() != 0 && !stored.empty()) stored = GetEngine().Decompress(stored);
  return std::string(stored.begin(), stored.end());
}

bool TTableRepair::RecordWordsIndexed(uint32_t n, const std::vector<uint8_t>& image) {
  try {
    TTextIndex& text = maintenance_->TextIndex();
    if (!text.Active()) return true;
    const TIndexDefinition& d = index_->Definition(kTextIndexSlot);
    const TIndexKeys& keys = maintenance_->Keys(kTextIndexSlot);
    std::vector<uint8_t> key(kTextIndexKeyLength);
    const int32_t id = GetI32(image, rl::kRecordID);
    for (size_t i = 0; i < d.FieldCount() && i < kMaxIndexFields; ++i) {
      const uint16_t fieldNo = d.FieldNumber(i);
      const TFieldDescriptor* f = data_->FieldByNumber(fieldNo);
      if (f == nullptr || fieldNo >= kRecordHashFieldNo) return false;
      std::optional<std::string> value = FieldText(*f, image);
      if (!value) continue;
      const TLocaleStringList words = text.Words(fieldNo, std::move(*value));
      for (const std::string& word : words.Items()) {
        if (text.IsStopWord(word)) continue;
        keys.BuildTextKey(fieldNo, word, id, key);
        if (sortedCheck_)
          sortedCheck_->Add(kTextIndexSlot, key.data(), n);
        else if (!maintenance_->Tree(kTextIndexSlot).FindKeyOfRecord(key.data(), n))
          return false;
      }
    }
    return true;
  } catch (const EZEPRIMEngineError&) {
    return false;
  }
}

// ---------------------------------------------------------------- index structure

void TTableRepair::StructureCheck() {
  if (active_ == 0) return;
  const std::string step = report_.Step("index data");
  const size_t secondary = maintenance_->IndexCount() - 1;
  report_.PhaseStart();
  bool sound = structureSound_ || IndexStructureSound(*index_, &cursor_, 0, active_, physical_);
  for (size_t slot = 1; slot <= secondary && sound; ++slot) {
    sound = structureSound_ ||
            IndexStructureSound(*index_, &cursor_, static_cast<uint8_t>(slot), active_, physical_);
    report_.PhaseItem(step, static_cast<int64_t>(slot), static_cast<int64_t>(secondary));
  }
  report_.PhaseEnd(step);
  if (!sound) indexesUsable_ = false;
}

// ---------------------------------------------------------------- rebuild

void TTableRepair::Rebuild() {
  if (!force_) resultFalse_ = true;
  if (report_.VerifyOnly()) {
    report_.Line("Indexes do not match record data and are invalid");
    return;
  }
  if (!force_)
    report_.Line("Indexes do not match record data and are invalid, starting to fix indexes");
  const std::string step = force_ ? "Rebuilding indexes" : "Repairing indexes";
  report_.PhaseStart();
  // The sorted rebuild's keys are gathered and sorted while the index file
  // is still as it was: a failure up to here leaves it so.
  std::unique_ptr<TIndexBulkRebuild> bulk = PrepareBulkRebuild(step);
  // The settings read at the start go into a new chain: now, so that the
  // words are split by them, and again when the cursor closes.
  const TTextIndexSettings settings = textSettings_.value_or(TTextIndexSettings::Defaults());
  cursor_.SetTextIndexSettings(settings);
  index_->Empty();
  try {
    index_->WriteTextIndexSettings(&cursor_, settings);
    if (bulk) {
      // The sorted keys keep the key layouts they were built with (the
      // definitions do not change), and the words were split by the same
      // settings.
      LoadBulkRebuild(*bulk, step);
    } else {
      maintenance_->Reset();
      // Keys of secondary indexes arrive in record order, i.e. all over
      // their trees: a cache that holds the trees' working set saves
      // writing every dirty page back on each miss. Bounded, so memory does
      // not grow with the table; back to the everyday size once the trees
      // are built.
      index_->RaiseCacheLimit(
          CacheCapacityFor(kRebuildCacheBytes, INT32_MAX, index_->BufferDataSize(), kPageOverhead));
      report_.PhaseStart();
      for (uint32_t n = 1; n <= physical_; ++n) {
        RebuildRecord(n);
        report_.PhaseItem(step, n, physical_);
      }
      index_->ShrinkCache();
    }
  } catch (const std::exception&) {
    // The index file was emptied: the table opens, but its indexes are
    // incomplete until a repair rebuilds them.
    report_.Line(
        "Indexes could not be rebuilt and are incomplete; repair the table again to rebuild them");
    throw;
  }
  report_.PhaseEnd(step);
  if (!force_) report_.Line("Invalid indexes fixed");
}

void TTableRepair::RebuildRecord(uint32_t n) {
  int32_t id = 0;
  try {
    TRecordPin record(*data_, &cursor_, n, readAhead_);
    std::vector<uint8_t> image(record->Data(), record->Data() + recordSize_);
    if (image[rl::kStatus] == rl::kStatusDeleted) return;
    id = GetI32(image, rl::kRecordID);
    try {
      // Unique keys are checked before any key of the record goes in.
      maintenance_->CheckUniqueKeys(image, {});
      maintenance_->InsertKeys(image, n);
    } catch (const EZEPRIMEngineError& e) {
      if (e.EngineCode != ZEPRIM_KEYVIOL) throw;
      report_.Line("Error rebuilding index keys for " + Ids(n, id) +
                   ", error fixed but physical record deleted");
      report_.Count();
      DeleteRejectedRecord(*record, image);
    }
  } catch (const std::exception& e) {
    if (NotTheRecordsFault(e)) throw;
    report_.Line(std::string("Unexpected error '") + e.what() +
                 "' during rebuild of index keys for " + Ids(n, id) + ", continuing with repair");
    report_.Count();
  }
}

// The sorted rebuild with its keys gathered and sorted (and the records to
// reject found), before anything is written to the index file; null when
// the table needs the key-by-key rebuild: a record whose keys cannot be
// built, duplicates to reject while a text index is kept (a rejected
// record's freed memo would change the words of a later record sharing its
// chain), or a spill file that cannot be had (said in the log).
std::unique_ptr<TIndexBulkRebuild> TTableRepair::PrepareBulkRebuild(const std::string& step) {
  if (!BulkIndexRebuild()) return nullptr;
  if (!noSpill_.empty()) {
    NoSpillLine(noSpill_, true);
    return nullptr;
  }
  std::unique_ptr<TIndexBulkRebuild> bulk = std::move(gathered_);
  keysFromPass_ = bulk != nullptr;
  if (bulk) {
    // The keys are in hand: the phase is the sort and the trees, one step
    // each, so that its caption shows while the keys are sorted.
    report_.Progress(step, 0);
    bulk->Finish();
    report_.PhaseItem(step, 1, static_cast<int64_t>(bulk->TreeCount()) + 1);
  } else {
    bulk = std::make_unique<TIndexBulkRebuild>(BulkSource());
    if (!bulk->Collect([&](uint32_t n) { report_.PhaseItem(step, n, physical_); })) {
      if (!bulk->SpillFailure().empty()) NoSpillLine(bulk->SpillFailure(), true);
      return nullptr;
    }
  }
  if (!bulk->Rejected().empty() && bulk->TextIndexActive()) return nullptr;
  return bulk;
}

// The trees written from the sorted keys into the emptied index file.
void TTableRepair::LoadBulkRebuild(TIndexBulkRebuild& bulk, const std::string& step) {
  for (uint32_t n : bulk.Rejected()) RejectRecord(n);
  // The trees are written once from the file's start to its end: on their
  // way to the disk while the later ones are built, not all at the close.
  TBaseFile* indexFile = index_->BaseFile;
  if (indexFile != nullptr) indexFile->SetWriteBehind(kWriteBehindBytes);
  TScopeGuard writeBehindOff([&] {
    if (indexFile != nullptr) indexFile->SetWriteBehind(0);
  });
  if (keysFromPass_)
    bulk.Load([&](size_t done, size_t all) {
      report_.PhaseItem(step, static_cast<int64_t>(done) + 1, static_cast<int64_t>(all) + 1);
    });
  else
    bulk.Load();
}

// Where the sorts spill: the session's private folder when one is set,
// else the table's own folder, never the folder the process happened to be
// started from (for the in-memory database and CreateTempTablesInDatabase
// the engine's rules for temporary files). The file there has no name, and
// where there is no room for it the checks and the rebuild go key by key.
std::string TTableRepair::SpillFolder() const {
  TDataDirectory* db = cursor_.Database();
  const TDataEngine& engine = GetEngine();
  const bool privateSet = session_ != nullptr && session_->HasPrivateDir();
  if (db->IsMemory() || engine.CreateTempTablesInDatabase || privateSet)
    return engine.GetTempFolder(db->Path(), db->IsMemory(),
                                privateSet ? session_->GetPrivateDir() : std::string());
  const std::string folder = ExtractFilePath(data_->FileName);
  return folder.empty() ? IncludeTrailingSlash(db->Path()) : folder;
}

// A record whose unique key an earlier record holds, as RebuildRecord
// rejects it.
void TTableRepair::RejectRecord(uint32_t n) {
  int32_t id = 0;
  try {
    TRecordPin record(*data_, &cursor_, n, false);
    std::vector<uint8_t> image(record->Data(), record->Data() + recordSize_);
    id = GetI32(image, rl::kRecordID);
    report_.Line("Error rebuilding index keys for " + Ids(n, id) +
                 ", error fixed but physical record deleted");
    report_.Count();
    DeleteRejectedRecord(*record, image);
  } catch (const std::exception& e) {
    if (NotTheRecordsFault(e)) throw;
    report_.Line(std::string("Unexpected error '") + e.what() +
                 "' during rebuild of index keys for " + Ids(n, id) + ", continuing with repair");
    report_.Count();
  }
}

void TTableRepair::DeleteRejectedRecord(TBuffer& buffer, std::vector<uint8_t>& image) {
  report_.CountDeleted();
  // Its words first: a memo's words are read from its BLOB value.
  maintenance_->TextIndex().UnindexTextFields(image);
  if (blobs_ != nullptr) {
    for (const TFieldDescriptor* f : blobFields_) {
      const size_t off = f->Offset();
      const int32_t first = GetI32(image, off + 1 + br::kFirstBlock);
      if (first > 0)
        blobs_->DeleteChain(&cursor_, first, GetI32(image, off + 1 + br::kBlobID),
                            data_->IncLastBlobID());
      // A deleted record keeps no reference to the freed blocks.
      std::memset(image.data() + off, 0, kBlobFieldBytes);
    }
    std::memcpy(buffer.Data(), image.data(), recordSize_);
  }
  data_->FreeRecord(&buffer, false);
  if (active_ > 0) --active_;
}

// ---------------------------------------------------------------- counters

void TTableRepair::CounterChecks() {
  // 1. In verification the counter of the record pass stands for the
  // header's value; a repair has advanced the header's value itself.
  const int32_t lastID = report_.VerifyOnly() ? idCounter_ : data_->LastRecordID();
  if (lastID < highestID_) {
    report_.Finding("Invalid next available record ID of " + std::to_string(lastID));
    if (Repairing()) data_->SetLastRecordID(highestID_);
  }
  // 2.
  if (data_->LastAutoInc() < highestAutoInc_) {
    report_.Finding("Invalid next available auto-increment value of " +
                    std::to_string(data_->LastAutoInc()));
    if (Repairing()) data_->SetLastAutoInc(highestAutoInc_);
  }
  // 3.
  if (data_->RecordCount() != static_cast<int64_t>(active_)) {
    report_.Finding("Invalid total record count of " + std::to_string(data_->RecordCount()));
    if (Repairing()) data_->SetRecordCount(static_cast<int32_t>(active_));
  }
}

}  // namespace

bool RunTableRepair(TDataCursor& cursor, const TTableRepairOptions& options) {
  // ProgressWanted and LogWanted are for a server running the pass for a
  // remote session; this engine's sessions are local.
  TDataDirectory* db = cursor.Database();
  if (db == nullptr) RaiseEngineError(ZEPRIM_OSENOENT, cursor.TableName());
  // 1.
  auto fail = [&](uint16_t code) {
    RaiseTableError(code, db->GetErrorDatabaseName(), cursor.TableName());
  };
  if (db->InTransaction) db->Commit({.Flush = true, .Final = true});
  if (cursor.IsOpen()) fail(ZEPRIM_TABLEOPEN);
  if (!cursor.Exclusive) fail(ZEPRIM_NEEDEXCLACCESS);
  if (!options.VerifyOnly && cursor.ReadOnly) fail(ZEPRIM_OSEACCES);
  if (!options.AddToOutcome) cursor.Outcome.Clear();
  return TTableRepair(cursor, options.VerifyOnly, options.StampBlobIds, options.ForceIndexRebuild)
      .Run();
}

}  // namespace zeprim
