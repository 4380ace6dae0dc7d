// Typed reading of an earlier-format table's records (table versions 0 to
// 5), read-only and without the engine: the same TTypedValue as the
// current table's reader gives, decoded from the earlier layouts on their
// own rather than through the upgrade, so that a comparison of a table with
// its converted copy checks the conversion. Decimal-coded values of the
// oldest versions become the decimal the upgrade writes for them (the
// field's converted places); a BLOB whose chain cannot be followed is a
// kUnreadable value whose reason begins with kUnreadableBlob. One thread
// at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "components/table_inspector.h"
#include "components/typed_table_reader.h"

namespace zeprim {

// The reason of a BLOB value the earlier readers cannot follow.
inline constexpr const char* kUnreadableBlob = "its BLOB cannot be read: ";

class TEarlierTypedReader {
 public:
  // info: InspectTable of an earlier-format table. Raises for a table whose
  // header, definitions or record area cannot be read.
  explicit TEarlierTypedReader(const TInspectedTable& info);
  ~TEarlierTypedReader();
  TEarlierTypedReader(const TEarlierTypedReader&) = delete;
  TEarlierTypedReader& operator=(const TEarlierTypedReader&) = delete;

  // Field names in UTF-8, in field order.
  const std::vector<std::string>& FieldNames() const { return names_; }
  const std::vector<uint8_t>& FieldTypes() const { return types_; }
  uint32_t RecordCount() const;

  // The physical records whose identifier the repair gives a new number:
  // 0, or one that a record before it (deleted or not) already holds.
  // Indexed by record number (entry 0 unused).
  std::vector<bool> RenumberedRecords();

  // Moves to the next live record; false after the last.
  bool Next();
  const TTypedRecord& Record() const { return record_; }

 private:
  void Decode(uint32_t recordNo);
  struct TFiles;

  std::unique_ptr<TFiles> files_;
  std::vector<std::string> names_;
  std::vector<uint8_t> types_;
  std::unique_ptr<TCodePageText> text_;
  uint32_t next_ = 1;
  std::vector<uint8_t> image_;
  std::string arena_;
  std::vector<TTypedValue> values_;
  TTypedRecord record_;
};

}  // namespace zeprim
