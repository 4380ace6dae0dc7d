// zeprim: the command-line face of the engine's conversion and maintenance.
//
//   zeprim check FOLDER            dry run: what a conversion will meet
//   zeprim convert FOLDER          the window program's run, without a window; refuses a
//                                  backup folder that would lose files (--force)
//   zeprim upgrade|verify|repair TABLE...
//   zeprim info TABLE              header, fields, indexes, counters
//   zeprim dump TABLE              records as CSV or JSON lines
//
// Messages go to standard error, data to standard output. Passwords come
// from --password-file or the terminal (without echo); they are never taken
// from the command line and never printed.

#include <sys/ioctl.h>
#include <sys/statvfs.h>
#include <termios.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "components/conversion_run.h"
#include "components/password_forms.h"
#include "components/table_inspector.h"
#include "components/zeprim_session.h"
#include "components/zeprim_table.h"
#include "engine/core/engine_error.h"
#include "engine/core/error_codes.h"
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

int RunCheck(const std::string& folder, const TPasswords& passwords) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) {
    std::fprintf(stderr, "zeprim: %s is not a folder\n", folder.c_str());
    return 2;
  }
  std::vector<std::string> tables = TablesOfFolder(folder);
  if (tables.empty()) {
    std::fprintf(stderr, "zeprim: %s holds no tables (no *.dat files)\n", folder.c_str());
    return 2;
  }
  TPasswordSource source{passwords.List};
  uint64_t allFiles = 0, largestTable = 0;
  for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file(ec)) allFiles += it->file_size(ec);
  }
  int problems = 0;
  std::printf("%-24s %-7s %10s %12s %-9s %-8s %-5s %-5s\n", "table", "version", "records",
              "size", "encrypted", "password", "index", "blob");
  for (const std::string& name : tables) {
    TInspectedTable t = InspectTable(folder, name, source);
    uint64_t total = t.DataSize + t.IndexSize + t.BlobSize;
    largestTable = std::max(largestTable, total);
    std::printf("%-24s %-7s %10u %12s %-9s %-8s %-5s %-5s\n", name.c_str(),
                t.Release.empty() ? "?" : t.Release.c_str(), t.PhysicalRecords,
                HumanSize(total).c_str(), t.Encrypted ? "yes" : "no",
                !t.Encrypted ? "-" : (t.PasswordAtHand ? "yes" : "NO"),
                t.IndexPath.empty() ? "no" : "yes",
                t.BlobPath.empty() ? (t.BlobFieldCount ? "NO" : "-") : "yes");
    if (t.Version == 6 && t.Problems.empty())
      std::printf("%-24s   already current: left as it is\n", "");
    for (const std::string& p : t.Problems) {
      std::printf("%-24s   will fail: %s\n", "", p.c_str());
      ++problems;
    }
  }
  fs::path parent = fs::absolute(folder, ec).lexically_normal().parent_path();
  if (fs::absolute(folder, ec).lexically_normal().filename().empty())
    parent = parent.parent_path();
  uint64_t need = allFiles + largestTable;
  struct statvfs vfs {};
  uint64_t free = 0;
  if (statvfs(parent.c_str(), &vfs) == 0) free = uint64_t(vfs.f_bavail) * vfs.f_frsize;
  std::printf("\nspace needed: %s (copy into old: %s, temporary files of the largest table: %s)\n",
              HumanSize(need).c_str(), HumanSize(allFiles).c_str(),
              HumanSize(largestTable).c_str());
  std::printf("space free:   %s on %s\n", HumanSize(free).c_str(), parent.c_str());
  if (free < need) {
    std::printf("not enough free space for the conversion\n");
    ++problems;
  }
  return problems == 0 ? 0 : 1;
}

// ---- convert --------------------------------------------------------------

int RunConvert(const std::string& folder, const std::string& backupArg, bool force,
               const TPasswords& passwords) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) {
    std::fprintf(stderr, "zeprim: %s is not a folder\n", folder.c_str());
    return 2;
  }
  std::string database = AbsoluteFolder(folder);
  std::string backup = backupArg.empty()
                           ? (fs::path(database).parent_path() / "old").string()
                           : AbsoluteFolder(backupArg);
  InstallPasswords(passwords);
  // Temporary files go beside the database, as the window program puts
  // them into its program folder.
  Session().SetPrivateDir(fs::path(database).parent_path().string());

  struct TOutcome {
    std::string Table;
    std::string Result;
  };
  std::vector<TOutcome> outcomes;
  int converted = 0, current = 0, failed = 0, skipped = 0, notCopied = 0;
  std::string table;
  TZEPRIMTable component;
  component.OnUpgradeProgress = [&](TComponent*, const std::string& step, uint16_t pct) {
    if (gTerminal) ProgressLine(table, step, pct);
  };
  component.OnUpgradeLog = [&](TComponent*, const std::string& line) {
    if (!gTerminal) std::fprintf(stderr, "%s\n", line.c_str());
  };
  TConversionRun run(component, database, backup);
  run.RefuseForeignBackup = !force;
  run.RefuseNoTables = true;
  run.Events.Copied = [&](const std::string& name, int error) {
    if (error != 0) {
      ++notCopied;
      std::fprintf(stderr, "not copied %s: %s\n", name.c_str(),
                   TConversionRun::OSReason(error).c_str());
    } else if (!gTerminal) {
      std::fprintf(stderr, "copied %s\n", name.c_str());
    }
  };
  run.Events.Restored = [&](const std::string& name) {
    std::fprintf(stderr, "put back from %s after an unfinished run: %s\n", backup.c_str(),
                 name.c_str());
  };
  run.Events.TemporaryRemoved = [&](const std::string& path) {
    std::fprintf(stderr, "removed %s, left by an unfinished run\n", path.c_str());
  };
  run.Events.Skipped = [&](const std::string& name, const std::string& reason) {
    ++skipped;
    outcomes.push_back({name, "skipped: " + reason});
  };
  run.Events.Converting = [&](const std::string& name) {
    table = name;
    if (!gTerminal) std::fprintf(stderr, "converting %s\n", name.c_str());
  };
  run.Events.TableDone = [&](const TTableResult& r) {
    EndProgress();
    switch (r.Outcome) {
      case TTableOutcome::toConverted:
        ++converted;
        outcomes.push_back({r.FileName, "upgraded"});
        break;
      case TTableOutcome::toAlreadyCurrent:
        ++current;
        outcomes.push_back({r.FileName, "already current"});
        break;
      case TTableOutcome::toFailed:
        ++failed;
        outcomes.push_back({r.FileName, "failed: " + r.Reason});
        break;
    }
  };
  try {
    run.Run();
  } catch (const std::exception& e) {
    EndProgress();
    for (const TOutcome& o : outcomes) std::printf("%-28s %s\n", o.Table.c_str(), o.Result.c_str());
    std::fprintf(stderr, "zeprim: %s\n", e.what());
    return 2;
  }
  for (const TOutcome& o : outcomes) std::printf("%-28s %s\n", o.Table.c_str(), o.Result.c_str());
  std::printf("tables: %d converted, %d already current, %d failed, %d skipped\n", converted,
              current, failed, skipped);
  if (notCopied > 0) std::printf("files not copied into the backup folder: %d\n", notCopied);
  std::printf("backup folder: %s\n", backup.c_str());
  return failed > 0 || skipped > 0 ? 1 : 0;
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
  auto* convert = app.add_subcommand(
      "convert", "copy FOLDER into old beside it, upgrade every table, delete the backups");
  convert->add_option("FOLDER", folder, "database folder")->required();
  convert->add_option("--backup", backup, "backup folder (default: old beside FOLDER)");
  bool force = false;
  convert->add_flag("--force", force,
                    "empty a backup folder even when it holds files that are not a backup of FOLDER");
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
    if (*check) status = RunCheck(folder, passwords);
    else if (*convert) status = RunConvert(folder, backup, force, passwords);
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
