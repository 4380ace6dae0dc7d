// The table upgrade: converts a closed table of an earlier table version
// (0 to 5) into the current version 6, in place.
//
// All three new files (data, index, BLOB) are written under temporary names
// first; only then are they put in place, data first, each by moving the
// earlier file to its upgrade backup name and the new file to the table's
// name. A failure before the swap leaves the earlier table exactly as it
// was and deletes the temporary targets; a failed swap undoes the renames
// already made. New files are flushed to disk before they are renamed and
// the folder is flushed after the renames.

#include "engine/upgrade/table_upgrade.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "engine/core/data_cursor.h"
#include "engine/core/data_directory.h"
#include "engine/base/data_engine.h"
#include "engine/core/data_session.h"
#include "engine/core/data_table.h"
#include "engine/errors/engine_error.h"
#include "engine/storage/blob_file_layout.h"
#include "engine/storage/data_file_layout.h"
#include "engine/storage/engine_file.h"
#include "engine/storage/folder_sync.h"
#include "engine/storage/index_file_layout.h"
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

namespace zeprim {

namespace {

constexpr const char* kCurrentRelease = "4.00";
constexpr uint32_t kTargetIndexPageSize = 4096;
constexpr uint8_t kTypeString = 1, kTypeDate = 2, kTypeBlob = 3, kTypeBoolean = 4,
                  kTypeSmallInt = 5, kTypeInteger = 6, kTypeFloat = 7, kTypeBcd = 8,
                  kTypeTime = 10, kTypeTimestamp = 11, kTypeWord = 12, kTypeLargeInt = 18;
constexpr uint8_t kTypeBytes = 9, kTypeAutoIncType = 15;
constexpr uint8_t kSubTypeWide = 32;
constexpr size_t kBcdPhysicalSize = 34;

// Reads an earlier file through an engine file. Records and blocks are
// read one after the other, so reads are served from a window of the file
// that is refilled in large pieces.
class TEngineFileSource : public TLegacySource {
 public:
  TEngineFileSource(TEngineFile& file, std::string database, std::string table)
      : file_(file), database_(std::move(database)), table_(std::move(table)) {}
  uint64_t Size() override {
    if (size_ < 0) size_ = file_.GetSize();
    return static_cast<uint64_t>(size_);
  }
  size_t ReadAt(uint64_t offset, std::span<uint8_t> dest) override {
    if (dest.size() >= kWindow) return ReadDirect(offset, dest);
    if (offset < windowAt_ || offset + dest.size() > windowAt_ + window_.size()) {
      window_.resize(kWindow);
      size_t n = ReadDirect(offset, window_);
      window_.resize(n);
      windowAt_ = offset;
    }
    size_t available = offset >= windowAt_ + window_.size()
                           ? 0
                           : static_cast<size_t>(windowAt_ + window_.size() - offset);
    size_t n = std::min(available, dest.size());
    if (n > 0) std::memcpy(dest.data(), window_.data() + (offset - windowAt_), n);
    return n;
  }
  std::string DatabaseName() const override { return database_; }
  std::string TableName() const override { return table_; }

 private:
  static constexpr size_t kWindow = 1 << 20;

  size_t ReadDirect(uint64_t offset, std::span<uint8_t> dest) {
    file_.Lock();
    try {
      file_.Seek(0, static_cast<int64_t>(offset));
      int64_t n = file_.Read(dest.data(), static_cast<int64_t>(dest.size()), true);
      file_.Unlock();
      return n < 0 ? 0 : static_cast<size_t>(n);
    } catch (...) {
      file_.Unlock();
      throw;
    }
  }

  TEngineFile& file_;
  std::string database_;
  std::string table_;
  int64_t size_ = -1;
  std::vector<uint8_t> window_;
  uint64_t windowAt_ = 0;
};

// Physical size of a current field's value, without the null flag.
uint16_t PhysicalSizeOf(uint8_t type, uint8_t subType, uint16_t declared) {
  switch (type) {
    case kTypeString:
      return static_cast<uint16_t>(subType == kSubTypeWide ? declared * 2 + 1 : declared + 1);
    case kTypeDate:
    case kTypeInteger:
    case kTypeTime:
      return 4;
    case kTypeBlob:
    case kTypeFloat:
    case kTypeTimestamp:
    case kTypeLargeInt:
      return 8;
    case kTypeBoolean:
    case kTypeSmallInt:
    case kTypeWord:
      return 2;
    case kTypeBcd:
      return kBcdPhysicalSize;
    default:
      return declared;
  }
}

bool IsWord(const std::string& text, const char* word) { return IsFieldWord(text, word); }

std::string DateForm(TDateTime value) {
  int32_t day = 0, msec = 0;
  SplitDateTime(value, day, msec);
  return FormatFieldDate(day);
}

std::string TimeForm(TDateTime value) {
  int32_t day = 0, msec = 0;
  SplitDateTime(value, day, msec);
  return FormatFieldTime(msec);
}

// Rewrites a minimum, maximum or default text of a table before 3.00 into
// the engine's fixed text form, reading it in the process's (the table's
// locale's) regional format.
std::string FixedTextForm(uint8_t type, const std::string& text) {
  if (text.empty()) return text;
  const TLocaleSettings& settings = CurrentFormatSettings();
  TDateTime value = 0;
  switch (type) {
    case kTypeDate:
      if (IsWord(text, "DATE")) return "CURRENT_DATE";
      if (TryStrToDate(text, value, settings)) return DateForm(value);
      return text;
    case kTypeFloat:
      return FloatToStrGeneral(StrToFloat(text, settings), '.');
    case kTypeBcd:
      return CurrToStrGeneral(StrToCurr(text, settings), '.');
    case kTypeTime:
      if (IsWord(text, "TIME")) return "CURRENT_TIME";
      if (TryStrToTime(text, value, settings)) return TimeForm(value);
      return text;
    case kTypeTimestamp: {
      if (IsWord(text, "NOW")) return "CURRENT_TIMESTAMP";
      if (IsWord(text, "DATE")) return "CURRENT_DATE";
      if (IsWord(text, "TIME")) return "CURRENT_TIME";
      // A text with a date and a time: the time part is what follows the
      // date's last character.
      TDateTime date = 0, time = 0;
      if (TryStrToDateTime(text, value, settings) && !TryStrToDate(text, date, settings) &&
          !TryStrToTime(text, time, settings))
        return DateForm(value) + " " + TimeForm(value);
      if (TryStrToDate(text, date, settings)) return DateForm(date);
      if (TryStrToTime(text, time, settings)) return TimeForm(time);
      return text;
    }
    default:
      return text;
  }
}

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
  std::string NowText() const { return DateTimeToStr(Now()); }

  void Encipher(uint8_t* buffer, size_t count) {
    if (password_ != nullptr) password_->EncryptBuffer(buffer, count);
  }
  std::unique_ptr<TEngineFile> OpenSource(const std::string& name);
  std::unique_ptr<TEngineFile> CreateTarget(const std::string& extension, std::string& name);
  void FinishTarget(std::unique_ptr<TEngineFile>& file);
  void WriteAt(TEngineFile& file, int64_t offset, const void* data, size_t count);

  void FindPassword();
  void ConvertDataFile();
  void ConvertFieldDefinitions(TEngineFile& target);
  void ConvertRecords(TEngineFile& target);
  void ConvertIndexFile();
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

  // Temporary targets written (empty when a phase has none).
  std::string dataTarget_, indexTarget_, blobTarget_;
  std::vector<TRename> done_;
  bool hadIndexFile_ = true;
};

std::unique_ptr<TEngineFile> TTableUpgrade::OpenSource(const std::string& name) {
  auto f = std::make_unique<TEngineFile>();
  f->FileName = name;
  f->Exclusive = true;
  f->InMemory = db_->IsMemory();
  f->Open();
  return f;
}

std::unique_ptr<TEngineFile> TTableUpgrade::CreateTarget(const std::string& extension,
                                                         std::string& name) {
  std::string folder = engine_.GetTempFolder(db_->Path(), db_->IsMemory(),
                                             session_ ? session_->GetPrivateDir() : std::string());
  auto f = std::make_unique<TEngineFile>();
  f->FileName = engine_.MakeTempFileName(folder, extension, db_->IsMemory());
  f->Exclusive = true;
  f->InMemory = db_->IsMemory();
  // Told before the file exists: a caller that records it can remove what a
  // killed upgrade left, and only that.
  if (cursor_.TempFileCallback && !db_->IsMemory()) cursor_.TempFileCallback(f->FileName);
  f->Create();
  name = f->FileName;
  return f;
}

void TTableUpgrade::FinishTarget(std::unique_ptr<TEngineFile>& file) {
  // A new file reaches the disk before it can take a table's name.
  file->Flush();
  file->Close();
  file.reset();
}

void TTableUpgrade::WriteAt(TEngineFile& file, int64_t offset, const void* data, size_t count) {
  file.Lock();
  try {
    file.Seek(0, offset);
    file.Write(data, static_cast<int64_t>(count));
  } catch (...) {
    file.Unlock();
    throw;
  }
  file.Unlock();
}

void TTableUpgrade::Run() {
  table_ = cursor_.TableName();
  // 1. Checks.
  if (db_->InTransaction) db_->Commit(true, true);
  if (cursor_.IsOpen()) Fail(ZEPRIM_TABLEOPEN);
  if (!cursor_.Exclusive) Fail(ZEPRIM_NEEDEXCLACCESS);
  if (cursor_.ReadOnly) Fail(ZEPRIM_OSEACCES);
  headerSeeds_ = {engine_.LegacyHeaderSeeds[0], engine_.LegacyHeaderSeeds[1]};
  dataSeeds_ = {engine_.LegacyDataSeeds[0], engine_.LegacyDataSeeds[1]};

  // The upgrade's last line goes through the callbacks it started with: the
  // repair pass closes the cursor, which clears them.
  TLogCallback startLog = cursor_.LogCallback();
  void* startLogUser = cursor_.LogUser();

  // 3. The source data file and its header.
  source_ = OpenSource(FileName(engine_.TableDataExtension));
  reader_ = std::make_unique<TEngineFileSource>(*source_, db_->GetErrorDatabaseName(), table_);
  std::vector<uint8_t> image(kLegacyTableHeaderSize);
  int64_t got = reader_->ReadAt(0, image);
  // 4. Version test (byte 8). A file shorter than the earlier header is
  // neither a current nor a later table: its short read fails below.
  if (got >= static_cast<int64_t>(kLegacyTableHeaderSize)) {
    uint8_t version = PeekTableVersion(image);
    if (version == kCurrentTableVersion) {
      Log(table_ + " is already at the highest table version of " + kCurrentRelease +
          ", upgrade aborted");
      source_->Close();
      return;
    }
    if (version > kCurrentTableVersion) {
      Log(table_ +
          " is already at a higher table version then the current engine version, upgrade "
          "aborted");
      source_->Close();
      return;
    }
  }
  header_ = LegacyTableHeader::Parse(*reader_, std::span<const uint8_t>(image.data(),
                                                                         static_cast<size_t>(got)),
                                     headerSeeds_);
  // 5.
  Log("Upgrade of table " + table_ + " to version " + kCurrentRelease + " started at " +
      NowText());
  // 6.
  FindPassword();

  try {
    // Everything the earlier files hold is read and checked while the
    // targets are written; nothing is put in place before all three exist.
    ConvertDataFile();
    ConvertIndexFile();
    ConvertBlobFile();
    source_->Close();
    source_.reset();
    PutInPlace();
  } catch (...) {
    if (source_) {
      source_->Close();
      source_.reset();
    }
    DeleteTargets();
    throw;
  }

  // 13. The repair pass rebuilds every index and sets the counters.
  try {
    RepairAfterUpgrade(cursor_, progressWanted_, logWanted_);
  } catch (...) {
    // Without its repair the new table has no usable indexes and wrong
    // counters, yet a later upgrade would take it for current and leave it
    // so: the earlier table goes back in place instead.
    UndoSwap();
    throw;
  }
  // 14.
  if (startLog) {
    startLog(startLogUser, "Upgrade of table " + table_ + " to version " + kCurrentRelease +
                               " completed at " + NowText());
  }
  // 15.
  cursor_.SetProgressCallback(nullptr, nullptr);
  cursor_.SetLogCallback(nullptr, nullptr);
}

void TTableUpgrade::FindPassword() {
  if (!header_.IsEncrypted()) return;
  const std::string& text = header_.Password;
  while (session_ == nullptr || !session_->HasPassword(text)) {
    if (session_ == nullptr || !session_->RequestPassword()) {
      source_->Close();
      Fail(ZEPRIM_NOTSUFFTABLERIGHTS);
    }
  }
  password_ = session_->FindPassword(text);
}

void TTableUpgrade::ConvertDataFile() {
  // 7. Target header.
  if (header_.FieldCount > kLegacyMaxFields) Fail(ZEPRIM_FLDLIMIT);
  TDataHeader target;
  target.SetChangeCount(header_.ChangeCount);
  target.SetTableVersion(kCurrentTableVersion);
  target.SetSignature(engine_.SignatureDigest());
  target.SetFirstFreeRecord(static_cast<int32_t>(header_.FirstFreeRecord));
  target.SetNextRecordNo(static_cast<int32_t>(header_.NextRecordNo));
  target.SetLastRecordID(static_cast<int32_t>(header_.LastAutoInc));
  target.SetLastAutoInc(static_cast<int32_t>(header_.LastAutoInc));
  target.SetRecordCount(0);
  target.SetFieldCount(header_.FieldCount);
  target.SetBlobFieldCount(header_.BlobFieldCount);
  // The block size is kept as it was: every block is copied at that size.
  target.SetBlobBlockSize(header_.BlobBlockSize);
  if (header_.TableVersion >= kLegacyVersion200) {
    target.SetLastBlobID(static_cast<int32_t>(header_.LastBlobID));
  } else {
    target.SetLastBlobID(static_cast<int32_t>(static_cast<uint32_t>(header_.BlobFieldCount) *
                                              (header_.NextRecordNo - 1)));
  }
  target.SetIndexPageSize(kTargetIndexPageSize);
  std::memcpy(target.Image().data() + data_header::kLastUpdated, header_.LastUpdated.data(), 8);
  target.SetDescription(header_.Description);
  target.SetEncrypted(header_.IsEncrypted());
  if (password_ != nullptr) {
    TDigest check = password_->MakeCheckValue();
    target.SetPasswordCheck(check);
  }
  target.SetLocaleID(header_.LocaleID());
  target.SetUserMajorVersion(header_.UserMajorVersion);
  target.SetUserMinorVersion(header_.UserMinorVersion);

  // Everything the record pass needs is checked before the first write:
  // definitions that fit the record, a record area that is all there.
  fields_ = ReadLegacyFieldDefinitions(*reader_, header_, dataSeeds_);
  TLegacyRecordReader records(*reader_, header_, dataSeeds_);
  records.CheckRecordArea();
  // Record references to BLOB blocks are byte offsets before 3.00, turned
  // into block numbers by dividing by the block size: a table with BLOB
  // fields needs a size the BLOB file can have before any record is read.
  const bool hasBlobFields =
      header_.BlobFieldCount > 0 ||
      std::any_of(fields_.begin(), fields_.end(), [](const auto& f) { return f.IsBlob(); });
  if (hasBlobFields && (header_.BlobBlockSize < kLegacyMinBlobBlockSize ||
                        header_.BlobBlockSize > kLegacyMaxBlobBlockSize))
    Fail(ZEPRIM_BLOBLIMIT);

  std::unique_ptr<TEngineFile> out = CreateTarget(engine_.TableDataTempExtension, dataTarget_);
  try {
    // 8. Field definitions.
    ConvertFieldDefinitions(*out);
    target.SetRecordSize(newRecordSize_);
    WriteAt(*out, 0, target.Image().data(), data_header::kSize);
    std::vector<uint8_t> area(descriptors_.size() * field_descriptor::kSize);
    for (size_t i = 0; i < descriptors_.size(); ++i)
      std::memcpy(area.data() + i * field_descriptor::kSize, descriptors_[i].Image().data(),
                  field_descriptor::kSize);
    Encipher(area.data(), area.size());
    if (!area.empty()) WriteAt(*out, data_header::kSize, area.data(), area.size());
    PhaseEnd("Upgrading field definitions for " + table_);
    Log("Field definitions of " + table_ + " upgraded to latest table version " +
        kCurrentRelease);
    // 9. Records.
    ConvertRecords(*out);
    FinishTarget(out);
  } catch (...) {
    if (out) out->Close();
    throw;
  }
}

void TTableUpgrade::ConvertFieldDefinitions(TEngineFile&) {
  const std::string step = "Upgrading field definitions for " + table_;
  PhaseStart();
  descriptors_.assign(fields_.size(), TFieldDescriptor());
  uint32_t offset = record_layout::kFirstField;
  TLocaleFormatScope format(engine_, header_.LocaleID());
  for (size_t i = 0; i < fields_.size(); ++i) {
    const LegacyFieldDefinition& f = fields_[i];
    TFieldDescriptor& d = descriptors_[i];
    d.SetFieldNo(f.FieldNo);
    d.SetName(f.Name);
    d.SetDescription(f.Description);
    d.SetDataType(f.FieldType);
    uint8_t subType = f.SubType;
    if (f.FieldType == kTypeBlob && subType != 0 && subType != 22 && subType != 26) subType = 0;
    d.SetSubType(subType);
    d.SetDeclaredSize(f.DeclaredSize);
    d.SetScale(f.Scale);
    d.SetRequired(f.Required != 0);
    d.SetCharCase(f.CharCase);
    std::string minText = f.MinText, maxText = f.MaxText, defText = f.DefaultText;
    if (header_.TableVersion < kLegacyVersion300) {
      // A number text that does not parse fails with the platform's
      // conversion error, which names the text.
      minText = FixedTextForm(f.FieldType, minText);
      maxText = FixedTextForm(f.FieldType, maxText);
      defText = FixedTextForm(f.FieldType, defText);
    }
    d.SetMinValue(minText);
    d.SetMaxValue(maxText);
    d.SetDefaultValue(defText);
    d.SetCompression(0);
    std::string name = f.Name;
    if (SameName(name, "RecordID") || SameName(name, "RecordHash")) {
      std::string renamed = ("_" + name).substr(0, field_descriptor::kNameRoom);
      d.SetName(renamed);
      Log("Field name '" + name + "' is a reserved field name and has been changed to '_" +
          name + "'");
    }
    uint16_t physical = PhysicalSizeOf(f.FieldType, subType, f.DeclaredSize);
    d.SetPhysicalSize(physical);
    d.SetScaleCopy(f.Scale);
    if (offset > 0xFFFF) Fail(ZEPRIM_RECTOOBIG);
    d.SetOffset(static_cast<uint16_t>(offset));
    offset += physical + 1u;
    PhaseItem(step, static_cast<int64_t>(i + 1), static_cast<int64_t>(fields_.size()));
  }
  uint32_t size = (offset + 7u) / 8u * 8u;
  if (size > 0xFFFF) Fail(ZEPRIM_RECTOOBIG);
  newRecordSize_ = static_cast<uint16_t>(size);
}

void TTableUpgrade::ConvertRecords(TEngineFile& out) {
  const std::string step = "Upgrading records for " + table_;
  PhaseStart();
  TLegacyRecordReader records(*reader_, header_, dataSeeds_);
  const uint32_t count = records.RecordCount();
  std::vector<uint8_t> old;
  std::vector<uint8_t> rec(newRecordSize_), hash(newRecordSize_);
  uint32_t blobFields = header_.BlobFieldCount;
  const int64_t recordsAt =
      static_cast<int64_t>(data_header::kSize + descriptors_.size() * field_descriptor::kSize);
  // Records are appended in runs of whole records to keep the writes large.
  std::vector<uint8_t> run;
  const size_t runRecords = std::max<size_t>(1, (1u << 20) / std::max<size_t>(1, rec.size()));
  int64_t runAt = recordsAt;
  auto flushRun = [&] {
    if (run.empty()) return;
    WriteAt(out, runAt, run.data(), run.size());
    runAt += static_cast<int64_t>(run.size());
    run.clear();
  };
  for (uint32_t r = 1; r <= count; ++r) {
    records.Read(r, old);
    std::fill(rec.begin(), rec.end(), 0);
    std::fill(hash.begin(), hash.end(), 0);
    std::memcpy(rec.data(), old.data(), kLegacyRecordHeaderSize);
    std::memcpy(hash.data(), old.data(), kLegacyRecordHeaderSize);
    LegacyRecord lr(old, fields_, header_.TableVersion);
    uint32_t k = 0;
    for (size_t i = 0; i < fields_.size(); ++i) {
      const LegacyFieldDefinition& f = fields_[i];
      const TFieldDescriptor& d = descriptors_[i];
      const size_t at = d.Offset();
      const size_t p = d.PhysicalSize();
      std::span<const uint8_t> src = lr.FieldBytes(i);
      if (f.IsBlob()) {
        ++k;
        if (header_.TableVersion >= kLegacyVersion300) {
          std::memcpy(rec.data() + at, src.data(), std::min(src.size(), p + 1));
        } else {
          LegacyBlobReference ref = lr.BlobReference(i);
          rec[at] = ref.Flag;
          // Converted when greater than 0, as stored otherwise; one that
          // names no block is mended by the repair pass (the field becomes
          // null). An int32 offset over 64 bytes or more stays in range.
          int32_t block = ref.FirstBlock;
          if (block > 0)
            block = static_cast<int32_t>(LegacyBlobOffsetToBlockNo(block, header_.BlobBlockSize));
          PutI32(rec, at + 1, block);
          uint32_t id = ref.HasBlobID ? ref.BlobID : (r - 1) * blobFields + k;
          PutU32(rec, at + 5, id);
        }
        // The hash copy keeps the BLOB field zero.
      } else if (f.IsBcd() && header_.TableVersion < kLegacyVersion300) {
        rec[at] = hash[at] = src[0];
        if (src[0] != 0) {
          int64_t money = 0;
          if (!LegacyDecimalToMoney(lr.DecimalCode(i), money))
            throw EConvertError("The decimal value of the field '" + f.Name +
                                "' is outside the range of the money type");
          MoneyToDecimal(money, f.ConvertedBcdPlaces,
                         std::span<uint8_t>(rec).subspan(at + 1, kDecimalValueWidth));
          std::memcpy(hash.data() + at + 1, rec.data() + at + 1, kDecimalValueWidth);
        }
        // A null value keeps an all-zero value area, the current null.
      } else if (f.IsAutoInc()) {
        rec[at] = hash[at] = 1;
        std::memcpy(rec.data() + at + 1, src.data(), std::min(src.size(), p));
        std::memcpy(hash.data() + at + 1, src.data(), std::min(src.size(), p));
      } else {
        size_t n = std::min(src.size(), p + 1);
        std::memcpy(rec.data() + at, src.data(), n);
        std::memcpy(hash.data() + at, src.data(), n);
      }
    }
    TDigest digest = DigestBuffer(hash.data() + record_layout::kFirstField,
                                  hash.size() - record_layout::kFirstField);
    std::memcpy(rec.data() + record_layout::kRecordHash, digest.data(), digest.size());
    Encipher(rec.data(), rec.size());
    run.insert(run.end(), rec.begin(), rec.end());
    if (run.size() >= runRecords * rec.size()) flushRun();
    PhaseItem(step, r, count);
  }
  flushRun();
  PhaseEnd(step);
  Log(std::to_string(count) + " records of " + table_ + " upgraded to latest table version " +
      kCurrentRelease);
}

void TTableUpgrade::ConvertIndexFile() {
  // 11. Index file, when there is one.
  std::string name = FileName(engine_.TableIndexExtension);
  if (!engine_.Files().FileExists(name, db_->IsMemory())) {
    hadIndexFile_ = false;
    return;
  }
  std::unique_ptr<TEngineFile> src = OpenSource(name);
  std::unique_ptr<TEngineFile> out;
  try {
    TEngineFileSource reader(*src, db_->GetErrorDatabaseName(), table_);
    LegacyIndexHeader ih = ReadLegacyIndexHeader(reader, header_.TableVersion,
                                                 header_.IsEncrypted(), dataSeeds_);
    std::vector<std::vector<uint8_t>> settings;
    if (header_.TableVersion == kLegacyVersion300 && ih.SettingsFirstPage != 0)
      settings = ReadLegacySettingsChain(reader, ih.SettingsFirstPage, header_.IsEncrypted(),
                                         dataSeeds_);
    out = CreateTarget(engine_.TableIndexTempExtension, indexTarget_);

    TIndexHeader target;
    target.SetChangeCount(ih.ChangeCount);
    target.SetTableVersion(kCurrentTableVersion);
    target.SetSignature(engine_.SignatureDigest());
    target.SetFirstFreePage(0);
    target.SetNextPageNo(1);
    target.SetSecondaryIndexCount(ih.SecondaryIndexCount);

    const std::string step = "Upgrading index definitions for " + table_;
    PhaseStart();
    std::vector<TIndexDefinition> slots(kIndexSlots);
    for (size_t j = 0; j < ih.Definitions.size() && j < kTextIndexSlot; ++j) {
      const LegacyIndexDefinition& def = ih.Definitions[j];
      TIndexDefinition& s = slots[j];
      s.SetName(def.Name);
      s.SetKeyLength(def.KeyLength);
      s.SetDescending(def.Descending != 0);
      s.SetCaseInsensitive(def.CaseInsensitive != 0);
      s.SetUnique(def.Unique != 0);
      s.SetCompression(def.Compression);
      s.SetFieldCount(def.FieldCount);
      for (size_t f = 0; f < kMaxIndexFields; ++f) s.SetFieldDescending(f, def.Descending != 0);
      for (size_t f = 0; f < LegacyIndexDefinition::kMaxFields; ++f)
        s.SetFieldNumber(f, def.FieldNumbers[f]);
      if (j >= 1) PhaseItem(step, static_cast<int64_t>(j), ih.SecondaryIndexCount);
    }
    if (LegacyFamilyOf(header_.TableVersion) == TLegacyFamily::lfB) {
      if (ih.NoPrimaryIndex != 0) slots[0] = TIndexDefinition::RecordIDIndex();
      TIndexDefinition text = TIndexDefinition::TextIndexDefinition();
      if (header_.TableVersion == kLegacyVersion300) {
        text.SetFieldCount(ih.TextFieldCount);
        for (size_t f = 0; f < LegacyIndexHeader::kMaxTextFields; ++f)
          text.SetFieldNumber(f, ih.TextFieldNumbers[f]);
        if (ih.SettingsFirstPage != 0) target.SetDataRootPage(kTextIndexSlot, 1);
      }
      slots[kTextIndexSlot] = text;
    }
    std::vector<uint8_t> head(target.Image().begin(), target.Image().end());
    Encipher(head.data(), head.size());
    WriteAt(*out, 0, head.data(), head.size());
    std::vector<uint8_t> area(kIndexDefinitionAreaSize);
    for (size_t j = 0; j < kIndexSlots; ++j)
      std::memcpy(area.data() + j * index_definition::kSize, slots[j].Image().data(),
                  index_definition::kSize);
    Encipher(area.data(), area.size());
    WriteAt(*out, kIndexDefinitionAreaOffset, area.data(), area.size());
    PhaseEnd(step);
    Log("Index definitions of " + table_ + " upgraded to latest table version " +
        kCurrentRelease);

    if (!settings.empty()) {
      // The copied chain lies on pages 1, 2, ...: each page's link names
      // the page that follows it there, 0 on the last.
      for (size_t k = 0; k < settings.size(); ++k) {
        std::vector<uint8_t>& page = settings[k];
        uint32_t next = k + 1 < settings.size() ? static_cast<uint32_t>(k + 2) : 0;
        PutU32(page, kLegacySettingsPageNextLink, next);
        Encipher(page.data(), page.size());
        WriteAt(*out, static_cast<int64_t>(kIndexFileHeaderSize + k * kLegacyIndexPageSize),
                page.data(), page.size());
      }
      target.SetNextPageNo(static_cast<int32_t>(settings.size() + 1));
      head.assign(target.Image().begin(), target.Image().end());
      Encipher(head.data(), head.size());
      WriteAt(*out, 0, head.data(), head.size());
    }
    FinishTarget(out);
    src->Close();
  } catch (...) {
    if (out) out->Close();
    src->Close();
    throw;
  }
}

void TTableUpgrade::ConvertBlobFile() {
  // 12. BLOB file, when the table has BLOB fields.
  if (header_.BlobFieldCount == 0) return;
  std::unique_ptr<TEngineFile> src = OpenSource(FileName(engine_.TableBlobExtension));
  std::unique_ptr<TEngineFile> out;
  try {
    TEngineFileSource reader(*src, db_->GetErrorDatabaseName(), table_);
    TLegacyBlobFileReader blobs(reader, header_.TableVersion, header_.BlobBlockSize,
                                header_.IsEncrypted(), dataSeeds_);
    TBlobHeader target;
    target.SetChangeCount(blobs.Header().ChangeCount);
    target.SetTableVersion(kCurrentTableVersion);
    target.SetSignature(engine_.SignatureDigest());
    // A damaged free block pointer or link is carried over as converted;
    // the repair pass that ends the upgrade mends it.
    target.SetFirstFreeBlock(blobs.FirstFreeBlockNo());
    target.SetNextBlockNo(static_cast<int32_t>(blobs.BlockCount() + 1));
    Log("BLOB header of " + table_ + " upgraded to latest table version " + kCurrentRelease);
    out = CreateTarget(engine_.TableBlobTempExtension, blobTarget_);
    std::vector<uint8_t> head(target.Image().begin(), target.Image().end());
    Encipher(head.data(), head.size());
    WriteAt(*out, 0, head.data(), head.size());

    const std::string step = "Upgrading BLOB blocks for " + table_;
    PhaseStart();
    const uint32_t n = blobs.BlockCount();
    const size_t blockSize = header_.BlobBlockSize;
    std::vector<uint8_t> run;
    int64_t runAt = blob_header::kSize;
    for (uint32_t b = 1; b <= n; ++b) {
      LegacyBlobBlock block = blobs.ReadBlock(b);
      std::vector<uint8_t>& bytes = block.Image;
      bytes.resize(blockSize, 0);
      PutI32(bytes, LegacyBlobBlock::kPrevBlock, block.PrevBlock);
      PutI32(bytes, LegacyBlobBlock::kNextBlock, block.NextBlock);
      Encipher(bytes.data(), bytes.size());
      run.insert(run.end(), bytes.begin(), bytes.end());
      if (run.size() >= (1u << 20)) {
        WriteAt(*out, runAt, run.data(), run.size());
        runAt += static_cast<int64_t>(run.size());
        run.clear();
      }
      PhaseItem(step, b, n);
    }
    if (!run.empty()) WriteAt(*out, runAt, run.data(), run.size());
    PhaseEnd(step);
    Log(std::to_string(n) + " BLOB blocks of " + table_ + " upgraded to latest table version " +
        kCurrentRelease);
    FinishTarget(out);
    src->Close();
  } catch (...) {
    if (out) out->Close();
    src->Close();
    throw;
  }
}

void TTableUpgrade::PutInPlace() {
  TFileRegistry& files = engine_.Files();
  const bool memory = db_->IsMemory();
  struct TPhase {
    std::string Target;
    std::string Extension;
    std::string BackupExtension;
  };
  const TPhase phases[] = {
      {dataTarget_, engine_.TableDataExtension, engine_.TableDataUpgradeExtension},
      {indexTarget_, engine_.TableIndexExtension, engine_.TableIndexUpgradeExtension},
      {blobTarget_, engine_.TableBlobExtension, engine_.TableBlobUpgradeExtension}};
  auto check = [&](int32_t result, const std::string& name) {
    if (result < 0) RaiseTableError(static_cast<uint16_t>(-result), db_->GetErrorDatabaseName(),
                                    name);
  };
  try {
    for (const TPhase& p : phases) {
      if (p.Target.empty()) continue;
      std::string sourceName = FileName(p.Extension);
      // The backup name: the table extension replaced by the backup one.
      std::string backupName =
          sourceName.substr(0, sourceName.size() - p.Extension.size()) + p.BackupExtension;
      if (!memory && files.FileExists(backupName, memory))
        check(files.DeleteFile(backupName, memory), backupName);
      check(files.RenameFile(sourceName, memory, backupName), sourceName);
      done_.push_back({sourceName, backupName});
      check(files.RenameFile(p.Target, memory, sourceName), sourceName);
      done_.push_back({p.Target, sourceName});
    }
  } catch (...) {
    // Undo the renames made, last first, so the earlier table is whole.
    for (auto it = done_.rbegin(); it != done_.rend(); ++it)
      files.RenameFile(it->To, memory, it->From);
    done_.clear();
    throw;
  }
  // Targets are in place: nothing of ours is left to delete on failure.
  dataTarget_.clear();
  indexTarget_.clear();
  blobTarget_.clear();
  if (!memory) SyncFolderOf(FileName(engine_.TableDataExtension));
}

void TTableUpgrade::UndoSwap() {
  TFileRegistry& files = engine_.Files();
  const bool memory = db_->IsMemory();
  // A repair that failed while writing back leaves the table open, its
  // files held, with changes that cannot reach the disk. They are worthless
  // now: drop them, as a temporary table's are, so that the files close.
  if (TDataTable* open = db_->FindTable(table_); open != nullptr && open->OpenCount == 0) {
    open->TempExtensions = true;
    TTableModes modes;
    modes.Uncounted = true;
    try {
      db_->ReleaseTable(open, true, modes);
    } catch (const std::exception&) {
      // Still held: the renames below fail and leave the swap as it is.
    }
  }
  // Each swap is an earlier file moved to its backup name and then a new
  // file moved to the table's name: the new file goes, the earlier comes
  // back. Best effort: the repair's error is the one that passes on.
  for (auto it = done_.rbegin(); it != done_.rend(); ++it) {
    if (it->To == FileName(engine_.TableDataExtension) ||
        it->To == FileName(engine_.TableIndexExtension) ||
        it->To == FileName(engine_.TableBlobExtension)) {
      files.DeleteFile(it->To, memory);
    } else {
      files.RenameFile(it->To, memory, it->From);
    }
  }
  // A table that had no index file got one from the repair pass.
  if (!hadIndexFile_) files.DeleteFile(FileName(engine_.TableIndexExtension), memory);
  done_.clear();
  if (!memory) SyncFolderOf(FileName(engine_.TableDataExtension));
}

void TTableUpgrade::DeleteTargets() {
  TFileRegistry& files = engine_.Files();
  for (std::string* t : {&dataTarget_, &indexTarget_, &blobTarget_}) {
    if (t->empty()) continue;
    // The temporary target is ours and holds nothing else; a failure to
    // delete it must not hide the error that ended the upgrade.
    files.DeleteFile(*t, db_->IsMemory());
    t->clear();
  }
}

}  // namespace

void RunTableUpgrade(TDataCursor& cursor, bool progressWanted, bool logWanted) {
  TTableUpgrade upgrade(cursor, progressWanted, logWanted);
  upgrade.Run();
}

}  // namespace zeprim
