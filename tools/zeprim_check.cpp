// zeprim check: the dry run, what a conversion of a folder will meet.

#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "components/conversion_run.h"
#include "components/table_inspector.h"
#include "components/zeprim_table.h"
#include "engine/core/table_work_outcome.h"
#include "platform/os_file.h"
#include "support/field_checks.h"
#include "tools/tool_common.h"
#include "tools/zeprim_commands.h"

namespace fs = std::filesystem;
using namespace zeprim;
using namespace zeprim_cli;

namespace zeprim_cli {

// ---- check ----------------------------------------------------------------

// The backup folder a command uses: --backup, or old beside the database.
std::string BackupFolderOf(const std::string& database, const std::string& backupArg) {
  return backupArg.empty() ? (fs::path(database).parent_path() / "old").string()
                           : AbsoluteFolder(backupArg);
}
namespace {

// Renames the conversion makes, in field order: the upgrade's of a field
// named like a reserved pseudo field (RecordID, RecordHash, any letter case),
// then the repair's (blank names, a first character a name cannot start
// with, duplicates), by the repair's own rules.
std::vector<TFieldRename> ForetoldRenames(const TInspectedTable& t) {
  std::vector<TFieldRename> out;
  if (t.Version >= 6 || !t.DefinitionsRead) return out;
  std::vector<std::string> repaired;
  for (size_t i = 0; i < t.Fields.size(); ++i) {
    const std::string& stored = t.Fields[i].Name;
    std::string name = stored;
    std::optional<TRenameReason> why;
    if (IsReservedFieldName(name)) {
      name = ReservedFieldRename(name);
      why = TRenameReason::rrReserved;
    }
    std::vector<TFieldNameFinding> findings;
    name = RepairFieldName(name, false, static_cast<uint16_t>(i + 1), repaired, findings);
    if (!why && !findings.empty()) why = findings.front().Reason;
    if (why && name != stored) out.push_back({stored, name, *why});
    repaired.push_back(name);
  }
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
}  // namespace

int RunCheck(const std::string& folder, const std::string& backupArg, const TPasswords& passwords,
             bool json, bool force) {
  std::error_code ec;
  auto refuse = [&](const std::string& text) {
    std::fprintf(stderr, "zeprim: %s\n", text.c_str());
    if (json) {
      nlohmann::ordered_json doc{{"command", "check"}, {"ok", false}, {"error", text}};
      std::printf("%s\n",
                  doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
    }
    return 2;
  };
  if (!fs::is_directory(folder, ec)) return refuse(folder + " is not a folder");
  std::vector<std::string> tables = TablesOfFolder(folder);
  if (tables.empty()) return refuse(folder + " holds no tables (no *.dat files)");
  const std::string database = AbsoluteFolder(folder);
  const std::string backup = BackupFolderOf(database, backupArg);
  TPasswordSource source{passwords.List};
  // What convert decides before it changes anything, decided by the same
  // functions.
  TZEPRIMTable unused;
  TConversionRun run(unused, database, backup);
  run.RefuseForeignBackup = !force;
  run.RefuseNoTables = true;
  run.OwnFilesMask = kLogMask;
  const std::string refusal = run.FolderRefusal();
  uint64_t allFiles = 0, largestTable = 0;
  for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file(ec)) allFiles += it->file_size(ec);
  }
  std::vector<std::string> problems;
  if (!refusal.empty()) {
    problems.push_back("convert will refuse to run: " + refusal);
    if (!json) std::printf("convert will refuse to run: %s\n\n", refusal.c_str());
  }
  nlohmann::ordered_json jtables = nlohmann::ordered_json::array();
  if (!json)
    std::printf("%-24s %-7s %10s %12s %-9s %-8s %-5s %-5s\n", "table", "version", "records", "size",
                "encrypted", "password", "index", "blob");
  for (const std::string& name : tables) {
    const std::string skip = TConversionRun::SkipReasonOf(name);
    TInspectedTable t =
        skip.empty() ? tool::InspectTableUtf8(database, name, source) : TInspectedTable();
    uint64_t total = t.DataSize + t.IndexSize + t.BlobSize;
    // The upgrade leaves a current table alone after reading its version:
    // nothing else of it (its password, its other files) matters to the run.
    const bool current = skip.empty() && t.Version == 6;
    // The upgrade's peak beside the copy: the table's new files (records
    // grow by their 16-byte hash; the rebuilt indexes take at most about
    // as much as the records) and the key sort's spill of about the same.
    if (!current && skip.empty()) {
      const uint64_t indexes = std::max<uint64_t>(t.IndexSize, t.DataSize);
      const uint64_t peak =
          t.DataSize + uint64_t{16} * t.PhysicalRecords + t.BlobSize + 2 * indexes;
      largestTable = std::max(largestTable, peak);
    }
    std::vector<std::string> tableProblems;
    if (!skip.empty()) tableProblems.push_back("will be skipped: " + skip);
    if (!current && skip.empty()) {
      tableProblems = t.Problems;
      if (std::string why = TConversionRun::FileNameProblem(database, name); !why.empty())
        tableProblems.push_back(why);
    }
    if (std::string held = HeldOpenFiles(t); !held.empty())
      tableProblems.push_back("another program holds it open (" + held +
                              "); close that program first");
    const auto renames = ForetoldRenames(t);
    const char* blob = t.BlobPath.empty() ? (t.BlobFieldCount ? "NO" : "-") : "yes";
    if (!json) {
      std::printf("%-24s %-7s %10u %12s %-9s %-8s %-5s %-5s\n", name.c_str(),
                  t.Release.empty() ? "?" : t.Release.c_str(), t.PhysicalRecords,
                  HumanSize(total).c_str(), t.Encrypted ? "yes" : "no",
                  !t.Encrypted ? "-" : (t.PasswordAtHand ? "yes" : "NO"),
                  t.IndexPath.empty() ? "no" : "yes", blob);
      if (current) std::printf("%-24s   already current: left as it is\n", "");
      for (const TFieldRename& r : renames)
        std::printf(
            "%-24s   will rename field '%s' to '%s' (%s): applications that "
            "use the name must use the new one\n",
            "", r.From.c_str(), r.To.c_str(), RenameReasonText(r.Reason));
      for (const std::string& p : tableProblems)
        std::printf("%-24s   %s%s\n", "",
                    p.rfind("will be skipped", 0) == 0 ? "" : "will fail: ", p.c_str());
    }
    for (const std::string& p : tableProblems) problems.push_back(name + ": " + p);
    nlohmann::ordered_json jrenames = nlohmann::ordered_json::array();
    for (const TFieldRename& r : renames)
      jrenames.push_back({{"from", r.From}, {"to", r.To}, {"why", RenameReasonText(r.Reason)}});
    jtables.push_back(
        {{"table", name},
         {"path", t.DataPath},
         {"version", t.Version},
         {"release",
          t.Release.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(t.Release)},
         {"current", current},
         {"records", t.PhysicalRecords},
         {"size", total},
         {"encrypted", t.Encrypted},
         {"password_at_hand",
          t.Encrypted ? nlohmann::ordered_json(t.PasswordAtHand) : nlohmann::ordered_json(nullptr)},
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
  for (const auto& [role, path] :
       {std::pair<std::string, std::string>{"database", database}, {"backup", backup}}) {
    std::string why = FolderWriteProblem(path);
    if (!why.empty()) problems.push_back("the " + role + " folder " + path + ": " + why);
    jfolders.push_back(
        {{"role", role},
         {"path", path},
         {"writable", why.empty()},
         {"problem", why.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(why)}});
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
    doc["space"] = {{"needed", need}, {"copy", allFiles},      {"largest_table", largestTable},
                    {"free", free},   {"on", parent.string()}, {"enough", enoughSpace}};
    doc["problems"] = problems;
    std::printf("%s\n", doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
    return problems.empty() ? 0 : 1;
  }
  std::printf(
      "\nspace needed: %s (copy into old: %s, the largest table's new files and sort: %s)\n",
      HumanSize(need).c_str(), HumanSize(allFiles).c_str(), HumanSize(largestTable).c_str());
  std::printf("space free:   %s on %s\n", HumanSize(free).c_str(), parent.c_str());
  if (!enoughSpace) std::printf("not enough free space for the conversion\n");
  return problems.empty() ? 0 : 1;
}

}  // namespace zeprim_cli
