// Damaged earlier tables through the whole upgrade and its repair pass:
// every table either converts, and then verifies clean, or fails with an
// engine error and stays byte for byte as it was, with no temporary file
// left behind.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/core/engine_error.h"
#include "engine/upgrade/repair_test_support.h"
#include "support/byte_order.h"
#include "tests/support/legacy_table_writer.h"

namespace zeprim {
namespace {

namespace fs = std::filesystem;
using testing::LegacyField;
using testing::LegacyIndexSpec;
using testing::LegacyRecordSpec;
using testing::LegacyTableFiles;
using testing::LegacyTableSpec;
using testing::LegacyValue;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kBlock = 64;
constexpr uint32_t kBlockData = kBlock - 18;

// An integer, a string and a memo; three records whose memos take 1, 3 and
// 2 blocks of 64 bytes (blocks 1, 2-4 and 5-6), then two free blocks (7, 8).
LegacyTableSpec BaseTable(uint8_t version, const std::string& password = std::string()) {
  LegacyTableSpec spec;
  spec.Version = version;
  spec.Password = password;
  spec.BlobBlockSize = kBlock;
  spec.Fields = {LegacyField("Id", 6), LegacyField("Name", 1, 0, 12), LegacyField("Memo", 3, 22)};
  LegacyIndexSpec primary;
  primary.Fields = {1};
  primary.Unique = true;
  spec.Indexes = {primary};
  const size_t sizes[] = {10, 120, 60};
  for (int r = 0; r < 3; ++r) {
    LegacyRecordSpec rec;
    rec.Values = {LegacyValue{int64_t{r + 1}}, LegacyValue{std::string("n") + std::to_string(r)},
                  LegacyValue{Bytes(sizes[r], static_cast<uint8_t>('a' + r))}};
    spec.Records.push_back(rec);
  }
  spec.FreeBlobBlocks = 2;
  return spec;
}

class UpgradeDamage : public testing::RepairFixture {
 protected:
  UpgradeDamage() {
    fs::create_directory(temp());
    session.SetPrivateDir(temp().string());
  }
  fs::path temp() const { return dir.Path() / "private"; }

  void Put(const LegacyTableFiles& f) {
    WriteFile(".dat", f.Data);
    if (!f.Index.empty()) WriteFile(".idx", f.Index);
    if (!f.Blob.empty()) WriteFile(".blb", f.Blob);
  }

  // Upgrades the table with its log collected: the engine error's code, or
  // nothing on success.
  std::optional<uint16_t> Upgrade() {
    log.clear();
    progress.clear();
    auto c = Cursor();
    Collect(*c);
    try {
      c->UpgradeTable(true, true);
    } catch (const EZEPRIMEngineError& e) {
      message = e.what();
      return e.EngineCode;
    }
    return std::nullopt;
  }

  // The repair pass's lines between its start and completion lines.
  std::vector<std::string> RepairLines() const {
    auto opening = [](const char* text) {
      return [text](const std::string& l) { return l.rfind(text, 0) == 0; };
    };
    auto start = std::find_if(log.begin(), log.end(), opening("Repair of table t started at "));
    auto end = std::find_if(start, log.end(), opening("Repair of table t completed at "));
    if (start == log.end()) return {};
    return std::vector<std::string>(start + 1, end);
  }

  // Every name in the database folder (but its lock file) and the private
  // folder, where the temporary targets go.
  std::set<std::string> Names() const {
    std::set<std::string> out;
    for (const fs::path& folder : {dir.Path(), temp()})
      for (const auto& e : fs::directory_iterator(folder))
        if (e.path() != temp() && e.path().filename() != "zeprim.lck")
          out.insert(e.path().lexically_relative(dir.Path()).string());
    return out;
  }

  std::string message;
};

const std::set<std::string> kEarlierFiles = {"t.dat", "t.idx", "t.blb"};

// The record phase turns byte offsets into block numbers: a block size the
// BLOB file cannot have fails with 9498 before that, for every version.
TEST_F(UpgradeDamage, BlobBlockSizeOutsideItsRangeFailsBeforeAnyRecordIsConverted) {
  for (uint8_t version : {1, 4, 5}) {
    for (uint32_t size : {0u, 1u, 63u, 65537u}) {
      SCOPED_TRACE(std::to_string(version) + " " + std::to_string(size));
      LegacyTableFiles f = testing::BuildLegacyTable(BaseTable(version));
      PutU32(f.Data, 4, size);
      Put(f);
      const auto before = Digests();
      EXPECT_EQ(Upgrade(), std::optional<uint16_t>(ZEPRIM_BLOBLIMIT)) << message;
      EXPECT_EQ(Digests(), before);
      EXPECT_EQ(Names(), kEarlierFiles);
    }
  }
}

}  // namespace
}  // namespace zeprim
