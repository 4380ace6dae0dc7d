// The table upgrade: the new files swapped into place, the swap undone, the
// temporary targets deleted.
#include "engine/upgrade/table_upgrade_internal.h"
#include "support/scope_guard.h"

namespace zeprim::upgrade_detail {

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
    if (result < 0)
      RaiseTableError(static_cast<uint16_t>(-result), db_->GetErrorDatabaseName(), name);
  };
  // Undo the renames made, last first, so the earlier table is whole.
  TScopeGuard undoRenames([&] {
    for (auto it = done_.rbegin(); it != done_.rend(); ++it)
      files.RenameFile(it->To, memory, it->From);
    done_.clear();
  });
  {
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
  }
  undoRenames.Dismiss();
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
  // A failed close leaves the repair's cursor open, the table counted.
  if (TDataTable* open = db_->FindTable(table_); open != nullptr && cursor_.IsOpen()) {
    open->TempExtensions = true;
    try {
      cursor_.CloseCursor(true);
    } catch (const std::exception&) {
      // Still held: handled as below.
    }
    cursor_.RepairMode = false;
  }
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

}  // namespace zeprim::upgrade_detail
