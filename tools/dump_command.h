// zeprim dump: the records of a current table as CSV or JSON lines, in
// forms other programs read without help (typed JSON values, memo text in
// UTF-8, ISO dates and times).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zeprim::tool {

struct TDumpOptions {
  std::string Format = "csv";  // "csv" or "json"
  std::string BlobDir;         // non-empty: binary values go to files there
  bool Bom = false;            // a UTF-8 byte order mark first
  std::string Separator = ",";
  std::string Columns;  // "a,b": these fields in this order
  int64_t Limit = -1;   // at most this many records (-1: all)
  bool WithId = false;  // the record identifier first, as the column RecordID
};

// Writes the records of the table named by arg to standard output; errors
// to standard error. Returns the exit status: 0, 1 (the table cannot be
// dumped as it is), 2 (bad arguments).
int RunDump(const std::string& arg, const TDumpOptions& options,
            const std::vector<std::string>& passwords);

}  // namespace zeprim::tool
