// The conversion run of a database folder: copy every file into the backup
// folder, upgrade every table in place through a table component, delete
// the upgrade backups. Shared by the window program and the command-line
// tool; runs on the caller's thread and pumps nothing.
//
// One run of a database at a time: the run holds an exclusive lock on a
// lock file of its own beside the database folder for its whole length; a
// second run stops before it changes anything.
//
// A run leaves a marker in the backup folder until it has finished, so that
// a run interrupted by a kill or a power loss is recognised by the next one:
// while the copy is being made the marker says so (the database is still
// untouched and the next run simply starts again); once the copy is complete
// the backup folder is the only untouched copy. The marker then records,
// durably and in order, each table whose upgrade starts and each whose
// upgrade has ended, and the next run keeps the backup folder as it is and
// puts back from it only the tables recorded as started and not ended:
// a table that was complete, or never touched, is never put back.
//
// The marker also records, before each is created, the temporary files the
// upgrades make (in the program folder, or wherever the session puts them):
// the next run removes those that a killed run left, and no other file.
//
// Several tables may be converted at once (Jobs): each job is a thread with
// a table component and a session of its own, which take the caller's
// table component as their template (its session's settings and passwords,
// its read-only setting). The caller's thread hands the tables out in the
// run's order and calls every event, the caller's table component's
// upgrade events included: each table's events come in the run's table
// order, a table's held back until every earlier table's are out, so that
// what the caller sees is what one job would have shown. Two tables whose
// names differ only in letter case never run at once.
//
// A run that starts from a completed one keeps in the backup folder the
// files that hold the earlier-format original of a table that the database
// now holds in the current format; it deletes and copies everything else.
#pragma once

#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/table_work_outcome.h"

namespace zeprim {

class TZEPRIMTable;

enum class TTableOutcome { toConverted, toAlreadyCurrent, toFailed };

// What became of one table of the run.
struct TTableResult {
  std::string FileName;
  TTableOutcome Outcome = TTableOutcome::toFailed;
  // The upgrade's own failure, when it raised; null otherwise (also for a
  // table that the upgrade left in a format other than the current one).
  std::exception_ptr Failure;
  // Why the table failed, with the operating system's reason when there is
  // one; empty for a table that did not fail.
  std::string Reason;
  // What the upgrade and its repair did: renamed fields, findings, records
  // mended and deleted (empty for a table that failed).
  TTableWorkOutcome Work;
};

struct TConversionEvents {
  // After each file's copy into the backup folder ("Kopiuje: "): error is 0
  // when the file was copied, else the errno of the failed copy.
  std::function<void(const std::string& fileName, int error)> Copied;
  // Before each table's upgrade call ("Konwertuje: ").
  std::function<void(const std::string& fileName)> Converting;
  // Before each table is handed to a job, outside the per-table guard: a
  // failure here ends the run once the tables already started have ended.
  // With several jobs it may come before an earlier table's own events;
  // Converting is the event that comes in the run's table order.
  std::function<void(const std::string& fileName)> BeforeTable;
  // With several jobs: a table's upgrade asks for a password that its job's
  // session lacks; called just before the caller's session is asked
  // (OnPassword, as the engine would ask it), whose passwords the job's
  // session then takes over.
  std::function<void(const std::string& fileName)> PasswordWanted;
  // After each table's upgrade call, with its outcome read back from the
  // table's data file.
  std::function<void(const TTableResult& result)> TableDone;
  // A data file that is not upgraded, with the reason (a name that holds a
  // folder separator is a name, never a path).
  std::function<void(const std::string& fileName, const std::string& reason)> Skipped;
  // A table put back from the backup folder after an interrupted run.
  std::function<void(const std::string& fileName)> Restored;
  // A temporary file (full name) that an interrupted run left, removed.
  std::function<void(const std::string& path)> TemporaryRemoved;
  // A *.?up file of the database folder deleted with the upgrade backups
  // that is not a backup of a table this run upgraded (a user's file).
  std::function<void(const std::string& fileName)> OtherBackupDeleted;
};

class TConversionRun {
 public:
  // databaseFolder and backupFolder may be relative to the current folder.
  TConversionRun(TZEPRIMTable& table, std::string databaseFolder, std::string backupFolder);

  TConversionEvents Events;

  // Refusals that the command-line tool makes before anything changes (the
  // window empties its backup folder as it always has): a backup folder
  // that holds files no conversion of this database put there, and a
  // database folder without tables.
  bool RefuseForeignBackup = false;
  bool RefuseNoTables = false;
  // Files of the caller's own in the backup folder (a mask such as the
  // tool's "zeprim-convert-*.log"): never taken for foreign files and never
  // deleted when the backup folder is emptied. Empty: none.
  std::string OwnFilesMask;
  // Tables converted at once (1: every table on the caller's thread, with
  // the caller's table component). The programs use DefaultJobs().
  int Jobs = 1;
  // The number of cores (at least 1).
  static int DefaultJobs();

  // The whole run. A failure outside the per-table guard (the lock held by
  // another run, a refusal, a backup that cannot be recorded, a marker that
  // cannot be removed) passes on as an exception whose text names the file
  // or folder and the operating system's reason; per-table failures are
  // reported through TableDone only.
  void Run();

  // What the run decides before it changes anything, for a dry run that
  // must say the same: why the run is refused ("" when it is not), why a
  // data file of the folder is not upgraded ("" when it is), and why a
  // table's upgrade will fail for the names of its files ("" when not).
  std::string FolderRefusal() const;
  static std::string SkipReasonOf(const std::string& dataFileName);
  static std::string FileNameProblem(const std::string& folder, const std::string& dataFileName);

  // The folder of the running program, with a trailing "/".
  static std::string ProgramFolder();
  // Makes a folder the process's current folder; false on failure.
  static bool MakeCurrentFolder(const std::string& folder);
  // The lock file of the runs of a database folder: a hidden file beside it.
  static std::string LockFilePath(const std::string& databaseFolder);
  // The operating system's text for an errno value, in lower case
  // ("no space left on device").
  static std::string OSReason(int error);
  // The text of a table's failure, with the OS reason when there is one.
  static std::string DescribeFailure(std::exception_ptr failure);

  // Marker file names in the backup folder.
  static constexpr const char* kCopyMarker = ".konwersja-kopiowanie";
  static constexpr const char* kConvertMarker = ".konwersja-w-toku";
  // Suffix of the lock file's name (after "." and the database folder's).
  static constexpr const char* kLockSuffix = ".konwersja-blokada";
  // Text of the failure when another run holds the database.
  static constexpr const char* kBusyText = "another conversion of this database is running";

 private:
  void CheckFolders();
  bool IsOwnFile(const std::string& name) const;
  void MakeBackup();
  void RestoreFromBackup();
  void RemoveTemporaries();
  // One data file of the run, in the run's order.
  struct TTableSlot {
    std::string Name;
    // The name in lower case without its extension: the tables whose names
    // differ only in letter case share it.
    std::string Stem;
    // Another data file of the run whose name differs only in letter case
    // (empty when none): the two tables' files take the same names.
    std::string CaseTwin;
    // A table that is not upgraded, and why.
    bool Skip = false;
    std::string SkipReason;
    // The events of the table not yet passed on (several jobs).
    std::deque<std::function<void()>> Events;
    // Every event of the table is queued.
    bool Finished = false;
    // A failure that ends the run (the marker cannot be written).
    std::exception_ptr RunFailure;
  };
  void UpgradeTables();
  // False, with nothing done, when no job's thread could be started.
  bool UpgradeInParallel(std::vector<TTableSlot>& slots, size_t jobs,
                         const std::string& fullDatabase);
  // The upgrade of one table by a table component whose names are set;
  // emit passes on each event for the caller's thread.
  void ConvertTable(TZEPRIMTable& table, TTableSlot& slot,
                    const std::function<void(std::function<void()>)>& emit);
  void DeleteUpgradeBackups();
  void Finish();
  void Record(const std::string& kind, const std::string& value);
  // Records a temporary file an upgrade is about to make, by its full name.
  void RecordTemporary(const std::string& name);

  TZEPRIMTable& table_;
  std::string database_;
  std::string backup_;
  // Files whose copy into the backup folder failed: the backup folder does
  // not hold their original, so their tables are never put back from it.
  std::vector<std::string> notBackedUp_;
  // The records of an interrupted run, in order: true for a table
  // (lower-case name) whose upgrade started, false for one whose upgrade
  // ended.
  std::vector<std::pair<bool, std::string>> records_;
  // The temporary files an interrupted run recorded (full names).
  std::vector<std::string> temporaries_;
  // The marker's appends, from every job.
  std::mutex markerLock_;
  // The tables (stems) this run upgraded, from every job (markerLock_).
  std::set<std::string> upgradedStems_;
};

}  // namespace zeprim
