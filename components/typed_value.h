// Typed values of table fields: one decoding of the stored bytes of every
// field type into what the value is (an integer, the stored double bit for
// bit, a decimal's exact digits and scale, UTF-8 text, bytes, a day number,
// milliseconds of the day), and the fixed texts of those values for output
// that other programs read. Texts never pass through the regional settings
// and doubles are written as the shortest text that reads back to the same
// bits. The record readers (current and earlier tables) decode through
// DecodeFieldValue, so dump, export, compare and the inspector see the same
// values. Stateless functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace zeprim {

enum class TValueKind : uint8_t {
  kNull,
  kInteger,    // SMALLINT, WORD, INTEGER, AUTOINC, LARGEINT: Integer
  kFloat,      // FLOAT, MONEY: Float, the stored double as it is (NaN and infinities too)
  kDecimal,    // DECIMAL: Decimal
  kText,       // strings, GUIDs, memos: Bytes holds UTF-8
  kBytes,      // BYTES, VARBYTES, binary and graphic BLOBs: Bytes
  kDate,       // Integer: day number (0001-01-01 is 1)
  kTime,       // Integer: milliseconds since midnight
  kTimestamp,  // Float: the stored double; Integer: day number; Msec: milliseconds of that day
  kBoolean,    // Integer: 0 or 1
  kUnreadable  // stored bytes no value decodes from (damage): Problem says why
};

// A DECIMAL as stored: sign, up to 32 significant digits (ASCII, no leading
// zeros; none for zero) and the number of decimal places. Two decimals are
// equal when all three are.
struct TDecimal {
  bool Negative = false;
  uint8_t Scale = 0;
  uint8_t Count = 0;
  char Digits[32] = {};

  std::string_view DigitText() const { return std::string_view(Digits, Count); }
  friend bool operator==(const TDecimal& a, const TDecimal& b) {
    return a.Negative == b.Negative && a.Scale == b.Scale && a.DigitText() == b.DigitText();
  }
};

struct TTypedValue {
  TValueKind Kind = TValueKind::kNull;
  int64_t Integer = 0;
  double Float = 0;
  int32_t Msec = 0;  // kTimestamp
  TDecimal Decimal;
  // kText, kBytes: the value; kUnreadable: the reason. Points into the
  // reader's record buffer: valid until the reader reads the next record.
  std::string_view Bytes;
  // While a record is decoded: Bytes is an arena place (SetArenaSpan).
  bool InArena = false;

  bool IsNull() const { return Kind == TValueKind::kNull; }
};

// The kind of value a field of this type gives (kNull for an unknown type):
// memos (BLOB subtype 22) and every string subtype give text.
TValueKind ValueKindOfField(uint8_t type, uint8_t subType);

// What a decoder needs about the field and the table, fixed for a table.
struct TFieldDecoding {
  uint8_t Type = 0;
  uint8_t SubType = 0;
  uint32_t Width = 0;  // bytes of the value in the record (after the null flag)
};

// Turns 8-bit text of a table's code page into UTF-8: single-byte pages
// through a table of 256 UTF-8 forms built once, others through ICU.
class TCodePageText {
 public:
  explicit TCodePageText(uint32_t codePage);
  // Appends the UTF-8 form of text to out.
  void AppendUtf8(std::string_view text, std::string& out) const;
  uint32_t CodePage() const { return codePage_; }

 private:
  uint32_t codePage_;
  bool single_ = false;
  char forms_[256][4] = {};  // UTF-8 of each byte (at most 3 bytes), zero-padded
  uint8_t lengths_[256] = {};
};

// Decodes the value bytes of a non-BLOB field whose null flag says it has a
// value. Texts (strings in UTF-8, bytes) are appended to arena and the value
// gets their place there as Bytes = {arena offset, length} in the form of
// ArenaSpan below; the reader turns them into views once the record is
// complete (the arena may grow meanwhile). A value the bytes cannot hold
// (invalid BCD, a DATE or TIME out of range, a BOOLEAN other than 0 or 1,
// a TIMESTAMP outside the calendar) gives kUnreadable with a static reason.
// REQUIRES: value.size() >= d.Width.
void DecodeFieldValue(const TFieldDecoding& d, std::span<const uint8_t> value,
                      const TCodePageText& text, std::string& arena, TTypedValue& out);

// A DECIMAL's 34 stored bytes; false (out untouched) for an invalid one
// (precision above 32, a digit above 9).
bool DecodeDecimal(std::span<const uint8_t> stored, TDecimal& out);

// Arena places: while a record is being decoded, Bytes holds no pointer but
// an offset and a length, packed by these two (InArena marks them);
// ResolveArenaSpan makes a marked value a view into the arena.
void SetArenaSpan(TTypedValue& v, size_t offset, size_t length);
void ResolveArenaSpan(TTypedValue& v, const std::string& arena);

// ---- texts of values ------------------------------------------------------

// Room for any of the texts below.
inline constexpr size_t kValueTextRoom = 80;

// The shortest text that reads back to the same double (std::to_chars):
// "0.30000000000000004", "-0", "5e-324", "1.7976931348623157e+308".
// Non-finite values give "NaN", "Infinity" and "-Infinity".
size_t FormatDouble(double value, char* out);
// "-12.50": every place of the scale, a "0" before the point; no sign for zero.
size_t FormatDecimal(const TDecimal& value, char* out);
size_t FormatInteger(int64_t value, char* out);
// "2004-01-31" (day 1 to 3652059).
size_t FormatDate(int32_t dayNumber, char* out);
// "13:45:10.005", milliseconds always three digits.
size_t FormatTime(int32_t msecOfDay, char* out);
// "2004-01-31 13:45:10.005".
size_t FormatTimestamp(int32_t dayNumber, int32_t msecOfDay, char* out);

// A one-line text of any value for reports: numbers, dates and times as
// above, booleans TRUE/FALSE, NULL, texts quoted with line breaks, tabs and
// backslashes escaped (cut to about maxChars bytes), bytes as their count.
std::string ShownValue(const TTypedValue& v, size_t maxChars = 60);

}  // namespace zeprim
