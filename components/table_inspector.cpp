/*
 * Fills a TInspectedTable from a table's data, index and BLOB files without opening the table
 * through the engine. Inspect finds the three files by name in any letter case and records their
 * sizes. It then reads the version byte of the data file and passes the open data source to
 * InspectLegacy or InspectCurrent. Those copy the header, the field and index definitions and the
 * counters, and note a missing password as text in Problems. Exceptions raised while a header or
 * definition is read become a Problems entry instead of leaving the function, and TablesOfFolder
 * lists the names to pass in, one per data file.
 */
#include "components/table_inspector.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>

#include "engine/base/data_engine.h"
#include "engine/errors/engine_error.h"
#include "engine/storage/blob_file_layout.h"
#include "engine/storage/data_file_layout.h"
#include "engine/storage/index_file_layout.h"
#include "engine/storage/table_file_reader.h"
#include "engine/upgrade/legacy_field_definition.h"
#include "engine/upgrade/legacy_format.h"
#include "engine/upgrade/legacy_index_header.h"
#include "engine/upgrade/legacy_source.h"
#include "engine/upgrade/legacy_table_header.h"
#include "platform/code_page.h"
#include "platform/date_time.h"
#include "platform/nls.h"
#include "platform/text_convert.h"
#include "support/byte_order.h"
#include "support/data_password.h"
#include "support/field_text.h"
#include "support/field_types.h"
#include "support/file_names.h"

namespace zeprim {

namespace fs = std::filesystem;

namespace {

// Lowers each byte on its own with std::tolower, which is enough for the ".dat" extension it is
// compared with.
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The entry of folder named name + extension, without regard to letter
// case (an exact match wins); empty when there is none.
std::string FindFile(const std::string& folder, const std::string& name, const std::string& ext) {
  // An exact name is tried first, so the folder is listed only when the letter case differs, e.g.
  // "Orders.DAT" asked for as "Orders" + ".dat".
  const std::string wanted = name + ext;
  fs::path exact = fs::path(folder) / wanted;
  std::error_code ec;
  if (fs::is_regular_file(exact, ec)) return exact.string();
  // The folder search ignores letter case; the comparison keeps a "*" or "?"
  // of the name from matching as a wildcard.
  for (const std::string& entry : ListFiles(exact.string(), true)) {
    fs::path found = fs::path(folder) / entry;
    // A match must also be a regular file, so a folder named like the table is passed over.
    if (SameText(entry, wanted) && fs::is_regular_file(found, ec)) return found.string();
  }
  return std::string();
}

// An absent file (empty path) gives 0, so its size field stays zero.
uint64_t SizeOf(const std::string& path) {
  std::error_code ec;
  return path.empty() ? 0 : fs::file_size(path, ec);
}

// Copies a current table's field descriptor; TypeName is derived from type and subtype, not read
// from the file.
TInspectedField FromDescriptor(const TFieldDescriptor& d) {
  TInspectedField f;
  f.Number = d.FieldNo();
  f.Name = d.Name();
  f.Type = d.DataType();
  f.SubType = d.SubType();
  f.Size = d.DeclaredSize();
  f.Scale = d.Scale();
  f.Required = d.Required();
  f.MinValue = d.MinValue();
  f.MaxValue = d.MaxValue();
  f.DefaultValue = d.DefaultValue();
  f.TypeName = FieldTypeName(f.Type, f.SubType);
  return f;
}

// A missing password and a wrong one are told apart.
std::string NoPasswordProblem(const TPasswordSource& passwords) {
  // E.g. three candidates give "encrypted and none of the 3 passwords given fits it", while an
  // empty list gives the first text.
  return passwords.Passwords.empty()
             ? "encrypted and no password for it is at hand"
             : "encrypted and none of the " + std::to_string(passwords.Passwords.size()) +
                   " passwords given fits it";
}

// Earlier versions keep the password text in the header, so the check is a plain comparison with
// each candidate. The field and index definitions are read whether or not one matches, which
// leaves DefinitionsRead true for every legacy table whose header reads. The no-password problem
// is added only after everything else has been read.
void InspectLegacy(TInspectedTable& t, TLegacyFileSource& data, const TPasswordSource& passwords) {
  TDataEngine& engine = GetEngine();
  // Both seed pairs come from the engine; the header is read with one pair and the field and index
  // definitions with the other.
  TLegacySeedPair headerSeeds{engine.LegacyHeaderSeeds[0], engine.LegacyHeaderSeeds[1]};
  TLegacySeedPair dataSeeds{engine.LegacyDataSeeds[0], engine.LegacyDataSeeds[1]};
  LegacyTableHeader h = ReadLegacyTableHeader(data, headerSeeds);
  t.Encrypted = h.IsEncrypted();
  t.PasswordAtHand =
      !t.Encrypted || std::find(passwords.Passwords.begin(), passwords.Passwords.end(),
                                h.Password) != passwords.Passwords.end();
  t.Description = h.Description;
  t.LocaleID = h.LocaleID();
  t.RecordSize = h.RecordSize;
  // Legacy tables fill PhysicalRecords from the header's count and leave RecordCount at -1.
  t.PhysicalRecords = h.RecordCount();
  t.LastAutoInc = static_cast<int32_t>(h.LastAutoInc);
  t.LastRecordID = static_cast<int32_t>(h.LastAutoInc);
  t.LastBlobID = static_cast<int32_t>(h.LastBlobID);
  t.FieldCount = h.FieldCount;
  t.BlobFieldCount = h.BlobFieldCount;
  t.BlobBlockSize = h.BlobBlockSize;
  for (const LegacyFieldDefinition& f : ReadLegacyFieldDefinitions(data, h, dataSeeds)) {
    TInspectedField x;
    x.Number = f.FieldNo;
    x.Name = f.Name;
    x.Type = f.FieldType;
    x.SubType = f.SubType;
    x.Size = f.DeclaredSize;
    x.Scale = f.Scale;
    x.Required = f.Required != 0;
    x.MinValue = f.MinText;
    x.MaxValue = f.MaxText;
    x.DefaultValue = f.DefaultText;
    x.TypeName = FieldTypeName(x.Type, x.SubType);
    t.Fields.push_back(x);
  }
  t.DefinitionsRead = true;
  if (!t.IndexPath.empty()) {
    TLegacyFileSource index(t.IndexPath, t.Name);
    // The index header needs the table version and encryption flag of the data header, so the data
    // header must be read first.
    LegacyIndexHeader ih = ReadLegacyIndexHeader(index, h.TableVersion, t.Encrypted, dataSeeds);
    CheckLegacyIndexFields(index, ih, h.TableVersion, t.Fields.size());
    for (size_t j = 0; j < ih.Definitions.size(); ++j) {
      const LegacyIndexDefinition& d = ih.Definitions[j];
      TInspectedIndex x;
      x.Slot = static_cast<uint8_t>(j);
      x.Name = d.Name;
      x.Unique = d.Unique != 0;
      x.Descending = d.Descending != 0;
      x.CaseInsensitive = d.CaseInsensitive != 0;
      x.Compression = d.Compression;
      x.KeyLength = d.KeyLength;
      // Only the first FieldCount field numbers of a definition are taken.
      x.Fields.assign(d.FieldNumbers.begin(), d.FieldNumbers.begin() + d.FieldCount);
      t.Indexes.push_back(x);
    }
  }
  if (!t.PasswordAtHand) t.Problems.push_back(NoPasswordProblem(passwords));
}

// Without a matching password the function stops after the header counters: DefinitionsRead stays
// false and Fields and Indexes stay empty. When keep is given it receives the matched password
// (null for an unencrypted table) and owns it from then on; on the early return it is left
// untouched.
void InspectCurrent(TInspectedTable& t, TLegacyFileSource& data, const TPasswordSource& passwords,
                    std::unique_ptr<TDataPassword>* keep) {
  TTableFileReader reader(data);
  const TDataHeader& h = reader.Header();
  t.Encrypted = h.Encrypted();
  t.Description = h.Description();
  t.LocaleID = h.LocaleID();
  t.RecordSize = h.RecordSize();
  t.RecordCount = h.RecordCount();
  t.LastRecordID = h.LastRecordID();
  t.LastAutoInc = h.LastAutoInc();
  t.LastBlobID = h.LastBlobID();
  t.FieldCount = h.FieldCount();
  t.BlobFieldCount = h.BlobFieldCount();
  t.BlobBlockSize = h.BlobBlockSize();
  t.IndexPageSize = h.IndexPageSize();
  t.PhysicalRecords = reader.PhysicalRecords();
  std::unique_ptr<TDataPassword> password;
  if (t.Encrypted) {
    password = MatchHeaderPassword(h, passwords.Passwords);
    t.PasswordAtHand = password != nullptr;
    if (!password) {
      t.Problems.push_back(NoPasswordProblem(passwords));
      return;
    }
  } else {
    t.PasswordAtHand = true;
  }
  // Null for an unencrypted table; the same password object is used again when the index head is
  // read below.
  reader.SetPassword(password.get());
  for (const TFieldDescriptor& d : reader.ReadFieldDescriptors())
    t.Fields.push_back(FromDescriptor(d));
  t.DefinitionsRead = true;
  if (!t.IndexPath.empty()) {
    TLegacyFileSource index(t.IndexPath, t.Name);
    const TIndexFileHead head = ReadIndexFileHead(index, password.get());
    const TIndexHeader& ih = head.Header;
    // Slots 0 through SecondaryIndexCount() are taken (with 2 secondary indexes: 0, 1 and 2), plus
    // the text index slot only when its definition has a key; every other slot is skipped.
    for (size_t j = 0; j < kIndexSlots; ++j) {
      if (j > ih.SecondaryIndexCount() && j != kTextIndexSlot) continue;
      const TIndexDefinition& d = head.Slots[j];
      if (j == kTextIndexSlot && d.KeyLength() == 0) continue;
      TInspectedIndex x;
      x.Slot = static_cast<uint8_t>(j);
      x.Name = d.Name();
      x.Unique = d.Unique();
      x.Descending = d.Descending();
      x.CaseInsensitive = d.CaseInsensitive();
      x.Compression = d.Compression();
      x.KeyLength = d.KeyLength();
      x.TextIndex = d.TextIndex();
      // The field list is capped at kMaxIndexFields whatever FieldCount says.
      for (size_t k = 0; k < d.FieldCount() && k < kMaxIndexFields; ++k)
        x.Fields.push_back(d.FieldNumber(k));
      t.Indexes.push_back(x);
    }
  }
  if (keep) *keep = std::move(password);
}

// Problems are added in the order they are found, and each early return leaves the later fields at
// their defaults, e.g. Version 0 when the data file is missing.
TInspectedTable Inspect(const std::string& folder, const std::string& name,
                        const TPasswordSource& passwords, std::unique_ptr<TDataPassword>* keep) {
  TInspectedTable t;
  t.Name = name;
  t.DataPath = FindFile(folder, name, ".dat");
  t.IndexPath = FindFile(folder, name, ".idx");
  t.BlobPath = FindFile(folder, name, ".blb");
  // Sizes are taken before anything is checked, so they are filled even for a table that cannot be
  // read.
  t.DataSize = SizeOf(t.DataPath);
  t.IndexSize = SizeOf(t.IndexPath);
  t.BlobSize = SizeOf(t.BlobPath);
  if (t.DataPath.empty()) {
    t.Problems.push_back("the data file does not exist");
    return t;
  }
  TLegacyFileSource data(t.DataPath, name);
  if (!data.IsOpen()) {
    t.Problems.push_back("the data file cannot be read");
    return t;
  }
  uint8_t version = 0;
  // The version is a single byte at offset 8 of the data file; a file of fewer than 9 bytes has no
  // header.
  if (data.ReadAt(8, std::span<uint8_t>(&version, 1)) != 1) {
    t.Problems.push_back("the data file is too short to hold a table header");
    return t;
  }
  t.Version = version;
  t.Release = LegacyReleaseText(version);
  // Any std::exception from the header and definition readers ends inspection with its message as
  // the problem, so InspectTable raises none from them.
  try {
    if (IsLegacyVersion(version)) {
      InspectLegacy(t, data, passwords);
    } else if (version == kCurrentTableVersion) {
      InspectCurrent(t, data, passwords, keep);
    } else {
      t.Problems.push_back("unknown table version " + std::to_string(version));
      return t;
    }
  } catch (const std::exception& e) {
    t.Problems.push_back(e.what());
    return t;
  }
  // Reached only after a header was read, since BlobFieldCount comes from it.
  if (t.BlobFieldCount > 0 && t.BlobPath.empty())
    t.Problems.push_back("the table has BLOB fields but its BLOB file does not exist");
  return t;
}

}  // namespace

// Passes no keep pointer, so the matched password is dropped when inspection ends;
// TTypedTableReader matches it again itself.
TInspectedTable InspectTable(const std::string& folder, const std::string& name,
                             const TPasswordSource& passwords) {
  return Inspect(folder, name, passwords, nullptr);
}

// A read error ends the listing quietly with what was found so far. Every regular file of at least
// five characters ending in ".dat" in any case gives a name, e.g. "Orders.DAT" gives "Orders", and
// the names are sorted bytewise.
std::vector<std::string> TablesOfFolder(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    std::string file = it->path().filename().string();
    if (!it->is_regular_file(ec) || file.size() < 5) continue;
    if (Lower(file.substr(file.size() - 4)) == ".dat")
      names.push_back(file.substr(0, file.size() - 4));
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace zeprim
