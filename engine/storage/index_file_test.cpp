// The index file through real files: definitions, slot moves on drop, the
// free-page chain, pages of every compression written and re-read, the
// text-index settings chain, and the header checks.
#include "engine/storage/index_file.h"

#include <cstring>

#include <gtest/gtest.h>

#include "engine/errors/engine_error.h"
#include "engine/storage/table_files_test_fixture.h"
#include "support/byte_order.h"
#include "tests/support/code_of.h"

namespace zeprim {
namespace {

using testing::CodeOf;
using testing::Field;
using testing::TTableFiles;

// A secondary index over one integer field (key 5, +4 when not unique).
TIndexDefinition IntIndex(const char* name, uint16_t field, bool unique = false, uint8_t comp = 0) {
  // Builds an index definition over field `field` alone, with the stored key length set to what
  // `TIndexKeys` checks on open.
  TIndexDefinition d;
  d.SetName(name);
  d.SetUnique(unique);
  d.SetCompression(comp);
  d.SetFieldCount(1);
  d.SetFieldNumber(0, field);
  // One integer key field gives a presence byte plus a 4-byte key form, so 5; a non-unique index
  // appends the 4-byte record identifier, so 9.
  d.SetKeyLength(unique ? 5 : 9);
  return d;
}

// The tests refer to these fields as numbers 1 to 6. Key fields 5 and 6 are refused with
// `ZEPRIM_SEARCHCOLREQD`, and the text index is set over fields 4 and 5.
std::vector<TFieldDefinition> Fields() {
  return {Field("A", 6),        Field("B", 6),     Field("C", 6),
          Field("S", 1, 0, 20), Field("M", 3, 22), Field("P", 3)};
}

TEST(IndexFileTest, NewFileHasTheRecordIDIndexAndEmptyRoots) {
  TTableFiles t;
  t.Create(Fields());
  t.Reopen();
  EXPECT_TRUE(t.Index->IsRecordIDIndex());
  EXPECT_EQ(t.Index->Definition(0).KeyLength(), 5);
  EXPECT_EQ(t.Index->Definition(31).Name(), "Sys Text");
  EXPECT_EQ(t.Index->BufferCount(), 0u);
  // A fresh file has all 32 slots present but no page under any of them.
  for (size_t s = 0; s < 32; ++s) EXPECT_EQ(t.Index->RootPage(s), 0);
  std::vector<uint8_t> f = t.FileBytes(".idx");
  // 25088 = 512-byte file header + 32 slot definitions of 768 bytes each. No page follows yet.
  ASSERT_EQ(f.size(), 25088u);
  // Byte 8 is the version. The damaged-header test shows 5 reported as old and 7 as a bad
  // signature.
  EXPECT_EQ(f[8], 6);
  EXPECT_EQ(GetI32(f, 29), 1);
  EXPECT_EQ(GetU16(f, 512 + 61), 5);       // slot 0 key length
  EXPECT_EQ(f[512 + 128], 1);              // unique
  // Field 65535 is the record-identifier pseudo field, the only key field of the default primary.
  EXPECT_EQ(GetU16(f, 512 + 259), 65535);  // record identifier
  // The slot name is length-prefixed, so 8 is the length of "Sys Text".
  EXPECT_EQ(f[512 + 31 * 768], 8);         // "Sys Text"
  // 68 = text-index key: mark 1 + field number 2 + word 61 + record identifier 4.
  EXPECT_EQ(GetU16(f, 512 + 31 * 768 + 61), 68);
  EXPECT_EQ(f[512 + 31 * 768 + 129], 3);
  EXPECT_EQ(f[512 + 31 * 768 + 515], 1);
}

TEST(IndexFileTest, DroppingSecondaryIndexTwoOfThreeMovesIndexThreeWithItsRoot) {
  TTableFiles t;
  t.Create(Fields());
  EXPECT_EQ(t.Index->AddSecondaryIndex(IntIndex("IA", 1)), 1u);
  EXPECT_EQ(t.Index->AddSecondaryIndex(IntIndex("IB", 2)), 2u);
  EXPECT_EQ(t.Index->AddSecondaryIndex(IntIndex("IC", 3, true, 3)), 3u);
  TPage* p1 = t.Index->AllocatePage(nullptr, 1);
  TPage* p2 = t.Index->AllocatePage(nullptr, 2);
  TPage* p3 = t.Index->AllocatePage(nullptr, 3);
  for (TPage* p : {p1, p2, p3}) {
    p->Head.Type = ptRootLeaf;
    p->SetEntryCount(1);
    // Each page's entry is filled with its own buffer number, so a moved root can later be
    // recognised by its content.
    std::memset(p->Entry(1), static_cast<int>(p->BufferNo), p->EntrySize());
    t.Index->SetRootPage(p->Slot(), static_cast<int32_t>(p->BufferNo));
    t.Index->ReleaseBuffer(p);
  }
  // Slot 3 shifts down into slot 2 and takes its root along. Slot 3 is then left empty.
  t.Index->DropIndex(2, true);
  EXPECT_EQ(t.Index->SecondaryIndexCount(), 2);
  EXPECT_EQ(t.Index->Definition(2).Name(), "IC");
  EXPECT_EQ(t.Index->RootPage(2), 3);
  EXPECT_EQ(t.Index->RootPage(3), 0);
  // Name lookup ignores case, and a dropped name is no longer found.
  EXPECT_EQ(t.Index->FindSecondaryIndex("ic"), 2);
  EXPECT_EQ(t.Index->FindSecondaryIndex("IB"), -1);
  t.Reopen();
  EXPECT_EQ(t.Index->Definition(2).Name(), "IC");
  EXPECT_TRUE(t.Index->Definition(2).Unique());
  EXPECT_EQ(t.Index->Definition(3).Name(), "");  // unused slots are zero on disk
  std::vector<uint8_t> f = t.FileBytes(".idx");
  // From slot 3 through slot 30, every definition byte must be zero after the move.
  for (size_t i = 512 + 3 * 768; i < 512 + 31 * 768; ++i) ASSERT_EQ(f[i], 0) << i;
  // The moved root still reads as index 3's page.
  TPage* moved = t.Index->FetchPage(nullptr, 2, 3);
  EXPECT_EQ(moved->Head.EntryCount, 1);
  EXPECT_EQ(moved->Entry(1)[0], 3);
  t.Index->ReleaseBuffer(moved);
  // Dropping the primary restores the record-identifier index.
  TIndexDefinition pk = IntIndex("", 1, true);
  t.Index->DropIndex(0, false);
  t.Index->SetPrimaryIndex(pk);
  EXPECT_FALSE(t.Index->IsRecordIDIndex());
  // Once a primary is set, setting another without dropping the first is refused.
  EXPECT_EQ(CodeOf([&] { t.Index->SetPrimaryIndex(pk); }), ZEPRIM_PRIMARYKEYREDEFINE);
  t.Index->DropIndex(0, false);
  EXPECT_TRUE(t.Index->IsRecordIDIndex());
}

TEST(IndexFileTest, DefinitionErrors) {
  TTableFiles t;
  t.Create(Fields());
  // A name of only blanks counts as missing.
  EXPECT_EQ(CodeOf([&] { t.Index->AddSecondaryIndex(IntIndex(" ", 1)); }),
            ZEPRIM_INDEXNAMEREQUIRED);
  // A name may not start with a digit.
  EXPECT_EQ(CodeOf([&] { t.Index->AddSecondaryIndex(IntIndex("1x", 1)); }),
            ZEPRIM_INVALIDINDEXNAME);
  EXPECT_EQ(CodeOf([&] { t.Index->AddSecondaryIndex(IntIndex("Blob", 6)); }), ZEPRIM_SEARCHCOLREQD);
  TIndexDefinition wide = IntIndex("W", 1);
  wide.SetFieldCount(129);
  // Too many key fields fails the same way as too many indexes.
  EXPECT_EQ(CodeOf([&] { t.Index->AddSecondaryIndex(wide); }), ZEPRIM_INDEXLIMIT);
  EXPECT_EQ(CodeOf([&] { t.Index->SetPrimaryIndex(IntIndex("", 5, true)); }), ZEPRIM_SEARCHCOLREQD);
  t.Index->AddSecondaryIndex(IntIndex("Name", 1));
  // " name " collides with "Name", so names are compared trimmed and without regard to case.
  EXPECT_EQ(CodeOf([&] { t.Index->AddSecondaryIndex(IntIndex(" name ", 2)); }), ZEPRIM_INDEXEXISTS);
  // Slot 1 holds "Name". I2..I30 then fill slots 2 to 30, and slot 31 stays reserved for the text
  // index.
  for (int i = 2; i <= 30; ++i)
    t.Index->AddSecondaryIndex(IntIndex(("I" + std::to_string(i)).c_str(), 1));
  EXPECT_EQ(CodeOf([&] { t.Index->AddSecondaryIndex(IntIndex("X", 1)); }), ZEPRIM_INDEXLIMIT);
  EXPECT_EQ(t.Index->SecondaryIndexCount(), 30);
  t.Reopen();
  EXPECT_EQ(t.Index->Definition(30).Name(), "I30");
}

TEST(IndexFileTest, FreePagesAreReusedLastInFirstOut) {
  TTableFiles t;
  t.Create(Fields());
  std::vector<TPage*> pages;
  // A fresh file hands out buffers 1 to 4 in order.
  for (int i = 0; i < 4; ++i) pages.push_back(t.Index->AllocatePage(nullptr, 0));
  EXPECT_EQ(t.Index->BufferCount(), 4u);
  // `pages[1]` is buffer 2 and `pages[3]` is buffer 4. Freeing 2 and then 4 leaves 4 at the head
  // of the chain.
  t.Index->FreePage(pages[1]);
  t.Index->FreePage(pages[3]);
  for (TPage* p : pages) t.Index->ReleaseBuffer(p);
  EXPECT_EQ(t.Index->FirstFreePage(), 4);
  t.Reopen();
  TPage* a = t.Index->AllocatePage(nullptr, 1);
  TPage* b = t.Index->AllocatePage(nullptr, 1);
  TPage* c = t.Index->AllocatePage(nullptr, 1);
  // The most recently freed page is reused first (4, then 2). The third allocation finds the chain
  // empty and extends the file to page 5.
  EXPECT_EQ(a->BufferNo, 4u);
  EXPECT_EQ(b->BufferNo, 2u);
  EXPECT_EQ(c->BufferNo, 5u);
  // A reused page comes back empty and relabelled with the slot that asked for it.
  EXPECT_EQ(a->Head.EntryCount, 0);
  EXPECT_EQ(a->Slot(), 1);
  for (TPage* p : {a, b, c}) t.Index->ReleaseBuffer(p);
  EXPECT_EQ(t.Index->FirstFreePage(), 0);
}

// Every compression of leaves through the cache, the file and back.
class IndexPageRoundTripTest : public ::testing::TestWithParam<std::tuple<int, bool, bool>> {};

// Covers each of compressions 0 to 3, unique and non-unique, with and without a password.
TEST_P(IndexPageRoundTripTest, LeavesKeepTheirKeys) {
  auto [compression, unique, encrypted] = GetParam();
  TTableFiles t;
  TDataPassword password;
  password.SetPassword("idx");
  t.Create(Fields(), 512, encrypted ? &password : nullptr);
  TIndexDefinition d;
  d.SetName("S");
  d.SetUnique(unique);
  d.SetCompression(static_cast<uint8_t>(compression));
  d.SetFieldCount(1);
  d.SetFieldNumber(0, 4);
  // 22 is the single key field's size, which is 22 per `ComputeKeyLength` (its key form plus the
  // presence byte). A non-unique index adds the 4-byte record identifier, giving 26.
  const uint16_t k = unique ? 22 : 26;
  d.SetKeyLength(k);
  size_t slot = t.Index->AddSecondaryIndex(d);
  TPage* p = t.Index->AllocatePage(nullptr, static_cast<uint8_t>(slot));
  p->Head.Type = ptRootLeaf;
  const uint16_t n = 30;
  p->SetEntryCount(n);
  std::vector<std::vector<uint8_t>> keys;
  for (uint16_t i = 1; i <= n; ++i) {
    std::vector<uint8_t> key(k, 0);
    key[0] = 1;
    // i/3 makes neighbours share a word (i=1,2 give word100 and i=3..5 give word101), so
    // consecutive keys have common prefixes.
    std::string word = "word" + std::to_string(100 + i / 3);
    std::memcpy(key.data() + 1, word.data(), word.size());
    // The record-identifier tail alternates between large steps (odd i: 256·i) and small steps
    // (even i: 7·i), written big-endian.
    if (!unique) PutU32BE(key, k - 4, 0x80000000u + (i % 2 ? 256u : 7u) * i);
    std::memcpy(p->Entry(i), key.data(), k);
    // After the key, each entry stores i at offset k. The re-read checks this value as well as the
    // key.
    PutU32(std::span<uint8_t>(p->Entry(i), k + 10), k, i);
    keys.push_back(key);
  }
  t.Index->SetRootPage(slot, static_cast<int32_t>(p->BufferNo));
  uint32_t no = p->BufferNo;
  t.Index->ReleaseBuffer(p);
  t.Reopen();
  TPage* back = t.Index->FetchPage(nullptr, static_cast<uint8_t>(slot), no);
  ASSERT_EQ(back->Head.EntryCount, n);
  for (uint16_t i = 1; i <= n; ++i) {
    EXPECT_EQ(0, std::memcmp(back->Entry(i), keys[i - 1].data(), k)) << "entry " << i;
    EXPECT_EQ(GetU32(std::span<const uint8_t>(back->Entry(i), k + 10), k), i);
  }
  if (compression != 0) {
    // A compressed page records a non-zero compressed length on re-read.
    EXPECT_GT(back->Head.CompressedLength, 0);
  }
  t.Index->ReleaseBuffer(back);
}

// 4 compressions × 2 × 2 gives 16 instantiations.
INSTANTIATE_TEST_SUITE_P(Compressions, IndexPageRoundTripTest,
                         ::testing::Combine(::testing::Values(0, 1, 2, 3), ::testing::Bool(),
                                            ::testing::Bool()));

TEST(IndexFileTest, TextIndexSettingsChainSpansPagesAndDefaultsNeedNone) {
  TTableFiles t;
  t.Create(Fields());
  // With no chain written, reading yields the defaults.
  EXPECT_EQ(t.Index->ReadTextIndexSettings(nullptr), TTextIndexSettings::Defaults());
  TTextIndexSettings s = TTextIndexSettings::Defaults();
  for (int i = 0; i < 200; ++i) s.StopWords.push_back("STOPWORD" + std::to_string(i));
  TTextIndexSettings::SetChar(s.SpaceChars, '!');
  t.Index->WriteTextIndexSettings(nullptr, s);
  // The text index's data root heads the settings chain.
  int32_t first = t.Index->DataRootPage(31);
  EXPECT_NE(first, 0);
  uint32_t pages = t.Index->BufferCount();
  EXPECT_GT(pages, 3u);  // 200 words do not fit one 1011-byte area
  t.Reopen();
  EXPECT_EQ(t.Index->ReadTextIndexSettings(nullptr), s);
  // Writing the defaults frees the chain.
  t.Index->WriteTextIndexSettings(nullptr, TTextIndexSettings::Defaults());
  EXPECT_EQ(t.Index->DataRootPage(31), 0);
  EXPECT_NE(t.Index->FirstFreePage(), 0);
  // A chain that meets a page twice is corrupt, not a loop.
  t.Index->WriteTextIndexSettings(nullptr, s);
  TPage* head =
      t.Index->FetchPage(nullptr, kNoIndexSlot, static_cast<uint32_t>(t.Index->DataRootPage(31)));
  // Pointing the head's next page at itself makes the chain revisit a page. `Dirty` makes the
  // release keep this change.
  head->Head.NextPage = static_cast<int32_t>(head->BufferNo);
  head->Dirty = true;
  t.Index->ReleaseBuffer(head);
  EXPECT_EQ(CodeOf([&] { t.Index->ReadTextIndexSettings(nullptr); }), ZEPRIM_INDEXCORRUPT);
}

// Damages the index file and expects Open + CheckHeader to fail, the file
// left as it was.
TEST(IndexFileTest, DamagedHeadersFailAndLeaveTheFileUntouched) {
  // Slot definitions start at 512 and are 768 bytes each. Within a slot: +0 name length, +1 name,
  // +61 key length (u16), +128 unique, +129 compression, +130 field count, +259 field numbers (u16
  // each).
  const size_t s1 = 512 + 768;  // slot 1
  const size_t s31 = 512 + 31 * 768;
  struct {
    const char* What;
    size_t Offset;
    int Width;
    int64_t Value;
    uint16_t Code;
  } cases[] = {
      {"version 5", 8, 1, 5, ZEPRIM_OLDVERSION},
      {"version 7", 8, 1, 7, ZEPRIM_BADSIGNATURE},
      {"signature", 20, 1, 0x42, ZEPRIM_BADSIGNATURE},
      {"31 secondary indexes", 33, 1, 31, ZEPRIM_HEADERCORRUPT},
      {"free page beyond the file", 25, 4, 2, ZEPRIM_HEADERCORRUPT},
      {"root beyond the file", 34 + 4, 4, 7, ZEPRIM_HEADERCORRUPT},
      {"data root beyond the file", 162, 4, 7, ZEPRIM_HEADERCORRUPT},
      {"primary with a name", 512, 1, 1, ZEPRIM_HEADERCORRUPT},
      {"primary not unique", 512 + 128, 1, 0, ZEPRIM_HEADERCORRUPT},
      {"secondary name starts with a digit", s1 + 1, 1, '9', ZEPRIM_HEADERCORRUPT},
      {"secondary name too long", s1, 1, 61, ZEPRIM_HEADERCORRUPT},
      {"no fields", s1 + 130, 1, 0, ZEPRIM_HEADERCORRUPT},
      {"field list not ended", s1 + 259 + 2, 2, 2, ZEPRIM_HEADERCORRUPT},
      {"BLOB key field", s1 + 259, 2, 6, ZEPRIM_HEADERCORRUPT},
      {"unknown key field", s1 + 259, 2, 99, ZEPRIM_HEADERCORRUPT},
      {"key length not matching", s1 + 61, 2, 12, ZEPRIM_HEADERCORRUPT},
      {"compression 4", s1 + 129, 1, 4, ZEPRIM_HEADERCORRUPT},
      {"text index renamed", s31 + 1, 1, 'T', ZEPRIM_HEADERCORRUPT},
      {"text index key length", s31 + 61, 2, 60, ZEPRIM_HEADERCORRUPT},
      {"text index over an integer", s31 + 259, 2, 1, ZEPRIM_HEADERCORRUPT},
      {"text index over a BLOB", s31 + 259, 2, 6, ZEPRIM_HEADERCORRUPT},
  };
  // Each case starts from a fresh, valid file and damages exactly one value.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    TTableFiles t;
    t.Create(Fields());
    // The file gets one secondary index, a text index over fields 4 and 5, and one page (page 1),
    // so that roots, field lists and the text index all have something to check. A value of 2 for
    // the free page, or 7 for a root (at 34 + 4·slot) or data root (at 162), lies beyond the file.
    t.Index->AddSecondaryIndex(IntIndex("IA", 1));
    TIndexDefinition text = t.Index->Definition(31);
    text.SetFieldCount(2);
    text.SetFieldNumber(0, 4);
    text.SetFieldNumber(1, 5);
    t.Index->SetIndexDefinition(31, text);
    TPage* p = t.Index->AllocatePage(nullptr, 1);
    t.Index->ReleaseBuffer(p);
    // Reopening here proves the undamaged file passes, so any later failure comes from the damage.
    t.Reopen();  // the undamaged file passes
    t.Close();
    std::vector<uint8_t> f = t.FileBytes(".idx");
    // `Value` is written little-endian over `Width` bytes at `Offset`.
    for (int i = 0; i < c.Width; ++i) f[c.Offset + i] = static_cast<uint8_t>(c.Value >> (8 * i));
    t.WriteFileBytes(".idx", f);
    t.MakeObjects();
    // The data file is opened first because the header check looks up key fields among the table's
    // fields.
    t.Data->Open();
    EXPECT_EQ(CodeOf([&] {
                t.Index->Open();
                t.Index->CheckHeader();
              }),
              c.Code);
    t.Close();
    // A failed open must leave the file exactly as damaged, with nothing written back.
    EXPECT_EQ(t.FileBytes(".idx"), f);
  }
}

TEST(IndexFileTest, DamagedPagesAreIndexCorrupt) {
  TTableFiles t;
  t.Create(Fields());
  size_t slot = t.Index->AddSecondaryIndex(IntIndex("IA", 1, false, 3));
  TPage* p = t.Index->AllocatePage(nullptr, static_cast<uint8_t>(slot));
  p->Head.Type = ptRootLeaf;
  p->SetEntryCount(1);
  t.Index->ReleaseBuffer(p);
  t.Close();
  std::vector<uint8_t> f = t.FileBytes(".idx");
  // Page 1 starts right after the 25088-byte header. Bytes 1 and 2 become entry count 0x7FFF.
  f[25088 + 1] = 0xFF;  // entry count far beyond the page
  f[25088 + 2] = 0x7F;
  t.WriteFileBytes(".idx", f);
  t.Reopen();
  EXPECT_EQ(CodeOf([&] { t.Index->FetchPage(nullptr, static_cast<uint8_t>(slot), 1); }),
            ZEPRIM_INDEXCORRUPT);
  // Page 3 does not exist in this file, so reading it is also corruption rather than a short read.
  EXPECT_EQ(CodeOf([&] { t.Index->FetchPage(nullptr, static_cast<uint8_t>(slot), 3); }),
            ZEPRIM_INDEXCORRUPT);
}

}  // namespace
}  // namespace zeprim
