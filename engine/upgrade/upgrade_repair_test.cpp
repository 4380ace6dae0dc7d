// The repair pass that ends every upgrade: on a sound earlier table of each
// version it logs only the count the conversion leaves open, the empty text
// index of tables before 1.08 and its "Rebuilding indexes" progress; the
// upgraded table then verifies clean and holds the earlier records.

#include "engine/upgrade/upgrade_repair.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/repair/index_key_sort.h"
#include "engine/repair/repair_test_support.h"
#include "engine/upgrade/table_upgrade.h"
#include "platform/os_fault.h"
#include "tools/legacy_writer/legacy_table_writer.h"

namespace zeprim {
namespace {

using legacy_writer::LegacyField;
using legacy_writer::LegacyFieldSpec;
using legacy_writer::LegacyIndexSpec;
using legacy_writer::LegacyRecordSpec;
using legacy_writer::LegacyTableSpec;
using legacy_writer::LegacyValue;
using testing::MemoText;
using testing::TRow;

// The repair fixture's layout (Name, Qty, Auto, Memo) in an earlier version.
LegacyTableSpec EarlierTable(uint8_t version) {
  LegacyTableSpec spec;
  spec.Version = version;
  spec.BlobBlockSize = 128;
  spec.Fields = {LegacyField("Name", 1, 0, 20), LegacyField("Qty", 6), LegacyField("Auto", 6, 29),
                 LegacyField("Memo", 3, 22)};
  LegacyIndexSpec primary;
  primary.Fields = {1};
  primary.Unique = true;
  LegacyIndexSpec byQty;
  byQty.Name = "ByQty";
  byQty.Fields = {2};
  spec.Indexes = {primary, byQty};
  if (version == 5) {
    legacy_writer::LegacyTextIndexSpec text;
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
    r.Values = {
        LegacyValue{rows[i].Name}, LegacyValue{int64_t{rows[i].Qty}},
        LegacyValue{static_cast<int64_t>(i + 1)},
        memo.empty() ? LegacyValue{} : LegacyValue{std::vector<uint8_t>(memo.begin(), memo.end())}};
    spec.Records.push_back(r);
  }
  return spec;
}

class UpgradeRepair : public testing::RepairFixture, public ::testing::WithParamInterface<uint8_t> {
 protected:
  // Upgrades the table with its log and progress collected; the lines the
  // repair pass wrote between its start and completion lines, or nothing
  // when either line is missing.
  std::optional<std::vector<std::string>> UpgradeAndRepairLines() {
    auto c = Cursor();
    Collect(*c);
    InstallTableUpgrade();
    c->UpgradeTable(true, true);
    auto opening = [](const char* text) {
      return [text](const std::string& l) { return l.rfind(text, 0) == 0; };
    };
    auto start = std::find_if(log.begin(), log.end(), opening("Repair of table t started at "));
    auto end = std::find_if(start, log.end(), opening("Repair of table t completed at "));
    if (start == log.end() || end == log.end()) return std::nullopt;
    return std::vector<std::string>(start + 1, end);
  }
};

TEST_P(UpgradeRepair, SoundEarlierTableGivesOnlyTheTypicalLines) {
  const uint8_t version = GetParam();
  legacy_writer::WriteLegacyTable(EarlierTable(version), dir.Str(), table);
  std::optional<std::vector<std::string>> repair = UpgradeAndRepairLines();
  ASSERT_TRUE(repair.has_value()) << ::testing::PrintToString(log);
  std::vector<std::string> expected;
  if (version < 3) expected.push_back("Invalid index definition for index , error fixed");
  expected.push_back("Invalid total record count of 0, error fixed");
  EXPECT_EQ(*repair, expected);
  EXPECT_TRUE(Reported("Rebuilding indexes", 100));
  EXPECT_FALSE(Reported("Repairing indexes", 100));
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back().rfind("Upgrade of table t to version 4.00 completed at ", 0), 0u);

  EXPECT_TRUE(Verify());
  EXPECT_TRUE(Findings().empty()) << ::testing::PrintToString(Findings());
  EXPECT_EQ(Rows(),
            (std::vector<TRow>{
                {"Alpha", 10, ""}, {"Beta", 20, MemoText(300)}, {"Gamma", 30, "short memo text"}}));
  auto check = Cursor();
  check->OpenCursor();
  EXPECT_EQ(check->DataFile().RecordCount(), 3);
  EXPECT_EQ(check->IndexFile().SecondaryIndexCount(), 1);
  EXPECT_EQ(check->IndexFile().Definition(kTextIndexSlot).Name(), "Sys Text");
  check->CloseCursor(true);
}

// Every field type, a compressed index, a descending one and text-index
// settings: nothing beyond the typical lines either.
TEST_P(UpgradeRepair, EveryFieldTypeGivesNoFurtherFinding) {
  const uint8_t version = GetParam();
  LegacyTableSpec spec;
  spec.Version = version;
  spec.BlobBlockSize = 100;  // not a multiple of 8
  spec.Fields = {
      LegacyField("Name", 1, 0, 20), LegacyField("Code", 1, 31, 10), LegacyField("Wide", 1, 32, 5),
      LegacyField("Born", 2),        LegacyField("Photo", 3, 26),    LegacyField("Notes", 3, 22),
      LegacyField("Active", 4),      LegacyField("Small", 5),        LegacyField("Count", 6),
      LegacyField("No", 6, 29),      LegacyField("Ratio", 7),        LegacyField("Price", 7, 21),
      LegacyField("Amount", 8),      LegacyField("Raw", 9, 0, 4),    LegacyField("At", 10),
      LegacyField("Stamp", 11),      LegacyField("Word", 12),        LegacyField("Var", 15, 0, 6),
      LegacyField("Big", 18)};
  spec.Fields[12].Scale = 2;
  spec.Fields[8].DefaultText = "42";
  spec.Fields[10].MinText = "-1.5";
  spec.Fields[3].MaxText = "2030-01-01";
  LegacyIndexSpec primary;
  primary.Fields = {10};
  primary.Unique = true;
  LegacyIndexSpec byName;
  byName.Name = "ByName";
  byName.Fields = {1, 9};
  byName.CaseInsensitive = true;
  byName.Compression = 3;
  LegacyIndexSpec byAmount;
  byAmount.Name = "ByAmount";
  byAmount.Fields = {13, 4};
  byAmount.Descending = true;
  byAmount.Compression = 2;
  spec.Indexes = {primary, byName, byAmount};
  if (version == 5) {
    legacy_writer::LegacyTextIndexSpec text;
    text.Fields = {1, 6};
    text.Settings = true;
    text.StopWords = {"THE", "ZERO"};
    text.SpaceChars[4] = 0x01;
    text.IncludeChars[8] = 0xFF;
    spec.TextIndex = text;
  }
  for (int r = 1; r <= 25; ++r) {
    LegacyRecordSpec rec;
    rec.Deleted = r % 7 == 0;
    const bool nulls = r % 5 == 0 || rec.Deleted;
    auto v = [&](LegacyValue value) { return nulls ? LegacyValue{} : value; };
    auto bytes = [](size_t n, int seed) {
      std::vector<uint8_t> b(n);
      for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 13);
      return b;
    };
    std::string notes = "the notes of record " + std::to_string(r) + " " + MemoText(r * 11);
    rec.Values = {LegacyValue{"Customer " + std::to_string(r)},
                  v(std::string("C") + std::to_string(r)),
                  v(std::string("wide")),
                  v(int64_t{730000 + r}),
                  v(bytes(static_cast<size_t>(r * 37 % 300), r)),
                  v(std::vector<uint8_t>(notes.begin(), notes.end())),
                  v(int64_t{r % 2}),
                  v(int64_t{-r}),
                  v(int64_t{r * 1000}),
                  LegacyValue{int64_t{r}},
                  v(r * 0.25),
                  v(r * 1.5),
                  v(legacy_writer::LegacyDecimalValue{-r * 1234, 2}),
                  v(std::vector<uint8_t>{1, 2, 3, static_cast<uint8_t>(r)}),
                  v(int64_t{r * 60000}),
                  v(730000.0 * 86400000 + r),
                  v(int64_t{60000 + r}),
                  v(std::vector<uint8_t>{9, 8, 7}),
                  v(int64_t{-5000000000LL * r})};
    spec.Records.push_back(rec);
  }
  spec.FreeBlobBlocks = 2;
  legacy_writer::WriteLegacyTable(spec, dir.Str(), table);
  std::optional<std::vector<std::string>> findings = UpgradeAndRepairLines();
  ASSERT_TRUE(findings.has_value()) << ::testing::PrintToString(log);
  std::vector<std::string> expected;
  if (version < 3) expected.push_back("Invalid index definition for index , error fixed");
  expected.push_back("Invalid total record count of 0, error fixed");
  EXPECT_EQ(*findings, expected);
  EXPECT_TRUE(Verify());
  EXPECT_TRUE(Findings().empty()) << ::testing::PrintToString(Findings());
}

INSTANTIATE_TEST_SUITE_P(Versions, UpgradeRepair, ::testing::Range<uint8_t>(0, 6),
                         [](const ::testing::TestParamInfo<uint8_t>& info) {
                           return "Version" + std::to_string(info.param);
                         });

// Every file of a folder with its bytes.
std::map<std::string, std::string> FolderBytes(const std::filesystem::path& folder) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    std::ifstream in(e.path(), std::ios::binary);
    out[e.path().filename().string()] =
        std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return out;
}

class UpgradeRollback : public testing::RepairFixture {
 protected:
  UpgradeRollback() { session.SetPrivateDir(scratch.Str()); }
  ~UpgradeRollback() override {
    TOSFault::Reset();
    SetIndexSortMemory(size_t{64} << 20);
  }

  // Upgrades the table with the k-th call of the kind made after the repair
  // pass started failing with ENOSPC (k = 0: none); the engine error code
  // (0 when it went through) and, in calls, the calls of the kind the
  // repair pass made.
  uint16_t UpgradeFailingInRepair(TOSCall kind, uint64_t k, uint64_t* calls = nullptr) {
    log.clear();
    auto c = Cursor();
    c->SetLogCallback(
        [this, kind, k](void*, const std::string& line) {
          log.push_back(line);
          if (line.rfind("Repair of table t started at ", 0) == 0) {
            TOSFault::StartCounting();
            if (k > 0) TOSFault::FailNth(kind, k, ENOSPC);
          }
          return true;
        },
        nullptr);
    InstallTableUpgrade();
    uint16_t code = 0;
    try {
      c->UpgradeTable(true, true);
    } catch (const EZEPRIMEngineError& e) {
      code = e.EngineCode;
    }
    if (calls != nullptr) *calls = TOSFault::Count(kind);
    TOSFault::Reset();
    EXPECT_FALSE(c->IsOpen());
    return code;
  }

  void Restore(const std::map<std::string, std::string>& files) {
    std::filesystem::remove_all(dir.Path());
    std::filesystem::create_directories(dir.Path());
    for (const auto& [name, bytes] : files) {
      std::ofstream out(dir.Path() / name, std::ios::binary);
      out << bytes;
    }
  }

  zeprim::testing::TempFolder scratch;  // the session's private folder: targets and sort runs
};

// A repair pass that cannot write its sort's spill file (a full disk) fails
// the upgrade with the engine's error; the earlier table is put back byte for
// byte, and neither the converted files, the backups nor the spill file stay.
TEST_F(UpgradeRollback, SpillFileThatCannotBeWrittenLeavesTheTableAsItWas) {
  LegacyTableSpec spec = EarlierTable(4);
  spec.Records.clear();
  for (int i = 0; i < 3000; ++i) {
    LegacyRecordSpec r;
    r.Values = {LegacyValue{"Name " + std::to_string(i * 7919 % 3000)},
                LegacyValue{int64_t{i % 97}}, LegacyValue{int64_t{i + 1}}, LegacyValue{}};
    spec.Records.push_back(r);
  }
  legacy_writer::WriteLegacyTable(spec, dir.Str(), table);
  const std::map<std::string, std::string> before = FolderBytes(dir.Path());
  SetIndexSortMemory(64 << 10);
  const size_t runsBefore = IndexSortRunsSpilled();

  // The repair pass's first write is the first run of its sort.
  EXPECT_EQ(UpgradeFailingInRepair(TOSCall::ocWrite, 1), ZEPRIM_WRITEERR)
      << ::testing::PrintToString(log);
  EXPECT_EQ(IndexSortRunsSpilled(), runsBefore);
  EXPECT_TRUE(FolderBytes(dir.Path()) == before);
  EXPECT_TRUE(FolderBytes(scratch.Path()).empty());

  // With room again, the upgrade goes through and spills.
  EXPECT_EQ(UpgradeFailingInRepair(TOSCall::ocWrite, 0), 0) << ::testing::PrintToString(log);
  EXPECT_GT(IndexSortRunsSpilled(), runsBefore);
  EXPECT_TRUE(FolderBytes(scratch.Path()).empty());
  EXPECT_TRUE(Verify()) << ::testing::PrintToString(log);
  EXPECT_EQ(Rows().size(), 3000u);
}

// Every write and flush of the repair pass in turn fails: the table's own
// pages and headers as well as the spill file. Each leaves the earlier table
// byte for byte, with a version 5 table (memos, text index) and a version 1
// table without index file.
TEST_F(UpgradeRollback, EveryFailingCallOfTheRepairPassLeavesTheTableAsItWas) {
  for (uint8_t version : {uint8_t{5}, uint8_t{1}}) {
    LegacyTableSpec spec = EarlierTable(version);
    if (version == 1) spec.WriteIndexFile = false;
    legacy_writer::WriteLegacyTable(spec, dir.Str(), table);
    const std::map<std::string, std::string> before = FolderBytes(dir.Path());
    for (TOSCall kind : {TOSCall::ocWrite, TOSCall::ocFlush}) {
      uint64_t calls = 0;
      ASSERT_EQ(UpgradeFailingInRepair(kind, 0, &calls), 0);
      EXPECT_GT(calls, 0u);
      for (uint64_t k = 1; k <= calls; ++k) {
        Restore(before);
        const std::string where = "version " + std::to_string(version) + ", " +
                                  (kind == TOSCall::ocWrite ? "write " : "flush ") +
                                  std::to_string(k) + "/" + std::to_string(calls);
        const uint16_t code = UpgradeFailingInRepair(kind, k);
        if (kind == TOSCall::ocWrite)
          EXPECT_EQ(code, ZEPRIM_WRITEERR) << where;
        else
          EXPECT_NE(code, 0) << where;
        EXPECT_TRUE(FolderBytes(dir.Path()) == before) << where;
        EXPECT_TRUE(FolderBytes(scratch.Path()).empty()) << where;
      }
      Restore(before);
    }
    std::filesystem::remove_all(dir.Path());
    std::filesystem::create_directories(dir.Path());
  }
}
}  // namespace
}  // namespace zeprim
