// Facts about the running system and process: computer name, process and
// thread identifiers, millisecond tick counts, and sleeping. Stateless; any
// thread.
#pragma once

#include <cstdint>
#include <string>

namespace zeprim {

// The host name, cut to its first 15 characters (the width the engine
// stores); empty when the system gives none.
std::string SystemComputerName();
// Identifier of the calling process.
uint32_t CurrentProcessId();
// Identifier of the calling thread, distinct among the live threads of the
// system.
uint32_t CurrentThreadId();
// Milliseconds since an arbitrary fixed point (system start), from a clock
// that never steps back. The 32-bit form wraps after about 49.7 days.
uint32_t TickCount();
uint64_t TickCount64();
// Suspends the calling thread for at least the given milliseconds.
void SleepMilliseconds(uint32_t milliseconds);

}  // namespace zeprim
