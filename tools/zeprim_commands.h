// What the files of the zeprim program share: the password and conversion
// options, the password prompt and progress output of zeprim.cpp, and one
// entry per command (zeprim_check.cpp, zeprim_convert.cpp,
// zeprim_operations.cpp, zeprim_info.cpp).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/tool_common.h"

namespace zeprim_cli {

struct TPasswords {
  std::vector<std::string> List;
  bool AskTerminal = false;
};

struct TConvertOptions {
  std::string Backup;
  bool Force = false;
  bool Verbose = false;
  bool Json = false;
  bool Compare = false;
  // Tables converted at once; 0: the number of cores.
  int Jobs = 0;
};

enum class TOperation { opUpgrade, opVerify, opRepair };

using zeprim::tool::ParseTableArg;
using zeprim::tool::TTableArg;

// zeprim.cpp: passwords and output.
extern std::string gPromptTable;
extern bool gTerminal;
void InstallPasswords(const TPasswords& passwords);
void ProgressLine(const std::string& table, const std::string& step, int percent);
void EndProgress();
std::string HumanSize(uint64_t bytes);
std::string AbsoluteFolder(const std::string& folder);

// The commands.
std::string BackupFolderOf(const std::string& database, const std::string& backupArg);
// force: as convert --force (a backup folder with files of its own is
// emptied, not refused).
int RunCheck(const std::string& folder, const std::string& backupArg, const TPasswords& passwords,
             bool json, bool force);
int RunConvert(const std::string& folder, const TConvertOptions& options,
               const TPasswords& passwords);
// Passwords typed at the terminal so far (InstallPasswords' prompt).
extern int gTypedPasswords;

// The cause and the next step for an engine error where the tool knows
// better than the engine's text (a password missing or not fitting: give it
// with --password-file); e.what() otherwise.
std::string ExplainFailure(const std::exception& e, const TPasswords& passwords);

// The run logs convert writes into the backup folder: its own files there.
inline constexpr const char* kLogMask = "zeprim-convert-*.log";

// How upgrade, verify and repair run, as the command line gave it.
struct TOperationOptions {
  bool Json = false;
  // repair: the folder the tables' files are copied into before they change
  // (empty: a new folder beside the tables' folder, named after it and the
  // time); NoBackup: no copy.
  std::string Backup;
  bool NoBackup = false;
};

int RunOperation(TOperation op, const std::vector<std::string>& args, const TPasswords& passwords,
                 const TOperationOptions& options);
int RunInfo(const std::string& arg, const TPasswords& passwords, bool json);

}  // namespace zeprim_cli
