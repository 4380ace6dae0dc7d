// What a table becomes in the server: its columns with their types,
// collations, defaults and checks, and the statements of its keys.
#include "tools/pg_schema.h"

#include <cstdint>
#include <set>
#include <stdexcept>

#include "platform/code_page.h"
#include "platform/nls.h"
#include "support/field_text.h"
#include "support/field_types.h"
#include "tools/tool_common.h"

namespace zeprim::tool {

namespace {

// The field number the engine uses for the record identifier; it maps to column 0.
constexpr uint16_t kRecordIDFieldNumber = 65535;
// PostgreSQL cuts longer identifiers.
constexpr size_t kMaxIdentifier = 63;

std::string CollateClause(TPgConnection& c, const std::string& schema, uint32_t localeId,
                          TCollationUse use) {
  std::optional<TCollation> x = CollationOf(localeId, use);
  // With no collation for the locale, texts compare by code point. Otherwise the collation is
  // named in the export's schema, where it has to exist before the statement runs.
  if (!x) return " COLLATE \"C\"";
  return " COLLATE " + c.Ident(schema) + "." + c.Ident(x->Name);
}

const TInspectedIndex* PrimaryIndex(const TInspectedTable& t) {
  // The primary index is the first unnamed, non-text index that has at least one field.
  for (const TInspectedIndex& x : t.Indexes)
    if (x.Name.empty() && !x.TextIndex && !x.Fields.empty()) return &x;
  return nullptr;
}

// The column of a field number (0 for the record identifier); -1 for none.
int ColumnOfNumber(const TInspectedTable& t, uint16_t number) {
  // Example: with fields numbered 3 and 7, number 7 gives column 2, because column 0 holds the
  // record identifier.
  if (number == kRecordIDFieldNumber) return 0;
  for (size_t i = 0; i < t.Fields.size(); ++i)
    if (t.Fields[i].Number == number) return static_cast<int>(i) + 1;
  return -1;
}

// A definition text (default, minimum, maximum) of the field as a SQL
// literal of the column's type; empty when there is none or it is one of
// the special words (isDefault: those become the server's own functions).
std::string ValueLiteral(TPgConnection& c, const TColumn& col, const std::string& utf8Text,
                         bool isDefault) {
  const std::string& s = utf8Text;
  if (s.empty()) return std::string();
  // The special words become server functions only as defaults. As a minimum or maximum they have
  // no fixed value, so they yield empty and no check is written.
  if (IsFieldWord(s, "CURRENT_DATE")) return isDefault ? "CURRENT_DATE" : "";
  if (IsFieldWord(s, "CURRENT_TIME")) return isDefault ? "LOCALTIME(3)" : "";
  if (IsFieldWord(s, "CURRENT_TIMESTAMP")) return isDefault ? "LOCALTIMESTAMP(3)" : "";
  if (IsFieldWord(s, "CURRENT_GUID")) {
    if (!isDefault) return "";
    // A uuid column gets the function's value directly; a text column gets it upper-cased and
    // wrapped in braces.
    return col.Type == TPgType::kUuid ? "gen_random_uuid()"
                                      : "('{' || upper(gen_random_uuid()::text) || '}')";
  }
  // Buffer for the Format helpers, each of which returns the number of bytes it wrote.
  char text[kValueTextRoom];
  switch (col.Type) {
    case TPgType::kSmallInt:
      // Integers are written as bare numbers, parsed within the range of the column's type.
      return std::to_string(ParseFieldInteger(s, INT16_MIN, INT16_MAX));
    case TPgType::kInteger:
      return std::to_string(ParseFieldInteger(s, INT32_MIN, INT32_MAX));
    case TPgType::kBigInt:
      return std::to_string(ParseFieldInteger(s, INT64_MIN, INT64_MAX));
    case TPgType::kDouble:
      return c.Literal(std::string(text, FormatDouble(ParseFieldFloat(s), text))) +
             "::double precision";
    case TPgType::kNumeric: {
      // Numeric text is only checked for digits, signs and points before it is quoted. Any other
      // character throws, and CreateTableSql turns that into a warning.
      if (s.find_first_not_of("+-0123456789.") != std::string::npos)
        throw std::runtime_error("not a number");
      return c.Literal(s) + "::numeric";
    }
    case TPgType::kDate:
      return c.Literal(FormatFieldDate(ParseFieldDate(s))) + "::date";
    case TPgType::kTime:
      return c.Literal(std::string(text, FormatTime(ParseFieldTime(s), text))) + "::time";
    case TPgType::kTimestamp: {
      int32_t day = 0, ms = 0;
      if (!SplitTimestamp(ParseFieldTimestamp(s), day, ms)) throw std::runtime_error("not a time");
      return c.Literal(std::string(text, FormatTimestamp(day, ms, text))) + "::timestamp";
    }
    case TPgType::kBoolean:
      return ParseFieldBoolean(s) ? "true" : "false";
    case TPgType::kUuid: {
      uint8_t bytes[16];
      // The GUID is parsed only to check it; the original text is what goes into the literal.
      if (!ParseGuid(s, bytes)) throw std::runtime_error("not a GUID");
      return c.Literal(s) + "::uuid";
    }
    case TPgType::kVarchar:
    case TPgType::kText:
      return c.Literal(s);
    case TPgType::kBytea:
      // bytea definitions yield no literal, so no default or check is written for them.
      return std::string();
  }
  return std::string();
}

}  // namespace

std::string CutUtf8(const std::string& s, size_t max) {
  if (s.size() <= max) return s;
  size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

// ---- collations -------------------------------------------------------------

// The collation for texts of a table of this locale; nullopt for the
// locale 0 and unknown locales, whose texts compare by code point ("C").
std::optional<TCollation> CollationOf(uint32_t localeId, TCollationUse use) {
  if (localeId == 0) return std::nullopt;
  const std::string icu = IcuLocaleOfLcid(localeId);
  if (icu.empty()) return std::nullopt;
  // ICU keywords begin after '@' and are then separated by ';'. So "X" becomes
  // "X@colStrength=primary", and "X@k=v" becomes "X@k=v;colStrength=primary".
  const std::string keywords = icu.find('@') == std::string::npos ? "@" : ";";
  switch (use) {
    case TCollationUse::kColumn:
      return TCollation{"zeprim_" + icu, icu, true};
    case TCollationUse::kIndex:
      // Primary strength ignores accents and case, and colCaseLevel=yes brings case back, so "_ai"
      // tells case apart but not accents. Index collations are nondeterministic so that the server
      // treats strings the collation ranks equal as equal.
      return TCollation{"zeprim_" + icu + "_ai",
                        icu + keywords + "colStrength=primary;colCaseLevel=yes", false};
    case TCollationUse::kIndexNoCase:
      return TCollation{"zeprim_" + icu + "_ci", icu + keywords + "colStrength=primary", false};
  }
  return std::nullopt;
}

// ---- the table's definition ---------------------------------------------------

std::vector<TColumn> ColumnsOf(const TInspectedTable& t) {
  std::vector<TColumn> cols;
  // The record identifier comes first, as an integer identity column.
  cols.push_back({nullptr, kRecordIDColumn, TPgType::kInteger, 0, true});
  for (const TInspectedField& f : t.Fields)
    cols.push_back({&f, f.Name, PgTypeOf(f), f.Scale,
                    f.Type == kFieldTypeInteger && f.SubType == kSubTypeAutoInc});
  return cols;
}

std::string QualifiedName(TPgConnection& c, const std::string& schema, const std::string& name) {
  return c.Ident(schema) + "." + c.Ident(name);
}

// CREATE TABLE with the columns, NOT NULL, DEFAULT and CHECK; warnings for
// definition texts that cannot be carried over.
std::string CreateTableSql(TPgConnection& c, const std::string& schema, const TInspectedTable& t,
                           const std::vector<TColumn>& cols, std::vector<std::string>& warnings) {
  // The table's code page converts default, minimum and maximum texts to UTF-8.
  const uint32_t cp = TableCodePage(t);
  // Texts of the primary index compare as the index does.
  std::set<int> primaryColumns;
  const TInspectedIndex* primary = PrimaryIndex(t);
  // Holds column numbers. A key field the table lacks gives -1, which matches no column.
  if (primary)
    for (uint16_t n : primary->Fields) primaryColumns.insert(ColumnOfNumber(t, n));
  std::string sql = "CREATE TABLE " + QualifiedName(c, schema, t.Name) + " (";
  for (size_t i = 0; i < cols.size(); ++i) {
    const TColumn& col = cols[i];
    const std::string q = c.Ident(col.Name);
    sql += (i ? ", " : "") + q + " ";
    if (!col.Field) {
      sql += "integer NOT NULL GENERATED BY DEFAULT AS IDENTITY";
      continue;
    }
    const TInspectedField& f = *col.Field;
    sql += PgTypeSql(f);
    // primary is dereferenced only when primaryColumns holds i, which requires a primary index.
    // Its key texts compare as the engine's index did, and other texts use the locale's column
    // collation.
    if (IsPgTextType(col.Type))
      sql += CollateClause(
          c, schema, t.LocaleID,
          primaryColumns.count(static_cast<int>(i))
              ? (primary->CaseInsensitive ? TCollationUse::kIndexNoCase : TCollationUse::kIndex)
              : TCollationUse::kColumn);
    if (col.Identity) sql += " GENERATED BY DEFAULT AS IDENTITY";
    // Identity columns are already NOT NULL in PostgreSQL, so the clause is added only to the
    // others.
    if (f.Required && !col.Identity) sql += " NOT NULL";
    auto literal = [&](const std::string& raw, const char* what, bool isDefault) {
      // A definition that fails to parse becomes a warning and is left out, instead of failing the
      // whole table.
      try {
        return ValueLiteral(c, col, CodePageToUtf8(cp, raw, false), isDefault);
      } catch (const std::exception&) {
        warnings.push_back("field '" + f.Name + "': the " + what + " '" +
                           CodePageToUtf8(cp, raw, false) +
                           "' is not a value of its type; left out");
        return std::string();
      }
    };
    // PostgreSQL refuses a DEFAULT on an identity column.
    if (!col.Identity) {
      const std::string def = literal(f.DefaultValue, "default", true);
      if (!def.empty()) sql += " DEFAULT " + def;
    }
    std::string check;
    // Word fields get a 0 to 65535 range, joined with AND to any bounds. Example: minimum 1 and
    // maximum 10 on column "q" give CHECK ("q" BETWEEN 0 AND 65535 AND "q" >= 1 AND "q" <= 10) for
    // a Word field.
    if (f.Type == kFieldTypeWord) check = q + " BETWEEN 0 AND 65535";
    const std::string min = literal(f.MinValue, "minimum", false);
    const std::string max = literal(f.MaxValue, "maximum", false);
    if (!min.empty()) check += (check.empty() ? "" : " AND ") + q + " >= " + min;
    if (!max.empty()) check += (check.empty() ? "" : " AND ") + q + " <= " + max;
    if (!check.empty()) sql += " CHECK (" + check + ")";
  }
  return sql + ")";
}

// The statements that build the indexes after the data: the primary index
// as the primary key (a unique index when a key field holds NULLs, which a
// primary key refuses), the record identifier unique, every other index.
std::vector<std::string> IndexSql(TPgConnection& c, const std::string& schema,
                                  const TInspectedTable& t, const std::vector<TColumn>& cols,
                                  const std::vector<bool>& hasNull,
                                  std::vector<std::string>& warnings) {
  std::vector<std::string> out;
  const std::string table = QualifiedName(c, schema, t.Name);
  const TInspectedIndex* primary = PrimaryIndex(t);
  // Set when some index already makes the record identifier unique.
  bool recordIdKey = false;
  for (const TInspectedIndex& x : t.Indexes) {
    if (x.TextIndex || x.Fields.empty()) continue;
    std::vector<int> at;
    bool nulls = false;
    for (uint16_t n : x.Fields) {
      const int i = ColumnOfNumber(t, n);
      // A field the table lacks stops the walk; the size check below then drops the index with a
      // warning.
      if (i < 0) break;
      at.push_back(i);
      // nulls is true when any key column held a NULL in the exported data.
      nulls = nulls || hasNull[static_cast<size_t>(i)];
    }
    const std::string label = x.Name.empty() ? "the primary index" : "index '" + x.Name + "'";
    if (at.size() != x.Fields.size()) {
      warnings.push_back(label + " names a field the table does not have; left out");
      continue;
    }
    // A single-column unique or primary index on the record identifier already covers it, so no
    // extra constraint is added at the end.
    if (at.size() == 1 && at[0] == 0) recordIdKey = recordIdKey || x.Unique || &x == primary;
    const std::string name =
        CutUtf8(t.Name + "_" + (x.Name.empty() ? "pkey" : x.Name), kMaxIdentifier);
    // The primary key needs no COLLATE here, because CREATE TABLE already gave its text columns
    // the index collation.
    if (&x == primary && !nulls) {
      std::string columns;
      for (int i : at)
        columns += (columns.empty() ? "" : ", ") + c.Ident(cols[static_cast<size_t>(i)].Name);
      out.push_back("ALTER TABLE " + table + " ADD CONSTRAINT " + c.Ident(name) + " PRIMARY KEY (" +
                    columns + ")");
      continue;
    }
    if (&x == primary)
      warnings.push_back(
          "the primary index has keys with empty fields, which a primary key "
          "refuses: it is a unique index");
    std::string columns;
    for (int i : at) {
      const TColumn& col = cols[static_cast<size_t>(i)];
      columns += (columns.empty() ? "" : ", ") + c.Ident(col.Name);
      if (IsPgTextType(col.Type))
        columns +=
            CollateClause(c, schema, t.LocaleID,
                          x.CaseInsensitive ? TCollationUse::kIndexNoCase : TCollationUse::kIndex);
      if (x.Descending) columns += " DESC";
    }
    // A primary index that holds NULLs is still built as unique.
    out.push_back(std::string("CREATE ") + (x.Unique || &x == primary ? "UNIQUE " : "") + "INDEX " +
                  c.Ident(name) + " ON " + table + " (" + columns + ")");
  }
  if (!recordIdKey) {
    const std::string name = CutUtf8(t.Name + "_" + kRecordIDColumn, kMaxIdentifier);
    out.push_back("ALTER TABLE " + table + " ADD CONSTRAINT " + c.Ident(name) +
                  (primary ? " UNIQUE (" : " PRIMARY KEY (") + c.Ident(kRecordIDColumn) + ")");
  }
  return out;
}

}  // namespace zeprim::tool
