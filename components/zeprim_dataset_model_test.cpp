// Model test of the table component: two processes run random sequences of
// opens, seeks, ranges, inserts, edits, deletes, commits and rollbacks on
// the same three tables (BLOBs with a compressed field; an encrypted table;
// a Polish case-insensitive index). Each process owns the records of its
// parity and checks the tables against its in-memory model after every
// step; a step the other process's locks refuse must change nothing.
// Afterwards every table verifies clean. Fixed seeds, a few hundred steps.

#include <map>
#include <random>

#include <gtest/gtest.h>

#include "components/zeprim_database.h"
#include "components/zeprim_session.h"
#include "components/zeprim_table.h"
#include "engine/core/core_test_support.h"
#include "tests/support/temp_folder.h"

namespace zeprim {
namespace {

using testing::TempFolder;

struct Rec {
  std::string name, memo, pic;
  bool operator==(const Rec&) const = default;
};
using Model = std::map<int, Rec>;

const char* kTables[] = {"blobs", "secret", "polish"};

void MakeTables(const std::string& folder) {
  for (int k = 0; k < 3; ++k) {
    TZEPRIMTable t;
    t.SetDatabaseName(folder);
    t.SetTableName(kTables[k]);
    t.LocaleID = k == 2 ? 0x0415 : 0;
    t.CreatePassword = k == 1 ? "model" : "";
    t.FieldDefs = {{.Name = "ID", .DataType = ftInteger, .Required = true},
                   {.Name = "Name", .DataType = ftString, .Size = 16},
                   {.Name = "Memo", .DataType = ftMemo},
                   {.Name = "Pic", .DataType = ftBlob, .Compression = uint8_t(k == 0 ? 6 : 0)}};
    t.IndexDefs = {{.Fields = "ID", .Primary = true},
                   {.Name = "ByName", .Fields = "Name", .CaseInsensitive = true}};
    t.CreateTable();
  }
}

bool IsLockError(const EZEPRIMEngineError& e) {
  return e.EngineCode >= ZEPRIM_LOCKREADLOCK && e.EngineCode <= ZEPRIM_RECLOCKFAILED;
}

class Runner {
 public:
  Runner(const std::string& folder, int parity, unsigned seed) : parity_(parity), rnd_(seed) {
    Session().AddPassword("model");
    Session().SetLockRetryCount(2);
    Session().SetLockWaitTime(5);
    for (int k = 0; k < 3; ++k) {
      t_[k].SetDatabaseName(folder);
      t_[k].SetTableName(kTables[k]);
      t_[k].Open();
    }
  }

  std::string Text(size_t max) {
    static const char* parts[] = {"ab", "Ł", "ó", "z", "Ż", "e", "ść", "K", " "};
    std::string s;
    const size_t n = rnd_() % max;
    for (size_t i = 0; i < n && s.size() < max; ++i) s += parts[rnd_() % 9];
    return s;
  }

  // Own records of table k as the component reads them, checking the order.
  Model Read(int k) {
    TZEPRIMTable& t = t_[k];
    Model m;
    int last = 0;
    for (t.First(); !t.Eof(); t.Next()) {
      const int id = t.FieldByName("ID").AsInteger();
      EXPECT_GT(id, last);
      last = id;
      if (id % 2 != parity_) continue;
      m[id] = {t.FieldByName("Name").AsString(), t.FieldByName("Memo").AsString(),
               t.FieldByName("Pic").AsBlob()};
    }
    return m;
  }

  void Step(int k) {
    TZEPRIMTable& t = t_[k];
    Model& m = model_[k];
    const int op = static_cast<int>(rnd_() % 10);
    const int id = static_cast<int>(rnd_() % 60) * 2 + parity_ + 2;
    TZEPRIMDatabase* db = t.Database();
    try {
      if (op <= 2 && !m.count(id)) {  // insert
        Rec r{Text(16), Text(300),
              k == 0 ? std::string(rnd_() % 3000, char('a' + rnd_() % 3)) : ""};
        t.Append();
        t.FieldByName("ID").SetAsInteger(id);
        t.FieldByName("Name").SetAsString(r.name);
        t.FieldByName("Memo").SetAsString(r.memo);
        t.FieldByName("Pic").SetAsBlob(r.pic);
        t.Post();
        // Stored as the engine stores it: trailing blanks go.
        while (!r.name.empty() && r.name.back() == ' ') r.name.pop_back();
        m[id] = r;
      } else if (op <= 4 && m.count(id)) {  // edit
        ASSERT_TRUE(t.FindKey({std::to_string(id)}));
        t.Edit();
        Rec r = m[id];
        r.memo = Text(500);
        t.FieldByName("Memo").SetAsString(r.memo);
        t.Post();
        m[id] = r;
      } else if (op == 5 && m.count(id)) {  // delete
        ASSERT_TRUE(t.FindKey({std::to_string(id)}));
        t.Delete();
        m.erase(id);
      } else if (op == 6) {  // seek and range
        EXPECT_EQ(t.FindKey({std::to_string(id)}), m.count(id) == 1);
        if (m.count(id) && !m[id].name.empty()) {
          t.SetIndexName("ByName");
          std::string upper;
          EXPECT_TRUE(t.FindKey({m[id].name})) << m[id].name;
          t.SetIndexName("");
        }
        t.SetRange({std::to_string(id)}, {std::to_string(id + 20)});
        size_t own = 0;
        for (t.First(); !t.Eof(); t.Next())
          if (t.FieldByName("ID").AsInteger() % 2 == parity_) ++own;
        size_t want = 0;
        for (auto it = m.lower_bound(id); it != m.end() && it->first <= id + 20; ++it) ++want;
        EXPECT_EQ(own, want);
        t.CancelRange();
      } else if (op == 7) {  // transactions
        if (!db->InTransaction()) {
          db->StartTransaction();
          for (int j = 0; j < 3; ++j) saved_[j] = model_[j];
        } else if (rnd_() % 2) {
          db->Commit();
        } else {
          db->Rollback();
          for (int j = 0; j < 3; ++j) model_[j] = saved_[j];
        }
      } else if (op == 8 && !db->InTransaction()) {  // reopen
        t.Close();
        t.Open();
      }
    } catch (const EZEPRIMEngineError& e) {
      if (!IsLockError(e)) throw;
      ++refused;  // the other process holds the table: nothing changed
      if (t.State() != dsBrowse) t.Cancel();
    }
  }

  void Run(int steps) {
    for (int i = 0; i < steps && !::testing::Test::HasFailure(); ++i) {
      const int k = static_cast<int>(rnd_() % 3);
      Step(k);
      for (int j = 0; j < 3; ++j) ASSERT_EQ(Read(j), model_[j]) << "step " << i << " table " << j;
    }
    if (t_[0].Database()->InTransaction()) t_[0].Database()->Commit();
  }

  int refused = 0;

 private:
  int parity_;
  std::mt19937 rnd_;
  TZEPRIMTable t_[3];
  Model model_[3], saved_[3];
};

// Runs the model with the given number of processes (1 or 2), then
// verifies every table.
void RunModel(int processes) {
  TempFolder dir;
  Session().AddPassword("model");
  MakeTables(dir.Str());
  Session().RemoveAllPasswords();
  // Each child opens the lock file itself: one inherited from this process
  // would share its open file description, whose locks keep no one out.
  Session().SetActive(false);
  auto run = [&](int parity) {
    return [&, parity](testing::TChild&) {
      Runner r(dir.Str(), parity, 1234u + parity);
      r.Run(250);
      return ::testing::Test::HasFailure() ? 1 : 0;
    };
  };
  testing::TChild even(run(0));
  std::unique_ptr<testing::TChild> odd;
  if (processes == 2) odd = std::make_unique<testing::TChild>(run(1));
  EXPECT_EQ(even.Wait(120), 0);
  if (odd) {
    EXPECT_EQ(odd->Wait(120), 0);
  }
  Session().AddPassword("model");
  for (const char* name : kTables) {
    TZEPRIMTable t;
    t.SetDatabaseName(dir.Str());
    t.SetTableName(name);
    std::vector<std::string> findings;
    t.OnVerifyLog = [&](TComponent*, const std::string& line) { findings.push_back(line); };
    EXPECT_TRUE(t.VerifyTable()) << name << ": " << (findings.size() > 1 ? findings[1] : "");
  }
  Session().RemoveAllPasswords();
}

TEST(DataSetModel, OneProcessAgreesWithItsModel) { RunModel(1); }

TEST(DataSetModel, TwoProcessesAgreeWithTheirModels) { RunModel(2); }

}  // namespace
}  // namespace zeprim
