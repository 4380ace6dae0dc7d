// Per-thread numbers for temporary name prefixes: the lowest free number is
// taken, and returned to the pool when the thread ends.

#include "engine/core/temp_name_prefix.h"

#include <cstdio>
#include <mutex>
#include <set>

namespace zeprim {

namespace {

std::mutex& PoolLock() {
  static std::mutex lock;
  return lock;
}
// Numbers given back by ended threads, and the next never-used one.
std::set<unsigned>& FreeNumbers() {
  static std::set<unsigned> numbers;
  return numbers;
}
unsigned gNextNumber = 1;

struct TThreadNumber {
  unsigned Number;
  TThreadNumber() {
    std::lock_guard<std::mutex> guard(PoolLock());
    auto& pool = FreeNumbers();
    if (!pool.empty()) {
      Number = *pool.begin();
      pool.erase(pool.begin());
    } else {
      Number = gNextNumber++;
    }
  }
  ~TThreadNumber() {
    std::lock_guard<std::mutex> guard(PoolLock());
    FreeNumbers().insert(Number);
  }
};

}  // namespace

std::string TempNamePrefix() {
  thread_local TThreadNumber number;
  char text[16];
  // Distinct for up to 99999 live threads; beyond that prefixes repeat and
  // only the registry and disk checks keep names apart.
  std::snprintf(text, sizeof text, "%05u", number.Number % 100000u);
  return text;
}

}  // namespace zeprim
