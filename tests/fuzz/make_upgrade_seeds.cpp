// make_upgrade_seeds DIR: writes the seed corpus of upgrade_fuzz into DIR:
// for every earlier table version (0 to 5) a table with an index and a BLOB
// file, the same table encrypted (password "secret"), one without its index
// file, and one without BLOB fields, encrypted. Each seed is one input of
// the fuzz target (a flags byte, two lengths, the files); the tables come
// from the earlier-format writer.
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tools/legacy_writer/legacy_table_writer.h"

namespace {

using namespace zeprim::legacy_writer;
using Bytes = std::vector<uint8_t>;

// Builds a four-field table, with a fifth byte-valued field added when blobs is set. The index on
// the second field is compressed from version 3 up, and version 5 adds a text index. Record 3 is
// deleted.
LegacyTableSpec Table(uint8_t version, bool encrypted, bool blobs, bool index) {
  LegacyTableSpec spec;
  spec.Version = version;
  spec.BlobBlockSize = 64;
  spec.Description = "seed";
  if (encrypted) spec.Password = "secret";
  spec.WriteIndexFile = index;
  spec.Fields = {LegacyField("Id", 6, 29), LegacyField("Name", 1, 0, 10),
                 LegacyField("Amount", 8, 0, 0, 2), LegacyField("Ratio", 7)};
  // Gives the fourth field a default text.
  spec.Fields[3].DefaultText = "1.5";
  if (blobs) spec.Fields.push_back(LegacyField("Memo", 3, 22));
  LegacyIndexSpec primary;
  primary.Fields = {1};
  primary.Unique = true;
  LegacyIndexSpec byName;
  byName.Name = "ByName";
  byName.Fields = {2};
  byName.Compression = version >= 3 ? 3 : 0;
  spec.Indexes = {primary, byName};
  if (version == 5) {
    LegacyTextIndexSpec text;
    text.Fields = blobs ? std::vector<uint16_t>{2, 5} : std::vector<uint16_t>{2};
    text.Settings = true;
    text.StopWords = {"A", "THE"};
    spec.TextIndex = text;
  }
  for (int r = 1; r <= 4; ++r) {
    LegacyRecordSpec rec;
    rec.Deleted = r == 3;
    rec.Values = {LegacyValue{int64_t{r}}, LegacyValue{"name " + std::to_string(r)},
                  LegacyValue{LegacyDecimalValue{r * 105, 2}}, LegacyValue{r * 0.5}};
    // Record 2 gets an empty value. The others get r * 40 bytes of 'a' + r, so record 4 gets 160
    // bytes of 'e'.
    if (blobs)
      rec.Values.push_back(r == 2 ? LegacyValue{}
                                  : LegacyValue{Bytes(static_cast<size_t>(r * 40), 'a' + r)});
    spec.Records.push_back(rec);
  }
  if (blobs) spec.FreeBlobBlocks = 2;
  return spec;
}

// Appends little-endian, which is the byte order that upgrade_fuzz uses to read the two lengths.
void PutU32(Bytes& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Lays out one fuzz input: a flags byte, the data and index lengths, the data file, the index file
// when one was written, and then the BLOB bytes.
void WriteSeed(const std::filesystem::path& dir, const std::string& name,
               const LegacyTableSpec& spec) {
  const LegacyTableFiles files = BuildLegacyTable(spec);
  // Bit 1 follows what the writer actually produced, not the blobs argument.
  const bool hasBlobFile = !files.Blob.empty();
  Bytes seed;
  seed.push_back(static_cast<uint8_t>((spec.WriteIndexFile ? 1 : 0) | (hasBlobFile ? 2 : 0)));
  PutU32(seed, static_cast<uint32_t>(files.Data.size()));
  // A length of 0 when no index file is written makes upgrade_fuzz take every byte after the data
  // as the BLOB file.
  PutU32(seed, static_cast<uint32_t>(spec.WriteIndexFile ? files.Index.size() : 0));
  seed.insert(seed.end(), files.Data.begin(), files.Data.end());
  if (spec.WriteIndexFile) seed.insert(seed.end(), files.Index.begin(), files.Index.end());
  seed.insert(seed.end(), files.Blob.begin(), files.Blob.end());
  std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(seed.data()), static_cast<std::streamsize>(seed.size()));
  // The throw reaches main, which reports it and exits with 1.
  if (!out) throw std::runtime_error("cannot write " + (dir / name).string());
}

}  // namespace

// Exits with 2 on wrong usage and 1 on any std::exception; otherwise it writes 24 seeds, four for
// each of the six versions.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_upgrade_seeds DIR\n");
    return 2;
  }
  try {
    const std::filesystem::path dir = argv[1];
    std::filesystem::create_directories(dir);
    for (uint8_t v = 0; v <= 5; ++v) {
      // Names have the form "v3-no-index".
      const std::string p = "v" + std::to_string(v) + "-";
      WriteSeed(dir, p + "plain", Table(v, false, true, true));
      WriteSeed(dir, p + "encrypted", Table(v, true, true, true));
      WriteSeed(dir, p + "no-index", Table(v, false, true, false));
      WriteSeed(dir, p + "no-blob-encrypted", Table(v, true, false, true));
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "make_upgrade_seeds: %s\n", e.what());
    return 1;
  }
  return 0;
}
