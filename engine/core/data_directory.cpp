/*
 * Keeps one database's shared TDataTable objects in a vector sorted by CompareText, so FindTable,
 * InsertTable and RemoveTable all agree on one order. Cursors get tables through AcquireTable and
 * ReleaseTable, which count opens and users and free a table once nothing holds it. The file
 * operations (exists, create, delete, rename) go through the engine's file registry and first drop
 * an idle cached table of that name; create and rename undo partial work with scope guards.
 * Transactions cover either every open table, under the lock manager's transaction lock, or only a
 * listed set of tables, joined in lock-entry order.
 */
#include "engine/core/data_directory.h"

#include <algorithm>
#include <cctype>

#include "engine/base/data_engine.h"
#include "engine/base/file_registry.h"
#include "engine/core/data_cursor.h"
#include "engine/core/data_directory_locks.h"
#include "engine/core/data_table_locks.h"
#include "engine/errors/engine_error.h"
#include "engine/storage/blob_file.h"
#include "engine/storage/data_file.h"
#include "engine/storage/index_file.h"
#include "platform/folder_search.h"
#include "support/file_names.h"
#include "support/scope_guard.h"
#include "support/small_helpers.h"

namespace zeprim {

namespace {

// Order of table names: ASCII letters compare without regard to case.
int CompareText(const std::string& a, const std::string& b) {
  // Compares after lowering each character; when one name is a prefix of the other the shorter
  // sorts first, so "ab" against "ABC" gives -1 and "Orders" against "ORDERS" gives 0.
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    int ca = std::tolower(static_cast<unsigned char>(a[i]));
    int cb = std::tolower(static_cast<unsigned char>(b[i]));
    if (ca != cb) return ca < cb ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

}  // namespace

TDataDirectory::TDataDirectory(TDataSession* session, const std::string& name,
                               const std::string& path)
    : session_(session), name_(name), path_(path) {}

TDataDirectory::~TDataDirectory() {
  // An open transaction is rolled back first, so the tables are released with its changes undone;
  // a failure is swallowed because a destructor cannot raise.
  if (InTransaction) {
    try {
      Rollback();
    } catch (const EZEPRIMEngineError&) {
      // Going away: the system drops the locks with the handles.
    }
  }
  // Walks a copy of cursors_, so a change to the list made while a cursor closes cannot disturb
  // the loop; each cursor is closed and detached even when an earlier close failed.
  for (TDataCursor* cursor : std::vector<TDataCursor*>(cursors_)) {
    try {
      cursor->CloseCursor(true);
    } catch (const EZEPRIMEngineError&) {
      // The table is freed below in any case.
    }
    // Cursors belong to whoever made them; they only lose their database.
    cursor->DetachDatabase();
  }
  // Tables are freed only after every cursor has let go of them, and the lock manager only after
  // the tables.
  cursors_.clear();
  transactionTables_.clear();
  while (!tables_.empty()) tables_.pop_back();
  locks_.reset();
}

bool TDataDirectory::IsMemory() const { return SameText(name_, "Memory"); }

std::string TDataDirectory::GetErrorDatabaseName() const { return ExcludeTrailingSlash(path_); }

std::vector<std::string> TDataDirectory::ListTables() const {
  std::vector<std::string> names;
  // An empty path yields an empty list.
  if (path_.empty()) return names;
  const std::string ext = GetEngine().TableDataExtension;
  for (const auto& e : ListFolder(path_, "*" + ext)) {
    // Folders, and names no longer than the extension, are skipped; with a four-character
    // extension a ten-character file name gives its first six characters.
    if (e.Directory || e.Name.size() <= ext.size()) continue;
    names.push_back(e.Name.substr(0, e.Name.size() - ext.size()));
  }
  return names;
}

void TDataDirectory::CheckWritable(const std::string& table) const {
  // Raises ZEPRIM_OSEACCES naming the table whenever locking is off, whatever the table.
  if (LockingOff) RaiseTableError(ZEPRIM_OSEACCES, GetErrorDatabaseName(), table);
}

void TDataDirectory::PrepareLocks() {
  // The lock manager is made once and reused; every call prepares it again and copies its
  // LockingOff verdict, which can turn locking off or back on.
  if (!locks_) locks_ = std::make_unique<TDataDirectoryLocks>(this);
  locks_->Prepare();
  LockingOff = locks_->LockingOff;
}

void TDataDirectory::RegisterCursor(TDataCursor* cursor) { cursors_.push_back(cursor); }

void TDataDirectory::UnregisterCursor(TDataCursor* cursor) {
  cursors_.erase(std::remove(cursors_.begin(), cursors_.end(), cursor), cursors_.end());
}

// ---------------------------------------------------------------- the table list

size_t TDataDirectory::TableIndex(const std::string& name, bool& found) const {
  // InsertTable inserts at the position this returns even on a miss, which is how tables_ keeps
  // its CompareText order.
  return SortedSearch(
      tables_.size(), [&](size_t i) { return CompareText(tables_[i]->Name(), name); }, found);
}

TDataTable* TDataDirectory::FindTable(const std::string& name) const {
  bool found;
  size_t at = TableIndex(name, found);
  return found ? tables_[at].get() : nullptr;
}

void TDataDirectory::InsertTable(std::unique_ptr<TDataTable> table) {
  bool found;
  size_t at = TableIndex(table->Name(), found);
  // found is ignored, so a second table of the same name would sit beside the first; the callers
  // here insert only after FindTable has missed.
  tables_.insert(tables_.begin() + static_cast<ptrdiff_t>(at), std::move(table));
}

std::unique_ptr<TDataTable> TDataDirectory::RemoveTable(TDataTable* table) {
  auto it =
      std::find_if(tables_.begin(), tables_.end(), [&](const auto& t) { return t.get() == table; });
  // A table not in the list gives nullptr and changes nothing.
  if (it == tables_.end()) return nullptr;
  // The caller owns the returned table, and discarding it (as ReleaseTable, DropIdleTable and
  // CloseUnusedTables do) destroys it; it is also taken out of transactionTables_ so no raw
  // pointer to it stays there.
  std::unique_ptr<TDataTable> owned = std::move(*it);
  tables_.erase(it);
  transactionTables_.erase(std::remove(transactionTables_.begin(), transactionTables_.end(), table),
                           transactionTables_.end());
  return owned;
}

// ---------------------------------------------------------------- acquire / release

TDataTable* TDataDirectory::AcquireTable(const std::string& name, const std::string& displayName,
                                         bool checkHeaders, const TTableModes& modes,
                                         bool exclusive) {
  const bool countUser = modes.CountsUser();
  if (TDataTable* t = FindTable(name)) {
    // An uncounted request takes the cached table as it is, without opening its files or checking
    // the exclusive flags.
    if (modes.Uncounted) return t;
    // A table still held by a cursor, a transaction or KeepTablesOpen keeps its own Exclusive and
    // TempExtensions settings.
    if (t->OpenCount > 0 || t->InTransaction() || KeepTablesOpen) {
      // Either side wanting exclusive use conflicts when the table is opened or is not in a
      // transaction; a table that only a transaction holds (OpenCount 0, in a transaction) can be
      // taken even exclusively.
      if ((t->Exclusive || exclusive) && (t->OpenCount > 0 || !t->InTransaction()))
        RaiseTableError(ZEPRIM_OSEACCES, GetErrorDatabaseName(),
                        displayName.empty() ? name : displayName);
      t->OpenFiles({.CheckHeaders = checkHeaders});
      if (countUser) ++t->UserCount;
    } else {
      // An idle cached table takes the new caller's modes, as if newly made.
      t->Exclusive = exclusive;
      t->TempExtensions = modes.TempExtensions;
      t->OpenFiles({.CheckHeaders = checkHeaders});
      if (countUser) ++t->UserCount;
      // Only a full transaction pulls the reopened table in; a restricted one keeps its listed
      // set.
      if (InTransaction && !Restricted) {
        // If joining fails, the user count and the open are undone before the error leaves.
        TScopeGuard undoOpen([&] {
          if (countUser && t->UserCount > 0) --t->UserCount;
          t->CloseFiles({.FreeFiles = true});
        });
        t->JoinTransaction(false);
        undoOpen.Dismiss();
      }
    }
    return t;
  }
  // The new table is owned by made until InsertTable, so a failure in OpenFiles or JoinTransaction
  // destroys it and leaves tables_ unchanged.
  auto made = std::make_unique<TDataTable>(this, name, displayName);
  made->Exclusive = exclusive;
  made->TempExtensions = modes.TempExtensions;
  // With locking off every new table opens read-only.
  made->ReadOnly = LockingOff;
  // A failure frees the new table.
  made->OpenFiles({.Uncounted = modes.Uncounted, .CheckHeaders = checkHeaders});
  if (countUser) ++made->UserCount;
  if (InTransaction && !Restricted) made->JoinTransaction(false);
  TDataTable* t = made.get();
  InsertTable(std::move(made));
  return t;
}

void TDataDirectory::ReleaseTable(TDataTable* table, bool freeFiles, const TTableModes& modes) {
  auto it =
      std::find_if(tables_.begin(), tables_.end(), [&](const auto& t) { return t.get() == table; });
  // A table not in tables_ raises ZEPRIM_OSENOENT with no table name.
  if (it == tables_.end()) RaiseTableError(ZEPRIM_OSENOENT, GetErrorDatabaseName(), std::string());
  // An uncounted release closes the files as uncounted and keeps the table while any cursor opens
  // it or a transaction holds it; otherwise it is freed below.
  if (modes.Uncounted) {
    table->CloseFiles({.FreeFiles = freeFiles, .Uncounted = true});
    // A table in a transaction keeps its changes until the end of it.
    if (table->OpenCount > 0 || table->InTransaction()) return;
  } else {
    // A counted release closes only when there is an open to give back; the table then stays
    // cached, with one user fewer, while still opened, in a transaction, or kept open and not
    // exclusive.
    if (table->OpenCount > 0) table->CloseFiles({.FreeFiles = freeFiles});
    if (table->OpenCount > 0 || table->InTransaction() || (KeepTablesOpen && !table->Exclusive)) {
      if (modes.CountsUser() && table->UserCount > 0) --table->UserCount;
      return;
    }
  }
  // Otherwise the table leaves the list and, since the returned pointer is dropped, is destroyed.
  RemoveTable(table);
}

void TDataDirectory::DropIdleTable(const std::string& name) {
  TDataTable* t = FindTable(name);
  if (t == nullptr) return;
  // A table in use cannot be dropped: ZEPRIM_OSEACCES with its error name.
  if (t->OpenCount > 0 || t->InTransaction())
    RaiseTableError(ZEPRIM_OSEACCES, GetErrorDatabaseName(), t->ErrorName());
  t->CloseFiles({.FreeFiles = true, .Uncounted = true});
  RemoveTable(t);
}

void TDataDirectory::CloseUnusedTables() {
  // Walks from the end, so erasing entry i leaves the indices still to visit valid.
  for (size_t i = tables_.size(); i-- > 0;) {
    TDataTable* t = tables_[i].get();
    // Same keep rule as ReleaseTable's counted path.
    if (t->OpenCount > 0 || t->InTransaction() || (KeepTablesOpen && !t->Exclusive)) continue;
    t->CloseFiles({.FreeFiles = true, .Uncounted = true});
    RemoveTable(t);
  }
}

// ---------------------------------------------------------------- table operations

namespace {

std::string TableFile(const std::string& base, const std::string& extension) {
  return GetEngine().BuildFileName(base, extension);
}

}  // namespace

bool TDataDirectory::TableExists(const std::string& name, bool tempExtensions) {
  // A cached table counts as existing without a file check; otherwise only the data file, with the
  // normal or temporary extension, is looked for.
  if (FindTable(name) != nullptr) return true;
  TDataEngine& e = GetEngine();
  return e.Files().FileExists(
      TableFile(path_ + name, tempExtensions ? e.TableDataTempExtension : e.TableDataExtension),
      IsMemory());
}

void TDataDirectory::CreateTable(const std::string& name, const TTableCreateOptions& options) {
  CheckWritable(name);
  // An idle cached table of the name is dropped first so it cannot outlive the new files; a table
  // in use raises instead.
  DropIdleTable(name);
  auto table = std::make_unique<TDataTable>(this, name, std::string());
  // The table is built outside tables_, marked exclusive and opened once for the creation, and is
  // freed when the call returns.
  table->Exclusive = true;
  table->TempExtensions = options.TempExtensions;
  table->OpenCount = 1;
  // On failure only the files this call left active are closed and deleted, index and BLOB before
  // data.
  TScopeGuard deleteMade([&] {
    // Only files this call made are taken away: a file that could not be
    // made may belong to a table that is still whole.
    TFileRegistry& files = GetEngine().Files();
    for (TEngineFile* f : {static_cast<TEngineFile*>(&table->IndexFile()),
                           static_cast<TEngineFile*>(&table->BlobFile()),
                           static_cast<TEngineFile*>(&table->DataFile())}) {
      if (!f->Active) continue;
      f->Close();
      files.DeleteFile(f->FileName, f->InMemory);
    }
    table->FilesOpen = false;
  });
  table->CreateFiles(options);
  deleteMade.Dismiss();
  // After success the files are closed; a later AcquireTable opens the table anew.
  table->CloseFiles({.FreeFiles = true});
}

void TDataDirectory::DeleteTable(const std::string& name, bool tempExtensions) {
  CheckWritable(name);
  DropIdleTable(name);
  TDataEngine& e = GetEngine();
  TFileRegistry& files = e.Files();
  const bool inMemory = IsMemory();
  const std::string base = path_ + name;
  // DeleteFile reports a failure as a negative code, negated into the raised error; an optional
  // file that is not there is skipped, while a missing data file reaches DeleteFile and raises its
  // error.
  auto remove = [&](const std::string& file, bool mustExist) {
    if (!mustExist && !files.FileExists(file, inMemory)) return;
    int32_t result = files.DeleteFile(file, inMemory);
    if (result < 0) RaiseTableError(static_cast<uint16_t>(-result), GetErrorDatabaseName(), name);
  };
  remove(TableFile(base, tempExtensions ? e.TableDataTempExtension : e.TableDataExtension), true);
  // A missing index file is an ordinary state (it is made again at open).
  remove(TableFile(base, tempExtensions ? e.TableIndexTempExtension : e.TableIndexExtension),
         false);
  remove(TableFile(base, tempExtensions ? e.TableBlobTempExtension : e.TableBlobExtension), false);
}

void TDataDirectory::RenameTable(const std::string& name, const std::string& newName, bool backup,
                                 bool tempExtensions) {
  CheckWritable(name);
  DropIdleTable(name);
  TDataEngine& e = GetEngine();
  TFileRegistry& files = e.Files();
  const bool inMemory = IsMemory();
  const std::string from = path_ + name;
  // Blanks are trimmed and separators normalized; a name with a path part is used as it is,
  // otherwise the file stays in this folder.
  const std::string target = NormalizeSeparators(TrimBlanks(newName));
  const std::string to = HasPathPart(target) ? target : path_ + target;
  struct TMove {
    std::string Extension, NewExtension;
  };
  // One move per file kind, data file first: from the normal or temporary extension to the normal
  // or backup one.
  const TMove moves[3] = {{tempExtensions ? e.TableDataTempExtension : e.TableDataExtension,
                           backup ? e.TableDataBackupExtension : e.TableDataExtension},
                          {tempExtensions ? e.TableIndexTempExtension : e.TableIndexExtension,
                           backup ? e.TableIndexBackupExtension : e.TableIndexExtension},
                          {tempExtensions ? e.TableBlobTempExtension : e.TableBlobExtension,
                           backup ? e.TableBlobBackupExtension : e.TableBlobExtension}};
  std::vector<std::pair<std::string, std::string>> done;
  // Half a rename would split the table: the files already moved go back.
  TScopeGuard moveBack([&] {
    // Renames the moved files back in reverse order, ignoring the results; a backup file deleted
    // on the way stays deleted.
    for (auto it = done.rbegin(); it != done.rend(); ++it)
      files.RenameFile(it->second, inMemory, it->first);
  });
  {
    for (size_t i = 0; i < 3; ++i) {
      const std::string oldFile = TableFile(from, moves[i].Extension);
      const std::string newFile = TableFile(to, moves[i].NewExtension);
      // The data file must be there; the index and BLOB files may not be.
      if (i > 0 && !files.FileExists(oldFile, inMemory)) continue;
      // In backup form an earlier backup under the target name is deleted first so the rename can
      // take its place.
      if (backup && files.FileExists(newFile, inMemory)) {
        int32_t deleted = files.DeleteFile(newFile, inMemory);
        if (deleted < 0)
          RaiseTableError(static_cast<uint16_t>(-deleted), GetErrorDatabaseName(), name);
      }
      int32_t result = files.RenameFile(oldFile, inMemory, newFile);
      if (result < 0) RaiseTableError(static_cast<uint16_t>(-result), GetErrorDatabaseName(), name);
      done.emplace_back(oldFile, newFile);
    }
  }
  moveBack.Dismiss();
}

// ---------------------------------------------------------------- transactions

void TDataDirectory::BeginTransaction(bool restricted) {
  // Restricted works on transactionTables_, filled and ordered by the caller; full takes every
  // table with open files, in tables_ order.
  std::vector<TDataTable*> tables = restricted ? transactionTables_ : std::vector<TDataTable*>();
  if (!restricted) {
    for (auto& t : tables_) {
      if (t->FilesOpen) tables.push_back(t.get());
    }
  }
  // Every step of the undo is tried; the failure to begin is the one to
  // report.
  TScopeGuard rollBack([&] {
    // Rolls back in reverse of join order, and also calls RollbackTransaction on the tables the
    // loop never reached.
    for (auto it = tables.rbegin(); it != tables.rend(); ++it) {
      try {
        (*it)->RollbackTransaction(restricted);
      } catch (const EZEPRIMEngineError&) {
      }
    }
    // Only a full transaction holds the transaction lock, so only it gives the lock back here.
    if (!restricted && locks_) {
      try {
        locks_->TransactionUnlock();
      } catch (const EZEPRIMEngineError&) {
      }
    }
    transactionTables_.clear();
  });
  for (TDataTable* t : tables) t->JoinTransaction(restricted);
  rollBack.Dismiss();
}

void TDataDirectory::StartTransaction() {
  // No-op with locking off or while a transaction is open, so a second start does not nest.
  if (LockingOff || InTransaction) return;
  // The transaction lock comes before any table joins, so if it raises nothing has changed;
  // without a lock manager the tables join unlocked.
  if (locks_) locks_->TransactionLock();
  transactionTables_.clear();
  BeginTransaction(false);
  // The flags are set only after every table joined; a failure leaves InTransaction false.
  Restricted = false;
  InTransaction = true;
}

void TDataDirectory::StartTransaction(const std::vector<std::string>& tables) {
  if (LockingOff || InTransaction) return;
  TDataEngine& e = GetEngine();
  std::vector<std::string> names;
  // Names are reduced with StripTableName before they are matched.
  for (const std::string& n : tables) names.push_back(e.StripTableName(n));
  for (const std::string& n : names) {
    TDataTable* t = FindTable(n);
    // A listed table not yet open is opened uncounted with header checks, getting a cached entry
    // when it has none; it stays cached until CloseUnusedTables finds it idle.
    if (t != nullptr && t->FilesOpen) continue;
    if (t == nullptr) {
      auto made = std::make_unique<TDataTable>(this, n, std::string());
      made->ReadOnly = LockingOff;
      made->OpenFiles({.Uncounted = true, .CheckHeaders = true});
      InsertTable(std::move(made));
    } else {
      t->OpenFiles({.Uncounted = true, .CheckHeaders = true});
    }
  }
  transactionTables_.clear();
  // transactionTables_ is rebuilt from tables_ with SameText matching, so a name listed twice
  // still adds its table once.
  for (auto& t : tables_) {
    if (!t->FilesOpen) continue;
    bool listed = std::any_of(names.begin(), names.end(),
                              [&](const std::string& n) { return SameText(n, t->Name()); });
    if (listed) transactionTables_.push_back(t.get());
  }
  // A fixed order of the transaction bytes keeps two transactions from
  // waiting on each other.
  auto number = [](const TDataTable* t) -> uint32_t {
    // A table without a lock entry sorts as 0, before all others; stable_sort keeps tables_ order
    // among equal numbers.
    return t->LockEntry() != nullptr ? t->LockEntry()->Number() : 0;
  };
  std::stable_sort(transactionTables_.begin(), transactionTables_.end(),
                   [&](const TDataTable* a, const TDataTable* b) { return number(a) < number(b); });
  BeginTransaction(true);
  Restricted = true;
  InTransaction = true;
}

void TDataDirectory::Commit(const TCommitOptions& options) {
  const bool flush = options.Flush, final = options.Final;
  if (LockingOff || !InTransaction) return;
  // A restricted commit walks the sorted list from the highest lock number down, taking no
  // database lock.
  if (Restricted) {
    std::vector<TDataTable*> tables(transactionTables_);
    for (auto it = tables.rbegin(); it != tables.rend(); ++it)
      (*it)->CommitTransaction(flush, final, true);
  } else {
    // A full commit holds the commit lock across every table's commit; if one raises, the guard
    // gives the lock back and the transaction stays open.
    if (locks_) locks_->CommitLock();
    TScopeGuard unlock([&] {
      if (locks_) locks_->CommitUnlock();
    });
    for (size_t i = tables_.size(); i-- > 0;) tables_[i]->CommitTransaction(flush, final, false);
    unlock.Dismiss();
    if (locks_) {
      locks_->CommitUnlock();
      // A non-final commit keeps the transaction lock and the transaction going.
      if (final) locks_->TransactionUnlock();
    }
  }
  if (final) {
    InTransaction = false;
    Restricted = false;
    transactionTables_.clear();
    // Tables that only the ended transaction held are freed.
    CloseUnusedTables();
  }
}

void TDataDirectory::Rollback() {
  if (!InTransaction) return;
  // A restricted rollback covers only the listed tables; a full one covers every cached table,
  // last first.
  std::vector<TDataTable*> tables;
  if (Restricted) {
    tables = transactionTables_;
  } else {
    for (auto& t : tables_) tables.push_back(t.get());
  }
  for (auto it = tables.rbegin(); it != tables.rend(); ++it) (*it)->RollbackTransaction(Restricted);
  // The transaction lock is given back only after every table has rolled back.
  if (!Restricted && locks_) locks_->TransactionUnlock();
  InTransaction = false;
  Restricted = false;
  transactionTables_.clear();
  CloseUnusedTables();
}

}  // namespace zeprim
