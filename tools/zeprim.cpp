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

#include <sys/statvfs.h>
#include <termios.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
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

// Hands the passwords to the default session and, on a terminal, asks for
// more when the engine needs one.
void InstallPasswords(const TPasswords& passwords) {
  for (const std::string& p : passwords.List) Session().AddPassword(p);
  if (passwords.AskTerminal && isatty(STDIN_FILENO)) {
    Session().OnPassword = [](TComponent*, bool& cont) {
      std::string text = AskPassword("Password for an encrypted table (empty to skip): ");
      if (text.empty()) return;
      for (const std::string& form : PasswordForms(text, TerminalEncoding()))
        Session().AddPassword(form);
      cont = true;
    };
  }
}

// ---- Output helpers ---------------------------------------------------------

bool gTerminal = isatty(STDERR_FILENO) != 0;

void ProgressLine(const std::string& table, const std::string& step, int percent) {
  if (gTerminal) {
    int filled = percent * 30 / 100;
    std::fprintf(stderr, "\r%-20.20s [%-30s] %3d%% %-40.40s", table.c_str(),
                 std::string(static_cast<size_t>(filled), '#').c_str(), percent, step.c_str());
    std::fflush(stderr);
  }
}

void EndProgress() {
  if (gTerminal) std::fprintf(stderr, "\r%*s\r", 100, "");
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

// A table argument: a path to its data file, or to its name in a folder.
struct TTableArg {
  std::string Folder;
  std::string Name;  // without extension
};

std::optional<TTableArg> ParseTableArg(const std::string& arg) {
  fs::path p(arg);
  TTableArg t;
  t.Folder = p.has_parent_path() ? p.parent_path().string() : std::string(".");
  std::string file = p.filename().string();
  if (file.size() > 4) {
    std::string ext = file.substr(file.size() - 4);
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (ext == ".dat") file = file.substr(0, file.size() - 4);
  }
  t.Name = file;
  std::error_code ec;
  if (t.Name.empty() || !fs::is_directory(t.Folder, ec)) return std::nullopt;
  return t;
}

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

int RunOperation(TOperation op, const std::vector<std::string>& args,
                 const TPasswords& passwords) {
  InstallPasswords(passwords);
  int status = 0;
  for (const std::string& arg : args) {
    std::optional<TTableArg> t = ParseTableArg(arg);
    if (!t) {
      std::fprintf(stderr, "zeprim: %s: no such table or folder\n", arg.c_str());
      status = std::max(status, 2);
      continue;
    }
    TZEPRIMTable table;
    table.SetDatabaseName(AbsoluteFolder(t->Folder));
    table.SetTableName(t->Name);
    auto progress = [&](TComponent*, const std::string& step, uint16_t pct) {
      if (gTerminal) ProgressLine(t->Name, step, pct);
    };
    auto log = [&](TComponent*, const std::string& line) {
      EndProgress();
      std::fprintf(stderr, "%s\n", line.c_str());
    };
    try {
      switch (op) {
        case TOperation::opUpgrade:
          table.OnUpgradeProgress = progress;
          table.OnUpgradeLog = log;
          table.UpgradeTable();
          break;
        case TOperation::opVerify:
          table.OnVerifyProgress = progress;
          table.OnVerifyLog = log;
          if (!table.VerifyTable()) status = std::max(status, 1);
          break;
        case TOperation::opRepair:
          table.OnRepairProgress = progress;
          table.OnRepairLog = log;
          table.RepairTable();
          break;
      }
      EndProgress();
    } catch (const std::exception& e) {
      EndProgress();
      std::fprintf(stderr, "zeprim: %s: %s\n", t->Name.c_str(), e.what());
      status = std::max(status, 2);
    }
  }
  return status;
}

// ---- info -----------------------------------------------------------------

int RunInfo(const std::string& arg, const TPasswords& passwords) {
  std::optional<TTableArg> ta = ParseTableArg(arg);
  if (!ta) {
    std::fprintf(stderr, "zeprim: %s: no such table or folder\n", arg.c_str());
    return 2;
  }
  TInspectedTable t = InspectTable(ta->Folder, ta->Name, TPasswordSource{passwords.List});
  if (t.DataPath.empty()) {
    std::fprintf(stderr, "zeprim: %s: the data file does not exist\n", arg.c_str());
    return 2;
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
    std::printf("\nfields (%zu):\n", t.Fields.size());
    for (const TInspectedField& f : t.Fields) {
      std::printf("  %4u %-30s %-10s size %-4u scale %-2u%s", f.Number, f.Name.c_str(),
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
      std::printf("  %2u %-30s key %-4u%s%s%s%s compression %u fields %s\n", x.Slot,
                  x.Name.empty() ? (x.Slot == 0 ? "(primary)" : "") : x.Name.c_str(), x.KeyLength,
                  x.Unique ? " unique" : "", x.Descending ? " descending" : "",
                  x.CaseInsensitive ? " no-case" : "", x.TextIndex ? " text" : "", x.Compression,
                  fields.c_str());
    }
  }
  for (const std::string& p : t.Problems) std::fprintf(stderr, "zeprim: %s: %s\n", t.Name.c_str(), p.c_str());
  return t.Problems.empty() ? 0 : 1;
}

// ---- dump -----------------------------------------------------------------

std::string Base64(const std::string& bytes) {
  static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    out += k[v >> 18];
    out += k[(v >> 12) & 63];
    out += k[(v >> 6) & 63];
    out += k[v & 63];
  }
  if (i < bytes.size()) {
    uint32_t v = uint8_t(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= uint8_t(bytes[i + 1]) << 8;
    out += k[v >> 18];
    out += k[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? k[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string CsvQuote(const std::string& s) {
  if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
  std::string out = "\"";
  for (char c : s) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

int RunDump(const std::string& arg, const std::string& format, const std::string& blobDir,
            const TPasswords& passwords) {
  std::optional<TTableArg> ta = ParseTableArg(arg);
  if (!ta) {
    std::fprintf(stderr, "zeprim: %s: no such table or folder\n", arg.c_str());
    return 2;
  }
  std::vector<std::string> names;
  bool json = format == "json";
  try {
    DumpTable(
        ta->Folder, ta->Name, TPasswordSource{passwords.List},
        [&](const TInspectedTable& t) {
          for (const TInspectedField& f : t.Fields) names.push_back(f.Name);
          if (!json) {
            std::string line;
            for (size_t i = 0; i < names.size(); ++i) line += (i ? "," : "") + CsvQuote(names[i]);
            std::printf("%s\r\n", line.c_str());
          }
        },
        [&](const TDumpedRecord& r) {
          auto bytesText = [&](size_t i) -> std::string {
            const std::string& b = *r.Bytes[i];
            if (blobDir.empty()) return Base64(b);
            fs::path file = fs::path(blobDir) / (ta->Name + "." + std::to_string(r.RecordNo) + "." +
                                                 names[i] + ".bin");
            std::ofstream(file, std::ios::binary) << b;
            return file.string();
          };
          if (json) {
            nlohmann::ordered_json o;
            for (size_t i = 0; i < names.size(); ++i) {
              if (r.Texts[i]) o[names[i]] = *r.Texts[i];
              else if (r.Bytes[i]) o[names[i]] = bytesText(i);
              else o[names[i]] = nullptr;
            }
            std::printf("%s\n", o.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
          } else {
            std::string line;
            for (size_t i = 0; i < names.size(); ++i) {
              if (i) line += ",";
              if (r.Texts[i]) line += CsvQuote(*r.Texts[i]);
              else if (r.Bytes[i]) line += CsvQuote(bytesText(i));
            }
            std::printf("%s\r\n", line.c_str());
          }
        });
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zeprim: %s: %s\n", ta->Name.c_str(), e.what());
    return 2;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"zeprim: check, convert, upgrade, verify, repair and read ZEPRIM tables"};
  app.set_version_flag("--version", std::string("zeprim ") + kToolVersion + ", engine 4.22 Build 1");
  app.require_subcommand(1);
  std::string passwordFile;
  app.add_option("--password-file", passwordFile,
                 "file with one password a line for encrypted tables")
      ->check(CLI::ExistingFile);

  std::string folder, backup, format = "csv", blobDir;
  std::vector<std::string> tables;
  std::string table;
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
  verify->add_option("TABLE", tables, "data file or table name with its folder")->required();
  auto* repair = app.add_subcommand("repair", "verify and repair tables");
  repair->add_option("TABLE", tables, "data file or table name with its folder")->required();
  auto* info = app.add_subcommand("info", "header, fields, indexes and counters of a table");
  info->add_option("TABLE", table, "data file or table name with its folder")->required();
  auto* dump = app.add_subcommand("dump", "records of a current table as CSV or JSON lines");
  dump->add_option("TABLE", table, "data file or table name with its folder")->required();
  dump->add_option("--format", format, "csv (RFC 4180, the default) or json (one object a line)")
      ->check(CLI::IsMember({"csv", "json"}));
  dump->add_option("--blobs", blobDir, "write BLOB values to files in this folder instead of base64")
      ->check(CLI::ExistingDirectory);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? 0 : 2;
  }

  TPasswords passwords;
  passwords.AskTerminal = true;
  if (!passwordFile.empty() && !ReadPasswordFile(passwordFile, passwords.List)) {
    std::fprintf(stderr, "zeprim: cannot read %s\n", passwordFile.c_str());
    return 2;
  }
  int status = 0;
  try {
    if (*check) status = RunCheck(folder, passwords);
    else if (*convert) status = RunConvert(folder, backup, force, passwords);
    else if (*upgrade) status = RunOperation(TOperation::opUpgrade, tables, passwords);
    else if (*verify) status = RunOperation(TOperation::opVerify, tables, passwords);
    else if (*repair) status = RunOperation(TOperation::opRepair, tables, passwords);
    else if (*info) status = RunInfo(table, passwords);
    else if (*dump) status = RunDump(table, format, blobDir, passwords);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zeprim: %s\n", e.what());
    status = 2;
  }
  Session().SetActive(false);
  return status;
}
