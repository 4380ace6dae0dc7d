/*
 * Reads and writes the data file's header and field descriptors as fixed offsets inside their byte
 * images, through the byte-order helpers, so each value lives only in the image and is never
 * cached apart from it. ToDefinition and FromDefinition move a descriptor to and from the
 * in-memory TFieldDefinition. LayoutFields gives each descriptor its storage width and record
 * offset and returns the padded record size. The RecordID and RecordHash pseudo fields are
 * descriptors built once that point at fixed places in the record.
 */
#include "engine/storage/data_file_layout.h"

#include <algorithm>
#include <cstring>

#include "support/byte_order.h"

namespace zeprim {

namespace dh = data_header;
namespace fd = field_descriptor;

// Each getter reads from image_ at the offset named in data_header, and each setter writes back at
// that same offset, so a change shows at once in the image that gets written to disk.
int32_t TDataHeader::FirstFreeRecord() const { return GetI32(image_, dh::kFirstFreeRecord); }
void TDataHeader::SetFirstFreeRecord(int32_t v) { PutI32(image_, dh::kFirstFreeRecord, v); }
int32_t TDataHeader::NextRecordNo() const { return GetI32(image_, dh::kNextRecordNo); }
void TDataHeader::SetNextRecordNo(int32_t v) { PutI32(image_, dh::kNextRecordNo, v); }
int32_t TDataHeader::LastRecordID() const { return GetI32(image_, dh::kLastRecordID); }
void TDataHeader::SetLastRecordID(int32_t v) { PutI32(image_, dh::kLastRecordID, v); }
int32_t TDataHeader::LastAutoInc() const { return GetI32(image_, dh::kLastAutoInc); }
void TDataHeader::SetLastAutoInc(int32_t v) { PutI32(image_, dh::kLastAutoInc, v); }
int32_t TDataHeader::RecordCount() const { return GetI32(image_, dh::kRecordCount); }
void TDataHeader::SetRecordCount(int32_t v) { PutI32(image_, dh::kRecordCount, v); }
uint16_t TDataHeader::RecordSize() const { return GetU16(image_, dh::kRecordSize); }
void TDataHeader::SetRecordSize(uint16_t v) { PutU16(image_, dh::kRecordSize, v); }
uint16_t TDataHeader::FieldCount() const { return GetU16(image_, dh::kFieldCount); }
void TDataHeader::SetFieldCount(uint16_t v) { PutU16(image_, dh::kFieldCount, v); }
uint16_t TDataHeader::BlobFieldCount() const { return GetU16(image_, dh::kBlobFieldCount); }
void TDataHeader::SetBlobFieldCount(uint16_t v) { PutU16(image_, dh::kBlobFieldCount, v); }
uint32_t TDataHeader::BlobBlockSize() const { return GetU32(image_, dh::kBlobBlockSize); }
void TDataHeader::SetBlobBlockSize(uint32_t v) { PutU32(image_, dh::kBlobBlockSize, v); }
int32_t TDataHeader::LastBlobID() const { return GetI32(image_, dh::kLastBlobID); }
void TDataHeader::SetLastBlobID(int32_t v) { PutI32(image_, dh::kLastBlobID, v); }
uint32_t TDataHeader::IndexPageSize() const { return GetU32(image_, dh::kIndexPageSize); }
void TDataHeader::SetIndexPageSize(uint32_t v) { PutU32(image_, dh::kIndexPageSize, v); }
// The stored double is the day value minus kLastUpdatedBias and the getter adds the bias back, so
// SetLastUpdated(x) followed by LastUpdated() yields x again.
double TDataHeader::LastUpdated() const {
  return GetDouble(image_, dh::kLastUpdated) + kLastUpdatedBias;
}
void TDataHeader::SetLastUpdated(double days) {
  PutDouble(image_, dh::kLastUpdated, days - kLastUpdatedBias);
}
// The description is a short string kept in a room of kDescriptionRoom bytes; GetShortString and
// PutShortString decide how it is encoded and how much of the value fits.
std::string TDataHeader::Description() const {
  return GetShortString(image_, dh::kDescription, dh::kDescriptionRoom);
}
void TDataHeader::SetDescription(std::string_view v) {
  PutShortString(image_, dh::kDescription, dh::kDescriptionRoom, v);
}
// Any nonzero byte reads as encrypted, while the setter stores only 0 or 1.
bool TDataHeader::Encrypted() const { return image_[dh::kEncrypted] != 0; }
void TDataHeader::SetEncrypted(bool v) { image_[dh::kEncrypted] = v ? 1 : 0; }
std::array<uint8_t, 16> TDataHeader::PasswordCheck() const {
  std::array<uint8_t, 16> d{};
  std::memcpy(d.data(), image_.data() + dh::kPasswordCheck, 16);
  return d;
}
// The 16 bytes are cleared before copying at most 16, so a shorter check leaves zeros behind it
// and a longer one is cut. For example, a 10-byte check fills bytes 0..9 and leaves 10..15 zero.
void TDataHeader::SetPasswordCheck(std::span<const uint8_t> check) {
  std::memset(image_.data() + dh::kPasswordCheck, 0, 16);
  std::memcpy(image_.data() + dh::kPasswordCheck, check.data(), std::min<size_t>(16, check.size()));
}
uint32_t TDataHeader::LocaleID() const { return GetU32(image_, dh::kLocaleID); }
void TDataHeader::SetLocaleID(uint32_t v) { PutU32(image_, dh::kLocaleID, v); }
uint16_t TDataHeader::UserMajorVersion() const { return GetU16(image_, dh::kUserMajorVersion); }
void TDataHeader::SetUserMajorVersion(uint16_t v) { PutU16(image_, dh::kUserMajorVersion, v); }
uint16_t TDataHeader::UserMinorVersion() const { return GetU16(image_, dh::kUserMinorVersion); }
void TDataHeader::SetUserMinorVersion(uint16_t v) { PutU16(image_, dh::kUserMinorVersion, v); }

// Descriptor accessors follow the header's pattern, at the offsets named in field_descriptor.
uint16_t TFieldDescriptor::FieldNo() const { return GetU16(image_, fd::kFieldNo); }
void TFieldDescriptor::SetFieldNo(uint16_t v) { PutU16(image_, fd::kFieldNo, v); }
std::string TFieldDescriptor::Name() const {
  return GetShortString(image_, fd::kName, fd::kNameRoom);
}
void TFieldDescriptor::SetName(std::string_view v) {
  PutShortString(image_, fd::kName, fd::kNameRoom, v);
}
std::string TFieldDescriptor::Description() const {
  return GetShortString(image_, fd::kDescription, fd::kDescriptionRoom);
}
void TFieldDescriptor::SetDescription(std::string_view v) {
  PutShortString(image_, fd::kDescription, fd::kDescriptionRoom, v);
}
uint8_t TFieldDescriptor::DataType() const { return image_[fd::kDataType]; }
void TFieldDescriptor::SetDataType(uint8_t v) { image_[fd::kDataType] = v; }
uint8_t TFieldDescriptor::SubType() const { return image_[fd::kSubType]; }
void TFieldDescriptor::SetSubType(uint8_t v) { image_[fd::kSubType] = v; }
uint16_t TFieldDescriptor::DeclaredSize() const { return GetU16(image_, fd::kDeclaredSize); }
void TFieldDescriptor::SetDeclaredSize(uint16_t v) { PutU16(image_, fd::kDeclaredSize, v); }
uint8_t TFieldDescriptor::Scale() const { return image_[fd::kScale]; }
void TFieldDescriptor::SetScale(uint8_t v) { image_[fd::kScale] = v; }
uint16_t TFieldDescriptor::PhysicalSize() const { return GetU16(image_, fd::kPhysicalSize); }
void TFieldDescriptor::SetPhysicalSize(uint16_t v) { PutU16(image_, fd::kPhysicalSize, v); }
// ScaleCopy is a second byte that FromDefinition and LayoutFields both fill from Scale;
// ToDefinition does not read it back, so a definition carries the scale only once.
uint8_t TFieldDescriptor::ScaleCopy() const { return image_[fd::kScaleCopy]; }
void TFieldDescriptor::SetScaleCopy(uint8_t v) { image_[fd::kScaleCopy] = v; }
uint16_t TFieldDescriptor::Offset() const { return GetU16(image_, fd::kOffset); }
void TFieldDescriptor::SetOffset(uint16_t v) { PutU16(image_, fd::kOffset, v); }
bool TFieldDescriptor::Required() const { return image_[fd::kRequired] != 0; }
void TFieldDescriptor::SetRequired(bool v) { image_[fd::kRequired] = v ? 1 : 0; }
uint8_t TFieldDescriptor::CharCase() const { return image_[fd::kCharCase]; }
void TFieldDescriptor::SetCharCase(uint8_t v) { image_[fd::kCharCase] = v; }
std::string TFieldDescriptor::MinValue() const {
  return GetShortString(image_, fd::kMinValue, fd::kValueRoom);
}
void TFieldDescriptor::SetMinValue(std::string_view v) {
  PutShortString(image_, fd::kMinValue, fd::kValueRoom, v);
}
std::string TFieldDescriptor::MaxValue() const {
  return GetShortString(image_, fd::kMaxValue, fd::kValueRoom);
}
void TFieldDescriptor::SetMaxValue(std::string_view v) {
  PutShortString(image_, fd::kMaxValue, fd::kValueRoom, v);
}
std::string TFieldDescriptor::DefaultValue() const {
  return GetShortString(image_, fd::kDefaultValue, fd::kValueRoom);
}
void TFieldDescriptor::SetDefaultValue(std::string_view v) {
  PutShortString(image_, fd::kDefaultValue, fd::kValueRoom, v);
}
uint8_t TFieldDescriptor::Compression() const { return image_[fd::kCompression]; }
void TFieldDescriptor::SetCompression(uint8_t v) { image_[fd::kCompression] = v; }
bool TFieldDescriptor::Calculated() const { return image_[fd::kCalculated] != 0; }
void TFieldDescriptor::SetCalculated(bool v) { image_[fd::kCalculated] = v ? 1 : 0; }

// The TFieldDefinition gets every descriptor value except ScaleCopy; the CharCase byte is cast
// straight to TFieldCharCase.
TFieldDefinition TFieldDescriptor::ToDefinition() const {
  TFieldDefinition d;
  d.FieldNo = FieldNo();
  d.Name = Name();
  d.Description = Description();
  d.DataType = DataType();
  d.SubType = SubType();
  d.Size = DeclaredSize();
  d.Scale = Scale();
  d.PhysicalSize = PhysicalSize();
  d.Offset = Offset();
  d.Required = Required();
  d.CharCase = static_cast<TFieldCharCase>(CharCase());
  d.MinValue = MinValue();
  d.MaxValue = MaxValue();
  d.DefaultValue = DefaultValue();
  d.Compression = Compression();
  d.Calculated = Calculated();
  return d;
}

// Offset and PhysicalSize are taken as they come from the definition; LayoutFields overwrites
// PhysicalSize for every field and Offset for stored fields, so it has to run after this when a
// record is laid out.
void TFieldDescriptor::FromDefinition(const TFieldDefinition& d) {
  SetFieldNo(d.FieldNo);
  SetName(d.Name);
  SetDescription(d.Description);
  SetDataType(d.DataType);
  SetSubType(d.SubType);
  SetDeclaredSize(d.Size);
  SetScale(d.Scale);
  SetPhysicalSize(d.PhysicalSize);
  SetScaleCopy(d.Scale);
  SetOffset(d.Offset);
  SetRequired(d.Required);
  SetCharCase(static_cast<uint8_t>(d.CharCase));
  SetMinValue(d.MinValue);
  SetMaxValue(d.MaxValue);
  SetDefaultValue(d.DefaultValue);
  SetCompression(d.Compression);
  SetCalculated(d.Calculated);
}

// Places fields in vector order, starting at kFirstField, with each stored field taking its
// storage width plus one more byte. For example, a 4-byte field at offset 30 moves the next offset
// to 35.
uint32_t LayoutFields(std::vector<TFieldDescriptor>& fields) {
  uint32_t offset = record_layout::kFirstField;
  for (TFieldDescriptor& f : fields) {
    uint16_t width = StorageValueWidth(f.DataType(), f.SubType(), f.DeclaredSize());
    f.SetPhysicalSize(width);
    f.SetScaleCopy(f.Scale());
    // A calculated field still gets its width and scale copy but takes no room in the record and
    // keeps whatever Offset it had.
    if (f.Calculated()) continue;
    f.SetOffset(static_cast<uint16_t>(offset));
    offset += width + 1u;
  }
  // Rounds the end up to a multiple of 8; an end of 35 gives (35 + 7) & ~7 = 40.
  return (offset + 7u) & ~7u;
}

// Values not set here, such as scale, required flag and the value texts, keep whatever a
// default-constructed descriptor holds.
static TFieldDescriptor MakePseudo(uint16_t no, const char* name, uint8_t type, uint8_t subtype,
                                   uint16_t declared, uint16_t physical, uint16_t offset) {
  TFieldDescriptor f;
  f.SetFieldNo(no);
  f.SetName(name);
  f.SetDataType(type);
  f.SetSubType(subtype);
  f.SetDeclaredSize(declared);
  f.SetPhysicalSize(physical);
  f.SetOffset(offset);
  return f;
}

// The function-local static is built on the first call, with initialization that C++ serializes
// across threads, and each call returns that same object. RecordID is type 6 with 4 physical bytes
// at record_layout::kRecordID and declared size 0.
const TFieldDescriptor& RecordIDPseudoField() {
  static const TFieldDescriptor f =
      MakePseudo(kRecordIDFieldNo, "RecordID", 6, 0, 0, 4, record_layout::kRecordID);
  return f;
}

// RecordHash is type 9, subtype 100, 16 bytes at record_layout::kRecordHash, the same width as the
// array that TDataFile::RecordHash returns.
const TFieldDescriptor& RecordHashPseudoField() {
  static const TFieldDescriptor f =
      MakePseudo(kRecordHashFieldNo, "RecordHash", 9, 100, 16, 16, record_layout::kRecordHash);
  return f;
}

}  // namespace zeprim
