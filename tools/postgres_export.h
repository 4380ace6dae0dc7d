// zeprim export --postgres: copies current tables into a PostgreSQL
// database through libpq, one PostgreSQL table per table: typed columns
// (pg_value_mapping.h), constraints from the field definitions, the
// table's locale as ICU collations, the data by COPY in binary format
// straight from the typed reading, the indexes after the data. Each table
// goes in one transaction that also proves it (the record count and a
// digest of every value computed by the server in SQL, compared with the
// engine's) and records it in the schema's bookkeeping table, so a table is
// in the server whole and checked or not at all, and the same command after
// an interruption exports only what is missing.
#pragma once

#include <string>
#include <vector>

namespace zeprim::tool {

struct TPostgresExportOptions {
  std::string Conninfo;  // as libpq takes it; never holding a password
  std::string Schema = "public";
  bool Replace = false;     // replace tables of the same name
  bool Compare = false;     // read every row back and compare value by value
  int Jobs = 1;             // tables at once, each on its own connection
  bool Progress = false;    // a progress line (standard error is a terminal)
  bool AskPassword = true;  // ask at the terminal when the server wants a password
};

// The table in the schema that records what the export has put there.
inline constexpr const char* kBookkeepingTable = "zeprim_export";

// Exports the tables named by args (database folders or tables). Returns
// the exit status: 0; 1 when a table failed, differs or was refused; 2
// for bad arguments or a server that cannot be used; 130 when interrupted.
int RunPostgresExport(const std::vector<std::string>& args, const TPostgresExportOptions& options,
                      const std::vector<std::string>& passwords);

}  // namespace zeprim::tool
