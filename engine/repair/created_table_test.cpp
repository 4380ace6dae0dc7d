// A table made by the engine's own creation, with every field type, every
// kind of index and a Polish locale, reopened, filled through the storage
// steps (defaults, constraints, keys, BLOB values) and then examined by the
// verification pass, which must find nothing.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/repair/repair_test_support.h"
#include "platform/code_page.h"
#include "support/field_text.h"
#include "support/field_types.h"
#include "support/field_value.h"

namespace zeprim {
namespace {

using testing::RepairFixture;

// The locale the table is created with; Fill checks that the reopened data file reports it and
// hands it to every default, store and constraint step.
constexpr uint32_t kPolish = 0x0415;

// Only name, type, subtype, size and scale are set; every other member keeps the default of
// TFieldDefinition until MakeEveryKind sets it.
TFieldDefinition Def(const char* name, uint8_t type, uint8_t subType = 0, uint16_t size = 0,
                     uint8_t scale = 0) {
  TFieldDefinition d;
  d.Name = name;
  d.DataType = type;
  d.SubType = subType;
  d.Size = size;
  d.Scale = scale;
  return d;
}

// The field numbers are taken in key order, position i holding fields[i], so positions are
// zero-based while field numbers start at 1.
TIndexDefinition Index(const char* name, std::vector<uint16_t> fields, bool unique = false,
                       uint8_t compression = 0) {
  TIndexDefinition d;
  d.SetName(name);
  d.SetFieldCount(static_cast<uint8_t>(fields.size()));
  for (size_t i = 0; i < fields.size(); ++i) d.SetFieldNumber(i, fields[i]);
  d.SetUnique(unique);
  d.SetCompression(compression);
  return d;
}

// Field numbers.
enum : uint16_t {
  // Numbered from 1 in the order of o.Fields in MakeEveryKind, so f - 1 indexes both o.Fields and
  // defs; reordering one list without the other breaks every lookup.
  fVarChar = 1,
  fChar,
  fWide,
  fGuid,
  fDate,
  fBlob,
  fMemo,
  fGraphic,
  fBool,
  fSmall,
  fInt,
  fAuto,
  fFloat,
  fMoney,
  fDecimal,
  fBytes,
  fTime,
  fStamp,
  fWord,
  fVarBytes,
  fLarge
};

class CreatedTableTest : public RepairFixture {
 protected:
  // Creates the table from the options, then opens it once more to add the text index, which is
  // set through the index file rather than through the create options.
  void MakeEveryKind() {
    TTableCreateOptions o;
    o.Fields = {Def("Nazwa", 1, 0, 40), Def("Kod", 1, 31, 6),      Def("Szeroki", 1, 32, 8),
                Def("Guid", 1, 50, 38), Def("Dzień", 2),           Def("Dane", 3),
                Def("Opis", 3, 22),     Def("Obraz", 3, 26),       Def("Flaga", 4),
                Def("Mała", 5),         Def("Liczba", 6),          Def("Auto", 6, 29),
                Def("Ułamek", 7),       Def("Kwota", 7, 21),       Def("Cena", 8, 0, 0, 2),
                Def("Bajty", 9, 0, 8),  Def("Czas", 10),           Def("Stempel", 11),
                Def("Słowo", 12),       Def("Zmienne", 15, 0, 12), Def("Duża", 18)};
    // The names above are UTF-8 in this file; the table keeps 8-bit text.
    for (TFieldDefinition& f : o.Fields) f.Name = Utf8ToCodePage(1250, f.Name);
    o.Fields[fVarChar - 1].MinValue = "A";
    o.Fields[fDate - 1].DefaultValue = "2004-07-05";
    o.Fields[fDate - 1].MinValue = "1900-01-01";
    o.Fields[fTime - 1].DefaultValue = "12:30 PM";
    o.Fields[fStamp - 1].DefaultValue = "CURRENT_TIMESTAMP";
    o.Fields[fBool - 1].DefaultValue = "false";
    o.Fields[fSmall - 1].MaxValue = "32767";
    o.Fields[fWord - 1].MinValue = "0";
    o.Fields[fDecimal - 1].DefaultValue = "12.345";
    o.Fields[fDecimal - 1].MaxValue = "100000";
    o.Fields[fGuid - 1].DefaultValue = "CURRENT_GUID";
    o.Fields[fMemo - 1].Compression = 6;
    o.Fields[fInt - 1].Required = true;
    // The primary key is the required integer field, which Fill gives a distinct value in every
    // record.
    o.PrimaryIndex = Index("", {fInt});
    TIndexDefinition byName = Index("ByName", {fVarChar}, false, 3);
    byName.SetCaseInsensitive(true);
    TIndexDefinition byDate = Index("ByDate", {fDate, fTime}, false, 1);
    // Position 1 is fTime, so dates sort ascending and the times within a date sort descending.
    byDate.SetFieldDescending(1, true);
    TIndexDefinition byMoney = Index("ByMoney", {fMoney, fDecimal}, false, 2);
    byMoney.SetDescending(true);
    o.SecondaryIndexes = {byName,
                          byDate,
                          byMoney,
                          Index("ByGuid", {fGuid}, true),
                          Index("ByNumbers", {fSmall, fWord, fLarge, fFloat, fBool}),
                          Index("ByBytes", {fBytes, fVarBytes, fChar, fWide}, false, 3),
                          Index("ByStamp", {fStamp, 65535}),
                          Index("ByAuto", {fAuto}, true, 2)};
    o.LocaleID = kPolish;
    o.IndexPageSize = 2048;
    o.BlobBlockSize = testing::kTestBlockSize;
    db->CreateTable(table, o);
    // The text index over the name and the memo.
    auto c = Cursor();
    c->OpenCursor();
    TIndexDefinition text = TIndexDefinition::TextIndexDefinition();
    text.SetFieldCount(2);
    text.SetFieldNumber(0, fVarChar);
    text.SetFieldNumber(1, fMemo);
    c->IndexFile().SetIndexDefinition(kTextIndexSlot, text);
    c->CloseCursor(true);
  }

  // Each record starts from the field defaults; several fields are set only for some k, so other
  // records keep their defaults and the verification meets both kinds.
  void Fill(int count) {
    auto c = Cursor();
    c->OpenCursor();  // every header check of the three files
    TDataFile& data = c->DataFile();
    EXPECT_EQ(data.LocaleID(), kPolish);
    const std::vector<TFieldDefinition> defs = data.FieldDefinitions();
    TIndexMaintenance maintenance(data, c->IndexFile(), c.get(), &c->BlobFile());
    TBlobBufferList values(data, &c->BlobFile(), c.get());
    for (int k = 1; k <= count; ++k) {
      std::vector<uint8_t> image(data.RecordSize(), 0);
      ApplyFieldDefaults(defs, image, kPolish);
      auto put = [&](uint16_t no, const std::string& text) {
        std::string v;
        ASSERT_TRUE(FieldTextToValue(text, defs[no - 1], v)) << no;
        StoreFieldValue(defs[no - 1], image, v, kPolish);
      };
      // Stores the text as it stands, with no conversion from text, for fields whose contents are
      // already in stored form.
      auto bytes = [&](uint16_t no, const std::string& v) {
        StoreFieldValue(defs[no - 1], image, v, kPolish);
      };
      // For example, k = 3 gives "źdźbło 3" and k = 4 gives "Żółw nr 4", both converted to code
      // page 1250 first.
      bytes(fVarChar, Utf8ToCodePage(1250, k % 3 ? "Żółw nr " : "źdźbło ") + std::to_string(k));
      bytes(fChar, "K" + std::to_string(k % 7) + "  ");
      bytes(fWide, std::string("wide ") + static_cast<char>('a' + k % 26));
      // Gives 10, 20 … 600 for 60 records, so the primary key holds no duplicates.
      put(fInt, std::to_string(k * 10));
      put(fSmall, std::to_string(-k));
      put(fWord, std::to_string(65535 - k));
      // k stays below 2^40, so the OR adds k: k = 5 gives 1099511627781, a value beyond 32 bits.
      put(fLarge, std::to_string(int64_t{1} << 40 | k));
      put(fFloat, std::to_string(k) + ".25");
      put(fMoney, std::to_string(k % 5) + ".5");
      // Only every fourth record sets the decimal (k = 4 gives -4.07); the rest keep the default
      // 12.345.
      if (k % 4 == 0) put(fDecimal, "-" + std::to_string(k) + ".07");
      put(fBool, k % 2 ? "TRUE" : "FALSE");
      // The day runs from 10 to 29, always valid: k = 5 gives 1999-12-15 and k = 60 gives
      // 1999-12-10.
      if (k % 5 == 0) put(fDate, "1999-12-" + std::to_string(10 + k % 20));
      bytes(fBytes, std::string(8, static_cast<char>(k)));
      bytes(fVarBytes, "v" + std::to_string(k));
      CheckFieldConstraints(defs, image, kPolish, "db", table);
      // The memo grows with k, from 77 bytes at k = 1 to 2260 at k = 60, so later records have
      // longer chains.
      const std::string memo = testing::MemoText(40 + 37 * static_cast<size_t>(k));
      // BLOB values are written into the buffer list before InsertRecord, which receives that
      // list, and are closed only after the insert.
      values.OpenBlob(fMemo, image, kBlobModeWrite, false);
      values.WriteBlob(fMemo, image, 0, static_cast<uint32_t>(memo.size()),
                       reinterpret_cast<const uint8_t*>(memo.data()));
      if (k % 2 == 0) {
        // Only even records get a graphic value of 300 + k bytes, each equal to k; odd records
        // leave the field empty.
        const std::vector<uint8_t> raw(300 + k, static_cast<uint8_t>(k));
        values.OpenBlob(fGraphic, image, kBlobModeWrite, false);
        values.WriteBlob(fGraphic, image, 0, static_cast<uint32_t>(raw.size()), raw.data());
      }
      data.InsertRecord(c.get(), image, {}, &maintenance, &values);
      values.CloseBlob(fMemo, image);
      if (k % 2 == 0) values.CloseBlob(fGraphic, image);
    }
    c->CloseCursor(true);
  }
};

TEST_F(CreatedTableTest, EveryFieldTypeAndIndexKindInAPolishTablePassesVerification) {
  MakeEveryKind();
  Fill(60);
  EXPECT_TRUE(Verify());
  EXPECT_TRUE(Findings().empty()) << ::testing::PrintToString(Findings());
  // The defaults reached the records: the decimal at its scale of 2.
  auto c = Cursor();
  c->OpenCursor();
  TDataFile& data = c->DataFile();
  EXPECT_EQ(data.RecordCount(), 60);
  std::vector<uint8_t> image(data.RecordSize());
  // Record 1 has k = 1, which is not a multiple of 4, so its decimal still holds the default.
  ASSERT_TRUE(data.ReadRecord(c.get(), 1, image));
  const TFieldDescriptor* decimal = data.FieldByNumber(fDecimal);
  // The + 1 skips the byte that comes before the value. 123400 is 12.34 in ten-thousandths: the
  // default 12.345 cut to two decimals rather than rounded to 12.35.
  EXPECT_EQ(DecimalToMoney(std::span<const uint8_t>(image).subspan(decimal->Offset() + 1u, 34)),
            123400);
  c->CloseCursor(true);
}

}  // namespace
}  // namespace zeprim
