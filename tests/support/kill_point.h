// Runs a piece of work in a child process and kills it (SIGKILL, as a
// crash or a power cut would stop it) just before a chosen system call that
// changes files: a write, truncate, flush, rename, link, delete, folder
// creation, time or mode change, or an open that creates or truncates. The
// parent traces the system calls of the child and of every thread it
// starts, so kill points are exact (repeatable while the child has one
// thread) and cover every layer (the engine's files, the program's copies,
// folder flushes) without hooks in the code under test. Where
// tracing is refused the child is instead killed after a delay.
//
// For tests and test harnesses only. Not thread-safe: call from one thread
// of a process that has no other threads forking at the same time. The work
// runs in the forked child; it must not return into the caller's test
// framework: its result is the child's exit code.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace zeprim {

struct TKillPointResult {
  bool Started = false;  // the child could be made and traced (or timed)
  bool Killed = false;   // it was killed at the chosen point
  int ExitCode = -1;     // when it ended by itself: its exit code
  int Signal = 0;        // when a signal other than ours ended it
  uint64_t Calls = 0;    // file-changing calls it made (or reached)
  std::string KilledAt;  // name of the call it was killed before
};

class TKillPoint {
 public:
  // True when this process may trace a child of its own.
  static bool TracingWorks();

  // Forks; the child runs work and exits with its result. The child is
  // killed just before its killAt-th file-changing system call (1 = the
  // first); killAt 0 only counts the calls of a run to its end.
  static TKillPointResult RunTraced(const std::function<int()>& work, uint64_t killAt);

  // Forks; the child runs work and is killed after delayMicroseconds
  // unless it has ended before. For machines that refuse tracing.
  static TKillPointResult RunTimed(const std::function<int()>& work, uint64_t delayMicroseconds);
};

}  // namespace zeprim
