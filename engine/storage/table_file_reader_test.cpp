// The read-only decoder of current table files and the sequential unit
// writer: a table laid out unit by unit (enciphered or plain) reads back
// the same, and damaged or short files end as they should.
#include "engine/storage/table_file_reader.h"

#include <cstring>

#include <gtest/gtest.h>

#include "engine/errors/engine_error.h"
#include "engine/storage/blob_file_layout.h"
#include "engine/storage/table_unit_writer.h"
#include "support/byte_order.h"
#include "support/data_password.h"
#include "tests/support/code_of.h"

namespace zeprim {
namespace {

using testing::CodeOf;

class TMemorySource : public TTableByteSource {
 public:
  std::vector<uint8_t> Bytes;
  uint64_t Size() override { return Bytes.size(); }
  size_t ReadAt(uint64_t offset, std::span<uint8_t> dest) override {
    if (offset >= Bytes.size()) return 0;
    const size_t n = std::min<size_t>(dest.size(), Bytes.size() - offset);
    std::memcpy(dest.data(), Bytes.data() + offset, n);
    return n;
  }
  std::string TableName() const override { return "orders"; }
};

// Every write the unit writer makes, and the file they build.
struct TWrites {
  std::vector<std::pair<int64_t, size_t>> Calls;
  TMemorySource File;
  TTableUnitWriter::TWrite Fn() {
    return [this](int64_t at, const void* data, size_t count) {
      Calls.emplace_back(at, count);
      if (File.Bytes.size() < static_cast<size_t>(at) + count) File.Bytes.resize(at + count);
      std::memcpy(File.Bytes.data() + at, data, count);
    };
  }
};

constexpr uint16_t kRecordSize = 48;
constexpr uint32_t kBlockSize = 64;

// A table of two fields (a string of 10 and a BLOB) with three record slots
// (the second deleted); the first record's BLOB takes blocks 1 and 2.
struct TSample {
  TWrites Data, Blob;
  std::string BlobValue = std::string(60, 'b');
};

void WriteSample(TSample& s, TDataPassword* password) {
  TDataHeader h;
  h.SetTableVersion(kCurrentTableVersion);
  h.SetFieldCount(2);
  h.SetRecordSize(kRecordSize);
  h.SetBlobBlockSize(kBlockSize);
  h.SetEncrypted(password != nullptr);
  std::vector<TFieldDescriptor> fields(2);
  fields[0].SetName("Name");
  fields[0].SetDataType(kFieldTypeString);
  fields[0].SetDeclaredSize(10);
  fields[1].SetName("Memo");
  fields[1].SetDataType(kFieldTypeBlob);
  fields[1].SetSubType(kSubTypeMemo);
  ASSERT_EQ(LayoutFields(fields), 48u);
  TTableUnitWriter data(s.Data.Fn(), 0, password, 2 * kRecordSize);
  data.Append(h.Image(), false);
  data.Flush();
  std::vector<uint8_t> area(2 * field_descriptor::kSize);
  for (size_t i = 0; i < 2; ++i)
    std::memcpy(area.data() + i * field_descriptor::kSize, fields[i].Image().data(),
                field_descriptor::kSize);
  data.Append(area);
  data.Flush();
  for (int r = 1; r <= 3; ++r) {
    std::vector<uint8_t> rec(kRecordSize, 0);
    rec[record_layout::kStatus] =
        r == 2 ? record_layout::kStatusDeleted : record_layout::kStatusLive;
    PutI32(rec, record_layout::kRecordID, r * 10);
    rec[fields[0].Offset()] = 1;
    std::memcpy(rec.data() + fields[0].Offset() + 1, "abc", 3);
    if (r == 1) {
      rec[fields[1].Offset()] = 1;
      PutI32(rec, fields[1].Offset() + 1 + blob_reference::kFirstBlock, 1);
    }
    data.Append(rec);
  }
  data.Flush();

  TTableUnitWriter blob(s.Blob.Fn(), 0, password, 0);
  std::vector<uint8_t> head(blob_header::kSize, 0);
  blob.Append(head);
  const size_t room = kBlockSize - blob_block::kHeaderSize;  // 46
  for (int b = 1; b <= 2; ++b) {
    std::vector<uint8_t> block(kBlockSize, 0);
    const size_t from = (b - 1) * room;
    const size_t used = std::min(room, s.BlobValue.size() - from);
    PutI32(block, blob_block::kNextBlock, b == 1 ? 2 : 0);
    PutU16(block, blob_block::kUsedCount, static_cast<uint16_t>(used));
    if (b == 1) PutU32(block, blob_block::kStoredLength, static_cast<uint32_t>(s.BlobValue.size()));
    std::memcpy(block.data() + blob_block::kHeaderSize, s.BlobValue.data() + from, used);
    blob.Append(block);
  }
}

TEST(TableUnitWriter, UnitsFollowOneAnotherInRunsAndOnlyPlainUnitsStayReadable) {
  for (bool encrypted : {false, true}) {
    TDataPassword password;
    password.SetPassword("secret");
    TSample s;
    WriteSample(s, encrypted ? &password : nullptr);
    // Header, descriptors, a run of two records, the last record.
    const std::vector<std::pair<int64_t, size_t>> dataCalls = {
        {0, 512}, {512, 1536}, {2048, 96}, {2144, 48}};
    EXPECT_EQ(s.Data.Calls, dataCalls);
    ASSERT_EQ(s.Data.File.Bytes.size(), 2192u);
    EXPECT_EQ(s.Blob.Calls.size(), 3u);  // run size 0: every unit at once
    EXPECT_EQ(s.Blob.File.Bytes.size(), 512u + 2 * kBlockSize);
    // The header is never enciphered; the descriptors are when there is a password.
    EXPECT_EQ(GetU16(s.Data.File.Bytes, data_header::kFieldCount), 2);
    const bool nameReadable =
        std::memcmp(s.Data.File.Bytes.data() + 512 + field_descriptor::kName + 1, "Name", 4) == 0;
    EXPECT_EQ(nameReadable, !encrypted);
  }
}

TEST(TableFileReader, ReadsWhatTheWriterLaidOutWithAndWithoutThePassword) {
  for (bool encrypted : {false, true}) {
    TDataPassword password;
    password.SetPassword("secret");
    TSample s;
    WriteSample(s, encrypted ? &password : nullptr);
    TTableFileReader reader(s.Data.File);
    EXPECT_EQ(reader.Header().FieldCount(), 2);
    EXPECT_EQ(reader.RecordsOffset(), 2048u);
    EXPECT_EQ(reader.PhysicalRecords(), 3u);
    if (encrypted) reader.SetPassword(&password);
    const std::vector<TFieldDescriptor> fields = reader.ReadFieldDescriptors();
    ASSERT_EQ(fields.size(), 2u);
    EXPECT_EQ(fields[0].Name(), "Name");
    EXPECT_EQ(fields[1].Name(), "Memo");
    std::vector<uint8_t> rec;
    reader.ReadRecord(2, rec);
    EXPECT_EQ(rec[record_layout::kStatus], record_layout::kStatusDeleted);
    reader.ReadRecord(3, rec);
    EXPECT_EQ(GetI32(rec, record_layout::kRecordID), 30);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(rec.data() + fields[0].Offset() + 1), 3),
              "abc");
    EXPECT_EQ(reader.ReadBlob(s.Blob.File, 1), s.BlobValue);
    EXPECT_EQ(reader.ReadBlob(s.Blob.File, 0), "");
  }
}

TEST(TableFileReader, PasswordsAreMatchedByTheHeaderCheckValue) {
  TDataPassword password;
  password.SetPassword("secret");
  TDataHeader h;
  h.SetPasswordCheck(password.MakeCheckValue());
  EXPECT_EQ(MatchHeaderPassword(h, {"wrong", "other"}), nullptr);
  auto found = MatchHeaderPassword(h, {"wrong", "secret"});
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->Text, "secret");
}

TEST(TableFileReader, DamagedFiles) {
  TSample s;
  WriteSample(s, nullptr);
  // A file shorter than the header, a record slot past the end, an index
  // file shorter than its definitions: read errors naming the table.
  TMemorySource shortFile;
  shortFile.Bytes.assign(100, 0);
  EXPECT_EQ(CodeOf([&] { TTableFileReader r(shortFile); }), ZEPRIM_READERR);
  TTableFileReader reader(s.Data.File);
  std::vector<uint8_t> rec;
  EXPECT_EQ(CodeOf([&] { reader.ReadRecord(4, rec); }), ZEPRIM_READERR);
  TMemorySource index;
  index.Bytes.assign(kIndexFileHeaderSize - 1, 0);
  EXPECT_EQ(CodeOf([&] { ReadIndexFileHead(index, nullptr); }), ZEPRIM_READERR);
  try {
    TTableFileReader r(shortFile);
  } catch (const EZEPRIMEngineError& e) {
    EXPECT_NE(std::string(e.what()).find("orders"), std::string::npos) << e.what();
  }

  // Records after a cut: only whole slots count.
  s.Data.File.Bytes.resize(s.Data.File.Bytes.size() - 1);
  EXPECT_EQ(TTableFileReader(s.Data.File).PhysicalRecords(), 2u);

  // A chain that loops back on itself ends after as many blocks as the
  // file holds, cut to the stored length; a chain into nothing is a read error.
  const size_t block2 = blob_header::kSize + kBlockSize;
  PutI32(s.Blob.File.Bytes, block2 + blob_block::kNextBlock, 1);
  PutU32(s.Blob.File.Bytes, blob_header::kSize + blob_block::kStoredLength, 10000);
  // 640 bytes: 640 / 64 + 1 = 11 blocks, six of 46 bytes and five of 14.
  EXPECT_EQ(reader.ReadBlob(s.Blob.File, 1).size(), 6u * 46 + 5u * 14);
  EXPECT_EQ(CodeOf([&] { reader.ReadBlob(s.Blob.File, 9); }), ZEPRIM_READERR);
}

}  // namespace
}  // namespace zeprim
