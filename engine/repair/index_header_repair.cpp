#include "engine/repair/index_header_repair.h"

#include <array>
#include <string>

#include "engine/core/data_cursor.h"
#include "engine/repair/repair_report.h"
#include "engine/storage/data_file.h"
#include "engine/storage/index_file.h"
#include "engine/storage/index_keys.h"
#include "engine/storage/page_layout.h"
#include "support/field_types.h"
#include "support/file_names.h"

namespace zeprim {

namespace id = index_definition;

namespace {

class TIndexHeaderCheck {
 public:
  explicit TIndexHeaderCheck(TRepairReport& report)
      : report_(report), data_(report.Cursor().DataFile()), index_(report.Cursor().IndexFile()) {}

  bool Run();

 private:
  // A page reference is 0, or a page of a file that has pages.
  bool ValidPage(int32_t page) const {
    if (page == 0) return true;
    const int32_t next = index_.Header().NextPageNo();
    return next != 1 && page >= 1 && page <= next - 1;
  }
  void CheckName(size_t slot, TIndexDefinition& d);
  // Walks the key fields (removing the invalid ones) and returns the key
  // size of the fields (0 for the text index, whose length is fixed).
  size_t CheckFields(TIndexDefinition& d, bool textIndex, uint8_t& counted);
  void CheckRoots(size_t slot, const std::string& name);

  TRepairReport& report_;
  TDataFile& data_;
  TIndexFile& index_;
  std::array<TIndexDefinition, kIndexSlots> work_{};
  std::array<bool, kIndexSlots> remove_{};
};

void TIndexHeaderCheck::CheckName(size_t slot, TIndexDefinition& d) {
  std::string name = TrimBlanks(d.Name());
  // A blank name has no valid first character either.
  if (name.empty() || !IsValidNameStart(static_cast<unsigned char>(name[0]))) {
    report_.Finding("Invalid index name for index " + d.Name());
    name = ("_" + name).substr(0, id::kNameRoom);
    d.SetName(name);
  }
  if (ShortStringLength(d.Image(), id::kName) > id::kNameRoom) {
    report_.Finding("Invalid index name (too long) for index " + d.Name());
    d.SetName(d.Name());
    name = TrimBlanks(d.Name());
  }
  // Only the later index of a pair is renamed; the new name is tried
  // against the earlier ones again, a bounded number of times.
  for (size_t tries = 0; tries <= id::kNameRoom; ++tries) {
    bool duplicate = false;
    for (size_t t = 1; t < slot; ++t) {
      if (SameName(work_[t].Name(), name)) duplicate = true;
    }
    if (!duplicate) break;
    if (tries == 0) report_.Finding("Duplicate index name for index " + d.Name());
    name = ("_" + name).substr(0, id::kNameRoom);
    d.SetName(name);
  }
}

size_t TIndexHeaderCheck::CheckFields(TIndexDefinition& d, bool textIndex, uint8_t& counted) {
  const std::string name = d.Name();
  size_t sum = 0;
  counted = 0;
  size_t k = 0;
  // Each step either accepts a field, removes one (the later ones move
  // up and the last place becomes 0) or ends the list: bounded by 2 x 128.
  while (k < kMaxIndexFields) {
    const uint16_t no = d.FieldNumber(k);
    bool invalid = false;
    if (no == 0) {
      const bool more = k + 1 < kMaxIndexFields && d.FieldNumber(k + 1) != 0;
      if (!more) {
        // The list ends here, so every later place must be 0 as well: the
        // table's open takes any number there for damage and refuses it.
        for (size_t m = k + 2; m < kMaxIndexFields; ++m) {
          const uint16_t stray = d.FieldNumber(m);
          if (stray == 0) continue;
          report_.Finding("Invalid field number " + std::to_string(stray) + " in index " + name,
                          ", error fixed and field removed from index");
          d.SetFieldNumber(m, 0);
          d.SetFieldDescending(m, false);
        }
        break;
      }
      invalid = true;
    } else if (textIndex) {
      const TFieldDescriptor* f = no >= kRecordHashFieldNo ? nullptr : data_.FieldByNumber(no);
      invalid =
          f == nullptr || !(f->DataType() == kFieldTypeString ||
                            (f->DataType() == kFieldTypeBlob && f->SubType() == kSubTypeMemo));
    } else {
      const TFieldDescriptor* f = data_.FieldByNumber(no);
      // A BLOB or calculated field has no key form: keys could never be
      // built, and the table would not open again.
      invalid = f == nullptr || f->IsBlob() || f->Calculated();
      if (!invalid) {
        if (no == kRecordIDFieldNo) {
          sum += 5;
        } else if (no == kRecordHashFieldNo) {
          sum += 17;
        } else if (f->DataType() == kFieldTypeDecimal) {
          sum += kDecimalKeyWidth + 1;  // the key form of a BCD value
        } else {
          sum += f->PhysicalSize() + 1u;
        }
      }
    }
    if (!invalid) {
      ++counted;
      ++k;
      continue;
    }
    report_.Finding("Invalid field number " + std::to_string(no) + " in index " + name,
                    ", error fixed and field removed from index");
    for (size_t m = k; m + 1 < kMaxIndexFields; ++m) {
      d.SetFieldNumber(m, d.FieldNumber(m + 1));
      d.SetFieldDescending(m, d.FieldDescending(m + 1));
    }
    d.SetFieldNumber(kMaxIndexFields - 1, 0);
    d.SetFieldDescending(kMaxIndexFields - 1, false);
  }
  return sum;
}

void TIndexHeaderCheck::CheckRoots(size_t slot, const std::string& name) {
  if (!ValidPage(index_.Header().RootPage(slot)))
    report_.Finding("Invalid root page pointer for index " + name);
  if (!ValidPage(index_.Header().DataRootPage(slot)))
    report_.Finding("Invalid data root page pointer for index " + name);
}

bool TIndexHeaderCheck::Run() {
  const uint32_t before = report_.Findings();
  TIndexHeader& header = index_.Header();

  // 1. The head of the free page chain (the rebuild renews the file).
  if (!ValidPage(header.FirstFreePage())) report_.Finding("Invalid free index page pointer");

  // 2. Slots 0 to the secondary index count; the checks work on copies
  // that only a repair puts back.
  const size_t count = std::min<size_t>(header.SecondaryIndexCount(), kMaxSecondaryIndexes);
  const size_t pageLimit = index_.BufferDataSize() / 3;
  for (size_t slot = 0; slot <= count; ++slot) {
    TIndexDefinition& d = work_[slot];
    d = index_.Definition(slot);
    d.SetRemovalMark(false);
    if (slot >= 1) {
      CheckName(slot, d);
    } else if (ShortStringLength(d.Image(), id::kName) != 0 || !d.Unique() ||
               d.FieldNumber(0) == 0) {
      report_.Finding("Invalid primary index definition");
      const bool noField = d.FieldNumber(0) == 0;
      if (noField) {
        d = TIndexDefinition::RecordIDIndex();
      } else {
        d.SetName("");
        d.SetUnique(true);
      }
    }
    const std::string name = d.Name();
    // A tree index with the text index's form, or a compression the pages
    // cannot have, would be refused at every open.
    if (d.Compression() > icFull || d.TextIndex()) {
      report_.Finding("Invalid index definition for index " + name);
      if (d.Compression() > icFull) d.SetCompression(icNone);
      d.SetTextIndex(false);
    }
    uint8_t counted = 0;
    const size_t sum = CheckFields(d, false, counted);
    if (sum == 0 || sum > kMaxKeyFieldsSize || sum > pageLimit) {
      report_.Finding("Invalid key size of " + std::to_string(sum) + " for index " + name,
                      ", error fixed and index removed");
      remove_[slot] = true;
      d.SetRemovalMark(true);
    } else {
      const size_t length = sum + (d.Unique() ? 0 : 4);
      if (d.KeyLength() != length) {
        report_.Finding("Invalid key size of " + std::to_string(d.KeyLength()) + " for index " +
                        name);
        d.SetKeyLength(static_cast<uint16_t>(length));
      }
    }
    if (d.FieldCount() != counted) {
      report_.Finding("Invalid key field count of " + std::to_string(d.FieldCount()) +
                      " for index " + name);
      d.SetFieldCount(counted);
    }
    CheckRoots(slot, name);
  }

  // 3. Slot 31, the text index.
  {
    TIndexDefinition& d = work_[kTextIndexSlot];
    d = index_.Definition(kTextIndexSlot);
    d.SetRemovalMark(false);
    const std::string name = d.Name();
    if (!SameName(name, kTextIndexName) || d.KeyLength() != kTextIndexKeyLength ||
        d.Compression() != icFull || !d.TextIndex()) {
      report_.Finding("Invalid index definition for index " + name);
      d.SetName(kTextIndexName);
      d.SetKeyLength(kTextIndexKeyLength);
      d.SetCompression(icFull);
      d.SetTextIndex(true);
    }
    uint8_t counted = 0;
    CheckFields(d, true, counted);
    if (d.FieldCount() != counted) {
      report_.Finding("Invalid key field count of " + std::to_string(d.FieldCount()) +
                      " for index " + d.Name());
      d.SetFieldCount(counted);
    }
    CheckRoots(kTextIndexSlot, d.Name());
  }

  // 4. A repair puts the checked definitions back and removes the marked
  // slots, the highest first.
  if (report_.Repairing()) {
    for (size_t slot = 0; slot < kIndexSlots; ++slot) {
      if (slot > count && slot != kTextIndexSlot) continue;
      if (!(work_[slot] == index_.Definition(slot))) index_.SetIndexDefinition(slot, work_[slot]);
    }
    for (size_t slot = count + 1; slot-- > 0;) {
      if (!remove_[slot]) continue;
      index_.DropIndex(slot, slot >= 1);
    }
    header.SetTableVersion(kCurrentTableVersion);
    index_.MarkHeaderChanged();
    index_.WriteDefinitions(true);
  }
  return report_.Findings() == before;
}

}  // namespace

bool CheckIndexFileHeader(TRepairReport& report) { return TIndexHeaderCheck(report).Run(); }

}  // namespace zeprim
