// The per-thread prefix of temporary file names. Every live thread of the
// process holds a distinct number, taken on its first temporary name and
// given back when the thread ends, so that two threads never build the same
// candidate names. Any thread.
#pragma once

#include <string>

namespace zeprim {

// Five decimal digits, fixed width (so that prefix and counter can never run
// into each other: prefix 1 + counter 23 would otherwise equal 12 + 3).
std::string TempNamePrefix();

}  // namespace zeprim
