// Locale comparison, sort tables, the engine's locale list and the locale
// string list.

#include "support/locale_compare.h"

#include <gtest/gtest.h>

#include "engine/errors/engine_error.h"
#include "support/data_locale.h"
#include "support/locale_sort_table.h"
#include "support/locale_string_list.h"

namespace zeprim {
namespace {

// Locale identifiers shared by the tests below; 0 is used directly for the byte-order (ANSI)
// locale.
constexpr uint32_t kPolish = 0x0415;
constexpr uint32_t kEnglishUS = 0x0409;

// Each case compares a with b under locale id, case-insensitively when ci is set. It covers length
// bytes when length is nonzero and runs up to the terminating zero when length is zero. Locale 0
// compares bytes, so "a" (0x61) sorts after "B" (0x42). US English puts letters before case and
// gives -1 for the same pair.
TEST(CompareCollatedTest, TableOfCases) {
  struct Case {
    uint32_t id;
    const char* a;
    const char* b;
    bool ci;
    size_t length;
    int expected;
  } cases[] = {
      {0, "a", "B", false, 0, 1},  // byte order: lower case after upper case
      {0, "abc", "ABC", true, 0, 0},
      {0, "abc", "ABD", true, 0, -1},
      {0, "ab", "abc", false, 0, -1},   // the terminating zero takes part
      {0, "\xB3", "\xA3", true, 0, 0},  // l-stroke through the system's upper case
      {0, "abcX", "abcY", false, 3, 0},
      {kEnglishUS, "abcX", "abcY", false, 3, 0},
      {kEnglishUS, "abcX", "abcY", false, 4, -1},
      {kEnglishUS, "resume", "R\xC9SUM\xC9", true, 0, 0},  // 1252 text
      {kEnglishUS, "resume", "R\xC9SUM\xC9", false, 0, -1},
      {kEnglishUS, "a", "B", false, 0, -1},  // letters before case
      {kPolish, "l", "\xB3", false, 0, -1},  // l < l-stroke < m
      {kPolish, "\xB3", "m", false, 0, -1},
      {kPolish,
       "\xB3"
       "ania",
       "lz", true, 0, 1},
      {kPolish, "", "a", false, 0, -1},
  };
  // The streamed identifier, texts and flag name the failing row, since the loop itself reports no
  // case number.
  for (const Case& c : cases)
    EXPECT_EQ(CompareCollated(c.id, c.a, c.b, c.ci, c.length), c.expected)
        << std::hex << c.id << " '" << c.a << "' '" << c.b << "' ci " << c.ci;
  // Zero bytes inside a given length take part (and are ignorable).
  EXPECT_EQ(CompareCollated(kEnglishUS, "ab\0\0", "ab\0c", false, 4), -1);
  // With locale 0 and a length of 4, the comparison goes on past the zero at position 2, so the
  // last bytes, 1 against 2, decide.
  EXPECT_EQ(CompareCollated(0, "ab\0\x01", "ab\0\x02", false, 4), -1);
}

TEST(CompareCollatedTest, BytesAndCharacters) {
  // By default byte 0xFF sorts after 0x7F. With the fourth argument set, the same pair gives -1,
  // the order the bytes would have as signed chars.
  EXPECT_EQ(CompareBytes("\x01\xFF", "\x01\x7F", 2), 1);
  EXPECT_EQ(CompareBytes("\x01\xFF", "\x01\x7F", 2, true), -1);
  // A null pointer sorts after the other text, whichever side it is on.
  EXPECT_EQ(CompareBytes(nullptr, "a", 1), 1);
  EXPECT_EQ(CompareBytes("a", nullptr, 1), -1);
  EXPECT_EQ(CompareBytes("ab", "ac", 1), 0);
  // Locale 0 orders single characters by byte value and US English by letter first, which flips
  // the result for 'a' against 'B'.
  EXPECT_EQ(CompareCollatedChar(0, 'a', 'B'), 1);
  EXPECT_EQ(CompareCollatedChar(kEnglishUS, 'a', 'B'), -1);
  EXPECT_EQ(CompareCollatedChar(kEnglishUS, 'a', 0xE1), 0);  // a and a-acute: accent ignored
  EXPECT_EQ(CompareCollatedChar(kEnglishUS, 'a', 'A'), -1);  // case is not
}

// Upper-casing and then lower-casing in place must give back the original bytes, with the length
// unchanged in both directions.
TEST(LocaleCaseTest, UpperAndLowerKeepLength) {
  char pl[] = "\xBF\xF3\xB3w";
  LocaleUpperCase(kPolish, pl);
  EXPECT_STREQ(pl, "\xAF\xD3\xA3W");
  LocaleLowerCase(kPolish, pl);
  EXPECT_STREQ(pl, "\xBF\xF3\xB3w");
  char ansi[] = "abc\xB9";  // locale 0: the system's mapping in 1250
  LocaleUpperCase(0, ansi);
  EXPECT_STREQ(ansi, "ABC\xA5");
}

// The locale 0 table is the identity, so its lowest and highest bytes are 0 and 255. The neighbour
// functions step by one and wrap at both ends.
TEST(SortTableTest, AnsiStandardIsIdentity) {
  TSortTable t = BuildSortTable(0);
  for (int i = 0; i < 256; ++i) ASSERT_EQ(t[i], i);
  EXPECT_EQ(LowestChar(t), 0);
  EXPECT_EQ(HighestChar(t), 255);
  EXPECT_EQ(PreviousChar(0, t, 'b'), 'a');
  EXPECT_EQ(NextChar(0, t, 'b'), 'c');
  EXPECT_EQ(PreviousChar(0, t, 0), 255);  // wraps round
  EXPECT_EQ(NextChar(0, t, 255), 0);
  EXPECT_TRUE(IsLowestChar(0, t, 0));
  EXPECT_TRUE(IsHighestChar(0, t, 255));
}

TEST(SortTableTest, PolishOrderAndNeighbours) {
  TSortTable t = BuildSortTable(kPolish);
  // Bytes 0 to 30 keep their own positions; only positions 31 to 255 are reordered.
  for (int i = 0; i < 31; ++i) ASSERT_EQ(t[i], i);
  int posL = -1, posLStroke = -1, posM = -1;
  // Marks each byte as it is met, so a byte placed twice, and hence another missing, fails the
  // test.
  bool seen[256] = {};
  for (int i = 0; i < 256; ++i) {
    ASSERT_FALSE(seen[t[i]]) << "byte twice";
    seen[t[i]] = true;
    if (t[i] == 'l') posL = i;
    if (t[i] == 0xB3) posLStroke = i;
    if (t[i] == 'm') posM = i;
  }
  EXPECT_LT(posL, posLStroke);
  EXPECT_LT(posLStroke, posM);
  // From position 31 on, each byte collates no later than the one after it, so the table follows
  // the locale's order.
  for (int i = 32; i < 256; ++i) ASSERT_LE(CompareCollatedChar(kPolish, t[i - 1], t[i]), 0) << i;
  // The neighbours skip bytes that collate equal to c.
  const uint8_t next = NextChar(kPolish, t, 'l');
  EXPECT_NE(CompareCollatedChar(kPolish, next, 'l'), 0);
  EXPECT_LT(CompareCollatedChar(kPolish, 'l', next), 0);
  const uint8_t prev = PreviousChar(kPolish, t, 'l');
  EXPECT_GT(CompareCollatedChar(kPolish, 'l', prev), 0);
}

TEST(DataLocaleListTest, BuildAndLookUp) {
  TDataLocaleList list;
  list.BuildLocaleList();
  // The built list is expected to hold over 100 locales, with entry 0 being the ANSI entry whose
  // identifier is 0.
  ASSERT_GT(list.Count(), 100u);
  EXPECT_EQ(list.Item(0).Name, "ANSI Standard");
  EXPECT_EQ(list.Item(0).Abbreviation, "ANSI");
  EXPECT_EQ(list.Item(0).LocaleID, 0u);
  for (size_t i = 1; i < list.Count(); ++i) {
    EXPECT_FALSE(list.Item(i).Abbreviation.empty());
    EXPECT_LE(list.Item(i).Name.size(), 255u);
  }
  // Names are matched without regard to case, as the lower-case queries show.
  EXPECT_TRUE(list.LocaleNameExists("ansi standard"));
  EXPECT_EQ(list.LocaleIdOfName("ansi standard"), 0u);
  EXPECT_EQ(list.LocaleIdOfName("polish (poland)"), kPolish);
  EXPECT_EQ(list.LocaleIdOfName("German (German Phone Book)"), 0x00010407u);
  // An unknown name also yields 0, the ANSI identifier, so LocaleNameExists is what tells a
  // missing name apart from ANSI.
  EXPECT_EQ(list.LocaleIdOfName("Klingon"), 0u);
  EXPECT_FALSE(list.LocaleNameExists("Klingon"));
  EXPECT_TRUE(list.IsLocaleUsable(0));
  EXPECT_TRUE(list.IsLocaleUsable(kPolish));
  EXPECT_FALSE(list.IsLocaleUsable(0x9999));

  // Sort tables: built on first use, the ANSI table for unlisted identifiers.
  TSortTable pl = list.GetSortTable(kPolish);
  // The table handed out equals one built directly. An identifier the list does not hold gets the
  // ANSI table.
  EXPECT_EQ(pl, BuildSortTable(kPolish));
  EXPECT_EQ(list.GetSortTable(0x00050415), BuildSortTable(0));
  list.ClearLocaleList();
  EXPECT_EQ(list.Count(), 0u);
  // After ClearLocaleList even Polish falls back to the ANSI table, so tables are given only for
  // listed locales.
  EXPECT_EQ(list.GetSortTable(kPolish), BuildSortTable(0));
}

TEST(DataLocaleListTest, UninstalledLocaleIsRefusedWith15878) {
  EXPECT_NO_THROW(CheckLocaleUsable(0, "db", "ORDERS"));
  EXPECT_NO_THROW(CheckLocaleUsable(kPolish, "db", "ORDERS"));
  // FAIL runs only when CheckLocaleUsable returns instead of throwing. The caught error must carry
  // the engine code and the table name that was passed in.
  try {
    CheckLocaleUsable(0x9999, "db", "ORDERS");
    FAIL() << "no error";
  } catch (const EZEPRIMEngineError& e) {
    EXPECT_EQ(e.EngineCode, ZEPRIM_CANNOTLOADLDDRV);
    EXPECT_EQ(e.TableName, "ORDERS");
  }
}

TEST(LocaleStringListTest, SortAndFind) {
  TLocaleStringList list;
  list.LocaleID = kPolish;
  // Adds to an unsorted list append, so Sort must do all the ordering. Upper and lower case
  // interleave in the result because the comparison ignores case.
  for (const char* s : {"m", "\xB3\xF3\x64\xBC", "L", "a", "zebra"}) list.Add(s);
  list.Sort();
  std::vector<std::string> expected = {"a", "L", "\xB3\xF3\x64\xBC", "m", "zebra"};
  EXPECT_EQ(list.Items(), expected);
  // 99 is a value Find must overwrite, whether or not it finds a match.
  size_t index = 99;
  EXPECT_TRUE(list.Find("l", index));  // case-insensitive
  EXPECT_EQ(index, 1u);
  EXPECT_FALSE(list.Find("ma", index));
  EXPECT_EQ(index, 4u);  // where it would be inserted
  EXPECT_FALSE(list.Find("zz", index));
  EXPECT_EQ(index, 5u);
}

TEST(LocaleStringListTest, PatternsAndPrefixes) {
  TLocaleStringList list;
  list.LocaleID = 0;
  // Sorted is set before the adds so that Add inserts each item at its place in the order.
  list.Sorted = true;
  for (const char* s : {"data", "tmp*", "zeta"}) list.Add(s);
  size_t index = 0;
  EXPECT_TRUE(list.FindWithPatterns("tmpfile", index));
  EXPECT_EQ(list[index], "tmp*");
  EXPECT_TRUE(list.FindWithPatterns("TMP", index));
  // "tm" misses because the pattern compares three characters and pads "tm" with a zero byte,
  // which does not match 'p'.
  EXPECT_FALSE(list.FindWithPatterns("tm", index));
  EXPECT_FALSE(list.Find("tmpfile", index));  // plain Find takes "*" literally

  TLocaleStringList words;
  words.LocaleID = kEnglishUS;
  words.Sorted = true;
  words.Duplicates = dupAccept;
  // With dupAccept the second "apple" is kept next to the first, so the list ends as apple, apple,
  // apricot, banana.
  for (const char* s : {"apple", "apricot", "banana", "apple"}) words.Add(s);
  ASSERT_EQ(words.Count(), 4u);
  index = 0;
  EXPECT_TRUE(words.FindPrefix("ap", index, 2));
  EXPECT_EQ(index, 0u);  // the first of the run with the prefix
  index = 3;
  // Starting at 3 leaves only "banana", which does not begin with "ap"; index is then the
  // insertion point 3.
  EXPECT_FALSE(words.FindPrefix("ap", index, 2));  // the search starts at the given index
  EXPECT_EQ(index, 3u);

  TLocaleStringList unique;
  unique.Sorted = true;
  unique.Duplicates = dupError;
  unique.Add("x");
  // The list compares without case, so "X" counts as a duplicate of "x".
  EXPECT_THROW(unique.Add("X"), std::invalid_argument);
}

}  // namespace
}  // namespace zeprim
