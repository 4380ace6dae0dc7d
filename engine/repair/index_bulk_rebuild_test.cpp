// The index rebuild by sorting against the key-by-key one: the trees it
// writes hold the same keys for the same records in the same order as trees
// built by inserts (duplicates, descending and case-insensitive fields,
// every leaf compression, collated strings, the text index, trees of
// several levels, sorts that spill), verify clean, and the records a
// rebuild rejects as duplicates, with their log lines, are the same.
#include "engine/repair/index_bulk_rebuild.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <utility>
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
#include "platform/os_temp_file.h"
#include "support/byte_order.h"
#include "tests/support/code_of.h"
#include "tests/support/temp_folder.h"

namespace zeprim::testing {
namespace {

constexpr uint16_t kId = 1, kName = 2, kAmount = 3, kCode = 4;

struct TTableCase {
  const char* Label;
  uint32_t Locale = 0;
  uint32_t PageSize = 1024;
  int Records = 3000;
  bool TextIndex = false;
  // Changes to the indexes of the standard table (see MakeTable).
  std::function<void(TIndexDefinition& primary, std::vector<TIndexDefinition>& secondary)> Shape;
  std::string Password = {};  // not empty: an encrypted table
  int WideFields = 0;         // unindexed strings of 500 bytes after the others
};

std::ostream& operator<<(std::ostream& os, const TTableCase& c) { return os << c.Label; }

// An index's keys in index order with their record numbers, read by a walk
// of the tree (nodes' children in order, leaves' entries).
using TSequence = std::vector<std::pair<std::vector<uint8_t>, uint32_t>>;

class BulkRebuildTest : public ::testing::Test {
 public:
  BulkRebuildTest() : session("S_bulk") {
    session.SetPrivateDir(scratch.Str());
    db = session.OpenDataDir("db", dir.Str(), false);
  }
  ~BulkRebuildTest() override {
    TOSFault::Reset();  // a test that failed while a fault was armed
    SetBulkIndexRebuild(true);
    SetIndexSortMemory(size_t{64} << 20);
  }

  // Id (integer), Name (string 30), Amount (float), Code (string 6); primary
  // key Id; ByName (Name), ByAmount (Amount, Id), ByCode (Code, Name).
  void MakeTable(const TTableCase& c) {
    TTableCreateOptions o;
    auto field = [](const char* name, uint16_t type, uint16_t size) {
      TFieldDefinition f;
      f.Name = name;
      f.DataType = type;
      f.Size = size;
      return f;
    };
    o.Fields = {field("Id", 6, 0), field("Name", 1, 30), field("Amount", 7, 0),
                field("Code", 1, 6)};
    for (int w = 1; w <= c.WideFields; ++w)
      o.Fields.push_back(field(("Notes" + std::to_string(w)).c_str(), 1, 500));
    TIndexDefinition primary;
    primary.SetFieldCount(1);
    primary.SetFieldNumber(0, kId);
    std::vector<TIndexDefinition> secondary(3);
    secondary[0].SetName("ByName");
    secondary[0].SetFieldCount(1);
    secondary[0].SetFieldNumber(0, kName);
    secondary[1].SetName("ByAmount");
    secondary[1].SetFieldCount(2);
    secondary[1].SetFieldNumber(0, kAmount);
    secondary[1].SetFieldNumber(1, kId);
    secondary[2].SetName("ByCode");
    secondary[2].SetFieldCount(2);
    secondary[2].SetFieldNumber(0, kCode);
    secondary[2].SetFieldNumber(1, kName);
    if (c.Shape) c.Shape(primary, secondary);
    o.PrimaryIndex = primary;
    o.SecondaryIndexes = secondary;
    o.LocaleID = c.Locale;
    o.IndexPageSize = c.PageSize;
    if (!c.Password.empty()) {
      session.AddPassword(c.Password);
      o.Password = c.Password;
    }
    db->CreateTable(table, o);
    if (c.TextIndex) {
      auto cur = Cursor();
      cur->OpenCursor();
      TIndexDefinition text = TIndexDefinition::TextIndexDefinition();
      text.SetFieldCount(1);
      text.SetFieldNumber(0, kName);
      cur->IndexFile().SetIndexDefinition(kTextIndexSlot, text);
      cur->CloseCursor(true);
    }
  }

  std::unique_ptr<TDataCursor> Cursor() {
    auto c = std::make_unique<TDataCursor>(db);
    c->SetTableName(table);
    c->Exclusive = true;
    return c;
  }

  struct TValues {
    int32_t Id;
    std::string Name;
    double Amount;
    std::string Code;
  };
  // Names repeat (duplicates in ByName), in mixed letter case and with
  // Polish letters in code page 1250, in an order unrelated to Id.
  static TValues ValuesOf(int i) {
    static const char* const stems[] = {"kowalski",
                                        "Nowak",
                                        "\xa3\xf3"
                                        "dz",
                                        "zajac",
                                        "ZAJAC",
                                        "Wi\x9cniewski",
                                        "abc",
                                        "Abc",
                                        "",
                                        "x y z"};
    TValues v;
    v.Id = (i * 7919) % 100003 - 500;
    v.Name = std::string(stems[(i * 31) % 10]) + " " + std::to_string((i * 37) % 211);
    v.Amount = ((i * 13) % 97) * 0.25 - 10;
    v.Code = std::string(1, static_cast<char>('A' + i % 5)) + std::to_string(i % 3);
    return v;
  }

  // Inserts the records; with keys false no index key is written (the
  // indexes then do not match the records).
  void Insert(int count, bool keys = true, const std::function<TValues(int)>& valuesOf = ValuesOf) {
    auto c = Cursor();
    c->OpenCursor();
    TDataFile& data = c->DataFile();
    TIndexMaintenance maintenance(data, c->IndexFile(), c.get());
    for (int i = 1; i <= count; ++i) {
      const TValues v = valuesOf(i);
      std::vector<uint8_t> image(data.RecordSize(), 0);
      auto put = [&](uint16_t fieldNo, const void* bytes, size_t n, bool present = true) {
        const TFieldDescriptor* f = data.FieldByNumber(fieldNo);
        image[f->Offset()] = present ? 1 : 0;
        std::memcpy(image.data() + f->Offset() + 1, bytes, n);
      };
      put(kId, &v.Id, 4);
      put(kName, v.Name.data(), v.Name.size(), !v.Name.empty());
      put(kAmount, &v.Amount, 8, i % 11 != 0);  // some nulls
      put(kCode, v.Code.data(), v.Code.size());
      data.InsertRecord(c.get(), image, {}, keys ? &maintenance : nullptr, nullptr);
    }
    c->CloseCursor(true);
  }

  // Every index of the table, slot by slot (the text index last).
  std::vector<TSequence> Sequences() {
    std::vector<TSequence> out;
    auto c = Cursor();
    c->OpenCursor();
    TIndexFile& index = c->IndexFile();
    std::vector<size_t> slots;
    for (size_t s = 0; s <= index.SecondaryIndexCount(); ++s) slots.push_back(s);
    if (index.Definition(kTextIndexSlot).FieldCount() > 0) slots.push_back(kTextIndexSlot);
    for (size_t slot : slots) {
      TSequence seq;
      const int32_t root = index.RootPage(slot);
      if (root != 0)
        Walk(index, c.get(), static_cast<uint8_t>(slot), static_cast<uint32_t>(root), seq);
      out.push_back(std::move(seq));
    }
    c->CloseCursor(true);
    return out;
  }
  static void Walk(TIndexFile& index, TDataCursor* c, uint8_t slot, uint32_t n, TSequence& seq) {
    TPage* page = index.FetchPage(c, slot, n);
    const size_t k = page->Format().KeyLength;
    std::vector<std::pair<std::vector<uint8_t>, uint32_t>> entries;
    for (size_t i = 1; i <= page->Head.EntryCount; ++i)
      entries.emplace_back(std::vector<uint8_t>(page->Entry(i), page->Entry(i) + k),
                           GetU32({page->Entry(i), k + 4}, k));
    const bool leaf = IsLeafPage(page->Head.Type);
    index.ReleaseBuffer(page);
    for (auto& e : entries) {
      if (leaf)
        seq.push_back(std::move(e));
      else
        Walk(index, c, slot, e.second, seq);
    }
  }

  // The pass on a fresh cursor; the log without its start and end lines.
  bool Run(bool verifyOnly, bool force) {
    log.clear();
    auto c = Cursor();
    c->SetLogCallback(
        [this](void*, const std::string& line) {
          if (line.find(" started at ") == std::string::npos &&
              line.find(" completed at ") == std::string::npos)
            log.push_back(line);
          return true;
        },
        nullptr);
    return RunTableRepair(*c, {.VerifyOnly = verifyOnly,
                               .ProgressWanted = true,
                               .LogWanted = true,
                               .ForceIndexRebuild = force});
  }

  bool Verify() { return Run(true, false); }

  std::vector<std::string> ScratchFiles() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(scratch.Path()))
      names.push_back(e.path().filename().string());
    return names;
  }

  TempFolder dir;
  TempFolder scratch;  // the session's private folder: where a sort spills
  TDataSession session;
  TDataDirectory* db;
  std::string table = "t";
  std::vector<std::string> log;
};

const std::vector<TTableCase> kCases = {
    {"plain bytes, duplicates, several levels", 0, 1024, 3000, false, {}},
    {"descending and case-insensitive fields", 0, 1024, 3000, false,
     [](TIndexDefinition&, std::vector<TIndexDefinition>& s) {
       s[0].SetCaseInsensitive(true);
       s[1].SetFieldDescending(0, true);
       s[2].SetFieldDescending(1, true);
       s[2].SetCaseInsensitive(true);
     }},
    {"compressed leaves 1, 2, 3", 0, 1024, 3000, false,
     [](TIndexDefinition& p, std::vector<TIndexDefinition>& s) {
       p.SetCompression(icFull);
       s[0].SetCompression(icDuplicateByte);
       s[1].SetCompression(icTrailingByte);
       s[2].SetCompression(icFull);
     }},
    {"collated strings and the text index", 0x0415, 1024, 2000, true,
     [](TIndexDefinition&, std::vector<TIndexDefinition>& s) {
       s[0].SetCaseInsensitive(true);
       s[2].SetCompression(icFull);
     }},
    {"one leaf per index", 0, 4096, 12, true, {}},
    {"large pages", 0x0415, 16384, 5000, false,
     [](TIndexDefinition&, std::vector<TIndexDefinition>& s) {
       s[1].SetCompression(icDuplicateByte);
     }},
    {"encrypted", 0, 1024, 2500, true,
     [](TIndexDefinition&, std::vector<TIndexDefinition>& s) { s[2].SetCompression(icFull); },
     "Tajne#15"},
    // Records of 4 KB: the passes copy them in batches of a megabyte, not
    // of 4,096 records.
    {"wide records", 0, 1024, 3000, false, {}, {}, 8},
};

class BulkRebuildCases : public BulkRebuildTest,
                         public ::testing::WithParamInterface<TTableCase> {};

TEST_P(BulkRebuildCases, TreesHoldTheKeysOfInsertsAndVerifyClean) {
  MakeTable(GetParam());
  Insert(GetParam().Records);
  const std::vector<TSequence> inserted = Sequences();
  ASSERT_FALSE(inserted.empty());
  EXPECT_EQ(inserted[0].size(), static_cast<size_t>(GetParam().Records));
  EXPECT_TRUE(Verify()) << ::testing::PrintToString(log);

  ASSERT_TRUE(Run(false, true)) << ::testing::PrintToString(log);
  EXPECT_TRUE(log.empty()) << ::testing::PrintToString(log);
  EXPECT_EQ(Sequences(), inserted);
  EXPECT_TRUE(Verify()) << ::testing::PrintToString(log);
  EXPECT_TRUE(log.empty()) << ::testing::PrintToString(log);

  // The same through a sort that spills runs to the private folder, which
  // is left empty.
  SetIndexSortMemory(64 << 10);
  const size_t runsBefore = IndexSortRunsSpilled();
  ASSERT_TRUE(Run(false, true));
  if (GetParam().Records > 1000) {
    EXPECT_GT(IndexSortRunsSpilled(), runsBefore + 2);
  }
  EXPECT_EQ(Sequences(), inserted);
  EXPECT_TRUE(ScratchFiles().empty()) << ::testing::PrintToString(ScratchFiles());
  EXPECT_TRUE(Verify()) << ::testing::PrintToString(log);
}

INSTANTIATE_TEST_SUITE_P(Tables, BulkRebuildCases, ::testing::ValuesIn(kCases),
                         [](const auto& info) {
                           std::string name;
                           for (char ch : std::string(info.param.Label))
                             if (std::isalnum(static_cast<unsigned char>(ch))) name += ch;
                           return name;
                         });

// In the in-memory database the runs spill to an in-memory file.
TEST_F(BulkRebuildTest, InMemoryDatabaseSpillsInMemory) {
  db = session.OpenDataDir("Memory", "", false);
  MakeTable(kCases[2]);
  Insert(2000);
  const std::vector<TSequence> inserted = Sequences();
  SetIndexSortMemory(64 << 10);
  const size_t runsBefore = IndexSortRunsSpilled();
  ASSERT_TRUE(Run(false, true)) << ::testing::PrintToString(log);
  EXPECT_GT(IndexSortRunsSpilled(), runsBefore);
  EXPECT_EQ(Sequences(), inserted);
  EXPECT_TRUE(ScratchFiles().empty());
  EXPECT_TRUE(Verify()) << ::testing::PrintToString(log);
}

// A spill file that cannot be had (its folder gone, or any of its writes
// failing: a full disk) is no fault of the table: in a forced rebuild and
// in a repair whose indexes are unusable (a damaged root page pointer; with
// a text index too) the rebuild goes key by key, with the key-by-key
// procedure's lines, result and trees and one line saying why. The index
// file is never left emptied, and no file is left behind.
TEST_F(BulkRebuildTest, SpillFileThatCannotBeHadGivesTheKeyByKeyResult) {
  struct TShape {
    const char* Label;
    TTableCase Table;
    bool Force;
  };
  const TShape shapes[] = {{"forced rebuild", kCases[0], true},
                           {"damaged root page pointer", kCases[0], false},
                           {"damaged root page pointer, text index", kCases[3], false}};
  const std::string privateFolder = scratch.Str();
  for (const TShape& shape : shapes) {
    SCOPED_TRACE(shape.Label);
    table = std::string("t") + std::to_string(&shape - shapes);
    MakeTable(shape.Table);
    Insert(shape.Table.Records);
    const std::vector<TSequence> inserted = Sequences();
    const std::filesystem::path idx = dir.Path() / (table + ".idx");
    const auto damage = [&] {
      if (shape.Force) return;
      std::fstream f(idx, std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(34 + 4 * 1);  // ByName's root page
      const char bad[4] = {static_cast<char>(0xb8), 0x22, 0, 0};
      f.write(bad, 4);
    };
    damage();
    SetBulkIndexRebuild(false);
    const bool keyByKeyResult = Run(false, shape.Force);
    const std::vector<std::string> keyByKeyLog = log;
    SetBulkIndexRebuild(true);
    ASSERT_EQ(Sequences(), inserted);

    SetIndexSortMemory(64 << 10);
    damage();
    const size_t runsBefore = IndexSortRunsSpilled();
    TOSFault::StartCounting();
    ASSERT_EQ(Run(false, shape.Force), keyByKeyResult);
    TOSFault::Reset();
    // One write a run: the first writes of the repair are the spill file's.
    const uint64_t spillWrites = IndexSortRunsSpilled() - runsBefore;
    ASSERT_GT(spillWrites, 2u);
    EXPECT_EQ(log, keyByKeyLog);

    // Every write from the first on, a few past the spill file's: the
    // header checks write first, and the trees after the sort. A spill
    // write that fails gives the key-by-key result; a write of the table's
    // own files fails the repair, before the index file is emptied (left
    // as long as it was) or after it (said in the log), and a further
    // repair mends the table either way.
    std::vector<std::string> bad;
    uint64_t keyByKey = 0;
    for (uint64_t k = 0; k <= spillWrites + 4; ++k) {
      // 0: the folder named for it is not there.
      damage();
      const auto sizeBefore = std::filesystem::file_size(idx);
      if (k == 0)
        session.SetPrivateDir(privateFolder + "/gone");
      else
        TOSFault::FailNth(TOSCall::ocWrite, k, ENOSPC);
      std::string outcome;
      bool raised = false;
      bool result = false;
      try {
        result = Run(false, shape.Force);
      } catch (const EZEPRIMEngineError& e) {
        raised = true;
        outcome = e.what();
      }
      TOSFault::Reset();
      session.SetPrivateDir(privateFolder);
      std::vector<std::string> rest;
      size_t why = 0;
      bool incomplete = false;
      for (const std::string& line : log) {
        if (line.rfind("Index keys could not be sorted in a temporary file (", 0) == 0 &&
            line.find("), rebuilding indexes key by key") != std::string::npos)
          ++why;
        else
          rest.push_back(line);
        if (line.rfind("Indexes could not be rebuilt and are incomplete; repair the table again",
                       0) == 0)
          incomplete = true;
      }
      if (!raised) {
        ++keyByKey;
        if (result != keyByKeyResult) outcome += " another result";
        if (why != 1) outcome += " " + std::to_string(why) + " lines saying why";
        if (rest != keyByKeyLog) outcome += " other lines: " + ::testing::PrintToString(log);
      } else {
        // The failure itself is no fault here; what it leaves may be.
        const std::string error = outcome;
        outcome.clear();
        if (why != 0) outcome += " a line saying why";
        if (!incomplete && std::filesystem::file_size(idx) < sizeBefore)
          outcome += " the index file emptied without a word (" + error + ")";
        try {
          Run(false, shape.Force);
        } catch (const EZEPRIMEngineError& e) {
          outcome += std::string(" and the next repair fails: ") + e.what();
        }
      }
      if (Sequences() != inserted) outcome += " other trees";
      if (!ScratchFiles().empty()) outcome += " a file left";
      if (!outcome.empty()) bad.push_back("write " + std::to_string(k) + ":" + outcome);
    }
    EXPECT_GE(keyByKey, spillWrites + 1);
    EXPECT_TRUE(bad.empty()) << ::testing::PrintToString(bad);
    EXPECT_TRUE(Verify()) << ::testing::PrintToString(log);
    SetIndexSortMemory(size_t{64} << 20);
  }
}

// A text index's words come a record at a time, and a few records may hold
// far more of them than the budget: the key gathering spills within a
// batch of records, in the rebuild that reads the records itself and in
// the one fed by the record pass.
TEST_F(BulkRebuildTest, WordsOfOneBatchSpillWhenTheyReachTheBudget) {
  TTableCase c = kCases[3];
  c.Records = 600;  // one batch of records, about 2,000 words
  MakeTable(c);
  Insert(c.Records);
  const std::vector<TSequence> inserted = Sequences();
  SetIndexSortMemory(64 << 10);
  for (bool force : {false, true}) {
    SCOPED_TRACE(force ? "forced" : "indexes unusable");
    if (!force) {
      std::fstream f(dir.Path() / (table + ".idx"),
                     std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(34);  // the primary index's root page
      const char bad[4] = {static_cast<char>(0xb8), 0x22, 0, 0};
      f.write(bad, 4);
    }
    const size_t runsBefore = IndexSortRunsSpilled();
    ASSERT_EQ(Run(false, force), force) << ::testing::PrintToString(log);
    EXPECT_GT(IndexSortRunsSpilled(), runsBefore + 1);
    EXPECT_EQ(Sequences(), inserted);
  }
}

// The trees are written while another thread merges the sorted runs. A
// failure on either side ends both and raises the engine's error on the
// caller's thread (no hang, nothing left running), the spill file goes
// with the rebuild, and a rebuild afterwards builds the same trees.
TEST_F(BulkRebuildTest, FailureOfTheMergeOrOfTheTreesEndsBothSides) {
  MakeTable(kCases[0]);
  Insert(3000);
  const std::vector<TSequence> inserted = Sequences();
  // Small blocks go between the sides: the merge runs ahead of the trees
  // until the queue is full.
  SetIndexSortMemory(64 << 10);
  struct TFault {
    const char* Label;
    uint16_t Code;
    // Breaks the run after the keys are sorted, before the trees.
    std::function<void()> Arm;
  };
  const TFault faults[] = {
      // A merge read of the spill file fails while the trees wait.
      {"spill file read", ZEPRIM_READERR, [] { TOSFault::FailNth(TOSCall::ocRead, 1, EIO); }},
      // The first tree's pages cannot be written while the merge is ahead.
      {"index page write", ZEPRIM_WRITEERR, [] { TOSFault::FailNth(TOSCall::ocWrite, 1, ENOSPC); }},
  };
  for (const TFault& fault : faults) {
    SCOPED_TRACE(fault.Label);
    {
      auto c = Cursor();
      c->OpenCursor();
      TDataFile& data = c->DataFile();
      TIndexFile& index = c->IndexFile();
      TIndexMaintenance maintenance(data, index, c.get());
      TBulkRebuildSource source;
      source.Data = &data;
      source.Index = &index;
      source.Maintenance = &maintenance;
      source.Cursor = c.get();
      source.Physical = data.BufferCount();
      source.RecordSize = data.RecordSize();
      source.TempFolder = scratch.Str() + "/";
      TIndexBulkRebuild bulk(source);
      ASSERT_TRUE(bulk.Collect({}));
      ASSERT_GT(bulk.SpilledRuns(), 3u);
      // The spill file has no name.
      EXPECT_TRUE(ScratchFiles().empty()) << ::testing::PrintToString(ScratchFiles());
      index.Empty();
      fault.Arm();
      size_t trees = 0;
      const uint16_t code = CodeOf([&] { bulk.Load([&](size_t, size_t) { ++trees; }); });
      TOSFault::Reset();
      EXPECT_EQ(code, fault.Code);
      EXPECT_LT(trees, bulk.TreeCount());
      c->CloseCursor(true);
    }
    EXPECT_TRUE(ScratchFiles().empty()) << ::testing::PrintToString(ScratchFiles());
    ASSERT_TRUE(Run(false, true)) << ::testing::PrintToString(log);
    EXPECT_EQ(Sequences(), inserted);
  }
}

// The spill file has no name where the file system allows it: nothing to
// announce, nothing ever in the folder. Where it takes a name for a moment,
// the forced rebuild (which sorts on a thread of its own) announces it on
// the thread that runs the repair (a component's event), once, before it
// exists; it is gone when the repair ends.
TEST_F(BulkRebuildTest, SpillFileIsAnnouncedOnTheRepairsThreadWhenItTakesAName) {
  MakeTable(kCases[0]);
  Insert(12000);
  SetIndexSortMemory(64 << 10);
  for (bool unnamed : {true, false}) {
    SCOPED_TRACE(unnamed ? "unnamed" : "named for a moment");
    TOSTempFile::SetUnnamedAllowed(unnamed);
    std::vector<std::pair<std::string, std::thread::id>> told;
    auto c = Cursor();
    c->TempFileCallback = [&](const std::string& name) {
      told.emplace_back(name, std::this_thread::get_id());
      EXPECT_FALSE(std::filesystem::exists(name)) << name;
    };
    const size_t runsBefore = IndexSortRunsSpilled();
    const bool sound = RunTableRepair(*c, {.ForceIndexRebuild = true});
    TOSTempFile::SetUnnamedAllowed(true);
    ASSERT_TRUE(sound);
    EXPECT_GT(IndexSortRunsSpilled(), runsBefore);
    if (unnamed) {
      EXPECT_TRUE(told.empty());
    } else {
      ASSERT_EQ(told.size(), 1u);
      EXPECT_EQ(std::filesystem::path(told[0].first).parent_path(), scratch.Path());
      EXPECT_EQ(std::filesystem::path(told[0].first).extension(), kIndexSortSpillExtension);
      EXPECT_EQ(told[0].second, std::this_thread::get_id());
    }
    EXPECT_TRUE(ScratchFiles().empty()) << ::testing::PrintToString(ScratchFiles());
  }
}

// A thread that cannot be started leaves its work to the thread that asked
// for it: with every start of a forced rebuild and of a verification
// failing in turn (the digests of later batches, the key thread, the
// sort's and the merge's threads), the same trees, no finding, no file left.
TEST_F(BulkRebuildTest, EveryThreadThatCannotStartLeavesItsWorkToTheCaller) {
  MakeTable(kCases[0]);
  Insert(9000);  // three batches of digests
  const std::vector<TSequence> inserted = Sequences();
  SetIndexSortMemory(256 << 10);
  for (bool verifyOnly : {false, true}) {
    SCOPED_TRACE(verifyOnly ? "verification" : "forced rebuild");
    TOSFault::StartCounting();
    ASSERT_TRUE(Run(verifyOnly, !verifyOnly));
    const uint64_t starts = TOSFault::Count(TOSCall::ocThreadStart);
    TOSFault::Reset();
    if (std::thread::hardware_concurrency() > 1) {
      EXPECT_GT(starts, 3u);
    }
    for (uint64_t k = 1; k <= starts; ++k) {
      SCOPED_TRACE(k);
      TOSFault::FailNth(TOSCall::ocThreadStart, k, EAGAIN);
      const bool sound = Run(verifyOnly, !verifyOnly);
      TOSFault::Reset();
      EXPECT_TRUE(sound);
      EXPECT_TRUE(log.empty()) << ::testing::PrintToString(log);
      EXPECT_EQ(Sequences(), inserted);
      EXPECT_TRUE(ScratchFiles().empty()) << ::testing::PrintToString(ScratchFiles());
    }
  }
}

// A read that fails during a forced rebuild (the table's files, the spill
// file read by the merge) loses nothing: the rebuild raises the engine's
// read error (a record it could not read is no fault of the record) or
// reads again where it may; a later rebuild gives the same trees, which
// verify clean, with no spill file left.
TEST_F(BulkRebuildTest, EveryFailingReadOfARebuildLosesNothing) {
  MakeTable(kCases[0]);
  Insert(1000);
  const std::vector<TSequence> inserted = Sequences();
  SetIndexSortMemory(24 << 10);
  const size_t runsBefore = IndexSortRunsSpilled();
  TOSFault::StartCounting();
  ASSERT_TRUE(Run(false, true));
  const uint64_t reads = TOSFault::Count(TOSCall::ocRead);
  TOSFault::Reset();
  ASSERT_GT(IndexSortRunsSpilled(), runsBefore + 2);
  std::map<std::string, int> outcomes;
  std::vector<std::string> bad;
  for (uint64_t k = 1; k <= reads; ++k) {
    TOSFault::FailNth(TOSCall::ocRead, k, EIO);
    std::string outcome;
    try {
      outcome = Run(false, true) ? "no finding" : "findings" + (log.empty() ? "" : ": " + log[0]);
    } catch (const EZEPRIMEngineError& e) {
      outcome = e.EngineCode == ZEPRIM_READERR ? "read error"
                                               : "engine error " + std::to_string(e.EngineCode);
    }
    TOSFault::Reset();
    ++outcomes[outcome];
    std::string after;
    if (outcome != "no finding" && !Run(false, true)) after = " and the next rebuild had findings";
    if (Sequences() != inserted) after += " and the trees differ";
    if (!Verify()) after += " and the table does not verify";
    if (!ScratchFiles().empty()) after += " and a spill file was left";
    if ((outcome != "read error" && outcome != "no finding") || !after.empty())
      bad.push_back("read " + std::to_string(k) + ": " + outcome + after);
  }
  for (const auto& [what, n] : outcomes) std::printf("[ INFO ] %s x%d\n", what.c_str(), n);
  EXPECT_TRUE(bad.empty()) << ::testing::PrintToString(bad);
}

// Records whose unique keys an earlier record holds: the sorted rebuild
// rejects the same records as the key-by-key one, with the same lines, and
// leaves the same records and trees.
TEST_F(BulkRebuildTest, RejectsTheRecordsTheKeyByKeyRebuildRejects) {
  TTableCase c{
      "unique", 0, 1024, 0, false, [](TIndexDefinition&, std::vector<TIndexDefinition>& s) {
        s[2].SetUnique(true);  // ByCode (Code, Name)
        s[2].SetCompression(icFull);
      }};
  MakeTable(c);
  // Records 1 to 6 make acceptance depend on earlier rejections: 2 repeats
  // 1's Id; 3 repeats 2's (Code, Name) but 2 is gone, so 3 stays; 4
  // repeats 1's (Code, Name); 5 repeats 4's Id (gone); 6 repeats 3's Id
  // and 5's (Code, Name). Records 157 to 400 repeat the Ids of 7 to 156.
  auto values = [](int i) {
    static const std::pair<int32_t, const char*> first[] = {{1, "a"}, {1, "b"}, {3, "b"},
                                                            {4, "a"}, {4, "c"}, {3, "c"}};
    TValues v;
    v.Amount = i;
    if (i <= 6) {
      v.Id = first[i - 1].first;
      v.Code = first[i - 1].second;
      v.Name = "same";
    } else {
      v.Id = 100 + i % 150;
      v.Code = "z";
      v.Name = "n" + std::to_string(i);
    }
    return v;
  };
  Insert(400, false, values);
  const auto files = [&] {
    std::vector<std::vector<uint8_t>> out;
    for (const char* ext : {".dat", ".idx"}) {
      std::ifstream in(dir.Path() / (table + ext), std::ios::binary);
      out.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return out;
  };
  const auto restore = [&](const std::vector<std::vector<uint8_t>>& bytes) {
    const char* exts[] = {".dat", ".idx"};
    for (size_t i = 0; i < 2; ++i) {
      std::ofstream out(dir.Path() / (table + exts[i]), std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(bytes[i].data()),
                static_cast<std::streamsize>(bytes[i].size()));
    }
  };
  const auto original = files();

  SetBulkIndexRebuild(false);
  EXPECT_FALSE(Run(false, false));
  const std::vector<std::string> keyByKeyLog = log;
  const std::vector<TSequence> keyByKeyTrees = Sequences();
  ASSERT_GT(keyByKeyLog.size(), 100u);
  auto rejected = [&](int n) {
    const std::string text = "Error rebuilding index keys for physical record # " +
                             std::to_string(n) + " (logical record ID of " + std::to_string(n) +
                             "), error fixed but physical record deleted";
    return std::find(keyByKeyLog.begin(), keyByKeyLog.end(), text) != keyByKeyLog.end();
  };
  EXPECT_TRUE(rejected(2) && rejected(4) && rejected(6) && rejected(157) && rejected(400));
  EXPECT_FALSE(rejected(1) || rejected(3) || rejected(5) || rejected(156));
  EXPECT_EQ(std::count_if(keyByKeyLog.begin(), keyByKeyLog.end(),
                          [](const std::string& l) {
                            return l.find("physical record deleted") != std::string::npos;
                          }),
            247);

  restore(original);
  SetBulkIndexRebuild(true);
  EXPECT_FALSE(Run(false, false));
  EXPECT_EQ(log, keyByKeyLog);
  EXPECT_EQ(Sequences(), keyByKeyTrees);
  EXPECT_TRUE(Verify()) << ::testing::PrintToString(log);

  // The same in the rebuild an upgrade forces, whose keys the record pass
  // gathers as it checks the records.
  restore(original);
  SetBulkIndexRebuild(false);
  EXPECT_FALSE(Run(false, true));
  const std::vector<std::string> forcedLog = log;
  ASSERT_GT(forcedLog.size(), 100u);
  restore(original);
  SetBulkIndexRebuild(true);
  EXPECT_FALSE(Run(false, true));
  EXPECT_EQ(log, forcedLog);
  EXPECT_EQ(Sequences(), keyByKeyTrees);
  EXPECT_TRUE(Verify()) << ::testing::PrintToString(log);
}

}  // namespace
}  // namespace zeprim::testing
