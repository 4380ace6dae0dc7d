#include "components/conversion_run.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "components/zeprim_engine.h"
#include "components/zeprim_session.h"
#include "components/zeprim_table.h"
#include "engine/base/data_engine.h"
#include "engine/core/table_work_outcome.h"
#include "engine/errors/engine_error.h"
#include "engine/repair/index_key_sort.h"
#include "engine/storage/engine_file.h"
#include "engine/storage/table_layout.h"
#include "engine/upgrade/legacy_format.h"
#include "platform/file_copy.h"
#include "platform/folder_search.h"
#include "platform/os_file_system.h"
#include "platform/run_lock.h"

namespace zeprim {

namespace {

namespace fs = std::filesystem;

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

// A name from a folder listing that the table component would take for a
// path: it is never handed on.
bool HoldsSeparator(const std::string& name) {
  return name.find_first_of("/\\") != std::string::npos;
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string Stem(const std::string& name) {
  size_t dot = name.find_last_of('.');
  return Lower(dot == std::string::npos ? name : name.substr(0, dot));
}

std::string Extension(const std::string& name) {
  size_t dot = name.find_last_of('.');
  return Lower(dot == std::string::npos ? std::string() : name.substr(dot));
}

// The three files of a table that hold its content.
bool IsTableFile(const std::string& name) {
  std::string ext = Extension(name);
  return ext == ".dat" || ext == ".idx" || ext == ".blb";
}

// A folder's absolute, normalised name without a trailing "/".
std::string FullFolder(const std::string& folder) {
  std::error_code ec;
  std::string full = fs::absolute(folder, ec).lexically_normal().string();
  if (full.size() > 1 && full.back() == '/') full.pop_back();
  return full;
}

bool Exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

[[noreturn]] void Fail(const std::string& what, int error) {
  throw std::runtime_error(what + ": " + TConversionRun::OSReason(error));
}

// The marker's records are lines "kind value"; a value keeps every byte of
// a name except the line end, which is escaped with "%".
std::string Escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '%')
      out += "%25";
    else if (c == '\n')
      out += "%0A";
    else if (c == '\r')
      out += "%0D";
    else
      out += c;
  }
  return out;
}

std::string Unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The table format of a data file, from its header: the version byte, and
// for the current version the engine's signature digest beside it.
enum class TFileFormat { ffNone, ffEarlier, ffCurrent, ffOther };

TFileFormat FormatOf(const std::string& path, uint8_t* versionOut = nullptr) {
  std::ifstream in(path, std::ios::binary);
  uint8_t head[kHeaderSignature + kSignatureSize] = {};
  if (!in.read(reinterpret_cast<char*>(head), sizeof head)) return TFileFormat::ffNone;
  uint8_t version = head[kHeaderTableVersion];
  if (versionOut) *versionOut = version;
  if (version == kCurrentTableVersion)
    return GetEngine().CheckSignature(head + kHeaderSignature) ? TFileFormat::ffCurrent
                                                               : TFileFormat::ffOther;
  return IsLegacyVersion(version) ? TFileFormat::ffEarlier : TFileFormat::ffOther;
}

// The entry a name denotes in its folder, letter case ignored as the engine
// resolves table files; the name as given when there is none.
std::string Resolved(const std::string& path) {
  std::string resolved;
  return ResolveFileName(path, resolved) ? resolved : path;
}

fs::path Canonical(const std::string& folder) {
  std::error_code ec;
  fs::path p = fs::weakly_canonical(fs::absolute(folder, ec), ec);
  if (ec) p = fs::absolute(folder, ec).lexically_normal();
  if (!p.has_filename() && p.has_parent_path() && p != p.root_path()) p = p.parent_path();
  return p;
}

// True when inner is outer or lies inside it.
bool Within(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

}  // namespace

TConversionRun::TConversionRun(TZEPRIMTable& table, std::string databaseFolder,
                               std::string backupFolder)
    : table_(table), database_(std::move(databaseFolder)), backup_(std::move(backupFolder)) {}

std::string TConversionRun::ProgramFolder() { return zeprim::ProgramFolder(); }

bool TConversionRun::MakeCurrentFolder(const std::string& folder) {
  return SetCurrentFolder(folder);
}

std::string TConversionRun::LockFilePath(const std::string& databaseFolder) {
  fs::path db = Canonical(databaseFolder);
  return (db.parent_path() / ("." + db.filename().string() + kLockSuffix)).string();
}

std::string TConversionRun::OSReason(int error) {
  std::string text = std::strerror(error);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

std::string TConversionRun::DescribeFailure(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const EZEPRIMEngineError& e) {
    std::string text = e.what();
    // Only an error the system caused has the system's reason; an errno
    // left over from an earlier call is no reason of a damaged header's.
    const bool fromSystem = e.EngineCode == ZEPRIM_READERR || e.EngineCode == ZEPRIM_WRITEERR ||
                            (e.EngineCode >= 11000 && e.EngineCode < 11100);
    if (e.OSCode != 0 && fromSystem) {
      std::string reason = OSReason(e.OSCode);
      if (text.find(reason) == std::string::npos) text += " (" + reason + ")";
    }
    return text;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

void TConversionRun::Run() {
  notBackedUp_.clear();
  records_.clear();
  temporaries_.clear();
  // A refusal changes nothing, not even the lock file; the checks are made
  // again under the lock, which another run may have held until now.
  CheckFolders();
  TRunLock lock;
  const std::string lockPath = LockFilePath(database_);
  if (!lock.Acquire(lockPath)) {
    const int error = errno;
    if (error == EWOULDBLOCK)
      throw std::runtime_error(std::string(kBusyText) + " (" + Canonical(database_).string() +
                               "); try again when it has finished");
    Fail("cannot lock the conversion of " + Canonical(database_).string() + " with " + lockPath,
         error);
  }
  CheckFolders();
  // Nothing but the lock file has changed before this point.
  // Create the backup folder; an existing one is fine, any failure shows in
  // the marker's write below.
  CreateFolder(backup_);
  // A copy marker means the copy was never confirmed. Nothing is converted
  // before it is, so the database is then untouched and the run starts
  // again (also when the conversion marker was made but not yet complete).
  if (!Exists(Join(backup_, kCopyMarker)) && Exists(Join(backup_, kConvertMarker))) {
    // An earlier run stopped after its copy was complete: the backup folder
    // holds the only untouched files. Keep it and put back what the
    // earlier run left unfinished.
    std::string list;
    if (!ReadWholeFile(Join(backup_, kConvertMarker), list)) {
      const int error = errno;
      Fail("cannot read " + Join(backup_, kConvertMarker), error);
    }
    std::istringstream in(list);
    for (std::string line; std::getline(in, line);) {
      size_t space = line.find(' ');
      if (space == std::string::npos) continue;  // a line cut short by a crash
      std::string kind = line.substr(0, space), value = Unescape(line.substr(space + 1));
      if (kind == "not-copied")
        notBackedUp_.push_back(value);
      else if (kind == "started" || kind == "ended")
        records_.emplace_back(kind == "started", value);
      else if (kind == "temp")
        temporaries_.push_back(value);
    }
    RemoveTemporaries();
    RestoreFromBackup();
  } else {
    MakeBackup();
  }
  UpgradeTables();
  DeleteUpgradeBackups();
  Finish();
}

bool TConversionRun::IsOwnFile(const std::string& name) const {
  return !OwnFilesMask.empty() && MatchesMask(name, OwnFilesMask);
}

void TConversionRun::CheckFolders() {
  const std::string refusal = FolderRefusal();
  if (!refusal.empty()) throw std::runtime_error(refusal);
}

std::string TConversionRun::SkipReasonOf(const std::string& dataFileName) {
  if (HoldsSeparator(dataFileName)) return "the name holds a folder separator";
  return std::string();
}

std::string TConversionRun::FileNameProblem(const std::string& folder,
                                            const std::string& dataFileName) {
  const std::string stem = fs::path(dataFileName).stem().string();
  const TDataEngine& engine = GetEngine();
  for (const std::string& ext : {engine.TableIndexExtension, engine.TableBlobExtension}) {
    std::string resolved;
    if (!ResolveFileName(Join(folder, stem + ext), resolved) && errno == kAmbiguousNameError)
      return "several files are named " + stem + ext +
             " in other letter cases, none exactly: the engine cannot tell which is the "
             "table's; rename or remove the others";
  }
  return std::string();
}

std::string TConversionRun::FolderRefusal() const {
  fs::path db = Canonical(database_), backup = Canonical(backup_);
  if (db == backup)
    return "the backup folder " + backup.string() +
           " is the database folder; choose a backup folder outside it";
  if (Within(backup, db))
    return "the backup folder " + backup.string() + " lies inside the database folder " +
           db.string() + "; choose a backup folder outside it";
  if (Within(db, backup))
    return "the backup folder " + backup.string() + " contains the database folder " + db.string() +
           "; choose a backup folder beside it";
  const bool marked = Exists(Join(backup_, kCopyMarker)) || Exists(Join(backup_, kConvertMarker));
  std::vector<std::string> tables = FilesOf(database_, "*.dat");
  // A run killed while it swapped a table's files may have left no data
  // file; its marker lets the next run complete it.
  if (RefuseNoTables && tables.empty() && !marked)
    return db.string() + " holds no tables (no *.dat files); nothing to convert";
  if (!RefuseForeignBackup || marked) return std::string();
  std::error_code ec;
  if (Exists(backup_) && !fs::is_directory(backup_, ec))
    return "the backup folder " + backup.string() +
           " is not a folder; choose another backup folder";
  // The files of a backup of this database: names the database holds, and
  // the files of its tables (their upgrade backups, which the run deletes
  // from the database, included).
  std::set<std::string> names, stems;
  for (const std::string& name : FilesOf(database_, "*.*")) names.insert(Lower(name));
  for (const std::string& name : tables) stems.insert(Stem(name));
  std::string foreign;
  int count = 0;
  for (const std::string& name : FilesOf(backup_, "*.*")) {
    if (names.count(Lower(name)) || IsOwnFile(name)) continue;
    if (stems.count(Stem(name)) && (IsTableFile(name) || MatchesMask(name, "*.?up"))) continue;
    if (++count <= 3) foreign += (foreign.empty() ? "" : ", ") + name;
  }
  if (count > 3) foreign += ", ...";
  if (count > 0)
    return "the backup folder " + backup.string() + " holds files that are not a backup of " +
           db.string() + " (" + foreign + "); choose another backup folder, or add --force to " +
           "delete them";
  return std::string();
}

void TConversionRun::MakeBackup() {
  // While the copy is made the database is untouched: a run that finds this
  // marker alone starts again from the beginning.
  if (!WriteFileDurably(Join(backup_, kCopyMarker), "") || !SyncFolder(backup_)) {
    const int error = errno;
    Fail("cannot write " + Join(backup_, kCopyMarker), error);
  }
  // The earlier-format originals of tables that the database now holds in
  // the current format (a run after a completed one): kept as they are.
  std::set<std::string> keep;
  std::set<std::string> currentTables;
  for (const std::string& name : FilesOf(database_, "*.dat")) {
    if (FormatOf(Join(database_, name)) == TFileFormat::ffCurrent) currentTables.insert(Stem(name));
  }
  for (const std::string& name : FilesOf(backup_, "*.dat")) {
    if (currentTables.count(Stem(name)) && FormatOf(Join(backup_, name)) == TFileFormat::ffEarlier)
      keep.insert(Stem(name));
  }
  auto kept = [&keep](const std::string& name) {
    return IsTableFile(name) && keep.count(Stem(name)) > 0;
  };
  for (const std::string& name : FilesOf(backup_, "*.*")) {
    if (IsMarker(name) || kept(name) || IsOwnFile(name)) continue;
    DeleteFileChecked(Join(backup_, name));
  }
  // The backup folder was just emptied: each file keeps its exact name, so
  // two names that differ only in letter case both arrive.
  for (const std::string& name : FilesOf(database_, "*.*")) {
    if (kept(name)) continue;
    int error = 0;
    if (!CopyFileExact(Join(database_, name), Join(backup_, name))) {
      error = errno != 0 ? errno : EIO;
      notBackedUp_.push_back(name);
    }
    if (Events.Copied) Events.Copied(name, error);
  }
  SyncFolder(backup_);
  std::string list;
  for (const std::string& name : notBackedUp_) list += "not-copied " + Escape(name) + "\n";
  // Converting without a recorded, confirmed copy would leave a killed run
  // nothing to recover from: a run that cannot record it ends here.
  if (!WriteFileDurably(Join(backup_, kConvertMarker), list) || !SyncFolder(backup_) ||
      !DeleteFileChecked(Join(backup_, kCopyMarker)) || !SyncFolder(backup_)) {
    const int error = errno;
    Fail("the conversion cannot be recorded in the backup folder " + backup_, error);
  }
}

void TConversionRun::RestoreFromBackup() {
  std::set<std::string> unsafeTables;
  for (const std::string& name : notBackedUp_) unsafeTables.insert(Stem(name));
  // Only the tables whose last record says that an upgrade started, and
  // none that it ended, are unfinished.
  std::set<std::string> tables;
  for (const auto& [started, table] : records_) {
    if (started)
      tables.insert(table);
    else
      tables.erase(table);
  }
  for (const std::string& t : unsafeTables) tables.erase(t);
  if (tables.empty()) return;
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

// A name the engine gives its temporary files: the thread's ten-digit prefix
// and a counter, then an extension, in an absolute, normalised path. The
// marker lies in a folder others may write to: a line naming any other file
// is never followed.
static bool IsEngineTemporaryPath(const std::string& path) {
  const fs::path p(path);
  if (!p.is_absolute() || p.lexically_normal() != p) return false;
  const std::string stem = p.stem().string();
  return stem.size() >= 11 &&
         std::all_of(stem.begin(), stem.end(), [](unsigned char c) { return std::isdigit(c); });
}

void TConversionRun::RemoveTemporaries() {
  for (const std::string& path : temporaries_) {
    if (!IsEngineTemporaryPath(path)) continue;
    std::error_code ec;
    // Gone already (put in place, deleted by the upgrade, or never made).
    if (!fs::is_regular_file(fs::symlink_status(path, ec))) continue;
    // A file that another process holds open has taken the name since: it
    // is not ours.
    TEngineFile probe;
    probe.FileName = path;
    probe.Exclusive = true;
    try {
      probe.Open();
      probe.Close();
    } catch (const EZEPRIMEngineError&) {
      continue;
    }
    // A temporary that cannot be removed costs room, never data: the run
    // goes on.
    if (DeleteFileChecked(path) && Events.TemporaryRemoved) Events.TemporaryRemoved(path);
  }
}

void TConversionRun::Record(const std::string& kind, const std::string& value) {
  std::lock_guard<std::mutex> guard(markerLock_);
  if (!AppendFileDurably(Join(backup_, kConvertMarker), kind + " " + Escape(value) + "\n")) {
    const int error = errno;
    Fail("cannot record the conversion in " + Join(backup_, kConvertMarker), error);
  }
}

void TConversionRun::RecordTemporary(const std::string& name) {
  std::error_code error;
  Record("temp", fs::absolute(name, error).lexically_normal().string());
}

int TConversionRun::DefaultJobs() {
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

void TConversionRun::ConvertTable(TZEPRIMTable& table, TTableSlot& slot,
                                  const std::function<void(std::function<void()>)>& emit) {
  const std::string& name = slot.Name;
  TTableResult result;
  result.FileName = name;
  // The upgrade leaves a current table alone: only a table it is to
  // change is recorded, before it changes and once it has ended.
  const bool wasCurrent = FormatOf(Resolved(Join(database_, name))) == TFileFormat::ffCurrent;
  if (!wasCurrent) Record("started", Stem(name));
  try {
    emit([this, name] {
      if (Events.Converting) Events.Converting(name);
    });
    table.UpgradeTable();
  } catch (...) {
    // A table that cannot be upgraded is skipped; the run goes on.
    result.Failure = std::current_exception();
  }
  if (result.Failure) {
    result.Reason = DescribeFailure(result.Failure);
    if (!slot.CaseTwin.empty())
      result.Reason = "its name differs from " + slot.CaseTwin +
                      "'s only in letter case, and the names of their files cannot both be "
                      "had; rename one of the two tables (" +
                      result.Reason + ")";
  } else {
    // The upgrade has ended and its files are on disk.
    if (!wasCurrent) Record("ended", Stem(name));
    uint8_t version = 0;
    TFileFormat after = FormatOf(Resolved(Join(database_, name)), &version);
    if (table.LastOutcome().LaterVersion) {
      result.Reason = "not a table of the current format after the upgrade (version byte " +
                      std::to_string(version) + ", of no known release: not a table)";
    } else if (after == TFileFormat::ffCurrent) {
      result.Work = table.LastOutcome();
      result.Outcome = wasCurrent ? TTableOutcome::toAlreadyCurrent : TTableOutcome::toConverted;
      if (!wasCurrent) {
        std::lock_guard<std::mutex> guard(markerLock_);
        upgradedStems_.insert(Stem(name));
      }
    } else if (after == TFileFormat::ffNone) {
      result.Reason = "the data file cannot be read back after the upgrade";
    } else {
      result.Reason = "not a table of the current format after the upgrade (version byte " +
                      std::to_string(version) + ")";
    }
  }
  emit([this, result] {
    if (Events.TableDone) Events.TableDone(result);
  });
}

void TConversionRun::UpgradeTables() {
  // A table with a file that did not reach the backup folder has no copy to
  // come back to: upgrading it in place would leave the earlier-format
  // original nowhere once its upgrade backups are deleted.
  std::set<std::string> notBackedUpTables;
  for (const std::string& name : notBackedUp_) notBackedUpTables.insert(Stem(name));
  std::vector<TTableSlot> slots;
  size_t tables = 0;
  for (const std::string& name : FilesOf(database_, "*.dat")) {
    TTableSlot& slot = slots.emplace_back();
    slot.Name = name;
    slot.Stem = Stem(name);
    if (std::string why = SkipReasonOf(name); !why.empty()) {
      slot.Skip = true;
      slot.SkipReason = why;
    } else if (notBackedUpTables.count(Stem(name)) &&
               FormatOf(Resolved(Join(database_, name))) != TFileFormat::ffCurrent) {
      slot.Skip = true;
      slot.SkipReason = "its files could not be copied into the backup folder; left as it was";
    } else {
      ++tables;
    }
  }
  for (TTableSlot& slot : slots)
    for (const TTableSlot& other : slots)
      if (&other != &slot && other.Stem == slot.Stem && slot.CaseTwin.empty())
        slot.CaseTwin = other.Name;
  const size_t jobs = std::min<size_t>(static_cast<size_t>(std::max(Jobs, 1)), tables);
  // The jobs take the settings of the table component's session; without
  // one every upgrade fails as it does on this thread.
  if (jobs > 1 && EngineComponent().FindSession(table_.GetSessionName()) != nullptr &&
      UpgradeInParallel(slots, jobs, FullFolder(database_)))
    return;
  // Each temporary file is recorded, durably, before the upgrade makes it.
  struct TTempFileRecording {
    TZEPRIMTable& Table;
    decltype(TZEPRIMTable::OnUpgradeTempFile) Previous;
    ~TTempFileRecording() { Table.OnUpgradeTempFile = Previous; }
  } recording{table_, table_.OnUpgradeTempFile};
  table_.OnUpgradeTempFile = [this, &recording](TComponent* sender, const std::string& name) {
    RecordTemporary(name);
    if (recording.Previous) recording.Previous(sender, name);
  };
  const std::string fullDatabase = FullFolder(database_);
  const auto now = [](std::function<void()> event) { event(); };
  for (TTableSlot& slot : slots) {
    if (slot.Skip) {
      if (Events.Skipped) Events.Skipped(slot.Name, slot.SkipReason);
      continue;
    }
    table_.SetActive(false);
    if (Events.BeforeTable) Events.BeforeTable(slot.Name);
    table_.SetDatabaseName(fullDatabase);
    table_.SetTableName(slot.Name);
    ConvertTable(table_, slot, now);
  }
}

void TConversionRun::DeleteUpgradeBackups() {
  std::set<std::string> upgraded;
  {
    std::lock_guard<std::mutex> guard(markerLock_);
    upgraded = upgradedStems_;
  }
  for (const std::string& name : FilesOf(database_, "*.?up")) {
    const bool own =
        upgraded.count(Stem(name)) &&
        (MatchesMask(name, "*.dup") || MatchesMask(name, "*.iup") || MatchesMask(name, "*.bup"));
    if (DeleteFileChecked(Join(database_, name)) && !own && Events.OtherBackupDeleted)
      Events.OtherBackupDeleted(name);
  }
}

void TConversionRun::Finish() {
  // The run is complete: the backup folder is an ordinary copy again. A
  // marker left behind would make the next run take this one for an
  // interrupted run, so a run that cannot remove it fails.
  const std::string marker = Join(backup_, kConvertMarker);
  if (!DeleteFileChecked(marker)) {
    const int error = errno;
    Fail("cannot remove " + marker + " after the conversion", error);
  }
  if (!SyncFolder(backup_)) {
    const int error = errno;
    Fail("cannot flush the removal of " + marker, error);
  }
}

}  // namespace zeprim
