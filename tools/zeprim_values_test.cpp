// Exact values out of the tool, as properties over random tables: every
// value of every field type written into a table comes back identical from
// the CSV and JSON dumps and from the SQLite export, and compare sees the
// smallest change of any one value and nothing else.

#include <bit>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <random>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "platform/code_page.h"
#include "tests/support/temp_folder.h"
#include "tools/legacy_writer/legacy_table_writer.h"
#include "tools/tool_test_support.h"

namespace zeprim {
namespace {

namespace fs = std::filesystem;
using legacy_writer::LegacyDecimalValue;
using legacy_writer::LegacyField;
using legacy_writer::LegacyRecordSpec;
using legacy_writer::LegacyTableSpec;
using legacy_writer::LegacyValue;
using legacy_writer::WriteLegacyTable;
using testing::TempFolder;
using testing::ToolResult;
using testing::Zeprim;
using Bytes = std::vector<uint8_t>;
using Json = nlohmann::ordered_json;

constexpr uint16_t kPolish = 0x0415;
// The count is also spelled out as "150 records" in the compare test's expected output, so
// changing it means changing those strings too.
constexpr int kRecords = 150;
// Used to bound the Time field, to build Stamp values from a day and a time of day, and to split
// them apart again in ExpectText.
constexpr int64_t kMsPerDay = 86400000;

// Field order of the random table.
enum Field {
  // The enumerators index both LegacyRecordSpec::Values and the output columns, so their order
  // must match the order of t.Fields in RandomSpec.
  kName,
  kDay,
  kMemo,
  kBlob,
  kYes,
  kSmall,
  kInt,
  kAuto,
  kReal,
  kMoney,
  kDec,
  kRaw,
  kTime,
  kStamp,
  kWord,
  kVarRaw,
  kLarge,
  // Number of fields, used both to size each record's Values and as the expected column count in
  // every output.
  kFieldCount
};

// Builds a reproducible table from the seed: the same seed always gives the same 150 records,
// which the tests then compare against the tool's output.
LegacyTableSpec RandomSpec(uint32_t seed) {
  LegacyTableSpec t;
  t.HasPrimaryIndex = false;
  t.Version = 5;
  t.LanguageID = kPolish;
  // Each entry sits at the position of its Field enumerator; the numeric arguments go to
  // LegacyField unchanged.
  t.Fields = {
      LegacyField("Name", 1, 0, 40),   LegacyField("Day", 2),          LegacyField("Memo", 3, 22),
      LegacyField("Blob", 3, 0),       LegacyField("Yes", 4),          LegacyField("Small", 5),
      LegacyField("Int", 6),           LegacyField("Auto", 6, 29),     LegacyField("Real", 7),
      LegacyField("Money", 7, 21),     LegacyField("Dec", 8, 0, 0, 4), LegacyField("Raw", 9, 0, 8),
      LegacyField("Time", 10),         LegacyField("Stamp", 11),       LegacyField("Word", 12),
      LegacyField("VarRaw", 15, 0, 8), LegacyField("Large", 18)};
  std::mt19937_64 rng(seed);
  // uniform_int_distribution is closed at both ends, so pick(0, 1) returns 0 or 1 and pick(1, 40)
  // can return 40.
  auto pick = [&](int64_t lo, int64_t hi) {
    return std::uniform_int_distribution<int64_t>(lo, hi)(rng);
  };
  // Doubles from the whole range of bit patterns, the awkward ones first.
  const std::vector<double> special = {-0.0,
                                       std::numeric_limits<double>::denorm_min(),
                                       -std::numeric_limits<double>::denorm_min(),
                                       DBL_MIN,
                                       DBL_MAX,
                                       -DBL_MAX,
                                       0.1 + 0.2,
                                       1.0 / 3,
                                       123456789.12345678,
                                       1234567.891234567,
                                       -1.0000000000000002,
                                       2.0};
  // Record r takes the r-th special value while r < 12; after that it takes random bit patterns,
  // redrawn until finite, so subnormals can appear but NaN and infinity never do.
  auto real = [&](int r) {
    if (r < static_cast<int>(special.size())) return special[r];
    double d;
    do d = std::bit_cast<double>(rng());
    while (!std::isfinite(d));
    return d;
  };
  // Code page 1250 bytes (no zero), with quotes, separators and line ends.
  auto text = [&](size_t maxLength, bool trimmed) {
    // Eight characters, matching the pick(0, 7) index below.
    static const std::string awkward = "\",;\r\n\t\\ ";
    // The length is at least 1, so Step can always touch s[0] of a Name and back() of a Memo.
    std::string s(static_cast<size_t>(pick(1, static_cast<int64_t>(maxLength))), ' ');
    for (char& c : s)
      c = pick(0, 3) == 0 ? awkward[static_cast<size_t>(pick(0, 7))]
                          : static_cast<char>(pick(0x21, 0xFF));
    // Trailing spaces are rewritten to 'x', so a trimmed string never ends in a space, while
    // leading and inner spaces stay.
    if (trimmed)
      while (!s.empty() && s.back() == ' ') s.back() = 'x';
    return s;
  };
  auto bytes = [&](size_t n) {
    Bytes b(n);
    for (uint8_t& x : b) x = static_cast<uint8_t>(pick(0, 255));
    return b;
  };
  for (int r = 0; r < kRecords; ++r) {
    LegacyRecordSpec rec;
    rec.Values.resize(kFieldCount);
    auto& v = rec.Values;
    v[kName] = text(40, true);
    // The range ends at the last day Date can print with four digits: day 1 gives 0001-01-01 and
    // day 3652059 gives 9999-12-31.
    v[kDay] = pick(1, 3652059);
    {
      std::string memo = text(300, false);
      v[kMemo] = Bytes(memo.begin(), memo.end());
    }
    // Never empty, so Step's flip of the last byte always has a byte to flip.
    v[kBlob] = bytes(static_cast<size_t>(pick(1, 700)));
    v[kYes] = pick(0, 1);
    v[kSmall] = pick(-32768, 32767);
    v[kInt] = pick(INT32_MIN, INT32_MAX);
    // Auto is numbered 1..150 in record order and is the one field never set to NULL below.
    v[kAuto] = int64_t{r + 1};
    v[kReal] = real(r);
    // Money walks the same list backwards, so its special values land in the last twelve records
    // rather than the first.
    v[kMoney] = real(kRecords - 1 - r);
    // At most 18 nines with 4 places, which fits int64 and gives up to 14 digits before the point.
    v[kDec] = LegacyDecimalValue{pick(-999999999999999999, 999999999999999999), 4};
    v[kRaw] = bytes(8);
    v[kTime] = pick(0, kMsPerDay - 1);
    // At most about 3.2e14, below 2^53, so the double holds the millisecond count exactly and the
    // cast back in ExpectText loses nothing.
    v[kStamp] = static_cast<double>(pick(1, 3652059) * kMsPerDay + pick(0, kMsPerDay - 1));
    v[kWord] = pick(0, 65535);
    v[kVarRaw] = bytes(8);
    v[kLarge] = pick(INT64_MIN, INT64_MAX);
    // Some NULLs in every field that has them.
    for (int f = 0; f < kFieldCount; ++f)
      if (f != kAuto && pick(0, 19) == 0) v[static_cast<size_t>(f)] = LegacyValue{};
    t.Records.push_back(std::move(rec));
  }
  return t;
}

// ---- what each value must read back as -----------------------------------

std::string Utf8(const std::string& cp1250) { return CodePageToUtf8(1250, cp1250, false); }

// Converts a day number to YYYY-MM-DD by the era-based days-to-civil method; for example, day 1
// gives z = 306, era 0, yoe 0, doy 306, mp 10, d 1, m 1 and year 1, which prints 0001-01-01.
std::string Date(int64_t day) {
  // Day 1 is 0001-01-01; days since 1970-01-01 to a civil date.
  int64_t z = day - 719163 + 719468;
  // The era is a floor division that stays correct for negative z; generated days keep z at 306 or
  // more.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097, doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100), mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1, m = mp < 10 ? mp + 3 : mp - 9;
  char buf[80];
  std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lld",
                static_cast<long long>(yoe + era * 400 + (m <= 2)), static_cast<long long>(m),
                static_cast<long long>(d));
  return buf;
}

// Hours are not wrapped at 24; for example, 3723004 ms prints 01:02:03.004.
std::string Time(int64_t ms) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld.%03lld",
                static_cast<long long>(ms / 3600000), static_cast<long long>(ms / 60000 % 60),
                static_cast<long long>(ms / 1000 % 60), static_cast<long long>(ms % 1000));
  return buf;
}

std::string DecimalText(const LegacyDecimalValue& d) {
  const bool negative = d.Unscaled < 0;
  // Negating through uint64_t keeps INT64_MIN from overflowing.
  const uint64_t magnitude =
      negative ? 0 - static_cast<uint64_t>(d.Unscaled) : static_cast<uint64_t>(d.Unscaled);
  std::string digits = std::to_string(magnitude);
  // Zero-pads so at least one digit comes before the point; for example, Unscaled -5 with 4 places
  // gives "00005", then "0.0005", then "-0.0005".
  if (digits.size() <= d.Places) digits.insert(0, d.Places + 1 - digits.size(), '0');
  digits.insert(digits.size() - d.Places, ".");
  return (negative ? "-" : "") + digits;
}

double ParseDouble(const std::string& s) {
  double d = 0;
  // from_chars reads the exact nearest double, and the expectation fails unless the whole string
  // is consumed, so trailing text is caught.
  auto r = std::from_chars(s.data(), s.data() + s.size(), d);
  EXPECT_EQ(r.ptr, s.data() + s.size()) << s;
  return d;
}

// Decodes standard base64 by collecting 6 bits per character and emitting a byte whenever 8 are
// pending; for example, "QQ==" gives 'A'. Decoding stops at the first '='.
std::string Base64Decode(const std::string& s) {
  static const std::string k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    if (c == '=') break;
    acc = (acc << 6) | static_cast<uint32_t>(k.find(c));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

// Checks one value as read back (the text of a CSV cell or of a JSON value
// made text, or a double/integer) against what was written.
void ExpectText(const LegacyValue& want, int field, const std::string& got, const std::string& at) {
  SCOPED_TRACE(at);
  // A NULL must come back as empty text; the JSON test also turns null into "".
  if (std::holds_alternative<std::monostate>(want)) {
    EXPECT_EQ(got, "") << "a NULL";
    return;
  }
  switch (field) {
    case kName:
    case kMemo:
      // Name is held as a std::string and Memo as Bytes; both are code page 1250 and must read
      // back as their UTF-8 conversion.
      if (field == kName)
        EXPECT_EQ(got, Utf8(std::get<std::string>(want)));
      else
        EXPECT_EQ(got,
                  Utf8(std::string(std::get<Bytes>(want).begin(), std::get<Bytes>(want).end())));
      break;
    case kBlob:
    case kRaw:
    case kVarRaw: {
      const Bytes& b = std::get<Bytes>(want);
      EXPECT_EQ(Base64Decode(got), std::string(b.begin(), b.end()));
      break;
    }
    case kDay:
      EXPECT_EQ(got, Date(std::get<int64_t>(want)));
      break;
    case kTime:
      EXPECT_EQ(got, Time(std::get<int64_t>(want)));
      break;
    case kStamp: {
      const auto ms = static_cast<int64_t>(std::get<double>(want));
      // A stamp reads back as a date and a time of day joined by one space.
      EXPECT_EQ(got, Date(ms / kMsPerDay) + " " + Time(ms % kMsPerDay));
      break;
    }
    case kReal:
    case kMoney:
      // Comparing the bit patterns tells -0.0 from 0.0 and catches any change in the last bit,
      // which an == comparison would miss.
      EXPECT_EQ(std::bit_cast<uint64_t>(ParseDouble(got)),
                std::bit_cast<uint64_t>(std::get<double>(want)))
          << got << " for " << std::get<double>(want);
      break;
    case kDec:
      EXPECT_EQ(got, DecimalText(std::get<LegacyDecimalValue>(want)));
      break;
    case kYes:
      EXPECT_EQ(got, std::get<int64_t>(want) ? "TRUE" : "FALSE");
      break;
    default:
      // Reached by Small, Int, Auto, Word and Large, which all read back as plain decimal
      // integers.
      EXPECT_EQ(got, std::to_string(std::get<int64_t>(want)));
      break;
  }
}

// RFC 4180 records of a CSV text (CRLF line ends, quotes doubled).
std::vector<std::vector<std::string>> ParseCsv(const std::string& s) {
  // The text starts with one open row; each CRLF outside quotes closes a row and opens the next. A
  // quoted cell may hold commas and CRLF, and a lone CR or LF outside quotes stays in the cell.
  std::vector<std::vector<std::string>> rows(1);
  std::string cell;
  bool quoted = false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (quoted) {
      if (c == '"' && i + 1 < s.size() && s[i + 1] == '"') {
        cell += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        cell += c;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      rows.back().push_back(cell);
      cell.clear();
    } else if (c == '\r' && i + 1 < s.size() && s[i + 1] == '\n') {
      rows.back().push_back(cell);
      cell.clear();
      rows.emplace_back();
      ++i;
    } else {
      cell += c;
    }
  }
  // This relies on the text ending in CRLF; without it the last record would be dropped.
  rows.pop_back();  // after the last line end
  return rows;
}

class ZeprimValues : public ::testing::Test {
 protected:
  // A random table "t" written in the earlier format into old/ and
  // converted into baza/.
  void SetUp() override {
    // The fixed seed makes every test see the same table.
    spec_ = RandomSpec(29);
    old_ = dir_.Str() + "/old";
    baza_ = dir_.Str() + "/baza";
    fs::create_directories(old_);
    fs::create_directories(baza_);
    // The same table goes into both folders: old_ stays in the earlier format, and baza_ is
    // upgraded in place below.
    WriteLegacyTable(spec_, old_, "t");
    WriteLegacyTable(spec_, baza_, "t");
    ToolResult up = Zeprim("upgrade " + baza_ + "/t");
    ASSERT_EQ(up.Status, 0) << up.Err;
  }
  TempFolder dir_;
  LegacyTableSpec spec_;
  std::string old_, baza_;
};

TEST_F(ZeprimValues, CsvGivesBackEveryValue) {
  ToolResult r = Zeprim("dump " + baza_ + "/t");
  ASSERT_EQ(r.Status, 0) << r.Err;
  auto rows = ParseCsv(r.Out);
  // One header row plus one row per record.
  ASSERT_EQ(rows.size(), size_t{kRecords} + 1);
  for (int i = 0; i < kRecords; ++i) {
    // Offset by one to skip the header; columns follow field order.
    ASSERT_EQ(rows[i + 1].size(), size_t{kFieldCount});
    for (int f = 0; f < kFieldCount; ++f)
      ExpectText(spec_.Records[i].Values[f], f, rows[i + 1][f],
                 "record " + std::to_string(i + 1) + " field " + spec_.Fields[f].Name);
  }
}

TEST_F(ZeprimValues, JsonGivesBackEveryValue) {
  ToolResult r = Zeprim("dump --format json " + baza_ + "/t");
  ASSERT_EQ(r.Status, 0) << r.Err;
  std::istringstream in(r.Out);
  int i = 0;
  // One JSON object per line, one line per record.
  for (std::string line; std::getline(in, line); ++i) {
    ASSERT_LT(i, kRecords);
    Json j = Json::parse(line);
    int f = 0;
    // ordered_json keeps the members in written order, so the position f identifies the field.
    for (auto& [name, value] : j.items()) {
      std::string got;
      // Every JSON value is turned into the text form ExpectText expects, with null left empty.
      if (value.is_string())
        got = value.get<std::string>();
      else if (value.is_boolean())
        got = value.get<bool>() ? "TRUE" : "FALSE";
      else if (!value.is_null())
        got = value.dump();  // numbers as written: the exact text
      // Real and Money must be written as JSON floats, so a value such as 2.0 must not appear as
      // the integer 2.
      if (f == kReal || f == kMoney) {
        EXPECT_TRUE(value.is_null() || value.is_number_float()) << line;
      }
      // Dec is matched in the raw line because 18 significant digits would be rounded if parsed as
      // a double; the trailing comma holds because Dec is not the last member.
      if (f == kDec && !value.is_null()) {
        // The exact digits as written, not as a JSON reader rounds them.
        const std::string want =
            "\"Dec\":" + DecimalText(std::get<LegacyDecimalValue>(spec_.Records[i].Values[f])) +
            ",";
        EXPECT_NE(line.find(want), std::string::npos) << want << "\n" << line;
      } else if (f == kReal || f == kMoney) {
        if (value.is_number_float()) {
          EXPECT_EQ(std::bit_cast<uint64_t>(value.get<double>()),
                    std::bit_cast<uint64_t>(std::get<double>(spec_.Records[i].Values[f])));
        }
      } else {
        ExpectText(spec_.Records[i].Values[f], f, got,
                   "record " + std::to_string(i + 1) + " field " + name);
      }
      ++f;
    }
    EXPECT_EQ(f, kFieldCount);
  }
  EXPECT_EQ(i, kRecords);
}

TEST_F(ZeprimValues, SqliteGivesBackEveryValue) {
  const std::string out = dir_.Str() + "/out.db";
  // Exports the whole folder; table t comes out as an SQLite table named t.
  ToolResult r = Zeprim("export --sqlite " + out + " " + baza_);
  ASSERT_EQ(r.Status, 0) << r.Err;
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(out.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* s = nullptr;
  // Column 0 is RecordID, so field f is read from column f + 1.
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT * FROM t ORDER BY RecordID", -1, &s, nullptr),
            SQLITE_OK);
  int i = 0;
  for (; sqlite3_step(s) == SQLITE_ROW; ++i) {
    ASSERT_LT(i, kRecords);
    for (int f = 0; f < kFieldCount; ++f) {
      const int c = f + 1;
      const LegacyValue& want = spec_.Records[i].Values[f];
      const std::string at = "record " + std::to_string(i + 1) + " field " + spec_.Fields[f].Name;
      if (std::holds_alternative<std::monostate>(want)) {
        EXPECT_EQ(sqlite3_column_type(s, c), SQLITE_NULL) << at;
        continue;
      }
      switch (f) {
        case kReal:
        case kMoney: {
          ASSERT_EQ(sqlite3_column_type(s, c), SQLITE_FLOAT) << at;
          // SQLite stores a REAL without a fraction as an integer, so its
          // REAL column gives -0.0 back as 0.0; every other double is exact.
          const double d = std::get<double>(want);
          // d == 0 holds for both 0.0 and -0.0, so either one must come back as +0.0.
          EXPECT_EQ(std::bit_cast<uint64_t>(sqlite3_column_double(s, c)),
                    std::bit_cast<uint64_t>(d == 0 ? 0.0 : d))
              << at;
          break;
        }
        case kBlob:
        case kRaw:
        case kVarRaw: {
          ASSERT_EQ(sqlite3_column_type(s, c), SQLITE_BLOB) << at;
          const Bytes& b = std::get<Bytes>(want);
          EXPECT_EQ(std::string(static_cast<const char*>(sqlite3_column_blob(s, c)),
                                static_cast<size_t>(sqlite3_column_bytes(s, c))),
                    std::string(b.begin(), b.end()))
              << at;
          break;
        }
        // The integer fields, Yes included, must come back as SQLite integers equal to the written
        // values.
        case kYes:
        case kSmall:
        case kInt:
        case kAuto:
        case kWord:
        case kLarge:
          ASSERT_EQ(sqlite3_column_type(s, c), SQLITE_INTEGER) << at;
          EXPECT_EQ(sqlite3_column_int64(s, c), std::get<int64_t>(want)) << at;
          break;
        // Name, Day, Memo, Time, Stamp and Dec come back as text and are checked the same way as
        // the CSV cells.
        default: {
          ASSERT_EQ(sqlite3_column_type(s, c), SQLITE_TEXT) << at;
          const std::string got(reinterpret_cast<const char*>(sqlite3_column_text(s, c)),
                                static_cast<size_t>(sqlite3_column_bytes(s, c)));
          ExpectText(want, f, got, at);
        }
      }
    }
  }
  EXPECT_EQ(i, kRecords);
  sqlite3_finalize(s);
  sqlite3_close(db);
}

// The smallest change of one value of one record.
LegacyValue Step(const LegacyValue& v, int field) {
  // NULL steps to eight zero bytes; the compare test passes NULL here only for Raw.
  if (std::holds_alternative<std::monostate>(v)) return Bytes(8, 0);
  switch (field) {
    case kReal:
    case kMoney: {
      // One unit in the last place, away from zero where there is room.
      const double d = std::get<double>(v);
      // For example, 2.0 becomes 2.0000000000000004 and -0.0 becomes -denorm_min; at ±DBL_MAX the
      // step goes toward zero instead.
      const double away = std::nextafter(d, std::signbit(d) ? -DBL_MAX : DBL_MAX);
      return away == d || !std::isfinite(away) ? std::nextafter(d, 0.0) : away;
    }
    case kStamp:
      // One millisecond later; this is exact because stamps stay below 2^53.
      return std::get<double>(v) + 1;
    case kDec: {
      LegacyDecimalValue d = std::get<LegacyDecimalValue>(v);
      // Moves one unit toward zero: 5 becomes 4 and -5 becomes -4, while 0 becomes -1.
      d.Unscaled += d.Unscaled < 0 ? 1 : -1;
      return d;
    }
    case kName: {
      std::string s = std::get<std::string>(v);
      s[0] = s[0] == 'a' ? 'b' : 'a';
      return s;
    }
    case kMemo:
    case kBlob:
    case kRaw:
    case kVarRaw: {
      Bytes b = std::get<Bytes>(v);
      b.back() ^= 1;
      return b;
    }
    case kYes:
      // Toggles between 0 and 1.
      return 1 - std::get<int64_t>(v);
    case kDay:
      // Steps down, except that day 1 steps up to 2, so the day stays in range.
      return std::get<int64_t>(v) == 1 ? int64_t{2} : std::get<int64_t>(v) - 1;
    case kTime:
      return std::get<int64_t>(v) == 0 ? int64_t{1} : std::get<int64_t>(v) - 1;
    case kSmall:
    case kWord:
    case kInt:
    case kAuto:
    case kLarge:
      // Steps one unit toward zero, and 0 steps to 1, so every value stays inside its type's
      // range; for example, -32768 becomes -32767.
      return std::get<int64_t>(v) == 0 ? int64_t{1}
                                       : std::get<int64_t>(v) - (std::get<int64_t>(v) > 0 ? 1 : -1);
  }
  return v;
}

TEST_F(ZeprimValues, CompareSeesTheSmallestChangeOfAnyValue) {
  // A table with itself, and with its earlier original: identical.
  ToolResult self = Zeprim("compare " + baza_ + "/t " + baza_ + "/t");
  EXPECT_EQ(self.Status, 0) << self.Out << self.Err;
  EXPECT_NE(self.Out.find("t: 150 records, all values identical"), std::string::npos) << self.Out;
  ToolResult original = Zeprim("compare " + old_ + "/t " + baza_ + "/t");
  // The table in the earlier format and its upgraded copy must compare as identical.
  EXPECT_EQ(original.Status, 0) << original.Out << original.Err;

  // Picks one random record per field, reproducibly.
  std::mt19937 rng(7);
  for (int f = 0; f < kFieldCount; ++f) {
    const size_t record = std::uniform_int_distribution<size_t>(0, kRecords - 1)(rng);
    SCOPED_TRACE(spec_.Fields[f].Name + " of record " + std::to_string(record + 1));
    // The step starts from a value (from NULL for BYTES: NULL to all zero
    // bytes, a value that is not NULL).
    LegacyValue& start = spec_.Records[record].Values[f];
    // start is a reference into spec_, so these substitutions change spec_ itself and carry into
    // later fields; base and changed are both written from it, so they still differ in one value
    // only.
    if (f == kRaw)
      start = LegacyValue{};
    else if (std::holds_alternative<std::monostate>(start))
      start = spec_.Records[(record + 1) % kRecords].Values[f];
    if (std::holds_alternative<std::monostate>(start)) start = spec_.Records[0].Values[f];
    // A copy that differs from spec_ in this one value only.
    LegacyTableSpec changed = spec_;
    changed.Records[record].Values[f] = Step(start, f);
    const std::string other = dir_.Str() + "/changed" + std::to_string(f);
    fs::create_directories(other);
    WriteLegacyTable(changed, other, "t");
    ASSERT_EQ(Zeprim("upgrade " + other + "/t").Status, 0);
    // The original written again with the value the step started from.
    const std::string base = dir_.Str() + "/base" + std::to_string(f);
    fs::create_directories(base);
    WriteLegacyTable(spec_, base, "t");
    // Compares the earlier-format base with the upgraded changed table: status 1, one difference,
    // named by 1-based record and field, and no tab anywhere in the output.
    for (const std::string& from : {base + "/t"}) {
      ToolResult earlier = Zeprim("compare " + from + " " + other + "/t");
      EXPECT_EQ(earlier.Status, 1) << earlier.Out << earlier.Err;
      EXPECT_NE(earlier.Out.find("t: record " + std::to_string(record + 1) + " field '" +
                                 spec_.Fields[f].Name + "': "),
                std::string::npos)
          << earlier.Out;
      EXPECT_NE(earlier.Out.find("150 records compared, 1 differences"), std::string::npos)
          << earlier.Out;
      EXPECT_EQ(earlier.Out.find('\t'), std::string::npos);
    }
    // Upgrades base and repeats the compare with both tables in the current format.
    ASSERT_EQ(Zeprim("upgrade " + base + "/t").Status, 0);
    ToolResult current = Zeprim("compare " + base + "/t " + other + "/t");
    EXPECT_EQ(current.Status, 1) << current.Out;
    EXPECT_NE(current.Out.find("150 records compared, 1 differences"), std::string::npos)
        << current.Out;
  }
}

}  // namespace
}  // namespace zeprim
