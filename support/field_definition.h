// TFieldDefinition: the in-memory form of one field descriptor of a table
// (the 768-byte descriptor of the data file is read into and written from
// it by the storage layer). The field encodings, key forms, text forms and
// checks of field_*.h work on it. Plain value type, owned by whoever holds
// the table's structure; no locking of its own.
#pragma once

#include <cstdint>
#include <string>

namespace zeprim {

// Character case of a string field (descriptor byte 175).
enum TFieldCharCase : uint8_t {
  fcNoChange = 0,
  fcLowerCase = 1,
  fcUpperCase = 2,
};

struct TFieldDefinition {
  uint16_t FieldNo = 0;     // 1-based position
  std::string Name;         // at most 60 characters
  std::string Description;  // at most 100 characters
  uint8_t DataType = 0;     // type code (field_types.h)
  uint8_t SubType = 0;
  uint16_t Size = 0;          // declared size, 0 for fixed-size types
  uint8_t Scale = 0;          // decimal places, type 8 only
  uint16_t PhysicalSize = 0;  // value bytes in the record, without the flag
  uint16_t Offset = 0;        // of the null-flag byte in the record
  bool Required = false;
  TFieldCharCase CharCase = fcNoChange;
  std::string MinValue;  // fixed text forms, at most 100 characters
  std::string MaxValue;
  std::string DefaultValue;
  uint8_t Compression = 0;  // BLOB fields: 0 to 9
  bool Calculated = false;  // no storage in the record
};

}  // namespace zeprim
