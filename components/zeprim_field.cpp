/*
 * Reads and writes one field of an open table component's record. Value() decodes the field from
 * the shown record image, or reads a BLOB through the engine, into a typed value whose text or
 * bytes live in the field's arena_. The As* getters then convert that value to the type asked for.
 * Each setter goes through Editable() and writes stored bytes into the state's EditImage, either
 * through StoreBytes or StoreFieldText, and often hands off to another setter when the field's
 * type differs. FieldTypeOf and FieldTypeCodes map between the table's type codes and TFieldType.
 */
#include "components/zeprim_field.h"

#include <charconv>
#include <cmath>
#include <istream>
#include <iterator>
#include <ostream>

#include "components/data_set.h"
#include "components/table_state.h"
#include "components/zeprim_table.h"
#include "platform/code_page.h"
#include "platform/convert_error.h"
#include "support/byte_order.h"
#include "support/field_text.h"
#include "support/field_types.h"
#include "support/field_value.h"

namespace zeprim {

namespace {

constexpr int32_t kLastDay = 3652059;  // 9999-12-31
constexpr int32_t kMsecPerDay = 86400000;

// Builds the message from the text and the field and table names and never returns, so callers
// such as the As* getters can end in a raise without a return value.
[[noreturn]] void RaiseField(const char* text, const std::string& field, const std::string& table) {
  DatabaseError(FormatMessage2(text, field, table));
}

// "-12.50" -> sign, digits without leading zeros, scale; false for any
// other text.
bool ParseDecimal(std::string_view text, TDecimal& out) {
  TDecimal d;
  size_t i = 0;
  // An optional leading sign; a text made of only a sign is refused below because no digit
  // follows.
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) d.Negative = text[i++] == '-';
  bool digits = false, point = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '.' && !point) {
      point = true;
      continue;
    }
    if (c < '0' || c > '9') return false;
    digits = true;
    if (point) ++d.Scale;
    // Leading zeros are skipped in both the whole and the fraction part but still count toward
    // Scale, so "0.05" gives digits "5" with Scale 2, and "-12.50" gives digits "1250" with Scale
    // 2.
    if (c == '0' && d.Count == 0) continue;
    // More than 32 significant digits do not fit and fail the parse.
    if (d.Count >= 32) return false;
    d.Digits[d.Count++] = c;
  }
  // A text with no digit at all (".", "-") or more places than kMaxDecimalScale is refused.
  if (!digits || d.Scale > kMaxDecimalScale) return false;
  // Zero is never negative, so "-0.00" parses the same as "0".
  if (d.Count == 0) d.Negative = false;
  out = d;
  return true;
}

// The stored form of a decimal at the field's scale: false when it needs
// more than 32 digits, has non-zero places beyond the scale, or lies
// beyond the money type through which the engine's keys and checks read a
// DECIMAL (verification would set it to null).
bool EncodeDecimal(const TDecimal& d, uint8_t scale, std::span<uint8_t> out) {
  std::string digits(d.DigitText());
  // Moving to a smaller scale drops trailing digits, but only zeros. For example, "12.50" (digits
  // 1250, Scale 2) goes to scale 1 as "125", while scale 0 fails at the '5'.
  if (d.Scale > scale) {
    const size_t drop = d.Scale - scale;
    for (size_t k = 0; k < drop; ++k) {
      if (digits.empty()) break;
      if (digits.back() != '0') return false;
      digits.pop_back();
    }
  } else {
    // Moving to a larger scale pads with zeros, so "12.5" at scale 2 becomes "1250". Zero keeps
    // its empty digit text.
    if (!digits.empty()) digits.append(scale - d.Scale, '0');
  }
  if (digits.size() > 32) return false;
  std::fill(out.begin(), out.begin() + kDecimalValueWidth, 0);
  // Byte 0 holds the nibble count 32, and byte 1 holds the sign bit 0x80 or'd with the scale. The
  // digits follow from out[2], two per byte with the high nibble first, right-aligned in 32 nibble
  // places.
  out[0] = 32;
  out[1] = static_cast<uint8_t>(((d.Negative && !digits.empty()) ? 0x80 : 0) | scale);
  // Four digits give first = 28, so they land in out[16] high, out[16] low, out[17] high and
  // out[17] low.
  const size_t first = 32 - digits.size();
  for (size_t k = 0; k < digits.size(); ++k) {
    const size_t i = first + k;
    const uint8_t v = static_cast<uint8_t>(digits[k] - '0');
    uint8_t& byte = out[2 + i / 2];
    byte = i % 2 == 0 ? static_cast<uint8_t>(byte | (v << 4)) : static_cast<uint8_t>(byte | v);
  }
  return IsDecodableFieldValue(kFieldTypeDecimal, out);
}

// to_chars writes a '-' for negatives, which the loop skips along with leading zeros, so no
// negation is needed even for the most negative value. For example, -305 gives digits "305" with
// Negative set, and 0 gives Count 0 and not negative.
TDecimal DecimalOfInteger(int64_t v) {
  TDecimal d;
  d.Negative = v < 0;
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  for (const char* p = buf; p < r.ptr; ++p)
    if (*p >= '0' && *p <= '9' && !(*p == '0' && d.Count == 0)) d.Digits[d.Count++] = *p;
  if (d.Count == 0) d.Negative = false;
  return d;
}

// Strict UTF-8 to UTF-16; false for a malformed sequence.
bool Utf8ToUtf16(std::string_view in, std::u16string& out) {
  for (size_t i = 0; i < in.size();) {
    const auto b = static_cast<unsigned char>(in[i]);
    // The lead byte sets the sequence length: 0xxxxxxx gives 1, 110xxxxx gives 2, 1110xxxx gives 3
    // and 11110xxx gives 4. A continuation byte or 0xF8 and above gives 0 and fails, as does a
    // sequence cut off at the end.
    const size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > in.size()) return false;
    char32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    for (size_t k = 1; k < n; ++k) {
      const auto t = static_cast<unsigned char>(in[i + k]);
      // Each following byte must be of the form 10xxxxxx.
      if ((t >> 6) != 2) return false;
      c = (c << 6) | (t & 0x3F);
    }
    static constexpr char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    // Refuses overlong forms (kLeast holds the smallest code point for each length), values above
    // U+10FFFF, and surrogate code points.
    if (c < kLeast[n] || c > 0x10FFFF || (c >= 0xD800 && c < 0xE000)) return false;
    if (c >= 0x10000) {
      // Code points beyond U+FFFF become a surrogate pair. For example, U+1F600 gives 0xF600 after
      // subtracting 0x10000, which yields 0xD83D followed by 0xDE00. The units are appended to
      // whatever out already holds.
      out.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
    i += n;
  }
  return true;
}

// Stores bytes that are already in stored form, passed as a string_view with the cursor's locale.
void StoreRaw(TZEPRIMTableState& s, size_t index, std::span<uint8_t> image, const void* bytes,
              size_t size) {
  StoreFieldValue(s.Defs[index], image, std::string_view(static_cast<const char*>(bytes), size),
                  s.Cursor.LocaleID());
}

}  // namespace

// An unknown subtype falls back to the plain type of its code (string, blob, integer or float). An
// unknown type code gives ftUnknown.
TFieldType FieldTypeOf(uint8_t type, uint8_t subType) {
  switch (type) {
    case kFieldTypeString:
      if (subType == kSubTypeFixedChar) return ftFixedChar;
      if (subType == kSubTypeWideChar) return ftWideString;
      if (subType == kSubTypeGuid) return ftGuid;
      return ftString;
    case kFieldTypeDate:
      return ftDate;
    case kFieldTypeBlob:
      if (subType == kSubTypeMemo) return ftMemo;
      if (subType == kSubTypeGraphic) return ftGraphic;
      return ftBlob;
    case kFieldTypeBoolean:
      return ftBoolean;
    case kFieldTypeSmallInt:
      return ftSmallint;
    case kFieldTypeInteger:
      return subType == kSubTypeAutoInc ? ftAutoInc : ftInteger;
    case kFieldTypeFloat:
      return subType == kSubTypeMoney ? ftCurrency : ftFloat;
    case kFieldTypeDecimal:
      return ftBCD;
    case kFieldTypeBytes:
      return ftBytes;
    case kFieldTypeTime:
      return ftTime;
    case kFieldTypeTimestamp:
      return ftDateTime;
    case kFieldTypeWord:
      return ftWord;
    case kFieldTypeVarBytes:
      return ftVarBytes;
    case kFieldTypeLargeInt:
      return ftLargeint;
    default:
      return ftUnknown;
  }
}

void FieldTypeCodes(TFieldType t, uint8_t& type, uint8_t& subType) {
  // Reset first, so each type without a subtype case leaves kSubTypeNone.
  subType = kSubTypeNone;
  switch (t) {
    case ftString:
      type = kFieldTypeString;
      break;
    case ftFixedChar:
      type = kFieldTypeString, subType = kSubTypeFixedChar;
      break;
    case ftWideString:
      type = kFieldTypeString, subType = kSubTypeWideChar;
      break;
    case ftGuid:
      type = kFieldTypeString, subType = kSubTypeGuid;
      break;
    case ftSmallint:
      type = kFieldTypeSmallInt;
      break;
    case ftInteger:
      type = kFieldTypeInteger;
      break;
    case ftWord:
      type = kFieldTypeWord;
      break;
    case ftAutoInc:
      type = kFieldTypeInteger, subType = kSubTypeAutoInc;
      break;
    case ftLargeint:
      type = kFieldTypeLargeInt;
      break;
    case ftBoolean:
      type = kFieldTypeBoolean;
      break;
    case ftFloat:
      type = kFieldTypeFloat;
      break;
    case ftCurrency:
      type = kFieldTypeFloat, subType = kSubTypeMoney;
      break;
    case ftBCD:
      type = kFieldTypeDecimal;
      break;
    case ftDate:
      type = kFieldTypeDate;
      break;
    case ftTime:
      type = kFieldTypeTime;
      break;
    case ftDateTime:
      type = kFieldTypeTimestamp;
      break;
    case ftBytes:
      type = kFieldTypeBytes;
      break;
    case ftVarBytes:
      type = kFieldTypeVarBytes;
      break;
    case ftBlob:
      type = kFieldTypeBlob;
      break;
    case ftMemo:
      type = kFieldTypeBlob, subType = kSubTypeMemo;
      break;
    case ftGraphic:
      type = kFieldTypeBlob, subType = kSubTypeGraphic;
      break;
    default:
      type = 0;
      break;  // refused by the checked definition (10000)
  }
}

// Turns UTF-8 text into the field's stored form in image. Each check raises before the image is
// written, so a refused text leaves the record unchanged.
void StoreFieldText(TZEPRIMTableState& s, size_t index, std::span<uint8_t> image,
                    std::string_view utf8) {
  const TFieldDefinition& def = s.Defs[index];
  const std::string& name = s.FieldNames[index];
  // BLOBs cannot take text here; SetAsString sends them to SetAsBlob before reaching this.
  if (def.DataType == kFieldTypeBlob) RaiseField(SInvalidFieldValue, name, s.TableName);
  // Empty text stores NULL for every non-BLOB type, so an empty string is never stored as a value.
  if (utf8.empty()) {
    StoreFieldNull(def, image);
    return;
  }
  if (def.DataType == kFieldTypeString) {
    // Wide strings keep UTF-16 units written low byte first, and Size counts units. A character
    // beyond U+FFFF takes two of a field's units.
    if (def.SubType == kSubTypeWideChar) {
      std::u16string units;
      if (!Utf8ToUtf16(utf8, units)) RaiseField(STextNotInCodePage, name, s.TableName);
      if (units.size() > def.Size) RaiseField(STextTooLong, name, s.TableName);
      std::string bytes;
      for (char16_t u : units) {
        bytes.push_back(static_cast<char>(u & 0xFF));
        bytes.push_back(static_cast<char>(u >> 8));
      }
      StoreRaw(s, index, image, bytes.data(), bytes.size());
      return;
    }
    std::string text;
    try {
      text = Utf8ToCodePage(s.CodePage, utf8, true);
    } catch (const EConvertError&) {
      RaiseField(STextNotInCodePage, name, s.TableName);
    }
    // An embedded NUL in the converted text is refused.
    if (text.find('\0') != std::string::npos) RaiseField(SInvalidFieldValue, name, s.TableName);
    // Size is compared with the byte length after conversion to the code page, not with the UTF-8
    // length.
    if (text.size() > def.Size) RaiseField(STextTooLong, name, s.TableName);
    StoreFieldValue(def, image, text, s.Cursor.LocaleID());
    return;
  }
  if (def.DataType == kFieldTypeDecimal) {
    TDecimal d;
    std::array<uint8_t, kDecimalValueWidth> bytes{};
    // A text that is not a decimal raises an invalid-value error, while one that parses but does
    // not fit the field raises out of range.
    if (!ParseDecimal(utf8, d)) RaiseField(SInvalidFieldValue, name, s.TableName);
    if (!EncodeDecimal(d, def.Scale, bytes)) RaiseField(SValueOutOfRange, name, s.TableName);
    StoreRaw(s, index, image, bytes.data(), bytes.size());
    return;
  }
  std::string value;
  try {
    // A false result and a conversion exception both end in the same invalid-value error.
    if (!FieldTextToValue(std::string(utf8), def, value))
      RaiseField(SInvalidFieldValue, name, s.TableName);
  } catch (const EConvertError&) {
    RaiseField(SInvalidFieldValue, name, s.TableName);
  }
  StoreFieldValue(def, image, value, s.Cursor.LocaleID());
}

// ---------------------------------------------------------------- TField

TField::TField(TZEPRIMTable* table, size_t index)
    : table_(table),
      index_(index),
      name_(table->open_->FieldNames[index]),
      type_(FieldTypeOf(Def().DataType, Def().SubType)) {}

// Every access checks that the table is active first, so members called on a closed table raise
// before open_ is touched.
const TFieldDefinition& TField::Def() const {
  table_->CheckActive();
  return table_->open_->Defs[index_];
}

// index_ is 0-based. The 1-based number is the one used for BLOB calls and in OpenBlobFields.
uint16_t TField::FieldNo() const { return static_cast<uint16_t>(index_ + 1); }
uint16_t TField::Size() const { return Def().Size; }
uint8_t TField::Scale() const { return Def().Scale; }
bool TField::Required() const { return Def().Required; }
bool TField::IsBlob() const { return Def().DataType == kFieldTypeBlob; }

void TField::RaiseValue(const char* what) const { RaiseField(what, name_, table_->tableName_); }

TTypedValue TField::Value() const {
  const TFieldDefinition& d = Def();
  TZEPRIMTableState& s = *table_->open_;
  std::vector<uint8_t>& image = s.Shown();
  TTypedValue v;
  // Cleared on each read, so text or bytes from this field's previous value stop being valid.
  arena_.clear();
  // Without a current record and outside editing, the value is NULL.
  if (!s.HasCurrent && !s.Editing) return v;
  // A BLOB opened for writing during this edit counts as present even while its null flag is 0, so
  // a value just written reads back.
  const bool open = std::find(s.OpenBlobFields.begin(), s.OpenBlobFields.end(), FieldNo()) !=
                    s.OpenBlobFields.end();
  // The image holds a null flag byte at Offset followed by PhysicalSize value bytes. An image too
  // short for them raises.
  if (image.size() < d.Offset + 1u + d.PhysicalSize) RaiseValue(SInvalidFieldValue);
  // A flag of 0 means NULL.
  if (image[d.Offset] == 0 && !open) return v;
  if (d.DataType != kFieldTypeBlob) {
    const TFieldDecoding decoding{d.DataType, d.SubType, d.PhysicalSize};
    DecodeFieldValue(decoding,
                     std::span<const uint8_t>(image.data() + d.Offset + 1, d.PhysicalSize), *s.Text,
                     arena_, v);
    ResolveArenaSpan(v, arena_);
    return v;
  }
  // BLOB values are read through the engine (decompressed there).
  std::string raw;
  {
    // The guard is held across opening, reading and closing the BLOB.
    TTableReadGuard guard(s.Table());
    const uint32_t length = s.Blobs->OpenBlob(FieldNo(), image, kBlobModeRead, false);
    raw.resize(length);
    try {
      s.Blobs->ReadBlob(FieldNo(), image, 0, length, reinterpret_cast<uint8_t*>(raw.data()));
    } catch (...) {
      s.Blobs->CloseBlob(FieldNo(), image);
      throw;
    }
    s.Blobs->CloseBlob(FieldNo(), image);
  }
  if (d.SubType == kSubTypeMemo) {
    v.Kind = TValueKind::kText;
    // Memo bytes are converted from the code page to UTF-8 by s.Text into arena_.
    s.Text->AppendUtf8(raw, arena_);
  } else {
    v.Kind = TValueKind::kBytes;
    arena_ = std::move(raw);
  }
  // An empty BLOB reads as NULL.
  if (arena_.empty()) return TTypedValue();
  // v.Bytes refers to arena_ and stays valid until the next read of this field.
  v.Bytes = arena_;
  return v;
}

bool TField::IsNull() const { return Value().IsNull(); }

int64_t TField::AsLargeInt() const {
  const TTypedValue v = Value();
  switch (v.Kind) {
    case TValueKind::kNull:
      // NULL reads as 0; dates and times give their day number or milliseconds.
      return 0;
    case TValueKind::kInteger:
    case TValueKind::kBoolean:
    case TValueKind::kDate:
    case TValueKind::kTime:
      return v.Integer;
    case TValueKind::kFloat:
      // Only whole finite floats below 9.2e18 convert. That bound is under 2^63, so the cast
      // cannot overflow.
      if (std::isfinite(v.Float) && std::trunc(v.Float) == v.Float && std::fabs(v.Float) < 9.2e18)
        return static_cast<int64_t>(v.Float);
      break;
    case TValueKind::kDecimal: {
      std::string digits(v.Decimal.DigitText());
      // The fraction places must all be zero. For example, "12.00" (digits 1200, Scale 2) gives
      // 12, while "12.50" raises out of range.
      for (size_t k = 0; k < v.Decimal.Scale; ++k) {
        if (digits.empty()) break;
        if (digits.back() != '0') RaiseValue(SValueOutOfRange);
        digits.pop_back();
      }
      int64_t r = 0;
      if (digits.empty()) return 0;
      auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), r);
      // from_chars fails for magnitudes beyond int64_t, which raises out of range.
      if (ec == std::errc() && p == digits.data() + digits.size())
        return v.Decimal.Negative ? -r : r;
      RaiseValue(SValueOutOfRange);
    }
    case TValueKind::kText: {
      int64_t r = 0;
      auto [p, ec] = std::from_chars(v.Bytes.data(), v.Bytes.data() + v.Bytes.size(), r);
      // The whole text must be an integer; "12 " or "1.5" fall through to the invalid-value error.
      if (ec == std::errc() && p == v.Bytes.data() + v.Bytes.size()) return r;
      break;
    }
    default:
      break;
  }
  // Bytes, timestamps, unreadable values and fractional floats end here.
  RaiseValue(SInvalidFieldValue);
}

int32_t TField::AsInteger() const {
  const int64_t v = AsLargeInt();
  // Narrowing check; AsLargeInt has already refused values that are not whole.
  if (v < INT32_MIN || v > INT32_MAX) RaiseValue(SValueOutOfRange);
  return static_cast<int32_t>(v);
}

double TField::AsFloat() const {
  const TTypedValue v = Value();
  switch (v.Kind) {
    case TValueKind::kNull:
      return 0;
    case TValueKind::kFloat:
    case TValueKind::kTimestamp:
      return v.Float;
    case TValueKind::kDecimal: {
      char buf[kValueTextRoom];
      // The decimal goes through its text and strtod, so it rounds to the nearest double.
      return std::strtod(std::string(buf, FormatDecimal(v.Decimal, buf)).c_str(), nullptr);
    }
    case TValueKind::kText: {
      const std::string text(v.Bytes);
      char* end = nullptr;
      const double d = std::strtod(text.c_str(), &end);
      // The whole text must parse, and an empty text is refused.
      if (!text.empty() && end == text.c_str() + text.size()) return d;
      break;
    }
    case TValueKind::kBytes:
    case TValueKind::kUnreadable:
      break;
    default:
      // The remaining kinds (integers, booleans, dates, times) return their integer as a double.
      return static_cast<double>(v.Integer);
  }
  RaiseValue(SInvalidFieldValue);
}

TDecimal TField::AsDecimal() const {
  const TTypedValue v = Value();
  if (v.Kind == TValueKind::kDecimal) return v.Decimal;
  if (v.Kind == TValueKind::kNull) return TDecimal();
  TDecimal d;
  if (v.Kind == TValueKind::kInteger) return DecimalOfInteger(v.Integer);
  // Other kinds are parsed from their AsString text, so a value whose text is not plain decimal
  // form, such as a date or "TRUE", raises.
  if (!ParseDecimal(AsString(), d)) RaiseValue(SInvalidFieldValue);
  return d;
}

std::string TField::AsString() const {
  const TTypedValue v = Value();
  char buf[kValueTextRoom];
  switch (v.Kind) {
    case TValueKind::kNull:
      return std::string();
    case TValueKind::kInteger:
      return std::string(buf, FormatInteger(v.Integer, buf));
    case TValueKind::kFloat:
      return std::string(buf, FormatDouble(v.Float, buf));
    case TValueKind::kDecimal:
      return std::string(buf, FormatDecimal(v.Decimal, buf));
    case TValueKind::kText:
    case TValueKind::kBytes:
      return std::string(v.Bytes);
    case TValueKind::kDate:
      return std::string(buf, FormatDate(static_cast<int32_t>(v.Integer), buf));
    case TValueKind::kTime:
      return std::string(buf, FormatTime(static_cast<int32_t>(v.Integer), buf));
    case TValueKind::kTimestamp:
      return std::string(buf, FormatTimestamp(static_cast<int32_t>(v.Integer), v.Msec, buf));
    case TValueKind::kBoolean:
      return v.Integer ? "TRUE" : "FALSE";
    case TValueKind::kUnreadable:
      break;
  }
  RaiseValue(SInvalidFieldValue);
}

bool TField::AsBoolean() const {
  const TTypedValue v = Value();
  if (v.Kind == TValueKind::kNull) return false;
  if (v.Kind == TValueKind::kBoolean || v.Kind == TValueKind::kInteger) return v.Integer != 0;
  if (v.Kind == TValueKind::kText) {
    // Text is accepted only when IsFieldWord matches it to one of the two words.
    if (IsFieldWord(std::string(v.Bytes), "TRUE")) return true;
    if (IsFieldWord(std::string(v.Bytes), "FALSE")) return false;
  }
  RaiseValue(SInvalidFieldValue);
}

int32_t TField::AsDate() const {
  const TTypedValue v = Value();
  if (v.Kind == TValueKind::kNull) return 0;
  // A timestamp gives its day and drops the time of day.
  if (v.Kind == TValueKind::kDate || v.Kind == TValueKind::kTimestamp)
    return static_cast<int32_t>(v.Integer);
  RaiseValue(SInvalidFieldValue);
}

int32_t TField::AsTime() const {
  const TTypedValue v = Value();
  if (v.Kind == TValueKind::kNull) return 0;
  if (v.Kind == TValueKind::kTime) return static_cast<int32_t>(v.Integer);
  // A timestamp gives its milliseconds and drops the day.
  if (v.Kind == TValueKind::kTimestamp) return v.Msec;
  RaiseValue(SInvalidFieldValue);
}

TDateTimeValue TField::AsDateTime() const {
  const TTypedValue v = Value();
  if (v.Kind == TValueKind::kNull) return {};
  if (v.Kind == TValueKind::kTimestamp) return {static_cast<int32_t>(v.Integer), v.Msec};
  if (v.Kind == TValueKind::kDate) return {static_cast<int32_t>(v.Integer), 0};
  if (v.Kind == TValueKind::kTime) return {0, static_cast<int32_t>(v.Integer)};
  RaiseValue(SInvalidFieldValue);
}

std::string TField::AsBlob() const {
  if (!IsBlob()) RaiseValue(SNotBlobField);
  return std::string(Value().Bytes);
}

void TField::SaveToStream(std::ostream& out) const {
  const std::string value = AsBlob();
  out.write(value.data(), static_cast<std::streamsize>(value.size()));
}

// ---------------------------------------------------------------- changing

TZEPRIMTableState& TField::Editable() const {
  // Called only for its active-table check.
  Def();
  TZEPRIMTableState& s = *table_->open_;
  if (!s.Editing) table_->RaiseState(SNotEditing);
  return s;
}

void TField::StoreBytes(const void* bytes, size_t size) {
  TZEPRIMTableState& s = Editable();
  StoreRaw(s, index_, s.EditImage, bytes, size);
}

void TField::Clear() {
  TZEPRIMTableState& s = Editable();
  if (IsBlob()) {
    // A BLOB is cleared by writing empty content, which Value reads back as NULL.
    SetAsBlob(std::string_view());
    return;
  }
  StoreFieldNull(s.Defs[index_], s.EditImage);
}

void TField::SetAsLargeInt(int64_t v) {
  Editable();
  const TFieldDefinition& d = Def();
  auto inRange = [&](int64_t lo, int64_t hi) {
    // Each integer width is range-checked before its bytes are built.
    if (v < lo || v > hi) RaiseValue(SValueOutOfRange);
  };
  switch (d.DataType) {
    case kFieldTypeSmallInt: {
      inRange(INT16_MIN, INT16_MAX);
      uint8_t b[2];
      PutI16(b, 0, static_cast<int16_t>(v));
      return StoreBytes(b, 2);
    }
    case kFieldTypeWord: {
      inRange(0, UINT16_MAX);
      uint8_t b[2];
      PutU16(b, 0, static_cast<uint16_t>(v));
      return StoreBytes(b, 2);
    }
    case kFieldTypeInteger: {
      inRange(INT32_MIN, INT32_MAX);
      uint8_t b[4];
      PutI32(b, 0, static_cast<int32_t>(v));
      return StoreBytes(b, 4);
    }
    case kFieldTypeLargeInt: {
      uint8_t b[8];
      PutI64(b, 0, v);
      return StoreBytes(b, 8);
    }
    case kFieldTypeFloat:
      // Converting to double loses exactness above 2^53.
      return SetAsFloat(static_cast<double>(v));
    case kFieldTypeDecimal:
      return SetAsDecimal(DecimalOfInteger(v));
    case kFieldTypeBoolean:
      // Any non-zero value is true.
      return SetAsBoolean(v != 0);
    case kFieldTypeDate:
      // The clamp keeps out-of-range values out of range instead of letting them wrap. For
      // example, 5000000000 becomes INT32_MAX and -5 becomes -1, which SetAsDate and SetAsTime
      // then refuse.
      return SetAsDate(static_cast<int32_t>(std::clamp<int64_t>(v, -1, INT32_MAX)));
    case kFieldTypeTime:
      return SetAsTime(static_cast<int32_t>(std::clamp<int64_t>(v, -1, INT32_MAX)));
    case kFieldTypeString: {
      char buf[kValueTextRoom];
      return SetAsString(std::string_view(buf, FormatInteger(v, buf)));
    }
    default:
      // Timestamps, byte types and BLOBs cannot take an integer.
      RaiseValue(SInvalidFieldValue);
  }
}

void TField::SetAsFloat(double v) {
  Editable();
  const TFieldDefinition& d = Def();
  // Float fields take the double's bits as they are, including infinities and NaN.
  if (d.DataType == kFieldTypeFloat) {
    uint8_t b[8];
    PutDouble(b, 0, v);
    return StoreBytes(b, 8);
  }
  // Every other type refuses non-finite values.
  if (!std::isfinite(v)) RaiseValue(SValueOutOfRange);
  char buf[kValueTextRoom];
  const std::string text(buf, FormatDouble(v, buf));
  if (d.DataType == kFieldTypeDecimal) {
    TDecimal dec;
    // Exponent forms ("1e+20") are beyond a decimal's text; they do not fit.
    if (!ParseDecimal(text, dec)) RaiseValue(SValueOutOfRange);
    return SetAsDecimal(dec);
  }
  if (d.DataType == kFieldTypeString) return SetAsString(text);
  // Integer, date and time types need a whole number; SetAsLargeInt then checks the width.
  if (std::trunc(v) != v || std::fabs(v) >= 9.2e18) RaiseValue(SValueOutOfRange);
  SetAsLargeInt(static_cast<int64_t>(v));
}

void TField::SetAsDecimal(const TDecimal& v) {
  Editable();
  const TFieldDefinition& d = Def();
  char buf[kValueTextRoom];
  const std::string text(buf, FormatDecimal(v, buf));
  // DECIMAL fields encode the value exactly at their scale; float fields go through its text.
  if (d.DataType == kFieldTypeDecimal) {
    std::array<uint8_t, kDecimalValueWidth> bytes{};
    if (!EncodeDecimal(v, d.Scale, bytes)) RaiseValue(SValueOutOfRange);
    return StoreBytes(bytes.data(), bytes.size());
  }
  if (d.DataType == kFieldTypeFloat) return SetAsFloat(std::strtod(text.c_str(), nullptr));
  // Every other type parses the decimal's text, so a boolean or date field raises.
  SetAsString(text);
}

void TField::SetAsString(std::string_view utf8) {
  TZEPRIMTableState& s = Editable();
  if (IsBlob()) return SetAsBlob(utf8);
  StoreFieldText(s, index_, s.EditImage, utf8);
}

void TField::SetAsBoolean(bool value) {
  Editable();
  // Other types get the words TRUE or FALSE, which StoreFieldText parses for the field's type.
  if (Def().DataType != kFieldTypeBoolean) return SetAsString(value ? "TRUE" : "FALSE");
  uint8_t b[2];
  // Stored as a two-byte 1 or 0.
  PutU16(b, 0, value ? 1 : 0);
  StoreBytes(b, 2);
}

void TField::SetAsDate(int32_t day) {
  Editable();
  const TFieldDefinition& d = Def();
  // The range is checked before the type, so a bad day raises out of range even on a field of the
  // wrong type.
  if (day < 1 || day > kLastDay) RaiseValue(SValueOutOfRange);
  // A TIMESTAMP field takes the day at midnight.
  if (d.DataType == kFieldTypeTimestamp) return SetAsDateTime({day, 0});
  if (d.DataType != kFieldTypeDate) RaiseValue(SInvalidFieldValue);
  uint8_t b[4];
  PutI32(b, 0, day);
  StoreBytes(b, 4);
}

void TField::SetAsTime(int32_t msec) {
  Editable();
  // Unlike SetAsDate, the type is checked before the range.
  if (Def().DataType != kFieldTypeTime) RaiseValue(SInvalidFieldValue);
  if (msec < 0 || msec >= kMsecPerDay) RaiseValue(SValueOutOfRange);
  uint8_t b[4];
  PutI32(b, 0, msec);
  StoreBytes(b, 4);
}

void TField::SetAsDateTime(const TDateTimeValue& value) {
  Editable();
  if (Def().DataType != kFieldTypeTimestamp) RaiseValue(SInvalidFieldValue);
  if (value.Day < 1 || value.Day > kLastDay || value.Msec < 0 || value.Msec >= kMsecPerDay)
    RaiseValue(SValueOutOfRange);
  uint8_t b[8];
  // TimestampOf combines the day and milliseconds into the stored double.
  PutDouble(b, 0, TimestampOf(value.Day, value.Msec));
  StoreBytes(b, 8);
}

void TField::SetAsBlob(std::string_view value) {
  TZEPRIMTableState& s = Editable();
  if (!IsBlob()) RaiseValue(SNotBlobField);
  std::string stored;
  // Memo text is converted to the code page; other BLOBs keep the bytes as given.
  if (Def().SubType == kSubTypeMemo) {
    try {
      stored = Utf8ToCodePage(s.CodePage, value, true);
    } catch (const EConvertError&) {
      RaiseValue(STextNotInCodePage);
    }
  } else {
    stored.assign(value);
  }
  // BLOB lengths are 32-bit.
  if (stored.size() > UINT32_MAX) RaiseValue(SValueOutOfRange);
  const uint16_t no = FieldNo();
  const bool open =
      std::find(s.OpenBlobFields.begin(), s.OpenBlobFields.end(), no) != s.OpenBlobFields.end();
  // The BLOB is opened for writing once per edit and recorded in OpenBlobFields, so later writes
  // and Value() reuse the open handle.
  if (!open) {
    TTableReadGuard guard(s.Table());
    s.Blobs->OpenBlob(no, s.EditImage, kBlobModeWrite, false);
    s.OpenBlobFields.push_back(no);
  }
  // Truncating to 0 and then writing from offset 0 replaces the whole content; an empty value
  // leaves the BLOB empty.
  s.Blobs->TruncateBlob(no, s.EditImage, 0);
  s.Blobs->WriteBlob(no, s.EditImage, 0, static_cast<uint32_t>(stored.size()),
                     reinterpret_cast<const uint8_t*>(stored.data()));
}

void TField::LoadFromStream(std::istream& in) {
  // Reads everything up to the end of the stream.
  const std::string value((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  SetAsBlob(value);
}

}  // namespace zeprim
