// Helpers for the tests and harnesses that interrupt or starve the
// conversion: a sample database of earlier-format tables (every table
// version 0 to 5, BLOB values, deleted records, an encrypted table, a table
// without index file), snapshots of folders, dumps of converted tables and
// their comparison with the values the tables were written with.
// Header-only so that test programs and bench harnesses share it without
// putting test code into the component library. Single-threaded test use.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "components/table_inspector.h"
#include "components/typed_table_reader.h"
#include "engine/core/data_cursor.h"
#include "engine/core/data_directory.h"
#include "engine/core/data_session.h"
#include "engine/repair/table_repair.h"
#include "platform/code_page.h"
#include "tools/legacy_writer/legacy_table_writer.h"

namespace zeprim::testing {

using namespace legacy_writer;

// The password of the sample's encrypted table; a run must add it to the
// session, as a user answering the password request would.
inline constexpr const char* kSamplePassword = "kot";

struct SampleTable {
  std::string Name;
  LegacyTableSpec Spec;
};

namespace sample_detail {

inline LegacyIndexSpec Index(const std::string& name, std::vector<uint16_t> fields,
                             bool unique = false) {
  LegacyIndexSpec i;
  i.Name = name;
  i.Fields = std::move(fields);
  i.Unique = unique;
  return i;
}

inline std::vector<uint8_t> Blob(int record, int salt, int length) {
  std::vector<uint8_t> b;
  b.reserve(static_cast<size_t>(length));
  for (int k = 0; k < length; ++k) b.push_back(static_cast<uint8_t>(k * 31 + record * 7 + salt));
  return b;
}

inline std::vector<uint8_t> Memo(const std::string& text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

}  // namespace sample_detail

// One table of each earlier version with `records` records each (some of
// them deleted). BLOB values vary from empty to several blocks.
inline std::vector<SampleTable> SampleDatabase(int records) {
  using namespace sample_detail;
  std::vector<SampleTable> tables;
  constexpr int64_t kDay = 731581;
  {  // 1.00 with a BLOB field
    LegacyTableSpec t;
    t.Version = 0;
    t.Description = "Kontakty";
    t.BlobBlockSize = 256;
    t.Fields = {LegacyField("Id", 6, 29), LegacyField("Nazwisko", 1, 0, 30),
                LegacyField("Zdjecie", 3, 26), LegacyField("Aktywny", 4)};
    t.Indexes = {Index("", {1}, true), Index("Nazwisko", {2})};
    for (int i = 1; i <= records; ++i) {
      LegacyRecordSpec r;
      r.Deleted = i % 37 == 0;
      r.Values = {int64_t{i}, "Nowak " + std::to_string(i),
                  i % 4 == 0 ? LegacyValue{} : LegacyValue{Blob(i, 1, (i * 53) % 900 + 1)},
                  int64_t{i % 3 != 0}};
      t.Records.push_back(r);
    }
    tables.push_back({"kontakty", t});
  }
  {  // 1.02 without BLOBs and without an index file
    LegacyTableSpec t;
    t.Version = 1;
    t.Description = "Stany";
    t.Fields = {LegacyField("Towar", 6), LegacyField("Magazyn", 5), LegacyField("Ilosc", 7),
                LegacyField("Cena", 8, 0, 0, 2), LegacyField("Data", 2)};
    t.HasPrimaryIndex = false;
    t.WriteIndexFile = false;
    for (int i = 1; i <= records; ++i) {
      LegacyRecordSpec r;
      r.Deleted = i % 41 == 0;
      r.Values = {int64_t{i}, int64_t{i % 3 + 1}, i * 2.5, LegacyDecimalValue{i * 199, 2},
                  int64_t{kDay + i}};
      t.Records.push_back(r);
    }
    tables.push_back({"stany", t});
  }
  {  // 1.04 with memos and pictures
    LegacyTableSpec t;
    t.Version = 2;
    t.Description = "Notatki";
    t.BlobBlockSize = 512;
    t.Fields = {LegacyField("Id", 6, 29), LegacyField("Tytul", 1, 0, 40),
                LegacyField("Tresc", 3, 22), LegacyField("Zdjecie", 3, 26)};
    t.Indexes = {Index("", {1}, true), Index("Tytul", {2})};
    for (int i = 1; i <= records; ++i) {
      LegacyRecordSpec r;
      r.Deleted = i % 29 == 0;
      std::string memo;
      for (int k = 0; k < i % 12 + 1; ++k)
        memo += "Linia " + std::to_string(k) + " notatki " + std::to_string(i) + ".\r\n";
      r.Values = {int64_t{i}, "Notatka " + std::to_string(i), Memo(memo),
                  i % 3 == 0 ? LegacyValue{Blob(i, 2, 700 + i % 1500)} : LegacyValue{}};
      t.Records.push_back(r);
    }
    tables.push_back({"notatki", t});
  }
  {  // 1.08 without BLOBs
    LegacyTableSpec t;
    t.Version = 3;
    t.Description = "Towary";
    t.Fields = {LegacyField("Id", 6, 29), LegacyField("Nazwa", 1, 0, 40),
                LegacyField("Cena", 8, 0, 0, 2), LegacyField("Waga", 7)};
    t.Fields[2].BcdPlaces = 2;
    t.Indexes = {Index("", {1}, true), Index("Nazwa", {2}), Index("Cena", {3})};
    t.Indexes[1].CaseInsensitive = true;
    for (int i = 1; i <= records; ++i) {
      LegacyRecordSpec r;
      r.Deleted = i % 50 == 0;
      r.Values = {int64_t{i}, "Towar M" + std::to_string(i % 24 + 3) + "/" + std::to_string(i),
                  LegacyDecimalValue{i * 37 + 5, 2}, i * 0.125};
      t.Records.push_back(r);
    }
    tables.push_back({"towary", t});
  }
  {  // 2.00, encrypted, with a memo
    LegacyTableSpec t;
    t.Version = 4;
    t.Description = "Pensje";
    t.Password = kSamplePassword;
    t.BlobBlockSize = 256;
    t.Fields = {LegacyField("Pracownik", 6), LegacyField("Miesiac", 2),
                LegacyField("Uwagi", 3, 22)};
    t.Indexes = {Index("", {1, 2}, true)};
    for (int i = 1; i <= records; ++i) {
      LegacyRecordSpec r;
      r.Values = {
          int64_t{i}, int64_t{kDay + 31 * (i % 50)},
          i % 5 == 0 ? LegacyValue{Memo("premia " + std::string(static_cast<size_t>(i % 600), 'x'))}
                     : LegacyValue{}};
      t.Records.push_back(r);
    }
    tables.push_back({"pensje", t});
  }
  {  // 3.00 with descriptions
    LegacyTableSpec t;
    t.Version = 5;
    t.Description = "Klienci";
    t.BlobBlockSize = 1024;
    t.Fields = {LegacyField("Id", 6, 29), LegacyField("Nazwa", 1, 0, 60),
                LegacyField("Opis", 3, 22), LegacyField("Limit", 18)};
    t.Indexes = {Index("", {1}, true), Index("Nazwa", {2})};
    for (int i = 1; i <= records; ++i) {
      LegacyRecordSpec r;
      r.Deleted = i % 33 == 0;
      std::string opis =
          "Klient " + std::to_string(i) + std::string(static_cast<size_t>(i % 2500), '.');
      r.Values = {int64_t{i}, "Firma " + std::to_string(i), Memo(opis), int64_t{100000LL * i}};
      t.Records.push_back(r);
    }
    tables.push_back({"klienci", t});
  }
  return tables;
}

inline void WriteSample(const std::vector<SampleTable>& tables, const std::string& folder) {
  std::filesystem::create_directories(folder);
  for (const SampleTable& t : tables) WriteLegacyTable(t.Spec, folder, t.Name);
}

inline std::string ReadBytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every regular file of a folder (not its subfolders) with its content.
inline std::map<std::string, std::string> FolderSnapshot(const std::filesystem::path& folder) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto& e : std::filesystem::directory_iterator(folder, ec))
    if (e.is_regular_file()) out[e.path().filename().string()] = ReadBytes(e.path());
  return out;
}

// A converted table as text: one line per live record, record number and
// every field (texts, or the bytes of BLOB and byte fields).
using TableDump = std::vector<std::string>;

inline TableDump DumpAsText(const std::string& folder, const std::string& table) {
  TableDump out;
  TTypedTableReader reader(folder, table, TPasswordSource{{kSamplePassword}});
  while (reader.Next()) {
    const TTypedRecord& r = reader.Record();
    std::string line = std::to_string(r.RecordNo);
    for (const TTypedValue& v : r.Values) {
      line += '|';
      if (v.IsNull())
        line += "<null>";
      else if (v.Kind == TValueKind::kText || v.Kind == TValueKind::kBytes)
        line += "=" + std::string(v.Bytes);
      else
        line += "=" + ShownValue(v);
    }
    out.push_back(line);
  }
  return out;
}

// Verification of a current table (nothing is written): "" when it finds
// nothing wrong, else its log lines. Catches incomplete indexes, which the
// record dump cannot show.
inline std::string VerifyTable(const std::string& folder, const std::string& table) {
  TDataSession session("ConversionCheck");
  session.AddPassword(kSamplePassword);
  TDataDirectory* db = session.OpenDataDir("check", folder, false);
  TDataCursor cursor(db);
  cursor.SetTableName(table);
  cursor.Exclusive = true;
  std::string log;
  cursor.SetLogCallback(
      [&log](void*, const std::string& line) {
        log += line + "\n";
        return true;
      },
      nullptr);
  return RunTableRepair(cursor, {.VerifyOnly = true, .LogWanted = true}) ? "" : log;
}

// Compares a converted table with the values it was written with: the live
// records by number, their string fields and their BLOB values byte for
// byte. Returns "" when they agree, else the first difference.
inline std::string CompareWithSpec(const std::string& folder, const SampleTable& table) {
  TPasswordSource passwords{{kSamplePassword}};
  std::set<uint32_t> seen;
  std::string problem;
  TTypedTableReader reader(folder, table.Name, passwords);
  // The texts as stored: the sample tables' texts are in code page 1250.
  auto stored = [&reader](const TTypedValue& v) {
    return Utf8ToCodePage(reader.CodePage(), std::string(v.Bytes), false);
  };
  while (problem.empty() && reader.Next()) {
    const TTypedRecord& r = reader.Record();
    const std::string where = table.Name + " record " + std::to_string(r.RecordNo);
    if (r.RecordNo < 1 || r.RecordNo > table.Spec.Records.size()) {
      problem = where + ": no such record";
      break;
    }
    const LegacyRecordSpec& spec = table.Spec.Records[r.RecordNo - 1];
    if (spec.Deleted) {
      problem = where + ": deleted record is live";
      break;
    }
    seen.insert(r.RecordNo);
    for (size_t f = 0; f < table.Spec.Fields.size() && problem.empty(); ++f) {
      const LegacyFieldSpec& field = table.Spec.Fields[f];
      const LegacyValue& value = spec.Values[f];
      const std::string what = where + " field " + field.Name;
      const TTypedValue& got = r.Values[f];
      if (field.Type == 3) {
        const auto* bytes = std::get_if<std::vector<uint8_t>>(&value);
        std::optional<std::string> want;
        if (bytes != nullptr && !bytes->empty()) want = std::string(bytes->begin(), bytes->end());
        std::optional<std::string> have;
        if (!got.IsNull() && !got.Bytes.empty())
          have = got.Kind == TValueKind::kText ? stored(got) : std::string(got.Bytes);
        if (have != want) problem = what + ": BLOB value differs";
      } else if (field.Type == 1) {
        const auto* text = std::get_if<std::string>(&value);
        if (text == nullptr || got.Kind != TValueKind::kText || stored(got) != *text)
          problem = what + ": text differs";
      }
    }
  }
  if (!problem.empty()) return problem;
  for (size_t i = 0; i < table.Spec.Records.size(); ++i) {
    if (!table.Spec.Records[i].Deleted && !seen.count(static_cast<uint32_t>(i + 1)))
      return table.Name + " record " + std::to_string(i + 1) + ": missing";
  }
  return "";
}

}  // namespace zeprim::testing
