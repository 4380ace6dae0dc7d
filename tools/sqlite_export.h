// zeprim export --sqlite: copies current tables into a SQLite database, one
// SQLite table per table, typed columns, the record identifier as the
// integer primary key and the secondary indexes recreated. The file is built
// under a temporary name and renamed into place only when complete.
#pragma once

#include <string>
#include <vector>

namespace zeprim::tool {

struct TExportOptions {
  std::string Out;     // the SQLite file to write
  bool Force = false;  // replace an existing Out
  bool Progress = false;
};

// Exports the tables named by args (database folders or tables). Returns
// the exit status: 0; 1 when a table cannot be exported (earlier format,
// no password, damaged: nothing is written); 2 for bad arguments.
int RunExport(const std::vector<std::string>& args, const TExportOptions& options,
              const std::vector<std::string>& passwords);

}  // namespace zeprim::tool
