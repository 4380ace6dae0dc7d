// The table component's upgrade call: its checks, how it finds its session
// and database, the cursor it hands to the engine and its cleanup.

#include "components/zeprim_table.h"

#include <gtest/gtest.h>

#include "components/zeprim_database.h"
#include "components/zeprim_engine.h"
#include "components/zeprim_session.h"
#include "engine/core/data_cursor.h"
#include "engine/core/data_directory.h"
#include "engine/core/data_session.h"
#include "tests/support/temp_folder.h"

namespace zeprim {
namespace {

using testing::TempFolder;

// Holds what the test's upgrade hook received from the cursor. It also records whether the
// cursor's progress and log adapters answered true.
struct SeenCall {
  int calls = 0;
  bool progressWanted = true, logWanted = true;
  std::string tableName;
  bool exclusive = false, readOnly = true;
  TDataDirectory* database = nullptr;
  bool progressAnswer = false, logAnswer = false;
};

class TableUpgradeCall : public ::testing::Test {
 protected:
  void SetUp() override {
    // The hook takes the place of the engine's upgrade for every test in this fixture. It records
    // the cursor's table name, flags and database, and calls both adapters once each. It throws
    // only when fail is set, so failure paths can be tested without a damaged table.
    TDataCursor::SetUpgradeHookForTesting([this](TDataCursor& c, bool p, bool l) {
      ++seen.calls;
      seen.progressWanted = p;
      seen.logWanted = l;
      seen.tableName = c.TableName();
      seen.exclusive = c.Exclusive;
      seen.readOnly = c.ReadOnly;
      seen.database = c.Database();
      // The adapters are installed whatever the events are.
      seen.progressAnswer = c.HasProgressCallback() && c.Progress("Step", 50);
      seen.logAnswer = c.HasLogCallback() && c.Log("line");
      if (fail) throw std::runtime_error("upgrade failed");
    });
  }
  void TearDown() override {
    // The hook is removed and the default session is closed after each test, so databases created
    // by one test do not carry over into the next.
    TDataCursor::SetUpgradeHookForTesting(nullptr);
    Session().SetActive(false);
  }
  SeenCall seen;
  bool fail = false;
};

// A current table of one integer field, made through the component.
void MakeTable(const std::string& folder, const std::string& name) {
  // This builds a real data file, so Open succeeds in the tests that call it.
  TZEPRIMTable t;
  t.SetDatabaseName(folder);
  t.SetTableName(name);
  t.FieldDefs = {{.Name = "Qty", .DataType = ftInteger}};
  t.CreateTable();
}

TEST_F(TableUpgradeCall, OpenComponentFailsBeforeAnythingHappens) {
  TempFolder dir;
  MakeTable(dir.Str(), "orders");
  TZEPRIMTable t;
  t.SetDatabaseName(dir.Str());
  t.SetTableName("orders");
  t.Open();
  try {
    t.UpgradeTable();
    FAIL() << "no error";
  } catch (const EDataSetError& e) {
    EXPECT_STREQ(e.what(), "Cannot perform this operation on an open dataset");
  }
  // The hook was never reached, because the check on the open component came first.
  EXPECT_EQ(seen.calls, 0);
  t.Close();
  // The open held the database; the close gave it back.
  if (TZEPRIMDatabase* db = Session().FindDatabase(dir.Str())) {
    EXPECT_EQ(db->RefCount, 0);
  }
  EXPECT_FALSE(t.HoldsAnyReason());
}

TEST_F(TableUpgradeCall, CursorGetsNameFlagsAndAdaptersWithoutEvents) {
  TempFolder dir;
  TZEPRIMTable t;
  t.SetDatabaseName(dir.Str());
  // The table name is given in mixed case with an extension, and the cursor must receive it with
  // the extension stripped.
  t.SetTableName("ORDERS.DaT");
  t.SetReadOnly(true);
  t.UpgradeTable();
  EXPECT_EQ(seen.calls, 1);
  EXPECT_FALSE(seen.progressWanted);
  EXPECT_FALSE(seen.logWanted);
  EXPECT_EQ(seen.tableName, "ORDERS");
  EXPECT_TRUE(seen.exclusive);  // always exclusive, whatever Exclusive says
  EXPECT_TRUE(seen.readOnly);
  // With no events assigned, both adapters still answer true, so the engine's upgrade goes on.
  EXPECT_TRUE(seen.progressAnswer);
  EXPECT_TRUE(seen.logAnswer);
  ASSERT_NE(seen.database, nullptr);
  // The database handed to the cursor is the folder path with a trailing slash.
  EXPECT_EQ(seen.database->Path(), dir.Str() + "/");
  EXPECT_FALSE(t.HoldsAnyReason());
  EXPECT_EQ(t.MaintenanceCursor(), nullptr);
  EXPECT_TRUE(seen.database->Cursors().empty());  // the cursor was released
}

TEST_F(TableUpgradeCall, EventsReceiveWhatTheEngineReports) {
  TempFolder dir;
  TZEPRIMTable t;
  std::vector<std::string> lines;
  std::vector<int> percents;
  t.OnUpgradeProgress = [&](TComponent* s, const std::string& step, uint16_t pct) {
    EXPECT_EQ(s, &t);
    EXPECT_EQ(step, "Step");
    percents.push_back(pct);
  };
  t.OnUpgradeLog = [&](TComponent* s, const std::string& line) {
    EXPECT_EQ(s, &t);
    lines.push_back(line);
  };
  t.SetDatabaseName(dir.Str());
  t.SetTableName("orders");
  t.UpgradeTable();
  EXPECT_TRUE(seen.progressWanted);
  EXPECT_TRUE(seen.logWanted);
  // The engine's single Progress("Step", 50) and Log("line") calls must each reach the component's
  // events exactly once.
  EXPECT_EQ(percents, std::vector<int>{50});
  EXPECT_EQ(lines, std::vector<std::string>{"line"});
}

TEST_F(TableUpgradeCall, FolderPathMakesOneTemporaryDatabaseReusedInAnyCase) {
  TempFolder dir;
  std::string upper = dir.Str();
  // Same folder written in another letter case: the session finds the
  // database component by name without regard to letter case.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  TZEPRIMTable a, b;
  a.SetDatabaseName(dir.Str());
  a.SetTableName("one");
  b.SetDatabaseName(upper);
  b.SetTableName("two");
  a.UpgradeTable();
  TDataDirectory* first = seen.database;
  b.UpgradeTable();
  // Both calls must reach the same engine directory through one temporary database. That database
  // stays connected, yet holds no reference or client after each call.
  EXPECT_EQ(seen.database, first);
  ASSERT_EQ(Session().Databases().size(), 1u);
  TZEPRIMDatabase* db = Session().Databases()[0];
  EXPECT_TRUE(db->Temporary);
  EXPECT_TRUE(db->GetConnected());  // KeepConnection keeps it after each call
  EXPECT_EQ(db->RefCount, 0);
  EXPECT_EQ(db->ClientCount(), 0u);
}

TEST_F(TableUpgradeCall, UnknownSessionNameFailsBeforeAnyDatabaseIsTouched) {
  TempFolder dir;
  TZEPRIMTable t;
  t.SetSessionName("Nowhere");
  t.SetDatabaseName(dir.Str());
  t.SetTableName("orders");
  try {
    t.UpgradeTable();
    FAIL() << "no error";
  } catch (const EDataSetError& e) {
    EXPECT_STREQ(e.what(), "Session name 'Nowhere' is not valid");
  }
  EXPECT_EQ(seen.calls, 0);
  // The session name is checked before any database component is made.
  EXPECT_TRUE(Session().Databases().empty());
  EXPECT_FALSE(t.HoldsAnyReason());
}

TEST_F(TableUpgradeCall, FailingUpgradeLeavesComponentClosedWithoutReasonOrCursor) {
  TempFolder dir;
  fail = true;
  TZEPRIMTable t;
  t.SetDatabaseName(dir.Str());
  t.SetTableName("orders");
  EXPECT_THROW(t.UpgradeTable(), std::runtime_error);
  EXPECT_FALSE(t.Active());
  EXPECT_FALSE(t.HoldsAnyReason());
  EXPECT_EQ(t.MaintenanceCursor(), nullptr);
  ASSERT_NE(seen.database, nullptr);
  EXPECT_TRUE(seen.database->Cursors().empty());
  // Settings are unchanged and the database name can be changed again.
  EXPECT_EQ(t.GetTableName(), "orders");
  // This setter works only on an inactive component, as SettingNamesAndFlags shows, so it doubles
  // as a check that the failed upgrade left the component closed.
  t.SetDatabaseName("elsewhere");
}

TEST_F(TableUpgradeCall, NamedSessionGetsTheDefaultSessionsDatabase) {
  TempFolder dir;
  TZEPRIMSession other;
  other.SetSessionName("Other");
  TZEPRIMTable first;
  first.SetDatabaseName(dir.Str());
  first.SetTableName("a");
  // The folder's database is first made under the default session.
  first.UpgradeTable();  // the default session makes the database
  ASSERT_EQ(Session().Databases().size(), 1u);
  TZEPRIMTable second;
  // The session name is looked up without regard to letter case. After the call, the folder's
  // database belongs to the named session and is no longer listed under the default one.
  second.SetSessionName("other");
  second.SetDatabaseName(dir.Str());
  second.SetTableName("b");
  second.UpgradeTable();
  EXPECT_TRUE(Session().Databases().empty());
  EXPECT_EQ(other.Databases().size(), 1u);
  other.SetActive(false);
}

TEST_F(TableUpgradeCall, SettingNamesAndFlags) {
  TempFolder dir;
  MakeTable(dir.Str(), "ORDERS");
  TZEPRIMTable t;
  // A table name that carries a path is split into a folder and a file name, and the backslashes
  // become slashes.
  t.SetTableName("C:\\data\\ORDERS.dat");
  EXPECT_EQ(t.GetTableName(), "ORDERS.dat");
  EXPECT_EQ(t.GetDatabaseName(), "C:/data");
  // The requested version is ignored, and the getter keeps reporting its fixed value.
  t.SetEngineVersion("1.0");
  EXPECT_EQ(t.GetEngineVersion(), "4.22 Build 1");
  t.SetTableName(dir.Str() + "/ORDERS");
  t.Open();
  // While the table is open, each setter that would change the database name, Exclusive or
  // ReadOnly throws.
  EXPECT_THROW(t.SetDatabaseName("x"), EDataSetError);
  EXPECT_THROW(t.SetExclusive(true), EDataSetError);
  EXPECT_THROW(t.SetReadOnly(true), EDataSetError);
  t.SetDatabaseName(dir.Str());  // the same value again does nothing
}

TEST(SessionComponent, DefaultsAndPasswordRequests) {
  TZEPRIMSession s;
  EXPECT_FALSE(s.GetActive());
  EXPECT_TRUE(s.KeepConnections);
  EXPECT_EQ(s.GetProgressSteps(), 20);
  EXPECT_EQ(s.GetLockRetryCount(), 15);
  EXPECT_EQ(s.GetLockWaitTime(), 100);
  EXPECT_EQ(s.GetLockProtocol(), lpPessimistic);
  s.SetProgressSteps(150);  // ignored
  EXPECT_EQ(s.GetProgressSteps(), 20);
  EXPECT_THROW(s.SetActive(true), EDataSetError);  // "Session name is missing"
  EXPECT_FALSE(s.GetActive());
  s.SetSessionName("Asking");
  int asked = 0;
  // The first request adds a password, and every request reports continue until the third.
  s.OnPassword = [&](TComponent*, bool& cont) {
    ++asked;
    if (asked == 1) s.AddPassword("secret");
    cont = asked < 3;
  };
  // Activating a named session activates the default session first.
  s.SetActive(true);
  EXPECT_EQ(Session().GetActive(), true);  // the default session goes first
  TDataSession* es = s.EngineSession();
  EXPECT_EQ(es->ProgressSteps, 20);
  // Each RequestPassword call runs the OnPassword event and returns its continue flag: true, true,
  // then false on the third request.
  EXPECT_TRUE(es->RequestPassword());
  EXPECT_TRUE(es->HasPassword("secret"));
  EXPECT_TRUE(es->RequestPassword());
  EXPECT_FALSE(es->RequestPassword());
  // The session's setting changes the active engine session's steps at once.
  s.SetProgressSteps(10);  // forwarded to the active engine session
  EXPECT_EQ(es->ProgressSteps, 10);
  s.SetActive(false);
  Session().SetActive(false);
}

}  // namespace
}  // namespace zeprim
