// Helpers of the verification and repair tests: a small current-format
// table (a string primary key, an integer with a secondary index, an
// automatic increment and a memo, with a text index over the string and
// the memo) made and read through the engine, the repair pass run with its
// log and progress collected, and raw access to the table's files for
// damaging them. Test code only; single-threaded.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "engine/core/data_cursor.h"
#include "engine/core/data_directory.h"
#include "engine/core/data_session.h"
#include "engine/core/data_table.h"
#include "engine/errors/engine_error.h"
#include "engine/repair/table_repair.h"
#include "engine/storage/blob_buffer.h"
#include "engine/storage/blob_buffer_list.h"
#include "engine/storage/blob_file.h"
#include "engine/storage/data_file.h"
#include "engine/storage/index_file.h"
#include "engine/storage/index_maintenance.h"
#include "support/byte_order.h"
#include "support/md5.h"
#include "tests/support/temp_folder.h"

namespace zeprim::testing {

struct TRow {
  std::string Name;
  int32_t Qty = 0;
  std::string Memo;
  bool operator==(const TRow&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const TRow& r) {
  return os << "{" << r.Name << ", " << r.Qty << ", memo of " << r.Memo.size() << "}";
}

// Field numbers of the test table.
constexpr uint16_t kName = 1, kQty = 2, kAuto = 3, kMemo = 4;
constexpr uint32_t kTestBlockSize = 128;
constexpr uint32_t kTestBlockData = kTestBlockSize - 18;

class RepairFixture : public ::testing::Test {
 public:
  RepairFixture() : session("S_1") { db = session.OpenDataDir("db", dir.Str(), false); }

  std::filesystem::path FilePath(const std::string& extension) const {
    return dir.Path() / (table + extension);
  }

  // Fields Name (string 20, primary key), Qty (integer, index ByQty), Auto
  // (automatic increment) and Memo; the text index covers Name and Memo.
  void MakeTable() {
    TTableCreateOptions options;
    TFieldDefinition name;
    name.Name = "Name";
    name.DataType = 1;
    name.Size = 20;
    TFieldDefinition qty;
    qty.Name = "Qty";
    qty.DataType = 6;
    TFieldDefinition autoInc;
    autoInc.Name = "Auto";
    autoInc.DataType = 6;
    autoInc.SubType = 29;
    TFieldDefinition memo;
    memo.Name = "Memo";
    memo.DataType = 3;
    memo.SubType = 22;
    options.Fields = {name, qty, autoInc, memo};
    TIndexDefinition primary;
    primary.SetFieldCount(1);
    primary.SetFieldNumber(0, kName);
    primary.SetKeyLength(22);
    options.PrimaryIndex = primary;
    TIndexDefinition byQty;
    byQty.SetName("ByQty");
    byQty.SetFieldCount(1);
    byQty.SetFieldNumber(0, kQty);
    byQty.SetKeyLength(9);
    options.SecondaryIndexes.push_back(byQty);
    options.IndexPageSize = 1024;
    options.BlobBlockSize = kTestBlockSize;
    db->CreateTable(table, options);
    auto c = Cursor();
    c->OpenCursor();
    TIndexDefinition text = TIndexDefinition::TextIndexDefinition();
    text.SetFieldCount(2);
    text.SetFieldNumber(0, kName);
    text.SetFieldNumber(1, kMemo);
    c->IndexFile().SetIndexDefinition(kTextIndexSlot, text);
    c->CloseCursor(true);
  }

  std::unique_ptr<TDataCursor> Cursor(bool exclusive = true) {
    auto c = std::make_unique<TDataCursor>(db);
    c->SetTableName(table);
    c->Exclusive = exclusive;
    return c;
  }

  void Insert(const std::vector<TRow>& rows) {
    auto c = Cursor();
    c->OpenCursor();
    TDataFile& data = c->DataFile();
    TBlobFile* blobs = c->HasBlobFile() ? &c->BlobFile() : nullptr;
    TIndexMaintenance maintenance(data, c->IndexFile(), c.get(), blobs);
    TBlobBufferList values(data, blobs, c.get());
    for (const TRow& r : rows) {
      std::vector<uint8_t> image(data.RecordSize(), 0);
      const TFieldDescriptor* n = data.FieldByNumber(kName);
      image[n->Offset()] = r.Name.empty() ? 0 : 1;
      std::copy(r.Name.begin(), r.Name.end(), image.begin() + n->Offset() + 1);
      const TFieldDescriptor* q = data.FieldByNumber(kQty);
      image[q->Offset()] = 1;
      PutI32(image, q->Offset() + 1u, r.Qty);
      if (!r.Memo.empty()) {
        values.OpenBlob(kMemo, image, kBlobModeWrite, false);
        values.WriteBlob(kMemo, image, 0, static_cast<uint32_t>(r.Memo.size()),
                         reinterpret_cast<const uint8_t*>(r.Memo.data()));
      }
      data.InsertRecord(c.get(), image, {}, &maintenance, &values);
      if (!r.Memo.empty()) values.CloseBlob(kMemo, image);
    }
    c->CloseCursor(true);
  }

  // Deletes the record of the given physical number (one without a memo).
  void Delete(uint32_t recordNo) {
    auto c = Cursor();
    c->OpenCursor();
    TDataFile& data = c->DataFile();
    TBlobFile* blobs = c->HasBlobFile() ? &c->BlobFile() : nullptr;
    TIndexMaintenance maintenance(data, c->IndexFile(), c.get(), blobs);
    TBlobBufferList values(data, blobs, c.get());
    std::vector<uint8_t> image(data.RecordSize());
    ASSERT_TRUE(data.ReadRecord(c.get(), recordNo, image));
    data.DeleteRecord(c.get(), recordNo, image, {}, &maintenance, &values);
    c->CloseCursor(true);
  }

  // The live records in physical order, read through a normal open (which
  // checks every header).
  std::vector<TRow> Rows() {
    std::vector<TRow> rows;
    auto c = Cursor();
    c->OpenCursor();
    TDataFile& data = c->DataFile();
    TBlobFile* blobs = c->HasBlobFile() ? &c->BlobFile() : nullptr;
    TBlobBufferList values(data, blobs, c.get());
    std::vector<uint8_t> image(data.RecordSize());
    for (uint32_t n = 1; n <= data.BufferCount(); ++n) {
      EXPECT_TRUE(data.ReadRecord(c.get(), n, image));
      if (image[0] == 1) continue;
      TRow r;
      const TFieldDescriptor* f = data.FieldByNumber(kName);
      if (image[f->Offset()] != 0)
        r.Name = reinterpret_cast<const char*>(image.data() + f->Offset() + 1);
      r.Qty = GetI32(image, data.FieldByNumber(kQty)->Offset() + 1u);
      if (data.FieldCount() >= kMemo && blobs != nullptr) {
        uint32_t length = values.OpenBlob(kMemo, image, kBlobModeRead, false);
        r.Memo.resize(length);
        values.ReadBlob(kMemo, image, 0, length, reinterpret_cast<uint8_t*>(r.Memo.data()));
        values.CloseBlob(kMemo, image);
      }
      rows.push_back(r);
    }
    c->CloseCursor(true);
    return rows;
  }

  // The cursor's log lines and progress reports go into log and progress.
  void Collect(TDataCursor& c) {
    c.SetLogCallback(
        [this](void*, const std::string& line) {
          log.push_back(line);
          return true;
        },
        nullptr);
    c.SetProgressCallback(
        [this](void*, const std::string& step, uint16_t percent) {
          progress.emplace_back(step, percent);
          return true;
        },
        nullptr);
  }

  // Runs the pass on a fresh exclusive cursor, collecting log and progress.
  bool Run(bool verifyOnly, bool forceRebuild = false, bool stampBlobIds = false) {
    log.clear();
    progress.clear();
    auto c = Cursor();
    Collect(*c);
    bool result = RunTableRepair(*c, {.VerifyOnly = verifyOnly,
                                      .StampBlobIds = stampBlobIds,
                                      .ProgressWanted = true,
                                      .LogWanted = true,
                                      .ForceIndexRebuild = forceRebuild});
    EXPECT_FALSE(c->IsOpen());
    EXPECT_FALSE(c->RepairMode);
    return result;
  }
  bool Verify() { return Run(true); }
  bool Repair(bool force = false) { return Run(false, force); }

  // The log without the start and end lines (which carry the time).
  std::vector<std::string> Findings() const {
    std::vector<std::string> out;
    for (const std::string& l : log) {
      if (l.find(" started at ") != std::string::npos ||
          l.find(" completed at ") != std::string::npos)
        continue;
      out.push_back(l);
    }
    return out;
  }
  bool Logged(const std::string& line) const {
    return std::find(log.begin(), log.end(), line) != log.end();
  }
  bool Reported(const std::string& step, uint16_t percent) const {
    return std::find(progress.begin(), progress.end(), std::make_pair(step, percent)) !=
           progress.end();
  }

  // Raw file access.
  std::vector<uint8_t> ReadFile(const std::string& extension) const {
    std::ifstream in(FilePath(extension), std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
  }
  void WriteFile(const std::string& extension, const std::vector<uint8_t>& bytes) const {
    std::ofstream out(FilePath(extension), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
  }
  // Digests of the three files (missing ones are absent).
  std::map<std::string, std::string> Digests() const {
    std::map<std::string, std::string> out;
    for (const char* ext : {".dat", ".idx", ".blb"}) {
      if (!std::filesystem::exists(FilePath(ext))) continue;
      std::vector<uint8_t> bytes = ReadFile(ext);
      TDigest d = DigestBuffer(bytes.data(), bytes.size());
      out[ext] = std::string(d.begin(), d.end());
    }
    return out;
  }

  // Offsets in the data file of the test table (as created).
  struct TLayout {
    uint32_t FieldCount = 0;
    uint32_t RecordSize = 0;
    std::vector<uint16_t> Offsets;  // per field number (index 0 unused)
    int64_t Record(uint32_t n) const {
      return 512 + 768 * static_cast<int64_t>(FieldCount) +
             static_cast<int64_t>(n - 1) * RecordSize;
    }
    int64_t Field(uint32_t n, uint16_t fieldNo) const { return Record(n) + Offsets.at(fieldNo); }
  };
  TLayout Layout() {
    TLayout l;
    auto c = Cursor();
    c->OpenCursor();
    TDataFile& data = c->DataFile();
    l.FieldCount = data.FieldCount();
    l.RecordSize = data.RecordSize();
    l.Offsets.push_back(0);
    for (const TFieldDescriptor& f : data.Fields()) l.Offsets.push_back(f.Offset());
    c->CloseCursor(true);
    return l;
  }
  // Patches a 32-bit value into a file.
  void Put32(const std::string& extension, int64_t offset, int32_t value) const {
    std::vector<uint8_t> bytes = ReadFile(extension);
    PutI32(bytes, static_cast<size_t>(offset), value);
    WriteFile(extension, bytes);
  }
  int32_t Get32(const std::string& extension, int64_t offset) const {
    return GetI32(ReadFile(extension), static_cast<size_t>(offset));
  }
  // BLOB block n's offset in the BLOB file.
  static int64_t Block(uint32_t n) { return 512 + static_cast<int64_t>(n - 1) * kTestBlockSize; }

  TempFolder dir;
  TDataSession session;
  TDataDirectory* db;
  std::string table = "t";
  std::vector<std::string> log;
  std::vector<std::pair<std::string, uint16_t>> progress;
};

// A memo of the given number of bytes with recognisable content.
inline std::string MemoText(size_t n, char seed = 'a') {
  std::string s(n, ' ');
  for (size_t i = 0; i < n; ++i) s[i] = (i % 7 == 6) ? ' ' : static_cast<char>(seed + i % 26 % 20);
  return s;
}

}  // namespace zeprim::testing
