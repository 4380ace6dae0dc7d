#include "components/conversion_run.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <sstream>

#include "components/zeprim_table.h"
#include "platform/file_copy.h"
#include "platform/folder_search.h"

namespace zeprim {

namespace {

// Every folder search asks for entries of all attributes and skips folders.
std::vector<std::string> FilesOf(const std::string& folder, const char* mask) {
  std::vector<std::string> names;
  for (const TFolderEntry& e : ListFolder(folder, mask)) {
    if (!e.Directory) names.push_back(e.Name);
  }
  return names;
}

std::string Join(const std::string& folder, const std::string& name) {
  return folder.empty() || folder.back() == '/' ? folder + name : folder + "/" + name;
}

bool IsMarker(const std::string& name) {
  return name == TConversionRun::kCopyMarker || name == TConversionRun::kConvertMarker;
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string Stem(const std::string& name) {
  size_t dot = name.find_last_of('.');
  return Lower(dot == std::string::npos ? name : name.substr(0, dot));
}

bool Exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

}  // namespace

TConversionRun::TConversionRun(TZEPRIMTable& table, std::string databaseFolder,
                               std::string backupFolder)
    : table_(table), database_(std::move(databaseFolder)), backup_(std::move(backupFolder)) {}

std::string TConversionRun::ProgramFolder() { return zeprim::ProgramFolder(); }

bool TConversionRun::MakeCurrentFolder(const std::string& folder) {
  return SetCurrentFolder(folder);
}

void TConversionRun::Run() {
  // Create the backup folder; an existing one is fine, any failure is
  // ignored as the later steps ignore theirs one by one.
  CreateFolder(backup_);
  // A copy marker means the copy was never confirmed. Nothing is converted
  // before it is, so the database is then untouched and the run starts
  // again (also when the conversion marker was made but not yet complete).
  if (!Exists(Join(backup_, kCopyMarker)) && Exists(Join(backup_, kConvertMarker))) {
    // An earlier run stopped after its copy was complete: the backup folder
    // holds the only untouched files. Keep it and put the tables back.
    std::string list;
    if (ReadWholeFile(Join(backup_, kConvertMarker), list)) {
      std::istringstream in(list);
      for (std::string line; std::getline(in, line);) {
        if (!line.empty()) notBackedUp_.push_back(line);
      }
    }
    RestoreFromBackup();
  } else {
    MakeBackup();
  }
  UpgradeTables();
  DeleteUpgradeBackups();
  // The run is complete: the backup folder is an ordinary copy again.
  DeleteFileChecked(Join(backup_, kConvertMarker));
  SyncFolder(backup_);
}

void TConversionRun::MakeBackup() {
  // While the copy is made the database is untouched: a run that finds this
  // marker alone starts again from the beginning.
  WriteFileDurably(Join(backup_, kCopyMarker), "");
  for (const std::string& name : FilesOf(backup_, "*.*")) {
    if (IsMarker(name)) continue;
    DeleteFileChecked(Join(backup_, name));
  }
  for (const std::string& name : FilesOf(database_, "*.*")) {
    if (!CopyFileReplacing(Join(database_, name), backup_, name)) notBackedUp_.push_back(name);
    if (Events.Copied) Events.Copied(name);
  }
  SyncFolder(backup_);
  std::string list;
  for (const std::string& name : notBackedUp_) list += name + "\n";
  // Converting without a recorded, confirmed copy would leave a killed run
  // nothing to recover from: a run that cannot record it ends here.
  if (!WriteFileDurably(Join(backup_, kConvertMarker), list) || !SyncFolder(backup_) ||
      !DeleteFileChecked(Join(backup_, kCopyMarker)) || !SyncFolder(backup_))
    throw std::runtime_error("The conversion cannot be recorded in the backup folder");
}

void TConversionRun::RestoreFromBackup() {
  std::set<std::string> unsafeTables;
  for (const std::string& name : notBackedUp_) unsafeTables.insert(Stem(name));
  std::set<std::string> tables;
  for (const std::string& name : FilesOf(backup_, "*.dat")) {
    if (!unsafeTables.count(Stem(name))) tables.insert(Stem(name));
  }
  std::set<std::string> backedUp;
  for (const std::string& name : FilesOf(backup_, "*.*")) {
    if (IsMarker(name) || !tables.count(Stem(name))) continue;
    backedUp.insert(Lower(name));
    std::string target = Join(database_, name);
    if (SameSizeAndTime(Join(backup_, name), target)) continue;
    // The copy keeps the original's time, so an untouched file is skipped.
    DeleteFileChecked(target);
    CopyFileReplacing(Join(backup_, name), database_, name);
    if (Events.Restored) Events.Restored(name);
  }
  // Files that the interrupted run made for these tables (an index file made
  // where there was none, backups) go, so that each table is as it was.
  for (const std::string& name : FilesOf(database_, "*.*")) {
    if (tables.count(Stem(name)) && !backedUp.count(Lower(name)))
      DeleteFileChecked(Join(database_, name));
  }
  SyncFolder(database_);
}

void TConversionRun::UpgradeTables() {
  std::error_code ec;
  std::string fullDatabase = std::filesystem::absolute(database_, ec).lexically_normal().string();
  if (fullDatabase.size() > 1 && fullDatabase.back() == '/') fullDatabase.pop_back();
  for (const std::string& name : FilesOf(database_, "*.dat")) {
    table_.SetActive(false);
    if (Events.BeforeTable) Events.BeforeTable(name);
    table_.SetDatabaseName(fullDatabase);
    table_.SetTableName(name);
    std::exception_ptr failure;
    try {
      if (Events.Converting) Events.Converting(name);
      table_.UpgradeTable();
    } catch (...) {
      // A table that cannot be upgraded is skipped; the run goes on.
      failure = std::current_exception();
    }
    if (Events.TableDone) Events.TableDone(name, failure);
  }
}

void TConversionRun::DeleteUpgradeBackups() {
  for (const std::string& name : FilesOf(database_, "*.?up")) DeleteFileChecked(Join(database_, name));
}

}  // namespace zeprim
