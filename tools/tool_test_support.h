// Running the built tools as processes, for the tests of this folder.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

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

// The tool running with its standard error on a pipe that the test reads
// line by line; standard output goes to a file.
class TRunning {
 public:
  TRunning(const std::vector<std::string>& args, const std::filesystem::path& out) {
    if (pipe(pipe_) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int null = open("/dev/null", O_RDONLY);
      dup2(null, 0);
      dup2(fd, 1);
      dup2(pipe_[1], 2);
      close(pipe_[0]);
      std::vector<char*> argv{const_cast<char*>(ZEPRIM_TOOL)};
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(ZEPRIM_TOOL, argv.data());
      _exit(127);
    }
    close(pipe_[1]);
  }
  // Reads standard error until a line starts with prefix; the line, or ""
  // at the end of the output.
  std::string WaitFor(const std::string& prefix) {
    for (;;) {
      size_t nl;
      while ((nl = buffer_.find('\n')) != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        err_ += line + "\n";
        if (line.rfind(prefix, 0) == 0) return line;
      }
      char chunk[4096];
      ssize_t n = read(pipe_[0], chunk, sizeof chunk);
      if (n <= 0) return "";
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }
  void Interrupt() { kill(pid_, SIGINT); }
  // Reads the rest and waits; the exit status.
  int Finish() {
    WaitFor("\x01never");
    err_ += buffer_;
    close(pipe_[0]);
    int raw = 0;
    waitpid(pid_, &raw, 0);
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  }
  const std::string& Err() const { return err_; }

 private:
  int pipe_[2];
  pid_t pid_ = -1;
  std::string buffer_, err_;
};

}  // namespace zeprim::testing
