// zeprim compare: reads every record of an earlier-format table (or of a
// current one) and of its converted copy as typed values and compares them
// value by value, so that a conversion can be signed off: doubles bit for
// bit, decimals by digits and scale, texts by their bytes after the
// code-page conversion, BLOBs by bytes, NULL apart from empty. A value that
// cannot be read is a difference. What the conversion changes on purpose
// (a field renamed by the upgrade or the repair: a reserved name, a name
// that cannot start as it does, a duplicate name) is reported as such and
// is no difference, and so are the repair's mends
// that show in the values: an identifier that was zero or a duplicate given
// a new number, a BLOB that could not be read cut to null, a record deleted
// by the index rebuild (known from the repair's log).
#pragma once

#include <string>
#include <vector>

namespace zeprim::tool {

// What one comparison found.
struct TCompareResult {
  // 0 when every value agrees or every change is explained; 1 on any
  // unexplained difference; 2 when a table cannot be read.
  int Status = 0;
  std::string Table;     // the converted table's name
  size_t Records = 0;    // records compared
  size_t Differing = 0;  // unexplained differences, all of them
  // The conversion's documented changes, each shown as such.
  std::vector<std::string> Explained;  // the first twenty
  size_t ExplainedCount = 0;
  bool ValuesExplained = false;  // a value changed as documented (not only a field name)
  // The first unexplained differences (at most ten).
  std::vector<std::string> Differences;
  // Status 2: why (names the table and what to do).
  std::string Error;
};

// Compares the tables. repairLog: the lines the conversion's repair wrote
// for this table, when known; a record the repair deleted, renumbered or
// whose BLOB it cut is then shown as such rather than as a difference.
TCompareResult CompareTables(const std::string& oldArg, const std::string& newArg,
                             const std::vector<std::string>& passwords,
                             const std::vector<std::string>& repairLog = {});

// The lines of standard output for a result: the explained changes, then
// "TABLE: N records, all values identical" or the differences and their
// count; none for a table that could not be read (Error says why).
std::vector<std::string> CompareReport(const TCompareResult& r);

// The result as the compare command prints it: the explained changes, then
// "TABLE: N records, all values identical" or the differences and their
// count (standard output); the error on standard error.
void PrintCompare(const TCompareResult& r);

// Compares every table of newFolder with the table of the same name (in any
// letter case) in oldFolder; a table found in one folder only is a result
// with one difference ("not in OLD", "missing from NEW").
std::vector<TCompareResult> CompareFolders(const std::string& oldFolder,
                                           const std::string& newFolder,
                                           const std::vector<std::string>& passwords);

// Two tables, or two folders (every table of each, then a line of totals).
// Returns the exit status: 0 when every value agrees; 1 on any unexplained
// difference (the first ones are listed); 2 when a table cannot be read.
int RunCompare(const std::string& oldArg, const std::string& newArg,
               const std::vector<std::string>& passwords);

}  // namespace zeprim::tool
