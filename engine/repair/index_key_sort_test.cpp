// The key sort's order on runs large enough to be put into buckets before
// they are compared, in memory and through spilled runs.

#include "engine/repair/index_key_sort.h"

#include <algorithm>
#include <random>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "engine/storage/index_keys.h"
#include "engine/storage/index_test_helpers.h"
#include "engine/storage/table_files_test_fixture.h"
#include "tests/support/temp_folder.h"

namespace zeprim::testing {
namespace {

constexpr uint16_t kNum = 1;   // INTEGER
constexpr uint16_t kName = 2;  // VARCHAR(20)

class IndexKeySortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    files.Create({Field("Num", 6), Field("Name", 1, 0, 20)}, 512, nullptr, 1024);
    files.Data->LocaleInstalled = [](uint32_t) { return true; };
  }
  // Restores the default 64 MB budget, because the test changes a process-wide setting that later
  // tests would otherwise inherit.
  void TearDown() override { SetIndexSortMemory(size_t{64} << 20); }
  // Computes the key length from the table's fields, adds the definition as a secondary index,
  // then builds the key layout from the definition stored in that slot.
  TIndexKeys KeysOf(TIndexDefinition def) {
    def.SetKeyLength(
        ComputeKeyLength(def, FieldLookupOf(*files.Data), 1024, def.Name(), "db", "t"));
    const size_t slot = files.Index->AddSecondaryIndex(def);
    return TIndexKeys(slot, files.Index->Definition(slot), FieldLookupOf(*files.Data),
                      files.Data->LocaleID(), 1024, "db", "t");
  }

  TTableFiles files;
  TempFolder scratch;
};

// 150,000 keys (every tenth one repeated, all sharing their first bytes, as
// keys of one field do) come back in key order, then record order, each
// once: with the whole run in memory and with runs spilled and merged.
TEST_F(IndexKeySortTest, LargeRunsComeBackInKeyThenRecordOrder) {
  const TIndexKeys byName = KeysOf(MakeIndex("ByName", {kName}, {false}, false, icNone));
  const TIndexKeys byNum = KeysOf(MakeIndex("ByNum", {kNum}, {false}, false, icNone));
  ASSERT_TRUE(byName.ComparesAsBytes());
  // At 64 MB, all 2 × 150,000 entries fit, so nothing spills. At 1 MB, Spill must write several
  // runs.
  for (size_t budget : {size_t{64} << 20, size_t{1} << 20}) {
    SetIndexSortMemory(budget);
    TIndexKeySort sort({&byName, &byNum}, scratch.Str() + "/", false);
    std::mt19937 random(11);
    // added[s][n - 1] holds record n's full entry for stream s: its key followed by the 4
    // record-number bytes.
    std::vector<std::vector<uint8_t>> added[2];
    constexpr uint32_t kKeys = 150000;
    for (uint32_t n = 1; n <= kKeys; ++n) {
      for (size_t s = 0; s < 2; ++s) {
        const TIndexKeys& keys = s == 0 ? byName : byNum;
        std::vector<uint8_t> key(keys.KeyLength(), 0x41);
        // For n = 20, 30, … the key of record n - 10 is reused. Its entry sits at n - 11, and n >
        // 10 keeps that index from underflowing at n = 10. The resize drops the 4 record bytes.
        if (n % 10 == 0 && n > 10) {
          key = added[s][n - 10 - 1];
          key.resize(keys.KeyLength());
        } else {
          // Bytes 0 and 1 stay 0x41, so every key shares its first bytes.
          for (size_t i = 2; i < key.size(); ++i) key[i] = static_cast<uint8_t>(random());
        }
        sort.Add(s, key.data(), n);
        // Appends the record number little-endian, as Read returns it. For example, n = 70000
        // (0x11170) gives 70 11 01 00.
        key.resize(keys.KeyLength() + 4);
        key[keys.KeyLength()] = static_cast<uint8_t>(n);
        key[keys.KeyLength() + 1] = static_cast<uint8_t>(n >> 8);
        key[keys.KeyLength() + 2] = static_cast<uint8_t>(n >> 16);
        key[keys.KeyLength() + 3] = static_cast<uint8_t>(n >> 24);
        added[s].push_back(key);
      }
      sort.Spill();
    }
    if (budget < (size_t{64} << 20)) {
      EXPECT_GT(sort.SpilledRuns(), 2u);
    } else {
      EXPECT_EQ(sort.SpilledRuns(), 0u);
    }
    sort.Sort();
    for (size_t s = 0; s < 2; ++s) {
      const TIndexKeys& keys = sort.Keys(s);
      const size_t k = keys.KeyLength();
      // Duplicate keys must come back with the lower record number first.
      std::vector<std::vector<uint8_t>> expected = added[s];
      std::sort(expected.begin(), expected.end(), [&](const auto& a, const auto& b) {
        const int c = keys.CompareKeys(a.data(), b.data());
        if (c != 0) return c < 0;
        return TIndexKeySort::RecordOf(a.data(), k) < TIndexKeySort::RecordOf(b.data(), k);
      });
      std::unique_ptr<TIndexKeySort::TReader> reader = sort.Read(s);
      size_t i = 0;
      while (const uint8_t* e = reader->Next()) {
        // Stops before indexing past expected if the reader gives more entries than were added.
        ASSERT_LT(i, expected.size());
        ASSERT_TRUE(std::equal(e, e + k + 4, expected[i].begin()))
            << "stream " << s << ", entry " << i << ", budget " << budget;
        ++i;
      }
      // The exact count also catches entries that were lost.
      EXPECT_EQ(i, expected.size());
    }
  }
}

}  // namespace
}  // namespace zeprim::testing
