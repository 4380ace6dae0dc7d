// Keys and their order, key length limits, and every index kept current by
// record inserts, updates and deletes, including the text index.

#include "engine/storage/index_maintenance.h"

#include <cstring>

#include <gtest/gtest.h>

#include "engine/errors/engine_error.h"
#include "engine/errors/error_codes.h"
#include "engine/storage/blob_buffer.h"
#include "engine/storage/blob_buffer_list.h"
#include "engine/storage/blob_file.h"
#include "engine/storage/index_test_helpers.h"
#include "engine/storage/table_files_test_fixture.h"

namespace zeprim::testing {
namespace {

// Field numbers of the table that SetUp creates, counted from 1 in the order of the Create list.
// The Set helpers look up each field's offset by these numbers.
constexpr uint16_t kNum = 1;     // INTEGER
constexpr uint16_t kName = 2;    // VARCHAR(20)
constexpr uint16_t kAmount = 3;  // FLOAT
constexpr uint16_t kNotes = 4;   // VARCHAR(200)

class IndexMaintenanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    files.Create(
        {Field("Num", 6), Field("Name", 1, 0, 20), Field("Amount", 7), Field("Notes", 1, 0, 200)},
        512, nullptr, 1024);
    // Reports every locale ID as installed, so the collation test can set a locale without
    // depending on the host.
    files.Data->LocaleInstalled = [](uint32_t) { return true; };
  }
  size_t AddIndex(TIndexDefinition def) {
    // The key length must be computed and stored in the definition before the index is registered.
    // The index's own name is passed so that length errors name it.
    def.SetKeyLength(
        ComputeKeyLength(def, FieldLookupOf(*files.Data), 1024, def.Name(), "db", "t"));
    return files.Index->AddSecondaryIndex(def);
  }
  // Builds a fresh layout from the slot's stored definition and the table's current locale. A
  // layout made earlier keeps its collation, which is why the collation test builds a new one
  // after switching locale.
  TIndexKeys KeysOf(size_t slot) {
    return TIndexKeys(slot, files.Index->Definition(slot), FieldLookupOf(*files.Data),
                      files.Data->LocaleID(), 1024, "db", "t");
  }
  std::vector<uint8_t> KeyOf(const TIndexKeys& k, const std::vector<uint8_t>& img) {
    // The buffer is KeyLength bytes long, because BuildKey writes a full key.
    std::vector<uint8_t> key(k.KeyLength());
    k.BuildKey(img, key);
    return key;
  }
  // An empty name or notes string leaves that field null, and Amount stays null because NewImage
  // zeroes every field.
  std::vector<uint8_t> Row(int32_t num, const std::string& name, const std::string& notes = "") {
    std::vector<uint8_t> img = NewImage(*files.Data);
    SetInt(img, *files.Data, kNum, num);
    SetStr(img, *files.Data, kName, name);
    SetStr(img, *files.Data, kNotes, notes);
    return img;
  }
  uint32_t Insert(std::vector<uint8_t> img, TIndexMaintenance& m) {
    // Goes through TDataFile, so m is driven in the same order as for a real insert. Returns the
    // new record number.
    return files.Data->InsertRecord(nullptr, img, {}, &m, nullptr);
  }
  std::vector<uint8_t> Read(uint32_t n) {
    std::vector<uint8_t> img(files.Data->RecordSize());
    EXPECT_TRUE(files.Data->ReadRecord(nullptr, n, img));
    return img;
  }
  // Every index holds exactly the keys of the live records.
  void ExpectIndexesMatch(TIndexMaintenance& m, const std::vector<uint32_t>& live) {
    for (size_t slot = 0; slot < m.IndexCount(); ++slot) {
      const TIndexKeys& k = m.Keys(slot);
      TTreeWalk w = TTreeWalker(*files.Index, k).Walk();
      EXPECT_EQ(w.Keys.size(), live.size()) << "slot " << slot;
      for (uint32_t n : live) {
        std::vector<uint8_t> img = Read(n);
        EXPECT_TRUE(m.Tree(slot).FindKeyOfRecord(KeyOf(k, img).data(), n)) << slot << "/" << n;
      }
    }
  }

  TTableFiles files;
};

TEST_F(IndexMaintenanceTest, KeyFormsOrderNullsZerosAndDirections) {
  const size_t asc = AddIndex(MakeIndex("Asc", {kAmount}, {false}, false, icNone));
  const size_t desc = AddIndex(MakeIndex("Desc", {kAmount}, {true}, false, icNone));
  TIndexKeys a = KeysOf(asc), d = KeysOf(desc);
  EXPECT_EQ(a.KeyLength(), 1 + 8 + 4);
  // Builds images where only Amount (set or left null) differs, all with record identifier 7. The
  // keys then differ only in the value bytes.
  auto row = [&](double v, bool null) {
    std::vector<uint8_t> img = NewImage(*files.Data);
    if (!null) SetDouble(img, *files.Data, kAmount, v);
    SetRecordID(img, 7);
    return img;
  };
  std::vector<uint8_t> nul = KeyOf(a, row(0, true)), neg = KeyOf(a, row(-1.5, false)),
                       zero = KeyOf(a, row(0.0, false)), negZero = KeyOf(a, row(-0.0, false)),
                       pos = KeyOf(a, row(2.0, false));
  // Zero and negative zero must give identical key bytes, or equal values would sort apart.
  EXPECT_EQ(zero, negZero);
  // The first byte is the presence byte: 0 for null and 1 for a value. That byte is why nulls sort
  // first in an ascending index.
  EXPECT_EQ(nul[0], 0);
  EXPECT_EQ(zero[0], 1);
  EXPECT_LT(a.CompareKeys(nul.data(), neg.data()), 0);  // nulls first ascending
  EXPECT_LT(a.CompareKeys(neg.data(), zero.data()), 0);
  EXPECT_LT(a.CompareKeys(zero.data(), pos.data()), 0);
  std::vector<uint8_t> dnul = KeyOf(d, row(0, true)), dneg = KeyOf(d, row(-1.5, false));
  // In the descending index the null key compares above the key for -1.5.
  EXPECT_GT(d.CompareKeys(dnul.data(), dneg.data()), 0);  // and last descending
  // The record identifier orders equal values, ascending in both.
  std::vector<uint8_t> r1 = row(5, false), r2 = row(5, false);
  SetRecordID(r1, 1);
  SetRecordID(r2, 2);
  // Both rows hold the value 5 with record identifiers 1 and 2. Even in the descending index,
  // identifier 1 sorts first.
  EXPECT_LT(d.CompareKeys(KeyOf(d, r1).data(), KeyOf(d, r2).data()), 0);
  EXPECT_LT(a.CompareKeys(KeyOf(a, r1).data(), KeyOf(a, r2).data()), 0);
  // Comparing a prefix only.
  EXPECT_EQ(a.CompareKeys(KeyOf(a, r1).data(), KeyOf(a, r2).data(), 9), 0);
}

TEST_F(IndexMaintenanceTest, DescendingStringWithAscendingIntegerAndPolishCollation) {
  // The locale is set before any layout is built, so the layouts below use its collation.
  files.Data->SetLocaleID(0x0415);
  // A unique index with Name descending, then Num ascending.
  const size_t slot = AddIndex(MakeIndex("Mixed", {kName, kNum}, {true, false}, true, icNone));
  TIndexKeys k = KeysOf(slot);
  auto key = [&](const std::string& s, int32_t n) { return KeyOf(k, Row(n, s)); };
  // With Name descending, "b" sorts before "a".
  EXPECT_LT(k.CompareKeys(key("b", 1).data(), key("a", 1).data()), 0);
  // Equal names fall back to Num, which is ascending.
  EXPECT_LT(k.CompareKeys(key("a", 1).data(), key("a", 2).data()), 0);
  // Polish: a < ą (0xB9 in code page 1250) < b, unlike the byte order.
  const size_t asc = AddIndex(MakeIndex("Name", {kName}, {false}, true, icNone));
  TIndexKeys p = KeysOf(asc);
  auto pk = [&](const std::string& s) { return KeyOf(p, Row(0, s)); };
  EXPECT_LT(p.CompareKeys(pk("a").data(), pk("\xB9").data()), 0);
  EXPECT_LT(p.CompareKeys(pk("\xB9").data(), pk("b").data()), 0);
  EXPECT_GT(p.CompareKeys(pk("b").data(), pk("a").data()), 0);
  // With locale 0 a rebuilt layout compares raw bytes, so 0xB9 sorts after "b".
  files.Data->SetLocaleID(0);
  TIndexKeys bytes = KeysOf(asc);
  EXPECT_GT(
      bytes.CompareKeys(KeyOf(bytes, Row(0, "\xB9")).data(), KeyOf(bytes, Row(0, "b")).data()), 0);
}

TEST_F(IndexMaintenanceTest, KeyLengthLimits) {
  // Each case builds its own table, so the field lists can differ. Returns 0 when the length is
  // accepted and the engine code otherwise, and checks that any error names the index.
  auto code = [&](std::vector<TFieldDefinition> fields, std::vector<uint16_t> keyFields,
                  uint32_t pageSize) -> uint16_t {
    TTableFiles f;
    f.Create(fields, 512, nullptr, 1024);
    try {
      TIndexDefinition def = MakeIndex("Big", keyFields, {}, true, icNone);
      ComputeKeyLength(def, FieldLookupOf(*f.Data), pageSize, "Big", "db", "t");
    } catch (const EZEPRIMEngineError& e) {
      EXPECT_EQ(e.IndexName, "Big");
      return e.EngineCode;
    }
    return 0;
  };
  // (1024 - 13) div 3 = 337: VARCHAR(335) takes 336 + 1.
  EXPECT_EQ(code({Field("S", 1, 0, 335)}, {1}, 1024), 0);
  // One more character takes 337 + 1 = 338 bytes, one over the limit of 337.
  EXPECT_EQ(code({Field("S", 1, 0, 336)}, {1}, 1024), ZEPRIM_INVALIDKEY);
  // On 4096-byte pages the limit is (4096 - 13) div 3 = 1361, so 338 bytes fit.
  EXPECT_EQ(code({Field("S", 1, 0, 336)}, {1}, 4096), 0);
  // At most 4106 even on the largest pages.
  std::vector<TFieldDefinition> many;
  std::vector<uint16_t> numbers;
  for (uint16_t i = 1; i <= 9; ++i) {
    many.push_back(Field(("S" + std::to_string(i)).c_str(), 1, 0, 500));
    numbers.push_back(i);
  }
  // 9 x 502 = 4518 is over 4106. With 16384-byte pages, (16384 - 13) div 3 = 5457 would still
  // allow it, so the 4106 cap is what refuses it.
  EXPECT_EQ(code(many, numbers, 16384), ZEPRIM_INVALIDKEY);  // 9 x 502
  numbers.pop_back();
  // 8 x 502 = 4016 stays within 4106.
  EXPECT_EQ(code(many, numbers, 16384), 0);                       // 8 x 502
  EXPECT_EQ(code({Field("N", 6)}, {}, 1024), ZEPRIM_INVALIDKEY);  // no fields
  // The record identifier and hash pseudo fields.
  TTableFiles f;
  f.Create({Field("N", 6)}, 512, nullptr, 1024);
  TIndexDefinition def = MakeIndex("P", {65535, 65534}, {}, false, icNone);
  EXPECT_EQ(ComputeKeyLength(def, FieldLookupOf(*f.Data), 1024, "P", "db", "t"), 5 + 17 + 4);
}

TEST_F(IndexMaintenanceTest, RecordOperationsKeepEveryIndexCurrent) {
  // The primary index has an empty definition name, but "Primary" is passed to ComputeKeyLength,
  // and that is the name key errors report.
  TIndexDefinition primary = MakeIndex("", {kNum}, {}, true, icNone);
  primary.SetKeyLength(
      ComputeKeyLength(primary, FieldLookupOf(*files.Data), 1024, "Primary", "db", "t"));
  files.Index->SetPrimaryIndex(primary);
  // A non-unique index with full compression and the case-insensitive flag set, so it must hold
  // duplicate names.
  AddIndex(MakeIndex("ByName", {kName}, {false}, false, icFull, true));
  const size_t uniqueName =
      AddIndex(MakeIndex("UniqueName", {kName, kAmount}, {}, true, icDuplicateByte));
  // No cursor and no BLOB file are needed, because this table has no BLOB fields.
  TIndexMaintenance m(*files.Data, *files.Index);
  std::vector<uint32_t> live;
  for (int32_t i = 1; i <= 300; ++i) {
    // Names repeat every 37 rows, so ByName holds duplicates. UniqueName stays unique because
    // Amount is i on every row.
    std::vector<uint8_t> r = Row(i, "name" + std::to_string(i % 37));
    SetDouble(r, *files.Data, kAmount, i);
    live.push_back(Insert(r, m));
  }
  ExpectIndexesMatch(m, live);
  // Duplicates: the primary names "Primary", a secondary its own name;
  // nothing is written.
  const int32_t records = files.Data->RecordCount();
  try {
    // Num 5 already belongs to row 5, so the primary index refuses the insert.
    Insert(Row(5, "other"), m);
    FAIL();
  } catch (const EZEPRIMEngineError& e) {
    EXPECT_EQ(e.EngineCode, ZEPRIM_KEYVIOL);
    EXPECT_EQ(e.IndexName, "Primary");
    EXPECT_NE(std::string(e.what()).find("'Primary'"), std::string::npos) << e.what();
  }
  // Num 1000 is free, but the pair ("name3", 3) already belongs to row 3, since 3 % 37 = 3, so
  // only UniqueName refuses it.
  std::vector<uint8_t> dup = Row(1000, "name3");
  SetDouble(dup, *files.Data, kAmount, 3);
  try {
    Insert(dup, m);
    FAIL();
  } catch (const EZEPRIMEngineError& e) {
    EXPECT_EQ(e.EngineCode, ZEPRIM_KEYVIOL);
    EXPECT_EQ(e.IndexName, "UniqueName");
  }
  EXPECT_EQ(files.Data->RecordCount(), records);
  // Without SetDouble, Amount stays null. ("name3", null) is a key no row holds, so the check
  // passes.
  EXPECT_NO_THROW(m.CheckUniqueKey(uniqueName, Row(1000, "name3")));  // amount null: a new key
  // Updates: a changed key moves, an unchanged one stays, a clash fails.
  for (size_t i = 0; i < live.size(); i += 3) {
    // Every third record gets Num 10000 + i, and the even ones among them (every sixth) are
    // renamed too. Some updates therefore move the keys of all three indexes, and others leave the
    // name-based keys in place.
    std::vector<uint8_t> before = Read(live[i]);
    std::vector<uint8_t> after = before;
    SetInt(after, *files.Data, kNum, 10000 + static_cast<int32_t>(i));
    if (i % 2 == 0) SetStr(after, *files.Data, kName, "renamed" + std::to_string(i));
    files.Data->UpdateRecord(nullptr, live[i], before, after, &m, nullptr);
  }
  {
    std::vector<uint8_t> before = Read(live[1]);
    std::vector<uint8_t> after = before;
    // The refused update must leave every index as it was, which the next ExpectIndexesMatch
    // proves.
    SetInt(after, *files.Data, kNum, 10000);  // taken by the first update
    EXPECT_THROW(files.Data->UpdateRecord(nullptr, live[1], before, after, &m, nullptr),
                 EZEPRIMEngineError);
  }
  ExpectIndexesMatch(m, live);
  // Deletes.
  for (size_t i = 0; i < live.size(); i += 2)
    files.Data->DeleteRecord(nullptr, live[i], Read(live[i]), {}, &m, nullptr);
  std::vector<uint32_t> left;
  for (size_t i = 1; i < live.size(); i += 2) left.push_back(live[i]);
  ExpectIndexesMatch(m, left);
  for (uint32_t n : left) files.Data->DeleteRecord(nullptr, n, Read(n), {}, &m, nullptr);
  // Once the last key of a tree is gone, its root page number is 0.
  for (size_t slot = 0; slot < m.IndexCount(); ++slot) EXPECT_EQ(files.Index->RootPage(slot), 0);
  // A free chain as long as the file's buffer count shows that every page the trees used was given
  // back.
  EXPECT_EQ(TTreeWalker::FreeChainLength(*files.Index), files.Index->BufferCount());
}

// ---------------------------------------------------------------- text index

class TextIndexTest : public IndexMaintenanceTest {
 protected:
  // Installs a text index over Name and Notes in the text slot. Each TIndexMaintenance made after
  // this reads that definition.
  void SetUp() override {
    IndexMaintenanceTest::SetUp();
    TIndexDefinition text = TIndexDefinition::TextIndexDefinition();
    text.SetFieldCount(2);
    text.SetFieldNumber(0, kName);
    text.SetFieldNumber(1, kNotes);
    files.Index->SetIndexDefinition(kTextIndexSlot, text);
  }
  // The (field, word, record identifier) triples of the text index.
  std::vector<std::string> TextKeys() {
    TIndexKeys k = KeysOf(kTextIndexSlot);
    TTreeWalk w = TTreeWalker(*files.Index, k).Walk();
    std::vector<std::string> out;
    for (const std::vector<uint8_t>& key : w.Keys) {
      std::span<const uint8_t> s(key);
      // The word field has a fixed size and is padded with NULs, so strnlen bounds the read to
      // kWordSize.
      const char* w = reinterpret_cast<const char*>(key.data() + text_key::kWord);
      std::string word(w, strnlen(w, text_key::kWordSize));
      out.push_back(
          std::to_string(GetU16BE(s, text_key::kFieldNo)) + ":" + word + ":" +
          std::to_string(static_cast<int32_t>(GetU32BE(s, text_key::kRecordID) ^ 0x80000000u)));
    }
    return out;
  }
};

TEST_F(TextIndexTest, WordsStopWordsAndLongWords) {
  TIndexMaintenance m(*files.Data, *files.Index);
  const std::string longWord(70, 'x');
  // The insert indexes both fields. The expected keys are sorted by field number, then word.
  const uint32_t r =
      Insert(Row(1, "The cat", "the Cat, sat-on " + longWord + " mat!? x_1 ab%c"), m);
  // The 70-character word is kept cut to 61 characters.
  const std::string word61(61, 'X');
  // Words are upper-cased and split at punctuation. "The", "the" and "on" give no key, "ab%c"
  // becomes ABC, and the underscore in "x_1" is kept.
  EXPECT_EQ(TextKeys(), (std::vector<std::string>{"2:CAT:1", "4:ABC:1", "4:CAT:1", "4:MAT:1",
                                                  "4:SAT:1", "4:" + word61 + ":1", "4:X_1:1"}));
  // An update replaces only the words that changed.
  std::vector<uint8_t> before = Read(r);
  std::vector<uint8_t> after = before;
  SetStr(after, *files.Data, kNotes, "cat dog");
  files.Data->UpdateRecord(nullptr, r, before, after, &m, nullptr);
  // Name did not change, so its key 2:CAT:1 is kept, while the Notes words are replaced.
  EXPECT_EQ(TextKeys(), (std::vector<std::string>{"2:CAT:1", "4:CAT:1", "4:DOG:1"}));
  files.Data->DeleteRecord(nullptr, r, Read(r), {}, &m, nullptr);
  EXPECT_TRUE(TextKeys().empty());
  // Deleting the only record empties the text tree, so its root page is 0.
  EXPECT_EQ(files.Index->RootPage(kTextIndexSlot), 0);
}

TEST_F(TextIndexTest, SettingsAndFilters) {
  TTextIndexSettings s = TTextIndexSettings::Defaults();
  // This list replaces the default stop words, so "the" is indexed here while "dog" is not.
  s.StopWords = {"dog"};
  files.Index->WriteTextIndexSettings(nullptr, s);
  TIndexMaintenance m(*files.Data, *files.Index);
  // A token for which TokenFilter returns false gives no key.
  m.TextIndex().TokenFilter = [](uint16_t, const std::string& w) { return w != "skip"; };
  // TextFilter may change a field's text before it is split into words. Here it appends a word to
  // Notes only.
  m.TextIndex().TextFilter = [](uint16_t field, std::string& text) {
    if (field == kNotes) text += " added";
  };
  // The empty Name gives no words. DOG is dropped as a stop word, and "skip" is dropped by the
  // token filter.
  Insert(Row(1, "", "The DOG skip"), m);
  EXPECT_EQ(TextKeys(), (std::vector<std::string>{"4:ADDED:1", "4:THE:1"}));
  // Stop words match regardless of case.
  EXPECT_TRUE(m.TextIndex().IsStopWord("Dog"));
  EXPECT_FALSE(m.TextIndex().IsStopWord("the"));
}

TEST(TextIndexMemoTest, MemoWordsFollowTheirValueThroughTheCursor) {
  TTableFiles files;
  files.Create({Field("Name", 1, 0, 20), Field("Memo", 3, 22, 0, 6)}, 512, nullptr, 1024);
  constexpr uint16_t kMemo = 2;
  TIndexDefinition text = TIndexDefinition::TextIndexDefinition();
  text.SetFieldCount(1);
  text.SetFieldNumber(0, kMemo);
  files.Index->SetIndexDefinition(kTextIndexSlot, text);
  // Keeps the open memo values of img. The same list is passed to the record operations below.
  TBlobBufferList blobs(*files.Data, files.Blob.get(), nullptr);
  TIndexMaintenance m(*files.Data, *files.Index, nullptr, files.Blob.get());
  std::vector<uint8_t> img = NewImage(*files.Data);
  m.TextIndex().OpenMemo = [&](uint16_t no) -> const TBlobBuffer* {
    // Turns Buffer's engine error into null, which is the answer for a memo with no open value.
    // The delete at the end relies on it.
    try {
      return blobs.Buffer(no, img);
    } catch (const EZEPRIMEngineError&) {
      return nullptr;
    }
  };
  auto words = [&]() {
    // Built with locale 0 and the slot's stored definition.
    TIndexKeys k(kTextIndexSlot, files.Index->Definition(kTextIndexSlot),
                 FieldLookupOf(*files.Data), 0, 1024, "db", "t");
    std::vector<std::string> out;
    for (const auto& key : TTreeWalker(*files.Index, k).Walk().Keys) {
      const char* w = reinterpret_cast<const char*>(key.data() + text_key::kWord);
      out.emplace_back(w, strnlen(w, text_key::kWordSize));
    }
    return out;
  };
  auto write = [&](const std::string& v, bool keepCopy) {
    // Opens the memo for writing, then replaces its whole content. keepCopy asks the list to keep
    // the value as it was, for use by the update.
    blobs.OpenBlob(kMemo, img, kBlobModeWrite, keepCopy);
    blobs.TruncateBlob(kMemo, img, 0);
    blobs.WriteBlob(kMemo, img, 0, static_cast<uint32_t>(v.size()),
                    reinterpret_cast<const uint8_t*>(v.data()));
  };
  write("Hello brave new world", false);
  // The blob list is passed so that the written value reaches the record and its words reach the
  // text index.
  const uint32_t n = files.Data->InsertRecord(nullptr, img, {}, &m, &blobs);
  blobs.CloseBlob(kMemo, img);
  EXPECT_EQ(words(), (std::vector<std::string>{"BRAVE", "HELLO", "NEW", "WORLD"}));
  // An update through the open value: the kept copy gives the old words.
  std::vector<uint8_t> read = img;
  write("brave old world", true);
  files.Data->UpdateRecord(nullptr, n, read, img, &m, &blobs);
  blobs.CloseBlob(kMemo, img);
  EXPECT_EQ(words(), (std::vector<std::string>{"BRAVE", "OLD", "WORLD"}));
  // An update that leaves the memo alone keeps its keys.
  read = img;
  // Field 1 is Name, which is outside the text index, so the memo keys must stay as they are.
  SetStr(img, *files.Data, 1, "renamed");
  files.Data->UpdateRecord(nullptr, n, read, img, &m, &blobs);
  EXPECT_EQ(words().size(), 3u);
  // A delete without the value open reads the words from the BLOB file.
  files.Data->DeleteRecord(nullptr, n, img, {}, &m, &blobs);
  EXPECT_TRUE(words().empty());
}

}  // namespace
}  // namespace zeprim::testing
