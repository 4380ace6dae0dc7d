// Helpers of the engine-core tests: child processes (fork, exit code, a
// pipe to say "ready" and "go on"), and small tables of integer fields made
// and read through the engine. Test code only; single-threaded.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/data_cursor.h"
#include "engine/core/data_directory.h"
#include "engine/core/data_session.h"
#include "engine/core/data_table.h"
#include "engine/errors/engine_error.h"
#include "engine/storage/data_file.h"
#include "support/byte_order.h"

namespace zeprim::testing {

// A child process running body; its exit code is body's result, or the
// low byte of the engine code of an escaping engine error (+ 100 when it was
// some other exception). The parent must hold no engine file open when it
// forks: the child would share its open file descriptions and with them
// its range locks.
class TChild {
 public:
  explicit TChild(std::function<int(TChild&)> body) {
    if (pipe(toChild_) != 0 || pipe(toParent_) != 0) std::abort();
    pid_ = fork();
    if (pid_ == 0) {
      close(toChild_[1]);
      close(toParent_[0]);
      std::srand(static_cast<unsigned>(getpid()));
      int code = 0;
      try {
        code = body(*this);
      } catch (const EZEPRIMEngineError& e) {
        std::fprintf(stderr, "child %d: %s\n", getpid(), e.what());
        code = e.EngineCode % 256;
      } catch (const std::exception& e) {
        std::fprintf(stderr, "child %d: %s\n", getpid(), e.what());
        code = 200;
      }
      std::fflush(nullptr);
      _exit(code);
    }
    close(toChild_[0]);
    close(toParent_[1]);
  }
  ~TChild() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(toChild_[1]);
    close(toParent_[0]);
  }
  TChild(const TChild&) = delete;
  TChild& operator=(const TChild&) = delete;

  // In the child: tell the parent, then wait for its word (both bounded).
  void SignalParent() {
    char c = 1;
    if (write(toParent_[1], &c, 1) != 1) _exit(201);
  }
  bool WaitForParent(int seconds = 30) { return ReadByte(toChild_[0], seconds); }
  // In the parent.
  bool WaitForChild(int seconds = 30) { return ReadByte(toParent_[0], seconds); }
  void SignalChild() {
    char c = 1;
    if (write(toChild_[1], &c, 1) != 1) std::abort();
  }
  // The child's exit code; -1 when it did not end in time (it is killed).
  int Wait(int seconds = 60) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
      int status = 0;
      pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
      }
      if (std::chrono::steady_clock::now() > until) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        reaped_ = true;
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

 private:
  static bool ReadByte(int fd, int seconds) {
    int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    char c;
    while (std::chrono::steady_clock::now() < until) {
      if (read(fd, &c, 1) == 1) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }

  pid_t pid_ = -1;
  bool reaped_ = false;
  int toChild_[2] = {-1, -1};
  int toParent_[2] = {-1, -1};
};

inline TFieldDefinition IntField(const char* name) {
  TFieldDefinition d;
  d.Name = name;
  d.DataType = 6;  // integer
  return d;
}

// A table of integer fields with the given names.
inline void MakeIntTable(TDataDirectory& db, const std::string& name,
                         const std::vector<const char*>& fields,
                         const std::string& password = std::string()) {
  TTableCreateOptions options;
  for (const char* f : fields) options.Fields.push_back(IntField(f));
  options.IndexPageSize = 1024;
  options.Password = password;
  db.CreateTable(name, options);
}

inline std::vector<uint8_t> NewRecord(TDataFile& data) {
  return std::vector<uint8_t>(data.RecordSize(), 0);
}

inline void SetInt(TDataFile& data, std::vector<uint8_t>& image, uint16_t fieldNo, int32_t v) {
  const TFieldDescriptor* f = data.FieldByNumber(fieldNo);
  image[f->Offset()] = 1;
  PutI32(image, f->Offset() + 1u, v);
}

inline int32_t GetInt(TDataFile& data, const std::vector<uint8_t>& image, uint16_t fieldNo) {
  return GetI32(image, data.FieldByNumber(fieldNo)->Offset() + 1u);
}

// Reads record n (again while the caches were stale).
inline void ReadRecordInto(TDataCursor& cursor, uint32_t n, std::vector<uint8_t>& image) {
  for (int i = 0; i < 8; ++i) {
    if (cursor.DataFile().ReadRecord(&cursor, n, image)) return;
  }
  throw std::runtime_error("record stayed stale");
}

}  // namespace zeprim::testing
