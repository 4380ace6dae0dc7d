// TDataLocale and TDataLocaleList: the engine's list of locales. The engine
// object owns one TDataLocaleList, builds it once right after it is created
// (BuildLocaleList) and clears it when it is destroyed; in between the list
// is only read, except that an entry's sort table is built on first use
// (under the list's lock). Any thread after the build.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/locale_sort_table.h"

namespace zeprim {

class TDataEngine;

class TDataLocale {
 public:
  TDataLocale(TDataEngine* engine, uint32_t localeId, std::string name, std::string abbreviation)
      : Engine(engine),
        LocaleID(localeId),
        Name(std::move(name)),
        Abbreviation(std::move(abbreviation)) {}

  TDataEngine* Engine;  // the engine whose list holds the entry (may be null in tests)
  uint32_t LocaleID;
  std::string Name;          // UTF-8, at most 255 characters
  std::string Abbreviation;  // at most 255 characters
  TSortTable SortTable{};
  bool SortTableBuilt = false;
};

class TDataLocaleList {
 public:
  explicit TDataLocaleList(TDataEngine* engine = nullptr) : engine_(engine) {}
  TDataLocaleList(const TDataLocaleList&) = delete;
  TDataLocaleList& operator=(const TDataLocaleList&) = delete;

  // Fills the list: "ANSI Standard" (0, "ANSI") first, then the supported
  // locales with a non-empty abbreviation, plus "German (German Phone
  // Book)" (0x00010407, "DEP") after German (Germany), sorted by name.
  void BuildLocaleList();
  void ClearLocaleList();

  // True for 0 and for identifiers installed on the system.
  bool IsLocaleUsable(uint32_t localeId) const;
  // Names compare without regard to letter case.
  bool LocaleNameExists(const std::string& name) const;
  // Identifier of the first entry with the name; 0 when none.
  uint32_t LocaleIdOfName(const std::string& name) const;
  // The sort table of the first entry with the identifier, built on first
  // use; the "ANSI Standard" table when the identifier is not listed.
  TSortTable GetSortTable(uint32_t localeId);

  size_t Count() const;
  const TDataLocale& Item(size_t index) const;

 private:
  TDataEngine* engine_;
  mutable std::recursive_mutex lock_;
  std::vector<std::unique_ptr<TDataLocale>> items_;
};

}  // namespace zeprim
