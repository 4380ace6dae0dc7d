// The fields of an open table component: one TField per field of the table,
// with its name, type, size, scale and Required flag, reading the value of
// the component's current record as the typed values of typed_value.h (the
// one decoding of stored values) and, while the component edits or inserts
// a record, storing new values into it. Texts are UTF-8 on this side and in
// the table's code page on disk; memo BLOBs are converted alike, binary
// BLOBs are bytes, and compressed BLOB fields are compressed by the engine
// when the record is posted.
//
// Owned by the table component and valid while it is open; used from the
// component's thread. A value read as a text or bytes stays valid until the
// component moves or the field changes.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

#include "components/typed_value.h"

namespace zeprim {

class TZEPRIMTable;

// The platform's field types, by the table's type and subtype codes.
enum TFieldType : uint8_t {
  ftUnknown,
  ftString,
  ftFixedChar,
  ftWideString,
  ftGuid,
  ftSmallint,
  ftInteger,
  ftWord,
  ftAutoInc,
  ftLargeint,
  ftBoolean,
  ftFloat,
  ftCurrency,
  ftBCD,
  ftDate,
  ftTime,
  ftDateTime,
  ftBytes,
  ftVarBytes,
  ftBlob,
  ftMemo,
  ftGraphic,
};

// The field type of a table's type and subtype codes, and back.
TFieldType FieldTypeOf(uint8_t type, uint8_t subType);
void FieldTypeCodes(TFieldType fieldType, uint8_t& type, uint8_t& subType);

// A TIMESTAMP value: day number (0001-01-01 is 1) and milliseconds of the day.
struct TDateTimeValue {
  int32_t Day = 0;
  int32_t Msec = 0;
  friend bool operator==(const TDateTimeValue&, const TDateTimeValue&) = default;
};

class TField {
 public:
  TField(TZEPRIMTable* table, size_t index);
  TField(const TField&) = delete;
  TField& operator=(const TField&) = delete;

  const std::string& FieldName() const { return name_; }  // UTF-8
  uint16_t FieldNo() const;                               // 1-based
  TFieldType DataType() const { return type_; }
  // Declared size of strings and byte fields (0 for fixed-size types).
  uint16_t Size() const;
  // Decimal places of a DECIMAL field.
  uint8_t Scale() const;
  bool Required() const;
  bool IsBlob() const;
  TZEPRIMTable* Table() const { return table_; }

  // ---- reading the current record (EDataSetError on a closed table) ----
  bool IsNull() const;
  // The typed value as decoded (BLOBs included).
  TTypedValue Value() const;
  // Integers, booleans (0/1) and exact whole numbers of the other numeric
  // types; a value that does not fit raises an error naming the field.
  int32_t AsInteger() const;
  int64_t AsLargeInt() const;
  double AsFloat() const;
  // The exact decimal of a DECIMAL field (others: their exact value).
  TDecimal AsDecimal() const;
  // Any value as UTF-8 text: the fixed texts of typed_value.h for numbers,
  // dates and times ("2004-01-31", "TRUE"), memo text, bytes as they are;
  // empty for NULL.
  std::string AsString() const;
  bool AsBoolean() const;
  int32_t AsDate() const;  // day number
  int32_t AsTime() const;  // milliseconds since midnight
  TDateTimeValue AsDateTime() const;
  // A BLOB field's value: memo text in UTF-8, others their bytes.
  std::string AsBlob() const;
  void SaveToStream(std::ostream& out) const;

  // ---- changing the record being edited or inserted ----
  // EDataSetError when the component is not editing; a value out of the
  // field's range, a text that does not fit the field or the code page
  // raise an error naming the table and field and change nothing.
  void Clear();
  void SetAsInteger(int32_t value) { SetAsLargeInt(value); }
  void SetAsLargeInt(int64_t value);
  void SetAsFloat(double value);
  void SetAsDecimal(const TDecimal& value);
  // Strings take the text itself; other types parse it from the fixed texts
  // above ("12.50", "2004-01-31 13:45:00", "TRUE"); BLOBs take it as AsBlob.
  void SetAsString(std::string_view utf8);
  void SetAsBoolean(bool value);
  void SetAsDate(int32_t dayNumber);
  void SetAsTime(int32_t msecOfDay);
  void SetAsDateTime(const TDateTimeValue& value);
  void SetAsBlob(std::string_view value);
  void LoadFromStream(std::istream& in);

 private:
  friend class TZEPRIMTable;
  [[noreturn]] void RaiseValue(const char* what) const;
  const struct TFieldDefinition& Def() const;
  class TZEPRIMTableState& Editable() const;
  void StoreBytes(const void* bytes, size_t size);

  TZEPRIMTable* table_;
  size_t index_;
  std::string name_;
  TFieldType type_;
  mutable std::string arena_;  // the last value's text or bytes
};

}  // namespace zeprim
