/*
 * Maps the engine's typed field values onto PostgreSQL. PgTypeOf picks a column type from a
 * field's type and subtype, and PgTypeSql spells that type for CREATE TABLE. AppendCopyField
 * writes a value as a field of COPY's binary format through the big-endian helpers PutBE and
 * PutField. AppendDigestField reuses those bytes, numeric aside, for the row digest that
 * DigestFieldSql rebuilds on the server in SQL, and RowDigest and DigestSumText turn the digest
 * bytes into the summed 64-bit numbers both sides compare. SameAsServerText reads a server value
 * back from its text form; nothing is shared between calls.
 */
#include "tools/pg_value_mapping.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "support/field_types.h"
#include "support/md5.h"

namespace zeprim::tool {

namespace {

// PostgreSQL counts dates from 2000-01-01, the engine's day 730120.
constexpr int64_t kPgEpochDay = 730120;
constexpr int64_t kMsPerDay = 86400000;
// Digits of a DECIMAL, and so the precision of its numeric column.
constexpr int kDecimalPrecision = 32;

// Appends the low `bytes` bytes of v, most significant first: PutBE(out, 0x1234, 2) adds 0x12 then
// 0x34, and any higher bytes of v are not written.
void PutBE(std::string& out, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// One COPY field: a 4-byte big-endian length, then exactly n bytes of data.
void PutField(std::string& out, const void* data, size_t n) {
  PutBE(out, static_cast<uint32_t>(n), 4);
  out.append(static_cast<const char*>(data), n);
}

// The numeric's binary form (numeric_recv): digit count, weight of the
// first base-10000 digit, sign, display scale, the digits.
void AppendNumeric(const TDecimal& d, std::string& out) {
  // DigitText holds the unscaled digits, and the last Scale of them are the fraction.
  std::string digits(d.DigitText());
  const int scale = d.Scale;
  // A fraction with fewer digits than its scale, as 0.05 with digits "5" and scale 2, gets leading
  // zeros so that the integer part is zero or more digits long.
  if (static_cast<int>(digits.size()) < scale)
    digits.insert(0, static_cast<size_t>(scale) - digits.size(), '0');
  const int intLength = static_cast<int>(digits.size()) - scale;
  // Pads the integer part on the left and the fraction on the right to whole groups of four, so
  // each four characters are one base-10000 digit aligned on the decimal point: 12345.678 (digits
  // "12345678", scale 3) becomes "000123456780", groups 1, 2345, 6780.
  digits.insert(0, static_cast<size_t>((4 - intLength % 4) % 4), '0');
  digits.append(static_cast<size_t>((4 - scale % 4) % 4), '0');
  const int paddedInt = intLength + (4 - intLength % 4) % 4;
  std::vector<uint16_t> groups;
  for (size_t i = 0; i < digits.size(); i += 4)
    groups.push_back(static_cast<uint16_t>(std::atoi(digits.substr(i, 4).c_str())));
  // Weight of the first group: paddedInt 8 gives 1, so group 1 counts as 10000^1. Each leading
  // zero group dropped lowers the weight by one, so 0.0005 gives groups [5] with weight -1.
  int weight = paddedInt / 4 - 1;
  size_t first = 0;
  while (first < groups.size() && groups[first] == 0) {
    ++first;
    --weight;
  }
  // Trailing zero groups are dropped too; the display scale written below still carries the
  // fraction's length.
  size_t last = groups.size();
  while (last > first && groups[last - 1] == 0) --last;
  const size_t n = last - first;
  std::string body;
  // An all-zero value has no groups (n is 0) and is written with weight 0 and a positive sign, so
  // -0 and 0 give the same bytes.
  PutBE(body, n, 2);
  PutBE(body, static_cast<uint16_t>(n == 0 ? 0 : weight), 2);
  // The sign word is 0x4000 for a negative value with digits and 0 otherwise.
  PutBE(body, d.Negative && n > 0 ? 0x4000 : 0x0000, 2);
  PutBE(body, static_cast<uint16_t>(scale), 2);
  for (size_t i = first; i < last; ++i) PutBE(body, groups[i], 2);
  PutField(out, body.data(), body.size());
}

// Microseconds since 2000-01-01 00:00.
int64_t PgTimestamp(const TTypedValue& v) {
  // Shifts the engine's day to the PostgreSQL epoch and adds Msec, then scales to microseconds:
  // day 730121 with Msec 1500 gives (86400000 + 1500) * 1000 = 86401500000.
  return ((v.Integer - kPgEpochDay) * kMsPerDay + v.Msec) * 1000;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "hh:mm:ss[.f...]" as milliseconds; -1 when it is not such a text or has
// more than the millisecond.
int64_t ParseTimeText(std::string_view s) {
  // The two colons must sit at positions 2 and 5; hours, minutes and seconds are each exactly two
  // characters, parsed in full.
  if (s.size() < 8 || s[2] != ':' || s[5] != ':') return -1;
  auto number = [&](size_t at, size_t n) {
    int v = 0;
    auto [p, e] = std::from_chars(s.data() + at, s.data() + at + n, v);
    // Returns -1 unless all n characters were taken as the number.
    return e == std::errc() && p == s.data() + at + n ? v : -1;
  };
  const int h = number(0, 2), m = number(3, 2), sec = number(6, 2);
  if (h < 0 || m < 0 || sec < 0) return -1;
  int64_t ms = (int64_t{h} * 3600 + m * 60 + sec) * 1000;
  if (s.size() > 8) {
    // Only '.' may follow the seconds, with one to three fraction digits; "12:00:00." or a fourth
    // digit gives -1.
    if (s[8] != '.' || s.size() > 12 || s.size() == 9) return -1;
    std::string frac(s.substr(9));
    // Pads the fraction on the right to milliseconds: ".5" becomes 500 and ".05" becomes 50.
    frac.append(3 - frac.size(), '0');
    int v = 0;
    auto [p, e] = std::from_chars(frac.data(), frac.data() + 3, v);
    if (e != std::errc() || p != frac.data() + 3) return -1;
    ms += v;
  }
  return ms;
}

}  // namespace

// Strings with the GUID subtype and blobs with the memo subtype get their own types; any field
// type not listed becomes bytea.
TPgType PgTypeOf(const TInspectedField& f) {
  switch (f.Type) {
    case kFieldTypeString:
      return f.SubType == kSubTypeGuid ? TPgType::kUuid : TPgType::kVarchar;
    case kFieldTypeDate:
      return TPgType::kDate;
    case kFieldTypeBlob:
      return f.SubType == kSubTypeMemo ? TPgType::kText : TPgType::kBytea;
    case kFieldTypeBoolean:
      return TPgType::kBoolean;
    case kFieldTypeSmallInt:
      return TPgType::kSmallInt;
    case kFieldTypeInteger:
    case kFieldTypeWord:
      return TPgType::kInteger;
    case kFieldTypeFloat:
      return TPgType::kDouble;
    case kFieldTypeDecimal:
      return TPgType::kNumeric;
    case kFieldTypeTime:
      return TPgType::kTime;
    case kFieldTypeTimestamp:
      return TPgType::kTimestamp;
    case kFieldTypeLargeInt:
      return TPgType::kBigInt;
    default:  // BYTES, VARBYTES
      return TPgType::kBytea;
  }
}

std::string PgTypeSql(const TInspectedField& f) {
  switch (PgTypeOf(f)) {
    case TPgType::kSmallInt:
      return "smallint";
    case TPgType::kInteger:
      return "integer";
    case TPgType::kBigInt:
      return "bigint";
    case TPgType::kDouble:
      return "double precision";
    case TPgType::kNumeric:
      return "numeric(" + std::to_string(kDecimalPrecision) + "," + std::to_string(f.Scale) + ")";
    case TPgType::kVarchar:
      // A string field of Size 0 still gets varchar(1).
      return "varchar(" + std::to_string(std::max<int>(1, f.Size)) + ")";
    case TPgType::kText:
      return "text";
    case TPgType::kBytea:
      return "bytea";
    case TPgType::kDate:
      return "date";
    case TPgType::kTime:
      return "time(3)";
    case TPgType::kTimestamp:
      return "timestamp(3)";
    case TPgType::kBoolean:
      return "boolean";
    case TPgType::kUuid:
      return "uuid";
  }
  // Reached only for a value outside the enumerators.
  return "text";
}

// Works on a copy. Digits holds digit characters with the least significant last, so lowering the
// scale drops trailing characters and raising it appends '0's. For example, 12.500 at scale 2
// loses one '0' and gives "12.50", while 12.505 at scale 2 returns false.
bool DecimalAtScale(const TDecimal& d, uint8_t scale, std::string& out) {
  TDecimal x = d;
  // Places beyond the scale may go only when they are zeros.
  while (x.Scale > scale) {
    if (x.Count > 0 && x.Digits[x.Count - 1] != '0') return false;
    if (x.Count > 0) --x.Count;
    --x.Scale;
  }
  // Appending stops when Digits is full, and the scale check below then returns false; a value
  // with no digits takes the scale directly.
  while (x.Scale < scale && x.Count > 0 && x.Count < sizeof x.Digits) {
    x.Digits[x.Count++] = '0';
    ++x.Scale;
  }
  if (x.Count == 0) x.Scale = scale;
  if (x.Scale != scale) return false;
  char text[kValueTextRoom];
  out.assign(text, FormatDecimal(x, text));
  return true;
}

bool ParseGuid(std::string_view text, uint8_t out[16]) {
  if (text.size() >= 2 && text.front() == '{' && text.back() == '}')
    text = text.substr(1, text.size() - 2);
  int n = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Hyphens are skipped only at the positions of the 8-4-4-4-12 form; anywhere else they fail as
    // non-hex characters.
    if (c == '-' && (i == 8 || i == 13 || i == 18 || i == 23)) continue;
    const int v = HexValue(c);
    // More than 32 hex digits fails before out is written past its 16 bytes.
    if (v < 0 || n >= 32) return false;
    // An even count starts a byte with the high nibble; the odd count after it fills the low
    // nibble.
    if (n % 2 == 0)
      out[n / 2] = static_cast<uint8_t>(v << 4);
    else
      out[n / 2] = static_cast<uint8_t>(out[n / 2] | v);
    ++n;
  }
  return n == 32;
}

bool AppendCopyField(TPgType t, uint8_t scale, const TTypedValue& v, std::string& out,
                     std::string& why) {
  (void)scale;  // the server rounds a numeric to its column's scale itself
  // NULL and unreadable values both become the field length -1 with no bytes.
  if (v.Kind == TValueKind::kNull || v.Kind == TValueKind::kUnreadable) {
    PutBE(out, 0xFFFFFFFFu, 4);
    return true;
  }
  switch (t) {
    // Each fixed-size type writes its length (2, 4 or 8), then the value big-endian; the casts
    // keep the low bytes of v.Integer.
    case TPgType::kSmallInt:
      PutBE(out, 2, 4);
      PutBE(out, static_cast<uint16_t>(v.Integer), 2);
      break;
    case TPgType::kInteger:
      PutBE(out, 4, 4);
      PutBE(out, static_cast<uint32_t>(v.Integer), 4);
      break;
    case TPgType::kBigInt:
      PutBE(out, 8, 4);
      PutBE(out, static_cast<uint64_t>(v.Integer), 8);
      break;
    case TPgType::kDouble:
      PutBE(out, 8, 4);
      // The double goes out as its IEEE bits, float8's binary form.
      PutBE(out, std::bit_cast<uint64_t>(v.Float), 8);
      break;
    case TPgType::kNumeric:
      AppendNumeric(v.Decimal, out);
      break;
    case TPgType::kVarchar:
    case TPgType::kText:
    case TPgType::kBytea:
      PutField(out, v.Bytes.data(), v.Bytes.size());
      break;
    case TPgType::kDate:
      PutBE(out, 4, 4);
      // Dates are days since the PostgreSQL epoch, so the engine's day number is shifted by
      // kPgEpochDay.
      PutBE(out, static_cast<uint32_t>(v.Integer - kPgEpochDay), 4);
      break;
    case TPgType::kTime:
      PutBE(out, 8, 4);
      // v.Integer is milliseconds since midnight here, as SameAsServerText reads it, and the
      // binary time is in microseconds.
      PutBE(out, static_cast<uint64_t>(v.Integer * 1000), 8);
      break;
    case TPgType::kTimestamp:
      PutBE(out, 8, 4);
      PutBE(out, static_cast<uint64_t>(PgTimestamp(v)), 8);
      break;
    case TPgType::kBoolean:
      PutBE(out, 1, 4);
      out += static_cast<char>(v.Integer != 0);
      break;
    case TPgType::kUuid: {
      uint8_t bytes[16];
      // The only failing case: out is left as it was, and why names the value.
      if (!ParseGuid(v.Bytes, bytes)) {
        why = ShownValue(v) + " is not a GUID, which the uuid column holds";
        return false;
      }
      PutField(out, bytes, 16);
      break;
    }
  }
  return true;
}

void AppendDigestField(TPgType t, uint8_t scale, const TTypedValue& v, std::string& out) {
  // Numeric goes as its text at the column's scale, the form DigestFieldSql gets from the server's
  // column::text. A value that does not fit that scale goes as its own full text. A numeric
  // column's value of any other kind, such as NULL, takes the COPY path.
  if (t == TPgType::kNumeric && v.Kind == TValueKind::kDecimal) {
    std::string text;
    if (!DecimalAtScale(v.Decimal, scale, text)) {
      char raw[kValueTextRoom];
      text.assign(raw, FormatDecimal(v.Decimal, raw));
    }
    PutField(out, text.data(), text.size());
    return;
  }
  std::string why;
  // A value COPY refuses is taken as NULL here, with the same -1 length.
  if (!AppendCopyField(t, scale, v, out, why)) PutBE(out, 0xFFFFFFFFu, 4);
}

// Each branch yields a bytea expression equal to the bytes AppendDigestField writes for the value.
std::string DigestFieldSql(TPgType t, const std::string& c) {
  std::string bytes;
  switch (t) {
    case TPgType::kSmallInt:
      bytes = "int2send(" + c + ")";
      break;
    case TPgType::kInteger:
      bytes = "int4send(" + c + ")";
      break;
    case TPgType::kBigInt:
      bytes = "int8send(" + c + ")";
      break;
    case TPgType::kDouble:
      bytes = "float8send(" + c + ")";
      break;
    case TPgType::kNumeric:
      bytes = "convert_to(" + c + "::text, 'UTF8')";
      break;
    case TPgType::kVarchar:
    case TPgType::kText:
      bytes = "convert_to(" + c + ", 'UTF8')";
      break;
    case TPgType::kBytea:
      bytes = c;
      break;
    case TPgType::kDate:
      bytes = "date_send(" + c + ")";
      break;
    case TPgType::kTime:
      bytes = "time_send(" + c + ")";
      break;
    case TPgType::kTimestamp:
      bytes = "timestamp_send(" + c + ")";
      break;
    case TPgType::kBoolean:
      bytes = "boolsend(" + c + ")";
      break;
    case TPgType::kUuid:
      bytes = "uuid_send(" + c + ")";
      break;
  }
  // Puts the 4-byte length in front as COPY does. For NULL the whole concatenation is NULL, and
  // coalesce puts the 4-byte -1 in its place.
  return "coalesce(int4send(octet_length(" + bytes + ")) || " + bytes + ", '\\xffffffff'::bytea)";
}

// The same digest the server computes as ('x' || left(md5(...), 16))::bit(64)::bigint: the first 8
// bytes of the MD5, big-endian, read as a signed 64-bit number.
int64_t RowDigest(const std::string& rowBytes) {
  const TDigest d = DigestBuffer(rowBytes.data(), rowBytes.size());
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | d[static_cast<size_t>(i)];
  return static_cast<int64_t>(v);
}

// Writes the 128-bit sum in base 10, as the server's text of sum() shows it; zero is "0".
std::string DigestSumText(__int128 sum) {
  if (sum == 0) return "0";
  const bool negative = sum < 0;
  // The negation is done unsigned so that the most negative value has a magnitude too.
  unsigned __int128 u =
      negative ? -static_cast<unsigned __int128>(sum) : static_cast<unsigned __int128>(sum);
  std::string s;
  while (u > 0) {
    s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(u % 10)));
    u /= 10;
  }
  return negative ? "-" + s : s;
}

bool SameAsServerText(TPgType t, uint8_t scale, const TTypedValue& v, std::string_view s) {
  char text[kValueTextRoom];
  auto integer = [&](int64_t& out) {
    auto [p, e] = std::from_chars(s.data(), s.data() + s.size(), out);
    return e == std::errc() && p == s.data() + s.size();
  };
  switch (t) {
    case TPgType::kSmallInt:
    case TPgType::kInteger:
    case TPgType::kBigInt: {
      int64_t n = 0;
      return v.Kind == TValueKind::kInteger && integer(n) && n == v.Integer;
    }
    case TPgType::kDouble: {
      if (v.Kind != TValueKind::kFloat) return false;
      // strtod needs a terminated string, so the view is copied; any text left after the number
      // fails.
      const std::string copy(s);
      char* end = nullptr;
      const double d = std::strtod(copy.c_str(), &end);
      if (end != copy.c_str() + copy.size()) return false;
      // A NaN matches only a NaN. Every other value must match bit for bit, so 0 and -0 differ.
      if (std::isnan(d) || std::isnan(v.Float)) return std::isnan(d) && std::isnan(v.Float);
      return std::bit_cast<uint64_t>(d) == std::bit_cast<uint64_t>(v.Float);
    }
    case TPgType::kNumeric: {
      std::string want;
      // Compared as text: the server prints numeric at its column scale, and DecimalAtScale gives
      // the engine's value at that scale.
      return v.Kind == TValueKind::kDecimal && DecimalAtScale(v.Decimal, scale, want) && want == s;
    }
    case TPgType::kVarchar:
    case TPgType::kText:
      return v.Kind == TValueKind::kText && v.Bytes == s;
    case TPgType::kBytea: {
      // Hex bytea text is "\x" followed by two hex digits per byte, so its length must be even and
      // equal 2 plus twice the byte count.
      if (v.Kind != TValueKind::kBytes || s.size() < 2 || s.substr(0, 2) != "\\x" ||
          (s.size() - 2) / 2 != v.Bytes.size() || s.size() % 2 != 0)
        return false;
      for (size_t i = 0; i < v.Bytes.size(); ++i) {
        const int hi = HexValue(s[2 + 2 * i]), lo = HexValue(s[3 + 2 * i]);
        if (hi < 0 || lo < 0 || static_cast<char>(hi * 16 + lo) != v.Bytes[i]) return false;
      }
      return true;
    }
    case TPgType::kDate:
      return v.Kind == TValueKind::kDate &&
             std::string_view(text, FormatDate(static_cast<int32_t>(v.Integer), text)) == s;
    case TPgType::kTime:
      return v.Kind == TValueKind::kTime && ParseTimeText(s) == v.Integer;
    case TPgType::kTimestamp: {
      // Reads ISO text "YYYY-MM-DD hh:mm:ss[.fff]": the date part is compared as text and the rest
      // as milliseconds against Msec.
      if (v.Kind != TValueKind::kTimestamp || s.size() < 19 || s[10] != ' ') return false;
      return std::string_view(text, FormatDate(static_cast<int32_t>(v.Integer), text)) ==
                 s.substr(0, 10) &&
             ParseTimeText(s.substr(11)) == v.Msec;
    }
    case TPgType::kBoolean:
      return v.Kind == TValueKind::kBoolean && s == (v.Integer ? "t" : "f");
    case TPgType::kUuid: {
      // Both texts are parsed to bytes, so braces, hyphens and letter case do not matter.
      uint8_t a[16], b[16];
      return v.Kind == TValueKind::kText && ParseGuid(v.Bytes, a) && ParseGuid(s, b) &&
             std::memcmp(a, b, 16) == 0;
    }
  }
  return false;
}

}  // namespace zeprim::tool
