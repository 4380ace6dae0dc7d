// The verification and repair pass's insides, shared by the files that
// hold its steps (table_repair.cpp: headers, the record pass and the
// counters; table_repair_rebuild.cpp: the structure check and the index
// rebuild). Nothing outside engine/repair includes this; callers use
// table_repair.h. One pass object per run, on the caller's thread.
#pragma once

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
#include "engine/repair/table_repair.h"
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

namespace zeprim::repair_detail {

namespace rl = record_layout;
namespace br = blob_reference;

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
inline bool NotTheRecordsFault(const std::exception& e) {
  if (dynamic_cast<const std::bad_alloc*>(&e) != nullptr) return true;
  const auto* engine = dynamic_cast<const EZEPRIMEngineError*>(&e);
  return engine != nullptr && engine->OSCode != 0 &&
         (engine->EngineCode == ZEPRIM_READERR || engine->EngineCode == ZEPRIM_WRITEERR);
}

// Under the engine's format lock: another thread may have switched the
// process's regional format to its table's locale for a moment.
inline std::string NowText() {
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

}  // namespace zeprim::repair_detail
