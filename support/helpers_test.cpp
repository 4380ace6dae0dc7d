// Record bitmaps, the safe-object mark, the stepped progress rule, file-name
// helpers and the small helpers.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/system_info.h"
#include "support/engine_memory.h"
#include "support/zeprimlb.h"
#include "tests/support/temp_folder.h"

namespace zeprim {
namespace {

// Collects the set records in ascending order by checking 1 through Count, so tests can compare
// whole sets at once.
std::vector<int32_t> Members(const TRecordsBitmap& b) {
  std::vector<int32_t> v;
  for (int32_t k = 1; k <= b.Count(); ++k)
    if (b.IsSet(k)) v.push_back(k);
  return v;
}

TEST(RecordsBitmap, SetCountGrowsZeroFilledAndShrinkingClearsAbove) {
  TRecordsBitmap b(40);
  b.SetAll();
  EXPECT_EQ(b.SetCountOf(), 40);
  b.SetCount(33);  // record 33 is bit 0 of word 1: the word boundary
  EXPECT_EQ(b.SetCountOf(), 33);
  b.SetCount(70);  // regrowing must not bring the old bits 34..40 back
  EXPECT_EQ(b.SetCountOf(), 33);
  EXPECT_FALSE(b.IsSet(34));
  EXPECT_FALSE(b.IsSet(40));
  // After shrinking to zero and regrowing to 64, the bitmap starts empty again.
  b.SetCount(0);
  EXPECT_EQ(b.SetCountOf(), 0);
  b.SetCount(64);
  EXPECT_EQ(b.SetCountOf(), 0);

  // Records count from 1 to Count. Record 0 and record 65 lie outside a 64-record bitmap, so
  // Include refuses them and returns false.
  EXPECT_FALSE(b.Include(0));
  EXPECT_FALSE(b.Include(65));
  EXPECT_FALSE(b.IsSet(65));
  EXPECT_TRUE(b.Include(64));
  EXPECT_TRUE(b.IsSet(64));
  EXPECT_TRUE(b.Exclude(64));
  EXPECT_FALSE(b.IsSet(64));
}

TEST(RecordsBitmap, NotAndSetAllKeepBitsAboveTheCountClear) {
  // The counts sit around the 32-record word boundary: 31, 32 and 33 give a partly used, a full
  // and a one-over last word.
  for (int32_t count : {1, 31, 32, 33, 100}) {
    TRecordsBitmap b(count);
    b.Include(1);
    // NotAll flips only records 1..count. With record 1 set, the rest become set, which gives
    // count - 1.
    b.NotAll();
    EXPECT_EQ(b.SetCountOf(), count - 1) << count;
    // Growing exposes any bit that NotAll or SetAll left set in the unused tail of the last word,
    // because new records must arrive clear.
    b.SetCount(count + 40);
    EXPECT_EQ(b.SetCountOf(), count - 1) << "bits above the count leaked, count " << count;
    b.SetCount(count);
    b.ClearAll();
    b.SetAll();
    b.SetCount(count + 40);
    EXPECT_EQ(b.SetCountOf(), count) << count;
  }
}

TEST(RecordsBitmap, AndOrAssignAndCountMismatch) {
  TRecordsBitmap a(50), b(50);
  for (int k : {1, 5, 32, 33, 50}) a.Include(k);
  for (int k : {5, 33, 49}) b.Include(k);
  // A default bitmap takes the count of the bitmap assigned to it, here 50.
  TRecordsBitmap c;
  c.Assign(a);
  c.AndWith(b);
  EXPECT_EQ(Members(c), (std::vector<int32_t>{5, 33}));
  c.Assign(a);
  c.OrWith(b);
  EXPECT_EQ(Members(c), (std::vector<int32_t>{1, 5, 32, 33, 49, 50}));

  TRecordsBitmap other(49);
  // Counts of 50 and 49 do not match, so AndWith throws and leaves c as it was: the 6 members from
  // the OR.
  EXPECT_THROW(c.AndWith(other), std::invalid_argument);
  EXPECT_EQ(c.SetCountOf(), 6);

  // Assigning a smaller bitmap leaves no stale bits in the kept storage.
  TRecordsBitmap big(200);
  big.SetAll();
  TRecordsBitmap small(10);
  small.Include(3);
  big.Assign(small);
  EXPECT_EQ(big.Count(), 10);
  // Regrowing shows whether the words kept from the 200-record bitmap still held the old SetAll
  // bits.
  big.SetCount(200);
  EXPECT_EQ(Members(big), (std::vector<int32_t>{3}));
}

TEST(RecordsBitmap, FindNextAndPreviousByDistanceAcrossWords) {
  TRecordsBitmap b(100);
  // Set records sit on both sides of the word boundaries (32/33, 64/65) and at both ends, so
  // searches must cross words.
  const std::vector<int32_t> set{1, 2, 31, 32, 33, 64, 65, 99, 100};
  for (int32_t k : set) b.Include(k);

  // Compare with a brute-force walk for every start and distance.
  for (int32_t start = 0; start <= 101; ++start) {
    for (int32_t distance = 0; distance <= 10; ++distance) {
      int32_t expectNext = -1, expectPrev = -1;
      // Distance 0 means the start record itself, found only when it is set. Distance d means the
      // d-th set record strictly after the start (next) or before it (previous). For example, from
      // start 31 at distance 2, next is 33 and previous is 1.
      if (distance == 0) {
        if (b.IsSet(start)) expectNext = expectPrev = start;
      } else {
        auto after = std::find_if(set.begin(), set.end(), [&](int32_t k) { return k > start; });
        if (set.end() - after >= distance) expectNext = *(after + (distance - 1));
        auto before = std::find_if(set.rbegin(), set.rend(), [&](int32_t k) { return k < start; });
        if (set.rend() - before >= distance) expectPrev = *(before + (distance - 1));
      }
      int32_t found = -1;
      EXPECT_EQ(b.FindNext(start, distance, found), expectNext != -1) << start << "+" << distance;
      EXPECT_EQ(found, expectNext) << start << "+" << distance;
      found = -1;
      EXPECT_EQ(b.FindPrevious(start, distance, found), expectPrev != -1)
          << start << "-" << distance;
      EXPECT_EQ(found, expectPrev) << start << "-" << distance;
    }
  }
  TRecordsBitmap empty;
  int32_t found = 7;
  EXPECT_FALSE(empty.FindNext(0, 1, found));
  EXPECT_FALSE(empty.FindPrevious(1, 1, found));
  // A failed search leaves found untouched.
  EXPECT_EQ(found, 7);
}

// Handle adds nothing, so the test checks only the mark that TSafeObject keeps.
class Handle : public TSafeObject {};

TEST(SafeObject, MarkHoldsOnlyWhileAlive) {
  EXPECT_FALSE(TSafeObject::IsValid(nullptr));
  auto storage = std::make_unique<unsigned char[]>(sizeof(Handle));
  // The object is built in place in storage the test owns, so its bytes can still be read after
  // the destructor has run.
  Handle* h = new (storage.get()) Handle();
  EXPECT_TRUE(TSafeObject::IsValid(h));
  h->~Handle();  // storage stays ours, so reading the cleared mark is defined
  EXPECT_FALSE(TSafeObject::IsValid(reinterpret_cast<TSafeObject*>(storage.get())));
}

TEST(SteppedProgress, ReportsAtStepsAndFinishesOnce) {
  // StepPercent is 100 divided by the step count: 20 gives 5 and 100 gives 1. A step count of 0 is
  // taken as one step of 100.
  EXPECT_EQ(TSteppedProgress::StepPercent(0), 100);
  EXPECT_EQ(TSteppedProgress::StepPercent(20), 5);
  EXPECT_EQ(TSteppedProgress::StepPercent(100), 1);
  // 64-bit integer arithmetic: 29 of 100 is 29 (floating point gives 28),
  // and huge counts do not overflow.
  EXPECT_EQ(TSteppedProgress::Percent(29, 100), 29);
  EXPECT_EQ(TSteppedProgress::Percent(1999999999, 2000000000), 99);

  // Feeds items 1..n and then Finish, and collects every percent that is reported.
  auto run = [](uint16_t steps, int64_t n) {
    TSteppedProgress p(TSteppedProgress::StepPercent(steps));
    std::vector<int> reports;
    uint16_t percent = 0;
    for (int64_t i = 1; i <= n; ++i)
      if (p.Item(i, n, percent)) reports.push_back(percent);
    if (p.Finish(percent)) reports.push_back(percent);
    return reports;
  };
  // With 3 items at steps of 5, each third (33, 66) clears the step, and 100 is reported only once
  // in total.
  EXPECT_EQ(run(20, 3), (std::vector<int>{33, 66, 100}));
  EXPECT_EQ(run(0, 3), (std::vector<int>{100}));
  // With no items, only Finish reports, at 100.
  EXPECT_EQ(run(20, 0), (std::vector<int>{100}));
  std::vector<int> twenty = run(20, 1000);
  // 1000 items at 5-percent steps give exactly one report per step, from 5 through 100.
  EXPECT_EQ(twenty.size(), 20u);
  EXPECT_EQ(twenty.front(), 5);
  EXPECT_EQ(twenty.back(), 100);
  // 7 items at step 20: of 14, 28, 42, 57, 71, 85 and 100 only those at
  // least 20 above the last report count; 100 comes from the finish.
  EXPECT_EQ(run(5, 7), (std::vector<int>{28, 57, 85, 100}));
}

TEST(FileNames, ExtensionHelpers) {
  // Surrounding blanks are trimmed, and ".DAT" matches ".dat" regardless of case, so it is
  // replaced.
  EXPECT_EQ(ChangeOrAddExtension(" /db/ORDERS.DAT ", ".dat", ".idx"), "/db/ORDERS.idx");
  EXPECT_EQ(ChangeOrAddExtension("/db/ORDERS", ".dat", ".idx"), "/db/ORDERS.idx");
  // ".B" is not ".dat", so ".dat" is appended instead of substituted.
  EXPECT_EQ(ChangeOrAddExtension("/db/A.B", ".dat", ".dat"), "/db/A.B.dat");
  // The dot in "db.x" has a separator after it, so the name has no extension and ".idx" is
  // appended.
  EXPECT_EQ(ChangeOrAddExtension("C:\\db.x\\ORDERS", ".x", ".idx"), "C:/db.x/ORDERS.idx");

  EXPECT_EQ(StripExtension("ORDERS.Dat"), "ORDERS");
  EXPECT_EQ(StripExtension("ORDERS.Dat", ".dat"), "ORDERS");
  EXPECT_EQ(StripExtension("ORDERS.txt", ".dat"), "ORDERS.txt");
  // The only dot is in the folder part, so nothing is stripped.
  EXPECT_EQ(StripExtension("/db.old/ORDERS"), "/db.old/ORDERS");
  // Only the last extension goes, after "\" has been turned.
  EXPECT_EQ(StripExtension("/db\\A.B.dat"), "/db/A.B");
}

TEST(FileNames, SeparatorsAndMemory) {
  EXPECT_EQ(IncludeTrailingSeparator(" /db "), "/db/");
  EXPECT_EQ(IncludeTrailingSeparator("/db/"), "/db/");
  EXPECT_EQ(IncludeTrailingSeparator("C:\\db\\"), "C:/db/");
  // Only one trailing separator is removed.
  EXPECT_EQ(ExcludeTrailingSeparator("/db//"), "/db/");
  EXPECT_EQ(ExcludeTrailingSeparator("/db"), "/db");
  EXPECT_EQ(ExcludeTrailingSeparator("/"), "/");
  EXPECT_EQ(StripSeparators("\\\\Memory\\/"), "Memory");
  // A name made only of separators gives an empty name.
  EXPECT_EQ(StripSeparators("//"), "");
  EXPECT_TRUE(HasPathPart("db\\x"));
  EXPECT_TRUE(HasPathPart("/db"));
  // Once the blanks are trimmed, no separator is left.
  EXPECT_FALSE(HasPathPart(" ORDERS.dat "));
  EXPECT_TRUE(IsMemoryDatabase("memory"));
  EXPECT_TRUE(IsMemoryDatabase(" \\MEMORY\\ "));
  EXPECT_FALSE(IsMemoryDatabase("Memory2"));
  // Separators are stripped only at the ends, so the inner folder part keeps this from being the
  // memory name.
  EXPECT_FALSE(IsMemoryDatabase("/db/Memory"));
}

// The pieces take a name as given: they neither trim nor turn "\\" beyond
// what each one says, so callers that keep a name as typed can use them.
TEST(FileNames, NamesAsGiven) {
  using TNameFunction = std::string (*)(std::string_view);
  // Each row gives an input and the expected output of one transform that takes a single argument.
  const struct {
    TNameFunction F;
    const char* In;
    const char* Out;
  } transforms[] = {
      {TrimBlanks, "\t ORDERS \n", "ORDERS"},
      {TrimBlanks, " \x01 ", ""},
      {TrimBlanks, "a b", "a b"},
      {NormalizeSeparators, " C:\\db\\ ", " C:/db/ "},
      {IncludeTrailingSlash, " /db ", " /db /"},
      {IncludeTrailingSlash, "", "/"},
      {IncludeTrailingSlash, "/db/", "/db/"},
      {ExcludeTrailingSlash, "/db//", "/db/"},
      {ExcludeTrailingSlash, "/", "/"},
      {ExcludeTrailingSlash, "db\\", "db\\"},
  };
  for (const auto& t : transforms) EXPECT_EQ(t.F(t.In), t.Out) << "input '" << t.In << "'";

  // SameName differs from SameText only by trimming, so blank-padded and empty pairs match by name
  // alone.
  struct {
    const char* A;
    const char* B;
    bool Text;  // SameText
    bool Name;  // SameName
  } cases[] = {
      {"Orders", "ORDERS", true, true},  {" Orders ", "orders", false, true},
      {"Orders", "Order", false, false}, {"\xC4", "\xE4", false, false},  // ASCII folding only
      {"a_1", "A_1", true, true},        {"", "  ", false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SameText(c.A, c.B), c.Text) << c.A << " / " << c.B;
    EXPECT_EQ(SameName(c.A, c.B), c.Name) << c.A << " / " << c.B;
  }

  // IsMemoryName turns "\" itself, then strips the separators at both ends.
  EXPECT_TRUE(IsMemoryName("\\MEMORY/"));
  EXPECT_FALSE(IsMemoryName(" Memory"));  // not trimmed, unlike IsMemoryDatabase
  // Nothing is left after the separators are stripped.
  EXPECT_FALSE(IsMemoryName("//"));
}

TEST(FileNames, ListFilesSkipsFoldersAndMatchesLikeWindows) {
  testing::TempFolder folder;
  // Seven files are written. "c.dat.old" ends in ".old", so it must not match "*.dat".
  for (const char* name : {"A.dat", "b.DAT", "c.dat.old", "A.dup", "A.iup", "A.bup", "x.up"})
    folder.Write(name, "x");
  // The folder's name matches the mask, to show that folders are skipped.
  std::filesystem::create_directory(folder.Path() / "sub.dat");
  // A read-only file must still be listed.
  std::filesystem::permissions(folder.Path() / "b.DAT", std::filesystem::perms::owner_read);

  // The results are sorted because their order follows the folder search.
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  EXPECT_EQ(sorted(ListFiles(folder.Str() + "/*.dat", true)),
            (std::vector<std::string>{"A.dat", "b.DAT"}));
  // The "\" before the mask is turned into a separator. Without extensions, both ".dat" and ".DAT"
  // are dropped.
  EXPECT_EQ(sorted(ListFiles(folder.Str() + "\\*.dat", false)),
            (std::vector<std::string>{"A", "b"}));
  // "?" stands for exactly one character, so "x.up", which has none before "up", is left out.
  EXPECT_EQ(sorted(ListFiles(folder.Str() + "/*.?up", true)),
            (std::vector<std::string>{"A.bup", "A.dup", "A.iup"}));
  // "*.*" matches all seven files; the subfolder is still skipped.
  EXPECT_EQ(ListFiles(folder.Str() + "/*.*", true).size(), 7u);
  // A missing folder gives an empty list, not an error.
  EXPECT_TRUE(ListFiles(folder.Str() + "/missing/*.dat", true).empty());
}

TEST(SmallHelpers, KeyCountsRoundingAndBuffers) {
  // IDs run from 1 up to the int32 maximum and then wrap back to 1.
  EXPECT_EQ(NextID(0), 1);
  EXPECT_EQ(NextID(2147483646), 2147483647);
  EXPECT_EQ(NextID(2147483647), 1);

  uint8_t a[300], b[300];
  std::memset(a, 7, sizeof a);
  std::memset(b, 7, sizeof b);
  // Identical 300-byte buffers report 254, so the common prefix is capped at 254; otherwise it is
  // capped at the given count, here 10.
  EXPECT_EQ(CommonPrefixLength(a, b, 300), 254u);
  EXPECT_EQ(CommonPrefixLength(a, b, 10), 10u);
  b[3] = 8;
  EXPECT_EQ(CommonPrefixLength(a, b, 300), 3u);
  std::memset(a, 0, sizeof a);
  a[0] = 1;
  // Counts zero bytes backwards from the end pointer, capped at 254 and at the count. At a+5 over
  // 5 bytes, a[4]..a[1] are zero and a[0]=1 stops the count, which gives 4.
  EXPECT_EQ(TrailingZeroCount(a + 300, 300), 254u);
  EXPECT_EQ(TrailingZeroCount(a + 5, 5), 4u);
  EXPECT_EQ(TrailingZeroCount(a + 5, 2), 2u);

  EXPECT_EQ(RoundUpTo(0, 256), 0);
  EXPECT_EQ(RoundUpTo(1, 256), 256);
  EXPECT_EQ(RoundUpTo(512, 256), 512);
  // Rounds up toward positive infinity, so -5 rounded to a multiple of 4 is -4. A multiple of 0
  // leaves the value as it is.
  EXPECT_EQ(RoundUpTo(-5, 4), -4);
  EXPECT_EQ(RoundUpTo(13, 0), 13);
  EXPECT_EQ(MinInt16(-3, 2), -3);
  EXPECT_EQ(MaxInt64(int64_t{1} << 40, 3), int64_t{1} << 40);
  EXPECT_EQ(MinDouble(1.5, -2.5), -2.5);

  void* buffer = nullptr;
  int64_t size = 0;
  // Starting from nullptr and size 0, the call allocates.
  ResizeBuffer(16, buffer, size, false);
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(size, 16);
  std::memset(buffer, 0xAB, 16);
  ResizeBuffer(8, buffer, size, false);  // shrinking not allowed: unchanged
  EXPECT_EQ(size, 16);
  // Growing keeps the old bytes and zero-fills the new bytes 16..31.
  ResizeBuffer(32, buffer, size, false);
  EXPECT_EQ(static_cast<uint8_t*>(buffer)[15], 0xAB);
  EXPECT_EQ(static_cast<uint8_t*>(buffer)[16], 0);
  EXPECT_EQ(static_cast<uint8_t*>(buffer)[31], 0);
  // With the last argument true, shrinking is allowed.
  ResizeBuffer(4, buffer, size, true);
  EXPECT_EQ(size, 4);
  // Size 0 releases the buffer even without the shrink flag.
  ResizeBuffer(0, buffer, size, false);
  EXPECT_EQ(buffer, nullptr);
  EXPECT_EQ(size, 0);
}

TEST(SmallHelpers, SortedSearchFindsOrGivesTheInsertPlace) {
  const std::vector<int> items = {10, 20, 30, 40, 50};
  struct Case {
    int key;
    size_t at;
    bool found;
  } cases[] = {{5, 0, false}, {10, 0, true}, {25, 2, false},
               {30, 2, true}, {50, 4, true}, {55, 5, false}};
  for (const Case& c : cases) {
    // found starts opposite to the expected value, so every case must set it.
    bool found = !c.found;
    // The comparator returns the sign of item against key. The result is the index of the match
    // or, when the key is missing, the place to insert it. For example, 25 goes at 2, between 20
    // and 30, and 55 goes at 5, past the end.
    const size_t at = SortedSearch(
        items.size(), [&](size_t i) { return items[i] < c.key   ? -1
                                             : items[i] > c.key ? 1
                                                                : 0; },
        found);
    EXPECT_EQ(at, c.at) << c.key;
    EXPECT_EQ(found, c.found) << c.key;
  }
  bool found = true;
  // An empty range gives insert place 0 and not found.
  EXPECT_EQ(SortedSearch(
                0, [](size_t) { return 0; }, found),
            0u);
  EXPECT_FALSE(found);
}

TEST(SystemInfo, NamesIdsAndTicks) {
  EXPECT_LE(SystemComputerName().size(), 15u);
  EXPECT_NE(CurrentProcessId(), 0u);
  uint32_t mainThread = CurrentThreadId();
  uint32_t otherThread = 0;
  std::thread([&] { otherThread = CurrentThreadId(); }).join();
  EXPECT_NE(mainThread, otherThread);
  // The tick count must advance by at least the 20 milliseconds slept.
  uint64_t before = TickCount64();
  SleepMilliseconds(20);
  EXPECT_GE(TickCount64() - before, 20u);
}

}  // namespace
}  // namespace zeprim
