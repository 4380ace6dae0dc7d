#include "engine/repair/data_header_repair.h"

#include <string>
#include <vector>

#include "engine/core/data_cursor.h"
#include "engine/core/data_session.h"
#include "engine/repair/repair_report.h"
#include "engine/storage/data_file.h"
#include "support/field_checks.h"
#include "support/field_text.h"
#include "support/field_types.h"
#include "support/file_names.h"
#include "support/scope_guard.h"

namespace zeprim {

namespace fd = field_descriptor;

namespace {

constexpr size_t kNameRoom = fd::kNameRoom;
constexpr uint32_t kMaxRecordSize = 65535;

bool IsSizedType(uint8_t type) {
  return type == kFieldTypeString || type == kFieldTypeBytes || type == kFieldTypeVarBytes;
}

// A value text is valid when its stored length fits its room and it reads
// as a value of the field's type (BLOB fields take none).
bool ValidText(const TFieldDescriptor& f, size_t room, bool isDefault) {
  if (ShortStringLength(f.Image(), room) > fd::kValueRoom) return false;
  std::string text = room == fd::kMinValue   ? f.MinValue()
                     : room == fd::kMaxValue ? f.MaxValue()
                                             : f.DefaultValue();
  return IsValidFieldText(text, f.DataType(), f.SubType(), isDefault);
}

}  // namespace

bool CheckDataFileHeader(TRepairReport& report, TDataFileFacts& facts) {
  TDataCursor& cursor = report.Cursor();
  TDataFile& data = cursor.DataFile();
  const uint32_t before = report.Findings();
  // The checks work on copies in both modes, so that verification and
  // repair log the same lines; only a repair puts the copies back.
  std::vector<TFieldDescriptor> work = data.Fields();
  uint32_t running = record_layout::kFirstField;
  uint16_t blobFields = 0;

  // The names of the fields before the one examined, as already repaired.
  std::vector<std::string> earlier;
  for (size_t i = 0; i < work.size(); ++i) {
    TFieldDescriptor& f = work[i];
    const uint16_t number = static_cast<uint16_t>(i + 1);
    const uint8_t type = f.DataType();

    // 1. The physical size follows from type and declared size, except for
    // a definition that cannot be fixed (type 0, a sized type of size 0):
    // it keeps the width it has, so the records around it keep their
    // layout and no record bytes are cut or misread.
    const bool unfixable = type == 0 || (IsSizedType(type) && f.DeclaredSize() == 0);
    auto recompute = [&f, unfixable]() {
      if (!unfixable)
        f.SetPhysicalSize(StorageValueWidth(f.DataType(), f.SubType(), f.DeclaredSize()));
      f.SetScaleCopy(f.Scale());
    };
    recompute();

    // 2 - 5. The name, by the rules the dry run foretells from as well.
    const std::string original = f.Name();
    std::vector<TFieldNameFinding> nameFindings;
    const std::string repaired =
        RepairFieldName(original, ShortStringLength(f.Image(), fd::kName) > kNameRoom, number,
                        earlier, nameFindings);
    for (const TFieldNameFinding& n : nameFindings) {
      switch (n.Reason) {
        case TRenameReason::rrBlank:
          report.Finding("Invalid field name (blank) for field # " + n.Shown + " in table header");
          break;
        case TRenameReason::rrFirstCharacter:
          report.Finding("Invalid field name (first character) for field " + n.Shown +
                         " in table header");
          break;
        case TRenameReason::rrTooLong:
          report.Finding("Invalid field name (too long) for field " + n.Shown + " in table header");
          break;
        case TRenameReason::rrDuplicate:
          report.Finding("Invalid field name (duplicate) for field " + n.Shown +
                         " in table header");
          break;
        case TRenameReason::rrReserved:
          break;
      }
    }
    // Rewritten also when only its length byte was wrong.
    if (!nameFindings.empty()) f.SetName(repaired);
    const std::string shown = f.Name();
    earlier.push_back(shown);
    if (!nameFindings.empty() && shown != original)
      report.Renamed(original, shown, nameFindings.front().Reason);

    // 6. The type.
    if (type == 0) {
      report.Unfixable("Invalid field data type (Unknown) for field " + shown + " in table header");
    }

    // 7. The declared size.
    if (IsSizedType(type)) {
      const uint16_t limit =
          f.SubType() == kSubTypeWideChar ? kMaxWideStringFieldSize : kMaxStringFieldSize;
      const uint16_t declared = f.DeclaredSize();
      if (declared > limit) {
        report.Finding("Invalid field length for field " + shown + " in table header (" +
                       std::to_string(declared) + ")");
        f.SetDeclaredSize(limit);
        recompute();
      } else if (declared == 0) {
        report.Unfixable("Invalid field length for field " + shown + " in table header (0)");
      }
    } else if (f.DeclaredSize() != 0) {
      report.Finding("Invalid field length for field " + shown + " in table header");
      f.SetDeclaredSize(0);
      recompute();
    }

    // 8. Default, minimum and maximum texts.
    if (!ValidText(f, fd::kDefaultValue, true)) {
      report.Finding("Invalid default value for field " + shown + " in table header");
      f.SetDefaultValue("");
    }
    if (!ValidText(f, fd::kMinValue, false)) {
      report.Finding("Invalid minimum value for field " + shown + " in table header");
      f.SetMinValue("");
    }
    if (!ValidText(f, fd::kMaxValue, false)) {
      report.Finding("Invalid maximum value for field " + shown + " in table header");
      f.SetMaxValue("");
    }

    // 9. Decimals belong to BCD fields only.
    if (f.Scale() != 0 && type != kFieldTypeDecimal) {
      report.Finding("Invalid field decimals for field " + shown + " in table header");
      f.SetScale(0);
      f.SetScaleCopy(0);
    }

    // 10. The offset; calculated fields take no place in the record.
    if (!f.Calculated()) {
      if (f.Offset() != running) {
        report.Finding("Invalid field offset for field " + shown + " in table header");
        f.SetOffset(static_cast<uint16_t>(running));
      }
      running += f.PhysicalSize() + 1u;
    }

    // 11. The number.
    if (f.FieldNo() != number) {
      report.Finding("Invalid field number for field " + shown + " in table header");
      f.SetFieldNo(number);
    }
    if (type == kFieldTypeBlob) ++blobFields;
  }

  TDataHeader& header = data.Header();
  // 12. The record size.
  const uint32_t recordSize = (running + 7u) & ~7u;
  facts.ComputedRecordSize = recordSize;
  if (recordSize != header.RecordSize()) {
    if (recordSize >= kMaxRecordSize) {
      // Definitions this wide cannot describe a record of this format.
      report.Unfixable("Invalid physical record length in table header");
    } else {
      report.Finding("Invalid physical record length in table header");
    }
  }
  const bool recordSizeUsable = recordSize < kMaxRecordSize;
  if (report.Repairing() && recordSizeUsable)
    header.SetRecordSize(static_cast<uint16_t>(recordSize));
  const uint32_t unit = recordSizeUsable ? recordSize : header.RecordSize();

  // 13. The record area holds whole records.
  const int64_t headerSize = static_cast<int64_t>(data_header::kSize) +
                             static_cast<int64_t>(fd::kSize) * static_cast<int64_t>(work.size());
  const int64_t length = data.GetSize();
  int64_t whole = 0;
  if (length > headerSize && unit > 0) {
    const int64_t area = length - headerSize;
    whole = area / unit;
    if (area % unit != 0) {
      report.Finding("Physical records not aligned on even record size boundaries");
      if (report.Repairing()) {
        // Nothing of the data file is cached yet; cut the partial record.
        data.DropBuffers();
        data.Lock();
        TScopeGuard unlock([&] { data.Unlock(); });
        data.Seek(0, headerSize + whole * unit);
        data.Write(nullptr, 0);
        unlock.Run();
        TDataSession* session = cursor.Session();
        if (session != nullptr && session->ForceBufferFlush) data.Flush();
      }
    }
  }
  if (whole > 2147483646) whole = 2147483646;
  facts.WholeRecords = static_cast<uint32_t>(whole);

  // 14. The record count.
  if (header.NextRecordNo() != whole + 1) {
    report.Finding("Physical record count not correct");
    if (report.Repairing()) header.SetNextRecordNo(static_cast<int32_t>(whole + 1));
  }
  // 15. The head of the deleted-record chain.
  if (header.FirstFreeRecord() < 0 || header.FirstFreeRecord() > whole) {
    report.Finding("Invalid next free record pointer");
    if (report.Repairing()) header.SetFirstFreeRecord(0);
  }
  // 16. The BLOB field count.
  if (header.BlobFieldCount() != blobFields) {
    report.Finding("Invalid BLOB field count in table header");
    if (report.Repairing()) header.SetBlobFieldCount(blobFields);
  }

  // 17. A repair rebuilds the chain of deleted records in the record pass
  // and writes the header and the definitions in any case.
  if (report.Repairing()) {
    header.SetTableVersion(kCurrentTableVersion);
    header.SetFirstFreeRecord(0);
    // The open file's definitions are replaced by the checked copies; the
    // data file offers no setter for whole descriptors.
    auto& fields = const_cast<std::vector<TFieldDescriptor>&>(data.Fields());
    fields = work;
    if (!fields.empty()) {
      // Marks the definitions for writing (the values are those just set).
      data.SetFieldDescriptor(1, fields[0].ToDefinition());
    }
    data.SetHeaderModified();
    // Cache sizes follow the record size.
    data.InitCache();
  }
  return report.Findings() == before;
}

}  // namespace zeprim
