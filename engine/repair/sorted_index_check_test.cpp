// Verification by sorting against the record-by-record lookups: on a sound
// table it finds nothing and writes nothing (also when its sort spills),
// and on tables whose trees differ from their records in the ways that
// matter (a key missing, a wrong record number, a node key that is not its
// child's first key, equal keys in a unique index, an extra word key that
// lookups never notice) the verdict, the findings and the repair are those
// of the lookups.
#include "engine/repair/sorted_index_check.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/core/data_cursor.h"
#include "engine/core/data_directory.h"
#include "engine/core/data_session.h"
#include "engine/core/data_table.h"
#include "engine/errors/engine_error.h"
#include "engine/repair/index_key_sort.h"
#include "engine/repair/table_repair.h"
#include "engine/storage/data_file.h"
#include "engine/storage/index_file.h"
#include "engine/storage/index_maintenance.h"
#include "engine/storage/page.h"
#include "platform/os_fault.h"
#include "support/byte_order.h"
#include "tests/support/temp_folder.h"

namespace zeprim::testing {
namespace {

constexpr uint16_t kId = 1, kName = 2, kCity = 3;
constexpr int kRecords = 1500;

class SortedCheckTest : public ::testing::Test {
 public:
  SortedCheckTest() : session("S_sorted") {
    session.SetPrivateDir(scratch.Str());
    db = session.OpenDataDir("db", dir.Str(), false);
  }
  ~SortedCheckTest() override {
    TOSFault::Reset();  // a test that failed while a fault was armed
    SetSortedIndexCheck(true);
    SetIndexSortMemory(size_t{64} << 20);
  }

  // Id (integer, primary key), Name (string 20, index ByName, in the text
  // index), City (string 12, index ByCity with Id, compressed leaves);
  // pages of 1024 bytes, so every tree has several levels; enciphered
  // with a password.
  void MakeTable(const std::string& password = {}) {
    TTableCreateOptions o;
    auto field = [](const char* name, uint16_t type, uint16_t size) {
      TFieldDefinition f;
      f.Name = name;
      f.DataType = type;
      f.Size = size;
      return f;
    };
    o.Fields = {field("Id", 6, 0), field("Name", 1, 20), field("City", 1, 12)};
    TIndexDefinition primary;
    primary.SetFieldCount(1);
    primary.SetFieldNumber(0, kId);
    TIndexDefinition byName;
    byName.SetName("ByName");
    byName.SetFieldCount(1);
    byName.SetFieldNumber(0, kName);
    TIndexDefinition byCity;
    byCity.SetName("ByCity");
    byCity.SetFieldCount(2);
    byCity.SetFieldNumber(0, kCity);
    byCity.SetFieldNumber(1, kId);
    byCity.SetCompression(icFull);
    o.PrimaryIndex = primary;
    o.SecondaryIndexes = {byName, byCity};
    o.IndexPageSize = 1024;
    if (!password.empty()) {
      session.AddPassword(password);
      o.Password = password;
    }
    db->CreateTable(table, o);
    auto c = Cursor();
    c->OpenCursor();
    TIndexDefinition text = TIndexDefinition::TextIndexDefinition();
    text.SetFieldCount(1);
    text.SetFieldNumber(0, kName);
    c->IndexFile().SetIndexDefinition(kTextIndexSlot, text);
    c->CloseCursor(true);
  }

  std::unique_ptr<TDataCursor> Cursor() {
    auto c = std::make_unique<TDataCursor>(db);
    c->SetTableName(table);
    c->Exclusive = true;
    return c;
  }

  std::vector<uint8_t> Image(TDataFile& data, int32_t id) {
    std::vector<uint8_t> image(data.RecordSize(), 0);
    auto put = [&](uint16_t fieldNo, const void* bytes, size_t n) {
      const TFieldDescriptor* f = data.FieldByNumber(fieldNo);
      image[f->Offset()] = 1;
      std::memcpy(image.data() + f->Offset() + 1, bytes, n);
    };
    const std::string name =
        "name " + std::to_string((id * 37) % 400) + " w" + std::to_string(id % 9);
    const std::string city = "city" + std::to_string(id % 13);
    put(kId, &id, 4);
    put(kName, name.data(), name.size());
    put(kCity, city.data(), city.size());
    return image;
  }

  // Records with Ids 1..count (idOf may repeat them); with check false the
  // keys go in without the uniqueness check.
  void Insert(
      int count, const std::function<int32_t(int)>& idOf = [](int i) { return i; },
      bool check = true) {
    auto c = Cursor();
    c->OpenCursor();
    TDataFile& data = c->DataFile();
    TIndexMaintenance m(data, c->IndexFile(), c.get());
    for (int i = 1; i <= count; ++i) {
      std::vector<uint8_t> image = Image(data, idOf(i));
      const uint32_t n = data.InsertRecord(c.get(), image, {}, check ? &m : nullptr, nullptr);
      if (!check) m.InsertKeys(image, n);
    }
    c->CloseCursor(true);
  }

  // A change to the open table's index file (flushed when the cursor closes).
  void Damage(const std::function<void(TDataCursor&, TDataFile&, TIndexFile&, TIndexMaintenance&)>&
                  change) {
    auto c = Cursor();
    c->OpenCursor();
    TIndexMaintenance m(c->DataFile(), c->IndexFile(), c.get());
    change(*c, c->DataFile(), c->IndexFile(), m);
    c->CloseCursor(true);
  }

  struct TOutcome {
    bool Result;
    std::vector<std::string> Log;
    bool operator==(const TOutcome&) const = default;
  };
  TOutcome Run(bool verifyOnly) {
    TOutcome o{false, {}};
    auto c = Cursor();
    c->SetLogCallback(
        [&](void*, const std::string& line) {
          if (line.find(" started at ") == std::string::npos &&
              line.find(" completed at ") == std::string::npos)
            o.Log.push_back(line);
          return true;
        },
        nullptr);
    o.Result =
        RunTableRepair(*c, {.VerifyOnly = verifyOnly, .ProgressWanted = true, .LogWanted = true});
    return o;
  }

  std::map<std::string, std::vector<uint8_t>> Files() const {
    std::map<std::string, std::vector<uint8_t>> out;
    for (const char* ext : {".dat", ".idx"}) {
      std::ifstream in(dir.Path() / (table + ext), std::ios::binary);
      out[ext].assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return out;
  }
  void Restore(const std::map<std::string, std::vector<uint8_t>>& files) const {
    for (const auto& [ext, bytes] : files) {
      std::ofstream out(dir.Path() / (table + ext), std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(bytes.data()),
                static_cast<std::streamsize>(bytes.size()));
    }
  }

  TempFolder dir;
  TempFolder scratch;
  TDataSession session;
  TDataDirectory* db;
  std::string table = "t";
};

TEST_F(SortedCheckTest, SoundTableVerifiesCleanWritesNothingAlsoWhenTheSortSpills) {
  MakeTable();
  Insert(kRecords);
  const auto before = Files();
  const TOutcome sorted = Run(true);
  EXPECT_TRUE(sorted.Result);
  EXPECT_TRUE(sorted.Log.empty()) << ::testing::PrintToString(sorted.Log);
  EXPECT_EQ(Files(), before);

  SetIndexSortMemory(64 << 10);
  const size_t runs = IndexSortRunsSpilled();
  EXPECT_EQ(Run(true), sorted);
  EXPECT_GT(IndexSortRunsSpilled(), runs);
  EXPECT_EQ(Files(), before);
  EXPECT_TRUE(std::filesystem::is_empty(scratch.Path()));
  // The check half of a repair finds nothing to rebuild either.
  EXPECT_TRUE(Run(false).Result);
}

// The walk reads the pages straight from the file in a few large runs
// (deciphering them as the cache does) and matches every tree: no lookups.
TEST_F(SortedCheckTest, WalkOfSoundTreesReadsRunsAndNeedsNoLookups) {
  for (const std::string password : {"", "Tajne#15"}) {
    SCOPED_TRACE(password);
    table = password.empty() ? "plain" : "secret";
    MakeTable(password);
    Insert(kRecords);
    const size_t lookups = SortedIndexCheckLookupPasses();
    const size_t runs = SortedIndexCheckPageRuns();
    const TOutcome sorted = Run(true);
    EXPECT_TRUE(sorted.Result);
    EXPECT_TRUE(sorted.Log.empty()) << ::testing::PrintToString(sorted.Log);
    EXPECT_EQ(SortedIndexCheckLookupPasses(), lookups);
    // Four trees in a file of well under a megabyte.
    EXPECT_GE(SortedIndexCheckPageRuns(), runs + 4);
    EXPECT_LE(SortedIndexCheckPageRuns(), runs + 8);
  }
}

// The lines of an outcome without the one saying that the keys could not
// be sorted in a temporary file; how many such lines there were.
size_t WithoutNoSpillLine(std::vector<std::string>& log) {
  const auto why = [](const std::string& line) {
    return line.rfind("Index keys could not be sorted in a temporary file (", 0) == 0 &&
           line.find("), checking index keys record by record") != std::string::npos;
  };
  const size_t n = static_cast<size_t>(std::count_if(log.begin(), log.end(), why));
  log.erase(std::remove_if(log.begin(), log.end(), why), log.end());
  return n;
}

// A spill file that cannot be had (its folder gone, or any of its writes
// failing: a full disk) is no fault of the table: verification and the
// check half of a repair look the keys up instead, with the lookups'
// verdict and one line saying why; nothing is written to the table and no
// file is left.
TEST_F(SortedCheckTest, SpillFileThatCannotBeHadGivesTheLookupsVerdict) {
  MakeTable();
  Insert(kRecords);
  const auto before = Files();
  SetIndexSortMemory(64 << 10);
  const size_t runsBefore = IndexSortRunsSpilled();
  ASSERT_TRUE(Run(true).Result);
  // Verification writes nothing else: every write is the spill file's.
  const uint64_t spillWrites = IndexSortRunsSpilled() - runsBefore;
  ASSERT_GT(spillWrites, 2u);
  for (bool verifyOnly : {true, false}) {
    for (uint64_t k = 0; k <= spillWrites; ++k) {
      SCOPED_TRACE(std::string(verifyOnly ? "verification" : "repair") + ", write " +
                   std::to_string(k));
      // 0: the folder named for it is not there.
      if (k == 0)
        session.SetPrivateDir(scratch.Str() + "/gone");
      else
        TOSFault::FailNth(TOSCall::ocWrite, k, ENOSPC);
      TOutcome o = Run(verifyOnly);
      TOSFault::Reset();
      session.SetPrivateDir(scratch.Str());
      EXPECT_EQ(WithoutNoSpillLine(o.Log), 1u);
      EXPECT_TRUE(o.Result);
      EXPECT_TRUE(o.Log.empty()) << ::testing::PrintToString(o.Log);
      if (verifyOnly) {
        EXPECT_EQ(Files(), before);
      }
      EXPECT_TRUE(std::filesystem::is_empty(scratch.Path()));
      if (!verifyOnly) break;  // the check half of a repair: once
    }
  }
}

struct TDamage {
  const char* Label;
  bool Sound;  // what the record-by-record lookups conclude
  std::function<void(SortedCheckTest&)> Make;
};
std::ostream& operator<<(std::ostream& os, const TDamage& d) { return os << d.Label; }

class SortedCheckDamage : public SortedCheckTest, public ::testing::WithParamInterface<TDamage> {};

TEST_P(SortedCheckDamage, GivesTheFindingsOfTheLookups) {
  GetParam().Make(*this);
  const auto damaged = Files();
  SetSortedIndexCheck(false);
  const TOutcome lookups = Run(true);
  SetSortedIndexCheck(true);
  const TOutcome sorted = Run(true);
  EXPECT_EQ(sorted, lookups);
  EXPECT_EQ(sorted.Result, GetParam().Sound) << ::testing::PrintToString(sorted.Log);
  const bool invalid =
      std::find(sorted.Log.begin(), sorted.Log.end(),
                "Indexes do not match record data and are invalid") != sorted.Log.end();
  EXPECT_EQ(invalid, !GetParam().Sound);
  EXPECT_EQ(Files(), damaged);

  // With no spill file to be had the sorted check looks up the keys it
  // holds and the pass the rest: the lookups' verdict and findings.
  SetIndexSortMemory(64 << 10);
  session.SetPrivateDir(scratch.Str() + "/gone");
  TOutcome noSpill = Run(true);
  session.SetPrivateDir(scratch.Str());
  SetIndexSortMemory(size_t{64} << 20);
  EXPECT_LE(WithoutNoSpillLine(noSpill.Log), 1u);
  EXPECT_EQ(noSpill, lookups);
  EXPECT_EQ(Files(), damaged);

  // Repair on the same damage, both ways.
  SetSortedIndexCheck(false);
  const TOutcome repairLookups = Run(false);
  const auto repairedByLookups = Files();
  Restore(damaged);
  SetSortedIndexCheck(true);
  const TOutcome repairSorted = Run(false);
  EXPECT_EQ(repairSorted, repairLookups);
  EXPECT_TRUE(Run(true).Result);
  (void)repairedByLookups;
}

// The key of record n (its image) in a slot.
std::vector<uint8_t> KeyOf(TDataCursor& c, TDataFile& data, TIndexMaintenance& m, size_t slot,
                           uint32_t n) {
  std::vector<uint8_t> image(data.RecordSize());
  EXPECT_TRUE(data.ReadRecord(&c, n, image));
  std::vector<uint8_t> key(m.Keys(slot).KeyLength());
  m.Keys(slot).BuildKey(image, key);
  return key;
}

// Leaf entry of record n in a slot's tree: its page and position.
bool FindLeafEntry(TDataCursor& c, TIndexFile& index, uint8_t slot, uint32_t page, uint32_t n,
                   uint32_t& leaf, size_t& position) {
  TPage* p = index.FetchPage(&c, slot, page);
  const size_t k = p->Format().KeyLength;
  std::vector<uint32_t> children;
  bool isLeaf = IsLeafPage(p->Head.Type);
  for (size_t i = 1; i <= p->Head.EntryCount; ++i) {
    const uint32_t v = GetU32({p->Entry(i), k + 4}, k);
    if (isLeaf && v == n) {
      leaf = page;
      position = i;
      index.ReleaseBuffer(p);
      return true;
    }
    if (!isLeaf) children.push_back(v);
  }
  index.ReleaseBuffer(p);
  for (uint32_t child : children)
    if (FindLeafEntry(c, index, slot, child, n, leaf, position)) return true;
  return false;
}

const std::vector<TDamage> kDamages = {
    {"a key missing", false,
     [](SortedCheckTest& t) {
       t.MakeTable();
       t.Insert(kRecords);
       t.Damage([](TDataCursor& c, TDataFile& data, TIndexFile&, TIndexMaintenance& m) {
         m.Tree(1).DeleteKey(KeyOf(c, data, m, 1, 700).data());
       });
     }},
    {"a wrong record number", false,
     [](SortedCheckTest& t) {
       t.MakeTable();
       t.Insert(kRecords);
       t.Damage([](TDataCursor& c, TDataFile&, TIndexFile& index, TIndexMaintenance&) {
         uint32_t leaf = 0;
         size_t pos = 0;
         ASSERT_TRUE(
             FindLeafEntry(c, index, 2, static_cast<uint32_t>(index.RootPage(2)), 321, leaf, pos));
         TPage* p = index.FetchPage(&c, 2, leaf);
         const size_t k = p->Format().KeyLength;
         byte_order_detail::StoreLE<uint32_t>(p->Entry(pos) + k, 322);
         p->Dirty = true;
         index.ReleaseBuffer(p);
       });
     }},
    {"a node key that is not its child's first key", false,
     [](SortedCheckTest& t) {
       t.MakeTable();
       t.Insert(kRecords);
       t.Damage([](TDataCursor& c, TDataFile&, TIndexFile& index, TIndexMaintenance&) {
         TPage* root = index.FetchPage(&c, 0, static_cast<uint32_t>(index.RootPage(0)));
         ASSERT_TRUE(IsNodePage(root->Head.Type));
         ASSERT_GE(root->Head.EntryCount, 2);
         // One key below the child's first (Id keys end in their low byte).
         root->Entry(2)[root->Format().KeyLength - 1] -= 1;
         root->Dirty = true;
         index.ReleaseBuffer(root);
       });
     }},
    {"a node's key count that is not the count of the keys below it", false,
     [](SortedCheckTest& t) {
       t.MakeTable();
       t.Insert(kRecords);
       t.Damage([](TDataCursor& c, TDataFile&, TIndexFile& index, TIndexMaintenance&) {
         TPage* root = index.FetchPage(&c, 1, static_cast<uint32_t>(index.RootPage(1)));
         ASSERT_TRUE(IsNodePage(root->Head.Type));
         uint8_t* count = root->Entry(1) + page_entry::SubtreeCount(root->Format().KeyLength);
         byte_order_detail::StoreLE<uint32_t>(count,
                                              byte_order_detail::LoadLE<uint32_t>(count) + 1);
         root->Dirty = true;
         index.ReleaseBuffer(root);
       });
     }},
    {"equal keys in the unique index", false,
     [](SortedCheckTest& t) {
       t.MakeTable();
       t.Insert(
           kRecords, [](int i) { return i == 900 ? 899 : i; }, false);
     }},
    {"an extra word key, which lookups never notice", true,
     [](SortedCheckTest& t) {
       t.MakeTable();
       t.Insert(kRecords);
       t.Damage([](TDataCursor&, TDataFile&, TIndexFile&, TIndexMaintenance& m) {
         std::vector<uint8_t> key(kTextIndexKeyLength);
         m.Keys(kTextIndexSlot).BuildTextKey(kName, "NOWHERE", 5, key);
         m.Tree(kTextIndexSlot).InsertKey(key.data(), 5);
       });
     }},
    {"an empty table", true, [](SortedCheckTest& t) { t.MakeTable(); }},
};

INSTANTIATE_TEST_SUITE_P(Damages, SortedCheckDamage, ::testing::ValuesIn(kDamages),
                         [](const auto& info) {
                           std::string name;
                           for (char ch : std::string(info.param.Label))
                             if (std::isalnum(static_cast<unsigned char>(ch))) name += ch;
                           return name;
                         });

}  // namespace
}  // namespace zeprim::testing
