// Building and reading a locale's sort table.

#include "support/locale_sort_table.h"

#include <algorithm>
#include <vector>

#include "support/locale_compare.h"

namespace zeprim {

// Bytes 31 to 255 are stable-sorted by the locale's collation, so bytes that collate equal keep
// their byte order. With locale 0 no sort runs and the order stays the identity. Positions 0 to 30
// get their own bytes, and the 225 sorted bytes fill positions 31 to 255.
TSortTable BuildSortTable(uint32_t localeId) {
  TSortTable table{};
  std::vector<uint8_t> chars;
  for (int c = 31; c < 256; ++c) chars.push_back(static_cast<uint8_t>(c));
  if (localeId != 0) {
    std::stable_sort(chars.begin(), chars.end(), [localeId](uint8_t a, uint8_t b) {
      return CompareCollatedChar(localeId, a, b) < 0;
    });
  }
  for (int i = 0; i < 31; ++i) table[i] = static_cast<uint8_t>(i);
  std::copy(chars.begin(), chars.end(), table.begin() + 31);
  return table;
}

uint8_t LowestChar(const TSortTable& table) { return table[0]; }
uint8_t HighestChar(const TSortTable& table) { return table[255]; }

bool IsLowestChar(uint32_t localeId, const TSortTable& table, uint8_t c) {
  return CompareCollatedChar(localeId, c, table[0]) == 0;
}

bool IsHighestChar(uint32_t localeId, const TSortTable& table, uint8_t c) {
  return CompareCollatedChar(localeId, c, table[255]) == 0;
}

namespace {

// Linear scan for the position of c in the table.
int PositionOf(const TSortTable& table, uint8_t c) {
  for (int i = 0; i < 256; ++i)
    if (table[i] == c) return i;
  return -1;  // not a permutation: treated as not found
}

}  // namespace

uint8_t PreviousChar(uint32_t localeId, const TSortTable& table, uint8_t c) {
  const int p = PositionOf(table, c);
  if (p < 0) return table[0];
  // Only from position 0 does the search wrap, starting at 255. Otherwise it runs down from p - 1
  // and gives position 0's byte when every byte below collates equal to c.
  int start = p == 0 ? 255 : p - 1;
  for (int i = start; i >= 0; --i)
    if (CompareCollatedChar(localeId, table[i], c) != 0) return table[i];
  return table[0];
}

uint8_t NextChar(uint32_t localeId, const TSortTable& table, uint8_t c) {
  const int p = PositionOf(table, c);
  if (p < 0) return table[255];
  // Mirrors PreviousChar: only from position 255 does the search restart at 0, and otherwise it
  // gives position 255's byte when nothing above differs.
  int start = p == 255 ? 0 : p + 1;
  for (int i = start; i <= 255; ++i)
    if (CompareCollatedChar(localeId, table[i], c) != 0) return table[i];
  return table[255];
}

}  // namespace zeprim
