// The conversion run of a database folder: copy every file into the backup
// folder, upgrade every table in place through a table component, delete
// the upgrade backups. Shared by the window program and the command-line
// tool; runs on the caller's thread and pumps nothing.
//
// A run leaves a marker in the backup folder until it has finished, so that
// a run interrupted by a kill or a power loss is recognised by the next one:
// while the copy is being made the marker says so (the database is still
// untouched and the next run simply starts again); once the copy is complete
// the backup folder is the only untouched copy, and the next run keeps it as
// it is and first puts every table back from it before converting again.
#pragma once

#include <exception>
#include <functional>
#include <string>
#include <vector>

namespace zeprim {

class TZEPRIMTable;

struct TConversionEvents {
  // After each file copied into the backup folder ("Kopiuje: ").
  std::function<void(const std::string& fileName)> Copied;
  // Before each table's upgrade call ("Konwertuje: ").
  std::function<void(const std::string& fileName)> Converting;
  // Before each table, outside the per-table guard: a failure here ends the
  // run. Used by tests.
  std::function<void(const std::string& fileName)> BeforeTable;
  // After each table's upgrade call; failure is null when it succeeded.
  std::function<void(const std::string& fileName, std::exception_ptr failure)> TableDone;
  // A table put back from the backup folder after an interrupted run.
  std::function<void(const std::string& fileName)> Restored;
};

class TConversionRun {
 public:
  // databaseFolder and backupFolder may be relative to the current folder.
  TConversionRun(TZEPRIMTable& table, std::string databaseFolder, std::string backupFolder);

  TConversionEvents Events;

  // Steps 1 to 5 of the run. A failure outside the per-table guard passes
  // on; per-table failures are reported through TableDone only.
  void Run();

  // The folder of the running program, with a trailing "/".
  static std::string ProgramFolder();
  // Makes a folder the process's current folder; false on failure.
  static bool MakeCurrentFolder(const std::string& folder);

  // Marker file names in the backup folder.
  static constexpr const char* kCopyMarker = ".konwersja-kopiowanie";
  static constexpr const char* kConvertMarker = ".konwersja-w-toku";

 private:
  void MakeBackup();
  void RestoreFromBackup();
  void UpgradeTables();
  void DeleteUpgradeBackups();

  TZEPRIMTable& table_;
  std::string database_;
  std::string backup_;
  // Files whose copy into the backup folder failed: the backup folder does
  // not hold their original, so their tables are never put back from it.
  std::vector<std::string> notBackedUp_;
};

}  // namespace zeprim
