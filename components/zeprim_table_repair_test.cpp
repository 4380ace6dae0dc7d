// The table component's verify and repair calls: the closed-component
// check, the events that receive the pass's progress and findings, the
// read-only component, a missing table, and the database released after
// each call.

#include <gtest/gtest.h>

#include "components/zeprim_database.h"
#include "components/zeprim_engine.h"
#include "components/zeprim_session.h"
#include "components/zeprim_table.h"
#include "engine/repair/repair_test_support.h"
#include "tests/support/code_of.h"

namespace zeprim {
namespace {

using testing::CodeOf;
using testing::TRow;

// The fixture starts each test with a two-row table and event handlers that collect every verify
// line, progress step and repair line. The log handlers also check that the sender is the
// component itself.
class TableRepairCall : public testing::RepairFixture {
 public:
  void SetUp() override {
    MakeTable();
    Insert({{"Alpha", 1, ""}, {"Beta", 2, "memo"}});
    component.SetDatabaseName(dir.Str());
    component.SetTableName("t");
    component.OnVerifyLog = [this](TComponent* s, const std::string& line) {
      EXPECT_EQ(s, &component);
      verifyLines.push_back(line);
    };
    component.OnVerifyProgress = [this](TComponent*, const std::string& step, uint16_t pct) {
      verifySteps.emplace_back(step, pct);
    };
    component.OnRepairLog = [this](TComponent* s, const std::string& line) {
      EXPECT_EQ(s, &component);
      repairLines.push_back(line);
    };
  }
  void TearDown() override { Session().SetActive(false); }
  // The component's database is free again: no cursor, no reason held.
  void ExpectReleased() {
    // After any verify or repair call, whether it succeeded or failed, the component must hold no
    // reason and no maintenance cursor, and every database in the default session must have a
    // reference count of 0.
    EXPECT_FALSE(component.HoldsAnyReason());
    EXPECT_EQ(component.MaintenanceCursor(), nullptr);
    for (TZEPRIMDatabase* d : Session().Databases()) EXPECT_EQ(d->RefCount, 0);
  }

  TZEPRIMTable component;
  std::vector<std::string> verifyLines, repairLines;
  std::vector<std::pair<std::string, uint16_t>> verifySteps;
};

TEST_F(TableRepairCall, OpenComponentFailsBeforeAnythingHappens) {
  component.Open();
  // Both calls must refuse an open component before any event fires.
  for (auto call : {std::function<void()>([&] { component.VerifyTable(); }),
                    std::function<void()>([&] { component.RepairTable(); })}) {
    try {
      call();
      FAIL() << "no error";
    } catch (const EDataSetError& e) {
      EXPECT_STREQ(e.what(), "Cannot perform this operation on an open dataset");
    }
  }
  component.Close();
  EXPECT_TRUE(verifyLines.empty());
  EXPECT_TRUE(repairLines.empty());
}

TEST_F(TableRepairCall, VerifyReportsThroughItsEventsAndRepairFixes) {
  EXPECT_TRUE(component.VerifyTable());
  ASSERT_EQ(verifyLines.size(), 2u);
  // Calling rfind with position 0 checks that the line starts with the given prefix.
  EXPECT_EQ(verifyLines[0].rfind("Verification of table t started at ", 0), 0u);
  EXPECT_NE(std::find(verifySteps.begin(), verifySteps.end(),
                      std::make_pair(std::string("Verifying headers"), uint16_t{100})),
            verifySteps.end());
  ExpectReleased();

  // After the data file is altered, verify must fail and name the bad record count. Repair must
  // then report the same line as fixed and finish with its completion line, and a second verify
  // returns to the two clean lines.
  Put32(".dat", 41, 0);
  verifyLines.clear();
  EXPECT_FALSE(component.VerifyTable());
  EXPECT_NE(std::find(verifyLines.begin(), verifyLines.end(), "Invalid total record count of 0"),
            verifyLines.end());
  component.RepairTable();
  EXPECT_NE(std::find(repairLines.begin(), repairLines.end(),
                      "Invalid total record count of 0, error fixed"),
            repairLines.end());
  EXPECT_EQ(repairLines.back().rfind("Repair of table t completed at ", 0), 0u);
  ExpectReleased();
  verifyLines.clear();
  EXPECT_TRUE(component.VerifyTable());
  EXPECT_EQ(verifyLines.size(), 2u);
}

TEST_F(TableRepairCall, ReadOnlyComponentVerifiesButDoesNotRepair) {
  component.SetReadOnly(true);
  EXPECT_TRUE(component.VerifyTable());
  // A read-only component can still verify, but repair stops with the access code before writing
  // any log line.
  EXPECT_EQ(CodeOf([&] { component.RepairTable(); }), ZEPRIM_OSEACCES);
  EXPECT_TRUE(repairLines.empty());
  ExpectReleased();
}

TEST_F(TableRepairCall, MissingTableFailsAndReleasesTheDatabase) {
  component.SetTableName("absent");
  // Both calls report a missing file and still release the database.
  EXPECT_EQ(CodeOf([&] { component.VerifyTable(); }), ZEPRIM_OSENOENT);
  EXPECT_EQ(CodeOf([&] { component.RepairTable(); }), ZEPRIM_OSENOENT);
  ExpectReleased();
}

}  // namespace
}  // namespace zeprim
