// zeprim: the command-line face of the engine's conversion and maintenance.
//
//   zeprim check FOLDER            dry run: what a conversion will meet
//   zeprim convert FOLDER          the window program's run, without a window; refuses a
//                                  backup folder that would lose files (--force); writes
//                                  its log into the backup folder; Ctrl-C stops it at a
//                                  point from which the same command finishes the work;
//                                  --jobs N converts N tables at once (default: every core)
//   zeprim upgrade|verify|repair TABLE...
//   zeprim info TABLE              header, fields, indexes, counters
//   zeprim dump TABLE              records as CSV or JSON lines
//   zeprim export --sqlite OUT.db | --postgres CONNINFO  baza|TABLE...
//
// Messages go to standard error, data to standard output. Passwords come
// from --password-file or the terminal (without echo); they are never taken
// from the command line and never printed.

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "components/conversion_run.h"
#include "components/password_forms.h"
#include "components/table_inspector.h"
#include "components/zeprim_session.h"
#include "engine/base/data_engine.h"
#include "tools/dump_command.h"
#include "tools/postgres_export.h"
#include "tools/sqlite_export.h"
#include "tools/table_compare.h"
#include "tools/tool_common.h"
#include "tools/zeprim_commands.h"

namespace fs = std::filesystem;
using namespace zeprim;
using namespace zeprim_cli;

namespace {

constexpr const char* kToolVersion = "1.0";
}  // namespace

namespace zeprim_cli {

// ---- Passwords ------------------------------------------------------------

namespace {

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

// The commands that read tables without the engine's session (check, info,
// dump, export, compare) take their passwords from the list: at a terminal,
// each encrypted table that no password of the list fits asks for one
// first, as the engine's prompt does for the others.
void AskForMissingPasswords(const std::vector<std::string>& args, TPasswords& passwords) {
  if (!passwords.AskTerminal || !isatty(STDIN_FILENO)) return;
  std::vector<std::pair<std::string, std::string>> tables;  // folder, name
  std::error_code ec;
  for (const std::string& arg : args) {
    if (std::filesystem::is_directory(arg, ec)) {
      for (const std::string& name : TablesOfFolder(arg))
        tables.emplace_back(arg, std::filesystem::path(name).stem().string());
    } else if (std::optional<TTableArg> t = ParseTableArg(arg); t && !t->DataFile.empty()) {
      tables.emplace_back(t->Folder, t->Name);
    }
  }
  for (const auto& [folder, name] : tables) {
    for (;;) {
      TInspectedTable t = InspectTable(folder, name, TPasswordSource{passwords.List});
      if (!t.Encrypted || t.PasswordAtHand) break;
      const std::string text =
          tool::AskSecret("Password for the encrypted table " + name + " (empty to skip): ");
      if (text.empty()) break;
      for (std::string& form : PasswordForms(text, TerminalEncoding()))
        passwords.List.push_back(std::move(form));
      ++gTypedPasswords;
    }
  }
}

}  // namespace

// The table the engine works on, named when it asks for a password.
std::string gPromptTable;

// Hands the passwords to the default session and, on a terminal, asks for
// more when the engine needs one.
int gTypedPasswords = 0;

void InstallPasswords(const TPasswords& passwords) {
  for (const std::string& p : passwords.List) Session().AddPassword(p);
  if (passwords.AskTerminal && isatty(STDIN_FILENO)) {
    Session().OnPassword = [](TComponent*, bool& cont) {
      std::string text = tool::AskSecret(
          gPromptTable.empty()
              ? std::string("Password for an encrypted table (empty to skip): ")
              : "Password for the encrypted table " + gPromptTable + " (empty to skip): ");
      if (text.empty()) return;
      for (const std::string& form : PasswordForms(text, TerminalEncoding()))
        Session().AddPassword(form);
      ++gTypedPasswords;
      cont = true;
    };
  }
}

// ---- Output helpers ---------------------------------------------------------

bool gTerminal = isatty(STDERR_FILENO) != 0;

namespace {

// Columns of the terminal on standard error (80 when it does not say).
size_t TerminalWidth() {
  winsize ws{};
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

}  // namespace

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

std::string AbsoluteFolder(const std::string& folder) {
  std::error_code ec;
  fs::path p = fs::absolute(folder, ec).lexically_normal();
  std::string s = p.string();
  if (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace zeprim_cli

namespace {

// The commands, for the message about an unknown one.
constexpr const char* kCommands[] = {"check", "convert", "upgrade", "verify", "repair",
                                     "info",  "dump",    "export",  "compare"};

std::string CommandList() {
  std::string list;
  for (const char* c : kCommands) list += std::string(list.empty() ? "" : ", ") + c;
  return list;
}

// The first word that is not an option (or an option's value) when it names
// no command: "unknown command 'convrt'" with the list, instead of the
// parser's note about an unexpected argument.
bool UnknownCommand(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--password-file" || a == "--sort-memory") {
      ++i;
      continue;
    }
    if (a.rfind("-", 0) == 0) continue;
    for (const char* c : kCommands)
      if (a == c) return false;
    std::fprintf(stderr, "zeprim: unknown command '%s'; the commands are: %s (zeprim --help)\n",
                 a.c_str(), CommandList().c_str());
    return true;
  }
  return false;
}

}  // namespace

namespace {

// A whole number of bytes, or of kilobytes, megabytes or gigabytes with
// the letter K, M or G (any letter case) after it.
std::optional<uint64_t> ParseSize(const std::string& text) {
  uint64_t n = 0;
  const char* end = text.data() + text.size();
  auto [at, error] = std::from_chars(text.data(), end, n);
  if (error != std::errc() || at == text.data()) return std::nullopt;
  int shift = 0;
  if (at != end) {
    switch (*at) {
      case 'k':
      case 'K':
        shift = 10;
        break;
      case 'm':
      case 'M':
        shift = 20;
        break;
      case 'g':
      case 'G':
        shift = 30;
        break;
      default:
        return std::nullopt;
    }
    if (++at != end) return std::nullopt;
  }
  if (n > (UINT64_MAX >> shift)) return std::nullopt;
  return n << shift;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "zeprim: check, convert, upgrade, verify, repair, read, export and compare ZEPRIM tables"};
  app.set_version_flag("--version",
                       std::string("zeprim ") + kToolVersion + ", engine 4.22 Build 1");
  app.require_subcommand(1);
  // Options of the tool are accepted after the command as well.
  app.fallthrough();
  std::string passwordFile;
  app.add_option("--password-file", passwordFile,
                 "file with one password a line for encrypted tables")
      ->check(CLI::ExistingFile);
  std::string sortMemory;
  auto* sortMemoryOption = app.add_option(
      "--sort-memory", sortMemory,
      "memory each index sort of upgrade, verify, repair and convert may hold before it spills "
      "to a temporary file: 512K, 64M, 1G (default 64M, at least 64K)");

  std::string folder, backup;
  std::vector<std::string> tables;
  std::string table;
  bool json = false;
  auto* check = app.add_subcommand("check", "dry run on a database folder; writes nothing");
  check->add_option("FOLDER", folder, "database folder")->required();
  check->add_option("--backup", backup,
                    "backup folder the conversion will use (default: old beside FOLDER)");
  check->add_flag("--json", json, "one JSON document on standard output");
  bool checkForce = false;
  check->add_flag("--force", checkForce,
                  "as convert --force: a backup folder that holds other files is not refused");
  auto* convert = app.add_subcommand(
      "convert", "copy FOLDER into old beside it, upgrade every table, delete the backups");
  TConvertOptions convertOptions;
  convert->add_option("FOLDER", folder, "database folder")->required();
  convert->add_option("--backup", convertOptions.Backup,
                      "backup folder (default: old beside FOLDER)");
  convert->add_flag(
      "--force", convertOptions.Force,
      "empty a backup folder even when it holds files that are not a backup of FOLDER");
  convert->add_flag("-v,--verbose", convertOptions.Verbose,
                    "at a terminal, show every line of the log as well as the progress");
  convert->add_flag(
      "--compare", convertOptions.Compare,
      "compare every converted table with its original in the backup folder, value by value");
  convert->add_flag("--json", convertOptions.Json, "one JSON document on standard output");
  std::string jobs;
  auto* jobsOption =
      convert
          ->add_option("--jobs", jobs,
                       "tables converted at once (default: the number of cores, here " +
                           std::to_string(TConversionRun::DefaultJobs()) + ")")
          ->type_name("N");
  TOperationOptions operationOptions;
  auto* upgrade = app.add_subcommand("upgrade", "upgrade tables to the current format");
  upgrade
      ->add_option("TABLE", tables, "data file, table name with its folder, or a database folder")
      ->required();
  upgrade->add_flag("--json", json, "one JSON document on standard output");
  auto* verify = app.add_subcommand("verify", "verify tables; exit 1 when anything is found");
  verify->add_option("TABLE", tables, "data file, table name with its folder, or a database folder")
      ->required();
  verify->add_flag("--json", json, "one JSON document on standard output");
  auto* repair = app.add_subcommand("repair", "verify and repair tables");
  repair->add_option("TABLE", tables, "data file, table name with its folder, or a database folder")
      ->required();
  repair->add_flag("--json", json, "one JSON document on standard output");
  repair->add_option("--backup", operationOptions.Backup,
                     "copy each table's files into this folder before it is repaired (default: a "
                     "new folder beside the tables' folder, FOLDER.repair-DATE-TIME)");
  repair->add_flag("--no-backup", operationOptions.NoBackup,
                   "repair without keeping a copy of the tables as they were");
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
  dump->add_flag(
      "--with-id", dumpOptions.WithId,
      "the record identifier first, as the column RecordID (the key of export --sqlite)");
  dump->add_option("--separator", dumpOptions.Separator, "CSV field separator (default ',')");
  dump->add_option("--columns", dumpOptions.Columns, "only these fields, in this order: a,b,c");
  dump->add_option("--limit", dumpOptions.Limit, "at most N records")
      ->check(CLI::Validator(
          [](const std::string& v) {
            const char* end = v.data() + v.size();
            long long n = 0;
            auto [at, error] = std::from_chars(v.data(), end, n);
            return error == std::errc() && at == end && n >= 0
                       ? std::string()
                       : "a whole number from 0 up, not '" + v + "'";
          },
          "N"));
  auto* exportCmd = app.add_subcommand(
      "export",
      "copy current tables (a database folder or tables) into a SQLite or PostgreSQL database");
  tool::TExportOptions exportOptions;
  tool::TPostgresExportOptions postgresOptions;
  auto* sqliteOption =
      exportCmd->add_option("--sqlite", exportOptions.Out, "the SQLite file to write");
  auto* postgresOption = exportCmd->add_option(
      "--postgres", postgresOptions.Conninfo,
      "the PostgreSQL database, as a libpq connection string or URI (host=... dbname=... or "
      "postgresql://user@host/db); the password comes from PGPASSWORD, ~/.pgpass or the terminal");
  sqliteOption->excludes(postgresOption);
  exportCmd->add_flag("--force", exportOptions.Force, "replace the SQLite file when it exists");
  exportCmd->add_option("--schema", postgresOptions.Schema,
                        "PostgreSQL: the schema the tables go into, created if missing (default "
                        "public)");
  exportCmd->add_flag("--replace", postgresOptions.Replace,
                      "PostgreSQL: replace tables of the same name in the schema");
  exportCmd->add_flag("--compare", postgresOptions.Compare,
                      "PostgreSQL: read every row back and compare it with the table, value by "
                      "value");
  std::string exportJobs;
  auto* exportJobsOption =
      exportCmd->add_option("--jobs", exportJobs, "PostgreSQL: tables exported at once (default 1)")
          ->type_name("N");
  exportCmd->add_option("TABLE", tables, "database folder, data file or table name with its folder")
      ->required();
  auto* compare = app.add_subcommand(
      "compare",
      "compare an earlier-format table (or folder) with its converted copy, value by value");
  std::string oldTable, newTable;
  compare
      ->add_option("OLD_TABLE", oldTable,
                   "the earlier-format table (the copy in old), or the folder of them")
      ->required();
  compare->add_option("NEW_TABLE", newTable, "the converted table, or the converted folder")
      ->required();

  // "zeprim help" and "zeprim help COMMAND" are "zeprim [COMMAND] --help".
  std::vector<char*> helpArgs;
  if (argc >= 2 && std::string(argv[1]) == "help") {
    bool known = argc == 2;
    for (const char* c : kCommands) known = known || (argc == 3 && argv[2] == std::string(c));
    if (!known) {
      std::fprintf(stderr, "zeprim: help takes one command at most, one of: %s\n",
                   CommandList().c_str());
      return 2;
    }
    static char help[] = "--help";
    helpArgs = {argv[0]};
    if (argc == 3) helpArgs.push_back(argv[2]);
    helpArgs.push_back(help);
    argc = static_cast<int>(helpArgs.size());
    argv = helpArgs.data();
  }
  if (UnknownCommand(argc, argv)) return 2;
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? 0 : 2;
  }

  if (*convert && jobsOption->count() > 0) {
    // A whole number from 1 up, nothing else.
    int n = 0;
    const char* end = jobs.data() + jobs.size();
    auto [at, error] = std::from_chars(jobs.data(), end, n);
    if (error != std::errc() || at != end || n < 1) {
      std::fprintf(stderr,
                   "zeprim: --jobs takes a whole number from 1 up (the tables converted at "
                   "once), not '%s'\n",
                   jobs.c_str());
      return 2;
    }
    convertOptions.Jobs = n;
  }

  if (*exportCmd) {
    if (sqliteOption->count() == 0 && postgresOption->count() == 0) {
      std::fprintf(stderr, "zeprim: export needs --sqlite OUT.db or --postgres CONNINFO\n");
      return 2;
    }
    if (sqliteOption->count() > 0) {
      for (const char* o : {"--schema", "--replace", "--compare", "--jobs"})
        if (exportCmd->count(o) > 0) {
          std::fprintf(stderr, "zeprim: %s belongs to export --postgres\n", o);
          return 2;
        }
    } else if (exportCmd->count("--force") > 0) {
      std::fprintf(stderr,
                   "zeprim: --force belongs to export --sqlite; export --postgres replaces tables "
                   "with --replace\n");
      return 2;
    }
    if (exportJobsOption->count() > 0) {
      int n = 0;
      const char* end = exportJobs.data() + exportJobs.size();
      auto [at, error] = std::from_chars(exportJobs.data(), end, n);
      if (error != std::errc() || at != end || n < 1 || n > 64) {
        std::fprintf(stderr,
                     "zeprim: --jobs takes a whole number from 1 to 64 (the tables exported at "
                     "once), not '%s'\n",
                     exportJobs.c_str());
        return 2;
      }
      postgresOptions.Jobs = n;
    }
  }

  if (sortMemoryOption->count() > 0) {
    const std::optional<uint64_t> bytes = ParseSize(sortMemory);
    if (!bytes || *bytes < (uint64_t{64} << 10)) {
      std::fprintf(stderr,
                   "zeprim: --sort-memory takes a size from 64K up (512K, 64M, 1G), not '%s'\n",
                   sortMemory.c_str());
      return 2;
    }
    GetEngine().IndexSortMemory = *bytes;
  }

  TPasswords passwords;
  passwords.AskTerminal = true;
  if (!passwordFile.empty() && !ReadPasswordFile(passwordFile, passwords.List)) {
    std::fprintf(stderr, "zeprim: --password-file %s cannot be read\n", passwordFile.c_str());
    return 2;
  }
  // Commands that read tables with the list of passwords ask at a terminal
  // for those it lacks, before they start.
  if (*check)
    AskForMissingPasswords({folder}, passwords);
  else if (*info || *dump)
    AskForMissingPasswords({table}, passwords);
  else if (*exportCmd)
    AskForMissingPasswords(tables, passwords);
  else if (*compare)
    AskForMissingPasswords({oldTable, newTable}, passwords);
  int status = 0;
  try {
    if (*check)
      status = RunCheck(folder, backup, passwords, json, checkForce);
    else if (*convert)
      status = RunConvert(folder, convertOptions, passwords);
    else if (*upgrade || *verify || *repair) {
      operationOptions.Json = json;
      status = RunOperation(*upgrade  ? TOperation::opUpgrade
                            : *verify ? TOperation::opVerify
                                      : TOperation::opRepair,
                            tables, passwords, operationOptions);
    } else if (*info)
      status = RunInfo(table, passwords, json);
    else if (*dump)
      status = tool::RunDump(table, dumpOptions, passwords.List);
    else if (*exportCmd && postgresOption->count() > 0) {
      postgresOptions.Progress = gTerminal;
      status = tool::RunPostgresExport(tables, postgresOptions, passwords.List);
    } else if (*exportCmd) {
      exportOptions.Progress = gTerminal;
      status = tool::RunExport(tables, exportOptions, passwords.List);
    } else if (*compare)
      status = tool::RunCompare(oldTable, newTable, passwords.List);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zeprim: %s\n", e.what());
    status = 2;
  }
  Session().SetActive(false);
  return status;
}
