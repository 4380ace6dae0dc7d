/*
 * Reads the index file header of an earlier table: the fixed-size image at offset 0, unscrambled
 * when the table is encrypted, is parsed into the primary definition, the secondary ones and the
 * fields specific to its family. For version 3.00 it also reads the text index field list and a
 * first settings page number. ReadLegacySettingsChain follows a chain of 4096-byte pages from such
 * a number. CheckLegacyIndexFields then checks each index's field numbers against the table's
 * field count.
 */
#include "engine/upgrade/legacy_index_header.h"

#include <algorithm>
#include <string>
#include <unordered_set>

#include "engine/errors/engine_error.h"
#include "engine/errors/error_codes.h"
#include "engine/storage/data_file_layout.h"
#include "support/byte_order.h"

namespace zeprim {

LegacyIndexDefinition LegacyIndexDefinition::Parse(const TLegacySource& context,
                                                   std::span<const uint8_t> image,
                                                   TLegacyFamily family) {
  LegacyIndexDefinition d;
  d.Name = LegacyShortString(image, kName, kNameRoom);
  size_t fieldNumbers = 0;
  // Family A keeps a one-byte key length and has no compression byte; family B uses two bytes and
  // adds compression.
  if (family == TLegacyFamily::lfA) {
    d.KeyLength = GetU8(image, kKeyLength);
    d.Descending = GetU8(image, kDescendingA);
    d.CaseInsensitive = GetU8(image, kCaseInsensitiveA);
    d.Unique = GetU8(image, kUniqueA);
    d.FieldCount = GetU8(image, kFieldCountA);
    fieldNumbers = kFieldNumbersA;
  } else {
    d.KeyLength = GetU16(image, kKeyLength);
    d.Descending = GetU8(image, kDescendingB);
    d.CaseInsensitive = GetU8(image, kCaseInsensitiveB);
    d.Unique = GetU8(image, kUniqueB);
    d.Compression = GetU8(image, kCompressionB);
    d.FieldCount = GetU8(image, kFieldCountB);
    fieldNumbers = kFieldNumbersB;
  }
  if (d.FieldCount > kMaxFields)
    LegacyRaise(context, ZEPRIM_INDEXCORRUPT, std::string(), "index with more than 16 fields");
  // All kMaxFields slots are read whatever FieldCount holds; readers use only the first FieldCount
  // of them.
  for (size_t i = 0; i < kMaxFields; ++i) d.FieldNumbers[i] = GetU16(image, fieldNumbers + 2 * i);
  return d;
}

LegacyIndexHeader LegacyIndexHeader::Parse(const TLegacySource& context,
                                           std::span<const uint8_t> image, uint8_t version) {
  const TLegacyFamily family = LegacyFamilyOf(version);
  // This size check runs before any GetU call, so a short image raises ZEPRIM_READERR instead of
  // being read past its end.
  if (image.size() < LegacyIndexHeaderSize(version)) LegacyRaise(context, ZEPRIM_READERR);
  LegacyIndexHeader h;
  h.ChangeCount = GetU32(image, kChangeCount);
  h.SecondaryIndexCount = GetU8(image, kSecondaryIndexCount);
  // The current index file has room for the primary and 30 secondary indexes.
  if (h.SecondaryIndexCount > kLegacyMaxSecondaryIndexes) LegacyRaise(context, ZEPRIM_INDEXLIMIT);
  const size_t size = LegacyIndexDefinition::Size(family);
  // The bound is inclusive because slot 0 is the primary index: a secondary count of 2 parses
  // three definitions, at kDefinitions, kDefinitions + size and kDefinitions + 2 x size.
  for (size_t j = 0; j <= h.SecondaryIndexCount; ++j)
    h.Definitions.push_back(LegacyIndexDefinition::Parse(
        context, image.subspan(kDefinitions + j * size, size), family));
  // Only family B headers carry this byte; family A images never read it.
  if (family == TLegacyFamily::lfB) h.NoPrimaryIndex = GetU8(image, kNoPrimaryIndex);
  // Only version 3.00 (value 5) has a text index and a settings page pointer.
  if (version == kLegacyVersion300) {
    h.TextFieldCount = GetU8(image, kTextFieldCount);
    if (h.TextFieldCount > kMaxTextFields)
      LegacyRaise(context, ZEPRIM_INDEXCORRUPT, std::string(),
                  "text index with more than 16 fields");
    for (size_t i = 0; i < kMaxTextFields; ++i)
      h.TextFieldNumbers[i] = GetU16(image, kTextFieldNumbers + 2 * i);
    h.SettingsFirstPage = GetU32(image, kSettingsFirstPage);
  }
  return h;
}

LegacyIndexHeader ReadLegacyIndexHeader(TLegacySource& source, uint8_t version, bool encrypted,
                                        TLegacySeedPair dataSeeds) {
  std::vector<uint8_t> image(LegacyIndexHeaderSize(version));
  LegacyReadExact(source, 0, image);
  // The whole header is unscrambled as one run of its full size.
  if (encrypted) LegacyUnscramble(image, static_cast<uint32_t>(image.size()), dataSeeds);
  return LegacyIndexHeader::Parse(source, image, version);
}

std::vector<std::vector<uint8_t>> ReadLegacySettingsChain(TLegacySource& source, uint32_t firstPage,
                                                          bool encrypted,
                                                          TLegacySeedPair dataSeeds) {
  std::vector<std::vector<uint8_t>> pages;
  // Page numbers already visited are remembered, so a link back into the chain raises an error
  // instead of looping forever.
  std::unordered_set<uint32_t> seen;
  const uint64_t fileSize = source.Size();
  // Page 0 ends the chain, so a firstPage of 0 returns no pages.
  for (uint32_t page = firstPage; page != 0;) {
    // For example, page 3 starts at 12288 and needs a file of at least 16384 bytes.
    const uint64_t offset = static_cast<uint64_t>(page) * kLegacyIndexPageSize;
    if (offset + kLegacyIndexPageSize > fileSize)
      LegacyRaise(source, ZEPRIM_INDEXCORRUPT, std::string(), "settings page beyond the file");
    if (!seen.insert(page).second)
      LegacyRaise(source, ZEPRIM_INDEXCORRUPT, std::string(), "settings chain meets a page twice");
    std::vector<uint8_t> image(kLegacyIndexPageSize);
    LegacyReadExact(source, offset, image);
    if (encrypted) LegacyUnscramble(image, static_cast<uint32_t>(image.size()), dataSeeds);
    // The next link is taken after unscrambling, so encrypted chains are followed by their real
    // links.
    page = GetU32(image, kLegacySettingsPageNextLink);
    pages.push_back(std::move(image));
  }
  return pages;
}

void CheckLegacyIndexFields(const TLegacySource& source, const LegacyIndexHeader& header,
                            uint8_t version, size_t fieldCount) {
  for (size_t j = 0; j < header.Definitions.size(); ++j) {
    // In family B, a set NoPrimaryIndex byte means slot 0 holds no real index, so its field
    // numbers are not checked.
    if (j == 0 && header.NoPrimaryIndex != 0 && LegacyFamilyOf(version) == TLegacyFamily::lfB)
      continue;
    const LegacyIndexDefinition& def = header.Definitions[j];
    // The count is capped again, so a header built without Parse cannot index past FieldNumbers.
    const size_t count = std::min<size_t>(def.FieldCount, LegacyIndexDefinition::kMaxFields);
    for (size_t f = 0; f < count; ++f) {
      const uint16_t n = def.FieldNumbers[f];
      // The record-ID and record-hash numbers are not table fields and pass unchecked; any other
      // number must be 1 to fieldCount. Otherwise ZEPRIM_INVALIDIDXDESC is raised, naming the
      // number and the index.
      if (n == kRecordIDFieldNo || n == kRecordHashFieldNo) continue;
      if (n == 0 || n > fieldCount)
        RaiseTableError(ZEPRIM_INVALIDIDXDESC, source.DatabaseName(), source.TableName(),
                        std::to_string(n), def.Name,
                        "the table has " + std::to_string(fieldCount) + " fields");
    }
  }
}

}  // namespace zeprim
