// Starting a thread where the system may have none to give: StartThread
// raises std::system_error as std::thread does, and tests can make the k-th
// start fail (TOSFault, ocThreadStart) to reach the callers' fallbacks.
#pragma once

#include <cerrno>
#include <future>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/os_fault.h"

namespace zeprim {

template <class F, class... Args>
std::thread StartThread(F&& f, Args&&... args) {
  if (TOSFault::ShouldFail(TOSCall::ocThreadStart))
    throw std::system_error(errno, std::generic_category(), "cannot start a thread");
  return std::thread(std::forward<F>(f), std::forward<Args>(args)...);
}

// std::async on a thread of its own, failing as StartThread does.
template <class F>
auto StartAsync(F&& f) {
  if (TOSFault::ShouldFail(TOSCall::ocThreadStart))
    throw std::system_error(errno, std::generic_category(), "cannot start a thread");
  return std::async(std::launch::async, std::forward<F>(f));
}

}  // namespace zeprim
