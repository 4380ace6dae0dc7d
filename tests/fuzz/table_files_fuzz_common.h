// Shared pieces of the fuzz targets of the current table files: an owner
// standing in for the shared table, in-memory table files built from the
// engine's own writers as a base, and the two input forms (a raw file, or
// byte patches applied to the valid base file, which reaches deep into
// well-formed structures). Single-threaded fuzz runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/base/data_engine.h"
#include "engine/base/file_registry.h"
#include "engine/storage/blob_buffer_list.h"
#include "engine/storage/blob_file.h"
#include "engine/storage/buffered_file_owner.h"
#include "engine/storage/data_file.h"
#include "engine/storage/engine_file.h"
#include "engine/storage/index_file.h"
#include "support/data_password.h"

namespace zeprim::fuzzing {

using Bytes = std::vector<uint8_t>;

// Owner that never reports a transaction, a forced flush or a stale refresh. Written latches once
// SetWritten is called, and Encrypted depends only on whether password is set.
class TFuzzTable : public TBufferedFileOwner {
 public:
  std::string OwnerTableName() const override { return "fz"; }
  std::string OwnerDatabaseName() const override { return "Memory"; }
  bool InTransaction() const override { return false; }
  bool Written() const override { return written; }
  void SetWritten() override { written = true; }
  bool Encrypted() const override { return password != nullptr; }
  void EncryptBuffer(std::span<uint8_t> b) override { password->EncryptBuffer(b.data(), b.size()); }
  void DecryptBuffer(std::span<uint8_t> b) override { password->DecryptBuffer(b.data(), b.size()); }
  bool ForceBufferFlush() const override { return false; }
  bool StrictChangeDetection() const override { return false; }
  bool RefreshIfStale(TBufferCursor*) override { return false; }

  bool written = false;
  // Not owned; TFuzzFiles points it at the FuzzPassword object or leaves it null.
  TDataPassword* password = nullptr;
};

// Built on first call and never deleted. The same object encrypts the base images and checks them
// in UnlockPassword, so the encrypted base opens again.
inline TDataPassword& FuzzPassword() {
  static TDataPassword* p = [] {
    auto* q = new TDataPassword();
    q->SetPassword("fuzz");
    return q;
  }();
  return *p;
}

// All three files share the stem "fuzz/t", so WriteMemFile replaces exactly the file that the next
// TFuzzFiles opens.
inline std::string MemName(const char* ext) { return std::string("fuzz/t") + ext; }

// Create comes before the write, so empty bytes still leave an existing, empty file.
inline void WriteMemFile(const char* ext, const Bytes& bytes) {
  TEngineFile f(GetEngine().Files());
  f.InMemory = true;
  f.FileName = MemName(ext);
  f.Create();
  if (!bytes.empty()) {
    f.Seek(0, 0);
    f.Write(bytes.data(), static_cast<int64_t>(bytes.size()));
  }
  f.Close();
}

// The buffer is sized from GetSize, and the read is skipped for an empty file.
inline Bytes ReadMemFile(const char* ext) {
  TEngineFile f(GetEngine().Files());
  f.InMemory = true;
  f.FileName = MemName(ext);
  f.Open();
  Bytes bytes(static_cast<size_t>(f.GetSize()));
  f.Seek(0, 0);
  if (!bytes.empty()) f.Read(bytes.data(), static_cast<int64_t>(bytes.size()), false);
  f.Close();
  return bytes;
}

// The three files of the fuzzed table as objects over the in-memory files.
struct TFuzzFiles {
  explicit TFuzzFiles(bool encrypted) {
    // The password is set before the files are built because each file is handed &table.
    table.password = encrypted ? &FuzzPassword() : nullptr;
    TFileRegistry& registry = GetEngine().Files();
    data = std::make_unique<TDataFile>(registry, &table);
    data->InMemory = true;
    data->FileName = MemName(".dat");
    // Opening succeeds only when the stored check value matches FuzzPassword's.
    data->UnlockPassword = [](const std::array<uint8_t, 16>& check) {
      return FuzzPassword().MatchesCheckValue(check.data());
    };
    // Index and BLOB file both take *data, so data is created first.
    index = std::make_unique<TIndexFile>(registry, &table, *data);
    index->InMemory = true;
    index->FileName = MemName(".idx");
    blob = std::make_unique<TBlobFile>(registry, &table, *data);
    blob->InMemory = true;
    blob->FileName = MemName(".blb");
  }
  // Closes the BLOB and index files before the data file they depend on, and only active files,
  // since a fuzz body may throw before opening them.
  ~TFuzzFiles() {
    for (TBufferedFile* f :
         {static_cast<TBufferedFile*>(blob.get()), static_cast<TBufferedFile*>(index.get()),
          static_cast<TBufferedFile*>(data.get())}) {
      if (f->Active) f->Close();
    }
  }
  void Flush() {
    // The BLOB file is passed only when it was opened; the data and index files are always passed.
    FlushTableFiles(table, data.get(), index.get(), blob->Active ? blob.get() : nullptr);
  }

  TFuzzTable table;
  std::unique_ptr<TDataFile> data;
  std::unique_ptr<TIndexFile> index;
  std::unique_ptr<TBlobFile> blob;
};

inline TFieldDefinition FuzzField(const char* name, uint8_t type, uint8_t sub = 0,
                                  uint16_t size = 0, uint8_t compression = 0) {
  TFieldDefinition d;
  d.Name = name;
  d.DataType = type;
  d.SubType = sub;
  d.Size = size;
  d.Compression = compression;
  return d;
}

// The base table: five records (two deleted), BLOB values of one and
// several blocks (one field compressed), a primary and three secondary
// indexes with a leaf page of each compression, and a text-index
// settings chain. Returns the three file images.
struct TBaseImages {
  Bytes Data, Index, Blob;
};

// The files live in an inner scope so they are closed before their images are read back.
inline TBaseImages BuildBase(bool encrypted) {
  TBaseImages out;
  {
    TFuzzFiles f(encrypted);
    f.data->Create();
    f.data->SetFieldDescriptors({FuzzField("Id", 6, 29), FuzzField("Name", 1, 0, 12),
                                 FuzzField("Amount", 8), FuzzField("Memo", 3, 22),
                                 FuzzField("Pic", 3, 0, 0, 6), FuzzField("When", 11)});
    std::array<uint8_t, 16> check{};
    // The check value comes from FuzzPassword only in the encrypted case.
    if (encrypted) check = FuzzPassword().MakeCheckValue();
    f.data->SetTableProperties(0, 1, 0, 64, 1024, "fuzz", check, encrypted, 0);
    f.data->InitCache();
    f.index->Create();
    f.index->InitCache();
    f.blob->Create();
    f.blob->InitCache();
    TBlobBufferList values(*f.data, f.blob.get(), nullptr);
    for (int r = 1; r <= 5; ++r) {
      Bytes image(f.data->RecordSize(), 0);
      const TFieldDescriptor* name = f.data->FieldByNumber(2);
      // A nonzero first byte marks the value as present, and the text follows it.
      image[name->Offset()] = 1;
      std::memcpy(image.data() + name->Offset() + 1, "record", 6);
      for (uint16_t field : {4, 5}) {
        values.OpenBlob(field, image, kBlobModeWrite, false);
        // Field 4 gets r * 74 bytes and field 5 gets r * 111 bytes, so record 5 holds 370 and 555.
        Bytes value(static_cast<size_t>(r * 37 * (field - 2)), static_cast<uint8_t>('a' + r));
        values.WriteBlob(field, image, 0, static_cast<uint32_t>(value.size()), value.data());
      }
      f.data->InsertRecord(nullptr, image, {}, nullptr, &values);
      // Values are closed only after InsertRecord has stored them.
      values.CloseBlob(4, image);
      values.CloseBlob(5, image);
    }
    // Each record is read first because DeleteRecord takes its current image.
    for (uint32_t r : {2u, 4u}) {
      Bytes image(f.data->RecordSize());
      f.data->ReadRecord(nullptr, r, image);
      f.data->DeleteRecord(nullptr, r, image, {}, nullptr, &values);
    }
    TIndexDefinition pk;
    pk.SetUnique(true);
    pk.SetFieldCount(1);
    pk.SetFieldNumber(0, 1);
    pk.SetKeyLength(5);
    f.index->SetPrimaryIndex(pk);
    for (uint8_t comp = 1; comp <= 3; ++comp) {
      TIndexDefinition d;
      d.SetName(std::string("I") + char('0' + comp));
      d.SetCompression(comp);
      d.SetFieldCount(1);
      d.SetFieldNumber(0, 2);
      d.SetKeyLength(13 + 1 + 4);
      f.index->AddSecondaryIndex(d);
    }
    // One root leaf of six entries is made for each of the four slots.
    for (uint8_t slot = 0; slot <= 3; ++slot) {
      TPage* p = f.index->AllocatePage(nullptr, slot);
      p->Head.Type = ptRootLeaf;
      p->SetEntryCount(6);
      for (size_t e = 1; e <= 6; ++e) {
        uint8_t* entry = p->Entry(e);
        entry[0] = 1;
        std::memcpy(entry + 1, "keyword", 7);
        // The last key byte is e * 3 and the byte after the key is e, so entry 2 gets 6 and 2.
        entry[p->Format().KeyLength - 1] = static_cast<uint8_t>(e * 3);
        entry[p->Format().KeyLength] = static_cast<uint8_t>(e);
      }
      f.index->SetRootPage(slot, static_cast<int32_t>(p->BufferNo));
      f.index->ReleaseBuffer(p);
    }
    TTextIndexSettings s = TTextIndexSettings::Defaults();
    // 120 extra stop words lengthen the settings that are written.
    for (int i = 0; i < 120; ++i) s.StopWords.push_back("W" + std::to_string(i));
    f.index->WriteTextIndexSettings(nullptr, s);
    f.Flush();
  }
  out.Data = ReadMemFile(".dat");
  out.Index = ReadMemFile(".idx");
  out.Blob = ReadMemFile(".blb");
  return out;
}

// Both images are built on the first call and then reused by every later input.
inline const TBaseImages& Base(bool encrypted) {
  static const TBaseImages plain = BuildBase(false);
  static const TBaseImages ciphered = BuildBase(true);
  return encrypted ? ciphered : plain;
}

// Input forms. Byte 0: bit 0 encrypted base, bit 1 raw file (else patches).
// Patches: 3 bytes each, a 16-bit offset into the base file and a byte
// that is XORed in (offsets beyond the file wrap).
inline Bytes Mutate(const Bytes& base, const uint8_t* data, size_t size, bool raw) {
  // The raw form ignores the base.
  if (raw) return Bytes(data, data + size);
  Bytes out = base;
  // An empty base is returned unchanged, which also avoids taking a modulo by zero.
  if (out.empty()) return out;
  for (size_t i = 0; i + 3 <= size; i += 3) {
    size_t offset =
        (static_cast<size_t>(data[i]) | static_cast<size_t>(data[i + 1]) << 8) % out.size();
    out[offset] ^= data[i + 2];
  }
  return out;
}

}  // namespace zeprim::fuzzing
