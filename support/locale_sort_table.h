// The 256-byte sort table of a locale: bytes 0 to 30 in place, then the
// bytes 31 to 255 in the locale's collation order, so that position 0 holds
// the lowest and position 255 the highest character. Index key ranges are
// built with the helpers below on a cursor's copy of the table.
// Plain value type; any thread.
#pragma once

#include <array>
#include <cstdint>

namespace zeprim {

using TSortTable = std::array<uint8_t, 256>;

// Builds the table of a locale (the identity for 0).
TSortTable BuildSortTable(uint32_t localeId);

uint8_t LowestChar(const TSortTable& table);
uint8_t HighestChar(const TSortTable& table);
bool IsLowestChar(uint32_t localeId, const TSortTable& table, uint8_t c);
bool IsHighestChar(uint32_t localeId, const TSortTable& table, uint8_t c);
// The nearest byte before / after c's position whose collation differs
// from c (wrapping round once); position 0's / 255's byte when none does.
uint8_t PreviousChar(uint32_t localeId, const TSortTable& table, uint8_t c);
uint8_t NextChar(uint32_t localeId, const TSortTable& table, uint8_t c);

}  // namespace zeprim
