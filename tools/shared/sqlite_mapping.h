// How table values become SQLite values, shared by the export (--sqlite)
// and the SQL extension so that both give the same columns, types, values
// and names: the declared type of a column by the field's kind of value,
// the SQLite value of a typed value, and the rule that makes a file name a
// valid, unique SQLite name. Stateless apart from the set of names used;
// any thread.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "components/typed_value.h"

namespace zeprim::sqlmap {

// INTEGER (integers, booleans), REAL (FLOAT, MONEY), BLOB (bytes and binary
// BLOBs) or TEXT (strings, memos, dates and times, decimals).
const char* ColumnType(TValueKind kind);

// A value as SQLite stores it. Text and Blob point either into the typed
// value (valid as long as it is) or into Room (dates, times, decimals).
struct TSqlValue {
  enum TKind : uint8_t { kNull, kInteger, kReal, kText, kBlob } Kind = kNull;
  int64_t Integer = 0;
  double Real = 0;
  std::string_view Bytes;
  char Room[kValueTextRoom];
};

// The SQLite value of v: dates "2004-01-31", times "13:45:10.005",
// timestamps "2004-01-31 13:45:10.005", decimals "-12.50", doubles as
// stored. An unreadable value is NULL (false: the caller may warn).
bool ToSqlValue(const TTypedValue& v, TSqlValue& out);

// SQLite's names compare without regard to ASCII letter case.
std::string FoldedName(const std::string& name);

// A file name as a SQLite name: valid UTF-8 (a byte that is not part of a
// UTF-8 character becomes %XX, its value in hex), and unique among the
// folded names in used (a name that differs from one of them only in
// letter case gets _2, _3, ...); its folded form is added to used.
std::string ExportName(const std::string& name, std::set<std::string>& used);

// The name in double quotes, inner quotes doubled.
std::string Quoted(const std::string& name);

}  // namespace zeprim::sqlmap
