#include "engine/repair/table_repair.h"

#include "engine/repair/table_repair_pass.h"

namespace zeprim {

namespace repair_detail {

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

}  // namespace repair_detail

using repair_detail::TTableRepair;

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
