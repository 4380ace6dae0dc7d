// zeprim convert: the window program's run without a window, with its
// run log and Ctrl-C handling.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "components/conversion_run.h"
#include "components/table_inspector.h"
#include "components/zeprim_session.h"
#include "components/zeprim_table.h"
#include "engine/errors/engine_error.h"
#include "engine/errors/error_codes.h"
#include "tools/table_compare.h"
#include "tools/tool_common.h"
#include "tools/zeprim_commands.h"

namespace fs = std::filesystem;
using namespace zeprim;
using namespace zeprim_cli;

namespace {

// ---- convert --------------------------------------------------------------

// Ctrl-C during a conversion: the first asks the run to stop at its next
// safe point (after a file's copy, or between two tables), where the
// backup folder's marker lets the same command finish the work; the
// second stops the program at once, which the marker covers as well.
volatile sig_atomic_t gInterrupted = 0;

extern "C" void OnInterrupt(int) {
  gInterrupted = 1;
  static const char text[] =
      "\nzeprim: stopping at the next safe point (Ctrl-C again stops at once)\n";
  ssize_t ignored = write(STDERR_FILENO, text, sizeof text - 1);
  (void)ignored;
}

void CatchInterrupt() {
  struct sigaction sa {};
  sa.sa_handler = OnInterrupt;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART | SA_RESETHAND;  // the second Ctrl-C has its usual effect
  sigaction(SIGINT, &sa, nullptr);
}

// Thrown at a safe point after Ctrl-C; ends the run.
struct TInterrupted {};

// The log of one conversion: a file in the backup folder that gets every
// line of the run, with the table's name in front of each line of a
// table. The backup folder is emptied at the start of the run, so lines
// are kept in memory until the run has settled it, then written as they
// come, each flushed.
class TRunLog {
 public:
  explicit TRunLog(std::string backup) : backup_(std::move(backup)) {}
  ~TRunLog() {
    if (file_) std::fclose(file_);
  }
  TRunLog(const TRunLog&) = delete;
  TRunLog& operator=(const TRunLog&) = delete;
  void Line(const std::string& text) {
    if (!file_) {
      pending_.push_back(text);
      return;
    }
    std::fprintf(file_, "%s\n", text.c_str());
    std::fflush(file_);
  }
  // Makes the file (a new name for each run) once; false with the reason
  // when it cannot be made, and the run goes on without it.
  bool Open(std::string& why) {
    if (file_ || tried_) return file_ != nullptr;
    tried_ = true;
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    for (int n = 1; n < 100 && !file_; ++n) {
      std::string path = (fs::path(backup_) / ("zeprim-convert-" + std::string(stamp) +
                                               (n > 1 ? "-" + std::to_string(n) : "") + ".log"))
                             .string();
      int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (fd < 0) {
        if (errno == EEXIST) continue;
        why = path + ": " + TConversionRun::OSReason(errno);
        return false;
      }
      file_ = fdopen(fd, "w");
      path_ = path;
    }
    if (!file_) {
      why = "no free name for the log in " + backup_;
      return false;
    }
    for (const std::string& text : pending_) std::fprintf(file_, "%s\n", text.c_str());
    pending_.clear();
    std::fflush(file_);
    return true;
  }
  const std::string& Path() const { return path_; }

 private:
  std::string backup_, path_;
  std::FILE* file_ = nullptr;
  bool tried_ = false;
  std::vector<std::string> pending_;
};

// Lines the repair after every upgrade writes for a sound table: the
// upgrade leaves the record count at 0, and tables from before 1.08 have
// no text-index slot. They are in the log, not in the summary.
bool RoutineRepairLine(const std::string& line) {
  return line == "Invalid total record count of 0, error fixed" ||
         line == "Invalid index definition for index , error fixed";
}

bool RepairFinding(const std::string& line) {
  return line.find(", error fixed") != std::string::npos ||
         line.find(", error cannot be fixed") != std::string::npos;
}

constexpr size_t kShownRepairs = 20;

// What became of one table of the run.
struct TTableReport {
  std::string Table;
  std::string Result;  // upgraded, already current, failed, skipped
  std::string Reason;  // failed, skipped
  std::vector<TFieldRename> Renamed;
  uint32_t RecordsMended = 0;
  uint32_t RecordsDeleted = 0;
  std::vector<std::string> Repaired;  // the first kShownRepairs findings
  size_t RepairedCount = 0;
  std::vector<std::string> CompareLog;  // the repair's lines on single records
  std::optional<tool::TCompareResult> Compare;
};
}  // namespace

namespace zeprim_cli {

int RunConvert(const std::string& folder, const TConvertOptions& options,
               const TPasswords& passwords) {
  std::error_code ec;
  const std::string database = AbsoluteFolder(folder);
  const std::string backup = BackupFolderOf(database, options.Backup);
  const bool json = options.Json;
  // Lines for the user: on standard error when it is not a terminal, and
  // at a terminal with -v; never with --json.
  const bool showLines = !json && (!gTerminal || options.Verbose);
  const bool progress = gTerminal && !json;

  TRunLog log(backup);
  std::vector<TTableReport> reports;
  std::vector<std::string> notCopied, restored;
  std::string runError;
  bool interrupted = false;
  int converted = 0, lossy = 0, current = 0, failed = 0, skipped = 0;

  auto show = [&](const std::string& line) {
    if (!showLines) return;
    if (progress) EndProgress();
    std::fprintf(stderr, "%s\n", line.c_str());
  };
  // Called once the run has emptied the backup folder and marked it.
  auto settled = [&]() {
    std::string why;
    if (!log.Open(why) && !why.empty() && !json)
      std::fprintf(stderr, "zeprim: the log cannot be written: %s\n", why.c_str());
  };
  {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char started[32];
    std::strftime(started, sizeof started, "%Y-%m-%d %H:%M:%S", &local);
    log.Line("zeprim convert " + database + " (backup folder " + backup + ") started at " +
             started);
  }

  if (!fs::is_directory(folder, ec)) {
    runError = folder + " is not a folder";
  } else {
    InstallPasswords(passwords);
    // Temporary files go beside the database, as the window program puts
    // them into its program folder.
    Session().SetPrivateDir(fs::path(database).parent_path().string());
  }

  // The places in the run: files copied and tables converted, of all.
  size_t filesTotal = 0, filesDone = 0, tablesTotal = 0, tablesDone = 0;
  if (runError.empty()) {
    for (auto it = fs::directory_iterator(database, ec); !ec && it != fs::directory_iterator();
         it.increment(ec))
      filesTotal += it->is_regular_file(ec);
    tablesTotal = TablesOfFolder(database).size();
  }

  std::string table, label;
  bool inTable = false;
  TZEPRIMTable component;
  component.OnUpgradeProgress = [&](TComponent*, const std::string& step, uint16_t pct) {
    if (progress) ProgressLine(label, step, pct);
  };
  component.OnUpgradeLog = [&](TComponent*, const std::string& line) {
    log.Line(table + ": " + line);
    show(table + ": " + line);
    if (!inTable) return;
    TTableReport& report = reports.back();
    // The upgrade's renames reach the summary as data; compare matches the
    // log's line of each.
    if (options.Compare && line.rfind("Field name '", 0) == 0) report.CompareLog.push_back(line);
    if (RepairFinding(line) && !RoutineRepairLine(line)) {
      if (report.RepairedCount++ < kShownRepairs) report.Repaired.push_back(line);
      // What compare needs to tell the repair's mends from differences.
      if (options.Compare &&
          ((line.find("physical record #") != std::string::npos &&
            (line.rfind("Record ID ", 0) == 0 || line.find("BLOB") != std::string::npos ||
             line.find("physical record deleted") != std::string::npos)) ||
           line.rfind("Invalid field name", 0) == 0))
        report.CompareLog.push_back(line);
    }
  };
  TConversionRun run(component, database, backup);
  run.RefuseForeignBackup = !options.Force;
  run.RefuseNoTables = true;
  run.OwnFilesMask = kLogMask;
  run.Jobs = options.Jobs > 0 ? options.Jobs : TConversionRun::DefaultJobs();
  run.Events.Copied = [&](const std::string& name, int error) {
    settled();
    ++filesDone;
    if (error != 0) {
      notCopied.push_back(name);
      const std::string line = "not copied " + name + ": " + TConversionRun::OSReason(error);
      log.Line(line);
      if (progress) EndProgress();
      if (!json) std::fprintf(stderr, "%s\n", line.c_str());
    } else {
      log.Line("copied " + name);
      show("copied " + name);
    }
    if (progress && filesTotal > 0)
      ProgressLine("copy " + std::to_string(filesDone) + "/" + std::to_string(filesTotal), name,
                   static_cast<int>(std::min(filesDone, filesTotal) * 100 / filesTotal));
    // After a copy: the marker says the copy is unfinished, and the next
    // run makes it again.
    if (gInterrupted) throw TInterrupted{};
  };
  run.Events.Restored = [&](const std::string& name) {
    settled();
    restored.push_back(name);
    const std::string line = "put back from " + backup + " after an unfinished run: " + name;
    log.Line(line);
    if (progress) EndProgress();
    if (!json) std::fprintf(stderr, "%s\n", line.c_str());
  };
  run.Events.OtherBackupDeleted = [&](const std::string& name) {
    const std::string line = "deleted " + name +
                             ": a *.?up file is deleted with the upgrade backups; its copy is in " +
                             backup;
    log.Line(line);
    if (!json) std::fprintf(stderr, "%s\n", line.c_str());
  };
  run.Events.TemporaryRemoved = [&](const std::string& path) {
    std::fprintf(stderr, "removed %s, left by an unfinished run\n", path.c_str());
  };
  run.Events.Skipped = [&](const std::string& name, const std::string& reason) {
    settled();
    ++skipped;
    TTableReport t;
    t.Table = name;
    t.Result = "skipped";
    t.Reason = reason;
    reports.push_back(std::move(t));
    log.Line(name + ": skipped: " + reason);
  };
  run.Events.BeforeTable = [&](const std::string&) {
    settled();
    // Before a table is started: the marker records every table that has
    // ended, and this one has not started. Tables already started end first.
    if (gInterrupted) throw TInterrupted{};
  };
  // A table asks for a password while others are converted: the prompt
  // names the table that asks.
  run.Events.PasswordWanted = [&](const std::string& name) {
    gPromptTable = fs::path(name).stem().string();
  };
  // The table whose turn it is (tables come in the run's order, whatever
  // the number of jobs).
  run.Events.Converting = [&](const std::string& name) {
    table = name;
    gPromptTable = fs::path(name).stem().string();
    ++tablesDone;
    label = tablesTotal > 1 ? name + " " + std::to_string(tablesDone) + "/" +
                                  std::to_string(std::max(tablesTotal, tablesDone))
                            : name;
    reports.emplace_back().Table = name;
    inTable = true;
    log.Line("converting " + name);
    show("converting " + name);
  };
  run.Events.TableDone = [&](const TTableResult& r) {
    if (progress) EndProgress();
    TTableReport& t = reports.back();
    t.Renamed = r.Work.Renamed;
    t.RecordsMended = r.Work.RecordsMended;
    t.RecordsDeleted = r.Work.RecordsDeleted;
    switch (r.Outcome) {
      case TTableOutcome::toConverted:
        // Records the repair could not keep are in the backup folder only.
        if (r.Work.RecordsDeleted > 0) {
          ++lossy;
          t.Result = "upgraded with losses";
        } else {
          ++converted;
          t.Result = "upgraded";
        }
        break;
      case TTableOutcome::toAlreadyCurrent:
        ++current;
        t.Result = "already current";
        break;
      case TTableOutcome::toFailed:
        ++failed;
        t.Result = "failed";
        t.Reason = r.Reason;
        // A password's failure says where the password goes.
        try {
          if (r.Failure) std::rethrow_exception(r.Failure);
        } catch (const EZEPRIMEngineError& e) {
          if (e.EngineCode == ZEPRIM_NOTSUFFTABLERIGHTS) t.Reason = ExplainFailure(e, passwords);
        } catch (...) {
          // The run's own text stays.
        }
        break;
    }
    inTable = false;
    log.Line(r.FileName + ": " + t.Result + (t.Reason.empty() ? "" : ": " + t.Reason));
  };

  if (runError.empty()) {
    CatchInterrupt();
    try {
      run.Run();
    } catch (const TInterrupted&) {
      interrupted = true;
    } catch (const std::exception& e) {
      runError = e.what();
    }
    if (progress) EndProgress();
    // A table that the run stopped at before its upgrade has no result.
    if (!reports.empty() && reports.back().Result.empty()) reports.pop_back();
  }

  // The comparison of every table this run converted with its original.
  bool compareStopped = false;
  int compareFailed = 0;
  const bool comparing = options.Compare && runError.empty() && !interrupted;
  if (comparing) {
    size_t place = 0, count = 0;
    for (const TTableReport& t : reports) count += t.Result.rfind("upgraded", 0) == 0;
    for (TTableReport& t : reports) {
      if (t.Result.rfind("upgraded", 0) != 0) continue;
      if (gInterrupted) {
        compareStopped = true;
        break;
      }
      ++place;
      if (progress)
        ProgressLine(t.Table + " " + std::to_string(place) + "/" + std::to_string(count),
                     "comparing with the original", static_cast<int>((place - 1) * 100 / count));
      t.Compare = tool::CompareTables((fs::path(backup) / t.Table).string(),
                                      (fs::path(database) / t.Table).string(), passwords.List,
                                      t.CompareLog);
      if (progress) EndProgress();
      if (t.Compare->Status != 0) ++compareFailed;
    }
  }

  // The summary: one line per table, what changed its shape and what the
  // repair mended under it; then the totals and where things are.
  std::vector<std::string> summary;
  const std::string indent(29, ' ');
  for (const TTableReport& t : reports) {
    summary.push_back(tool::PadRight(t.Table, 28) + " " + t.Result +
                      (t.Reason.empty() ? "" : ": " + t.Reason));
    for (const TFieldRename& r : t.Renamed)
      summary.push_back(indent + "renamed field '" + r.From + "' to '" + r.To + "' (" +
                        RenameReasonText(r.Reason) +
                        "): applications that use the name must use the new one");
    for (const std::string& r : t.Repaired) summary.push_back(indent + "repaired: " + r);
    if (t.RepairedCount > t.Repaired.size())
      summary.push_back(indent +
                        "repaired: " + std::to_string(t.RepairedCount - t.Repaired.size()) +
                        " more findings (see the log)");
    if (t.RecordsDeleted > 0 || t.RecordsMended > 0)
      summary.push_back(indent + "repair: " + std::to_string(t.RecordsMended) +
                        " records mended, " + std::to_string(t.RecordsDeleted) +
                        " records deleted; the originals are in " + backup);
  }
  const size_t ended = static_cast<size_t>(converted + lossy + current + failed + skipped);
  const size_t notYetDone = tablesTotal > ended ? tablesTotal - ended : 0;
  if (runError.empty()) {
    summary.push_back("tables: " + std::to_string(converted) + " converted, " +
                      std::to_string(lossy) + " converted with losses, " + std::to_string(current) +
                      " already current, " + std::to_string(failed) + " failed, " +
                      std::to_string(skipped) + " skipped" +
                      (interrupted ? ", " + std::to_string(notYetDone) + " not yet done" : ""));
    if (!notCopied.empty())
      summary.push_back("files not copied into the backup folder: " +
                        std::to_string(notCopied.size()));
  }
  if (comparing) {
    summary.push_back("comparison with the originals in " + backup + ":");
    for (const TTableReport& t : reports) {
      if (!t.Compare) continue;
      if (!t.Compare->Error.empty()) summary.push_back(t.Table + ": " + t.Compare->Error);
      for (const std::string& line : tool::CompareReport(*t.Compare)) summary.push_back(line);
    }
  }
  if (runError.empty()) summary.push_back("backup folder: " + backup);
  if (!log.Path().empty()) summary.push_back("log: " + log.Path());
  for (const std::string& line : summary) log.Line(line);

  std::string ending;
  if (interrupted)
    ending = "interrupted; run the same command again to finish; the originals are in " + backup;
  else if (compareStopped)
    ending =
        "interrupted; the conversion is complete, the comparison stopped; the originals are "
        "in " +
        backup;
  else if (!runError.empty())
    ending = runError;
  if (!ending.empty()) log.Line("zeprim: " + ending);

  int status = 0;
  if (interrupted || compareStopped)
    status = 130;
  else if (!runError.empty())
    status = 2;
  else if (failed > 0 || skipped > 0 || lossy > 0 || compareFailed > 0)
    status = 1;

  if (json) {
    using J = nlohmann::ordered_json;
    auto textOrNull = [](const std::string& s) { return s.empty() ? J(nullptr) : J(s); };
    J jtables = J::array();
    for (const TTableReport& t : reports) {
      J j;
      j["table"] = t.Table;
      j["result"] = t.Result;
      j["reason"] = textOrNull(t.Reason);
      J renamed = J::array();
      for (const TFieldRename& r : t.Renamed)
        renamed.push_back({{"from", r.From}, {"to", r.To}, {"why", RenameReasonText(r.Reason)}});
      j["renamed"] = renamed;
      j["records_mended"] = t.RecordsMended;
      j["records_deleted"] = t.RecordsDeleted;
      j["repaired"] = t.Repaired;
      j["repaired_count"] = t.RepairedCount;
      if (t.Compare) {
        const tool::TCompareResult& c = *t.Compare;
        j["compare"] = {{"result", c.Status == 0   ? "identical"
                                   : c.Status == 1 ? "different"
                                                   : "failed"},
                        {"records", c.Records},
                        {"explained", c.Explained},
                        {"differences", c.Differences},
                        {"difference_count", c.Differing},
                        {"error", textOrNull(c.Error)}};
      } else {
        j["compare"] = nullptr;
      }
      jtables.push_back(j);
    }
    J doc;
    doc["command"] = "convert";
    doc["ok"] = status == 0;
    doc["result"] = interrupted || compareStopped ? "interrupted"
                    : !runError.empty()           ? "failed"
                                                  : "completed";
    doc["exit_status"] = status;
    doc["database"] = database;
    doc["backup"] = backup;
    doc["log"] = textOrNull(log.Path());
    doc["tables"] = jtables;
    doc["totals"] = {{"converted", converted},     {"converted_with_losses", lossy},
                     {"not_yet_done", notYetDone}, {"already_current", current},
                     {"failed", failed},           {"skipped", skipped}};
    doc["not_copied"] = notCopied;
    doc["restored"] = restored;
    doc["error"] = textOrNull(ending);
    std::printf("%s\n", doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
  } else {
    for (const std::string& line : summary) std::printf("%s\n", line.c_str());
  }
  std::fflush(stdout);
  if (!ending.empty()) std::fprintf(stderr, "zeprim: %s\n", ending.c_str());
  return status;
}

}  // namespace zeprim_cli
