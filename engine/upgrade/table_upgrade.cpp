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

#include "engine/base/base_file.h"
#include "engine/errors/error_state.h"
#include "engine/upgrade/table_upgrade_internal.h"
#include "support/scope_guard.h"

namespace zeprim {

namespace upgrade_detail {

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
  // Written from start to end, flushed before it takes the table's name.
  if (f->BaseFile != nullptr) f->BaseFile->SetWriteBehind(kWriteBehindBytes);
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
  TScopeGuard unlock([&] { file.Unlock(); });
  file.Seek(0, offset);
  file.Write(data, static_cast<int64_t>(count));
  unlock.Run();
}

void TTableUpgrade::Run() {
  table_ = cursor_.TableName();
  cursor_.Outcome.Clear();
  // 1. Checks.
  if (db_->InTransaction) db_->Commit({.Flush = true, .Final = true});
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
      cursor_.Outcome.AlreadyCurrent = true;
      Log(table_ + " is already at the highest table version of " + kCurrentRelease +
          ", upgrade aborted");
      source_->Close();
      return;
    }
    if (version > kCurrentTableVersion) {
      cursor_.Outcome.LaterVersion = true;
      Log(table_ +
          " is already at a higher table version then the current engine version, upgrade "
          "aborted");
      source_->Close();
      return;
    }
  }
  header_ = LegacyTableHeader::Parse(
      *reader_, std::span<const uint8_t>(image.data(), static_cast<size_t>(got)), headerSeeds_);
  // 5.
  Log("Upgrade of table " + table_ + " to version " + kCurrentRelease + " started at " + NowText());
  // 6.
  FindPassword();

  TScopeGuard dropTargets([&] {
    if (source_) {
      source_->Close();
      source_.reset();
    }
    DeleteTargets();
  });
  // Everything the earlier files hold is read and checked while the
  // targets are written; nothing is put in place before all three exist.
  try {
    ConvertDataFile();
    ConvertIndexFile();
    ConvertBlobFile();
  } catch (const EZEPRIMEngineError& e) {
    RaiseForTable(e);
  }
  source_->Close();
  source_.reset();
  PutInPlace();
  dropTargets.Dismiss();

  // 13. The repair pass rebuilds every index and sets the counters.
  // Without its repair the new table has no usable indexes and wrong
  // counters, yet a later upgrade would take it for current and leave it
  // so: the earlier table goes back in place instead.
  TScopeGuard undoSwap([&] { UndoSwap(); });
  RepairAfterUpgrade(cursor_, progressWanted_, logWanted_);
  undoSwap.Dismiss();
  // 14.
  if (startLog) {
    startLog(startLogUser, "Upgrade of table " + table_ + " to version " + kCurrentRelease +
                               " completed at " + NowText());
  }
  // 15.
  cursor_.SetProgressCallback(nullptr, nullptr);
  cursor_.SetLogCallback(nullptr, nullptr);
}

void TTableUpgrade::RaiseForTable(const EZEPRIMEngineError& e) const {
  // A new file has a number for a name, which tells the user nothing: the
  // error names the table, with the system's reason kept (a full disk).
  const bool newFile =
      !e.TableName.empty() &&
      (e.TableName == dataTarget_ || e.TableName == indexTarget_ || e.TableName == blobTarget_);
  if (!newFile) throw;
  TEngineErrorState::PendingOSError = e.OSCode;
  RaiseTableError(e.EngineCode, db_->GetErrorDatabaseName(), table_, std::string(), std::string(),
                  "writing its new file " + e.TableName);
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

}  // namespace upgrade_detail

void RunTableUpgrade(TDataCursor& cursor, bool progressWanted, bool logWanted) {
  upgrade_detail::TTableUpgrade upgrade(cursor, progressWanted, logWanted);
  upgrade.Run();
}

}  // namespace zeprim
