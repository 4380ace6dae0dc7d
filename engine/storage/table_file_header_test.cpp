// The header protocol of the table files through real files of an encrypted
// table: what reaches the disk (enciphered for the index and BLOB files, in
// the clear for the data file), the counters, and reloads that must keep
// pending changes unless another writer changed the header.
#include "engine/storage/table_file_header.h"

#include <cstring>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "engine/storage/table_files_test_fixture.h"
#include "support/byte_order.h"

namespace zeprim {
namespace {

using testing::Field;
using testing::TTableFiles;

struct TEncryptedTable {
  TEncryptedTable() {
    password.SetPassword("secret");
    t.Create({Field("N", 6), Field("B", 3)}, 128, &password);
  }
  // The header on disk as the engine reads it.
  std::vector<uint8_t> DiskHeader(const char* ext, bool decipher) {
    std::vector<uint8_t> bytes = t.FileBytes(ext);
    bytes.resize(kTableHeaderSize);
    if (decipher) password.DecryptBuffer(bytes.data(), bytes.size());
    return bytes;
  }
  void PutDiskHeader(const char* ext, std::vector<uint8_t> header) {
    std::vector<uint8_t> bytes = t.FileBytes(ext);
    password.EncryptBuffer(header.data(), header.size());
    std::memcpy(bytes.data(), header.data(), header.size());
    t.WriteFileBytes(ext, bytes);
  }

  TDataPassword password;
  TTableFiles t;
};

bool SameBytes(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size()) == 0;
}

TEST(TableFileHeader, IndexAndBlobHeadersAreEncipheredOnDiskAndStayPlainInMemory) {
  TEncryptedTable e;
  struct TCase {
    const char* Ext;
    std::span<uint8_t> Memory;
    std::function<bool(bool)> Write;
  } cases[] = {
      {".idx", e.t.Index->Header().Image(), [&](bool f) { return e.t.Index->WriteHeader(f); }},
      {".blb", e.t.Blob->Header().Image(), [&](bool f) { return e.t.Blob->WriteHeader(f); }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Ext);
    ASSERT_TRUE(c.Write(true));
    EXPECT_EQ(c.Memory[kHeaderTableVersion], kCurrentTableVersion);
    EXPECT_FALSE(SameBytes(e.DiskHeader(c.Ext, false), c.Memory));
    EXPECT_TRUE(SameBytes(e.DiskHeader(c.Ext, true), c.Memory));
  }
}

TEST(TableFileHeader, DataHeaderIsWrittenInTheClearWithItsStamp) {
  TEncryptedTable e;
  TDataFile& data = *e.t.Data;
  const double before = data.LastUpdated();
  const uint32_t count = data.Header().ChangeCount();
  ASSERT_TRUE(data.WriteHeader(true));
  EXPECT_EQ(data.Header().ChangeCount(), count + 1);
  EXPECT_GE(data.LastUpdated(), before);
  EXPECT_TRUE(SameBytes(e.DiskHeader(".dat", false), data.Header().Image()));
}

TEST(TableFileHeader, WritesOnlyWhenForcedOrModifiedAndMarksTheImage) {
  TEncryptedTable e;
  TBlobFile& blob = *e.t.Blob;
  const uint32_t count = blob.Header().ChangeCount();
  const std::vector<uint8_t> disk = e.DiskHeader(".blb", true);
  EXPECT_FALSE(blob.WriteHeader(false));
  EXPECT_EQ(e.DiskHeader(".blb", true), disk);

  EXPECT_FALSE(blob.HeaderModified());
  blob.MarkHeaderChanged();
  EXPECT_TRUE(blob.HeaderModified());
  EXPECT_EQ(blob.Header().ChangeCount(), count + 1);
  ASSERT_TRUE(blob.WriteHeader(false));
  EXPECT_FALSE(blob.HeaderModified());
  std::vector<uint8_t> written = e.DiskHeader(".blb", true);
  EXPECT_EQ(GetU32(written, kHeaderChangeCount), count + 2);
  EXPECT_EQ(written[blob_header::kModifiedMark], 1);
  ASSERT_TRUE(blob.WriteHeader(true));  // forced, unmodified: the mark is cleared
  EXPECT_EQ(e.DiskHeader(".blb", true)[blob_header::kModifiedMark], 0);
}

TEST(TableFileHeader, ReloadKeepsPendingChangesUntilAnotherWriterChangesTheHeader) {
  TEncryptedTable e;
  TIndexFile& index = *e.t.Index;
  // Our own unwritten change raises the counter in memory only.
  index.MarkHeaderChanged();
  const uint32_t pending = index.Header().ChangeCount();
  EXPECT_FALSE(index.ReloadHeaderIfChanged());
  EXPECT_TRUE(index.HeaderModified());
  EXPECT_EQ(index.Header().ChangeCount(), pending);

  // Another writer stores a new counter and next page.
  std::vector<uint8_t> other = e.DiskHeader(".idx", true);
  PutU32(other, kHeaderChangeCount, 500);
  PutI32(other, index_header::kNextPageNo, 9);
  e.PutDiskHeader(".idx", other);
  EXPECT_TRUE(index.ReloadHeaderIfChanged());
  EXPECT_FALSE(index.HeaderModified());
  EXPECT_EQ(index.Header().ChangeCount(), 500u);
  EXPECT_EQ(index.Header().NextPageNo(), 9);
  // Read again, the disk counter is the new one: no further reload.
  EXPECT_FALSE(index.ReloadHeaderIfChanged());
}

}  // namespace
}  // namespace zeprim
