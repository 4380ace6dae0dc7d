// The table component as a dataset: moves, seeks and ranges as the index
// compares, typed fields, posts through the engine's checks, misuse, record
// locks and transactions seen from another process.

#include <sstream>

#include <gtest/gtest.h>

#include "components/zeprim_database.h"
#include "components/zeprim_session.h"
#include "components/zeprim_table.h"
#include "engine/base/data_engine.h"
#include "engine/core/core_test_support.h"
#include "engine/errors/engine_error.h"
#include "support/scope_guard.h"
#include "tests/support/temp_folder.h"

namespace zeprim {
namespace {

using testing::TempFolder;
// Locale identifier given to the table when it is created; every ordering and case-folding
// expectation below (Ł after L, Ż after Z, ŁUKASZ matching Łukasz) depends on this collation.
constexpr uint32_t kPolish = 0x0415;

// People(ID primary, Name case-insensitive, City;Qty with Qty descending),
// in the Polish locale, with a memo, a compressed BLOB and checks.
void MakePeople(const std::string& folder, const std::string& password = std::string()) {
  // Only creates the files; the component is never opened here. The fixture passes no password,
  // while the encrypted-table test passes one so that opening needs it.
  TZEPRIMTable t;
  t.SetDatabaseName(folder);
  t.SetTableName("people");
  t.LocaleID = kPolish;
  t.CreatePassword = password;
  // Qty's default 7 and maximum 100 are exercised by the rejected-post test, and the AutoInc field
  // No is checked to be filled in by the engine.
  t.FieldDefs = {
      {.Name = "ID", .DataType = ftInteger, .Required = true},
      {.Name = "Name", .DataType = ftString, .Size = 20},
      {.Name = "City", .DataType = ftString, .Size = 20},
      {.Name = "Qty",
       .DataType = ftSmallint,
       .MinValue = "0",
       .MaxValue = "100",
       .DefaultValue = "7"},
      {.Name = "Price", .DataType = ftBCD, .Scale = 2},
      {.Name = "Notes", .DataType = ftMemo},
      {.Name = "Photo", .DataType = ftBlob, .Compression = 6},
      {.Name = "Seen", .DataType = ftDateTime},
      {.Name = "No", .DataType = ftAutoInc},
  };
  // ByCityQty is compound, with Qty descending, so within one city the larger quantity sorts
  // first; for example Łódź 50 comes before Łódź 5.
  t.IndexDefs = {
      {.Fields = "ID", .Primary = true},
      {.Name = "ByName", .Fields = "Name", .CaseInsensitive = true},
      {.Name = "ByCityQty", .Fields = "City;Qty", .DescFields = "Qty"},
  };
  t.CreateTable();
}

// One seed record. A null city leaves City unset, so it stays NULL and sorts before every city in
// ByCityQty.
struct Row {
  int id;
  const char* name;
  const char* city;  // nullptr: NULL
  int qty;
};

// Listed out of ID order so that physical order (3, 1, 4, 2, 5) differs from primary order. The
// names mix upper and lower case and Polish letters to exercise the case-insensitive index.
const Row kRows[] = {
    {3, "Żaneta", "Łódź", 5}, {1, "adam", "Kraków", 9},  {4, "Łukasz", "Łódź", 50},
    {2, "Zenon", nullptr, 1}, {5, "łucja", "Kraków", 2},
};

// Appends in kRows order. Qty is set explicitly, so the default 7 never applies here; Price,
// Notes, Photo and Seen stay NULL.
void Fill(TZEPRIMTable& t) {
  for (const Row& r : kRows) {
    t.Append();
    t.FieldByName("ID").SetAsInteger(r.id);
    t.FieldByName("Name").SetAsString(r.name);
    if (r.city) t.FieldByName("City").SetAsString(r.city);
    t.FieldByName("Qty").SetAsInteger(r.qty);
    t.Post();
  }
}

// Walks the current index and range from First to Eof, so it leaves the cursor at Eof; callers
// reposition before reading fields.
std::vector<int> Ids(TZEPRIMTable& t) {
  std::vector<int> ids;
  for (t.First(); !t.Eof(); t.Next()) ids.push_back(t.FieldByName("ID").AsInteger());
  return ids;
}

// A forked child must open the lock file itself: one it inherits shares the
// parent's open file description, and locks taken through one description do
// not keep each other out. The session keeps its folder database (and the
// lock file) connected after the last table closes, so it goes first.
void CloseSessionBeforeFork() { Session().SetActive(false); }

// Each test gets a fresh folder and table holding the five kRows records, opened on the primary
// index.
class DataSet : public ::testing::Test {
 protected:
  void SetUp() override {
    MakePeople(dir.Str());
    t.SetDatabaseName(dir.Str());
    t.SetTableName("people");
    t.Open();
    Fill(t);
  }
  TempFolder dir;
  TZEPRIMTable t;
};

TEST_F(DataSet, MovesInEveryOrder) {
  EXPECT_EQ(Ids(t), (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_EQ(t.RecordCount(), 5u);
  // Polish collation, case ignored: a, Ł/ł after L, Z, Ż.
  t.SetIndexName("ByName");
  // ByName order is adam(1), łucja(5), Łukasz(4), Zenon(2), Żaneta(3); łucja precedes Łukasz
  // because c sorts before k.
  EXPECT_EQ(Ids(t), (std::vector<int>{1, 5, 4, 2, 3}));
  // NULL first, then by city; within a city Qty descending.
  t.SetIndexFieldNames("city;qty");
  // The field names come back exactly as they were given, in lower case.
  EXPECT_EQ(t.GetIndexFieldNames(), "city;qty");
  EXPECT_EQ(Ids(t), (std::vector<int>{2, 1, 5, 4, 3}));
  // Physical order is the order in which Fill appended the records.
  t.SetPhysicalOrder(true);
  EXPECT_EQ(Ids(t), (std::vector<int>{3, 1, 4, 2, 5}));
  t.SetIndexName("");
  // With this component, Last reports Eof while the last record, ID 5, stays current.
  t.Last();
  EXPECT_TRUE(t.Eof());
  EXPECT_EQ(t.FieldByName("ID").AsInteger(), 5);
  // MoveBy returns the distance actually moved: from 5, two steps back reach 3, which is the third
  // record in primary order.
  EXPECT_EQ(t.MoveBy(-2), -2);
  EXPECT_EQ(t.FieldByName("ID").AsInteger(), 3);
  EXPECT_EQ(t.RecNo(), 3u);
  const TBookmark mark = t.GetBookmark();
  // Only two records lie past 3, so a request for 10 moves 2 and ends at Eof.
  EXPECT_EQ(t.MoveBy(10), 2);
  EXPECT_TRUE(t.Eof());
  t.Prior();
  EXPECT_EQ(t.FieldByName("ID").AsInteger(), 4);
  t.GotoBookmark(mark);
  EXPECT_EQ(t.FieldByName("ID").AsInteger(), 3);
  // The record stays current when the order changes.
  t.SetIndexName("ByName");
  EXPECT_EQ(t.FieldByName("ID").AsInteger(), 3);
  // In ByName, Żaneta (3) is last and Zenon (2) is just before it.
  t.Prior();
  EXPECT_EQ(t.FieldByName("ID").AsInteger(), 2);
  t.First();
  t.Prior();
  EXPECT_TRUE(t.Bof());
}

TEST_F(DataSet, SeeksAndRangesCompareAsTheIndex) {
  t.SetIndexName("ByName");
  EXPECT_TRUE(t.FindKey({"ŁUKASZ"}));  // case-insensitive in the locale
  EXPECT_EQ(t.FieldByName("ID").AsInteger(), 4);
  EXPECT_FALSE(t.FindKey({"Łuk"}));
  EXPECT_EQ(t.FieldByName("ID").AsInteger(), 4);  // a failed FindKey does not move
  // FindNearest lands on the first key not below the value: łucja < Łuk, and Łukasz is the first
  // key at or above Łuk.
  t.FindNearest({"Łuk"});
  EXPECT_EQ(t.FieldByName("ID").AsInteger(), 4);  // łucja < Łuk < Łukasz
  // Łu sorts before łucja, so the first key at or above it is łucja (5).
  t.FindNearest({"Łu"});
  EXPECT_EQ(t.FieldByName("ID").AsInteger(), 5);
  t.FindNearest({"zz"});
  EXPECT_EQ(t.FieldByName("ID").AsInteger(), 3);  // Ż after Z
  t.FindNearest({"żżż"});
  EXPECT_TRUE(t.Eof());

  t.SetIndexName("ByCityQty");
  EXPECT_TRUE(t.FindKey({std::nullopt}));  // NULLs first, found as NULL
  EXPECT_EQ(t.FieldByName("ID").AsInteger(), 2);
  EXPECT_TRUE(t.FindKey({"Łódź"}));               // a prefix of the compound key
  EXPECT_EQ(t.FieldByName("ID").AsInteger(), 4);  // Qty descending: 50 first
  EXPECT_TRUE(t.FindKey({"Kraków", "2"}));
  EXPECT_EQ(t.FieldByName("ID").AsInteger(), 5);

  // Each case gives a low key and a high key, whether each bound is inclusive, and the expected
  // IDs in index order. An empty key leaves that end open, and a one-field key compares only the
  // City prefix. For example, an exclusive low Kraków with an inclusive high Łódź drops both
  // Kraków records and keeps Łódź 50 and 5, that is 4 and 3.
  struct Case {
    std::vector<TKeyValue> low, high;
    bool lowIn, highIn;
    std::vector<int> ids;
  } cases[] = {
      {{"Kraków"}, {"Kraków"}, true, true, {1, 5}},
      {{"Kraków"}, {"Łódź"}, false, true, {4, 3}},
      {{"Kraków"}, {"Łódź"}, true, false, {1, 5}},
      {{"Łódź", "50"}, {"Łódź", "5"}, true, true, {4, 3}},
      {{"Łódź", "50"}, {"Łódź", "5"}, false, false, {}},
      {{}, {"Kraków", "9"}, true, true, {2, 1}},
      {{"Lz"}, {}, true, true, {4, 3}},  // L < Ł in Polish
      {{"Warszawa"}, {}, true, true, {}},
  };
  // Each range is checked forwards, backwards from Last to Bof, and by RecordCount, which must
  // count only the records inside the range.
  for (const Case& c : cases) {
    t.SetRange(c.low, c.high, c.lowIn, c.highIn);
    EXPECT_EQ(Ids(t), c.ids);
    EXPECT_EQ(t.RecordCount(), c.ids.size());
    std::vector<int> back;
    for (t.Last(); !t.Bof(); t.Prior()) back.push_back(t.FieldByName("ID").AsInteger());
    EXPECT_EQ(back, std::vector<int>(c.ids.rbegin(), c.ids.rend()));
  }
  t.SetRange({"Kraków"}, {"Kraków"});
  EXPECT_FALSE(t.FindKey({"Łódź"}));  // outside the range
  t.CancelRange();
  EXPECT_EQ(t.RecordCount(), 5u);
  // Three values for a two-field index are refused by the dataset layer itself, hence
  // EDataSetError rather than an engine error.
  EXPECT_THROW(t.FindKey({"a", "1", "2"}), EDataSetError);
}

TEST_F(DataSet, TypedFieldsAndBlobsRoundTrip) {
  // No index is set, so the key is the primary ID given as text.
  ASSERT_TRUE(t.FindKey({"3"}));
  // Field lookup by name ignores case.
  EXPECT_EQ(t.FieldByName("qty").DataType(), ftSmallint);
  EXPECT_EQ(t.FieldByName("Name").Size(), 20);
  EXPECT_TRUE(t.FieldByName("ID").Required());
  EXPECT_TRUE(t.FieldByName("Price").IsNull());
  EXPECT_GT(t.FieldByName("No").AsInteger(), 0);  // automatic increment
  const std::string photo(100000, 'x');
  t.Edit();
  // Beyond the money type the engine reads a DECIMAL through: refused.
  EXPECT_THROW(t.FieldByName("Price").SetAsString("12345678901234567890.25"), std::exception);
  // Fifteen integer digits with scale 2 still fit, and they must read back unchanged after
  // reopening.
  t.FieldByName("Price").SetAsString("123456789012345.25");
  t.FieldByName("Notes").SetAsString("Zażółć gęślą jaźń\r\n");
  std::istringstream in(photo);
  t.FieldByName("Photo").LoadFromStream(in);
  t.FieldByName("Seen").SetAsDateTime({731000, 3723004});
  t.Post();
  // Reopening makes every following check read the values back from the table rather than from the
  // edit.
  t.Close();
  t.Open();
  ASSERT_TRUE(t.FindKey({"3"}));
  EXPECT_EQ(t.FieldByName("Price").AsString(), "123456789012345.25");
  EXPECT_EQ(t.FieldByName("Price").AsDecimal().Scale, 2);
  EXPECT_EQ(t.FieldByName("Notes").AsString(), "Zażółć gęślą jaźń\r\n");
  std::ostringstream out;
  t.FieldByName("Photo").SaveToStream(out);
  EXPECT_EQ(out.str(), photo);
  EXPECT_EQ(t.FieldByName("Seen").AsDateTime(), (TDateTimeValue{731000, 3723004}));
  EXPECT_EQ(t.FieldByName("Name").AsString(), "Żaneta");
  // A smallint field can also be read as a float.
  EXPECT_EQ(t.FieldByName("Qty").AsFloat(), 5.0);
  // A compressed value takes less room than it holds.
  EXPECT_LT(std::filesystem::file_size(dir.Path() / "people.blb"), 20000u);
}

// Every rejected post, and every misuse, leaves the table as it was.
TEST_F(DataSet, RejectedChangesChangeNothing) {
  // Fails the test when f does not throw. Only EZEPRIMEngineError is caught, and its code must
  // match; any other exception type escapes and fails the test.
  auto expectCode = [](uint16_t code, const std::function<void()>& f) {
    try {
      f();
      ADD_FAILURE() << "no error for " << code;
    } catch (const EZEPRIMEngineError& e) {
      EXPECT_EQ(e.EngineCode, code) << e.what();
    }
  };
  // Primary-order IDs before any rejected change, compared again after each group of misuse.
  const auto before = Ids(t);
  t.Append();
  t.FieldByName("ID").SetAsInteger(2);
  // ID 2 already exists; the failed Post keeps the record in insert mode so it can be corrected.
  expectCode(ZEPRIM_KEYVIOL, [&] { t.Post(); });
  EXPECT_EQ(t.State(), dsInsert);
  // Clearing ID makes it NULL, which the Required flag rejects on Post.
  t.FieldByName("ID").Clear();
  expectCode(ZEPRIM_REQDERR, [&] { t.Post(); });
  t.FieldByName("ID").SetAsInteger(9);
  // The default was filled in at Append time.
  EXPECT_EQ(t.FieldByName("Qty").AsInteger(), 7);  // the default
  // The setter accepts 101 because a smallint can hold it; the MaxValue of 100 is enforced only at
  // Post. Compare with 70000 below, which the setter itself refuses.
  t.FieldByName("Qty").SetAsInteger(101);
  expectCode(ZEPRIM_MAXVALERR, [&] { t.Post(); });
  // Cancel throws away the pending insert, so no record was added.
  t.Cancel();
  EXPECT_EQ(Ids(t), before);

  t.SetIndexName("ByName");
  ASSERT_TRUE(t.FindKey({"adam"}));
  t.Edit();
  t.FieldByName("ID").SetAsInteger(4);  // a key another record holds
  expectCode(ZEPRIM_KEYVIOL, [&] { t.Post(); });
  t.Cancel();
  // After Cancel the edited record shows its stored ID again.
  EXPECT_EQ(t.FieldByName("ID").AsInteger(), 1);

  // Matches a fragment of the message on any EDatabaseError, so the text tests also cover errors
  // raised by the component layer.
  auto expectText = [](const std::string& part, const std::function<void()>& f) {
    try {
      f();
      ADD_FAILURE() << "no error: " << part;
    } catch (const EDatabaseError& e) {
      EXPECT_NE(std::string(e.what()).find(part), std::string::npos) << e.what();
    }
  };
  // Post while in browse state is misuse rather than an engine refusal.
  expectText("not in edit or insert mode (table 'people')", [&] { t.Post(); });
  expectText("Field 'Nope' not found in the table 'people'", [&] { t.FieldByName("Nope"); });
  t.Edit();
  expectText("Value out of range for field 'Qty' of the table 'people'",
             [&] { t.FieldByName("Qty").SetAsInteger(70000); });
  // Characters that the table's code page cannot hold are refused when the field is set, not at
  // Post.
  expectText("code page of field 'Name' of the table 'people'",
             [&] { t.FieldByName("Name").SetAsString("日本"); });
  // Twenty-one characters against a field of size 20.
  expectText("Text too long for field 'Name'",
             [&] { t.FieldByName("Name").SetAsString(std::string(21, 'a')); });
  expectText("Invalid value for field 'Seen'", [&] { t.FieldByName("Seen").SetAsString("x"); });
  t.Cancel();
  t.Close();
  expectText("closed dataset (table 'people')", [&] { t.Next(); });
  t.Open();
  // Back to primary order so the comparison with before is order for order.
  t.SetIndexName("");
  EXPECT_EQ(Ids(t), before);
  EXPECT_TRUE(t.FindKey({"1"}));
  EXPECT_EQ(t.FieldByName("Name").AsString(), "adam");
  t.Close();
  // The table is verified only after it has been closed.
  EXPECT_TRUE(t.VerifyTable());
}

TEST_F(DataSet, DeleteAndRollbackKeepIndexesAndBlobs) {
  // This edit is committed before the transaction starts, so the rollback must bring back "before"
  // rather than the seeded NULL.
  ASSERT_TRUE(t.FindKey({"4"}));
  t.Edit();
  t.FieldByName("Notes").SetAsString("before");
  t.Post();
  TZEPRIMDatabase* db = t.Database();
  db->StartTransaction();
  ASSERT_TRUE(t.FindKey({"4"}));
  t.Delete();
  // In primary order, Delete leaves the following record current.
  EXPECT_EQ(t.FieldByName("ID").AsInteger(), 5);  // the next record
  ASSERT_TRUE(t.FindKey({"1"}));
  t.Edit();
  t.FieldByName("Name").SetAsString("Ola");
  t.FieldByName("Notes").SetAsString("changed");
  t.Post();
  t.Append();
  t.FieldByName("ID").SetAsInteger(6);
  t.FieldByName("Photo").SetAsBlob("new value");
  t.Post();
  // Inside its own transaction the process sees its own delete, edit and insert.
  EXPECT_EQ(Ids(t), (std::vector<int>{1, 2, 3, 5, 6}));
  db->Rollback();
  // Rollback brings back record 4 and drops record 6.
  EXPECT_EQ(Ids(t), (std::vector<int>{1, 2, 3, 4, 5}));
  t.SetIndexName("ByName");
  // The secondary index is rolled back too: Łukasz can be found again and Ola cannot.
  ASSERT_TRUE(t.FindKey({"Łukasz"}));
  EXPECT_EQ(t.FieldByName("Notes").AsString(), "before");
  EXPECT_FALSE(t.FindKey({"Ola"}));
  db->StartTransaction();
  ASSERT_TRUE(t.FindKey({"Łukasz"}));
  t.Delete();
  db->Commit();
  // A committed delete persists, leaving four of the five records.
  EXPECT_EQ(t.RecordCount(), 4u);
  t.Close();
  EXPECT_TRUE(t.VerifyTable());
}

// Another process: record locks after its retries, changes seen at the next
// move, a transaction's changes invisible until the commit.
TEST_F(DataSet, AnotherProcessSeesLocksAndCommits) {
  t.Close();
  CloseSessionBeforeFork();
  // Short retries make the refused lock fail quickly; the values are set to 15 and 100 at the end,
  // and later tests run with those.
  Session().SetLockRetryCount(2);
  Session().SetLockWaitTime(10);
  // The child locks record 1, then inserts 7 inside a transaction, then commits, signalling after
  // each stage and waiting for the parent before the next. Each non-zero return marks the wait
  // that failed.
  testing::TChild child([&](testing::TChild& c) {
    TZEPRIMTable other;
    other.SetDatabaseName(dir.Str());
    other.SetTableName("people");
    other.Open();
    if (!other.FindKey({"1"})) return 1;
    other.Edit();  // holds the record lock
    c.SignalParent();
    if (!c.WaitForParent()) return 2;
    other.Cancel();
    other.Database()->StartTransaction();
    other.Append();
    other.FieldByName("ID").SetAsInteger(7);
    other.Post();
    c.SignalParent();
    if (!c.WaitForParent()) return 3;
    other.Database()->Commit();
    c.SignalParent();
    if (!c.WaitForParent()) return 4;
    return 0;
  });
  // Wait until the child holds the lock on record 1.
  ASSERT_TRUE(child.WaitForChild());
  t.Open();
  ASSERT_TRUE(t.FindKey({"1"}));
  // Edit must give up after the configured retries with RECLOCKFAILED, and the table must stay in
  // browse mode.
  try {
    t.Edit();
    ADD_FAILURE() << "the record lock was not refused";
  } catch (const EZEPRIMEngineError& e) {
    EXPECT_EQ(e.EngineCode, ZEPRIM_RECLOCKFAILED);
  }
  EXPECT_EQ(t.State(), dsBrowse);
  child.SignalChild();
  ASSERT_TRUE(child.WaitForChild());
  // The child's insert has not been committed yet, so this process must not count it or find it.
  EXPECT_EQ(t.RecordCount(), 5u);  // uncommitted: not seen
  EXPECT_FALSE(t.FindKey({"7"}));
  child.SignalChild();
  ASSERT_TRUE(child.WaitForChild());
  // After the commit, the next move shows the new record.
  t.Last();
  EXPECT_EQ(t.FieldByName("ID").AsInteger(), 7);
  EXPECT_EQ(t.RecordCount(), 6u);
  child.SignalChild();
  // Wait returns the child's return value, so 0 means every stage completed.
  EXPECT_EQ(child.Wait(), 0);
  Session().SetLockRetryCount(15);
  Session().SetLockWaitTime(100);
}

// Another process's transaction keeps this process's writes out until it
// commits; then the write goes through and the table verifies.
TEST_F(DataSet, AnotherProcessTransactionKeepsWritersOut) {
  t.Close();
  CloseSessionBeforeFork();
  testing::TChild child([&](testing::TChild& c) {
    TZEPRIMTable other;
    other.SetDatabaseName(dir.Str());
    other.SetTableName("people");
    other.Open();
    other.Database()->StartTransaction();
    other.Append();
    other.FieldByName("ID").SetAsInteger(7);
    other.Post();
    c.SignalParent();
    if (!c.WaitForParent()) return 1;
    other.Database()->Commit();
    c.SignalParent();
    if (!c.WaitForParent()) return 2;
    return 0;
  });
  ASSERT_TRUE(child.WaitForChild());
  // The engine-wide write-lock retry count is lowered so the refused Post fails fast. The guard
  // restores the old value even if an ASSERT leaves the test early.
  TDataEngine& engine = GetEngine();
  const uint16_t retries = engine.TableWriteLockRetryCount;
  engine.TableWriteLockRetryCount = 3;
  TScopeGuard restore([&] { engine.TableWriteLockRetryCount = retries; });
  t.Open();
  t.Append();
  t.FieldByName("ID").SetAsInteger(8);
  try {
    // The child's open transaction keeps writers out; the record stays in insert mode, so the same
    // Post can be repeated after the commit.
    t.Post();
    ADD_FAILURE() << "a write went in during another process's transaction";
  } catch (const EZEPRIMEngineError& e) {
    EXPECT_EQ(e.EngineCode, ZEPRIM_WRITELOCK);
  }
  EXPECT_EQ(t.State(), dsInsert);
  child.SignalChild();
  ASSERT_TRUE(child.WaitForChild());
  t.Post();
  // Both the child's committed 7 and this process's 8 are present.
  EXPECT_EQ(Ids(t), (std::vector<int>{1, 2, 3, 4, 5, 7, 8}));
  child.SignalChild();
  EXPECT_EQ(child.Wait(), 0);
  t.Close();
  EXPECT_TRUE(t.VerifyTable());
}

TEST(DataSetOpen, EncryptedTableAsksThroughOnPassword) {
  TempFolder dir;
  // The password is needed only to create the table; it is removed again so that Open has to ask
  // for it.
  Session().AddPassword("sekret");
  MakePeople(dir.Str(), "sekret");
  Session().RemoveAllPasswords();
  int asked = 0;
  // The handler supplies the password and lets the open go ahead; the counter checks that it is
  // asked exactly once.
  Session().OnPassword = [&](TComponent*, bool& go) {
    ++asked;
    Session().AddPassword("sekret");
    go = true;
  };
  TZEPRIMTable t;
  // The folder is given as part of TableName, with no DatabaseName set.
  t.SetTableName(dir.Str() + "/people");
  t.Open();
  EXPECT_EQ(asked, 1);
  t.Append();
  t.FieldByName("ID").SetAsInteger(1);
  t.Post();
  EXPECT_EQ(t.RecordCount(), 1u);
  t.Close();
  // With no handler and no passwords, the open must fail with NOTSUFFTABLERIGHTS and leave the
  // table inactive.
  Session().OnPassword = nullptr;
  Session().RemoveAllPasswords();
  TZEPRIMTable locked;
  locked.SetTableName(dir.Str() + "/people");
  try {
    locked.Open();
    ADD_FAILURE() << "opened without a password";
  } catch (const EZEPRIMEngineError& e) {
    EXPECT_EQ(e.EngineCode, ZEPRIM_NOTSUFFTABLERIGHTS);
  }
  EXPECT_FALSE(locked.Active());
}

}  // namespace
}  // namespace zeprim
