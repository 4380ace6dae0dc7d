/*
 * Builds the data, index and BLOB files of an earlier-format table in memory from a
 * LegacyTableSpec, and WriteLegacyTable saves them to disk. BuildLegacyTable lays out the record
 * images first, because they fix the record size, the deleted-record chain, the highest
 * autoincrement and the BLOB blocks that the data and BLOB headers then store. BuildIndexFile then
 * works from the same spec. Versions 0 to 2 use the family A definition layouts and later versions
 * use family B. Scrambling comes last for each finished run of bytes, so every length and offset
 * is first written in plain form.
 */
#include "tools/legacy_writer/legacy_table_writer.h"

#include <algorithm>
#include <fstream>
#include <stdexcept>

#include "support/byte_order.h"
#include "support/field_types.h"

namespace zeprim::legacy_writer {

namespace {

using Bytes = std::vector<uint8_t>;

// Family A (versions 0 to 2) uses 265-byte field definitions, 76-byte index definitions and a
// 2560-byte index header; family B uses 768, 120 and 4096 bytes.
bool FamilyA(uint8_t version) { return version <= 2; }

// Short string: length byte then the characters, cut to room - 1.
void PutShort(Bytes& b, size_t offset, size_t room, const std::string& text) {
  // The count is also capped at 255 so it fits the length byte. For example, room 31 and a
  // 40-character name store 30 and then 30 characters. Bytes after the text are left as they were,
  // so the buffer must already be zeroed.
  const size_t n = std::min(text.size(), std::min<size_t>(room - 1, 255));
  b[offset] = static_cast<uint8_t>(n);
  std::copy(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(n), b.begin() + offset + 1);
}

// Adapts the unsigned lengths used in this file to the signed length that LegacyScramble takes.
void Scramble(uint8_t* p, uint32_t length, TLegacySeedPair seeds) {
  LegacyScramble(p, static_cast<int32_t>(length), seeds);
}

uint32_t ValueWidth(const LegacyFieldSpec& f) { return FieldValueWidth(f.Type, f.SubType, f.Size); }

bool IsAutoInc(const LegacyFieldSpec& f) {
  return f.Type == kFieldTypeInteger && f.SubType == kSubTypeAutoInc;
}

// Bytes of the field at its offset in an earlier record.
uint32_t EarlierWidth(uint8_t version, const LegacyFieldSpec& f) {
  // Unlike ValueWidth this depends on the version; BuildLegacyTable adds it up to get the field
  // offsets and the record size.
  return FieldRecordWidth(version, f.Type, f.SubType, f.Size);
}

// Used when the index spec leaves KeyLength at 0. Each field adds its key width plus one, and
// decimals use kDecimalKeyWidth. The pseudo field 65535 adds 5, and a non-unique index adds 4.
// Example: the unique index {65535} gives 0 + 5 = 5, the same length BuildIndexFile sets for it.
// Field numbers are 1-based, so 0 or a number past the field list makes .at throw
// std::out_of_range.
uint16_t DefaultKeyLength(const LegacyTableSpec& spec, const LegacyIndexSpec& index) {
  uint32_t length = index.Unique ? 0 : 4;
  for (uint16_t no : index.Fields) {
    if (no == 65535) {
      length += 5;
      continue;
    }
    const LegacyFieldSpec& f = spec.Fields.at(no - 1);
    length += (f.Type == kFieldTypeDecimal ? kDecimalKeyWidth : ValueWidth(f)) + 1;
  }
  return static_cast<uint16_t>(length);
}

uint64_t Pow10(int n) {
  uint64_t v = 1;
  while (n-- > 0) v *= 10;
  return v;
}

// 34-byte packed decimal at the field's scale: precision 32, sign and
// places, 32 digits of |value| x 10^scale.
void PutPackedDecimal(Bytes& b, size_t offset, const LegacyDecimalValue& v, uint8_t scale) {
  const bool negative = v.Unscaled < 0;
  uint64_t digits =
      negative ? ~static_cast<uint64_t>(v.Unscaled) + 1 : static_cast<uint64_t>(v.Unscaled);
  // The value is rescaled to the field's scale by multiplying or truncating. For example, Unscaled
  // 12345 with Places 3 at scale 2 becomes 12345 / 10 = 1234.
  if (scale >= v.Places)
    digits *= Pow10(scale - v.Places);
  else
    digits /= Pow10(v.Places - scale);
  b[offset] = 32;
  // The sign goes in the top bit and the scale in the low six bits, so a negative value at scale 2
  // gives 0x82.
  b[offset + 1] = static_cast<uint8_t>((negative ? 0x80 : 0) | (scale & 0x3F));
  // Digits are written from the last one backwards, two per byte, with even i in the high nibble.
  // So 1234 ends with 0x12 at offset + 16 and 0x34 at offset + 17. Nibbles are ORed in, so these
  // bytes must be zero on entry, as a fresh record image is.
  for (int i = 31; i >= 0; --i) {
    const uint8_t digit = static_cast<uint8_t>(digits % 10);
    digits /= 10;
    uint8_t& cell = b[offset + 2 + i / 2];
    cell = static_cast<uint8_t>(i % 2 == 0 ? (cell | (digit << 4)) : (cell | digit));
  }
}

// Holds BLOB blocks unscrambled and in file order. Block numbers start at 1, so block n is
// blocks[n - 1].
struct BlobBuilder {
  uint8_t version;
  uint32_t blockSize;
  std::vector<Bytes> blocks;  // plain images

  // Each block keeps an 18-byte header: previous and next references, bytes used, BLOB identifier
  // and total length. A 512-byte block therefore carries 494 value bytes.
  uint32_t Capacity() const { return blockSize - 18; }
  // Up to version 4 a block is referred to by its byte offset, 512 + (n - 1) x blockSize, so block
  // 3 of 512-byte blocks is 1536. Version 5 uses the block number. Block 0 means none.
  int32_t Reference(uint32_t blockNo) const {
    if (blockNo == 0) return 0;
    if (version <= 4) return static_cast<int32_t>(512 + (blockNo - 1) * blockSize);
    return static_cast<int32_t>(blockNo);
  }
  // Appends the value's chain; returns its first block number.
  uint32_t Add(const Bytes& value, uint32_t blobID) {
    // With 494-byte capacity, a 1000-byte value needs (1000 + 493) / 494 = 3 blocks, carrying 494,
    // 494 and 12 bytes. An empty value adds no blocks.
    const uint32_t count = static_cast<uint32_t>((value.size() + Capacity() - 1) / Capacity());
    const uint32_t first = static_cast<uint32_t>(blocks.size()) + 1;
    for (uint32_t k = 0; k < count; ++k) {
      Bytes block(blockSize, 0);
      const uint32_t no = first + k;
      const size_t start = static_cast<size_t>(k) * Capacity();
      const size_t used = std::min<size_t>(Capacity(), value.size() - start);
      // The first block has no previous block and the last has no next. The total length appears
      // only in the first block, and the identifier only from version 4 on.
      PutI32(block, 0, Reference(k == 0 ? 0 : no - 1));
      PutI32(block, 4, Reference(k + 1 == count ? 0 : no + 1));
      PutU16(block, 8, static_cast<uint16_t>(used));
      PutU32(block, 10, version >= 4 ? blobID : 0);
      PutU32(block, 14, k == 0 ? static_cast<uint32_t>(value.size()) : 0);
      std::copy(value.begin() + static_cast<std::ptrdiff_t>(start),
                value.begin() + static_cast<std::ptrdiff_t>(start + used), block.begin() + 18);
      blocks.push_back(std::move(block));
    }
    return first;
  }
};

// Number, name, description and the four type bytes sit at the same offsets in both families.
// Family B shifts the record offset and everything after it by two bytes to make room for byte 89,
// and lets the default text run to the end of the 768-byte slot.
void PutFieldDefinition(Bytes& b, size_t at, uint8_t version, uint16_t number,
                        const LegacyFieldSpec& f, uint16_t offset) {
  PutU16(std::span<uint8_t>(b), at + 0, number);
  PutShort(b, at + 2, 31, f.Name);
  PutShort(b, at + 33, 51, f.Description);
  b[at + 84] = f.Type;
  b[at + 85] = f.SubType;
  b[at + 86] = f.Size;
  b[at + 87] = f.Scale;
  if (FamilyA(version)) {
    PutU16(std::span<uint8_t>(b), at + 88, offset);
    b[at + 90] = f.Required;
    PutShort(b, at + 92, 51, f.MinText);
    PutShort(b, at + 143, 51, f.MaxText);
    PutShort(b, at + 194, 71, f.DefaultText);
  } else {
    b[at + 89] = f.BcdPlaces.value_or(f.Scale);
    PutU16(std::span<uint8_t>(b), at + 90, offset);
    b[at + 92] = f.Required;
    if (version >= 4) b[at + 93] = f.CharCase;
    PutShort(b, at + 94, 51, f.MinText);
    PutShort(b, at + 145, 51, f.MaxText);
    PutShort(b, at + 196, 768 - 196, f.DefaultText);
  }
}

// Family A stores only the low eight bits of the key length; family B stores two bytes and adds
// the compression byte. At most 16 field numbers are written, at 36 or 54, and the count byte
// records how many.
void PutIndexDefinition(Bytes& b, size_t at, bool familyA, const LegacyIndexSpec& index,
                        uint16_t keyLength) {
  std::span<uint8_t> s(b);
  PutShort(b, at, 31, index.Name);
  const size_t fields = std::min<size_t>(index.Fields.size(), 16);
  if (familyA) {
    b[at + 31] = static_cast<uint8_t>(keyLength);
    b[at + 32] = index.Descending;
    b[at + 33] = index.CaseInsensitive;
    b[at + 34] = index.Unique;
    b[at + 35] = static_cast<uint8_t>(fields);
    for (size_t i = 0; i < fields; ++i) PutU16(s, at + 36 + 2 * i, index.Fields[i]);
  } else {
    PutU16(s, at + 31, keyLength);
    b[at + 33] = index.Descending;
    b[at + 34] = index.CaseInsensitive;
    b[at + 35] = index.Unique;
    b[at + 36] = index.Compression;
    b[at + 37] = static_cast<uint8_t>(fields);
    for (size_t i = 0; i < fields; ++i) PutU16(s, at + 54 + 2 * i, index.Fields[i]);
  }
}

// The settings stream cut into 4083-byte page data areas: an item that
// would end past the area starts on the next page.
std::vector<Bytes> SettingsPageData(const LegacyTextIndexSpec& text) {
  constexpr size_t kArea = 4096 - 13;
  std::vector<Bytes> pages(1);
  // A stop word is two items, its length and its text, so they can land on different pages.
  // Example: with 4080 bytes on a page, a 4-byte length makes 4084 > 4083 and opens a new page.
  auto item = [&](const uint8_t* p, size_t n) {
    if (pages.back().size() + n > kArea) pages.emplace_back();
    pages.back().insert(pages.back().end(), p, p + n);
  };
  auto u32 = [&](uint32_t v) {
    uint8_t tmp[4];
    PutU32(std::span<uint8_t>(tmp), 0, v);
    item(tmp, 4);
  };
  u32(static_cast<uint32_t>(text.StopWords.size()));
  for (const std::string& w : text.StopWords) {
    u32(static_cast<uint32_t>(w.size()));
    item(reinterpret_cast<const uint8_t*>(w.data()), w.size());
  }
  u32(32);
  item(text.SpaceChars.data(), 32);
  u32(32);
  item(text.IncludeChars.data(), 32);
  return pages;
}

Bytes BuildIndexFile(const LegacyTableSpec& spec, bool encrypted) {
  const bool familyA = FamilyA(spec.Version);
  const size_t headerSize = familyA ? 2560 : 4096;
  const size_t defSize = familyA ? 76 : 120;
  Bytes file(headerSize, 0);
  std::span<uint8_t> s(file);
  PutU32(s, 0, spec.ChangeCount);
  file[8] = spec.Version;

  std::vector<LegacyIndexSpec> defs;
  // Without a primary index, slot 0 gets the unique index on the record-identifier pseudo field,
  // and every given index becomes secondary.
  if (!spec.HasPrimaryIndex) {
    LegacyIndexSpec rid;
    rid.Fields = {65535};
    rid.Unique = true;
    rid.KeyLength = 5;
    defs.push_back(rid);
  }
  defs.insert(defs.end(), spec.Indexes.begin(), spec.Indexes.end());
  if (defs.empty()) throw std::invalid_argument("a table with a primary index needs Indexes[0]");
  // Byte 13 counts the definitions after slot 0.
  file[13] = static_cast<uint8_t>(defs.size() - 1);
  for (size_t j = 0; j < defs.size(); ++j) {
    // An index's own KeyLength takes precedence over the computed default.
    const uint16_t key = defs[j].KeyLength ? defs[j].KeyLength : DefaultKeyLength(spec, defs[j]);
    PutIndexDefinition(file, 14 + j * defSize, familyA, defs[j], key);
  }
  if (!familyA && !spec.HasPrimaryIndex) file[3978] = 1;

  std::vector<std::pair<uint32_t, Bytes>> pages;
  if (spec.Version == 5 && spec.TextIndex) {
    const LegacyTextIndexSpec& text = *spec.TextIndex;
    file[3891] = static_cast<uint8_t>(text.Fields.size());
    for (size_t i = 0; i < text.Fields.size() && i < 16; ++i)
      PutU16(s, 3908 + 2 * i, text.Fields[i]);
    if (text.Settings) {
      const std::vector<Bytes> data = SettingsPageData(text);
      std::vector<uint32_t> numbers = text.Pages;
      // Missing page numbers continue from the last one given. Pages {5} with three data pages
      // gives 5, 6, 7; an empty list gives 1, 2, 3.
      while (numbers.size() < data.size())
        numbers.push_back(numbers.empty() ? 1 : numbers.back() + 1);
      // Header byte 3950 holds the first settings page. Each page has type byte 4, the next page
      // number at 7 (0 on the last page) and its data from byte 13.
      PutU32(s, 3950, numbers[0]);
      for (size_t k = 0; k < data.size(); ++k) {
        Bytes page(4096, 0);
        page[0] = 4;
        PutU32(std::span<uint8_t>(page), 7, k + 1 < data.size() ? numbers[k + 1] : 0);
        std::copy(data[k].begin(), data[k].end(), page.begin() + 13);
        pages.emplace_back(numbers[k], std::move(page));
      }
    }
  }
  // The header is scrambled over its full size before the pages are placed.
  if (encrypted) Scramble(file.data(), static_cast<uint32_t>(headerSize), spec.DataSeeds);
  for (auto& [number, page] : pages) {
    if (encrypted) Scramble(page.data(), 4096, spec.DataSeeds);
    // Page n starts at byte n x 4096, so page 1 follows the 4096-byte family B header. Skipped
    // pages stay zero and unscrambled.
    const size_t at = static_cast<size_t>(number) * 4096;
    if (file.size() < at + 4096) file.resize(at + 4096, 0);
    std::copy(page.begin(), page.end(), file.begin() + static_cast<std::ptrdiff_t>(at));
  }
  return file;
}

// Truncates any existing file. A failed open or write throws std::runtime_error naming the path.
void WriteFile(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

}  // namespace

// The last decimal digit holds Places and the sign applies to the whole number. Example: Unscaled
// -1234 with Places 2 gives -(1234 x 10 + 2) = -12342.
int64_t LegacyDecimalCode(const LegacyDecimalValue& value) {
  const int64_t magnitude = value.Unscaled < 0 ? -value.Unscaled : value.Unscaled;
  const int64_t coded = magnitude * 10 + value.Places;
  return value.Unscaled < 0 ? -coded : coded;
}

LegacyTableFiles BuildLegacyTable(const LegacyTableSpec& spec) {
  // Checked before anything is built.
  if (spec.Version > 5) throw std::invalid_argument("earlier table versions are 0 to 5");
  const uint8_t v = spec.Version;
  const bool encrypted = !spec.Password.empty();
  const size_t defSize = FamilyA(v) ? 265 : 768;
  LegacyTableFiles out;

  // Record layout: the 9-byte record header, then the fields in order.
  uint32_t offset = 9;
  // The BLOB file is built only when this count is nonzero; header byte 25 stores it.
  uint16_t blobFields = 0;
  for (const LegacyFieldSpec& f : spec.Fields) {
    out.FieldOffsets.push_back(static_cast<uint16_t>(offset));
    offset += EarlierWidth(v, f);
    if (f.Type == 3) ++blobFields;
  }
  out.RecordSize = static_cast<uint16_t>(offset);

  // Records, their BLOB values and the deleted-record chain.
  BlobBuilder blobs{v, spec.BlobBlockSize, {}};
  uint32_t blobID = 0;
  uint32_t firstFree = 0;
  int64_t lastAutoInc = 0;
  std::vector<Bytes> records;
  for (size_t r = 0; r < spec.Records.size(); ++r) {
    const LegacyRecordSpec& rec = spec.Records[r];
    Bytes image(out.RecordSize, 0);
    std::span<uint8_t> s(image);
    // Deleted records are chained newest first, using 1-based record numbers. If records 37 and 74
    // are deleted, the header points to 74, record 74 to 37, and record 37 to 0.
    if (rec.Deleted) {
      image[0] = 1;
      PutU32(s, 1, firstFree);
      firstFree = static_cast<uint32_t>(r + 1);
    }
    // A RecordID of 0 is replaced by the record's 1-based position.
    PutI32(s, 5, rec.RecordID ? rec.RecordID : static_cast<int32_t>(r + 1));
    std::vector<uint32_t> firstBlocks(spec.Fields.size(), 0), ids(spec.Fields.size(), 0);
    for (size_t i = 0; i < spec.Fields.size(); ++i) {
      const LegacyFieldSpec& f = spec.Fields[i];
      const size_t at = out.FieldOffsets[i];
      // Fields past the end of the record's Values are treated as NULL.
      const LegacyValue& value = i < rec.Values.size() ? rec.Values[i] : LegacyValue{};
      // Autoincrement values sit at the field offset itself with no flag byte. A NULL or
      // non-integer value is written as 0.
      if (IsAutoInc(f)) {
        const int64_t n = std::holds_alternative<int64_t>(value) ? std::get<int64_t>(value) : 0;
        PutI32(s, at, static_cast<int32_t>(n));
        lastAutoInc = std::max(lastAutoInc, n);
        continue;
      }
      // A NULL value leaves the field's bytes zero, including its flag byte.
      if (std::holds_alternative<std::monostate>(value)) continue;
      if (f.Type == 3) {
        const Bytes& data = std::get<Bytes>(value);
        // Only live records with non-empty values use blocks and BLOB identifiers, so deleted
        // records take up neither.
        if (data.empty() || rec.Deleted) continue;  // a deleted record's value was freed
        ++blobID;
        const uint32_t first = blobs.Add(data, blobID);
        firstBlocks[i] = first;
        ids[i] = v >= 4 ? blobID : 0;
        // Layout: flag byte, block reference at +1, and the identifier at +5 from version 4 on.
        image[at] = 1;
        PutI32(s, at + 1, blobs.Reference(first));
        if (v >= 4) PutU32(s, at + 5, blobID);
        continue;
      }
      if (f.Type == 1) {
        const std::string& text = std::get<std::string>(value);
        // Strings are cut to one byte less than the value width; an empty result stays NULL.
        const size_t n = std::min<size_t>(text.size(), ValueWidth(f) - 1);
        if (n == 0) continue;
        image[at] = 1;
        std::copy(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(n),
                  image.begin() + at + 1);
        continue;
      }
      // Every other value sets the flag byte and is written from at + 1. If the value's
      // alternative does not match the field type, std::get throws std::bad_variant_access.
      image[at] = 1;
      switch (f.Type) {
        case 2:
        case 6:
        case 10:
          PutI32(s, at + 1, static_cast<int32_t>(std::get<int64_t>(value)));
          break;
        case 4:
        case 5:
        case 12:
          PutU16(s, at + 1, static_cast<uint16_t>(std::get<int64_t>(value)));
          break;
        case 7:
        case 11:
          PutDouble(s, at + 1, std::get<double>(value));
          break;
        case 18:
          PutI64(s, at + 1, std::get<int64_t>(value));
          break;
        case 8:
          // Before version 5 a decimal is stored as the 8-byte decimal code; version 5 packs it at
          // the field's own scale.
          if (v <= 4)
            PutI64(s, at + 1, LegacyDecimalCode(std::get<LegacyDecimalValue>(value)));
          else
            PutPackedDecimal(image, at + 1, std::get<LegacyDecimalValue>(value), f.Scale);
          break;
        default: {
          // Other types copy raw bytes, at most the value width; a shorter value leaves the rest
          // of the field zero.
          const Bytes& data = std::get<Bytes>(value);
          std::copy(data.begin(), data.begin() + std::min<size_t>(data.size(), ValueWidth(f)),
                    image.begin() + at + 1);
        }
      }
    }
    out.BlobFirstBlocks.push_back(firstBlocks);
    out.BlobIDs.push_back(ids);
    records.push_back(std::move(image));
  }

  // Free BLOB blocks after the values, chained from the last one appended.
  for (uint32_t k = 0; k < spec.FreeBlobBlocks; ++k) {
    Bytes block(spec.BlobBlockSize, 0);
    PutI32(block, 4, blobs.Reference(out.FirstFreeBlobBlock));
    blobs.blocks.push_back(std::move(block));
    out.FirstFreeBlobBlock = static_cast<uint32_t>(blobs.blocks.size());
  }
  out.BlobBlockCount = static_cast<uint32_t>(blobs.blocks.size());
  out.LastBlobID = blobID;

  // Data file: header, field definitions, records.
  Bytes& data = out.Data;
  data.assign(127 + defSize * spec.Fields.size(), 0);
  std::span<uint8_t> h(data);
  PutU32(h, 0, spec.ChangeCount);
  PutU32(h, 4, spec.BlobBlockSize);
  data[8] = v;
  PutU32(h, 9, firstFree);
  // Next record number: the record count plus one, counting deleted records too.
  PutU32(h, 13, static_cast<uint32_t>(spec.Records.size() + 1));
  PutU32(h, 17, static_cast<uint32_t>(lastAutoInc));
  PutU16(h, 21, out.RecordSize);
  PutU16(h, 23, static_cast<uint16_t>(spec.Fields.size()));
  PutU16(h, 25, blobFields);
  PutDouble(h, 27, spec.LastUpdated);
  PutShort(data, 35, 51, spec.Description);
  data[86] = encrypted ? 1 : 0;
  // Both length bytes are written before scrambling. Only the characters after them (at 36 and 88)
  // are scrambled, with the header seeds.
  if (encrypted) {
    PutShort(data, 87, 16, spec.Password);
    Scramble(&data[36], data[35], spec.HeaderSeeds);
    Scramble(&data[88], data[87], spec.HeaderSeeds);
  }
  PutU16(h, 103, spec.LanguageID);
  PutU16(h, 105, spec.SortID);
  PutU16(h, 107, spec.UserMajorVersion);
  PutU16(h, 109, spec.UserMinorVersion);
  if (v >= 4) PutU32(h, 112, blobID);

  for (size_t i = 0; i < spec.Fields.size(); ++i)
    PutFieldDefinition(data, 127 + i * defSize, v, static_cast<uint16_t>(i + 1), spec.Fields[i],
                       out.FieldOffsets[i]);
  // The field definitions are scrambled as one run after all are written, with the data seeds.
  if (encrypted) {
    uint32_t length = static_cast<uint32_t>(defSize * spec.Fields.size());
    if (v < 4) length %= 65536;  // those releases kept the run length in 16 bits
    Scramble(&data[127], length, spec.DataSeeds);
  }
  for (Bytes& record : records) {
    // Each record is scrambled on its own over the record size.
    if (encrypted) Scramble(record.data(), out.RecordSize, spec.DataSeeds);
    data.insert(data.end(), record.begin(), record.end());
  }

  if (spec.WriteIndexFile) out.Index = BuildIndexFile(spec, encrypted);

  if (blobFields > 0) {
    Bytes& blob = out.Blob;
    blob.assign(512, 0);
    std::span<uint8_t> b(blob);
    PutU32(b, 0, spec.ChangeCount);
    blob[8] = v;
    // Byte 9 holds the head of the free chain. Byte 13 holds the reference just past the last
    // block: 512 + count x block size up to version 4, or count + 1 in version 5.
    PutI32(b, 9, blobs.Reference(out.FirstFreeBlobBlock));
    const uint32_t count = out.BlobBlockCount;
    PutI32(b, 13,
           v <= 4 ? static_cast<int32_t>(512 + count * spec.BlobBlockSize)
                  : static_cast<int32_t>(count + 1));
    if (encrypted) Scramble(blob.data(), 512, spec.DataSeeds);
    for (Bytes& block : blobs.blocks) {
      if (encrypted) {
        // Block header and contents are scrambled as two separate runs.
        Scramble(block.data(), 18, spec.DataSeeds);
        Scramble(block.data() + 18, spec.BlobBlockSize - 18, spec.DataSeeds);
      }
      blob.insert(blob.end(), block.begin(), block.end());
    }
  }
  return out;
}

LegacyTableFiles WriteLegacyTable(const LegacyTableSpec& spec, const std::string& folder,
                                  const std::string& name) {
  // The whole table is built before any file is opened, so a build that throws writes nothing.
  LegacyTableFiles files = BuildLegacyTable(spec);
  const std::string base = folder + "/" + name;
  WriteFile(base + ".dat", files.Data);
  // .idx is written only when WriteIndexFile is set, and .blb only when the table has a BLOB
  // field.
  if (!files.Index.empty()) WriteFile(base + ".idx", files.Index);
  if (!files.Blob.empty()) WriteFile(base + ".blb", files.Blob);
  return files;
}

}  // namespace zeprim::legacy_writer
