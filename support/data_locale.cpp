// The engine's locale list.

#include "support/data_locale.h"

#include <algorithm>
#include <stdexcept>

#include "platform/collation.h"
#include "platform/nls.h"
#include "support/locale_compare.h"

namespace zeprim {

namespace {

constexpr size_t kMaxNameLength = 255;

// Keeps at most the first 255 bytes of a name or abbreviation, the limit the entry fields
// document.
std::string Cut(std::string s) {
  if (s.size() > kMaxNameLength) s.resize(kMaxNameLength);
  return s;
}

}  // namespace

void TDataLocaleList::BuildLocaleList() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // Rebuilding starts from an empty list, so calling BuildLocaleList twice does not duplicate
  // entries. The whole build holds the lock, so a reader sees either the old list or the finished
  // one.
  items_.clear();
  for (uint32_t id : EnumSupportedLocales()) {
    const uint32_t languageId = LanguageIdOf(id);
    std::string abbreviation = LocaleAbbrevLanguageName(languageId);
    // Locales whose language has no abbreviation are left out. An entry stores the language
    // identifier, not the enumerated locale identifier.
    if (abbreviation.empty()) continue;
    items_.push_back(std::make_unique<TDataLocale>(
        engine_, languageId, Cut(LocaleLanguageName(languageId)), Cut(abbreviation)));
    // The phone book entry is pushed straight after the matching language's entry, but the sort
    // below places it by its own name.
    if (PrimaryLanguageOf(languageId) == 7 && SubLanguageOf(languageId) == 1)
      items_.push_back(std::make_unique<TDataLocale>(engine_, kGermanPhoneBookLocale,
                                                     "German (German Phone Book)", "DEP"));
  }
  // The sort is stable and compares names as UTF-8. Entries whose names compare equal keep their
  // enumeration order, and that order decides which one LocaleIdOfName and GetSortTable find
  // first.
  std::stable_sort(items_.begin(), items_.end(), [](const auto& a, const auto& b) {
    return CompareUtf8Text(a->Name, b->Name) < 0;
  });
  // Inserted after sorting so that "ANSI Standard", identifier 0, is always entry 0 wherever its
  // name would sort.
  items_.insert(items_.begin(), std::make_unique<TDataLocale>(engine_, 0, "ANSI Standard", "ANSI"));
}

void TDataLocaleList::ClearLocaleList() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  items_.clear();
}

// Reads no list state, so it takes no lock. 0 counts as usable whether or not the system reports
// it installed.
bool TDataLocaleList::IsLocaleUsable(uint32_t localeId) const {
  return localeId == 0 || IsLocaleInstalled(localeId);
}

bool TDataLocaleList::LocaleNameExists(const std::string& name) const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return std::any_of(items_.begin(), items_.end(),
                     [&](const auto& e) { return SameTextIgnoreCase(e->Name, name); });
}

// Linear search that ignores letter case. A miss returns 0, which is also the ANSI Standard
// entry's identifier.
uint32_t TDataLocaleList::LocaleIdOfName(const std::string& name) const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  for (const auto& e : items_)
    if (SameTextIgnoreCase(e->Name, name)) return e->LocaleID;
  return 0;
}

// Builds tables lazily into the entries themselves, which is why this method is not const. The
// table is returned as a copy.
TSortTable TDataLocaleList::GetSortTable(uint32_t localeId) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  auto tableOf = [](TDataLocale& e) -> const TSortTable& {
    if (!e.SortTableBuilt) {
      e.SortTable = BuildSortTable(e.LocaleID);
      e.SortTableBuilt = true;
    }
    return e.SortTable;
  };
  // The result falls back in three steps: a freshly built locale-0 table, then the listed ANSI
  // entry's cached table, then the requested entry's table. With an empty list, a request for 5
  // gets the fresh table. A request for 0 matches the ANSI entry in both loops.
  TSortTable result = BuildSortTable(0);  // the "ANSI Standard" table
  for (auto& e : items_) {
    if (e->LocaleID == 0) {
      result = tableOf(*e);
      break;
    }
  }
  for (auto& e : items_) {
    if (e->LocaleID == localeId) {
      result = tableOf(*e);
      break;
    }
  }
  return result;
}

size_t TDataLocaleList::Count() const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return items_.size();
}

const TDataLocale& TDataLocaleList::Item(size_t index) const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // The reference points at the owned entry, not into the vector, so it stays valid after the lock
  // is released until the list is cleared or rebuilt.
  if (index >= items_.size()) throw std::out_of_range("Locale list index out of bounds");
  return *items_[index];
}

}  // namespace zeprim
