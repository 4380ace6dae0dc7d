// B-tree maintenance against a sorted model, the tree's edge cases, and
// damaged trees.

#include "engine/storage/index_tree.h"

#include <algorithm>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "engine/errors/engine_error.h"
#include "engine/errors/error_codes.h"
#include "engine/storage/index_test_helpers.h"
#include "engine/storage/table_files_test_fixture.h"
#include "tests/support/code_of.h"

namespace zeprim::testing {
namespace {

// Field numbers of the three columns that Create lays out, in that order. The tests key on kNum
// alone, or on kName and then kNum.
constexpr uint16_t kNum = 1;     // INTEGER
constexpr uint16_t kName = 2;    // VARCHAR(20)
constexpr uint16_t kAmount = 3;  // FLOAT

// Owns one table's files with a single secondary index, and the TIndexKeys that builds and
// compares that index's keys. Create, or the same steps done by hand, must run before Tree, Walk
// or Key. keys must be rebuilt whenever the file objects are.
class TIndexTable {
 public:
  // Lays out the Num, Name and Amount columns and keeps the locale and page size for later
  // MakeKeys calls. It sets the data file's locale before the key length and the key builder are
  // derived.
  void Create(uint32_t pageSize, uint32_t locale, TIndexDefinition def) {
    locale_ = locale;
    pageSize_ = pageSize;
    files.Create({Field("Num", 6), Field("Name", 1, 0, 20), Field("Amount", 7)}, 512, nullptr,
                 pageSize);
    files.Data->SetLocaleID(locale);
    // The key length goes into the definition before AddSecondaryIndex, because the pages of a
    // slot take their KeyLength from the stored definition (see TPage::SetSlot).
    def.SetKeyLength(ComputeKeyLength(def, FieldLookupOf(*files.Data), pageSize, "ix", "db", "t"));
    slot = files.Index->AddSecondaryIndex(def);
    MakeKeys();
  }
  // Builds the key builder from the definition as the index file holds it for slot, with the
  // locale and page size given to Create. Reopen calls it again after the file objects are remade.
  void MakeKeys() {
    keys = std::make_unique<TIndexKeys>(slot, files.Index->Definition(slot),
                                        FieldLookupOf(*files.Data), locale_, pageSize_, "db", "t");
  }
  // Writes everything, closes and opens the files again.
  void Reopen() {
    files.Close();
    files.MakeObjects();
    // Every locale ID is reported as installed before the data file opens.
    files.Data->LocaleInstalled = [](uint32_t) { return true; };
    files.Data->Open();
    files.Data->CheckHeader();
    files.Index->Open();
    files.Index->CheckHeader();
    MakeKeys();
  }
  // Each call builds a new TIndexTree over the current index file and keys, so an operation sees
  // only what earlier ones left in the files.
  TIndexTree Tree() { return TIndexTree(*files.Index, *keys); }
  // Walks the whole tree and returns its keys and values in order, with its depth and its page
  // count. The tests treat a thrown exception as a malformed tree.
  TTreeWalk Walk() { return TTreeWalker(*files.Index, *keys).Walk(); }
  std::vector<uint8_t> Key(const std::vector<uint8_t>& image) {
    std::vector<uint8_t> k(keys->KeyLength());
    keys->BuildKey(image, k);
    return k;
  }
  // Builds an image with only Num set, plus a record identifier that defaults to 1.
  std::vector<uint8_t> IntKey(int32_t v, int32_t recordID = 1) {
    std::vector<uint8_t> img = NewImage(*files.Data);
    SetInt(img, *files.Data, kNum, v);
    SetRecordID(img, recordID);
    return Key(img);
  }

  TTableFiles files;
  size_t slot = 0;
  std::unique_ptr<TIndexKeys> keys;

 private:
  uint32_t locale_ = 0;
  uint32_t pageSize_ = 1024;
};

// ---------------------------------------------------------------- model

struct TModelCase {
  // Across the cases, Compression runs from 0 to 3, Locale is 0 or 0x0415, and PageSize is 1024 or
  // 4096 (see ModelCases).
  bool Unique;
  uint8_t Compression;
  bool Descending;
  uint32_t Locale;
  uint32_t PageSize;
};

class IndexTreeModelTest : public ::testing::TestWithParam<TModelCase> {};

// Takes one tree through growth, a reopen, a failed delete, shrinking and emptying. After each
// batch it is compared with a multimap that orders keys by the table's own CompareKeys.
TEST_P(IndexTreeModelTest, RandomInsertsAndDeletesMatchTheModel) {
  const TModelCase c = GetParam();
  TIndexTable t;
  t.Create(c.PageSize, c.Locale,
           MakeIndex("ix", {kName, kNum}, {c.Descending, false}, c.Unique, c.Compression));
  // The layout is made again on reopening: always ask the table for it.
  auto less = [&t](const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    // A strict less-than, so model.find treats keys that CompareKeys calls equal as the same key.
    // The unique check in insertOne relies on this.
    return t.keys->CompareKeys(a.data(), b.data()) < 0;
  };
  // key -> record number
  std::multimap<std::vector<uint8_t>, uint32_t, decltype(less)> model(less);
  // A fixed seed per case makes failures reproducible. For a unique, compression-3, ascending,
  // 0x0415, 1024-byte case the seed is 1024 + 1045 + 21 + 3 + 0 = 2093.
  std::mt19937 rng(c.PageSize + c.Locale + c.Compression * 7 + c.Unique * 3 + c.Descending);
  // Letters with Polish ones (code page 1250) and shared prefixes, so that
  // collation, duplicate-byte and trailing-zero compression all matter.
  const std::string letters = "aAbzZ\xB9\xA5\xEA\xB3\x9C";
  const std::vector<std::string> prefixes = {"", "kow", "kowal", "nowak", "\xB3\xB9ka"};
  int32_t nextID = 1;
  uint32_t nextRecord = 1;
  // One image in 16 leaves Name unset, and one in 16 leaves Num unset. Otherwise Name is a prefix
  // plus 0 to 5 letters, and Num lies in -20 to 19, so names and numbers recur and only the rising
  // record identifier tells images apart.
  auto randomImage = [&]() {
    std::vector<uint8_t> img = NewImage(*t.files.Data);
    if (rng() % 16 != 0) {
      std::string s = prefixes[rng() % prefixes.size()];
      for (size_t n = rng() % 6; n > 0; --n) s.push_back(letters[rng() % letters.size()]);
      SetStr(img, *t.files.Data, kName, s);
    }
    if (rng() % 16 != 0) SetInt(img, *t.files.Data, kNum, static_cast<int32_t>(rng() % 40) - 20);
    SetRecordID(img, nextID++);
    return img;
  };
  // Small pages grow three levels, so that inner nodes merge and share.
  const size_t target = c.PageSize == 1024 ? 2000 : 1200;
  size_t deepest = 0;

  // In a unique index FindKey must first agree with the model, and a key already present is
  // skipped rather than inserted twice. Record numbers count up from 1, separately from the record
  // identifiers.
  auto insertOne = [&]() {
    std::vector<uint8_t> k = t.Key(randomImage());
    const bool present = model.find(k) != model.end();
    if (c.Unique) {
      ASSERT_EQ(t.Tree().FindKey(k.data()), present);
      if (present) return;
    }
    ASSERT_FALSE(present);  // the record identifier makes each key distinct
    uint32_t r = nextRecord++;
    t.Tree().InsertKey(k.data(), r);
    model.emplace(k, r);
  };
  // Deletes a uniformly chosen live key by its bytes alone. On an empty model it does nothing,
  // which the emptying loop relies on.
  auto deleteOne = [&]() {
    if (model.empty()) return;
    auto it = model.begin();
    std::advance(it, rng() % model.size());
    t.Tree().DeleteKey(it->first.data());
    model.erase(it);
  };
  // Compares the whole tree with the model. The walk must not throw and must hold the model's keys
  // and values in the same order, and KeyCount must match. Tree pages plus free-chain pages must
  // equal BufferCount, so that no page is lost or counted twice.
  auto check = [&](const char* phase) {
    SCOPED_TRACE(phase);
    TTreeWalk w;
    try {
      w = t.Walk();
    } catch (const std::exception& e) {
      // FAIL returns only from this lambda, so the callers check HasFatalFailure.
      FAIL() << e.what();
    }
    ASSERT_EQ(w.Keys.size(), model.size());
    deepest = std::max(deepest, w.Depth);
    size_t i = 0;
    for (const auto& [k, r] : model) {
      ASSERT_EQ(w.Keys[i], k) << "at " << i;
      ASSERT_EQ(w.Values[i], r) << "at " << i;
      ++i;
    }
    EXPECT_EQ(t.Tree().KeyCount(), model.size());
    EXPECT_EQ(w.TreePages + TTreeWalker::FreeChainLength(*t.files.Index),
              t.files.Index->BufferCount());
    // Positions from the subtree counts, and lookups by record.
    for (int n = 0; n < 5 && !model.empty(); ++n) {
      size_t at = rng() % model.size();
      auto it = std::next(model.begin(), static_cast<std::ptrdiff_t>(at));
      uint32_t pos = 0;
      ASSERT_TRUE(t.Tree().FindKey(it->first.data(), &pos));
      // FindKey reports a 1-based position taken from the subtree counts, so the model's first key
      // (at = 0) must come back as 1.
      EXPECT_EQ(pos, at + 1);
      EXPECT_TRUE(t.Tree().FindKeyOfRecord(it->first.data(), it->second));
      // A record number above any this run hands out must miss, even though the key itself
      // matches.
      EXPECT_FALSE(t.Tree().FindKeyOfRecord(it->first.data(), it->second + 100000));
    }
  };

  // Runs batches of 250 steps at about four inserts per delete, with a full check after each
  // batch. ASSERTs inside the lambdas leave only the lambda, so HasFatalFailure is what stops the
  // test.
  while (model.size() < target) {
    for (int i = 0; i < 250; ++i) {
      if (rng() % 5 == 0)
        deleteOne();
      else
        insertOne();
      if (HasFatalFailure()) return;
    }
    check("growing");
    if (HasFatalFailure()) return;
  }
  // The disk form must give back the same tree.
  t.Reopen();
  check("reopened");
  if (HasFatalFailure()) return;
  // A key that is not there: 8965, and the tree is left as it was.
  {
    std::vector<uint8_t> k;
    // Draws images until the key is absent from the model, so the delete below has nothing to
    // find.
    do {
      k = t.Key(randomImage());
    } while (model.find(k) != model.end());
    EXPECT_EQ(CodeOf([&] { t.Tree().DeleteKey(k.data()); }), ZEPRIM_INDEXCORRUPT);
    check("failed delete");
  }
  // Shrinks with mostly deletes down to target / 5: 400 keys for 1024-byte pages, 240 for
  // 4096-byte pages.
  while (model.size() > target / 5) {
    for (int i = 0; i < 250; ++i) {
      if (rng() % 5 == 0)
        insertOne();
      else
        deleteOne();
      if (HasFatalFailure()) return;
    }
    check("shrinking");
    if (HasFatalFailure()) return;
  }
  // Only deletes from here on. A batch that runs past the last key does nothing more.
  while (!model.empty()) {
    for (int i = 0; i < 250; ++i) deleteOne();
    check("emptying");
    if (HasFatalFailure()) return;
  }
  // An emptied tree has root page 0, and every page of the file is back on the free chain.
  EXPECT_EQ(t.files.Index->RootPage(t.slot), 0);
  EXPECT_EQ(TTreeWalker::FreeChainLength(*t.files.Index), t.files.Index->BufferCount());
  // Three levels are required only of the small pages, where 2000 keys are enough to reach them.
  if (c.PageSize == 1024) {
    EXPECT_GE(deepest, 3u);
  }
}

// 2 × 4 × 2 × 2 × 2 = 64 cases.
std::vector<TModelCase> ModelCases() {
  std::vector<TModelCase> cases;
  for (bool unique : {true, false})
    for (uint8_t compression = 0; compression <= 3; ++compression)
      for (bool descending : {false, true})
        for (uint32_t locale : {0u, 0x0415u})
          for (uint32_t pageSize : {1024u, 4096u})
            cases.push_back({unique, compression, descending, locale, pageSize});
  return cases;
}

// Names each case from all five fields, for example Unique_C3_Asc_Polish_P1024, so that every case
// name is distinct.
INSTANTIATE_TEST_SUITE_P(AllForms, IndexTreeModelTest, ::testing::ValuesIn(ModelCases()),
                         [](const ::testing::TestParamInfo<TModelCase>& i) {
                           const TModelCase& c = i.param;
                           return std::string(c.Unique ? "Unique" : "NonUnique") + "_C" +
                                  std::to_string(c.Compression) +
                                  (c.Descending ? "_Desc" : "_Asc") +
                                  (c.Locale ? "_Polish" : "_Default") + "_P" +
                                  std::to_string(c.PageSize);
                         });

// ---------------------------------------------------------------- edge cases

TEST(IndexTreeTest, AscendingInsertsSplitTheRootLeafIntoTwoLinkedLeaves) {
  TIndexTable t;
  t.Create(1024, 0, MakeIndex("ix", {kNum}, {}, true, icNone));
  // Key length 5: a leaf holds (1024 - 13) div 9 = 112 entries.
  for (int32_t v = 1; v <= 112; ++v)
    t.Tree().InsertKey(t.IntKey(v).data(), static_cast<uint32_t>(v));
  // The 112 inserts fill the root leaf exactly, so the next insert must split it.
  const int32_t firstRoot = t.files.Index->RootPage(t.slot);
  {
    TPage* p = t.files.Index->FetchPage(nullptr, static_cast<uint8_t>(t.slot), firstRoot);
    EXPECT_EQ(p->Head.Type, ptRootLeaf);
    EXPECT_EQ(p->Head.EntryCount, 112);
    t.files.Index->ReleaseBuffer(p);
  }
  // The 113th key splits the full root leaf. A new page becomes the root, and the old page stays
  // on as the left leaf.
  t.Tree().InsertKey(t.IntKey(113).data(), 113);
  const int32_t root = t.files.Index->RootPage(t.slot);
  ASSERT_NE(root, firstRoot);
  TPage* r = t.files.Index->FetchPage(nullptr, static_cast<uint8_t>(t.slot), root);
  ASSERT_EQ(r->Head.Type, ptRoot);
  ASSERT_EQ(r->Head.EntryCount, 2);
  // In a node entry the child page number follows the 5 key bytes.
  uint32_t left = GetU32(std::span<const uint8_t>(r->Entry(1), r->EntrySize()), 5);
  uint32_t right = GetU32(std::span<const uint8_t>(r->Entry(2), r->EntrySize()), 5);
  t.files.Index->ReleaseBuffer(r);
  EXPECT_EQ(left, static_cast<uint32_t>(firstRoot));
  TPage* a = t.files.Index->FetchPage(nullptr, static_cast<uint8_t>(t.slot), left);
  TPage* b = t.files.Index->FetchPage(nullptr, static_cast<uint8_t>(t.slot), right);
  EXPECT_EQ(a->Head.Type, ptLeaf);
  EXPECT_EQ(b->Head.Type, ptLeaf);
  EXPECT_EQ(a->Head.EntryCount, 57);  // ceil(113 / 2)
  EXPECT_EQ(b->Head.EntryCount, 56);
  // The two leaves link to each other, and their outer links are 0.
  EXPECT_EQ(a->Head.NextPage, static_cast<int32_t>(right));
  EXPECT_EQ(b->Head.PrevPage, static_cast<int32_t>(left));
  EXPECT_EQ(a->Head.PrevPage, 0);
  EXPECT_EQ(b->Head.NextPage, 0);
  t.files.Index->ReleaseBuffer(a);
  t.files.Index->ReleaseBuffer(b);
  EXPECT_EQ(t.Tree().KeyCount(), 113u);
}

TEST(IndexTreeTest, ALowestKeyChangesTheFirstKeysOfTheNodesAbove) {
  TIndexTable t;
  t.Create(1024, 0, MakeIndex("ix", {kNum}, {}, true, icNone));
  // The even keys 2 to 12000 grow the tree to three levels at this page size.
  for (int32_t v = 1; v <= 6000; ++v)
    t.Tree().InsertKey(t.IntKey(v * 2).data(), static_cast<uint32_t>(v));
  ASSERT_EQ(t.Walk().Depth, 3u);
  std::vector<uint8_t> low = t.IntKey(-5);
  // -5 sorts before every stored key, so the first key of each node on the leftmost path has to
  // change to it.
  t.Tree().InsertKey(low.data(), 9999);
  TPage* r = t.files.Index->FetchPage(nullptr, static_cast<uint8_t>(t.slot),
                                      t.files.Index->RootPage(t.slot));
  EXPECT_EQ(std::memcmp(r->Entry(1), low.data(), low.size()), 0);
  t.files.Index->ReleaseBuffer(r);
  TTreeWalk w = t.Walk();  // every node key equals its child's first key
  EXPECT_EQ(w.Keys.front(), low);
  uint32_t pos = 0;
  ASSERT_TRUE(t.Tree().FindKey(t.IntKey(2 * 3000).data(), &pos));
  // 6000 is the 3000th even key, and -5 now comes before it, so its position is 3001.
  EXPECT_EQ(pos, 3001u);
}

TEST(IndexTreeTest, KeysOfTinyCapacityPagesStillBalance) {
  // A key of (1024 - 13) div 3 = 337 bytes: three keys per leaf, nodes of
  // two entries, so merges and sharing happen on every few deletes.
  TIndexTable t;
  // A single VARCHAR(335) column is the only key field. The index is not unique, so the record
  // identifier is part of the key as well.
  t.files.Create({Field("Long", 1, 0, 335)}, 512, nullptr, 1024);
  TIndexDefinition def = MakeIndex("ix", {1}, {}, false, icNone);
  def.SetKeyLength(ComputeKeyLength(def, FieldLookupOf(*t.files.Data), 1024, "ix", "db", "t"));
  t.slot = t.files.Index->AddSecondaryIndex(def);
  // The same steps as Create, done by hand for this field layout, with locale 0 and 1024-byte
  // pages.
  t.keys = std::make_unique<TIndexKeys>(t.slot, t.files.Index->Definition(t.slot),
                                        FieldLookupOf(*t.files.Data), 0, 1024, "db", "t");
  std::vector<std::vector<uint8_t>> keys;
  std::mt19937 rng(5);
  for (int i = 0; i < 300; ++i) {
    std::vector<uint8_t> img = NewImage(*t.files.Data);
    // 300 draws of 0 to 999 written as text repeat some values. The record identifiers keep every
    // key distinct.
    SetStr(img, *t.files.Data, 1, std::to_string(rng() % 1000));
    SetRecordID(img, i + 1);
    keys.push_back(t.Key(img));
    t.Tree().InsertKey(keys.back().data(), static_cast<uint32_t>(i + 1));
  }
  ASSERT_NO_THROW(t.Walk());
  // Deletes in random order and walks the tree after every tenth delete.
  std::shuffle(keys.begin(), keys.end(), rng);
  for (size_t i = 0; i < keys.size(); ++i) {
    t.Tree().DeleteKey(keys[i].data());
    if (i % 10 == 0) {
      ASSERT_NO_THROW(t.Walk()) << i;
    }
  }
  // Once the last key is gone, the root is 0.
  EXPECT_EQ(t.files.Index->RootPage(t.slot), 0);
}

// ---------------------------------------------------------------- damage

class DamagedTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Inserts keys 1 to 6000 into a unique Num index, three levels deep, so the root's children
    // are inner nodes.
    t.Create(1024, 0, MakeIndex("ix", {kNum}, {}, true, icNone));
    for (int32_t v = 1; v <= 6000; ++v)
      t.Tree().InsertKey(t.IntKey(v).data(), static_cast<uint32_t>(v));
    ASSERT_EQ(t.Walk().Depth, 3u);
  }
  // Page n of the slot, pinned; the test releases it.
  TPage* Page(int32_t n) {
    return t.files.Index->FetchPage(nullptr, static_cast<uint8_t>(t.slot),
                                    static_cast<uint32_t>(n));
  }
  // Returns the child page of node entry i (1-based), stored after the 5 key bytes.
  uint32_t Child(TPage* p, size_t i) {
    return GetU32(std::span<const uint8_t>(p->Entry(i), p->EntrySize()), 5);
  }
  void SetChild(TPage* p, size_t i, uint32_t v) {
    PutU32(std::span<uint8_t>(p->Entry(i), p->EntrySize()), 5, v);
    p->Dirty = true;
  }
  // Find, find-by-record, insert and delete must each raise ZEPRIM_INDEXCORRUPT (8965) on a path
  // that runs through the damage.
  void ExpectCorruptEverywhere(int32_t probe) {
    std::vector<uint8_t> k = t.IntKey(probe);
    EXPECT_EQ(CodeOf([&] { t.Tree().FindKey(k.data()); }), ZEPRIM_INDEXCORRUPT);
    EXPECT_EQ(CodeOf([&] { t.Tree().FindKeyOfRecord(k.data(), 1); }), ZEPRIM_INDEXCORRUPT);
    EXPECT_EQ(CodeOf([&] { t.Tree().InsertKey(t.IntKey(probe * 10 + 7).data(), 1); }),
              ZEPRIM_INDEXCORRUPT);
    EXPECT_EQ(CodeOf([&] { t.Tree().DeleteKey(k.data()); }), ZEPRIM_INDEXCORRUPT);
  }
  TIndexTable t;
};

TEST_F(DamagedTreeTest, APageWithoutEntriesIsCorrupt) {
  TPage* root = Page(t.files.Index->RootPage(t.slot));
  // The root's first child is the inner node over the lowest keys, where probe 3 leads.
  TPage* node = Page(static_cast<int32_t>(Child(root, 1)));
  t.files.Index->ReleaseBuffer(root);
  node->SetEntryCount(0);
  node->Dirty = true;
  t.files.Index->ReleaseBuffer(node);
  ExpectCorruptEverywhere(3);
}

TEST_F(DamagedTreeTest, AnEmptyRootIsCorrupt) {
  TPage* root = Page(t.files.Index->RootPage(t.slot));
  root->SetEntryCount(0);
  t.files.Index->ReleaseBuffer(root);
  ExpectCorruptEverywhere(3);
}

TEST_F(DamagedTreeTest, ACycleOfChildLinksIsCorrupt) {
  // An inner node whose first child is itself, and one whose child is the root.
  TPage* root = Page(t.files.Index->RootPage(t.slot));
  const uint32_t first = Child(root, 1);
  t.files.Index->ReleaseBuffer(root);
  TPage* node = Page(static_cast<int32_t>(first));
  // The node's first child becomes the node itself, so a descent toward key 1 would return to it.
  SetChild(node, 1, first);
  t.files.Index->ReleaseBuffer(node);
  ExpectCorruptEverywhere(1);
  node = Page(static_cast<int32_t>(first));
  // Its first child then becomes the root, a cycle two levels long.
  SetChild(node, 1, static_cast<uint32_t>(t.files.Index->RootPage(t.slot)));
  t.files.Index->ReleaseBuffer(node);
  ExpectCorruptEverywhere(1);
}

TEST_F(DamagedTreeTest, ChildLinksOutsideTheFileOrToFreePagesAreCorrupt) {
  TPage* root = Page(t.files.Index->RootPage(t.slot));
  // A page number past the file's last buffer.
  SetChild(root, 1, t.files.Index->BufferCount() + 5);
  t.files.Index->ReleaseBuffer(root);
  ExpectCorruptEverywhere(1);
  root = Page(t.files.Index->RootPage(t.slot));
  // Child 0, the value RootPage holds for an empty tree.
  SetChild(root, 1, 0);
  t.files.Index->ReleaseBuffer(root);
  ExpectCorruptEverywhere(1);
}

TEST_F(DamagedTreeTest, AMissingNeighbourDuringRebalancingIsCorrupt) {
  // The last inner node loses its link to the previous one; emptying its
  // subtree from the top makes it borrow from or merge with that page.
  TPage* root = Page(t.files.Index->RootPage(t.slot));
  // Entries are 1-based, so EntryCount picks the root's last child.
  const uint32_t last = Child(root, root->Head.EntryCount);
  t.files.Index->ReleaseBuffer(root);
  TPage* node = Page(static_cast<int32_t>(last));
  node->Head.PrevPage = 0;
  node->Dirty = true;
  t.files.Index->ReleaseBuffer(node);
  uint16_t code = 0;
  int32_t v = 6000;
  // Deletes from 6000 downward until one raises. --v still runs after that delete, so v ends one
  // below the failing key.
  for (; v >= 1 && code == 0; --v) code = CodeOf([&] { t.Tree().DeleteKey(t.IntKey(v).data()); });
  EXPECT_EQ(code, ZEPRIM_INDEXCORRUPT);
  // The failure must come above key 1001, while the high keys are draining.
  EXPECT_GT(v, 1000);
}

// Builds by hand a chain of 70 one-entry pages: a root, then nodes, then a leaf, each pointing to
// the next one, 70 levels deep.
TEST(IndexTreeDamageTest, MoreThan64LevelsAreCorrupt) {
  TIndexTable t;
  t.Create(1024, 0, MakeIndex("ix", {kNum}, {}, true, icNone));
  const std::vector<uint8_t> key = t.IntKey(1);
  std::vector<uint32_t> pages;
  for (int i = 0; i < 70; ++i) {
    // Each page is allocated and released first, then fetched again below to be filled.
    TPage* p = t.Tree().AllocatePage();
    pages.push_back(p->BufferNo);
    t.files.Index->ReleaseBuffer(p);
  }
  for (size_t i = 0; i < pages.size(); ++i) {
    TPage* p = t.files.Index->FetchPage(nullptr, static_cast<uint8_t>(t.slot), pages[i]);
    const bool last = i + 1 == pages.size();
    p->Head.Type = i == 0 ? ptRoot : (last ? ptLeaf : ptNode);
    p->SetEntryCount(1);
    std::span<uint8_t> e(p->Entry(1), p->EntrySize());
    std::memcpy(e.data(), key.data(), key.size());
    // The next page's number for the root and the nodes, and the value 1 for the leaf.
    PutU32(e, key.size(), last ? 1 : pages[i + 1]);
    PutU32(e, key.size() + 4, 1);
    p->Dirty = true;
    t.files.Index->ReleaseBuffer(p);
  }
  // The root now points at the head of the chain.
  t.files.Index->SetRootPage(t.slot, static_cast<int32_t>(pages[0]));
  EXPECT_EQ(CodeOf([&] { t.Tree().FindKey(key.data()); }), ZEPRIM_INDEXCORRUPT);
  EXPECT_EQ(CodeOf([&] { t.Tree().InsertKey(t.IntKey(2).data(), 2); }), ZEPRIM_INDEXCORRUPT);
  EXPECT_EQ(CodeOf([&] { t.Tree().DeleteKey(key.data()); }), ZEPRIM_INDEXCORRUPT);
  // A chain of 64 levels is still a tree.
  TPage* p = t.files.Index->FetchPage(nullptr, static_cast<uint8_t>(t.slot), pages[63]);
  // Making pages[63] a leaf cuts the chain to 64 levels. The number at offset 5 of its entry is
  // now read as a value, not as a child.
  p->Head.Type = ptLeaf;
  t.files.Index->ReleaseBuffer(p);
  EXPECT_TRUE(t.Tree().FindKey(key.data()));
}

}  // namespace
}  // namespace zeprim::testing
