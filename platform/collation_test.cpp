// Code pages, locale identifiers, collation (weight table against ICU) and
// case mapping of the platform's national language support.

#include "platform/collation.h"

#include <random>
#include <string>

#include <gtest/gtest.h>

#include "platform/code_page.h"
#include "platform/convert_error.h"
#include "platform/guid.h"
#include "platform/nls.h"

namespace zeprim {
namespace {

constexpr uint32_t kPolish = 0x0415;
constexpr uint32_t kEnglishUS = 0x0409;
constexpr uint32_t kGerman = 0x0407;
constexpr uint32_t kUnknown = 0x9999;

TEST(NlsTest, LocaleIdentifiersMapToIcu) {
  struct Case {
    uint32_t id;
    const char* icu;
  } cases[] = {{kPolish, "pl_PL"},
               {kGerman, "de_DE"},
               {kGermanPhoneBookLocale, "de_DE@collation=phonebook"},
               {0x040A, "es_ES@collation=traditional"},
               {kUnknown, ""},
               {0, ""}};
  for (const Case& c : cases) EXPECT_EQ(IcuLocaleOfLcid(c.id), c.icu) << std::hex << c.id;
  EXPECT_TRUE(IsLocaleInstalled(kPolish));
  EXPECT_TRUE(IsLocaleInstalled(kGermanPhoneBookLocale));
  EXPECT_FALSE(IsLocaleInstalled(kUnknown));
  EXPECT_FALSE(IsLocaleInstalled(0x00050415));  // a sort Polish does not have
}

TEST(NlsTest, AnsiCodePages) {
  struct Case {
    uint32_t id;
    uint32_t cp;
  } cases[] = {{kPolish, 1250},
               {0x0405, 1250},
               {0x0419, 1251},
               {0x0C1A, 1251},
               {0x081A, 1250},
               {kEnglishUS, 1252},
               {kGerman, 1252},
               {0x0408, 1253},
               {0x041F, 1254},
               {0x042C, 1254},
               {0x082C, 1251},
               {0x040D, 1255},
               {0x0401, 1256},
               {0x0427, 1257},
               {0x042A, 1258},
               {0x041E, 874},
               {0x0411, 932},
               {0x0804, 936},
               {0x0412, 949},
               {0x0404, 950},
               {0x0439, kSystemCodePage},  // Hindi has no ANSI page
               {0, kSystemCodePage},
               {kUnknown, kSystemCodePage}};
  for (const Case& c : cases) EXPECT_EQ(AnsiCodePageOfLocale(c.id), c.cp) << std::hex << c.id;
}

TEST(NlsTest, SupportedLocalesHaveNamesAndAbbreviations) {
  std::vector<uint32_t> ids = EnumSupportedLocales();
  ASSERT_GT(ids.size(), 100u);
  for (uint32_t id : ids) {
    EXPECT_FALSE(LocaleLanguageName(id).empty()) << std::hex << id;
    EXPECT_EQ(LocaleAbbrevLanguageName(id).size(), 3u) << std::hex << id;
    EXPECT_EQ(SubLanguageOf(id) == 0, false);
  }
  EXPECT_EQ(LocaleLanguageName(kPolish), "Polish (Poland)");
  EXPECT_EQ(LocaleAbbrevLanguageName(kPolish), "PLK");
  EXPECT_EQ(LocaleAbbrevLanguageName(kGerman), "DEU");
  EXPECT_EQ(LocaleLanguageName(kUnknown), "");
}

TEST(CodePageTest, SingleBytePagesRoundTripEveryByte) {
  for (uint32_t cp : {874u, 1250u, 1251u, 1252u, 1253u, 1254u, 1255u, 1256u, 1257u, 1258u}) {
    std::string all;
    for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
    std::u16string wide = CodePageToUnicode(cp, all);
    ASSERT_EQ(wide.size(), 256u) << cp;
    EXPECT_EQ(UnicodeToCodePage(cp, wide), all) << cp;
  }
  // A character the page lacks: strict refuses, lenient writes "?".
  EXPECT_THROW(Utf8ToCodePage(1250, "\xE4\xB8\xAD"), EConvertError);
  EXPECT_EQ(Utf8ToCodePage(1250, "a\xE4\xB8\xAD", false), "a?");
  EXPECT_EQ(Utf8ToCodePage(1250, "\xC5\x82"), "\xB3");  // l with stroke
}

TEST(CodePageTest, InvalidDoubleByteTextIsAConversionError) {
  // 0x82 0xA0 is a valid Shift-JIS pair; a lone lead byte is not.
  EXPECT_NO_THROW(CodePageToUnicode(932, "\x82\xA0"));
  EXPECT_THROW(CodePageToUnicode(932, "abc\x82"), EConvertError);
  EXPECT_EQ(CodePageToUnicode(932, "abc\x82", false).substr(0, 3), u"abc");
  EXPECT_THROW(Utf8ToCodePage(1250, "\xFF\xFE"), EConvertError);  // not UTF-8
}

TEST(CodePageTest, SystemCaseMappingKeepsLength) {
  char text[] = "abc\xB3\xB9\xDF xyz";  // l-stroke, a-ogonek, sharp s in 1250
  SystemUpperCase(text);
  EXPECT_STREQ(text, "ABC\xA3\xA5\xDF XYZ");
  SystemLowerCase(text);
  EXPECT_STREQ(text, "abc\xB3\xB9\xDF xyz");
}

std::string RandomText(std::mt19937& rng, const std::string& alphabet, size_t maxLen) {
  std::uniform_int_distribution<size_t> len(0, maxLen);
  std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
  std::string s(len(rng), ' ');
  for (char& c : s) c = alphabet[pick(rng)];
  return s;
}

// The weight table must answer exactly as ICU does, for both flag sets, on
// texts that mix letters, accents, case, punctuation, digits, undefined and
// zero bytes.
TEST(CollationTest, WeightTableAgreesWithIcu) {
  const uint32_t flagSets[] = {cfStringSort | cfIgnoreNonSpace,
                               cfStringSort | cfIgnoreNonSpace | cfIgnoreCase};
  std::string anyByte;
  for (int b = 0; b < 256; ++b) anyByte += static_cast<char>(b);
  const std::string latin = "aAbBcClL\xA3\xB3mMzZ\xBF\xAF-' .,09eE\xE9\xC9\xEA\xDF\xB7";
  int fastLocales = 0;
  for (uint32_t id : {kPolish, kEnglishUS, kGerman, kGermanPhoneBookLocale, 0x0406u, 0x040Cu,
                      0x041Fu, 0x0405u, 0x0419u, 0x0408u, 0x040Eu, 0x0427u}) {
    for (uint32_t flags : flagSets) {
      if (HasFastCollation(id, flags)) ++fastLocales;
      std::mt19937 rng(id ^ flags);
      for (int i = 0; i < 3000; ++i) {
        const std::string& alphabet = (i % 2 == 0) ? latin : anyByte;
        std::string a = RandomText(rng, alphabet, 8);
        std::string b =
            (i % 3 == 0) ? a + RandomText(rng, alphabet, 3) : RandomText(rng, alphabet, 8);
        ASSERT_EQ(CompareStringLocale(id, flags, a.data(), a.size(), b.data(), b.size()),
                  CompareStringLocaleIcu(id, flags, a.data(), a.size(), b.data(), b.size()))
            << std::hex << id << " flags " << flags << " '" << a << "' '" << b << "'";
      }
    }
  }
  // Polish and the Western pages must take the fast path at least.
  EXPECT_TRUE(HasFastCollation(kPolish, flagSets[0]));
  EXPECT_TRUE(HasFastCollation(kEnglishUS, flagSets[1]));
  EXPECT_GE(fastLocales, 8);
}

TEST(CollationTest, FlagsDecideAccentAndCase) {
  const uint32_t sensitive = cfStringSort | cfIgnoreNonSpace;
  const uint32_t insensitive = sensitive | cfIgnoreCase;
  struct Case {
    uint32_t id;
    uint32_t flags;
    std::string a, b;
    int expected;
  } cases[] = {
      {kEnglishUS, insensitive, "resume", "R\xC9SUM\xC9", 0},
      {kEnglishUS, sensitive, "resume", "R\xC9SUM\xC9", -1},
      {kEnglishUS, sensitive, "resume", "r\xE9sum\xE9", 0},  // accents never count
      {kEnglishUS, sensitive, "co-op", "coop", -1},          // string sort: hyphen counts
      {kPolish, sensitive, "\xB3", "l", 1},                  // l-stroke after l
      {kPolish, sensitive, "\xB3", "m", -1},                 // and before m
      {kGermanPhoneBookLocale, insensitive, "M\xFCller", "Mueller", 0},
      {kGerman, insensitive, "M\xFCller", "Mueller", 1},  // u-umlaut is u: l after e
      {kEnglishUS, sensitive, "l\xB7la", "lla", 0},       // the l + middle dot contraction
      {kEnglishUS, sensitive, "l\xB7", "l", 0},           // its dot is no letter of its own
      {0x041F, insensitive, "\xFD", "I", 0},  // Turkish dotless i is upper-case I's partner
  };
  for (const Case& c : cases)
    EXPECT_EQ(CompareStringLocale(c.id, c.flags, c.a.data(), c.a.size(), c.b.data(), c.b.size()),
              c.expected)
        << std::hex << c.id << " '" << c.a << "' '" << c.b << "'";
}

TEST(CollationTest, DoubleByteAndUnknownLocalesCompare) {
  const uint32_t flags = cfStringSort | cfIgnoreNonSpace;
  // Japanese hiragana a (82 A0) before i (82 A2); an invalid tail still compares.
  EXPECT_EQ(CompareStringLocale(0x0411, flags, "\x82\xA0", 2, "\x82\xA2", 2), -1);
  EXPECT_EQ(CompareStringLocale(0x0411, flags, "ab\x82", 3, "ab\x82", 3), 0);
  EXPECT_EQ(CompareStringLocale(kUnknown, flags, "a", 1, "b", 1), -1);
}

TEST(CollationTest, LongTextsCompareWhole) {
  const uint32_t flags = cfStringSort | cfIgnoreNonSpace;
  std::string a(200000, 'a'), b = a;
  b.back() = 'b';
  EXPECT_EQ(CompareStringLocale(kPolish, flags, a.data(), a.size(), b.data(), b.size()), -1);
  EXPECT_EQ(CompareStringLocaleIcu(kPolish, flags, a.data(), a.size(), b.data(), b.size()), -1);
  a[0] = '\xB7';  // a contraction trigger sends the whole text to ICU
  b[0] = '\xB7';
  EXPECT_EQ(CompareStringLocale(kEnglishUS, flags, a.data(), a.size(), b.data(), b.size()), -1);
  std::string sjis(100001, 'a');
  sjis.back() = '\x82';  // a broken tail on a long double-byte text
  EXPECT_EQ(CompareStringLocale(0x0411, flags, sjis.data(), sjis.size(), sjis.data(), sjis.size()),
            0);
}

TEST(CaseMappingTest, LocaleRulesAndLengthKept) {
  struct Case {
    uint32_t id;
    bool upper;
    std::string in, out;
  } cases[] = {
      {kPolish, true, "za\xBF\xF3\xB3\xE6 g\xEA\x9C\x6C\xB9 ja\x9F\xF1",
       "ZA\xAF\xD3\xA3\xC6 G\xCA\x8C\x4C\xA5 JA\x8F\xD1"},
      {kPolish, false,
       "\xA3\xD3"
       "D\xAF",
       "\xB3\xF3"
       "d\xBF"},
      {0x041F, true, "i\xFD", "\xDDI"},  // Turkish: i -> dotted I, dotless i -> I
      {kGerman, true,
       "stra\xDF"
       "e",
       "STRA\xDF"
       "E"},                                           // sharp s has no one-letter upper case
      {0x0419, true, "\xE0\xE1\xE2", "\xC0\xC1\xC2"},  // Cyrillic in 1251
  };
  for (const Case& c : cases) {
    std::string t = c.in;
    MapStringCase(c.id, c.upper, t.data(), t.size());
    EXPECT_EQ(t, c.out) << std::hex << c.id;
  }
  std::string sjis = "ab\x82\xA0";  // ASCII letters change, the kana stays
  MapStringCase(0x0411, true, sjis.data(), sjis.size());
  EXPECT_EQ(sjis, "AB\x82\xA0");
  std::string broken = "a\x82";  // a lone lead byte is left alone
  MapStringCase(0x0411, true, broken.data(), broken.size());
  EXPECT_EQ(broken, "A\x82");
}

TEST(Utf8TextTest, NamesCompareWithAndWithoutCase) {
  EXPECT_TRUE(SameTextIgnoreCase("ansi standard", "ANSI Standard"));
  EXPECT_TRUE(SameTextIgnoreCase("Norwegian Bokm\xC3\xA5l", "NORWEGIAN BOKM\xC3\x85L"));
  EXPECT_FALSE(SameTextIgnoreCase("Polish", "Polis"));
  EXPECT_LT(CompareUtf8Text("German", "German (German Phone Book)"), 0);
  EXPECT_LT(CompareUtf8Text("alpha", "Beta"), 0);
}

TEST(GuidTest, VersionFourRegistryForm) {
  std::string a = NewGuidText(), b = NewGuidText();
  ASSERT_EQ(a.size(), 38u);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.front(), '{');
  EXPECT_EQ(a.back(), '}');
  for (size_t i : {9u, 14u, 19u, 24u}) EXPECT_EQ(a[i], '-');
  EXPECT_EQ(a[15], '4');
  EXPECT_NE(std::string("89AB").find(a[20]), std::string::npos);
  for (char c : a) EXPECT_TRUE(std::string("{}-0123456789ABCDEF").find(c) != std::string::npos);
}

}  // namespace
}  // namespace zeprim
