// On-disk layout of the current (version 6) data file: the 512-byte header,
// the 768-byte field descriptors and the record. TDataHeader and
// TFieldDescriptor hold the exact disk image and read or write their values
// through named offsets, so what is written is what was read, including the
// bytes the engine does not interpret. Plain values; any thread that owns
// the object.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/storage/table_layout.h"
#include "support/field_definition.h"
#include "support/field_types.h"

namespace zeprim {

namespace data_header {
// Change counter, version and signature lie at the common start
// (TTableHeaderImage).
constexpr size_t kSize = kTableHeaderSize;
constexpr size_t kFirstFreeRecord = 25;  // i32
constexpr size_t kNextRecordNo = 29;     // i32
constexpr size_t kLastRecordID = 33;     // i32
constexpr size_t kLastAutoInc = 37;      // i32
constexpr size_t kRecordCount = 41;      // i32
constexpr size_t kRecordSize = 45;       // u16
constexpr size_t kFieldCount = 47;       // u16
constexpr size_t kBlobFieldCount = 49;   // u16
constexpr size_t kBlobBlockSize = 51;    // u32
constexpr size_t kLastBlobID = 55;       // i32
constexpr size_t kIndexPageSize = 59;    // u32
constexpr size_t kLastUpdated = 63;      // double, days minus kLastUpdatedBias
constexpr size_t kDescription = 71;      // short string of 100
constexpr size_t kDescriptionRoom = 100;
constexpr size_t kEncrypted = 172;         // u8
constexpr size_t kPasswordCheck = 173;     // 16 bytes
constexpr size_t kLocaleID = 189;          // u32
constexpr size_t kUserMajorVersion = 193;  // u16
constexpr size_t kUserMinorVersion = 195;  // u16
constexpr size_t kModifiedMark = 197;      // u8, ignored when read
}  // namespace data_header

// LastUpdated holds days since 1899-12-30 minus this; readers add it back.
constexpr double kLastUpdatedBias = 693594.0;

namespace field_descriptor {
constexpr size_t kSize = 768;
constexpr size_t kFieldNo = 0;  // u16
constexpr size_t kName = 2;     // short string of 60
constexpr size_t kNameRoom = 60;
constexpr size_t kDescription = 63;  // short string of 100
constexpr size_t kDescriptionRoom = 100;
constexpr size_t kDataType = 164;      // u8
constexpr size_t kSubType = 165;       // u8
constexpr size_t kDeclaredSize = 166;  // u16
constexpr size_t kScale = 168;         // u8
constexpr size_t kPhysicalSize = 169;  // u16
constexpr size_t kScaleCopy = 171;     // u8
constexpr size_t kOffset = 172;        // u16, of the null-flag byte in the record
constexpr size_t kRequired = 174;      // u8
constexpr size_t kCharCase = 175;      // u8: 0 unchanged, 1 lower, 2 upper
constexpr size_t kMinValue = 176;      // short string of 100
constexpr size_t kMaxValue = 277;      // short string of 100
constexpr size_t kDefaultValue = 378;  // short string of 100
constexpr size_t kValueRoom = 100;
constexpr size_t kCompression = 479;  // u8, 0-9, BLOB fields only
constexpr size_t kCalculated = 480;   // u8
constexpr size_t kWorkArea = 481;     // 287 bytes the engine may use in memory
}  // namespace field_descriptor

namespace record_layout {
constexpr size_t kStatus = 0;      // u8: 1 deleted
constexpr size_t kFreeLink = 1;    // i32: next deleted record
constexpr size_t kRecordID = 5;    // i32
constexpr size_t kRecordHash = 9;  // 16 bytes
constexpr size_t kFirstField = 25;
constexpr uint8_t kStatusLive = 0;
constexpr uint8_t kStatusDeleted = 1;
constexpr uint8_t kStatusCopied = 3;  // written by the internal copy mode
}  // namespace record_layout

constexpr uint16_t kRecordIDFieldNo = 65535;
constexpr uint16_t kRecordHashFieldNo = 65534;
constexpr size_t kMaxFields = 1024;
constexpr size_t kMaxBlobFields = 128;

class TDataHeader : public TTableHeaderImage {
 public:
  TDataHeader() : TTableHeaderImage(data_header::kModifiedMark) {}

  int32_t FirstFreeRecord() const;
  void SetFirstFreeRecord(int32_t v);
  int32_t NextRecordNo() const;
  void SetNextRecordNo(int32_t v);
  int32_t LastRecordID() const;
  void SetLastRecordID(int32_t v);
  int32_t LastAutoInc() const;
  void SetLastAutoInc(int32_t v);
  int32_t RecordCount() const;
  void SetRecordCount(int32_t v);
  uint16_t RecordSize() const;
  void SetRecordSize(uint16_t v);
  uint16_t FieldCount() const;
  void SetFieldCount(uint16_t v);
  uint16_t BlobFieldCount() const;
  void SetBlobFieldCount(uint16_t v);
  uint32_t BlobBlockSize() const;
  void SetBlobBlockSize(uint32_t v);
  int32_t LastBlobID() const;
  void SetLastBlobID(int32_t v);
  uint32_t IndexPageSize() const;
  void SetIndexPageSize(uint32_t v);
  // Days since 1899-12-30 (fraction = time of day), the bias already undone.
  double LastUpdated() const;
  void SetLastUpdated(double days);
  std::string Description() const;
  void SetDescription(std::string_view v);
  bool Encrypted() const;
  void SetEncrypted(bool v);
  std::array<uint8_t, 16> PasswordCheck() const;
  void SetPasswordCheck(std::span<const uint8_t> check);
  uint32_t LocaleID() const;
  void SetLocaleID(uint32_t v);
  uint16_t UserMajorVersion() const;
  void SetUserMajorVersion(uint16_t v);
  uint16_t UserMinorVersion() const;
  void SetUserMinorVersion(uint16_t v);
};

class TFieldDescriptor {
 public:
  TFieldDescriptor() { Clear(); }
  void Clear() { image_.fill(0); }
  std::span<uint8_t> Image() { return image_; }
  std::span<const uint8_t> Image() const { return image_; }

  uint16_t FieldNo() const;
  void SetFieldNo(uint16_t v);
  std::string Name() const;
  void SetName(std::string_view v);
  std::string Description() const;
  void SetDescription(std::string_view v);
  uint8_t DataType() const;
  void SetDataType(uint8_t v);
  uint8_t SubType() const;
  void SetSubType(uint8_t v);
  uint16_t DeclaredSize() const;
  void SetDeclaredSize(uint16_t v);
  uint8_t Scale() const;
  void SetScale(uint8_t v);
  uint16_t PhysicalSize() const;
  void SetPhysicalSize(uint16_t v);
  uint8_t ScaleCopy() const;
  void SetScaleCopy(uint8_t v);
  uint16_t Offset() const;
  void SetOffset(uint16_t v);
  bool Required() const;
  void SetRequired(bool v);
  uint8_t CharCase() const;
  void SetCharCase(uint8_t v);
  std::string MinValue() const;
  void SetMinValue(std::string_view v);
  std::string MaxValue() const;
  void SetMaxValue(std::string_view v);
  std::string DefaultValue() const;
  void SetDefaultValue(std::string_view v);
  uint8_t Compression() const;
  void SetCompression(uint8_t v);
  bool Calculated() const;
  void SetCalculated(bool v);

  bool IsBlob() const { return DataType() == kFieldTypeBlob; }

  // The in-memory definition that the field encodings work on, and back
  // (the engine's work area at 481 is kept as it is).
  TFieldDefinition ToDefinition() const;
  void FromDefinition(const TFieldDefinition& d);

 private:
  std::array<uint8_t, field_descriptor::kSize> image_{};
};

// Width of a value in the record by the type rule (FieldValueWidth), as the
// descriptor's 16-bit physical size holds it.
inline uint16_t StorageValueWidth(uint8_t type, uint8_t subtype, uint16_t declaredSize) {
  return static_cast<uint16_t>(FieldValueWidth(type, subtype, declaredSize));
}

// Recomputes physical sizes and offsets of the stored fields in order and
// returns the record size (rounded up to 8). Wider than 65535 is returned as
// is, for the caller to refuse.
uint32_t LayoutFields(std::vector<TFieldDescriptor>& fields);

// The pseudo fields that every table has without a descriptor.
const TFieldDescriptor& RecordIDPseudoField();
const TFieldDescriptor& RecordHashPseudoField();

}  // namespace zeprim
