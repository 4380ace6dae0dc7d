// The scope guard on each way out of a scope: left by an exception (undo
// runs, its own failure does not replace the one passed on), dismissed,
// run on the normal path (its failure passes on, and it never runs twice).
#include "support/scope_guard.h"

#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

namespace zeprim {
namespace {

TEST(ScopeGuardTest, UndoesInReverseOrderWhenLeftByAnException) {
  std::string steps;
  try {
    TScopeGuard first([&] { steps += "1"; });
    TScopeGuard second([&] { steps += "2"; });
    throw std::runtime_error("work failed");
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "work failed");
  }
  EXPECT_EQ(steps, "21");
}

TEST(ScopeGuardTest, AFailingUndoDoesNotReplaceTheFirstFailure) {
  bool laterUndo = false;
  try {
    TScopeGuard later([&] { laterUndo = true; });
    TScopeGuard failing([] { throw std::logic_error("undo failed"); });
    throw std::runtime_error("work failed");
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "work failed");
  }
  EXPECT_TRUE(laterUndo);
}

TEST(ScopeGuardTest, DismissAndRunOnTheNormalPath) {
  int undone = 0;
  {
    TScopeGuard g([&] { ++undone; });
    g.Dismiss();
  }
  EXPECT_EQ(undone, 0);
  {
    TScopeGuard g([&] { ++undone; });
    g.Run();
    g.Run();
  }
  EXPECT_EQ(undone, 1);
  // A failing Run passes its failure on and is not tried again on the way out.
  int tries = 0;
  EXPECT_THROW(
      {
        TScopeGuard g([&] {
          ++tries;
          throw std::runtime_error("unlock failed");
        });
        g.Run();
      },
      std::runtime_error);
  EXPECT_EQ(tries, 1);
}

}  // namespace
}  // namespace zeprim
