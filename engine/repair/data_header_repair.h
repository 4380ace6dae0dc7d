// The header check of a table's data file in the verification and repair
// pass: every field definition (name, type, size, value texts, decimals,
// offset, number), the record size, the alignment of the record area, the
// record count, the head of the deleted-record chain and the BLOB field
// count. Findings are logged through the report; repair mode fixes them in
// the open data file's header and definitions, which the table writes back
// when it closes. Runs on the pass's thread with the table held exclusively.
#pragma once

#include <cstdint>

namespace zeprim {

class TRepairReport;

// What the later steps of the pass need from the data file check.
struct TDataFileFacts {
  // Whole records in the file (with the record size the definitions give).
  uint32_t WholeRecords = 0;
  // The record size the definitions give.
  uint32_t ComputedRecordSize = 0;
};

// True when nothing was found.
bool CheckDataFileHeader(TRepairReport& report, TDataFileFacts& facts);

}  // namespace zeprim
