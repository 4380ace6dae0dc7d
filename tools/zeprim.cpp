// zeprim: the command-line face of the engine's conversion and maintenance.
//
//   zeprim check FOLDER            dry run: what a conversion will meet
//   zeprim convert FOLDER          the window program's run, without a window; refuses a
//                                  backup folder that would lose files (--force); writes
//                                  its log into the backup folder; Ctrl-C stops it at a
//                                  point from which the same command finishes the work
//   zeprim upgrade|verify|repair TABLE...
//   zeprim info TABLE              header, fields, indexes, counters
//   zeprim dump TABLE              records as CSV or JSON lines
//
// Messages go to standard error, data to standard output. Passwords come
// from --password-file or the terminal (without echo); they are never taken
// from the command line and never printed.

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/statvfs.h>
#include <termios.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <csignal>
#include <ctime>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "components/conversion_run.h"
#include "components/password_forms.h"
#include "components/table_inspector.h"
#include "components/zeprim_session.h"
#include "components/zeprim_table.h"
#include "engine/errors/engine_error.h"
#include "engine/errors/error_codes.h"
#include "platform/os_file.h"
#include "support/file_names.h"
#include "tools/dump_command.h"
#include "tools/sqlite_export.h"
#include "tools/table_compare.h"
#include "tools/tool_common.h"

namespace fs = std::filesystem;
using namespace zeprim;

namespace {

constexpr const char* kToolVersion = "1.0";

// ---- Passwords ------------------------------------------------------------

struct TPasswords {
  std::vector<std::string> List;
  bool AskTerminal = false;
};

// A password file is UTF-8; each password goes on in every form a table's
// code page can give it.
bool ReadPasswordFile(const std::string& path, std::vector<std::string>& out) {
  std::ifstream in(path);
  if (!in) return false;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    for (std::string& form : PasswordForms(line)) out.push_back(std::move(form));
  }
  return true;
}

// Asks at the terminal without echo; empty when there is no terminal.
std::string AskPassword(const std::string& prompt) {
  if (!isatty(STDIN_FILENO)) return std::string();
  std::fprintf(stderr, "%s", prompt.c_str());
  std::fflush(stderr);
  termios old {};
  tcgetattr(STDIN_FILENO, &old);
  termios silent = old;
  silent.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  tcsetattr(STDIN_FILENO, TCSANOW, &silent);
  std::string text;
  std::getline(std::cin, text);
  tcsetattr(STDIN_FILENO, TCSANOW, &old);
  std::fprintf(stderr, "\n");
  return text;
}

// The table the engine works on, named when it asks for a password.
std::string gPromptTable;

// Hands the passwords to the default session and, on a terminal, asks for
// more when the engine needs one.
void InstallPasswords(const TPasswords& passwords) {
  for (const std::string& p : passwords.List) Session().AddPassword(p);
  if (passwords.AskTerminal && isatty(STDIN_FILENO)) {
    Session().OnPassword = [](TComponent*, bool& cont) {
      std::string text = AskPassword(
          gPromptTable.empty() ? std::string("Password for an encrypted table (empty to skip): ")
                               : "Password for the encrypted table " + gPromptTable +
                                     " (empty to skip): ");
      if (text.empty()) return;
      for (const std::string& form : PasswordForms(text, TerminalEncoding()))
        Session().AddPassword(form);
      cont = true;
    };
  }
}

// ---- Output helpers ---------------------------------------------------------

bool gTerminal = isatty(STDERR_FILENO) != 0;

// Columns of the terminal on standard error (80 when it does not say).
size_t TerminalWidth() {
  winsize ws {};
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

// One progress line that fits the terminal: the table, a bar, the
// percentage and as much of the step as there is room for.
void ProgressLine(const std::string& table, const std::string& step, int percent) {
  if (!gTerminal) return;
  const size_t width = TerminalWidth() - 1;  // the last column would wrap
  const size_t labelWidth = std::min<size_t>(20, width / 4);
  const size_t barWidth = std::clamp<size_t>(width / 4, 5, 30);
  const size_t fixed = labelWidth + 1 + barWidth + 2 + 5;
  std::string line = tool::FitText(table, labelWidth) + " [" +
                     std::string(static_cast<size_t>(percent) * barWidth / 100, '#');
  line = tool::FitText(line, labelWidth + 2 + barWidth) + "]";
  char pct[8];
  std::snprintf(pct, sizeof pct, " %3d%%", percent);
  line += pct;
  if (width > fixed + 1) line += " " + tool::FitText(step, width - fixed - 1);
  std::fprintf(stderr, "\r%s", tool::FitText(line, width).c_str());
  std::fflush(stderr);
}

void EndProgress() {
  if (gTerminal) std::fprintf(stderr, "\r%*s\r", static_cast<int>(TerminalWidth() - 1), "");
}

std::string HumanSize(uint64_t bytes) {
  const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  double v = static_cast<double>(bytes);
  int u = 0;
  while (v >= 1024 && u < 4) {
    v /= 1024;
    ++u;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, u == 0 ? "%.0f %s" : "%.1f %s", v, units[u]);
  return buf;
}

using tool::ParseTableArg;
using tool::TTableArg;

std::string AbsoluteFolder(const std::string& folder) {
  std::error_code ec;
  fs::path p = fs::absolute(folder, ec).lexically_normal();
  std::string s = p.string();
  if (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// ---- check ----------------------------------------------------------------

// The backup folder a command uses: --backup, or old beside the database.
std::string BackupFolderOf(const std::string& database, const std::string& backupArg) {
  return backupArg.empty() ? (fs::path(database).parent_path() / "old").string()
                           : AbsoluteFolder(backupArg);
}

// Renames the upgrade makes: a field named like a reserved pseudo field
// (RecordID, RecordHash, any letter case) gets "_" in front.
std::vector<std::pair<std::string, std::string>> ReservedRenames(const TInspectedTable& t) {
  std::vector<std::pair<std::string, std::string>> out;
  if (t.Version >= 6 || !t.DefinitionsRead) return out;
  for (const TInspectedField& f : t.Fields)
    if (SameName(f.Name, "RecordID") || SameName(f.Name, "RecordHash"))
      out.emplace_back(f.Name, "_" + f.Name);
  return out;
}

// Why the run could not write into a folder ("" when it can): the folder
// itself when it exists, else the nearest folder above it, where it would
// be made. Looks only; creates nothing.
std::string FolderWriteProblem(const std::string& folder) {
  std::error_code ec;
  fs::path p(folder);
  if (fs::exists(p, ec) && !fs::is_directory(p, ec)) return "it is not a folder";
  fs::path at = p;
  while (!fs::exists(at, ec)) {
    if (!at.has_parent_path() || at.parent_path() == at) return "no folder above it exists";
    at = at.parent_path();
  }
  if (!fs::is_directory(at, ec)) return at.string() + " is not a folder, so it cannot be made";
  if (access(at.c_str(), W_OK | X_OK) != 0) {
    const std::string reason = TConversionRun::OSReason(errno);
    return at == p ? "it cannot be written (" + reason + ")"
                   : "it cannot be made in " + at.string() + " (" + reason + ")";
  }
  return std::string();
}

// The files of a table that another program holds open ("" for none): a
// run could neither replace nor copy them safely. The test takes and drops
// the engine's own sharing lock and writes nothing.
std::string HeldOpenFiles(const TInspectedTable& t) {
  std::string held;
  for (const std::string& path : {t.DataPath, t.IndexPath, t.BlobPath}) {
    if (path.empty()) continue;
    TNoSharingGuard guard;
    if (!guard.Take(path) && errno == EAGAIN)
      held += (held.empty() ? "" : ", ") + fs::path(path).filename().string();
  }
  return held;
}

int RunCheck(const std::string& folder, const std::string& backupArg,
             const TPasswords& passwords, bool json) {
  std::error_code ec;
  auto refuse = [&](const std::string& text) {
    std::fprintf(stderr, "zeprim: %s\n", text.c_str());
    if (json) {
      nlohmann::ordered_json doc{{"command", "check"}, {"ok", false}, {"error", text}};
      std::printf("%s\n", doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
    }
    return 2;
  };
  if (!fs::is_directory(folder, ec)) return refuse(folder + " is not a folder");
  std::vector<std::string> tables = TablesOfFolder(folder);
  if (tables.empty()) return refuse(folder + " holds no tables (no *.dat files)");
  const std::string database = AbsoluteFolder(folder);
  const std::string backup = BackupFolderOf(database, backupArg);
  TPasswordSource source{passwords.List};
  uint64_t allFiles = 0, largestTable = 0;
  for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file(ec)) allFiles += it->file_size(ec);
  }
  std::vector<std::string> problems;
  nlohmann::ordered_json jtables = nlohmann::ordered_json::array();
  if (!json)
    std::printf("%-24s %-7s %10s %12s %-9s %-8s %-5s %-5s\n", "table", "version", "records",
                "size", "encrypted", "password", "index", "blob");
  for (const std::string& name : tables) {
    TInspectedTable t = tool::InspectTableUtf8(database, name, source);
    uint64_t total = t.DataSize + t.IndexSize + t.BlobSize;
    largestTable = std::max(largestTable, total);
    std::vector<std::string> tableProblems = t.Problems;
    if (std::string held = HeldOpenFiles(t); !held.empty())
      tableProblems.push_back("another program holds it open (" + held +
                              "); close that program first");
    const auto renames = ReservedRenames(t);
    const bool current = t.Version == 6 && t.Problems.empty();
    const char* blob = t.BlobPath.empty() ? (t.BlobFieldCount ? "NO" : "-") : "yes";
    if (!json) {
      std::printf("%-24s %-7s %10u %12s %-9s %-8s %-5s %-5s\n", name.c_str(),
                  t.Release.empty() ? "?" : t.Release.c_str(), t.PhysicalRecords,
                  HumanSize(total).c_str(), t.Encrypted ? "yes" : "no",
                  !t.Encrypted ? "-" : (t.PasswordAtHand ? "yes" : "NO"),
                  t.IndexPath.empty() ? "no" : "yes", blob);
      if (current) std::printf("%-24s   already current: left as it is\n", "");
      for (const auto& [from, to] : renames)
        std::printf("%-24s   will rename field '%s' to '%s' (a reserved name): applications that "
                    "use the name must use the new one\n",
                    "", from.c_str(), to.c_str());
      for (const std::string& p : tableProblems) std::printf("%-24s   will fail: %s\n", "", p.c_str());
    }
    for (const std::string& p : tableProblems) problems.push_back(name + ": " + p);
    nlohmann::ordered_json jrenames = nlohmann::ordered_json::array();
    for (const auto& [from, to] : renames) jrenames.push_back({{"from", from}, {"to", to}});
    jtables.push_back({{"table", name},
                       {"path", t.DataPath},
                       {"version", t.Version},
                       {"release", t.Release.empty() ? nlohmann::ordered_json(nullptr)
                                                     : nlohmann::ordered_json(t.Release)},
                       {"current", current},
                       {"records", t.PhysicalRecords},
                       {"size", total},
                       {"encrypted", t.Encrypted},
                       {"password_at_hand", t.Encrypted ? nlohmann::ordered_json(t.PasswordAtHand)
                                                        : nlohmann::ordered_json(nullptr)},
                       {"index_file", !t.IndexPath.empty()},
                       {"blob_file", t.BlobPath.empty() ? (t.BlobFieldCount ? nlohmann::ordered_json(false)
                                                                            : nlohmann::ordered_json(nullptr))
                                                        : nlohmann::ordered_json(true)},
                       {"renames", jrenames},
                       {"problems", tableProblems}});
  }
  // The run writes into both folders: the upgrade replaces the tables'
  // files in the database folder, the copy goes into the backup folder.
  nlohmann::ordered_json jfolders = nlohmann::ordered_json::array();
  for (const auto& [role, path] : {std::pair<std::string, std::string>{"database", database},
                                   {"backup", backup}}) {
    std::string why = FolderWriteProblem(path);
    if (!why.empty()) problems.push_back("the " + role + " folder " + path + ": " + why);
    jfolders.push_back({{"role", role}, {"path", path}, {"writable", why.empty()},
                        {"problem", why.empty() ? nlohmann::ordered_json(nullptr)
                                                : nlohmann::ordered_json(why)}});
    if (!json && !why.empty())
      std::printf("%s folder %s: will fail: %s\n", role.c_str(), path.c_str(), why.c_str());
  }
  fs::path parent = fs::path(database).parent_path();
  uint64_t need = allFiles + largestTable;
  struct statvfs vfs {};
  uint64_t free = 0;
  if (statvfs(parent.c_str(), &vfs) == 0) free = uint64_t(vfs.f_bavail) * vfs.f_frsize;
  const bool enoughSpace = free >= need;
  if (!enoughSpace) problems.push_back("not enough free space for the conversion");
  if (json) {
    nlohmann::ordered_json doc;
    doc["command"] = "check";
    doc["ok"] = problems.empty();
    doc["database"] = database;
    doc["backup"] = backup;
    doc["tables"] = jtables;
    doc["folders"] = jfolders;
    doc["space"] = {{"needed", need}, {"copy", allFiles}, {"largest_table", largestTable},
                    {"free", free}, {"on", parent.string()}, {"enough", enoughSpace}};
    doc["problems"] = problems;
    std::printf("%s\n", doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
    return problems.empty() ? 0 : 1;
  }
  std::printf("\nspace needed: %s (copy into old: %s, temporary files of the largest table: %s)\n",
              HumanSize(need).c_str(), HumanSize(allFiles).c_str(),
              HumanSize(largestTable).c_str());
  std::printf("space free:   %s on %s\n", HumanSize(free).c_str(), parent.c_str());
  if (!enoughSpace) std::printf("not enough free space for the conversion\n");
  return problems.empty() ? 0 : 1;
}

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

constexpr const char* kLogMask = "zeprim-convert-*.log";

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
    std::tm local {};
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
  std::vector<std::pair<std::string, std::string>> Renamed;
  std::vector<std::string> Repaired;  // the first kShownRepairs findings
  size_t RepairedCount = 0;
  std::vector<std::string> CompareLog;  // the repair's lines on single records
  std::optional<tool::TCompareResult> Compare;
};

struct TConvertOptions {
  std::string Backup;
  bool Force = false;
  bool Verbose = false;
  bool Json = false;
  bool Compare = false;
};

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
  int converted = 0, current = 0, failed = 0, skipped = 0;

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
    std::tm local {};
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
    static const std::regex renamed(
        "^Field name '(.*)' is a reserved field name and has been changed to '(.*)'$");
    std::smatch m;
    if (std::regex_match(line, m, renamed)) report.Renamed.emplace_back(m[1].str(), m[2].str());
    if (RepairFinding(line) && !RoutineRepairLine(line)) {
      if (report.RepairedCount++ < kShownRepairs) report.Repaired.push_back(line);
      // What compare needs to tell the repair's mends from differences.
      if (options.Compare && line.find("physical record #") != std::string::npos &&
          (line.rfind("Record ID ", 0) == 0 || line.find("BLOB") != std::string::npos ||
           line.find("physical record deleted") != std::string::npos))
        report.CompareLog.push_back(line);
    }
  };
  TConversionRun run(component, database, backup);
  run.RefuseForeignBackup = !options.Force;
  run.RefuseNoTables = true;
  run.OwnFilesMask = kLogMask;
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
  run.Events.BeforeTable = [&](const std::string& name) {
    settled();
    // Between two tables: the marker records every table that has ended,
    // and the next one has not started.
    if (gInterrupted) throw TInterrupted{};
    table = name;
    gPromptTable = fs::path(name).stem().string();
    ++tablesDone;
    label = tablesTotal > 1 ? name + " " + std::to_string(tablesDone) + "/" +
                                  std::to_string(std::max(tablesTotal, tablesDone))
                            : name;
    reports.emplace_back().Table = name;
    inTable = true;
  };
  run.Events.Converting = [&](const std::string& name) {
    log.Line("converting " + name);
    show("converting " + name);
  };
  run.Events.TableDone = [&](const TTableResult& r) {
    if (progress) EndProgress();
    TTableReport& t = reports.back();
    switch (r.Outcome) {
      case TTableOutcome::toConverted:
        ++converted;
        t.Result = "upgraded";
        break;
      case TTableOutcome::toAlreadyCurrent:
        ++current;
        t.Result = "already current";
        break;
      case TTableOutcome::toFailed:
        ++failed;
        t.Result = "failed";
        t.Reason = r.Reason;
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
    for (const TTableReport& t : reports) count += t.Result == "upgraded";
    for (TTableReport& t : reports) {
      if (t.Result != "upgraded") continue;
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
    for (const auto& [from, to] : t.Renamed)
      summary.push_back(indent + "renamed field '" + from + "' to '" + to +
                        "' (a reserved name): applications that use the name must use the new one");
    for (const std::string& r : t.Repaired) summary.push_back(indent + "repaired: " + r);
    if (t.RepairedCount > t.Repaired.size())
      summary.push_back(indent + "repaired: " +
                        std::to_string(t.RepairedCount - t.Repaired.size()) +
                        " more findings (see the log)");
  }
  if (runError.empty()) {
    summary.push_back("tables: " + std::to_string(converted) + " converted, " +
                      std::to_string(current) + " already current, " + std::to_string(failed) +
                      " failed, " + std::to_string(skipped) + " skipped");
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
    ending = "interrupted; the conversion is complete, the comparison stopped; the originals are "
             "in " + backup;
  else if (!runError.empty())
    ending = runError;
  if (!ending.empty()) log.Line("zeprim: " + ending);

  int status = 0;
  if (interrupted || compareStopped) status = 130;
  else if (!runError.empty()) status = 2;
  else if (failed > 0 || skipped > 0 || compareFailed > 0) status = 1;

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
      for (const auto& [from, to] : t.Renamed) renamed.push_back({{"from", from}, {"to", to}});
      j["renamed"] = renamed;
      j["repaired"] = t.Repaired;
      j["repaired_count"] = t.RepairedCount;
      if (t.Compare) {
        const tool::TCompareResult& c = *t.Compare;
        j["compare"] = {{"result", c.Status == 0 ? "identical" : c.Status == 1 ? "different" : "failed"},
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
    doc["totals"] = {{"converted", converted}, {"already_current", current}, {"failed", failed},
                     {"skipped", skipped}};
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

// ---- upgrade / verify / repair ---------------------------------------------

enum class TOperation { opUpgrade, opVerify, opRepair };

// The cause and the next step for an engine error where the tool knows
// better than the engine's text: a password that is missing or wrong.
std::string ExplainFailure(const std::exception& e, const TPasswords& passwords) {
  auto* engine = dynamic_cast<const EZEPRIMEngineError*>(&e);
  if (engine && engine->EngineCode == ZEPRIM_NOTSUFFTABLERIGHTS) {
    if (passwords.List.empty())
      return "the table is encrypted and no password was given: put it in a file (one password "
             "a line) and give --password-file FILE";
    return "the table is encrypted and none of the " + std::to_string(passwords.List.size()) +
           " passwords of --password-file fits it: add the right one to the file";
  }
  return e.what();
}

// The tables an argument names: itself, or every table of a database folder
// (verify and repair).
std::vector<std::string> ExpandTables(TOperation op, const std::string& arg) {
  std::error_code ec;
  if (op == TOperation::opUpgrade || !fs::is_directory(arg, ec)) return {arg};
  std::vector<std::string> out;
  for (const std::string& name : TablesOfFolder(arg)) out.push_back((fs::path(arg) / name).string());
  return out;
}

int RunOperation(TOperation op, const std::vector<std::string>& args,
                 const TPasswords& passwords, bool json) {
  InstallPasswords(passwords);
  int status = 0;
  nlohmann::ordered_json report = nlohmann::ordered_json::array();
  auto note = [&](const std::string& name, const std::string& path, const std::string& result,
                  const std::vector<std::string>& messages) {
    report.push_back({{"table", name}, {"path", path}, {"result", result}, {"messages", messages}});
  };
  std::vector<std::string> expanded;
  for (const std::string& arg : args) {
    std::vector<std::string> some = ExpandTables(op, arg);
    std::error_code ec;
    if (some.empty()) {
      std::fprintf(stderr, "zeprim: %s holds no tables (no *.dat files)\n", arg.c_str());
      status = std::max(status, 2);
      note(arg, arg, "not found", {"holds no tables"});
    }
    expanded.insert(expanded.end(), some.begin(), some.end());
  }
  for (size_t place = 0; place < expanded.size(); ++place) {
    const std::string& arg = expanded[place];
    std::optional<TTableArg> t = ParseTableArg(arg);
    std::error_code ec;
    if (!t || t->DataFile.empty()) {
      std::fprintf(stderr, "zeprim: %s: no such table or folder\n", arg.c_str());
      status = std::max(status, 2);
      note(arg, arg, "not found", {"no such table or folder"});
      continue;
    }
    const std::string path = t->DataFile;
    if (op != TOperation::opUpgrade) {
      TInspectedTable it = InspectTable(t->Folder, t->Name, TPasswordSource{passwords.List});
      if (std::string old = tool::EarlierFormatMessage(it); !old.empty()) {
        std::fprintf(stderr, "zeprim: %s: %s\n", t->Name.c_str(), old.c_str());
        status = std::max(status, 1);
        note(t->Name, path, "earlier format", {old});
        continue;
      }
    }
    TZEPRIMTable table;
    table.SetDatabaseName(AbsoluteFolder(t->Folder));
    table.SetTableName(t->Name);
    gPromptTable = t->Name;
    std::vector<std::string> lines;
    // The table's place in the run when there are several: "orders 3/12".
    const std::string label =
        expanded.size() > 1 ? t->Name + " " + std::to_string(place + 1) + "/" +
                                  std::to_string(expanded.size())
                            : t->Name;
    auto progress = [&](TComponent*, const std::string& step, uint16_t pct) {
      if (gTerminal && !json) ProgressLine(label, step, pct);
    };
    auto log = [&](TComponent*, const std::string& line) {
      lines.push_back(line);
      if (json) return;
      EndProgress();
      std::fprintf(stderr, "%s\n", line.c_str());
    };
    std::string result = "ok";
    try {
      switch (op) {
        case TOperation::opUpgrade:
          table.OnUpgradeProgress = progress;
          table.OnUpgradeLog = log;
          table.UpgradeTable();
          result = "upgraded";
          break;
        case TOperation::opVerify:
          table.OnVerifyProgress = progress;
          table.OnVerifyLog = log;
          if (!table.VerifyTable()) {
            status = std::max(status, 1);
            result = "problems found";
          } else {
            result = "no problems found";
          }
          break;
        case TOperation::opRepair:
          table.OnRepairProgress = progress;
          table.OnRepairLog = log;
          table.RepairTable();
          result = "repaired";
          break;
      }
      EndProgress();
      if (op == TOperation::opVerify && !json)
        std::printf("%s: %s\n", t->Name.c_str(), result.c_str());
    } catch (const std::exception& e) {
      EndProgress();
      std::string why = ExplainFailure(e, passwords);
      if (!json) std::fprintf(stderr, "zeprim: %s: %s\n", t->Name.c_str(), why.c_str());
      lines.push_back(why);
      result = "failed";
      // The table failed; the run itself did start.
      status = std::max(status, 1);
    }
    note(t->Name, path, result, lines);
  }
  if (json) {
    nlohmann::ordered_json doc;
    doc["command"] = op == TOperation::opVerify ? "verify" : op == TOperation::opRepair ? "repair" : "upgrade";
    doc["ok"] = status == 0;
    doc["tables"] = report;
    std::printf("%s\n", doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
  }
  return status;
}

// ---- info -----------------------------------------------------------------

nlohmann::ordered_json InfoJson(const TInspectedTable& t) {
  nlohmann::ordered_json j;
  j["table"] = t.Name;
  auto file = [](const std::string& path, uint64_t size) {
    return path.empty() ? nlohmann::ordered_json(nullptr)
                        : nlohmann::ordered_json{{"path", path}, {"size", size}};
  };
  j["files"] = {{"data", file(t.DataPath, t.DataSize)},
                {"index", file(t.IndexPath, t.IndexSize)},
                {"blob", file(t.BlobPath, t.BlobSize)}};
  j["version"] = t.Version;
  j["release"] = t.Release.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(t.Release);
  j["current"] = t.Version == 6;
  j["description"] = t.Description;
  j["encrypted"] = t.Encrypted;
  j["locale"] = t.LocaleID;
  j["record_size"] = t.RecordSize;
  j["physical_records"] = t.PhysicalRecords;
  j["record_count"] = t.RecordCount >= 0 ? nlohmann::ordered_json(t.RecordCount) : nlohmann::ordered_json(nullptr);
  j["last_record_id"] = t.LastRecordID;
  j["last_autoinc"] = t.LastAutoInc;
  j["last_blob_id"] = t.LastBlobID;
  j["blob_block_size"] = t.BlobBlockSize;
  j["index_page_size"] = t.IndexPageSize;
  nlohmann::ordered_json fields = nlohmann::ordered_json::array();
  for (const TInspectedField& f : t.Fields) {
    fields.push_back({{"number", f.Number}, {"name", f.Name}, {"type", f.TypeName},
                      {"type_code", f.Type}, {"subtype", f.SubType}, {"size", f.Size},
                      {"scale", f.Scale}, {"required", f.Required}, {"default", f.DefaultValue},
                      {"min", f.MinValue}, {"max", f.MaxValue}});
  }
  j["fields"] = t.DefinitionsRead ? fields : nlohmann::ordered_json(nullptr);
  nlohmann::ordered_json indexes = nlohmann::ordered_json::array();
  for (const TInspectedIndex& x : t.Indexes) {
    indexes.push_back({{"slot", x.Slot}, {"name", x.Name}, {"primary", x.Slot == 0},
                       {"unique", x.Unique}, {"descending", x.Descending},
                       {"case_insensitive", x.CaseInsensitive}, {"text", x.TextIndex},
                       {"key_length", x.KeyLength}, {"compression", x.Compression},
                       {"fields", x.Fields}});
  }
  j["indexes"] = t.DefinitionsRead ? indexes : nlohmann::ordered_json(nullptr);
  j["problems"] = t.Problems;
  return j;
}

int RunInfo(const std::string& arg, const TPasswords& passwords, bool json) {
  std::optional<TTableArg> ta = ParseTableArg(arg);
  if (!ta) {
    std::fprintf(stderr, "zeprim: %s: no such table or folder\n", arg.c_str());
    return 2;
  }
  TInspectedTable t = tool::InspectTableUtf8(ta->Folder, ta->Name, TPasswordSource{passwords.List});
  if (t.DataPath.empty()) {
    std::fprintf(stderr, "zeprim: %s: no such table (no data file %s.dat in %s)\n", arg.c_str(),
                 ta->Name.c_str(), ta->Folder.c_str());
    return 2;
  }
  std::string old = tool::EarlierFormatMessage(t);
  if (json) {
    nlohmann::ordered_json j = InfoJson(t);
    j["advice"] = old.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(old);
    std::printf("%s\n", j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
    return t.Problems.empty() ? 0 : 1;
  }
  std::printf("table            %s\n", t.Name.c_str());
  std::printf("files            %s (%s)", t.DataPath.c_str(), HumanSize(t.DataSize).c_str());
  if (!t.IndexPath.empty()) std::printf(", %s (%s)", t.IndexPath.c_str(), HumanSize(t.IndexSize).c_str());
  if (!t.BlobPath.empty()) std::printf(", %s (%s)", t.BlobPath.c_str(), HumanSize(t.BlobSize).c_str());
  std::printf("\n");
  std::printf("version          %u (%s)\n", t.Version, t.Release.empty() ? "unknown" : t.Release.c_str());
  std::printf("description      %s\n", t.Description.c_str());
  std::printf("encrypted        %s\n", t.Encrypted ? "yes" : "no");
  std::printf("locale           0x%08X\n", t.LocaleID);
  std::printf("record size      %u\n", t.RecordSize);
  std::printf("physical records %u\n", t.PhysicalRecords);
  if (t.RecordCount >= 0) std::printf("record count     %lld\n", static_cast<long long>(t.RecordCount));
  std::printf("last record id   %d\n", t.LastRecordID);
  std::printf("last autoinc     %d\n", t.LastAutoInc);
  std::printf("last BLOB id     %d\n", t.LastBlobID);
  std::printf("BLOB block size  %u\n", t.BlobBlockSize);
  if (t.IndexPageSize) std::printf("index page size  %u\n", t.IndexPageSize);
  if (t.DefinitionsRead) {
    // Columns are padded by characters, so names with Polish letters line up.
    size_t width = 30;
    for (const TInspectedField& f : t.Fields) width = std::max(width, tool::Utf8Length(f.Name));
    for (const TInspectedIndex& x : t.Indexes) width = std::max(width, tool::Utf8Length(x.Name));
    std::printf("\nfields (%zu):\n", t.Fields.size());
    for (const TInspectedField& f : t.Fields) {
      std::printf("  %4u %s %-10s size %-4u scale %-2u%s", f.Number,
                  tool::PadRight(f.Name, width).c_str(),
                  f.TypeName.empty() ? std::to_string(f.Type).c_str() : f.TypeName.c_str(), f.Size,
                  f.Scale, f.Required ? " required" : "");
      if (!f.DefaultValue.empty()) std::printf(" default '%s'", f.DefaultValue.c_str());
      if (!f.MinValue.empty()) std::printf(" min '%s'", f.MinValue.c_str());
      if (!f.MaxValue.empty()) std::printf(" max '%s'", f.MaxValue.c_str());
      std::printf("\n");
    }
    std::printf("\nindexes (%zu):\n", t.Indexes.size());
    for (const TInspectedIndex& x : t.Indexes) {
      std::string fields;
      for (uint16_t n : x.Fields) fields += (fields.empty() ? "" : ",") + std::to_string(n);
      std::printf("  %2u %s key %-4u%s%s%s%s compression %u fields %s\n", x.Slot,
                  tool::PadRight(x.Name.empty() ? (x.Slot == 0 ? "(primary)" : "") : x.Name, width).c_str(),
                  x.KeyLength, x.Unique ? " unique" : "", x.Descending ? " descending" : "",
                  x.CaseInsensitive ? " no-case" : "", x.TextIndex ? " text" : "", x.Compression,
                  fields.c_str());
    }
  }
  if (!old.empty()) std::fprintf(stderr, "zeprim: %s: %s\n", t.Name.c_str(), old.c_str());
  for (const std::string& p : t.Problems) std::fprintf(stderr, "zeprim: %s: %s\n", t.Name.c_str(), p.c_str());
  return t.Problems.empty() ? 0 : 1;
}

// The commands, for the message about an unknown one.
constexpr const char* kCommands[] = {"check", "convert", "upgrade", "verify", "repair",
                                     "info",  "dump",    "export",  "compare"};

// The first word that is not an option (or an option's value) when it names
// no command: "unknown command 'convrt'" with the list, instead of the
// parser's note about an unexpected argument.
bool UnknownCommand(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--password-file") {
      ++i;
      continue;
    }
    if (a.rfind("-", 0) == 0) continue;
    for (const char* c : kCommands)
      if (a == c) return false;
    std::string list;
    for (const char* c : kCommands) list += std::string(list.empty() ? "" : ", ") + c;
    std::fprintf(stderr, "zeprim: unknown command '%s'; the commands are: %s (zeprim --help)\n",
                 a.c_str(), list.c_str());
    return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"zeprim: check, convert, upgrade, verify, repair, read, export and compare ZEPRIM tables"};
  app.set_version_flag("--version", std::string("zeprim ") + kToolVersion + ", engine 4.22 Build 1");
  app.require_subcommand(1);
  // Options of the tool are accepted after the command as well.
  app.fallthrough();
  std::string passwordFile;
  app.add_option("--password-file", passwordFile,
                 "file with one password a line for encrypted tables")
      ->check(CLI::ExistingFile);

  std::string folder, backup;
  std::vector<std::string> tables;
  std::string table;
  bool json = false;
  auto* check = app.add_subcommand("check", "dry run on a database folder; writes nothing");
  check->add_option("FOLDER", folder, "database folder")->required();
  check->add_option("--backup", backup, "backup folder the conversion will use (default: old beside FOLDER)");
  check->add_flag("--json", json, "one JSON document on standard output");
  auto* convert = app.add_subcommand(
      "convert", "copy FOLDER into old beside it, upgrade every table, delete the backups");
  TConvertOptions convertOptions;
  convert->add_option("FOLDER", folder, "database folder")->required();
  convert->add_option("--backup", convertOptions.Backup, "backup folder (default: old beside FOLDER)");
  convert->add_flag("--force", convertOptions.Force,
                    "empty a backup folder even when it holds files that are not a backup of FOLDER");
  convert->add_flag("-v,--verbose", convertOptions.Verbose,
                    "at a terminal, show every line of the log as well as the progress");
  convert->add_flag("--compare", convertOptions.Compare,
                    "compare every converted table with its original in the backup folder, value by value");
  convert->add_flag("--json", convertOptions.Json, "one JSON document on standard output");
  auto* upgrade = app.add_subcommand("upgrade", "upgrade tables to the current format");
  upgrade->add_option("TABLE", tables, "data file or table name with its folder")->required();
  auto* verify = app.add_subcommand("verify", "verify tables; exit 1 when anything is found");
  verify->add_option("TABLE", tables, "data file, table name with its folder, or a database folder")
      ->required();
  verify->add_flag("--json", json, "one JSON document on standard output");
  auto* repair = app.add_subcommand("repair", "verify and repair tables");
  repair->add_option("TABLE", tables, "data file, table name with its folder, or a database folder")
      ->required();
  auto* info = app.add_subcommand("info", "header, fields, indexes and counters of a table");
  info->add_option("TABLE", table, "data file or table name with its folder")->required();
  info->add_flag("--json", json, "one JSON document on standard output");
  auto* dump = app.add_subcommand("dump", "records of a current table as CSV or JSON lines");
  tool::TDumpOptions dumpOptions;
  dump->add_option("TABLE", table, "data file or table name with its folder")->required();
  dump->add_option("--format", dumpOptions.Format,
                   "csv (RFC 4180, the default) or json (one typed object a line)")
      ->check(CLI::IsMember({"csv", "json"}));
  dump->add_option("--blobs", dumpOptions.BlobDir,
                   "write binary and graphic BLOB values to files in this folder instead of base64")
      ->check(CLI::ExistingDirectory);
  dump->add_flag("--bom", dumpOptions.Bom, "begin with a UTF-8 byte order mark (for spreadsheets)");
  dump->add_option("--separator", dumpOptions.Separator, "CSV field separator (default ',')");
  dump->add_option("--columns", dumpOptions.Columns, "only these fields, in this order: a,b,c");
  dump->add_option("--limit", dumpOptions.Limit, "at most N records")->check(CLI::NonNegativeNumber);
  auto* exportCmd = app.add_subcommand(
      "export", "copy current tables (a database folder or tables) into a SQLite database");
  tool::TExportOptions exportOptions;
  exportCmd->add_option("--sqlite", exportOptions.Out, "the SQLite file to write")->required();
  exportCmd->add_flag("--force", exportOptions.Force, "replace the SQLite file when it exists");
  exportCmd->add_option("TABLE", tables, "database folder, data file or table name with its folder")
      ->required();
  auto* compare = app.add_subcommand(
      "compare", "compare an earlier-format table with its converted copy, value by value");
  std::string oldTable, newTable;
  compare->add_option("OLD_TABLE", oldTable, "the earlier-format table (the copy in old)")
      ->required();
  compare->add_option("NEW_TABLE", newTable, "the converted table")->required();

  if (UnknownCommand(argc, argv)) return 2;
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? 0 : 2;
  }

  TPasswords passwords;
  passwords.AskTerminal = true;
  if (!passwordFile.empty() && !ReadPasswordFile(passwordFile, passwords.List)) {
    std::fprintf(stderr, "zeprim: --password-file %s cannot be read\n", passwordFile.c_str());
    return 2;
  }
  int status = 0;
  try {
    if (*check) status = RunCheck(folder, backup, passwords, json);
    else if (*convert) status = RunConvert(folder, convertOptions, passwords);
    else if (*upgrade) status = RunOperation(TOperation::opUpgrade, tables, passwords, false);
    else if (*verify) status = RunOperation(TOperation::opVerify, tables, passwords, json);
    else if (*repair) status = RunOperation(TOperation::opRepair, tables, passwords, false);
    else if (*info) status = RunInfo(table, passwords, json);
    else if (*dump) status = tool::RunDump(table, dumpOptions, passwords.List);
    else if (*exportCmd) {
      exportOptions.Progress = gTerminal;
      status = tool::RunExport(tables, exportOptions, passwords.List);
    } else if (*compare) status = tool::RunCompare(oldTable, newTable, passwords.List);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zeprim: %s\n", e.what());
    status = 2;
  }
  Session().SetActive(false);
  return status;
}
