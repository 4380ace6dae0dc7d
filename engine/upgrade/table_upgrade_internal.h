// The table upgrade's working object, shared by the files that hold its
// steps: table_upgrade.cpp (the run, the password, the files opened and
// written), upgrade_data_file.cpp, upgrade_field_definitions.cpp,
// upgrade_records.cpp, upgrade_index_file.cpp, upgrade_blob_file.cpp and
// upgrade_swap.cpp. Internal to engine/upgrade.
#pragma once

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "engine/base/data_engine.h"
#include "engine/core/data_cursor.h"
#include "engine/core/data_directory.h"
#include "engine/core/data_session.h"
#include "engine/core/data_table.h"
#include "engine/errors/engine_error.h"
#include "engine/storage/blob_file_layout.h"
#include "engine/storage/data_file_layout.h"
#include "engine/storage/engine_file.h"
#include "engine/storage/folder_sync.h"
#include "engine/storage/index_file_layout.h"
#include "engine/storage/table_unit_writer.h"
#include "engine/upgrade/engine_file_source.h"
#include "engine/upgrade/legacy_blob_file.h"
#include "engine/upgrade/legacy_field_definition.h"
#include "engine/upgrade/legacy_format.h"
#include "engine/upgrade/legacy_index_header.h"
#include "engine/upgrade/legacy_record.h"
#include "engine/upgrade/legacy_table_header.h"
#include "engine/upgrade/upgrade_repair.h"
#include "platform/convert_error.h"
#include "platform/date_time.h"
#include "platform/text_convert.h"
#include "support/byte_order.h"
#include "support/data_password.h"
#include "support/field_text.h"
#include "support/field_types.h"
#include "support/file_names.h"
#include "support/md5.h"
#include "support/stepped_progress.h"

namespace zeprim::upgrade_detail {

constexpr const char* kCurrentRelease = "4.00";
constexpr uint32_t kTargetIndexPageSize = 4096;

// Moves `from` to `to`; remembers the move so that it can be undone.
struct TRename {
  std::string From;
  std::string To;
};

class TTableUpgrade {
 public:
  TTableUpgrade(TDataCursor& cursor, bool progressWanted, bool logWanted)
      : cursor_(cursor),
        engine_(GetEngine()),
        db_(cursor.Database()),
        session_(cursor.Session()),
        progressWanted_(progressWanted),
        logWanted_(logWanted),
        progress_(TSteppedProgress::StepPercent(session_ ? session_->ProgressSteps : 20)) {}

  void Run();

 private:
  [[noreturn]] void Fail(uint16_t code, const std::string& field = std::string()) const {
    RaiseTableError(code, db_->GetErrorDatabaseName(), table_, field);
  }
  std::string FileName(const std::string& extension) const {
    return engine_.BuildFileName(db_->Path() + table_, extension);
  }
  void Log(const std::string& line) { cursor_.Log(line); }
  void PhaseStart() { progress_.Restart(); }
  void PhaseItem(const std::string& step, int64_t i, int64_t n) {
    uint16_t pct = 0;
    if (progress_.Item(i, n, pct)) cursor_.Progress(step, pct);
  }
  void PhaseEnd(const std::string& step) {
    uint16_t pct = 0;
    if (progress_.Finish(pct)) cursor_.Progress(step, pct);
  }
  // Under the engine's format lock: another thread may have switched the
  // process's regional format to its table's locale for a moment.
  std::string NowText() const {
    std::lock_guard<std::recursive_mutex> guard(GetEngine().FormatLock());
    return DateTimeToStr(Now());
  }

  std::unique_ptr<TEngineFile> OpenSource(const std::string& name);
  std::unique_ptr<TEngineFile> CreateTarget(const std::string& extension, std::string& name);
  void FinishTarget(std::unique_ptr<TEngineFile>& file);
  void WriteAt(TEngineFile& file, int64_t offset, const void* data, size_t count);

  void FindPassword();
  void ConvertDataFile();
  void ConvertFieldDefinitions(TEngineFile& target);
  void ConvertRecords(TTableUnitWriter& target);
  // What each field's conversion does, worked out once for every record.
  void PlanRecordConversion();
  // One record (number r) converted into rec (the new record size); safe
  // from several threads at once. Fails with EConvertError for a decimal
  // value the money type cannot hold.
  void ConvertRecord(std::span<const uint8_t> old, uint32_t r, std::span<uint8_t> rec) const;
  // Puts the record hashes into count converted records that follow each
  // other from first (at most kHashGroup; saved: room for their BLOB
  // fields' areas while they are zeroed for the digests, made by
  // HashRoom, so that nothing is allocated here and nothing raises).
  static constexpr size_t kHashGroup = 64;
  void HashRecords(uint8_t* first, size_t count, std::vector<uint8_t>& saved) const noexcept;
  size_t HashRoom() const;
  void ConvertIndexFile();
  // Raises e again; an error about one of the new files names the table
  // instead (REQUIRES: called from a handler of e).
  [[noreturn]] void RaiseForTable(const EZEPRIMEngineError& e) const;
  void ConvertBlobFile();
  void PutInPlace();
  void UndoSwap();
  void DeleteTargets();

  TDataCursor& cursor_;
  TDataEngine& engine_;
  TDataDirectory* db_;
  TDataSession* session_;
  bool progressWanted_;
  bool logWanted_;
  TSteppedProgress progress_;
  std::string table_;
  TLegacySeedPair headerSeeds_{};
  TLegacySeedPair dataSeeds_{};

  std::unique_ptr<TEngineFile> source_;
  std::unique_ptr<TEngineFileSource> reader_;
  LegacyTableHeader header_;
  std::vector<LegacyFieldDefinition> fields_;
  std::vector<TFieldDescriptor> descriptors_;
  uint16_t newRecordSize_ = 0;
  TDataPassword* password_ = nullptr;
  // A field's conversion: bytes copied as they are (Width bytes from From
  // to At), an autoincrement value (after a new null flag), a BLOB
  // reference with a byte offset (before 3.00) or a decimal-coded number
  // (before 3.00).
  struct TFieldStep {
    enum TKind : uint8_t { kCopy, kAutoInc, kBlobOffset, kDecimalCode };
    TKind Kind = kCopy;
    size_t Field = 0;
    size_t From = 0;
    size_t At = 0;
    size_t Width = 0;
    uint32_t BlobOrdinal = 0;  // 1 for the first BLOB field, and so on
  };
  std::vector<TFieldStep> steps_;
  // Offset and width of each BLOB field's area in a new record.
  std::vector<std::pair<size_t, size_t>> blobAreas_;

  // Temporary targets written (empty when a phase has none).
  std::string dataTarget_, indexTarget_, blobTarget_;
  std::vector<TRename> done_;
  bool hadIndexFile_ = true;
};

}  // namespace zeprim::upgrade_detail
