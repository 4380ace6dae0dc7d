/*
 * Runs a piece of work in a forked child and kills it with SIGKILL either at the entry of its N-th
 * file-changing system call or after a delay. RunTraced has the child ask to be traced and stop
 * itself, sets the trace options, then resumes one stopped thread at a time with PTRACE_SYSCALL,
 * counting each syscall entry that ChangingCall names. RunTimed only polls the child against a
 * monotonic clock. RunChild turns the work's result or exception into the exit code, and Finish
 * copies how the child ended into the result.
 */
#include "tests/support/kill_point.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <exception>

namespace zeprim {

namespace {

// Exit codes the child uses for its own failures: 126 when it may not be traced, 125 when the work
// threw. A work that returns either value looks the same to the parent.
constexpr int kTraceRefused = 126;
constexpr int kWorkThrew = 125;

// The name of a system call that changes files, or nullptr. Opens count
// only when they create or truncate.
const char* ChangingCall(uint64_t nr, const uint64_t* args) {
  switch (static_cast<long>(nr)) {
    case SYS_write:
      return "write";
    case SYS_pwrite64:
      return "pwrite64";
    case SYS_writev:
      return "writev";
    case SYS_pwritev:
      return "pwritev";
    case SYS_pwritev2:
      return "pwritev2";
    case SYS_ftruncate:
      return "ftruncate";
    case SYS_truncate:
      return "truncate";
    case SYS_fallocate:
      return "fallocate";
    case SYS_fsync:
      return "fsync";
    case SYS_fdatasync:
      return "fdatasync";
    case SYS_sync_file_range:
      return "sync_file_range";
    case SYS_renameat:
      return "renameat";
    case SYS_renameat2:
      return "renameat2";
    case SYS_linkat:
      return "linkat";
    case SYS_unlinkat:
      return "unlinkat";
    case SYS_mkdirat:
      return "mkdirat";
    case SYS_copy_file_range:
      return "copy_file_range";
    case SYS_sendfile:
      return "sendfile";
    case SYS_utimensat:
      return "utimensat";
    case SYS_fchmod:
      return "fchmod";
    case SYS_fchmodat:
      return "fchmodat";
    case SYS_openat:
      // openat carries its flags in the third argument, open in the second; an open without
      // O_CREAT or O_TRUNC is not counted.
      return (args[2] & (O_CREAT | O_TRUNC)) != 0 ? "openat" : nullptr;
#ifdef SYS_rename
    case SYS_rename:
      return "rename";
#endif
#ifdef SYS_link
    case SYS_link:
      return "link";
#endif
#ifdef SYS_unlink
    case SYS_unlink:
      return "unlink";
#endif
#ifdef SYS_rmdir
    case SYS_rmdir:
      return "rmdir";
#endif
#ifdef SYS_mkdir
    case SYS_mkdir:
      return "mkdir";
#endif
#ifdef SYS_utimes
    case SYS_utimes:
      return "utimes";
#endif
#ifdef SYS_chmod
    case SYS_chmod:
      return "chmod";
#endif
#ifdef SYS_creat
    case SYS_creat:
      return "creat";
#endif
#ifdef SYS_open
    case SYS_open:
      return (args[1] & (O_CREAT | O_TRUNC)) != 0 ? "open" : nullptr;
#endif
    default:
      return nullptr;
  }
}

// _exit skips atexit handlers and the flushing of stdio buffers copied from the parent, so the
// child never writes the parent's pending output a second time.
[[noreturn]] void RunChild(const std::function<int()>& work) {
  int rc = kWorkThrew;
  try {
    rc = work();
  } catch (...) {
    rc = kWorkThrew;
  }
  _exit(rc);
}

int WaitFor(pid_t pid, int& status) {
  for (;;) {
    pid_t r = waitpid(pid, &status, __WALL);
    if (r >= 0 || errno != EINTR) return r;
  }
}

void Finish(TKillPointResult& result, int status) {
  if (WIFEXITED(status)) {
    result.ExitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.Signal = WTERMSIG(status);
  }
}

}  // namespace

bool TKillPoint::TracingWorks() {
  static const bool works = [] {
    TKillPointResult r = RunTraced([] { return 0; }, 0);
    return r.Started && r.ExitCode == 0;
  }();
  return works;
}

// Waits until the traced child has ended, reaping the threads it had.
void WaitForEnd(pid_t pid, int& status) {
  for (;;) {
    int s = 0;
    // Waiting on any child with __WALL also reaps the traced threads, whose ends are reported to
    // the tracer. The loop returns once the main pid has ended, or on an error such as no child
    // being left.
    pid_t r = waitpid(-1, &s, __WALL);
    if (r < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (r == pid && (WIFEXITED(s) || WIFSIGNALED(s))) {
      status = s;
      return;
    }
  }
}

TKillPointResult TKillPoint::RunTraced(const std::function<int()>& work, uint64_t killAt) {
  TKillPointResult result;
  pid_t pid = fork();
  if (pid < 0) return result;
  if (pid == 0) {
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(kTraceRefused);
    // The stop holds the child until the parent has set its trace options; calls made before that
    // would go uncounted. A child refused tracing has already exited with 126, so the parent sees
    // an exit and leaves Started false.
    raise(SIGSTOP);
    RunChild(work);
  }
  int status = 0;
  if (WaitFor(pid, status) < 0) return result;
  if (!WIFSTOPPED(status)) {
    Finish(result, status);
    return result;  // tracing refused: not started
  }
  // Threads the child starts are traced as well: a call of any of them
  // counts, and each stops before its calls as the first thread does.
  if (ptrace(PTRACE_SETOPTIONS, pid, nullptr,
             reinterpret_cast<void*>(PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL |
                                     PTRACE_O_TRACECLONE)) != 0) {
    kill(pid, SIGKILL);
    WaitForEnd(pid, status);
    return result;
  }
  result.Started = true;
  pid_t thread = pid;  // the thread that stopped last
  int deliver = 0;
  // Each turn resumes the thread that stopped last and passes on the signal it stopped with, then
  // waits for the next stop of any thread; thread is -1 when there is nothing to resume. Only a
  // failed resume of the main thread ends the run.
  for (;;) {
    if (thread > 0 &&
        ptrace(PTRACE_SYSCALL, thread, nullptr,
               reinterpret_cast<void*>(static_cast<long>(deliver))) != 0 &&
        thread == pid) {
      kill(pid, SIGKILL);
      WaitForEnd(pid, status);
      Finish(result, status);
      return result;
    }
    deliver = 0;
    thread = waitpid(-1, &status, __WALL);
    if (thread < 0) {
      if (errno == EINTR) {
        thread = -1;
        continue;
      }
      return result;
    }
    if (WIFEXITED(status) || WIFSIGNALED(status)) {
      if (thread == pid) {
        Finish(result, status);
        return result;
      }
      thread = -1;  // another thread ended: nothing to resume
      continue;
    }
    if (!WIFSTOPPED(status)) continue;
    int sig = WSTOPSIG(status);
    if (sig == SIGTRAP && (status >> 16) != 0) continue;  // a thread was made
    // With PTRACE_O_TRACESYSGOOD a system-call stop reports SIGTRAP|0x80, so any other stop signal
    // belongs to the child. SIGSTOP is not passed on, because the child's first stop and the start
    // of each new traced thread report it.
    if (sig != (SIGTRAP | 0x80)) {
      deliver = sig == SIGSTOP ? 0 : sig;  // pass the child's own signals on
      continue;
    }
    __ptrace_syscall_info info{};
    if (ptrace(PTRACE_GET_SYSCALL_INFO, thread, reinterpret_cast<void*>(sizeof info), &info) <= 0)
      continue;
    // Each call stops twice, at entry and at exit. Counting only entries counts each call once and
    // lets the kill land before the call runs.
    if (info.op != PTRACE_SYSCALL_INFO_ENTRY) continue;
    uint64_t args[6];
    for (int i = 0; i < 6; ++i) args[i] = info.entry.args[i];
    const char* name = ChangingCall(info.entry.nr, args);
    if (name == nullptr) continue;
    // With killAt 3, the first two changing calls run and the child dies at the entry of the
    // third. With killAt 0 the run goes to its end and Calls holds the total.
    ++result.Calls;
    if (killAt != 0 && result.Calls == killAt) {
      // The call has not run yet: the child dies just before it.
      kill(pid, SIGKILL);
      WaitForEnd(pid, status);
      result.Killed = true;
      result.KilledAt = name;
      return result;
    }
  }
}

TKillPointResult TKillPoint::RunTimed(const std::function<int()>& work,
                                      uint64_t delayMicroseconds) {
  TKillPointResult result;
  pid_t pid = fork();
  if (pid < 0) return result;
  if (pid == 0) RunChild(work);
  result.Started = true;
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  int status = 0;
  for (;;) {
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      Finish(result, status);
      return result;
    }
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // When the nanosecond part went backwards, its negative quotient wraps as unsigned and the sum
    // wraps back. For example, start 1.9 s and now 2.1 s give 1000000 plus (uint64)-800000, which
    // is 200000.
    uint64_t elapsed = static_cast<uint64_t>(now.tv_sec - start.tv_sec) * 1000000u +
                       static_cast<uint64_t>((now.tv_nsec - start.tv_nsec) / 1000);
    if (elapsed >= delayMicroseconds) break;
    timespec pause{0, 200 * 1000};
    nanosleep(&pause, nullptr);
  }
  kill(pid, SIGKILL);
  WaitFor(pid, status);
  // The child may have ended by itself between the last poll and the kill. Then Killed stays false
  // and its own end is recorded, while KilledAt still reads "timer".
  result.Killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  if (!result.Killed) Finish(result, status);
  result.KilledAt = "timer";
  return result;
}

}  // namespace zeprim
