// Undo work tied to a scope: TScopeGuard runs its function when the scope is
// left by an exception, unless the normal path has dismissed it or run it
// itself first.
//
//   file.Lock();
//   TScopeGuard unlock([&] { file.Unlock(); });
//   ...work that may throw...
//   unlock.Run();  // the normal path unlocks too, and a failure there passes on
//
// During unwinding the failure that left the scope is the one passed on:
// whatever the undo throws then is swallowed (a destructor must not throw).
// Guards of one scope undo in the reverse order of their making.
#pragma once

#include <type_traits>
#include <utility>

namespace zeprim {

template <class F>
class [[nodiscard]] TScopeGuard {
 public:
  explicit TScopeGuard(F undo) noexcept(std::is_nothrow_move_constructible_v<F>)
      : undo_(std::move(undo)) {}
  TScopeGuard(const TScopeGuard&) = delete;
  TScopeGuard& operator=(const TScopeGuard&) = delete;

  ~TScopeGuard() {
    if (!armed_) return;
    try {
      undo_();
    } catch (...) {
      // The failure that left the scope is the one to report.
    }
  }

  // The work succeeded: nothing to undo.
  void Dismiss() noexcept { armed_ = false; }
  // Runs the undo now, once; a failure of it passes on to the caller.
  void Run() {
    if (!armed_) return;
    armed_ = false;
    undo_();
  }

 private:
  F undo_;
  bool armed_ = true;
};

}  // namespace zeprim
