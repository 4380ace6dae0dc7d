// The repair pass that ends every upgrade: on a sound earlier table of each
// version it logs only the count the conversion leaves open, the empty text
// index of tables before 1.08 and its "Rebuilding indexes" progress; the
// upgraded table then verifies clean and holds the earlier records.

#include "engine/upgrade/upgrade_repair.h"

#include <gtest/gtest.h>

#include "engine/upgrade/repair_test_support.h"
#include "tests/support/legacy_table_writer.h"

namespace zeprim {
namespace {

using testing::LegacyFieldSpec;
using testing::LegacyIndexSpec;
using testing::LegacyRecordSpec;
using testing::LegacyTableSpec;
using testing::LegacyValue;
using testing::MemoText;
using testing::TRow;

LegacyFieldSpec Field(const std::string& name, uint8_t type, uint8_t subType = 0,
                      uint8_t size = 0) {
  LegacyFieldSpec f;
  f.Name = name;
  f.Type = type;
  f.SubType = subType;
  f.Size = size;
  return f;
}

// The repair fixture's layout (Name, Qty, Auto, Memo) in an earlier version.
LegacyTableSpec EarlierTable(uint8_t version) {
  LegacyTableSpec spec;
  spec.Version = version;
  spec.BlobBlockSize = 128;
  spec.Fields = {Field("Name", 1, 0, 20), Field("Qty", 6), Field("Auto", 6, 29),
                 Field("Memo", 3, 22)};
  LegacyIndexSpec primary;
  primary.Fields = {1};
  primary.Unique = true;
  LegacyIndexSpec byQty;
  byQty.Name = "ByQty";
  byQty.Fields = {2};
  spec.Indexes = {primary, byQty};
  if (version == 5) {
    testing::LegacyTextIndexSpec text;
    text.Fields = {1, 4};
    spec.TextIndex = text;
  }
  const std::vector<TRow> rows = {{"Alpha", 10, ""},
                                  {"Beta", 20, MemoText(300)},
                                  {"Gone", 25, ""},
                                  {"Gamma", 30, "short memo text"}};
  for (size_t i = 0; i < rows.size(); ++i) {
    LegacyRecordSpec r;
    r.Deleted = rows[i].Name == "Gone";
    const std::string& memo = rows[i].Memo;
    r.Values = {LegacyValue{rows[i].Name}, LegacyValue{int64_t{rows[i].Qty}},
                LegacyValue{static_cast<int64_t>(i + 1)},
                memo.empty() ? LegacyValue{} : LegacyValue{std::vector<uint8_t>(memo.begin(), memo.end())}};
    spec.Records.push_back(r);
  }
  return spec;
}

class UpgradeRepair : public testing::RepairFixture,
                      public ::testing::WithParamInterface<uint8_t> {};

TEST_P(UpgradeRepair, SoundEarlierTableGivesOnlyTheTypicalLines) {
  const uint8_t version = GetParam();
  testing::WriteLegacyTable(EarlierTable(version), dir.Str(), table);
  auto c = Cursor();
  c->SetLogCallback(
      [this](void*, const std::string& line) {
        log.push_back(line);
        return true;
      },
      nullptr);
  c->SetProgressCallback(
      [this](void*, const std::string& step, uint16_t percent) {
        progress.emplace_back(step, percent);
        return true;
      },
      nullptr);
  c->UpgradeTable(true, true);

  // The repair's part of the log: its start line up to its end line.
  auto start = std::find_if(log.begin(), log.end(), [](const std::string& l) {
    return l.rfind("Repair of table t started at ", 0) == 0;
  });
  auto end = std::find_if(log.begin(), log.end(), [](const std::string& l) {
    return l.rfind("Repair of table t completed at ", 0) == 0;
  });
  ASSERT_NE(start, log.end());
  ASSERT_NE(end, log.end());
  std::vector<std::string> repair(start + 1, end);
  std::vector<std::string> expected;
  if (version < 3) expected.push_back("Invalid index definition for index , error fixed");
  expected.push_back("Invalid total record count of 0, error fixed");
  EXPECT_EQ(repair, expected);
  EXPECT_TRUE(Reported("Rebuilding indexes", 100));
  EXPECT_FALSE(Reported("Repairing indexes", 100));
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back().rfind("Upgrade of table t to version 4.00 completed at ", 0), 0u);

  EXPECT_TRUE(Verify());
  EXPECT_TRUE(Findings().empty()) << ::testing::PrintToString(Findings());
  EXPECT_EQ(Rows(), (std::vector<TRow>{{"Alpha", 10, ""},
                                       {"Beta", 20, MemoText(300)},
                                       {"Gamma", 30, "short memo text"}}));
  auto check = Cursor();
  check->OpenCursor();
  EXPECT_EQ(check->DataFile().RecordCount(), 3);
  EXPECT_EQ(check->IndexFile().SecondaryIndexCount(), 1);
  EXPECT_EQ(check->IndexFile().Definition(kTextIndexSlot).Name(), "Sys Text");
  check->CloseCursor(true);
}

INSTANTIATE_TEST_SUITE_P(Versions, UpgradeRepair, ::testing::Range<uint8_t>(0, 6),
                         [](const ::testing::TestParamInfo<uint8_t>& info) {
                           return "Version" + std::to_string(info.param);
                         });

}  // namespace
}  // namespace zeprim
