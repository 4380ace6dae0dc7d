// Fuzzes the readers of earlier table formats. Two kinds of input, chosen by
// the first byte: raw files (the rest split into data, index and BLOB file),
// or a table built by the earlier-format writer with byte patches applied,
// which reaches deep into valid structures. Every reader must end in an
// engine error or succeed; any other exception, crash or hang is a finding.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/errors/engine_error.h"
#include "engine/upgrade/legacy_blob_file.h"
#include "engine/upgrade/legacy_field_definition.h"
#include "engine/upgrade/legacy_index_header.h"
#include "engine/upgrade/legacy_record.h"
#include "engine/upgrade/legacy_table_header.h"
#include "tools/legacy_writer/legacy_table_writer.h"

namespace {

using namespace zeprim;
using Bytes = std::vector<uint8_t>;

// Builds the table that the patched input form starts from. It has five fields, of which the last
// two take byte values, a unique primary index on field 1 and a secondary index on field 2. It
// holds four records, with the second marked deleted, and two free BLOB blocks. Only version 5
// also gets a text index with settings and stop words.
legacy_writer::LegacyTableSpec BaseSpec(uint8_t version, bool encrypted, uint32_t blockSize) {
  legacy_writer::LegacyTableSpec spec;
  spec.Version = version;
  spec.BlobBlockSize = blockSize;
  if (encrypted) spec.Password = "secret";
  spec.Description = "fuzz";
  auto field = [](const char* name, uint8_t type, uint8_t sub, uint8_t size, uint8_t scale) {
    legacy_writer::LegacyFieldSpec f;
    f.Name = name;
    f.Type = type;
    f.SubType = sub;
    f.Size = size;
    f.Scale = scale;
    return f;
  };
  spec.Fields = {field("Id", 6, 29, 0, 0), field("Name", 1, 0, 10, 0), field("Amount", 8, 0, 0, 2),
                 field("Memo", 3, 22, 0, 0), field("Pic", 3, 0, 0, 0)};
  legacy_writer::LegacyIndexSpec primary;
  primary.Fields = {1};
  primary.Unique = true;
  legacy_writer::LegacyIndexSpec byName;
  byName.Name = "ByName";
  byName.Fields = {2};
  spec.Indexes = {primary, byName};
  if (version == 5) {
    legacy_writer::LegacyTextIndexSpec text;
    text.Fields = {2, 4};
    text.Settings = true;
    text.StopWords = {"A", "THE"};
    text.Pages = {2};
    spec.TextIndex = text;
  }
  // The values grow with r. Record 3 holds 210 bytes in the fourth field and 9 in the fifth, so
  // with a block size of 64 or 100 the values span from one block to several.
  for (int r = 1; r <= 4; ++r) {
    legacy_writer::LegacyRecordSpec rec;
    rec.Deleted = r == 2;
    rec.Values = {legacy_writer::LegacyValue{int64_t{r}},
                  legacy_writer::LegacyValue{std::string("n") + std::to_string(r)},
                  legacy_writer::LegacyValue{legacy_writer::LegacyDecimalValue{r * 101, 2}},
                  legacy_writer::LegacyValue{Bytes(static_cast<size_t>(r * 70), 'm')},
                  legacy_writer::LegacyValue{Bytes(static_cast<size_t>(r * 3), 'p')}};
    spec.Records.push_back(rec);
  }
  spec.FreeBlobBlocks = 2;
  return spec;
}

// The data file's header and field definitions are read first, and an error there ends the call.
// Then come the index header and settings chain, every BLOB block, and last every value of every
// record. A damaged index or block is caught locally, so the record readers are still reached.
void ReadAll(const Bytes& dataFile, const Bytes& indexFile, const Bytes& blobFile) {
  TLegacyMemorySource data(dataFile, "fuzz");
  const LegacyTableHeader h = ReadLegacyTableHeader(data, kLegacyHeaderSeeds);
  const std::vector<LegacyFieldDefinition> fields =
      ReadLegacyFieldDefinitions(data, h, kLegacyDataSeeds);
  try {
    TLegacyMemorySource index(indexFile, "fuzz");
    const LegacyIndexHeader ih =
        ReadLegacyIndexHeader(index, h.TableVersion, h.IsEncrypted(), kLegacyDataSeeds);
    ReadLegacySettingsChain(index, ih.SettingsFirstPage, h.IsEncrypted(), kLegacyDataSeeds);
  } catch (const EZEPRIMEngineError&) {
  }
  TLegacyMemorySource blobSource(blobFile, "fuzz");
  // Version, block size and encryption come from the data file's header, so a patch to that header
  // changes how the BLOB file is cut into blocks.
  TLegacyBlobFileReader blobs(blobSource, h.TableVersion, h.BlobBlockSize, h.IsEncrypted(),
                              kLegacyDataSeeds);
  // Blocks count from 1, and each block's error is caught alone so that one bad block does not
  // stop the later ones.
  for (uint32_t b = 1; b <= blobs.BlockCount(); ++b) {
    try {
      blobs.ReadBlock(b);
    } catch (const EZEPRIMEngineError&) {
    }
  }
  TLegacyRecordReader records(data, h, kLegacyDataSeeds);
  // An error here or in any record read leaves ReadAll and reaches the caller's catch.
  records.CheckRecordArea();
  Bytes image;
  for (uint32_t r = 1; r <= records.RecordCount(); ++r) {
    records.Read(r, image);
    const LegacyRecord rec(image, fields, h.TableVersion);
    (void)rec.IsDeleted();
    (void)rec.RecordID();
    for (size_t i = 0; i < fields.size(); ++i) {
      // Values the record marks as absent are skipped; the others go to the accessor for their
      // field kind.
      if (!rec.HasValue(i)) continue;
      if (fields[i].IsBlob()) {
        try {
          // The reference's first block is mapped to a block number before the chain is read. The
          // catch keeps one broken chain from stopping the remaining fields and records.
          blobs.ReadValue(blobs.BlockNoOfReference(rec.BlobReference(i).FirstBlock));
        } catch (const EZEPRIMEngineError&) {
        }
      } else if (fields[i].IsBcd() && h.TableVersion < kLegacyVersion300) {
        int64_t money = 0;
        (void)LegacyDecimalToMoney(rec.DecimalCode(i), money);
      } else if (fields[i].IsAutoInc()) {
        (void)rec.AutoIncValue(i);
      } else {
        (void)rec.ValueBytes(i);
      }
    }
  }
}

}  // namespace

// Bit 7 of the first byte chooses between the raw form and the patched form.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = input[0];
  Bytes dataFile, indexFile, blobFile;
  if ((mode & 0x80) == 0) {
    // Raw: two 16-bit lengths, then the data, index and BLOB files.
    if (size < 5) return 0;
    size_t pos = 5;
    // The length is 16-bit little-endian and is clamped to what remains. For example, a 20-byte
    // input declaring 100 gives a 15-byte data file and empty index and BLOB files.
    const size_t dataLength = std::min<size_t>(input[1] | (input[2] << 8), size - pos);
    dataFile.assign(input + pos, input + pos + dataLength);
    pos += dataLength;
    const size_t indexLength = std::min<size_t>(input[3] | (input[4] << 8), size - pos);
    indexFile.assign(input + pos, input + pos + indexLength);
    pos += indexLength;
    // The BLOB file takes every byte left after the index.
    blobFile.assign(input + pos, input + size);
  } else {
    // Patched: a writer table, then 4-byte patches (file, 16-bit offset
    // scaled over the file, byte to XOR); a patch with file 3 truncates.
    const uint8_t version = static_cast<uint8_t>(mode % 6);
    // Version, encryption and block size all come from the same byte. For example, mode 0x9B gives
    // version 5, encrypted, with 100-byte blocks.
    const bool encrypted = (mode & 0x08) != 0;
    const uint32_t blockSize = (mode & 0x10) ? 100 : 64;
    legacy_writer::LegacyTableFiles files =
        legacy_writer::BuildLegacyTable(BaseSpec(version, encrypted, blockSize));
    dataFile = files.Data;
    indexFile = files.Index;
    blobFile = files.Blob;
    // Patches start at byte 1, and a trailing partial patch is ignored.
    for (size_t pos = 1; pos + 4 <= size; pos += 4) {
      Bytes* target[] = {&dataFile, &indexFile, &blobFile};
      const uint8_t which = input[pos] % 4;
      // A file code of 3 picks its file from the patch byte modulo 3 and then truncates instead of
      // XORing.
      Bytes& file = *target[which == 3 ? input[pos + 3] % 3 : which];
      // An empty file is skipped because there is no byte to address.
      if (file.empty()) continue;
      // The 16-bit value scales over the file, so at always stays below its size. For example,
      // 0x8000 on a 600-byte file gives 300, and a truncation always drops at least one byte.
      const size_t at =
          (static_cast<size_t>(input[pos + 1] | (input[pos + 2] << 8)) * file.size()) >> 16;
      if (which == 3)
        file.resize(at);
      else
        file[at] ^= input[pos + 3];
    }
  }
  // Any exception other than an engine error leaves the target, and the fuzzer reports it.
  try {
    ReadAll(dataFile, indexFile, blobFile);
  } catch (const EZEPRIMEngineError&) {
    // Damaged input ends in an engine error: expected.
  }
  return 0;
}
