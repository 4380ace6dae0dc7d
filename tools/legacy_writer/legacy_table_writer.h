// Writer of tables in the earlier formats (table versions 0 to 5), for tests
// and the demo database: from a short description it builds the data, index
// and BLOB files byte for byte as the earlier releases laid them out,
// scrambled as those releases scrambled encrypted tables. Written from the
// format description alone, apart from the readers it checks. Stateless
// functions; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "support/legacy_scramble.h"

namespace zeprim::legacy_writer {

// A decimal value: Unscaled / 10^Places.
struct LegacyDecimalValue {
  int64_t Unscaled = 0;
  uint8_t Places = 0;
};

// A field value: monostate is NULL; int64_t for dates (day numbers), times
// (milliseconds), booleans and integers of every width, autoincrements;
// double for floats, money and timestamps; string for string fields;
// byte vectors for BYTES, VARBYTES and BLOB values; LegacyDecimalValue for
// BCD fields. An empty string or BLOB is NULL too.
using LegacyValue = std::variant<std::monostate, int64_t, double, std::string, std::vector<uint8_t>,
                                 LegacyDecimalValue>;

struct LegacyFieldSpec {
  std::string Name;
  uint8_t Type = 1;
  uint8_t SubType = 0;
  uint8_t Size = 0;   // declared size of strings and byte fields
  uint8_t Scale = 0;  // decimal places of BCD fields
  // Family B byte 89 (1.08 and 2.00): places of converted BCD values;
  // nullopt writes the scale.
  std::optional<uint8_t> BcdPlaces;
  uint8_t Required = 0;
  uint8_t CharCase = 0;  // written from 2.00 on
  std::string Description;
  std::string MinText;
  std::string MaxText;
  std::string DefaultText;
};

// A field description with the settings most tables need.
inline LegacyFieldSpec LegacyField(const std::string& name, uint8_t type, uint8_t subType = 0,
                                   uint8_t size = 0, uint8_t scale = 0) {
  LegacyFieldSpec f;
  f.Name = name;
  f.Type = type;
  f.SubType = subType;
  f.Size = size;
  f.Scale = scale;
  return f;
}

struct LegacyIndexSpec {
  std::string Name;              // empty for the primary index
  std::vector<uint16_t> Fields;  // field numbers, up to 16
  bool Descending = false;
  bool CaseInsensitive = false;
  bool Unique = false;
  uint8_t Compression = 0;  // family B only
  // 0: the sum over the fields of key width + 1, plus 4 when not unique.
  uint16_t KeyLength = 0;
};

struct LegacyRecordSpec {
  std::vector<LegacyValue> Values;  // one per field, in field order
  bool Deleted = false;
  int32_t RecordID = 0;  // 0: the record's number
};

// The 3.00 text index: its fields and, when Settings is set, a settings
// chain (stop words and the two 256-bit character sets) on the given pages.
struct LegacyTextIndexSpec {
  std::vector<uint16_t> Fields;
  bool Settings = false;
  std::vector<std::string> StopWords;
  std::array<uint8_t, 32> SpaceChars{};
  std::array<uint8_t, 32> IncludeChars{};
  // Page numbers of the chain in order; missing ones follow the last given
  // (or start at 1).
  std::vector<uint32_t> Pages;
};

struct LegacyTableSpec {
  uint8_t Version = 5;
  std::string Description;
  std::string Password;  // non-empty: the table is encrypted
  uint16_t LanguageID = 0;
  uint16_t SortID = 0;
  uint16_t UserMajorVersion = 0;
  uint16_t UserMinorVersion = 0;
  uint32_t ChangeCount = 1;
  double LastUpdated = 0;
  uint32_t BlobBlockSize = 512;
  std::vector<LegacyFieldSpec> Fields;
  // Indexes[0] is the primary index when HasPrimaryIndex; the rest are
  // secondary. Without a primary index slot 0 holds the record-identifier
  // index and (family B) the no-primary-index flag is set.
  bool HasPrimaryIndex = true;
  std::vector<LegacyIndexSpec> Indexes;
  bool WriteIndexFile = true;
  std::optional<LegacyTextIndexSpec> TextIndex;  // 3.00 only
  std::vector<LegacyRecordSpec> Records;
  uint32_t FreeBlobBlocks = 0;  // extra blocks on the free chain
  TLegacySeedPair HeaderSeeds = kLegacyHeaderSeeds;
  TLegacySeedPair DataSeeds = kLegacyDataSeeds;
};

// The built files and what the writer decided about their layout.
struct LegacyTableFiles {
  std::vector<uint8_t> Data;
  std::vector<uint8_t> Index;  // empty when no index file is written
  std::vector<uint8_t> Blob;   // empty when the table has no BLOB field
  uint16_t RecordSize = 0;
  std::vector<uint16_t> FieldOffsets;
  // Per record, per field: the first block number of the BLOB value (0:
  // none) and its BLOB identifier (0 before 2.00).
  std::vector<std::vector<uint32_t>> BlobFirstBlocks;
  std::vector<std::vector<uint32_t>> BlobIDs;
  uint32_t BlobBlockCount = 0;
  uint32_t FirstFreeBlobBlock = 0;  // block number
  uint32_t LastBlobID = 0;
};

LegacyTableFiles BuildLegacyTable(const LegacyTableSpec& spec);

// Writes the files of BuildLegacyTable as folder/name.dat, .idx and .blb.
LegacyTableFiles WriteLegacyTable(const LegacyTableSpec& spec, const std::string& folder,
                                  const std::string& name);

// A decimal-coded number of BCD fields before 3.00 for a value.
int64_t LegacyDecimalCode(const LegacyDecimalValue& value);

}  // namespace zeprim::legacy_writer
