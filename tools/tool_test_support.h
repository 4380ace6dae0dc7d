// Running the built tools as processes, for the tests of this folder.
#pragma once

#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/temp_folder.h"

namespace zeprim::testing {

struct ToolResult {
  int Status = -1;
  std::string Out, Err;
};

inline std::string ReadFileText(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs program with arguments (shell-quoted by the caller), stdin closed.
inline ToolResult RunProgram(const std::string& program, const std::string& args) {
  TempFolder io;
  std::string cmd =
      program + " " + args + " </dev/null >" + io.Str() + "/out 2>" + io.Str() + "/err";
  int raw = std::system(cmd.c_str());
  ToolResult r;
  r.Status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  r.Out = ReadFileText(io.Path() / "out");
  r.Err = ReadFileText(io.Path() / "err");
  return r;
}

inline ToolResult Zeprim(const std::string& args) { return RunProgram(ZEPRIM_TOOL, args); }

// A word in single quotes for the shell.
inline std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

}  // namespace zeprim::testing
