// Collation of 8-bit text over ICU with cached collators and, where the
// collation allows it, a per-byte weight table.
//
// The weight table holds, for each byte of a single-byte page, the primary
// weights of its collation elements and their case bits. With strength
// primary (plus the case level when case counts) ICU compares the sequence
// of non-zero primaries first and then the case bits of those elements, so
// a comparison over the table gives ICU's answer as long as no contraction
// or context can form in the texts, no normalisation is applied, variable
// characters are not ignorable and no script reordering is set. Texts that
// hold a byte which can close a contraction of the page ("l" + middle dot)
// go to ICU; the table is only built when the rest holds and every pair of
// single bytes compares as ICU compares it.

#include "platform/collation.h"

#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <unicode/ucnv.h>
#include <unicode/ucol.h>
#include <unicode/ucoleitr.h>
#include <unicode/uset.h>
#include <unicode/ustring.h>

#include "platform/code_page.h"
#include "platform/nls.h"

namespace zeprim {

namespace {

constexpr int kMaxWeightsPerChar = 4;

struct TCharWeights {
  uint8_t Count = 0;
  std::array<uint32_t, kMaxWeightsPerChar> Primary{};
  std::array<uint16_t, kMaxWeightsPerChar> Case{};
};

struct TCollatorCloser {
  void operator()(UCollator* c) const { ucol_close(c); }
};

struct TCollationEntry {
  uint32_t CodePage = kSystemCodePage;
  const char16_t* Table = nullptr;  // single-byte pages
  std::unique_ptr<UCollator, TCollatorCloser> Collator;
  bool Fast = false;
  bool CaseLevel = false;
  bool UpperFirst = false;
  std::array<bool, 256> Trigger{};  // bytes that can close a contraction
  std::array<TCharWeights, 256> Weights{};
  // The common case, one weight or none per byte: the weight (0 for an
  // ignorable byte), its case bits, and whether the byte needs the general
  // walk (several weights, or a contraction trigger).
  std::array<uint32_t, 256> Single{};
  std::array<uint16_t, 256> SingleCase{};
  std::array<bool, 256> Slow{};
};

int Sign(UCollationResult r) { return r == UCOL_LESS ? -1 : (r == UCOL_GREATER ? 1 : 0); }

// Text of up to 64 bytes converts into a stack buffer; longer text into a
// heap buffer.
class TWideText {
 public:
  TWideText(const TCollationEntry& e, const char* text, size_t length) {
    if (e.Table != nullptr) {
      UChar* out = length <= small_.size() ? small_.data() : (large_.resize(length), large_.data());
      for (size_t i = 0; i < length; ++i)
        out[i] = static_cast<UChar>(e.Table[static_cast<uint8_t>(text[i])]);
      data_ = out;
      length_ = static_cast<int32_t>(length);
    } else {
      std::u16string wide = CodePageToUnicode(e.CodePage, std::string_view(text, length), false);
      large_.assign(wide.begin(), wide.end());
      data_ = large_.data();
      length_ = static_cast<int32_t>(large_.size());
    }
  }
  const UChar* Data() const { return data_; }
  int32_t Length() const { return length_; }

 private:
  std::array<UChar, 64> small_{};
  std::vector<UChar> large_;
  const UChar* data_ = nullptr;
  int32_t length_ = 0;
};

int IcuCompare(const TCollationEntry& e, const char* a, size_t alen, const char* b, size_t blen) {
  // ICU counts in 32-bit lengths: a longer text is compared over its first
  // 2^30 bytes (no table text comes near that).
  constexpr size_t kMaxLength = 0x3FFFFFFF;
  if (alen > kMaxLength) alen = kMaxLength;
  if (blen > kMaxLength) blen = kMaxLength;
  TWideText wa(e, a, alen);
  TWideText wb(e, b, blen);
  return Sign(ucol_strcoll(e.Collator.get(), wa.Data(), wa.Length(), wb.Data(), wb.Length()));
}

// Walks the weights of one text, level by level.
class TWeightCursor {
 public:
  TWeightCursor(const TCollationEntry& e, const uint8_t* text, size_t length)
      : w_(e.Weights), text_(text), length_(length) {}
  // Next non-zero primary (and its case bits); false at the end.
  bool Next(uint32_t& primary, uint16_t& caseBits) {
    while (pos_ < length_) {
      const TCharWeights& cw = w_[text_[pos_]];
      if (sub_ < cw.Count) {
        primary = cw.Primary[sub_];
        caseBits = cw.Case[sub_];
        ++sub_;
        return true;
      }
      ++pos_;
      sub_ = 0;
    }
    return false;
  }

 private:
  const std::array<TCharWeights, 256>& w_;
  const uint8_t* text_;
  size_t length_;
  size_t pos_ = 0;
  int sub_ = 0;
};

bool HasTrigger(const TCollationEntry& e, const char* text, size_t length) {
  for (size_t i = 0; i < length; ++i)
    if (e.Trigger[static_cast<uint8_t>(text[i])]) return true;
  return false;
}

// The general walk over the weight lists of each byte.
int WeightCompare(const TCollationEntry& e, const uint8_t* pa, size_t alen, const uint8_t* pb,
                  size_t blen) {
  TWeightCursor ca(e, pa, alen), cb(e, pb, blen);
  for (;;) {
    uint32_t xa = 0, xb = 0;
    uint16_t ka = 0, kb = 0;
    bool ha = ca.Next(xa, ka);
    bool hb = cb.Next(xb, kb);
    if (!ha || !hb) {
      if (ha != hb) return ha ? 1 : -1;
      break;
    }
    if (xa != xb) return xa < xb ? -1 : 1;
  }
  if (!e.CaseLevel) return 0;
  TWeightCursor sa(e, pa, alen), sb(e, pb, blen);
  for (;;) {
    uint32_t xa = 0, xb = 0;
    uint16_t ka = 0, kb = 0;
    bool ha = sa.Next(xa, ka);
    bool hb = sb.Next(xb, kb);
    if (!ha || !hb) return 0;  // the primary sequences are equal, so both end here
    if (ka != kb) {
      int r = ka < kb ? -1 : 1;
      return e.UpperFirst ? -r : r;
    }
  }
}

// Answers from the single weights when no byte needs the general walk;
// returns 2 when one does (the caller then decides by WeightCompare).
int SingleWeightCompare(const TCollationEntry& e, const uint8_t* pa, size_t alen, const uint8_t* pb,
                        size_t blen) {
  size_t i = 0, j = 0;
  int caseResult = 0;
  for (;;) {
    uint32_t x = 0, y = 0;
    while (i < alen) {
      if (e.Slow[pa[i]]) return 2;
      if ((x = e.Single[pa[i]]) != 0) break;
      ++i;
    }
    while (j < blen) {
      if (e.Slow[pb[j]]) return 2;
      if ((y = e.Single[pb[j]]) != 0) break;
      ++j;
    }
    if (i >= alen || j >= blen) {
      // The rest of the other text must still be free of slow bytes.
      for (size_t k = i; k < alen; ++k)
        if (e.Slow[pa[k]]) return 2;
      for (size_t k = j; k < blen; ++k)
        if (e.Slow[pb[k]]) return 2;
      if (i < alen) return 1;
      if (j < blen) return -1;
      return e.CaseLevel ? caseResult : 0;
    }
    if (x != y) {
      for (size_t k = i; k < alen; ++k)
        if (e.Slow[pa[k]]) return 2;
      for (size_t k = j; k < blen; ++k)
        if (e.Slow[pb[k]]) return 2;
      return x < y ? -1 : 1;
    }
    if (caseResult == 0) {
      const uint16_t ka = e.SingleCase[pa[i]], kb = e.SingleCase[pb[j]];
      if (ka != kb) caseResult = (ka < kb) != e.UpperFirst ? -1 : 1;
    }
    ++i;
    ++j;
  }
}

int FastCompare(const TCollationEntry& e, const char* a, size_t alen, const char* b, size_t blen) {
  const uint8_t* pa = reinterpret_cast<const uint8_t*>(a);
  const uint8_t* pb = reinterpret_cast<const uint8_t*>(b);
  // Equal leading bytes give equal weights at every level, unless one of
  // them can take part in a contraction.
  size_t common = 0;
  const size_t shorter = alen < blen ? alen : blen;
  while (common < shorter && pa[common] == pb[common] && !e.Trigger[pa[common]]) ++common;
  if (common < shorter && pa[common] == pb[common]) return 3;  // a trigger: ICU decides
  int r = SingleWeightCompare(e, pa + common, alen - common, pb + common, blen - common);
  if (r != 2) return r;
  if (HasTrigger(e, a, alen) || HasTrigger(e, b, blen)) return 3;
  return WeightCompare(e, pa + common, alen - common, pb + common, blen - common);
}

// The primary weights and case bits of one character, from ICU's collation
// element iterator (32-bit elements: a long primary continues in a
// continuation element).
bool CharWeights(UCollator* coll, UChar ch, TCharWeights& out) {
  UErrorCode status = U_ZERO_ERROR;
  UCollationElements* it = ucol_openElements(coll, &ch, 1, &status);
  if (U_FAILURE(status)) return false;
  out = TCharWeights();
  bool ok = true;
  int32_t ce;
  bool lastWasPrimary = false;
  while ((ce = ucol_next(it, &status)) != UCOL_NULLORDER && U_SUCCESS(status)) {
    uint32_t u = static_cast<uint32_t>(ce);
    bool continuation = (u & 0xC0) == 0xC0;
    if (continuation) {
      if (lastWasPrimary) out.Primary[out.Count - 1] |= (u >> 16);
      continue;
    }
    uint32_t primary = u & 0xFFFF0000u;
    lastWasPrimary = false;
    if (primary == 0) continue;
    if (out.Count == kMaxWeightsPerChar) {
      ok = false;
      break;
    }
    out.Primary[out.Count] = primary;
    out.Case[out.Count] = static_cast<uint16_t>(u & 0xC0);
    ++out.Count;
    lastWasPrimary = true;
  }
  ucol_closeElements(it);
  return ok && U_SUCCESS(status);
}

// Marks the bytes that can close a contraction or prefix context made only
// of characters of the page (only those can meet in our text): every
// character after the first of such a string. False when the set cannot
// be read.
bool MarkContractionTriggers(UCollator* coll, const char16_t* table,
                             std::array<bool, 256>& trigger) {
  UErrorCode status = U_ZERO_ERROR;
  USet* contractions = uset_openEmpty();
  ucol_getContractionsAndExpansions(coll, contractions, nullptr, true, &status);
  bool ok = U_SUCCESS(status);
  std::vector<int> byteOf(0x10000, -1);
  for (int b = 255; b >= 0; --b) byteOf[table[b]] = b;
  const int32_t items = ok ? uset_getItemCount(contractions) : 0;
  for (int32_t i = 0; i < items && ok; ++i) {
    UChar32 start = 0, end = 0;
    UChar str[64];
    UErrorCode st = U_ZERO_ERROR;
    int32_t len = uset_getItem(contractions, i, &start, &end, str, 64, &st);
    if (len == 0) continue;  // a code point range, not a string
    if (U_FAILURE(st)) {
      ok = false;
      break;
    }
    bool all = true;
    for (int32_t k = 0; k < len && all; ++k) all = byteOf[str[k]] >= 0;
    if (!all) continue;
    for (int32_t k = 1; k < len; ++k) trigger[static_cast<size_t>(byteOf[str[k]])] = true;
  }
  uset_close(contractions);
  return ok;
}

void BuildFastTable(TCollationEntry& e) {
  if (e.Table == nullptr) return;
  UCollator* coll = e.Collator.get();
  UErrorCode status = U_ZERO_ERROR;
  if (ucol_getAttribute(coll, UCOL_NORMALIZATION_MODE, &status) == UCOL_ON) return;
  if (ucol_getAttribute(coll, UCOL_ALTERNATE_HANDLING, &status) != UCOL_NON_IGNORABLE) return;
  if (ucol_getAttribute(coll, UCOL_NUMERIC_COLLATION, &status) == UCOL_ON) return;
  UColAttributeValue strength = ucol_getAttribute(coll, UCOL_STRENGTH, &status);
  if (strength != UCOL_PRIMARY) return;
  // Reordered scripts map primaries at compare time; the elements do not.
  status = U_ZERO_ERROR;
  if (ucol_getReorderCodes(coll, nullptr, 0, &status) > 0) return;
  status = U_ZERO_ERROR;
  e.CaseLevel = ucol_getAttribute(coll, UCOL_CASE_LEVEL, &status) == UCOL_ON;
  e.UpperFirst = ucol_getAttribute(coll, UCOL_CASE_FIRST, &status) == UCOL_UPPER_FIRST;
  if (U_FAILURE(status)) return;
  if (!MarkContractionTriggers(coll, e.Table, e.Trigger)) return;
  for (int b = 0; b < 256; ++b) {
    if (!CharWeights(coll, static_cast<UChar>(e.Table[b]), e.Weights[b])) return;
    const TCharWeights& w = e.Weights[b];
    e.Slow[b] = w.Count > 1 || e.Trigger[b];
    e.Single[b] = w.Count == 1 ? w.Primary[0] : 0;
    e.SingleCase[b] = w.Count == 1 ? w.Case[0] : 0;
  }
  // Every pair of bytes must compare as ICU compares it.
  for (int x = 0; x < 256; ++x) {
    for (int y = 0; y < 256; ++y) {
      char cx = static_cast<char>(x), cy = static_cast<char>(y);
      const int fast = FastCompare(e, &cx, 1, &cy, 1);
      if (fast != 3 && fast != IcuCompare(e, &cx, 1, &cy, 1)) return;
    }
  }
  e.Fast = true;
}

std::unique_ptr<TCollationEntry> BuildEntry(uint32_t localeId, uint32_t flags) {
  auto e = std::make_unique<TCollationEntry>();
  e->CodePage = AnsiCodePageOfLocale(localeId);
  e->Table = SingleByteTable(e->CodePage);
  std::string icuName = IcuLocaleOfLcid(localeId);  // empty: the root collation
  UErrorCode status = U_ZERO_ERROR;
  e->Collator.reset(ucol_open(icuName.c_str(), &status));
  if (U_FAILURE(status) || !e->Collator) {
    status = U_ZERO_ERROR;
    e->Collator.reset(ucol_open("", &status));
  }
  UCollator* coll = e->Collator.get();
  status = U_ZERO_ERROR;
  // String sort: punctuation counts like any symbol.
  ucol_setAttribute(coll, UCOL_ALTERNATE_HANDLING, UCOL_NON_IGNORABLE, &status);
  if ((flags & cfIgnoreCase) != 0) {
    ucol_setAttribute(coll, UCOL_STRENGTH, UCOL_PRIMARY, &status);
    ucol_setAttribute(coll, UCOL_CASE_LEVEL, UCOL_OFF, &status);
  } else if ((flags & cfIgnoreNonSpace) != 0) {
    ucol_setAttribute(coll, UCOL_STRENGTH, UCOL_PRIMARY, &status);
    ucol_setAttribute(coll, UCOL_CASE_LEVEL, UCOL_ON, &status);
  } else {
    ucol_setAttribute(coll, UCOL_STRENGTH, UCOL_TERTIARY, &status);
  }
  BuildFastTable(*e);
  return e;
}

std::mutex& EntriesLock() {
  static std::mutex lock;
  return lock;
}

const TCollationEntry& Entry(uint32_t localeId, uint32_t flags) {
  const uint64_t key = (static_cast<uint64_t>(localeId) << 32) | flags;
  thread_local uint64_t lastKey = ~0ull;
  thread_local const TCollationEntry* last = nullptr;
  if (last != nullptr && lastKey == key) return *last;
  static std::map<uint64_t, std::unique_ptr<TCollationEntry>> entries;
  std::lock_guard<std::mutex> guard(EntriesLock());
  auto it = entries.find(key);
  if (it == entries.end()) it = entries.emplace(key, BuildEntry(localeId, flags)).first;
  lastKey = key;
  last = it->second.get();
  return *last;
}

// Case tables of a locale's single-byte page: each character mapped alone
// with the locale's rules, kept only when the result is one byte again.
struct TCaseTables {
  uint32_t CodePage = kSystemCodePage;
  std::string IcuName;
  bool SingleByte = false;
  std::array<char, 256> Upper{};
  std::array<char, 256> Lower{};
};

bool MapOneChar(const std::string& icuName, bool upper, const UChar* in, int32_t inLen,
                std::u16string& out) {
  UChar buf[8];
  UErrorCode status = U_ZERO_ERROR;
  int32_t n = upper ? u_strToUpper(buf, 8, in, inLen, icuName.c_str(), &status)
                    : u_strToLower(buf, 8, in, inLen, icuName.c_str(), &status);
  if (U_FAILURE(status) || n <= 0 || n > 8) return false;
  out.assign(reinterpret_cast<const char16_t*>(buf), static_cast<size_t>(n));
  return true;
}

std::unique_ptr<TCaseTables> BuildCaseTables(uint32_t localeId) {
  auto t = std::make_unique<TCaseTables>();
  t->CodePage = AnsiCodePageOfLocale(localeId);
  t->IcuName = IcuLocaleOfLcid(localeId);
  const char16_t* table = SingleByteTable(t->CodePage);
  t->SingleByte = table != nullptr;
  for (int b = 0; b < 256; ++b) t->Upper[b] = t->Lower[b] = static_cast<char>(b);
  if (!t->SingleByte) return t;
  for (int b = 0; b < 256; ++b) {
    UChar c = static_cast<UChar>(table[b]);
    for (int up = 0; up < 2; ++up) {
      std::u16string mapped;
      if (!MapOneChar(t->IcuName, up == 1, &c, 1, mapped) || mapped.size() != 1) continue;
      std::string back;
      try {
        back = UnicodeToCodePage(t->CodePage, mapped, true);
      } catch (...) {
        continue;  // no form in the page: the character stays as it is
      }
      if (back.size() != 1) continue;
      (up == 1 ? t->Upper : t->Lower)[b] = back[0];
    }
  }
  return t;
}

const TCaseTables& CaseTables(uint32_t localeId) {
  static std::mutex lock;
  static std::map<uint32_t, std::unique_ptr<TCaseTables>> tables;
  std::lock_guard<std::mutex> guard(lock);
  auto it = tables.find(localeId);
  if (it == tables.end()) it = tables.emplace(localeId, BuildCaseTables(localeId)).first;
  return *it->second;
}

// Double-byte text: each character is mapped on its own and written back
// only when its byte form keeps its length.
void MapDoubleByteCase(const TCaseTables& t, bool upper, char* text, size_t length) {
  size_t i = 0;
  while (i < length) {
    size_t charLen = 0;
    std::u16string wide;
    for (size_t n = 1; n <= 2 && i + n <= length && charLen == 0; ++n) {
      try {
        wide = CodePageToUnicode(t.CodePage, std::string_view(text + i, n), true);
        if (!wide.empty()) charLen = n;
      } catch (...) {
        // not a whole character yet (or not valid): try the longer form
      }
    }
    if (charLen == 0) {
      ++i;  // invalid byte: left as it is
      continue;
    }
    std::u16string mapped;
    if (MapOneChar(t.IcuName, upper, reinterpret_cast<const UChar*>(wide.data()),
                   static_cast<int32_t>(wide.size()), mapped)) {
      try {
        std::string back = UnicodeToCodePage(t.CodePage, mapped, true);
        if (back.size() == charLen) std::copy(back.begin(), back.end(), text + i);
      } catch (...) {
        // no byte form: the character stays as it is
      }
    }
    i += charLen;
  }
}

}  // namespace

int CompareStringLocale(uint32_t localeId, uint32_t flags, const char* a, size_t alen,
                        const char* b, size_t blen) {
  const TCollationEntry& e = Entry(localeId, flags);
  if (e.Fast) {
    const int r = FastCompare(e, a, alen, b, blen);
    if (r != 3) return r;
  }
  return IcuCompare(e, a, alen, b, blen);
}

int CompareStringLocaleIcu(uint32_t localeId, uint32_t flags, const char* a, size_t alen,
                           const char* b, size_t blen) {
  return IcuCompare(Entry(localeId, flags), a, alen, b, blen);
}

bool HasFastCollation(uint32_t localeId, uint32_t flags) { return Entry(localeId, flags).Fast; }

void MapStringCase(uint32_t localeId, bool upper, char* text, size_t length) {
  if (text == nullptr || length == 0) return;
  const TCaseTables& t = CaseTables(localeId);
  if (!t.SingleByte) {
    MapDoubleByteCase(t, upper, text, length);
    return;
  }
  const std::array<char, 256>& map = upper ? t.Upper : t.Lower;
  for (size_t i = 0; i < length; ++i) text[i] = map[static_cast<uint8_t>(text[i])];
}

namespace {

std::u16string Utf16Of(const std::string& utf8) {
  std::u16string wide(utf8.size() + 1, u'\0');
  int32_t n = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(reinterpret_cast<UChar*>(wide.data()), static_cast<int32_t>(wide.size()), &n,
                       utf8.data(), static_cast<int32_t>(utf8.size()), 0xFFFD, nullptr, &status);
  wide.resize(U_SUCCESS(status) ? static_cast<size_t>(n) : 0);
  return wide;
}

const UCollator* RootCollator(bool ignoreCase) {
  static std::unique_ptr<UCollator, TCollatorCloser> exact, folded;
  static std::once_flag once;
  std::call_once(once, [] {
    UErrorCode status = U_ZERO_ERROR;
    exact.reset(ucol_open("", &status));
    status = U_ZERO_ERROR;
    folded.reset(ucol_open("", &status));
    status = U_ZERO_ERROR;
    if (folded) ucol_setStrength(folded.get(), UCOL_SECONDARY);
  });
  return ignoreCase ? folded.get() : exact.get();
}

}  // namespace

int CompareUtf8Text(const std::string& a, const std::string& b, bool ignoreCase) {
  const UCollator* coll = RootCollator(ignoreCase);
  std::u16string wa = Utf16Of(a), wb = Utf16Of(b);
  if (coll == nullptr) return wa < wb ? -1 : (wb < wa ? 1 : 0);
  return Sign(
      ucol_strcoll(coll, reinterpret_cast<const UChar*>(wa.data()), static_cast<int32_t>(wa.size()),
                   reinterpret_cast<const UChar*>(wb.data()), static_cast<int32_t>(wb.size())));
}

bool SameTextIgnoreCase(const std::string& a, const std::string& b) {
  std::u16string wa = Utf16Of(a), wb = Utf16Of(b);
  UErrorCode status = U_ZERO_ERROR;
  int32_t r =
      u_strCaseCompare(reinterpret_cast<const UChar*>(wa.data()), static_cast<int32_t>(wa.size()),
                       reinterpret_cast<const UChar*>(wb.data()), static_cast<int32_t>(wb.size()),
                       U_FOLD_CASE_DEFAULT, &status);
  return U_SUCCESS(status) && r == 0;
}

}  // namespace zeprim
