/*
 * Wraps POSIX calls for the host name, process and thread ids, monotonic millisecond ticks and
 * sleeping; nothing is cached.
 */
#include "platform/system_info.h"

#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace zeprim {

std::string SystemComputerName() {
  char name[HOST_NAME_MAX + 1] = {};
  // Passing one byte less than the buffer keeps the last byte zero, so the name stays terminated
  // even when the host name is cut.
  if (gethostname(name, sizeof name - 1) != 0) return std::string();
  std::string text(name);
  if (text.size() > 15) text.resize(15);
  return text;
}

uint32_t CurrentProcessId() { return static_cast<uint32_t>(getpid()); }

uint32_t CurrentThreadId() { return static_cast<uint32_t>(syscall(SYS_gettid)); }

uint64_t TickCount64() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // For example, 5 s and 2,500,000 ns give 5000 + 2 = 5002 ms; parts below a millisecond are
  // dropped.
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

uint32_t TickCount() { return static_cast<uint32_t>(TickCount64()); }

void SleepMilliseconds(uint32_t milliseconds) {
  timespec request{static_cast<time_t>(milliseconds / 1000),
                   static_cast<long>(milliseconds % 1000) * 1000000L};
  timespec remaining{};
  // A signal cuts the sleep short; sleep on for what is left.
  while (nanosleep(&request, &remaining) != 0 && errno == EINTR) request = remaining;
}

}  // namespace zeprim
