// BLOB values through real files: block counts at the block size edge,
// reuse of freed blocks, compression, encryption, open counts, values
// rewritten by another writer, and damaged chains.
#include "engine/storage/blob_file.h"

#include <cstring>
#include <functional>

#include <gtest/gtest.h>

#include "engine/errors/engine_error.h"
#include "engine/storage/blob_buffer_list.h"
#include "engine/storage/table_files_test_fixture.h"
#include "support/byte_order.h"
#include "tests/support/code_of.h"

namespace zeprim {
namespace {

using testing::CodeOf;
using testing::Field;
using testing::TTableFiles;

constexpr uint32_t kBlock = 128;
constexpr uint32_t kCapacity = kBlock - 18;

std::vector<uint8_t> Bytes(size_t n, uint8_t seed = 1) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
  return v;
}

// A cursor's view: one record image and the open values.
struct TBlobCursor {
  TBlobCursor(TTableFiles& t)
      : T(t), Values(*t.Data, t.Blob.get(), nullptr), Image(t.Data->RecordSize()) {}

  size_t RefOffset(uint16_t field) const { return T.Data->FieldByNumber(field)->Offset() + 1u; }
  int32_t FirstBlock(uint16_t field) const { return GetI32(Image, RefOffset(field)); }

  // Sets a value and posts the record (insert when recordNo is 0).
  uint32_t Post(uint16_t field, const std::vector<uint8_t>& value, uint32_t recordNo = 0) {
    Values.OpenBlob(field, Image, kBlobModeWrite, false);
    Values.TruncateBlob(field, Image, 0);
    Values.WriteBlob(field, Image, 0, static_cast<uint32_t>(value.size()), value.data());
    if (recordNo == 0) {
      recordNo = T.Data->InsertRecord(nullptr, Image, {}, nullptr, &Values);
    } else {
      T.Data->UpdateRecord(nullptr, recordNo, ReadCopy, Image, nullptr, &Values);
    }
    Values.CloseBlob(field, Image);
    ReadCopy = Image;
    return recordNo;
  }

  void Load(uint32_t recordNo) {
    ASSERT_TRUE(T.Data->ReadRecord(nullptr, recordNo, Image));
    ReadCopy = Image;
  }

  std::vector<uint8_t> Read(uint16_t field) {
    uint32_t length = Values.OpenBlob(field, Image, kBlobModeRead, false);
    std::vector<uint8_t> out(length);
    EXPECT_EQ(Values.ReadBlob(field, Image, 0, length + 10, out.data()), length);
    Values.CloseBlob(field, Image);
    return out;
  }

  TTableFiles& T;
  TBlobBufferList Values;
  std::vector<uint8_t> Image;
  std::vector<uint8_t> ReadCopy;
};

TEST(BlobFileTest, AValueOfExactlyOneBlockTakesOneBlockAndOneByteMoreTwo) {
  TTableFiles t;
  t.Create({Field("N", 6), Field("B", 3)}, kBlock);
  TBlobCursor c(t);
  c.Post(2, Bytes(kCapacity));
  EXPECT_EQ(t.Blob->BufferCount(), 1u);
  TBlobCursor d(t);
  d.Post(2, Bytes(kCapacity + 1));
  EXPECT_EQ(t.Blob->BufferCount(), 3u);
  t.Close();
  std::vector<uint8_t> f = t.FileBytes(".blb");
  ASSERT_EQ(f.size(), 512u + 3 * kBlock);
  // Block 2 heads the second value: no previous, next 3, full, its BlobID,
  // stored length; block 3 holds the one byte left.
  std::span<const uint8_t> b2(f.data() + 512 + kBlock, kBlock);
  std::span<const uint8_t> b3(f.data() + 512 + 2 * kBlock, kBlock);
  EXPECT_EQ(GetI32(b2, 0), 0);
  EXPECT_EQ(GetI32(b2, 4), 3);
  EXPECT_EQ(GetU16(b2, 8), kCapacity);
  EXPECT_EQ(GetI32(b2, 10), 2);
  EXPECT_EQ(GetU32(b2, 14), kCapacity + 1);
  EXPECT_EQ(GetI32(b3, 0), 2);
  EXPECT_EQ(GetI32(b3, 4), 0);
  EXPECT_EQ(GetU16(b3, 8), 1);
  EXPECT_EQ(GetI32(b3, 10), 2);
  EXPECT_EQ(GetU32(b3, 14), 0u);
  EXPECT_EQ(b3[18], Bytes(kCapacity + 1).back());
  EXPECT_EQ(GetI32(f, 29), 4);  // NextBlockNo
}

TEST(BlobFileTest, ShrinkingFreesBlocksThatTheNextValueReusesLaterFreedFirst) {
  TTableFiles t;
  t.Create({Field("N", 6), Field("B", 3)}, kBlock);
  TBlobCursor c(t);
  uint32_t rec = c.Post(2, Bytes(3 * kCapacity));
  EXPECT_EQ(t.Blob->BufferCount(), 3u);
  c.Post(2, Bytes(10, 9), rec);
  EXPECT_EQ(c.FirstBlock(2), 1);
  EXPECT_EQ(t.Blob->FirstFreeBlock(), 3);  // block 2 freed, then 3
  TBlobCursor d(t);
  d.Post(2, Bytes(2 * kCapacity, 4));
  EXPECT_EQ(d.FirstBlock(2), 3);
  EXPECT_EQ(t.Blob->FirstFreeBlock(), 0);
  EXPECT_EQ(t.Blob->BufferCount(), 3u);  // the file did not grow
  t.Reopen();
  TBlobCursor r(t);
  r.Load(rec);
  EXPECT_EQ(r.Read(2), Bytes(10, 9));
  r.Load(2);
  EXPECT_EQ(r.Read(2), Bytes(2 * kCapacity, 4));
}

TEST(BlobFileTest, EmptyValueFreesItsChainAndStoresNull) {
  TTableFiles t;
  t.Create({Field("N", 6), Field("B", 3)}, kBlock);
  TBlobCursor c(t);
  uint32_t rec = c.Post(2, Bytes(300));
  c.Post(2, {}, rec);
  size_t flag = t.Data->FieldByNumber(2)->Offset();
  EXPECT_EQ(c.Image[flag], 0);
  EXPECT_EQ(c.FirstBlock(2), 0);
  std::vector<uint8_t> stored(t.Data->RecordSize());
  ASSERT_TRUE(t.Data->ReadRecord(nullptr, rec, stored));
  EXPECT_EQ(stored[flag], 0);
  EXPECT_EQ(GetI32(stored, flag + 1), 0);
  EXPECT_NE(t.Blob->FirstFreeBlock(), 0);
  EXPECT_TRUE(c.Read(2).empty());
}

TEST(BlobFileTest, DeletingARecordFreesItsValues) {
  TTableFiles t;
  t.Create({Field("N", 6), Field("B", 3), Field("C", 3, 22)}, kBlock);
  TBlobCursor c(t);
  uint32_t rec = c.Post(2, Bytes(200));
  c.Post(3, Bytes(50), rec);
  t.Data->DeleteRecord(nullptr, rec, c.Image, {}, nullptr, &c.Values);
  // All three blocks are free; the next value of three blocks reuses them.
  TBlobCursor d(t);
  d.Post(2, Bytes(3 * kCapacity));
  EXPECT_EQ(t.Blob->BufferCount(), 3u);
}

class BlobRoundTripTest : public ::testing::TestWithParam<std::tuple<bool, bool>> {};

TEST_P(BlobRoundTripTest, ValuesSurviveReopen) {
  auto [encrypted, compressed] = GetParam();
  TTableFiles t;
  TDataPassword password;
  password.SetPassword("blob secret");
  t.Create({Field("N", 6), Field("B", 3, 0, 0, compressed ? 6 : 0), Field("M", 3, 22)}, kBlock,
           encrypted ? &password : nullptr);
  std::vector<uint8_t> text(5000);
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<uint8_t>("ZEPRIM "[i % 7]);
  TBlobCursor c(t);
  uint32_t rec = c.Post(2, text);
  c.Post(3, Bytes(777), rec);
  uint32_t blocks = t.Blob->BufferCount();
  if (compressed) {
    EXPECT_LT(blocks, 5000 / kCapacity);
    TBlock* first = t.Blob->FetchBlock(nullptr, 1);
    EXPECT_LT(first->StoredLength(), 5000u);  // the compressed length
    t.Blob->ReleaseBuffer(first);
  }
  t.Reopen();
  TBlobCursor r(t);
  r.Load(rec);
  EXPECT_EQ(r.Read(2), text);
  EXPECT_EQ(r.Read(3), Bytes(777));
  std::vector<uint8_t> f = t.FileBytes(".blb");
  std::string raw(f.begin(), f.end());
  EXPECT_EQ(raw.find("ZEPRIM ZEPRIM") != std::string::npos, !encrypted && !compressed);
}

INSTANTIATE_TEST_SUITE_P(PlainEncryptedCompressed, BlobRoundTripTest,
                         ::testing::Combine(::testing::Bool(), ::testing::Bool()));

TEST(BlobBufferListTest, OpenCountsHandlesAndModes) {
  TTableFiles t;
  t.Create({Field("N", 6), Field("B", 3)}, kBlock);
  TBlobCursor c(t);
  uint32_t rec = c.Post(2, Bytes(40));
  c.Load(rec);
  EXPECT_EQ(c.Values.OpenBlob(2, c.Image, kBlobModeRead, false), 40u);
  int32_t handle = c.FirstBlock(2);
  EXPECT_LT(handle, 0);
  TBlobBuffer* b = c.Values.Buffer(2, c.Image);
  EXPECT_EQ(c.Values.OpenBlob(2, c.Image, kBlobModeRead, false), 40u);
  EXPECT_EQ(c.Values.Buffer(2, c.Image), b);
  EXPECT_FALSE(c.Values.WriteBlob(2, c.Image, 0, 1, Bytes(1).data()));  // read-only
  std::vector<uint8_t> part(10);
  EXPECT_EQ(c.Values.ReadBlob(2, c.Image, 35, 10, part.data()), 5u);
  EXPECT_EQ(c.Values.ReadBlob(2, c.Image, 40, 10, part.data()), 0u);
  c.Values.CloseBlob(2, c.Image);
  EXPECT_EQ(c.FirstBlock(2), handle);  // still open once
  c.Values.CloseBlob(2, c.Image);
  EXPECT_EQ(c.FirstBlock(2), 1);
  EXPECT_EQ(c.Values.OpenValues(), 0u);
  EXPECT_EQ(CodeOf([&] { c.Values.GetBlobSize(2, c.Image); }), ZEPRIM_INVALIDBLOBHANDLE);
  PutI32(c.Image, c.RefOffset(2), -5);
  EXPECT_EQ(CodeOf([&] { c.Values.OpenBlob(2, c.Image, kBlobModeRead, false); }),
            ZEPRIM_INVALIDBLOBOFFSET);
}

TEST(BlobBufferListTest, At128OpenValuesTheNextOpenFails) {
  std::vector<TFieldDefinition> fields = {Field("N", 6)};
  for (int i = 0; i < 128; ++i) fields.push_back(Field(("B" + std::to_string(i)).c_str(), 3));
  TTableFiles t;
  t.Create(fields, kBlock);
  TBlobCursor c(t);
  std::vector<uint8_t> other(t.Data->RecordSize());
  for (uint16_t f = 2; f <= 129; ++f) c.Values.OpenBlob(f, c.Image, kBlobModeRead, false);
  EXPECT_EQ(CodeOf([&] { c.Values.OpenBlob(2, other, kBlobModeRead, false); }),
            ZEPRIM_OPENBLOBLIMIT);
  EXPECT_EQ(c.Values.OpenBlob(2, c.Image, kBlobModeRead, false),
            0u);  // counting an open one is fine
}

TEST(BlobBufferListTest, AValueRewrittenSinceTheRecordWasReadIsReadAfresh) {
  TTableFiles t;
  t.Create({Field("N", 6), Field("B", 3), Field("C", 3)}, kBlock);
  TBlobCursor writer(t);
  uint32_t rec = writer.Post(2, Bytes(300, 1));
  TBlobCursor reader(t);
  reader.Load(rec);
  reader.Values.OpenBlob(3, reader.Image, kBlobModeRead, false);  // another value open meanwhile
  writer.Post(2, Bytes(290, 2), rec);                             // new BlobID in the blocks
  uint32_t length = reader.Values.OpenBlob(2, reader.Image, kBlobModeRead, false);
  EXPECT_EQ(length, 290u);
  std::vector<uint8_t> out(length);
  reader.Values.ReadBlob(2, reader.Image, 0, length, out.data());
  EXPECT_EQ(out, Bytes(290, 2));
  EXPECT_LT(reader.FirstBlock(3), 0);  // the other open value kept its handle
  // A record deleted meanwhile cannot be read afresh.
  TBlobCursor late(t);
  late.Load(rec);
  writer.Post(2, Bytes(10, 3), rec);
  t.Data->DeleteRecord(nullptr, rec, writer.Image, {}, nullptr, &writer.Values);
  EXPECT_EQ(CodeOf([&] { late.Values.OpenBlob(2, late.Image, kBlobModeRead, false); }),
            ZEPRIM_KEYORRECDELETED);
}

// Damages a three-block chain on disk and expects the error, never a hang.
TEST(BlobFileTest, BrokenChainsFailWithCorruptOrEndOfBlob) {
  struct TCase {
    const char* What;
    uint32_t Block;
    size_t Offset;
    int32_t Value;
    uint16_t Code;
  } cases[] = {
      {"link beyond the file", 2, 4, 9, ZEPRIM_MEMOCORRUPT},
      {"negative link", 1, 4, -2, ZEPRIM_MEMOCORRUPT},
      {"block held twice (loop)", 2, 4, 1, ZEPRIM_MEMOCORRUPT},
      {"chain shorter than its length", 2, 4, 0, ZEPRIM_ENDOFBLOB},
      {"stored length beyond any chain", 1, 14, 0x7FFFFFFF, ZEPRIM_ENDOFBLOB},
      {"first block of another value twice", 3, 10, 99, ZEPRIM_MEMOCORRUPT},
  };
  for (const TCase& k : cases) {
    SCOPED_TRACE(k.What);
    TTableFiles t;
    t.Create({Field("N", 6), Field("B", 3)}, kBlock);
    uint32_t rec = 0;
    {
      TBlobCursor c(t);
      rec = c.Post(2, Bytes(3 * kCapacity));
    }
    t.Close();
    std::vector<uint8_t> f = t.FileBytes(".blb");
    PutI32(f, 512 + (k.Block - 1) * kBlock + k.Offset, k.Value);
    t.WriteFileBytes(".blb", f);
    t.Reopen();
    TBlobCursor r(t);
    r.Load(rec);
    EXPECT_EQ(CodeOf([&] { r.Values.OpenBlob(2, r.Image, kBlobModeRead, false); }), k.Code);
    // Rewriting or deleting through the damaged chain fails the same way
    // instead of looping or reusing a block twice.
    if (k.Code == ZEPRIM_MEMOCORRUPT && k.Offset == 4) {
      EXPECT_EQ(
          CodeOf([&] { t.Data->DeleteRecord(nullptr, rec, r.Image, {}, nullptr, &r.Values); }),
          ZEPRIM_MEMOCORRUPT);
    }
  }
}

// A value's last block whose next link was damaged to point at another
// value's first block: reading stops at the stored length and never sees
// it, but rewriting or deleting the value walks the whole chain. The walk
// checks the owner of every block it reaches and stops with 8963 before
// anything is freed or overwritten, so the other value stays whole.
TEST(BlobFileTest, ALastBlockLinkIntoAnotherValueStopsRewriteAndDeleteBeforeAnyChange) {
  const std::vector<uint8_t> a = Bytes(2 * kCapacity, 3), b = Bytes(2 * kCapacity, 5);
  struct TCase {
    const char* What;
    std::function<void(TBlobCursor&, uint32_t)> Act;
  } cases[] = {
      {"shorter value", [](TBlobCursor& c, uint32_t rec) { c.Post(2, Bytes(10), rec); }},
      {"longer value", [](TBlobCursor& c, uint32_t rec) { c.Post(2, Bytes(4 * kCapacity), rec); }},
      {"empty value", [](TBlobCursor& c, uint32_t rec) { c.Post(2, {}, rec); }},
      {"record deleted",
       [](TBlobCursor& c, uint32_t rec) {
         c.T.Data->DeleteRecord(nullptr, rec, c.Image, {}, nullptr, &c.Values);
       }},
  };
  for (const TCase& k : cases) {
    SCOPED_TRACE(k.What);
    TTableFiles t;
    t.Create({Field("N", 6), Field("B", 3)}, kBlock);
    uint32_t recA = 0, recB = 0;
    {
      TBlobCursor c(t);
      recA = c.Post(2, a);  // blocks 1, 2
      TBlobCursor d(t);
      recB = d.Post(2, b);  // blocks 3, 4
    }
    t.Close();
    std::vector<uint8_t> f = t.FileBytes(".blb");
    PutI32(f, 512 + kBlock + 4, 3);  // block 2's next link: B's first block
    t.WriteFileBytes(".blb", f);
    t.Reopen();
    TBlobCursor r(t);
    r.Load(recA);
    EXPECT_EQ(r.Read(2), a);
    EXPECT_EQ(CodeOf([&] { k.Act(r, recA); }), ZEPRIM_MEMOCORRUPT);
    EXPECT_EQ(t.Blob->FirstFreeBlock(), 0);
    EXPECT_EQ(t.Blob->BufferCount(), 4u);
    // B is whole, and the next value takes a new block, not one of B's.
    TBlobCursor other(t);
    other.Load(recB);
    EXPECT_EQ(other.Read(2), b);
    TBlobCursor fresh(t);
    fresh.Post(2, Bytes(kCapacity, 9));
    EXPECT_EQ(fresh.FirstBlock(2), 5);
    t.Reopen();
    TBlobCursor again(t);
    again.Load(recB);
    EXPECT_EQ(again.Read(2), b);
    again.Load(recA);
    EXPECT_EQ(again.Read(2), a);
  }
}

// A value that must grow takes every further block before it writes a
// byte: a free chain that fails on the way leaves the value as it was and
// gives the blocks already taken back.
TEST(BlobFileTest, AGrowthThatCannotTakeItsBlocksLeavesTheValueAsItWas) {
  TTableFiles t;
  t.Create({Field("N", 6), Field("B", 3)}, kBlock);
  const std::vector<uint8_t> a = Bytes(kCapacity, 7);
  uint32_t recA = 0;
  {
    TBlobCursor c(t);
    recA = c.Post(2, a);  // block 1
    TBlobCursor d(t);
    uint32_t recB = d.Post(2, Bytes(3 * kCapacity));  // blocks 2, 3, 4
    d.Post(2, Bytes(10), recB);                       // frees 3, then 4: the free chain is 4, 3
  }
  t.Close();
  std::vector<uint8_t> f = t.FileBytes(".blb");
  ASSERT_EQ(GetI32(f, 25), 4);
  PutI32(f, 512 + 2 * kBlock + 4, 99);  // block 3's link leaves the file
  t.WriteFileBytes(".blb", f);
  t.Reopen();
  TBlobCursor r(t);
  r.Load(recA);
  EXPECT_EQ(CodeOf([&] { r.Post(2, Bytes(3 * kCapacity, 1), recA); }), ZEPRIM_MEMOCORRUPT);
  EXPECT_EQ(t.Blob->FirstFreeBlock(), 4);
  t.Reopen();
  TBlobCursor again(t);
  again.Load(recA);
  EXPECT_EQ(again.Read(2), a);
}

TEST(BlobFileTest, HeaderChecks) {
  TTableFiles t;
  t.Create({Field("N", 6), Field("B", 3)}, kBlock);
  TBlobCursor c(t);
  c.Post(2, Bytes(10));
  t.Close();
  struct {
    size_t Offset;
    int32_t Value;
    int Width;
    uint16_t Code;
  } cases[] = {{8, 5, 1, ZEPRIM_OLDVERSION},
               {8, 7, 1, ZEPRIM_BADSIGNATURE},
               {10, 0x77, 1, ZEPRIM_BADSIGNATURE},
               {25, 2, 4, ZEPRIM_HEADERCORRUPT},
               {25, -1, 4, ZEPRIM_HEADERCORRUPT}};
  std::vector<uint8_t> good = t.FileBytes(".blb");
  for (auto k : cases) {
    std::vector<uint8_t> f = good;
    for (int i = 0; i < k.Width; ++i) f[k.Offset + i] = static_cast<uint8_t>(k.Value >> (8 * i));
    t.WriteFileBytes(".blb", f);
    t.MakeObjects();
    t.Data->Open();
    EXPECT_EQ(CodeOf([&] {
                t.Blob->Open();
                t.Blob->CheckHeader();
              }),
              k.Code);
    EXPECT_EQ(t.FileBytes(".blb"), f);
    t.Close();
  }
}

TEST(BlobFileTest, BlockDataRequestsLargerThanABlockFail) {
  TTableFiles t;
  t.Create({Field("N", 6), Field("B", 3)}, kBlock);
  TBlock* b = t.Blob->TakeBlock(nullptr);
  std::vector<uint8_t> big(kCapacity + 1);
  EXPECT_EQ(CodeOf([&] { b->WriteData(0, kCapacity + 1, big.data()); }), ZEPRIM_INVALIDBLOBLEN);
  EXPECT_EQ(CodeOf([&] { b->ReadData(0, kCapacity + 1, big.data()); }), ZEPRIM_INVALIDBLOBLEN);
  b->WriteData(0, 5, Bytes(5).data());
  EXPECT_EQ(b->UsedCount(), 5);
  EXPECT_EQ(b->ReadData(2, 10, big.data()), 3u);
  t.Blob->ReleaseBuffer(b);
}

}  // namespace
}  // namespace zeprim
