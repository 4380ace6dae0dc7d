// How the values of a table's fields become PostgreSQL values, in one place
// for the three readers of the rule: the column types of CREATE TABLE, the
// fields of COPY's binary format, and the digest of a row that the client
// and the server both compute (the server from SQL) to prove that every
// value arrived. Also the reading back of a server value (its text form)
// for the value-by-value comparison. Stateless functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "components/table_inspector.h"
#include "components/typed_value.h"

namespace zeprim::tool {

// The PostgreSQL type a field becomes.
enum class TPgType : uint8_t {
  kSmallInt,   // SMALLINT
  kInteger,    // INTEGER, WORD (with a CHECK), autoincrement (identity)
  kBigInt,     // LARGEINT
  kDouble,     // FLOAT, MONEY
  kNumeric,    // DECIMAL: numeric(32, scale)
  kVarchar,    // strings: varchar(size)
  kText,       // memos
  kBytea,      // BLOBs, BYTES, VARBYTES
  kDate,       // DATE
  kTime,       // TIME: time(3)
  kTimestamp,  // TIMESTAMP: timestamp(3)
  kBoolean,    // BOOLEAN
  kUuid        // GUID strings
};

TPgType PgTypeOf(const TInspectedField& f);
// "integer", "numeric(32,2)", "varchar(40)", "timestamp(3)", ...
std::string PgTypeSql(const TInspectedField& f);
// True for the types that hold text and take a collation.
inline bool IsPgTextType(TPgType t) { return t == TPgType::kVarchar || t == TPgType::kText; }

// The decimal's text at exactly scale places ("12.50"): false when the
// value has more places than scale that are not zeros (it does not fit).
bool DecimalAtScale(const TDecimal& d, uint8_t scale, std::string& out);

// A GUID's text ("{A0EEBC99-9C0B-4EF8-BB6D-6BB9BD380A11}", braces and
// hyphens optional, either letter case) as its 16 bytes; false for a text
// that is no GUID.
bool ParseGuid(std::string_view text, uint8_t out[16]);

// Appends the field of COPY's binary format for value v of a column of type
// t (the 32-bit length, then the bytes; -1 for NULL). scale: the column's
// (numeric). Returns false, appending nothing, for a value the column cannot
// hold: why says what (a GUID text that is no GUID).
bool AppendCopyField(TPgType t, uint8_t scale, const TTypedValue& v, std::string& out,
                     std::string& why);

// The bytes of a value as the row digest takes them: the COPY field but
// for numeric, which goes as its text at the column's scale (the server's
// numeric_send keeps no fixed form of what was sent).
void AppendDigestField(TPgType t, uint8_t scale, const TTypedValue& v, std::string& out);

// The SQL expression of the same bytes for the quoted column: the send
// function of its type, numeric as text, each after its length, NULL as -1.
std::string DigestFieldSql(TPgType t, const std::string& quotedColumn);

// A row's digest as both sides sum it: the first 8 bytes of the MD5 of the
// row's digest bytes, as a signed big-endian number.
int64_t RowDigest(const std::string& rowBytes);
// A sum of row digests as decimal text (the server's sum() of them).
std::string DigestSumText(__int128 sum);

// True when the server's text of a value (DateStyle ISO, extra_float_digits
// 3, bytea in hex) is the engine's value: doubles bit for bit, decimals by
// their digits at the column's scale, texts and bytes exactly, dates and
// times to the millisecond, GUIDs by their 16 bytes.
bool SameAsServerText(TPgType t, uint8_t scale, const TTypedValue& v, std::string_view text);

}  // namespace zeprim::tool
