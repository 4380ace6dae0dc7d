// Passwords typed or read from a file, and the 8-bit forms offered for the
// tables' code pages.

#include "components/password_forms.h"

#include <algorithm>
#include <set>

#include <gtest/gtest.h>

namespace zeprim {
namespace {

bool Has(const std::vector<std::string>& forms, const std::string& form) {
  return std::find(forms.begin(), forms.end(), form) != forms.end();
}

TEST(PasswordFormsTest, EachCodePageThatCanWriteThePasswordGivesItsForm) {
  // "Hasło żółć" in UTF-8.
  const std::string typed = "Has\xC5\x82o \xC5\xBC\xC3\xB3\xC5\x82\xC4\x87";
  std::vector<std::string> forms = PasswordForms(typed);
  ASSERT_GE(forms.size(), 2u);
  EXPECT_EQ(forms.front(), "Has\xB3o \xBF\xF3\xB3\xE6");  // windows-1250, the system page
  EXPECT_EQ(forms.back(), typed);                         // and the bytes as given
  // Windows-1257 has the letters too, at other places.
  EXPECT_TRUE(Has(forms, "Has\xF9o \xFD\xF3\xF9\xE3"));
  // Windows-1252 has no "ł": it gives no form.
  for (const std::string& f : forms) EXPECT_EQ(f.find('?'), std::string::npos);
  EXPECT_EQ(std::set<std::string>(forms.begin(), forms.end()).size(), forms.size());
}

TEST(PasswordFormsTest, TheTerminalsEncodingIsReadAndOddBytesKept) {
  struct Case {
    const char* What;
    std::string Text, Encoding;
    std::vector<std::string> Expected;  // the first forms, in order
  } cases[] = {
      {"ASCII has one form", "Tajne haslo", "UTF-8", {"Tajne haslo"}},
      {"Latin-2 terminal", "\xBF\xF3\xB3w", "ISO-8859-2", {"\xBF\xF3\xB3w"}},
      {"a terminal said to be ASCII that sends UTF-8", "\xC5\xBC", "ANSI_X3.4-1968", {"\xBF"}},
      {"bytes valid in no encoding", "\xFF\xFE", "UTF-8", {"\xFF\xFE"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    std::vector<std::string> forms = PasswordForms(c.Text, c.Encoding);
    ASSERT_GE(forms.size(), c.Expected.size());
    for (size_t i = 0; i < c.Expected.size(); ++i) EXPECT_EQ(forms[i], c.Expected[i]);
    EXPECT_TRUE(Has(forms, c.Text));
  }
  EXPECT_EQ(PasswordForms("Tajne").size(), 1u);
  EXPECT_EQ(PasswordForms("\xFF\xFE").size(), 1u);
  EXPECT_FALSE(TerminalEncoding().empty());
}

}  // namespace
}  // namespace zeprim
