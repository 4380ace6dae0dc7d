// zeprim upgrade, verify and repair of single tables or database folders.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "components/table_inspector.h"
#include "components/zeprim_table.h"
#include "engine/core/table_work_outcome.h"
#include "engine/errors/engine_error.h"
#include "engine/errors/error_codes.h"
#include "platform/file_copy.h"
#include "support/file_names.h"
#include "tools/tool_common.h"
#include "tools/zeprim_commands.h"

namespace fs = std::filesystem;
using namespace zeprim;
using namespace zeprim_cli;

namespace {

// ---- upgrade / verify / repair ---------------------------------------------

// The tables an argument names: itself, or every table of a database folder.
std::vector<std::string> ExpandTables(const std::string& arg) {
  // With the error_code overload, a path that cannot be examined counts as not a directory and is
  // passed on as a single table, where ParseTableArg then rejects it.
  std::error_code ec;
  if (!fs::is_directory(arg, ec)) return {arg};
  std::vector<std::string> out;
  // A folder with no tables yields an empty list, which RunOperation reports as "holds no tables".
  for (const std::string& name : TablesOfFolder(arg))
    out.push_back((fs::path(arg) / name).string());
  return out;
}

// The files of a table (data, index, BLOB, in the letter case the folder
// spells them) copied into backup, made when missing. Empty when done, else
// why not.
std::string CopyTableFiles(const TTableArg& t, const std::string& backup) {
  std::error_code ec;
  fs::create_directories(backup, ec);
  if (ec) return "cannot make " + backup + ": " + ec.message();
  // The folder is listed once per extension. A table lacking an index or BLOB file simply matches
  // nothing for that extension and is not an error.
  for (const char* ext : {".dat", ".idx", ".blb"}) {
    for (auto it = fs::directory_iterator(t.Folder, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
      const fs::path p = it->path();
      // A failing is_regular_file sets ec, so the loop stops and the listing error below is
      // returned instead of skipping silently.
      if (!it->is_regular_file(ec) || !SameName(p.stem().string(), t.Name) ||
          !SameName(p.extension().string(), ext))
        continue;
      // The file keeps the name it has in the folder, so the copy uses the same letter case.
      if (!CopyFileExact(p.string(), (fs::path(backup) / p.filename()).string()))
        return "cannot copy " + p.filename().string() + " into " + backup + ": " +
               std::strerror(errno);
    }
    // Errors from opening the listing, stepping through it or checking an entry all end up here.
    if (ec) return "cannot list " + t.Folder + ": " + ec.message();
  }
  return std::string();
}

// The default copy of repaired tables: beside their folder, named after it
// and the time ("baza.repair-20261217-131500").
std::string DefaultRepairBackup(const std::string& folder) {
  const fs::path abs = fs::absolute(folder).lexically_normal();
  // A trailing slash leaves an empty file name, so the parent is used: "/data/baza/" gives base
  // "/data/baza" and the copy "/data/baza.repair-<stamp>".
  fs::path base = abs.filename().empty() ? abs.parent_path() : abs;
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  // The stamp is 15 characters, e.g. "20261217-131500", well inside the 32-byte buffer.
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  return (base.parent_path() / (base.filename().string() + ".repair-" + stamp)).string();
}
}  // namespace

namespace zeprim_cli {

// The cause and the next step for an engine error where the tool knows
// better than the engine's text: a password that is missing or wrong.
std::string ExplainFailure(const std::exception& e, const TPasswords& passwords) {
  auto* engine = dynamic_cast<const EZEPRIMEngineError*>(&e);
  // Only the insufficient-rights engine code gets password advice; any other exception passes its
  // own text through.
  if (engine && engine->EngineCode == ZEPRIM_NOTSUFFTABLERIGHTS) {
    // An empty list with nothing typed means no password was given at all; an empty list after
    // typing means the typed one was refused.
    if (passwords.List.empty() && gTypedPasswords == 0)
      return "the table is encrypted and no password was given: put it in a file (one password "
             "a line) and give --password-file FILE";
    if (passwords.List.empty())
      return "the table is encrypted and the password typed does not fit it: put the right one "
             "in a file (one password a line) and give --password-file FILE";
    return "the table is encrypted and none of the " + std::to_string(passwords.List.size()) +
           " passwords of --password-file fits it: add the right one to the file";
  }
  return e.what();
}

int RunOperation(TOperation op, const std::vector<std::string>& args, const TPasswords& passwords,
                 const TOperationOptions& options) {
  const bool json = options.Json;
  std::string backup = options.Backup;
  // Passwords are installed before any table is opened, so every table below can use them.
  InstallPasswords(passwords);
  // The status only rises through std::max: 0 means all went well, 1 means a table failed, had
  // problems or lost records, and 2 means an argument named no table.
  int status = 0;
  nlohmann::ordered_json report = nlohmann::ordered_json::array();
  auto note = [&](const std::string& name, const std::string& path, const std::string& result,
                  const std::vector<std::string>& messages) {
    report.push_back({{"table", name}, {"path", path}, {"result", result}, {"messages", messages}});
  };
  std::vector<std::string> expanded;
  for (const std::string& arg : args) {
    std::vector<std::string> some = ExpandTables(arg);
    std::error_code ec;
    if (some.empty()) {
      std::fprintf(stderr, "zeprim: %s holds no tables (no *.dat files)\n", arg.c_str());
      status = std::max(status, 2);
      note(arg, arg, "not found", {"holds no tables"});
    }
    // Every argument is expanded first, so the progress label can show each table's place out of
    // the full total.
    expanded.insert(expanded.end(), some.begin(), some.end());
  }
  for (size_t place = 0; place < expanded.size(); ++place) {
    const std::string& arg = expanded[place];
    std::optional<TTableArg> t = ParseTableArg(arg);
    std::error_code ec;
    // A parsed argument without a data file counts as not found, the same as one that does not
    // parse.
    if (!t || t->DataFile.empty()) {
      std::fprintf(stderr, "zeprim: %s: no such table or folder\n", arg.c_str());
      status = std::max(status, 2);
      note(arg, arg, "not found", {"no such table or folder"});
      continue;
    }
    const std::string path = t->DataFile;
    // Verify and repair skip tables in an earlier format with status 1; only upgrade takes them.
    if (op != TOperation::opUpgrade) {
      TInspectedTable it = InspectTable(t->Folder, t->Name, TPasswordSource{passwords.List});
      if (std::string old = tool::EarlierFormatMessage(it); !old.empty()) {
        std::fprintf(stderr, "zeprim: %s: %s\n", t->Name.c_str(), old.c_str());
        status = std::max(status, 1);
        note(t->Name, path, "earlier format", {old});
        continue;
      }
    }
    if (op == TOperation::opRepair && !options.NoBackup) {
      // A repair can drop records and keys: the table as it was is kept.
      if (backup.empty()) backup = DefaultRepairBackup(t->Folder);
      // If the copy fails, the table is left unrepaired unless --no-backup was given.
      if (std::string why = CopyTableFiles(*t, backup); !why.empty()) {
        std::fprintf(stderr, "zeprim: %s: not repaired: %s (or give --no-backup)\n",
                     t->Name.c_str(), why.c_str());
        status = std::max(status, 1);
        note(t->Name, path, "failed", {why});
        continue;
      }
    }
    TZEPRIMTable table;
    table.SetDatabaseName(AbsoluteFolder(t->Folder));
    table.SetTableName(t->Name);
    gPromptTable = t->Name;
    std::vector<std::string> lines;
    // The table's place in the run when there are several: "orders 3/12".
    const std::string label = expanded.size() > 1 ? t->Name + " " + std::to_string(place + 1) +
                                                        "/" + std::to_string(expanded.size())
                                                  : t->Name;
    // The progress line is drawn only on a terminal and never in JSON mode.
    auto progress = [&](TComponent*, const std::string& step, uint16_t pct) {
      if (gTerminal && !json) ProgressLine(label, step, pct);
    };
    // Log lines are always collected for the report; in text mode the progress line is ended first
    // so the log line does not share it.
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
          // The upgrade's real result comes from LastOutcome below, which can override "upgraded".
          table.UpgradeTable();
          result = "upgraded";
          break;
        case TOperation::opVerify:
          table.OnVerifyProgress = progress;
          table.OnVerifyLog = log;
          // A false return means problems were found; it raises the status to 1 but is not a
          // failure.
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
      const TTableWorkOutcome& work = table.LastOutcome();
      // LaterVersion is checked after AlreadyCurrent, so its message wins if both are set.
      if (op == TOperation::opUpgrade && work.AlreadyCurrent) result = "already current";
      if (op == TOperation::opUpgrade && work.LaterVersion) {
        result =
            "not a table this engine knows (its version byte is of no known release); "
            "nothing changed";
        status = std::max(status, 1);
        if (!json) std::fprintf(stderr, "zeprim: %s: %s\n", t->Name.c_str(), result.c_str());
      }
      // The repair result becomes the finding count, e.g. 3 gives "3 findings mended".
      if (op == TOperation::opRepair)
        result = work.Findings == 0 ? "no problems found"
                                    : std::to_string(work.Findings) + " findings mended";
      // Records a repair deleted are never left unsaid.
      if (op != TOperation::opVerify && (work.RecordsDeleted > 0 || work.RecordsMended > 0)) {
        std::string line = std::to_string(work.RecordsMended) + " records mended, " +
                           std::to_string(work.RecordsDeleted) + " records deleted";
        if (work.RecordsDeleted > 0) {
          status = std::max(status, 1);
          result += " with losses";
          if (op == TOperation::opUpgrade)
            line += "; the originals are in the upgrade backups beside the table";
        }
        lines.push_back(line);
        if (!json) std::printf("%s: %s\n", t->Name.c_str(), line.c_str());
      }
      // In text mode upgrade prints no closing line; its messages were already shown by the log
      // callback.
      if (op != TOperation::opUpgrade && !json)
        std::printf("%s: %s\n", t->Name.c_str(), result.c_str());
    } catch (const std::exception& e) {
      EndProgress();
      // An exception ends only this table; the loop goes on with the next one.
      std::string why = ExplainFailure(e, passwords);
      if (!json) std::fprintf(stderr, "zeprim: %s: %s\n", t->Name.c_str(), why.c_str());
      lines.push_back(why);
      result = "failed";
      // The table failed; the run itself did start.
      status = std::max(status, 1);
    }
    // Every expanded table adds exactly one report entry, whether it succeeded, failed or was
    // skipped earlier.
    note(t->Name, path, result, lines);
  }
  if (json) {
    nlohmann::ordered_json doc;
    doc["command"] = op == TOperation::opVerify   ? "verify"
                     : op == TOperation::opRepair ? "repair"
                                                  : "upgrade";
    doc["ok"] = status == 0;
    // The "backup" key appears only for repair, and is null when no copy was made, e.g. with
    // --no-backup.
    if (op == TOperation::opRepair)
      doc["backup"] =
          backup.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(backup);
    doc["tables"] = report;
    std::printf("%s\n", doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
  }
  // The text-mode closing line names the backup folder once for the whole run.
  if (op == TOperation::opRepair && !backup.empty() && !json)
    std::printf("the tables as they were: %s\n", backup.c_str());
  return status;
}

}  // namespace zeprim_cli
