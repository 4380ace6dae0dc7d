// What a table of the engine becomes in a PostgreSQL server: the columns
// and their types, the collations of its locale, CREATE TABLE with NOT NULL,
// DEFAULT and CHECK, and the statements that build its keys after the data.
// Names go through the connection's identifier quoting, definition texts
// through its literal quoting. Stateless functions; the caller's thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "components/table_inspector.h"
#include "tools/pg_connection.h"
#include "tools/pg_value_mapping.h"

namespace zeprim::tool {

// The column that keeps the record identifier. The engine reserves the name
// for its pseudo field, so no field of a current table carries it.
inline constexpr const char* kRecordIDColumn = "RecordID";

// The three comparisons of a table's texts: the locale's own order for
// columns, and the two of the engine's indexes, which ignore accents (and
// letter case when the index is case-insensitive).
enum class TCollationUse { kColumn, kIndex, kIndexNoCase };

struct TCollation {
  std::string Name;    // in the export's schema
  std::string Locale;  // ICU locale with its keywords
  bool Deterministic = true;
};

// The collation for texts of a table of this locale; nullopt for the
// locale 0 and unknown locales, whose texts compare by code point ("C").
std::optional<TCollation> CollationOf(uint32_t localeId, TCollationUse use);

struct TColumn {
  const TInspectedField* Field = nullptr;  // null for the record identifier
  std::string Name;                        // unquoted
  TPgType Type = TPgType::kInteger;
  uint8_t Scale = 0;
  bool Identity = false;
};

// The columns of the table: the record identifier first, then its fields.
std::vector<TColumn> ColumnsOf(const TInspectedTable& t);

// "schema"."name", each quoted.
std::string QualifiedName(TPgConnection& c, const std::string& schema, const std::string& name);

// CREATE TABLE with the columns, NOT NULL, DEFAULT and CHECK; warnings for
// definition texts that cannot be carried over.
std::string CreateTableSql(TPgConnection& c, const std::string& schema, const TInspectedTable& t,
                           const std::vector<TColumn>& cols, std::vector<std::string>& warnings);

// The statements that build the indexes after the data (hasNull: per
// column, whether the data held a NULL).
std::vector<std::string> IndexSql(TPgConnection& c, const std::string& schema,
                                  const TInspectedTable& t, const std::vector<TColumn>& cols,
                                  const std::vector<bool>& hasNull,
                                  std::vector<std::string>& warnings);

// UTF-8 cut to at most max bytes, between characters.
std::string CutUtf8(const std::string& s, size_t max);

}  // namespace zeprim::tool
