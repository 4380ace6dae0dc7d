// The index side of the repair pass: the structure check of the trees and
// the rebuild of every index (sorted in bulk where it can, key by key where
// it cannot), with the records a unique key rejects deleted.
#include "engine/repair/table_repair_pass.h"

namespace zeprim::repair_detail {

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

}  // namespace zeprim::repair_detail
