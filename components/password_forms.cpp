#include "components/password_forms.h"

#include <langinfo.h>
#include <locale.h>

#include <algorithm>
#include <cstdint>
#include <optional>

#include <unicode/ucnv.h>
#include <unicode/ucnv_err.h>

#include "platform/code_page.h"
#include "platform/convert_error.h"

namespace zeprim {

namespace {

// Every code page AnsiCodePageOfLocale can answer, the system page first.
constexpr uint32_t kTableCodePages[] = {
    kSystemCodePage, 1251, 1252, 1253, 1254, 1255, 1256, 1257, 1258, 874, 932, 936, 949, 950};

// The text in UTF-16; nothing when a byte sequence is not valid in the encoding.
std::optional<std::u16string> Decode(std::string_view text, const std::string& encoding) {
  UErrorCode status = U_ZERO_ERROR;
  UConverter* cnv = ucnv_open(encoding.c_str(), &status);
  if (U_FAILURE(status) || cnv == nullptr) return std::nullopt;
  ucnv_setToUCallBack(cnv, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
  std::u16string out(text.size() * 2 + 2, u'\0');
  int32_t n = 0;
  if (U_SUCCESS(status)) {
    n = ucnv_toUChars(cnv, reinterpret_cast<UChar*>(out.data()), static_cast<int32_t>(out.size()),
                      text.data(), static_cast<int32_t>(text.size()), &status);
  }
  ucnv_close(cnv);
  if (U_FAILURE(status)) return std::nullopt;
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace

std::string TerminalEncoding() {
  std::string encoding;
  locale_t user = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(0));
  if (user != static_cast<locale_t>(0)) {
    if (const char* codeset = nl_langinfo_l(CODESET, user)) encoding = codeset;
    freelocale(user);
  }
  return encoding.empty() ? std::string("UTF-8") : encoding;
}

std::vector<std::string> PasswordForms(std::string_view text, const std::string& encoding) {
  std::vector<std::string> forms;
  auto add = [&](std::string form) {
    if (std::find(forms.begin(), forms.end(), form) == forms.end())
      forms.push_back(std::move(form));
  };
  // A terminal said to be plain ASCII often passes UTF-8 on all the same.
  std::optional<std::u16string> wide = Decode(text, encoding);
  if (!wide && encoding != "UTF-8") wide = Decode(text, "UTF-8");
  if (wide) {
    for (uint32_t page : kTableCodePages) {
      if (!IsCodePageAvailable(page)) continue;
      try {
        add(UnicodeToCodePage(page, *wide, true));
      } catch (const EConvertError&) {
        // The page cannot write the password; no table of it can have it.
      }
    }
  }
  add(std::string(text));
  return forms;
}

}  // namespace zeprim
