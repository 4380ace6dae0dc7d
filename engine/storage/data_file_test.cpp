// The data file through real files: create, fill, close, reopen and read
// back; record numbers, identifiers, hashes and the header checks.
#include "engine/storage/data_file.h"

#include <cstring>

#include <gtest/gtest.h>

#include "engine/errors/engine_error.h"
#include "engine/storage/blob_buffer_list.h"
#include "engine/storage/table_files_test_fixture.h"
#include "support/byte_order.h"
#include "support/field_value.h"
#include "support/md5.h"
#include "tests/support/code_of.h"

namespace zeprim {
namespace {

using testing::CodeOf;
using testing::Field;
using testing::TTableFiles;

// The buffer is zero-filled, so the status byte reads live and every null flag is 0: each field
// starts out null until a helper sets its flag.
std::vector<uint8_t> NewImage(const TDataFile& data) {
  return std::vector<uint8_t>(data.RecordSize(), 0);
}

// A field's slot starts with a one-byte null flag at the descriptor's offset; 1 marks it non-null
// and the i32 follows. In a table with one integer field the offset is 25, so the value occupies
// bytes 26 to 29.
void PutInt(TDataFile& data, std::vector<uint8_t>& image, uint16_t fieldNo, int32_t v) {
  const TFieldDescriptor* f = data.FieldByNumber(fieldNo);
  image[f->Offset()] = 1;
  PutI32(image, f->Offset() + 1u, v);
}

// Uses EXPECT rather than ASSERT because gtest's ASSERT macros can only return from void
// functions. A failed read still yields whatever the zeroed buffer holds.
int32_t ReadInt(TDataFile& data, uint32_t n, uint16_t fieldNo = 1) {
  std::vector<uint8_t> image = NewImage(data);
  EXPECT_TRUE(data.ReadRecord(nullptr, n, image));
  return GetI32(image, data.FieldByNumber(fieldNo)->Offset() + 1u);
}

// Returns the record number the insert chose: a reused deleted one if the free chain has one,
// otherwise the next new number.
uint32_t InsertInt(TDataFile& data, int32_t v) {
  std::vector<uint8_t> image = NewImage(data);
  PutInt(data, image, 1, v);
  return data.InsertRecord(nullptr, image, {}, nullptr, nullptr);
}

// DeleteRecord compares the image it is given with the stored record, so the current record is
// read first. A stale image is refused (see UpdateAndDeleteDetectChangesByOthers).
void DeleteRecord(TDataFile& data, uint32_t n) {
  std::vector<uint8_t> image = NewImage(data);
  ASSERT_TRUE(data.ReadRecord(nullptr, n, image));
  data.DeleteRecord(nullptr, n, image, {}, nullptr, nullptr);
}

// Twenty definitions, matching the FieldCount checked after reopen. The third, "W" (type 1,
// subtype 32, size 4), is the one whose physical size is checked as 9.
std::vector<TFieldDefinition> AllTypes() {
  return {Field("S", 1, 0, 10), Field("C", 1, 31, 5), Field("W", 1, 32, 4),  Field("G", 1, 50, 38),
          Field("D", 2),        Field("B", 3),        Field("M", 3, 22),     Field("L", 4),
          Field("SI", 5),       Field("I", 6),        Field("A", 6, 29),     Field("F", 7),
          Field("Cur", 7, 21),  Field("Bcd", 8),      Field("By", 9, 0, 3),  Field("T", 10),
          Field("TS", 11),      Field("Wd", 12),      Field("VB", 15, 0, 6), Field("LI", 18)};
}

// Fills every non-BLOB field of record k with bytes derived from k.
std::vector<uint8_t> PatternRecord(TDataFile& data, int k) {
  // For k = 1 a four-byte slot gets 'b','c','d','e', because the letter is 'a' + (k + i) mod 26.
  // BLOB fields keep their null flag at 0, so no BLOB data is needed.
  std::vector<uint8_t> image = NewImage(data);
  for (const TFieldDescriptor& f : data.Fields()) {
    if (f.IsBlob()) continue;
    size_t off = f.Offset();
    image[off] = 1;
    size_t width = f.PhysicalSize();
    if (f.DataType() == 1) width -= 1;  // strings keep a terminating zero
    for (size_t i = 0; i < width; ++i)
      image[off + 1 + i] = static_cast<uint8_t>('a' + (k + i) % 26);
    // The subtype-29 field is auto-increment. Giving it 1000 + k explicitly is why LastAutoInc is
    // 1040 after 40 inserts: the counter follows the values given.
    if (f.DataType() == 6 && f.SubType() == 29) PutI32(image, off + 1, 1000 + k);
  }
  return image;
}

// The parameter selects an encrypted table (true) or a plain one (false).
class DataFileTest : public ::testing::TestWithParam<bool> {};

TEST_P(DataFileTest, EveryFieldTypeSurvivesCloseAndReopen) {
  TTableFiles t;
  TDataPassword password;
  password.SetPassword("secret");
  // The password object is passed only in the encrypted run; a null pointer creates a plain table.
  t.Create(AllTypes(), 512, GetParam() ? &password : nullptr);
  std::vector<std::vector<uint8_t>> written;
  for (int k = 1; k <= 40; ++k) {
    std::vector<uint8_t> image = PatternRecord(*t.Data, k);
    // In a new table, records are numbered from 1 in insert order.
    EXPECT_EQ(t.Data->InsertRecord(nullptr, image, {}, nullptr, nullptr), static_cast<uint32_t>(k));
    written.push_back(image);
  }
  t.Reopen();
  EXPECT_EQ(t.Data->RecordCount(), 40);
  EXPECT_EQ(t.Data->LastRecordID(), 40);
  EXPECT_EQ(t.Data->LastAutoInc(), 1040);
  EXPECT_EQ(t.Data->Description(), "test table");
  EXPECT_EQ(t.Data->Encrypted(), GetParam());
  ASSERT_EQ(t.Data->FieldCount(), 20);
  EXPECT_EQ(t.Data->Fields()[2].PhysicalSize(), 9);  // WIDECHAR 4 -> 9
  for (int k = 1; k <= 40; ++k) {
    std::vector<uint8_t> image = NewImage(*t.Data);
    ASSERT_TRUE(t.Data->ReadRecord(nullptr, static_cast<uint32_t>(k), image));
    // Bytes 5 to 8 hold the identifier the insert assigned, which equals k in a fresh table.
    EXPECT_EQ(GetI32(image, 5), k);
    EXPECT_EQ(GetI32(image, 1), k);  // the record's own number in memory
    // Only bytes from offset 25 on are compared. The first 25 bytes (status, free link or number,
    // identifier and hash) are filled in by the engine, not by the caller.
    EXPECT_EQ(0, std::memcmp(image.data() + 25, written[k - 1].data() + 25, image.size() - 25))
        << "record " << k;
    // The stored hash is the MD5 digest of the field area alone, taken over the same bytes that
    // were written.
    EXPECT_EQ(t.Data->RecordHash(image),
              DigestBuffer(written[k - 1].data() + 25, image.size() - 25));
  }
  // Encrypted records and descriptors are not in the clear on disk.
  std::vector<uint8_t> bytes = t.FileBytes(".dat");
  // For record 26 the pattern starts again at 'a', so the ten usable bytes of string field S
  // contain "abcdefghij". In a plain file that run must be visible.
  std::string text(bytes.begin(), bytes.end());
  // The descriptor of field "S" (its name's length byte, then the name).
  bool plainDescriptor = text.find(
                             "\x01"
                             "S") != std::string::npos;
  // Both searches must fail exactly when the table is encrypted.
  EXPECT_EQ(plainDescriptor, !GetParam());
  bool plainRecord = text.find("abcdefghi") != std::string::npos;
  EXPECT_EQ(plainRecord, !GetParam());
}

// Runs the suite twice, with false (plain) and true (encrypted).
INSTANTIATE_TEST_SUITE_P(PlainAndEncrypted, DataFileTest, ::testing::Bool());

// 25 bytes of record prefix, a one-byte null flag and a four-byte integer make 30, rounded up to 8
// gives 32. The header is 512 bytes plus one 768-byte descriptor.
TEST(DataFileLayoutTest, OneIntegerFieldRecordsAre32BytesWithTheValueAt26) {
  TTableFiles t;
  t.Create({Field("N", 6)});
  EXPECT_EQ(t.Data->RecordSize(), 32);
  EXPECT_EQ(t.Data->HeaderSize(), 512 + 768);
  InsertInt(*t.Data, 0x01020304);
  // Close flushes the header and the single record, so the file holds exactly header, descriptor
  // and one record.
  t.Close();
  std::vector<uint8_t> bytes = t.FileBytes(".dat");
  ASSERT_EQ(bytes.size(), 512u + 768 + 32);
  const uint8_t* rec = bytes.data() + 512 + 768;
  EXPECT_EQ(rec[0], 0);                // live
  EXPECT_EQ(GetI32({rec, 32}, 5), 1);  // first RecordID
  EXPECT_EQ(rec[25], 1);               // null flag
  EXPECT_EQ(GetI32({rec, 32}, 26), 0x01020304);
  // Byte 8 holds the format version, 6 in this layout.
  EXPECT_EQ(bytes[8], 6);
  EXPECT_EQ(GetU16(bytes, 45), 32);
  EXPECT_EQ(GetU16(bytes, 47), 1);
  EXPECT_EQ(GetI32(bytes, 29), 2);  // NextRecordNo
  EXPECT_EQ(GetI32(bytes, 41), 1);  // RecordCount
  const TDigest sig = GetEngine().SignatureDigest();
  // Bytes 9 to 24 hold the engine's 16-byte signature digest.
  EXPECT_EQ(0, std::memcmp(bytes.data() + 9, sig.data(), 16));
  // descriptor 1: number, name, type, physical size, offset
  const uint8_t* d = bytes.data() + 512;
  EXPECT_EQ(GetU16({d, 768}, 0), 1);
  // Names are stored as a length byte followed by the characters.
  EXPECT_EQ(d[2], 1);
  EXPECT_EQ(d[3], 'N');
  EXPECT_EQ(d[164], 6);
  EXPECT_EQ(GetU16({d, 768}, 169), 4);
  EXPECT_EQ(GetU16({d, 768}, 172), 25);
}

// After deleting 3 and then 5, record 5 heads the free chain and links to 3. Inserts take 5, then
// 3, and only then a new number, 7. The count is 4 + 3 = 7.
TEST(DataFileRecordsTest, DeletedRecordsAreReusedLastInFirstOut) {
  TTableFiles t;
  t.Create({Field("N", 6)});
  for (int i = 1; i <= 6; ++i) InsertInt(*t.Data, i);
  DeleteRecord(*t.Data, 3);
  DeleteRecord(*t.Data, 5);
  EXPECT_EQ(t.Data->FirstFreeRecord(), 5);
  EXPECT_EQ(t.Data->RecordCount(), 4);
  t.Reopen();  // the chain lives in the file
  // Reuse after reopen shows the head and the link stored in the deleted record were read back
  // from disk.
  EXPECT_EQ(InsertInt(*t.Data, 50), 5u);
  EXPECT_EQ(InsertInt(*t.Data, 30), 3u);
  EXPECT_EQ(t.Data->FirstFreeRecord(), 0);
  EXPECT_EQ(InsertInt(*t.Data, 70), 7u);
  EXPECT_EQ(ReadInt(*t.Data, 5), 50);
  EXPECT_EQ(ReadInt(*t.Data, 3), 30);
  EXPECT_EQ(t.Data->RecordCount(), 7);
}

// With the counter at INT32_MAX the next identifier wraps to 1. Insert writes the identifier into
// the caller's image, which is why the same buffer shows 1, 2 and 3 in turn.
TEST(DataFileRecordsTest, RecordIdentifiersWrapAndInsertsMayKeepTheirs) {
  TTableFiles t;
  t.Create({Field("N", 6)});
  InsertInt(*t.Data, 1);
  t.Data->SetLastRecordID(2147483647);
  std::vector<uint8_t> image = NewImage(*t.Data);
  PutInt(*t.Data, image, 1, 2);
  t.Data->InsertRecord(nullptr, image, {}, nullptr, nullptr);
  EXPECT_EQ(GetI32(image, 5), 1);
  // The counter follows the identifier given: the next ones are 2 and 3.
  EXPECT_EQ(t.Data->LastRecordID(), 1);
  for (int32_t expected : {2, 3}) {
    t.Data->InsertRecord(nullptr, image, {}, nullptr, nullptr);
    EXPECT_EQ(GetI32(image, 5), expected);
  }
  EXPECT_EQ(t.Data->LastRecordID(), 3);
  // KeepRecordID stores the image's own identifier (500) and raises the counter to it, even though
  // the counter stood at 10.
  TRecordWriteOptions keep;
  keep.KeepRecordID = true;
  t.Data->SetLastRecordID(10);
  PutI32(image, 5, 500);
  t.Data->InsertRecord(nullptr, image, keep, nullptr, nullptr);
  EXPECT_EQ(t.Data->LastRecordID(), 500);
}

// With a 128-byte block, the 300-byte value needs 3 blocks and the 50-byte value 1. The test
// checks that a failed insert puts those 4 blocks back on the free list while the values stay open
// for a retry.
TEST(DataFileRecordsTest, AnInsertThatGetsNoRecordNumberTakesItsBlobChainsBack) {
  TTableFiles t;
  t.Create({Field("N", 6), Field("B", 3), Field("M", 3, 22)}, 128);
  InsertInt(*t.Data, 1);
  TBlobBufferList values(*t.Data, t.Blob.get(), nullptr);
  std::vector<uint8_t> image = NewImage(*t.Data);
  // Builds n bytes counting up from seed, wrapping at 256 through the cast.
  auto value = [](size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i);
    return v;
  };
  const std::vector<uint8_t> big = value(300, 3), small = value(50, 9);  // 3 blocks and 1
  // Field 2 is BLOB "B" and field 3 is "M"; both are written before any record number is known.
  values.OpenBlob(2, image, kBlobModeWrite, false);
  values.WriteBlob(2, image, 0, static_cast<uint32_t>(big.size()), big.data());
  values.OpenBlob(3, image, kBlobModeWrite, false);
  values.WriteBlob(3, image, 0, static_cast<uint32_t>(small.size()), small.data());
  // The deleted chain's head is a live record: no record number to take.
  t.Data->SetFirstFreeRecord(1);
  EXPECT_EQ(CodeOf([&] { t.Data->InsertRecord(nullptr, image, {}, nullptr, &values); }),
            ZEPRIM_FILECORRUPT);
  EXPECT_EQ(t.Data->RecordCount(), 1);
  // The four blocks written are free again, the values still open and unwritten.
  EXPECT_EQ(t.Blob->BufferCount(), 4u);
  EXPECT_NE(t.Blob->FirstFreeBlock(), 0);
  t.Data->SetFirstFreeRecord(0);
  // The retry succeeds with the same still-open values. FirstFreeBlock falling to 0 shows the 4
  // freed blocks were taken again rather than new ones added.
  uint32_t n = t.Data->InsertRecord(nullptr, image, {}, nullptr, &values);
  EXPECT_EQ(t.Blob->BufferCount(), 4u);
  EXPECT_EQ(t.Blob->FirstFreeBlock(), 0);
  // The values are closed only after the insert, so they stay open through both attempts.
  values.CloseBlob(2, image);
  values.CloseBlob(3, image);
  std::vector<uint8_t> stored = NewImage(*t.Data);
  ASSERT_TRUE(t.Data->ReadRecord(nullptr, n, stored));
  for (auto [field, expected] : {std::pair<uint16_t, const std::vector<uint8_t>*>{2, &big},
                                 std::pair<uint16_t, const std::vector<uint8_t>*>{3, &small}}) {
    // OpenBlob in read mode returns the stored length, which sizes the read-back buffer.
    uint32_t length = values.OpenBlob(field, stored, kBlobModeRead, false);
    std::vector<uint8_t> back(length);
    values.ReadBlob(field, stored, 0, length, back.data());
    values.CloseBlob(field, stored);
    EXPECT_EQ(back, *expected) << field;
  }
}

// Auto-increment field A is first, so its null flag is at 25 and its value at 26. The image is
// zeroed before each insert because insert writes the assigned value back, and a reused non-null
// value would be kept.
TEST(DataFileRecordsTest, AutoIncrementFillsNullFieldsOnly) {
  TTableFiles t;
  t.Create({Field("A", 6, 29), Field("N", 6)});
  t.Data->SetLastAutoInc(2147483646);
  std::vector<uint8_t> image = NewImage(*t.Data);
  t.Data->InsertRecord(nullptr, image, {}, nullptr, nullptr);
  // A counter of 2147483646 gives 2147483647; the following insert wraps to 1.
  EXPECT_EQ(GetI32(image, 26), 2147483647);
  image.assign(image.size(), 0);
  t.Data->InsertRecord(nullptr, image, {}, nullptr, nullptr);
  EXPECT_EQ(GetI32(image, 26), 1);  // wraps
  EXPECT_EQ(t.Data->LastAutoInc(), 1);
  image.assign(image.size(), 0);
  t.Data->InsertRecord(nullptr, image, {}, nullptr, nullptr);
  EXPECT_EQ(GetI32(image, 26), 2);  // and goes on counting
  image.assign(image.size(), 0);
  // A non-null value (77) is kept as given and reported by LastInsertAutoInc.
  PutInt(*t.Data, image, 1, 77);
  t.Data->InsertRecord(nullptr, image, {}, nullptr, nullptr);
  EXPECT_EQ(GetI32(image, 26), 77);
  EXPECT_EQ(t.Data->LastInsertAutoInc(), 77);
}

// A zero-length string is stored with its null flag at 0, so after reopen it reads as null rather
// than as an empty value.
TEST(DataFileRecordsTest, EmptyStringIsStoredAsNull) {
  TTableFiles t;
  t.Create({Field("S", 1, 0, 10)});
  std::vector<uint8_t> image = NewImage(*t.Data);
  TFieldDefinition def = t.Data->FieldDefinitions()[0];
  StoreFieldValue(def, image, "", 0);
  uint32_t n = t.Data->InsertRecord(nullptr, image, {}, nullptr, nullptr);
  t.Reopen();
  std::vector<uint8_t> back = NewImage(*t.Data);
  ASSERT_TRUE(t.Data->ReadRecord(nullptr, n, back));
  std::string value;
  EXPECT_FALSE(ReadFieldValue(t.Data->FieldDefinitions()[0], back, value));
  EXPECT_EQ(back[25], 0);
}

// The BLOB slot's flag and the two i32s written at +1 and +5 leave the hash unchanged. Changing
// the integer from 5 to 6 does change it.
TEST(DataFileRecordsTest, HashIgnoresBlobReferences) {
  TTableFiles t;
  t.Create({Field("N", 6), Field("B", 3)});
  std::vector<uint8_t> image = NewImage(*t.Data);
  PutInt(*t.Data, image, 1, 5);
  auto before = t.Data->RecordHash(image);
  const TFieldDescriptor* b = t.Data->FieldByNumber(2);
  image[b->Offset()] = 1;
  PutI32(image, b->Offset() + 1u, 17);
  PutI32(image, b->Offset() + 5u, 99);
  EXPECT_EQ(t.Data->RecordHash(image), before);
  PutInt(*t.Data, image, 1, 6);
  EXPECT_NE(t.Data->RecordHash(image), before);
}

// Update and delete take the image the caller last read. Once "theirs" has stored 2, the stale
// "mine" no longer matches and both calls raise ZEPRIM_KEYORRECDELETED, leaving 2 in place.
TEST(DataFileRecordsTest, UpdateAndDeleteDetectChangesByOthers) {
  TTableFiles t;
  t.Create({Field("N", 6)});
  InsertInt(*t.Data, 1);
  std::vector<uint8_t> mine = NewImage(*t.Data);
  ASSERT_TRUE(t.Data->ReadRecord(nullptr, 1, mine));
  std::vector<uint8_t> theirs = mine;
  PutInt(*t.Data, theirs, 1, 2);
  t.Data->UpdateRecord(nullptr, 1, mine, theirs, nullptr, nullptr);
  EXPECT_EQ(GetI32(theirs, 5), 1);  // the identifier stays
  std::vector<uint8_t> change = mine;
  PutInt(*t.Data, change, 1, 3);
  EXPECT_EQ(CodeOf([&] { t.Data->UpdateRecord(nullptr, 1, mine, change, nullptr, nullptr); }),
            ZEPRIM_KEYORRECDELETED);
  EXPECT_EQ(CodeOf([&] { t.Data->DeleteRecord(nullptr, 1, mine, {}, nullptr, nullptr); }),
            ZEPRIM_KEYORRECDELETED);
  EXPECT_EQ(ReadInt(*t.Data, 1), 2);
  // Deleting with the current image succeeds; a second delete of the same record is refused.
  t.Data->DeleteRecord(nullptr, 1, theirs, {}, nullptr, nullptr);
  EXPECT_EQ(CodeOf([&] { t.Data->DeleteRecord(nullptr, 1, theirs, {}, nullptr, nullptr); }),
            ZEPRIM_KEYORRECDELETED);
}

// Records the calls of the index seam in order.
class TRecordingMaintenance : public TRecordMaintenance {
 public:
  // An empty old image marks a check made for an insert, a non-empty one a check made for an
  // update. When refuse is set the check raises ZEPRIM_KEYVIOL.
  void CheckUniqueKeys(std::span<const uint8_t>, std::span<const uint8_t> old) override {
    calls += old.empty() ? "check-new " : "check-changed ";
    if (refuse) RaiseEngineError(ZEPRIM_KEYVIOL, "t");
  }
  void InsertKeys(std::span<const uint8_t>, uint32_t n) override {
    calls += "insert" + std::to_string(n) + " ";
  }
  void ReplaceKeys(std::span<const uint8_t>, std::span<const uint8_t>, uint32_t n) override {
    calls += "replace" + std::to_string(n) + " ";
  }
  void DeleteKeys(std::span<const uint8_t>, uint32_t n) override {
    calls += "delete" + std::to_string(n) + " ";
  }
  std::string calls;
  bool refuse = false;
};

// The expected string fixes the order: each unique-key check comes before the key change it
// guards, all for record 1.
TEST(DataFileRecordsTest, IndexSeamIsCalledAndADuplicateWritesNothing) {
  TTableFiles t;
  t.Create({Field("N", 6)});
  TRecordingMaintenance m;
  std::vector<uint8_t> image = NewImage(*t.Data);
  PutInt(*t.Data, image, 1, 1);
  uint32_t n = t.Data->InsertRecord(nullptr, image, {}, &m, nullptr);
  std::vector<uint8_t> changed = image;
  PutInt(*t.Data, changed, 1, 2);
  t.Data->UpdateRecord(nullptr, n, image, changed, &m, nullptr);
  t.Data->DeleteRecord(nullptr, n, changed, {}, &m, nullptr);
  EXPECT_EQ(m.calls, "check-new insert1 check-changed replace1 delete1 ");
  m.refuse = true;
  int32_t lastID = t.Data->LastRecordID();
  // The refused insert leaves record 1 at the head of the free chain, the count at 0 and the
  // identifier counter unmoved, so a duplicate key consumes nothing.
  EXPECT_EQ(CodeOf([&] { t.Data->InsertRecord(nullptr, image, {}, &m, nullptr); }), ZEPRIM_KEYVIOL);
  EXPECT_EQ(t.Data->RecordCount(), 0);
  EXPECT_EQ(t.Data->FirstFreeRecord(), 1);
  EXPECT_EQ(t.Data->LastRecordID(), lastID);
}

// Copy mode gives inserted records status 3. A delete in copy mode does not put the record on the
// free chain, so FirstFreeRecord stays 0.
TEST(DataFileRecordsTest, CopyModeWritesStatus3AndLeavesTheChainAlone) {
  TTableFiles t;
  t.Create({Field("N", 6)});
  TRecordWriteOptions copy;
  copy.CopyMode = true;
  std::vector<uint8_t> image = NewImage(*t.Data);
  PutInt(*t.Data, image, 1, 1);
  uint32_t n = t.Data->InsertRecord(nullptr, image, copy, nullptr, nullptr);
  std::vector<uint8_t> back = NewImage(*t.Data);
  ASSERT_TRUE(t.Data->ReadRecord(nullptr, n, back));
  EXPECT_EQ(back[0], 3);
  t.Data->DeleteRecord(nullptr, n, back, copy, nullptr, nullptr);
  EXPECT_EQ(t.Data->FirstFreeRecord(), 0);
}

// Name lookup ignores case and surrounding blanks. The pseudo fields resolve to numbers 65535 and
// 65534, at record offset 5 with 16 bytes for the hash.
TEST(DataFileFieldsTest, LookupAndLimits) {
  TTableFiles t;
  t.Create({Field("Name", 1, 0, 20), Field("Qty", 6)});
  EXPECT_EQ(t.Data->FieldByName("recordhash")->FieldNo(), 65534);
  EXPECT_EQ(t.Data->FieldByName(" RECORDID ")->FieldNo(), 65535);
  EXPECT_EQ(t.Data->FieldByName("qty")->FieldNo(), 2);
  EXPECT_EQ(t.Data->FieldByNumber(65535)->Offset(), 5);
  EXPECT_EQ(t.Data->FieldByNumber(65534)->PhysicalSize(), 16);
  EXPECT_EQ(t.Data->FieldByName("none"), nullptr);

  // An empty list and 1025 fields both break the field limit; 129 BLOB fields break the BLOB
  // limit.
  EXPECT_EQ(CodeOf([&] { t.Data->SetFieldDescriptors({}); }), ZEPRIM_FLDLIMIT);
  EXPECT_EQ(CodeOf([&] {
              t.Data->SetFieldDescriptors(std::vector<TFieldDefinition>(1025, Field("x", 6)));
            }),
            ZEPRIM_FLDLIMIT);
  EXPECT_EQ(CodeOf([&] {
              t.Data->SetFieldDescriptors(std::vector<TFieldDefinition>(129, Field("b", 3)));
            }),
            ZEPRIM_BLOBLIMIT);
  EXPECT_EQ(
      CodeOf([&] {
        // Each 512-byte string needs at least 513 bytes with its null flag: 130 × 513 = 66690,
        // above the 65535 a record may hold.
        t.Data->SetFieldDescriptors(std::vector<TFieldDefinition>(130, Field("s", 1, 0, 512)));
      }),
      ZEPRIM_RECTOOBIG);
  std::array<uint8_t, 16> none{};
  // Out-of-range size arguments are refused with the code of the limit they break.
  EXPECT_EQ(CodeOf([&] { t.Data->SetTableProperties(0, 0, 0, 512, 512, "", none, false, 0); }),
            ZEPRIM_INDEXLIMIT);
  EXPECT_EQ(CodeOf([&] { t.Data->SetTableProperties(0, 0, 0, 63, 1024, "", none, false, 0); }),
            ZEPRIM_BLOBLIMIT);
  EXPECT_EQ(t.Data->FieldCount(), 2);  // refused definitions changed nothing
}

// Damages one header value and expects Open + CheckHeader to fail with the
// code, leaving the file exactly as it was.
struct THeaderCase {
  const char* What;
  // An absolute offset in the file: a header offset, or 512 + 768 × index for descriptor bytes.
  size_t Offset;
  int Width;
  // Written low byte first, Width bytes long, by the loop below.
  int64_t Value;
  uint16_t Code;
};

TEST(DataFileHeaderTest, DamagedHeadersFailAndLeaveTheFileUntouched) {
  // Each case starts from a fresh four-field table with three records. For example, "next record
  // number" 5 contradicts the 4 that three records imply, and "duplicate name" turns the second
  // descriptor's 'O' into 'N'.
  const THeaderCase cases[] = {
      {"version 5", 8, 1, 5, ZEPRIM_OLDVERSION},
      {"version 7", 8, 1, 7, ZEPRIM_BADSIGNATURE},
      {"signature", 12, 1, 0x55, ZEPRIM_BADSIGNATURE},
      {"field count above 1024", 47, 2, 1025, ZEPRIM_HEADERCORRUPT},
      {"page size 512", 59, 4, 512, ZEPRIM_HEADERCORRUPT},
      {"page size 32768", 59, 4, 32768, ZEPRIM_HEADERCORRUPT},
      {"block size 0 with a BLOB field", 51, 4, 0, ZEPRIM_HEADERCORRUPT},
      {"locale not installed", 189, 4, 0x7FFF1234, ZEPRIM_CANNOTLOADLDDRV},
      {"record size", 45, 2, 40, ZEPRIM_HEADERCORRUPT},
      {"next record number", 29, 4, 5, ZEPRIM_HEADERCORRUPT},
      {"first free record beyond the file", 25, 4, 4, ZEPRIM_HEADERCORRUPT},
      {"first free record negative", 25, 4, -1, ZEPRIM_HEADERCORRUPT},
      {"field offset", 512 + 172, 2, 26, ZEPRIM_HEADERCORRUPT},
      {"field number", 512 + 0, 2, 2, ZEPRIM_HEADERCORRUPT},
      {"field name empty", 512 + 2, 1, 0, ZEPRIM_HEADERCORRUPT},
      {"field name starts with a digit", 512 + 3, 1, '1', ZEPRIM_HEADERCORRUPT},
      {"field type 0", 512 + 164, 1, 0, ZEPRIM_HEADERCORRUPT},
      {"scale on an integer", 512 + 168, 1, 2, ZEPRIM_HEADERCORRUPT},
      {"invalid default", 512 + 378, 2, 'x' << 8 | 1, ZEPRIM_HEADERCORRUPT},
      {"duplicate name", 512 + 768 + 3, 1, 'N', ZEPRIM_HEADERCORRUPT},
      {"string size 513", 512 + 2 * 768 + 166, 2, 513, ZEPRIM_HEADERCORRUPT},
  };
  for (const THeaderCase& c : cases) {
    SCOPED_TRACE(c.What);
    TTableFiles t;
    t.Create({Field("N", 6), Field("O", 6), Field("S", 1, 0, 10), Field("B", 3)});
    for (int i = 1; i <= 3; ++i) InsertInt(*t.Data, i);
    t.Close();
    std::vector<uint8_t> bytes = t.FileBytes(".dat");
    for (int i = 0; i < c.Width; ++i)
      bytes[c.Offset + i] = static_cast<uint8_t>(c.Value >> (8 * i));
    t.WriteFileBytes(".dat", bytes);
    // MakeObjects builds new file objects over the damaged bytes without opening them, so Open and
    // CheckHeader see exactly what was written.
    t.MakeObjects();
    uint16_t code = CodeOf([&] {
      t.Data->Open();
      t.Data->CheckHeader();
    });
    EXPECT_EQ(code, c.Code);
    // The failure may come from Open itself, before the object is active, so Close runs only if it
    // did open.
    if (t.Data->Active) t.Data->Close();
    // A refused file must keep every byte, including the damaged value; no check may rewrite the
    // header.
    EXPECT_EQ(t.FileBytes(".dat"), bytes);
  }
}

TEST(DataFileHeaderTest, StoredPhysicalSizesAreRecomputedAndDeclaredSizesChecked) {
  struct Case {
    const char* What;
    uint16_t Field;  // 1-based
    size_t Offset;   // in the descriptor
    int Width;
    int64_t Value;
    uint16_t Code;
  } cases[] = {
      // A stored width that disagrees with the type is taken from the type.
      {"integer physical size 7", 1, 169, 2, 7, 0},
      {"string physical size 0", 2, 169, 2, 0, 0},
      // The wide-character limit of subtype 32 holds for byte fields too.
      {"bytes of subtype 32 and 300", 3, 165, 1, 32, ZEPRIM_HEADERCORRUPT},
      {"varbytes of subtype 32 and 256", 4, 165, 1, 32, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    TTableFiles t;
    t.Create(
        {Field("N", 6), Field("S", 1, 0, 10), Field("By", 9, 0, 300), Field("VB", 15, 0, 256)});
    t.Close();
    std::vector<uint8_t> bytes = t.FileBytes(".dat");
    // For example, the subtype of field 3 lies at 512 + 768 × 2 + 165 = 2213.
    const size_t at = 512 + 768 * (c.Field - 1u) + c.Offset;
    for (int i = 0; i < c.Width; ++i) bytes[at + i] = static_cast<uint8_t>(c.Value >> (8 * i));
    t.WriteFileBytes(".dat", bytes);
    t.MakeObjects();
    uint16_t code = CodeOf([&] {
      t.Data->Open();
      t.Data->CheckHeader();
    });
    EXPECT_EQ(code, c.Code);
    // On success, the in-memory descriptor carries the width computed from the type, not the
    // damaged stored value.
    if (code == 0) {
      const TFieldDescriptor* f = t.Data->FieldByNumber(c.Field);
      EXPECT_EQ(f->PhysicalSize(),
                StorageValueWidth(f->DataType(), f->SubType(), f->DeclaredSize()));
    }
    if (t.Data->Active) t.Data->Close();
  }
}

TEST(DataFileHeaderTest, MisalignedRecordAreaFails) {
  TTableFiles t;
  t.Create({Field("N", 6)});
  InsertInt(*t.Data, 1);
  t.Close();
  std::vector<uint8_t> bytes = t.FileBytes(".dat");
  // One extra byte leaves the record area no longer a whole number of 32-byte records. Open still
  // succeeds, but CheckHeader refuses the file.
  bytes.push_back(0);
  t.WriteFileBytes(".dat", bytes);
  t.MakeObjects();
  t.Data->Open();
  EXPECT_EQ(CodeOf([&] { t.Data->CheckHeader(); }), ZEPRIM_HEADERCORRUPT);
  t.Data->Close();
}

TEST(DataFileHeaderTest, EncryptedTableNeedsItsPassword) {
  TTableFiles t;
  TDataPassword password;
  password.SetPassword("pw");
  t.Create({Field("N", 6)}, 512, &password);
  t.Close();
  TDataPassword wrong;
  wrong.SetPassword("other");
  t.MakeObjects();
  // The fixture's unlock pointer supplies the password tried at Open. The wrong one fails with
  // ZEPRIM_NOTSUFFTABLERIGHTS, the right one opens and passes CheckHeader.
  t.unlock = &wrong;
  EXPECT_EQ(CodeOf([&] { t.Data->Open(); }), ZEPRIM_NOTSUFFTABLERIGHTS);
  if (t.Data->Active) t.Data->Close();
  t.unlock = &password;
  t.Data->Open();
  t.Data->CheckHeader();
  EXPECT_TRUE(t.Data->Encrypted());
  t.Data->Close();
}

TEST(DataFileHeaderTest, InstalledLocalesPassAndPasswordsHaveLimits) {
  TTableFiles t;
  t.Create({Field("N", 6)});
  t.Data->SetLocaleID(0x0415);  // Polish
  t.Reopen();
  EXPECT_EQ(t.Data->LocaleID(), 0x0415u);
  // A password of blanks only, or 129 characters, is refused. 128 characters pass even with a
  // blank on each side, so the blanks do not count toward the limit.
  EXPECT_EQ(CodeOf([] { TDataFile::CheckTablePassword("  "); }), ZEPRIM_INVALIDPASSWORD);
  EXPECT_EQ(CodeOf([] { TDataFile::CheckTablePassword(std::string(129, 'p')); }),
            ZEPRIM_INVALIDPASSWORD);
  EXPECT_EQ(CodeOf([] { TDataFile::CheckTablePassword(" " + std::string(128, 'p') + " "); }), 0);
}

TEST(DataFileHeaderTest, EmptyResetsTheCounters) {
  TTableFiles t;
  t.Create({Field("N", 6)});
  for (int i = 1; i <= 3; ++i) InsertInt(*t.Data, i);
  t.Flush();
  const uint32_t seen = t.Data->ChangeCount();
  // Empty drops the records, resets the record count and identifier counter, and discards the
  // buffered records.
  t.Data->Empty();
  EXPECT_EQ(t.Data->RecordCount(), 0);
  EXPECT_EQ(t.Data->LastRecordID(), 0);
  EXPECT_EQ(t.Data->BufferCount(), 0u);
  // The change counter moves on: another process that saw its last value
  // must notice the emptied table.
  t.Flush();
  EXPECT_GT(t.Data->ChangeCount(), seen);
  t.Reopen();
  // After reopen the emptied table numbers from 1 again. The new record exists only in the buffer,
  // so the file on disk is still header and descriptor only.
  EXPECT_EQ(InsertInt(*t.Data, 9), 1u);
  EXPECT_EQ(t.FileBytes(".dat").size(), 512u + 768);  // not flushed yet
}

TEST(DataFileHeaderTest, LockOffsetsLieBeyondAnyData) {
  TTableFiles t;
  t.Create({Field("N", 6)});
  // The second argument locks (true) or unlocks (false). Locking all records fails while record 1
  // is held, because the byte ranges overlap.
  EXPECT_TRUE(t.Data->LockRecord(1, true));
  EXPECT_FALSE(t.Data->LockAllRecords(true));  // overlaps record 1
  EXPECT_TRUE(t.Data->LockRecord(1, false));
  EXPECT_TRUE(t.Data->LockAllRecords(true));
  // A numbered lock still succeeds while all records are locked, so its range lies outside the
  // record range. Number 1025 is refused.
  EXPECT_TRUE(t.Data->LockNumbered(1, true));  // just below the record range
  EXPECT_TRUE(t.Data->LockAllRecords(false));
  EXPECT_TRUE(t.Data->LockNumbered(1, false));
  EXPECT_FALSE(t.Data->LockNumbered(1025, true));
}

}  // namespace
}  // namespace zeprim
