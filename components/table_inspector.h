// Read-only look at a table's files, of any table version: header,
// field and index definitions and counters (the records of a current table
// are read by TTypedTableReader, typed_table_reader.h). Reads the files directly, takes no lock and
// writes nothing (not even the database's lock file), so it may look at a folder before anything
// else touches it. Stateless functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zeprim {

struct TInspectedField {
  uint16_t Number = 0;
  std::string Name;
  uint8_t Type = 0;
  uint8_t SubType = 0;
  uint16_t Size = 0;
  uint8_t Scale = 0;
  bool Required = false;
  std::string MinValue, MaxValue, DefaultValue;
  std::string TypeName;  // "STRING", "INTEGER", ...
};

struct TInspectedIndex {
  uint8_t Slot = 0;
  std::string Name;  // empty for the primary index
  bool Unique = false;
  bool Descending = false;
  bool CaseInsensitive = false;
  uint8_t Compression = 0;
  uint16_t KeyLength = 0;
  bool TextIndex = false;
  std::vector<uint16_t> Fields;
};

struct TInspectedTable {
  std::string Name;
  std::string DataPath, IndexPath, BlobPath;  // empty when the file is absent
  uint64_t DataSize = 0, IndexSize = 0, BlobSize = 0;
  uint8_t Version = 0;
  std::string Release;  // "1.00" ... "4.00", empty for an unknown version
  bool Encrypted = false;
  bool PasswordAtHand = false;
  bool DefinitionsRead = false;  // false: encrypted current table, no password
  std::string Description;
  uint32_t LocaleID = 0;
  uint16_t RecordSize = 0;
  uint32_t PhysicalRecords = 0;  // record slots in the file, deleted ones included
  int64_t RecordCount = -1;      // the header's count (current tables)
  int32_t LastRecordID = 0, LastAutoInc = 0, LastBlobID = 0;
  uint16_t FieldCount = 0, BlobFieldCount = 0;
  uint32_t BlobBlockSize = 0, IndexPageSize = 0;
  std::vector<TInspectedField> Fields;
  std::vector<TInspectedIndex> Indexes;
  // What will keep the table from converting ("" when nothing is known).
  std::vector<std::string> Problems;
};

// Answers whether a password text is at hand (earlier tables store theirs)
// and, for current tables, tries each candidate.
struct TPasswordSource {
  std::vector<std::string> Passwords;
};

// Looks at folder/name (name without extension). Never raises for a
// damaged table: what cannot be read is listed in Problems.
TInspectedTable InspectTable(const std::string& folder, const std::string& name,
                             const TPasswordSource& passwords);

// Names of the tables (data files) of a folder, without extension.
std::vector<std::string> TablesOfFolder(const std::string& folder);

}  // namespace zeprim
