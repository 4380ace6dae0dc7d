// Typed reading of a current table's records, for programs that hand the
// values on (dump, export, compare, the inspector): every live record in
// physical order, each field as a TTypedValue (typed_value.h). Reads the
// files directly like the inspector (no lock, nothing written), a large
// run of records with one read, and decodes into buffers it keeps, so that
// reading allocates nothing per value once the buffers have grown. A
// value the stored bytes cannot give (a damaged record) is a kUnreadable
// value of its field; the other fields of the record are read as usual.
// One thread at a time.
//
//   TTypedTableReader reader(folder, name, passwords);
//   while (reader.Next()) {
//     const TTypedRecord& r = reader.Record();
//     ... r.Values[i] ...
//   }
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "components/table_inspector.h"
#include "components/typed_value.h"

namespace zeprim {

struct TTypedRecord {
  uint32_t RecordNo = 0;  // physical record number, from 1
  int32_t RecordID = 0;   // the record identifier of the record header
  // One per field, in field order. Valid until the next call of Next().
  std::span<const TTypedValue> Values;
};

class TTypedTableReader {
 public:
  // Opens folder/name (without extension). Raises EZEPRIMEngineError as
  // the engine would: ZEPRIM_OSENOENT without a data file, ZEPRIM_OLDVERSION
  // for an earlier format, ZEPRIM_NOTSUFFTABLERIGHTS for an encrypted table
  // none of the passwords fits, ZEPRIM_HEADERCORRUPT for one whose header
  // or definitions cannot be read.
  TTypedTableReader(const std::string& folder, const std::string& name,
                    const TPasswordSource& passwords);
  ~TTypedTableReader();
  TTypedTableReader(const TTypedTableReader&) = delete;
  TTypedTableReader& operator=(const TTypedTableReader&) = delete;

  // The table as the inspector sees it, field and index names in UTF-8.
  const TInspectedTable& Table() const { return table_; }
  // The code page of the table's texts.
  uint32_t CodePage() const { return text_.CodePage(); }

  // Decodes only these fields (indexes into Table().Fields); the others
  // stay null and their BLOBs are not read. All fields by default.
  void SelectFields(const std::vector<size_t>& fields);

  // Moves to the next live record; false after the last. A failure to read
  // the file (not a damaged value) raises EZEPRIMEngineError.
  bool Next();
  const TTypedRecord& Record() const { return record_; }

 private:
  void Decode(const uint8_t* image);
  struct TFiles;

  TInspectedTable table_;
  std::unique_ptr<TFiles> files_;
  TCodePageText text_;
  std::vector<TFieldDecoding> decodings_;
  std::vector<uint16_t> offsets_;
  std::vector<bool> selected_;
  std::vector<uint8_t> run_;  // records read with one read
  uint32_t runFirst_ = 1, runCount_ = 0, next_ = 1;
  std::string arena_, blob_;
  std::vector<uint8_t> block_;
  std::vector<TTypedValue> values_;
  TTypedRecord record_;
};

}  // namespace zeprim
