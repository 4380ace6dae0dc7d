/*
 * Maps typed table values onto SQLite storage: a declared column type for each value kind, a
 * bindable value for each typed value, and names made valid UTF-8, unique under ASCII case folding
 * and double-quoted. The only state is the caller's used set, which ExportName reads and extends.
 */
#include "tools/shared/sqlite_mapping.h"

#include <cstdio>

namespace zeprim::sqlmap {

const char* ColumnType(TValueKind kind) {
  switch (kind) {
    case TValueKind::kInteger:
    case TValueKind::kBoolean:
      return "INTEGER";
    case TValueKind::kFloat:
      return "REAL";
    case TValueKind::kBytes:
      return "BLOB";
    default:
      return "TEXT";
  }
}

bool ToSqlValue(const TTypedValue& v, TSqlValue& out) {
  // Points Bytes at the n characters a formatter just wrote into out.Room, so such a value stays
  // valid only until out is filled again.
  auto text = [&](size_t n) {
    out.Kind = TSqlValue::kText;
    out.Bytes = std::string_view(out.Room, n);
  };
  switch (v.Kind) {
    case TValueKind::kNull:
      out.Kind = TSqlValue::kNull;
      return true;
    case TValueKind::kUnreadable:
      out.Kind = TSqlValue::kNull;
      return false;
    case TValueKind::kInteger:
    case TValueKind::kBoolean:
      out.Kind = TSqlValue::kInteger;
      out.Integer = v.Integer;
      return true;
    case TValueKind::kFloat:
      // The stored double as it is; SQLite keeps infinities and turns a NaN
      // into NULL by itself.
      out.Kind = TSqlValue::kReal;
      out.Real = v.Float;
      return true;
    case TValueKind::kDecimal:
      text(FormatDecimal(v.Decimal, out.Room));
      return true;
    case TValueKind::kDate:
      text(FormatDate(static_cast<int32_t>(v.Integer), out.Room));
      return true;
    case TValueKind::kTime:
      text(FormatTime(static_cast<int32_t>(v.Integer), out.Room));
      return true;
    case TValueKind::kTimestamp:
      text(FormatTimestamp(static_cast<int32_t>(v.Integer), v.Msec, out.Room));
      return true;
    case TValueKind::kBytes:
      out.Kind = TSqlValue::kBlob;
      out.Bytes = v.Bytes;
      return true;
    case TValueKind::kText:
      out.Kind = TSqlValue::kText;
      out.Bytes = v.Bytes;
      return true;
  }
  // Reached only for a kind the switch does not list; it is treated like an unreadable value.
  out.Kind = TSqlValue::kNull;
  return false;
}

std::string FoldedName(const std::string& name) {
  std::string out = name;
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string ExportName(const std::string& name, std::set<std::string>& used) {
  std::string valid;
  for (size_t i = 0; i < name.size();) {
    const auto c = static_cast<unsigned char>(name[i]);
    // n is the UTF-8 sequence length given by the lead byte, or 0 for a continuation byte or an
    // invalid lead; a 2-byte lead below 0xC2 is refused, and every following byte must have the
    // form 10xxxxxx.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    bool ok = n > 0 && i + n <= name.size() && !(n == 2 && c < 0xC2);
    for (size_t k = 1; ok && k < n; ++k)
      ok = (static_cast<unsigned char>(name[i + k]) & 0xC0) == 0x80;
    if (ok) {
      valid.append(name, i, n);
      i += n;
    } else {
      char hex[4];
      // A refused byte becomes three characters, so 0xFF gives "%FF", and only that one byte is
      // skipped before the scan resumes.
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      valid += hex;
      ++i;
    }
  }
  std::string out = valid;
  // With "orders" in used, "Orders" becomes "Orders_2", or "Orders_3" when "orders_2" is taken as
  // well.
  for (int k = 2; used.count(FoldedName(out)); ++k) out = valid + "_" + std::to_string(k);
  used.insert(FoldedName(out));
  return out;
}

std::string Quoted(const std::string& name) {
  std::string out = "\"";
  for (char c : name) {
    // So a"b becomes "a""b".
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

}  // namespace zeprim::sqlmap
