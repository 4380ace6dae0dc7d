// Copies into a folder whose entries differ from the copied name only in
// letter case: the target is found as the engine finds names, and several
// case variants without an exact one are refused without touching any.
#include "platform/file_copy.h"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/temp_folder.h"

namespace zeprim {
namespace {

using testing::TempFolder;
namespace fs = std::filesystem;

// Name -> content of every entry of a folder.
std::map<std::string, std::string> Contents(const fs::path& folder) {
  std::map<std::string, std::string> contents;
  for (const auto& e : fs::directory_iterator(folder)) {
    std::ifstream in(e.path(), std::ios::binary);
    contents[e.path().filename().string()] = std::string(std::istreambuf_iterator<char>(in), {});
  }
  return contents;
}

using TContents = std::map<std::string, std::string>;

TEST(FileCopy, ReplacesTheEntryThatDiffersOnlyInLetterCase) {
  TempFolder tmp;
  // The second pair spells "zażółć" in lower and upper case (two-byte letters).
  const std::pair<std::string, std::string> names[] = {
      {"orders.dat", "ORDERS.DAT"},
      {"za\xC5\xBC\xC3\xB3\xC5\x82\xC4\x87.dat", "ZA\xC5\xBB\xC3\x93\xC5\x81\xC4\x86.DAT"}};
  for (const auto& [name, upper] : names) {
    SCOPED_TRACE(name);
    tmp.Write("src/" + name, "new");
    tmp.Write("dst/" + upper, "old");
    ASSERT_TRUE(CopyFileReplacing((tmp.Path() / "src" / name).string(),
                                  (tmp.Path() / "dst").string(), name));
    EXPECT_EQ(Contents(tmp.Path() / "dst"), (TContents{{upper, "new"}}));
    fs::remove_all(tmp.Path() / "dst");
  }
}

TEST(FileCopy, ExactNameWinsSeveralVariantsAreRefusedANewNameIsKept) {
  TempFolder tmp;
  tmp.Write("src/Orders.dat", "new");
  const std::string source = (tmp.Path() / "src" / "Orders.dat").string();
  const fs::path target = tmp.Path() / "dst";
  tmp.Write("dst/ORDERS.DAT", "upper");
  tmp.Write("dst/orders.dat", "lower");

  errno = 0;
  EXPECT_FALSE(CopyFileReplacing(source, target.string(), "Orders.dat"));
  EXPECT_EQ(errno, EACCES);
  EXPECT_EQ(Contents(target), (TContents{{"ORDERS.DAT", "upper"}, {"orders.dat", "lower"}}));

  tmp.Write("dst/Orders.dat", "exact");
  ASSERT_TRUE(CopyFileReplacing(source, target.string(), "Orders.dat"));
  EXPECT_EQ(Contents(target),
            (TContents{{"ORDERS.DAT", "upper"}, {"orders.dat", "lower"}, {"Orders.dat", "new"}}));

  fs::remove_all(target);
  tmp.Write("dst/other.dat", "x");
  ASSERT_TRUE(CopyFileReplacing(source, target.string(), "Orders.dat"));
  EXPECT_EQ(Contents(target), (TContents{{"Orders.dat", "new"}, {"other.dat", "x"}}));
}

}  // namespace
}  // namespace zeprim
