// Engine sessions: databases found by folder, passwords and their retired
// entries, progress steps.

#include "engine/core/data_session.h"

#include <gtest/gtest.h>

#include "engine/core/data_directory.h"
#include "support/data_password.h"
#include "tests/support/temp_folder.h"

namespace zeprim {
namespace {

TEST(DataSession, SameFolderInAnyCaseAndWithSeparatorGivesOneDatabase) {
  testing::TempFolder dir;
  TDataSession s("S_1");
  std::string upper = dir.Str();
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  TDataDirectory* a = s.OpenDataDir("first", dir.Str(), false);
  TDataDirectory* b = s.OpenDataDir("second", upper + "\\", false);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a->OpenCount, 2);
  EXPECT_EQ(a->Name(), "first");
  EXPECT_EQ(a->Path(), dir.Str() + "/");
  s.CloseDataDir(a);
  ASSERT_EQ(s.Databases().size(), 1u);
  s.CloseDataDir(a);
  EXPECT_TRUE(s.Databases().empty());
}

TEST(DataSession, MemoryDatabaseHasNoFolder) {
  TDataSession s("S_1");
  TDataDirectory* m = s.OpenDataDir("\\Memory\\", "", false);
  EXPECT_TRUE(m->Path().empty());
  EXPECT_EQ(s.MemoryDataDir(), m);
}

TEST(DataSession, PasswordsAreExactAndRetiredEntriesComeBack) {
  TDataSession s("S_1");
  s.AddPassword("");
  EXPECT_EQ(s.PasswordCount(), 0u);
  s.AddPassword("Secret");
  s.AddPassword("Secret");
  EXPECT_EQ(s.PasswordCount(), 1u);
  EXPECT_FALSE(s.HasPassword("secret"));  // letter case counts
  TDataPassword* first = s.FindPassword("Secret");
  ASSERT_NE(first, nullptr);
  TDigest check = first->MakeCheckValue();
  EXPECT_EQ(s.FindPasswordByCheck(check.data()), first);
  s.RemovePassword("Secret");
  EXPECT_FALSE(s.HasPassword("Secret"));
  EXPECT_EQ(s.FindPasswordByCheck(check.data()), nullptr);
  s.AddPassword("Secret");
  EXPECT_EQ(s.FindPassword("Secret"), first);  // the same object, still alive
}

TEST(DataSession, PasswordRequestLoopsUntilFalse) {
  TDataSession s("S_1");
  EXPECT_FALSE(s.RequestPassword());  // no handler: nothing is asked
  int asked = 0;
  s.SetPasswordRequest([&](void*) { return ++asked < 3; }, nullptr);
  while (s.RequestPassword() && !s.HasPassword("x")) {
  }
  EXPECT_EQ(asked, 3);
}

TEST(DataSession, ProgressStepPercent) {
  TDataSession s("S_1");
  for (auto [steps, percent] : {std::pair{0, 100}, {20, 5}, {100, 1}, {3, 33}}) {
    s.ProgressSteps = static_cast<uint16_t>(steps);
    EXPECT_EQ(s.ProgressStepPercent(), percent) << steps;
  }
}

}  // namespace
}  // namespace zeprim
