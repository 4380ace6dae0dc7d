// Test fixture for the table files: a stand-in for the shared table that
// owns them (no other process, optional password) and helpers to build,
// close and reopen a table in a temporary folder. Single-threaded tests.
#pragma once

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "engine/base/data_engine.h"
#include "engine/base/file_registry.h"
#include "engine/storage/blob_file.h"
#include "engine/storage/buffered_file_owner.h"
#include "engine/storage/data_file.h"
#include "engine/storage/index_file.h"
#include "support/data_password.h"
#include "tests/support/temp_folder.h"

namespace zeprim::testing {

class TTestTable : public TBufferedFileOwner {
 public:
  std::string OwnerTableName() const override { return "t"; }
  std::string OwnerDatabaseName() const override { return "db"; }
  bool InTransaction() const override { return false; }
  bool Written() const override { return written_; }
  void SetWritten() override { written_ = true; }
  bool Encrypted() const override { return password_ != nullptr; }
  void EncryptBuffer(std::span<uint8_t> b) override {
    password_->EncryptBuffer(b.data(), b.size());
  }
  void DecryptBuffer(std::span<uint8_t> b) override {
    password_->DecryptBuffer(b.data(), b.size());
  }
  bool ForceBufferFlush() const override { return false; }
  bool StrictChangeDetection() const override { return false; }
  bool RefreshIfStale(TBufferCursor*) override {
    if (OnMiss) OnMiss();
    return false;
  }

  // Runs on every cache miss of the table's files (a test's fault seam).
  std::function<void()> OnMiss;

  // Makes the table encrypted with this password (null: plain).
  void UsePassword(TDataPassword* password) { password_ = password; }

 private:
  bool written_ = false;
  TDataPassword* password_ = nullptr;
};

// The three files of one table in a temporary folder.
struct TTableFiles {
  TempFolder Folder;
  TTestTable Table;
  std::unique_ptr<TDataFile> Data;
  std::unique_ptr<TIndexFile> Index;
  std::unique_ptr<TBlobFile> Blob;

  std::string PathOf(const char* ext) const { return Folder.Str() + "/t" + ext; }

  void MakeObjects() {
    TFileRegistry& registry = GetEngine().Files();
    Data = std::make_unique<TDataFile>(registry, &Table);
    Data->FileName = PathOf(".dat");
    Index = std::make_unique<TIndexFile>(registry, &Table, *Data);
    Index->FileName = PathOf(".idx");
    Blob = std::make_unique<TBlobFile>(registry, &Table, *Data);
    Blob->FileName = PathOf(".blb");
    Data->UnlockPassword = [this](const std::array<uint8_t, 16>& check) {
      return unlock && unlock->MatchesCheckValue(check.data());
    };
  }

  // Creates the table with these fields (and a BLOB file when it has BLOB
  // fields), writes everything and leaves the files open.
  void Create(const std::vector<TFieldDefinition>& fields, uint32_t blockSize = 512,
              TDataPassword* password = nullptr, uint32_t pageSize = 1024) {
    MakeObjects();
    Table.UsePassword(password);
    unlock = password;
    Data->Create();
    Data->SetFieldDescriptors(fields);
    std::array<uint8_t, 16> check{};
    if (password) check = password->MakeCheckValue();
    Data->SetTableProperties(0, 1, 0, blockSize, pageSize, "test table", check, password != nullptr,
                             2);
    Data->InitCache();
    Index->Create();
    Index->InitCache();
    if (Data->BlobFieldCount() > 0) {
      Blob->Create();
      Blob->InitCache();
    }
    Flush();
  }

  void Flush() {
    FlushTableFiles(Table, Data.get(), Index.get(), Blob->Active ? Blob.get() : nullptr);
  }

  void Close() {
    Flush();
    if (Blob && Blob->Active) Blob->Close();
    if (Index && Index->Active) Index->Close();
    if (Data && Data->Active) Data->Close();
  }

  // Opens the three files as the shared table does and checks the headers.
  void Reopen() {
    Close();
    MakeObjects();
    Data->Open();
    Data->CheckHeader();
    Index->Open();
    Index->CheckHeader();
    if (Data->BlobFieldCount() > 0) {
      Blob->Open();
      Blob->CheckHeader();
    }
  }

  std::vector<uint8_t> FileBytes(const char* ext) const {
    std::ifstream in(PathOf(ext), std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
  }
  void WriteFileBytes(const char* ext, const std::vector<uint8_t>& bytes) const {
    std::ofstream out(PathOf(ext), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
  }

  TDataPassword* unlock = nullptr;
};

inline TFieldDefinition Field(const char* name, uint8_t type, uint8_t subtype = 0,
                              uint16_t size = 0, uint8_t compression = 0) {
  TFieldDefinition d;
  d.Name = name;
  d.DataType = type;
  d.SubType = subtype;
  d.Size = size;
  d.Compression = compression;
  return d;
}

}  // namespace zeprim::testing
