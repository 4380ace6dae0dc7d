// The tool's data commands run as processes: dump in the forms other
// programs read, the export into SQLite read back with the SQLite library,
// and the comparison of an earlier-format table with its converted copy.

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "platform/code_page.h"
#include "tests/support/temp_folder.h"
#include "tools/legacy_writer/legacy_table_writer.h"
#include "tools/tool_test_support.h"

namespace zeprim {
namespace {

namespace fs = std::filesystem;
using legacy_writer::LegacyDecimalValue;
using legacy_writer::LegacyField;
using legacy_writer::LegacyIndexSpec;
using legacy_writer::LegacyRecordSpec;
using legacy_writer::LegacyTableSpec;
using legacy_writer::LegacyValue;
using legacy_writer::WriteLegacyTable;
using testing::Quote;
using testing::TempFolder;
using testing::ToolResult;
using testing::Zeprim;
using Json = nlohmann::ordered_json;

// Set as the LanguageID of every table Typed builds; the texts and field names stored beside it
// are in code page 1250.
constexpr uint16_t kPolish = 0x0415;

// Turns a UTF-8 literal into code page 1250 bytes, so the legacy files hold what a real table of
// this language would. The dump is then expected to give back the UTF-8 text.
std::string Cp1250(const std::string& utf8) { return Utf8ToCodePage(1250, utf8); }
// Copies a string's bytes unchanged, for memo values the legacy writer takes as raw bytes.
std::vector<uint8_t> Bytes(const std::string& s) {
  return std::vector<uint8_t>(s.begin(), s.end());
}

// Polish texts in code page 1250, every kind of value, a null memo in
// record 2, a deleted record 4, a field named like the reserved pseudo field.
LegacyTableSpec Typed(uint8_t version) {
  LegacyTableSpec t;
  t.Version = version;
  t.LanguageID = kPolish;
  // The names pass through Cp1250 on the next line, so names with Polish letters such as Dzień and
  // Mało reach the file in the table's code page.
  t.Fields = {
      LegacyField("Nazwa", 1, 0, 30), LegacyField("Dzień", 2),  LegacyField("Ile", 6),
      LegacyField("Mało", 5),         LegacyField("Waga", 7),   LegacyField("Cena", 8, 0, 0, 2),
      LegacyField("Jest", 4),         LegacyField("Godz", 10),  LegacyField("Opis", 3, 22),
      LegacyField("Obraz", 3, 26),    LegacyField("Kiedy", 11), LegacyField("recordid", 6)};
  for (auto& f : t.Fields) f.Name = Cp1250(f.Name);
  // Index field numbers count from 1. The export test expects {3} to become an index on Ile, {1}
  // one on Nazwa, and {5, 4} one on Waga, then Mało.
  LegacyIndexSpec primary;
  primary.Fields = {3};
  primary.Unique = true;
  LegacyIndexSpec byName;
  byName.Name = "ByName";
  byName.Fields = {1};
  byName.CaseInsensitive = true;
  LegacyIndexSpec byWeight;
  byWeight.Name = "ByWeight";
  byWeight.Fields = {5, 4};
  byWeight.Descending = true;
  t.Indexes = {primary, byName, byWeight};
  // Record i takes names[i - 1]. The third name holds a comma and quotes to exercise CSV quoting,
  // and the fourth belongs to the deleted record.
  const char* names[] = {"Zażółć gęślą jaźń", "Łódź", "Gdańsk, \"port\"", "usunięty", "ŹRÓDŁO"};
  for (int i = 1; i <= 5; ++i) {
    LegacyRecordSpec r;
    r.Deleted = i == 4;
    // Every value derives from i. For record 1: Dzień 730001 dumps as 1999-09-04, Ile is 1000,
    // Mało is -1, Waga is 1.5, and Cena 1051 at scale 2 is 10.51. Jest 1 is true, Kiedy is day
    // 730001 plus 3723005 ms (1999-09-04 01:02:03.005), and recordid is 101. Record 2 has a null
    // Opis, and only record 3 has an Obraz BLOB.
    r.Values = {
        Cp1250(names[i - 1]),
        int64_t{730000 + i},
        int64_t{i * 1000},
        int64_t{-i},
        1.5 * i,
        LegacyDecimalValue{i * 1050 + 1, 2},
        int64_t{i % 2},
        int64_t{61000 + 5 * i},  // 00:01:01.005 for record 1
        i == 2 ? LegacyValue{}
               : LegacyValue{Bytes(Cp1250("Notatka ") + std::to_string(i) + Cp1250(" – ósma"))},
        i == 3 ? LegacyValue{std::vector<uint8_t>{0, 1, 2, 255, '\n', ','}} : LegacyValue{},
        730001.0 * 86400000.0 + 3723004.0 + i,
        int64_t{100 + i}};
    t.Records.push_back(r);
  }
  return t;
}

// Splits on '\n' only, so CSV lines, which end in "\r\n", keep their trailing '\r'. The CSV
// expectations below include it.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// A converted table "t" of Typed(5) in dir/baza.
std::string ConvertedTyped(const TempFolder& dir) {
  std::string baza = (dir.Path() / "baza").string();
  fs::create_directories(baza);
  // Version 5 is written, then converted by the tool's upgrade command. Because this uses EXPECT
  // rather than ASSERT, a failed upgrade lets the calling test go on and fail on its own checks.
  WriteLegacyTable(Typed(5), baza, "t");
  ToolResult up = Zeprim("upgrade " + baza + "/t");
  EXPECT_EQ(up.Status, 0) << up.Err;
  return baza;
}

TEST(ZeprimDump, JsonLinesAreTyped) {
  TempFolder dir;
  std::string baza = ConvertedTyped(dir);
  // JSON output is one object per live record, one per line, keyed by field name.
  ToolResult r = Zeprim("dump --format json " + baza + "/t");
  ASSERT_EQ(r.Status, 0) << r.Err;
  std::vector<std::string> lines = Lines(r.Out);
  ASSERT_EQ(lines.size(), 4u) << r.Out;  // record 4 is deleted
  Json first = Json::parse(lines[0]);
  EXPECT_EQ(first["Nazwa"], "Zażółć gęślą jaźń");
  EXPECT_EQ(first["Dzień"], "1999-09-04");
  EXPECT_TRUE(first["Ile"].is_number_integer());
  EXPECT_EQ(first["Ile"], 1000);
  EXPECT_EQ(first["Mało"], -1);
  EXPECT_TRUE(first["Waga"].is_number_float());
  EXPECT_EQ(first["Waga"], 1.5);
  EXPECT_TRUE(first["Jest"].is_boolean());
  EXPECT_EQ(first["Jest"], true);
  EXPECT_EQ(first["Godz"], "00:01:01.005");
  EXPECT_EQ(first["Opis"], "Notatka 1 – ósma");
  EXPECT_TRUE(first["Obraz"].is_null());
  EXPECT_EQ(first["Kiedy"], "1999-09-04 01:02:03.005");
  // The field named recordid comes out renamed as _recordid and keeps its value, 100 + 1.
  EXPECT_EQ(first["_recordid"], 101);
  // Decimals are written with their exact digits.
  EXPECT_NE(lines[0].find("\"Cena\":10.51,"), std::string::npos) << lines[0];
  Json second = Json::parse(lines[1]);
  // Record 2 was given a null memo, so its Opis is null. Its Jest is 2 % 2 = 0, hence false.
  EXPECT_TRUE(second["Opis"].is_null());
  EXPECT_EQ(second["Jest"], false);
  Json third = Json::parse(lines[2]);
  EXPECT_EQ(third["Nazwa"], "Gdańsk, \"port\"");
  EXPECT_EQ(third["Obraz"], "AAEC/wos");  // base64 of 00 01 02 FF 0A 2C
}

TEST(ZeprimDump, CsvForSpreadsheets) {
  TempFolder dir;
  std::string baza = ConvertedTyped(dir);
  ToolResult r =
      Zeprim("dump --bom --separator ';' --columns nazwa,Godz,Opis,Cena --limit 3 " + baza + "/t");
  ASSERT_EQ(r.Status, 0) << r.Err;
  // Only the third name is quoted, because it contains quote characters, and those are doubled
  // inside the quotes. Record 2's null Opis is an empty cell, and its Godz of 61010 ms reads
  // 00:01:01.010.
  EXPECT_EQ(r.Out,
            "\xEF\xBB\xBFNazwa;Godz;Opis;Cena\r\n"
            "Zażółć gęślą jaźń;00:01:01.005;Notatka 1 – ósma;10.51\r\n"
            "Łódź;00:01:01.010;;21.01\r\n"
            "\"Gdańsk, \"\"port\"\"\";00:01:01.015;Notatka 3 – ósma;31.51\r\n");
  ToolResult none = Zeprim("dump --limit 0 " + baza + "/t");
  EXPECT_EQ(none.Status, 0);
  EXPECT_EQ(Lines(none.Out).size(), 1u) << none.Out;  // the header only

  // Binary BLOBs to files, byte for byte.
  fs::create_directories(dir.Path() / "blobs");
  // With --blobs, a BLOB value in the JSON becomes the path of a file in that folder that holds
  // the bytes.
  ToolResult files =
      Zeprim("dump --format json --columns Obraz --blobs " + dir.Str() + "/blobs " + baza + "/t");
  ASSERT_EQ(files.Status, 0) << files.Err;
  // Line index 2 is record 3, the only record with an Obraz value.
  Json third = Json::parse(Lines(files.Out)[2]);
  EXPECT_EQ(testing::ReadFileText(third["Obraz"].get<std::string>()),
            std::string("\x00\x01\x02\xFF\n,", 6));
}

TEST(ZeprimDump, BadOptionsNameTheOptionAndWriteNothing) {
  TempFolder dir;
  std::string baza = ConvertedTyped(dir);
  // Each case gives the arguments, a piece of the expected error, and the exit status; bad options
  // all exit 2.
  struct Case {
    std::string args, says;
    int status;
  } cases[] = {
      {"--columns Nazwa,Nope", "--columns: t has no field 'Nope'", 2},
      {"--separator '\"'", "--separator", 2},
      {"--separator ';;'", "--separator", 2},
      {"--limit -1", "--limit: a whole number from 0 up, not '-1'", 2},
      {"--limit 2x", "--limit: a whole number from 0 up", 2},
      {"--blobs " + dir.Str() + "/none", "--blobs", 2},
  };
  for (const Case& c : cases) {
    ToolResult r = Zeprim("dump " + c.args + " " + baza + "/t");
    EXPECT_EQ(r.Status, c.status) << c.args << "\n" << r.Err;
    EXPECT_NE(r.Err.find(c.says), std::string::npos) << c.args << "\n" << r.Err;
    // A bad option must leave standard output empty, not only fail.
    EXPECT_TRUE(r.Out.empty()) << c.args;
  }
  // An earlier-format table.
  WriteLegacyTable(Typed(1), baza, "stara");
  // Typed(1) was written unconverted beside the converted table. Dump refuses it with exit 1, not
  // 2, and the message names its version and points to the convert command.
  ToolResult old = Zeprim("dump " + baza + "/stara");
  EXPECT_EQ(old.Status, 1);
  EXPECT_NE(old.Err.find("stara: version 1.02: run `zeprim convert` first"), std::string::npos)
      << old.Err;
}

// A converted table whose first record holds three values no reading can
// give (a BCD digit of 15, a TIME past midnight, a BOOLEAN of 2), written
// into the files after the conversion as damage would; the second record
// is sound. Each damaged value follows a text field holding a marker.
std::string DamagedTable(const TempFolder& dir) {
  const std::string baza = dir.Str() + "/baza";
  fs::create_directories(baza);
  LegacyTableSpec t;
  // Record 1 uses upper-case markers and record 2 lower-case ones, so the searches in after find
  // only record 1's bytes.
  t.HasPrimaryIndex = false;
  t.Version = 5;
  t.Fields = {
      LegacyField("Id", 6),       LegacyField("M1", 1, 0, 4), LegacyField("Cena", 8, 0, 0, 2),
      LegacyField("M2", 1, 0, 4), LegacyField("Godz", 10),    LegacyField("M3", 1, 0, 4),
      LegacyField("Jest", 4)};
  for (int i = 1; i <= 2; ++i) {
    LegacyRecordSpec r;
    // Both records get the same sound values: Cena 1234 at scale 2, Godz 1000 ms and Jest 1.
    // Damage is applied to record 1 later.
    r.Values = {int64_t{i},
                std::string(i == 1 ? "BCDX" : "bcdx"),
                LegacyDecimalValue{1234, 2},
                std::string(i == 1 ? "TIMX" : "timx"),
                int64_t{1000},
                std::string(i == 1 ? "BOOX" : "boox"),
                int64_t{1}};
    t.Records.push_back(r);
  }
  WriteLegacyTable(t, baza, "t");
  EXPECT_EQ(Zeprim("upgrade " + baza + "/t").Status, 0);
  // An undamaged earlier-format copy goes to dir/old for the compare step. Written apart from the
  // converted folder, it stays unconverted.
  fs::create_directories(dir.Path() / "old");
  WriteLegacyTable(t, dir.Str() + "/old", "t");
  std::string data = testing::ReadFileText(baza + "/t.dat");
  // Looks for the marker followed by a zero byte and skips past that zero and the next field's
  // one-byte flag. The result is the offset where the damaged field's value starts.
  auto after = [&](const std::string& marker) {
    size_t at = data.find(marker + std::string(1, '\0'));
    EXPECT_NE(at, std::string::npos) << marker;
    return at + marker.size() + 1 + 1;  // the zero, then the next field's flag
  };
  data[after("BCDX") + 2] = '\xFF';  // a digit of 15
  const size_t time = after("TIMX");
  data.replace(time, 4, std::string("\x00\x5C\x26\x05", 4));  // 86400000
  data[after("BOOX")] = 2;
  // Only t.dat is rewritten, in binary mode, so the damaged bytes reach the file unchanged.
  std::ofstream(baza + "/t.dat", std::ios::binary) << data;
  return baza;
}

TEST(ZeprimDump, ValuesThatCannotBeReadAreNullWithAWarning) {
  TempFolder dir;
  const std::string baza = DamagedTable(dir);
  // Both text formats must report the same three warnings and exit 1, while still writing every
  // record.
  for (const std::string format : {"csv", "json"}) {
    SCOPED_TRACE(format);
    ToolResult r = Zeprim("dump --format " + format + " " + baza + "/t");
    EXPECT_EQ(r.Status, 1) << r.Err;
    for (const char* warning : {"t: record 1 field 'Cena': an invalid BCD value; written as null",
                                "t: record 1 field 'Godz': a TIME out of range; written as null",
                                "t: record 1 field 'Jest': a BOOLEAN other than 0 or 1; written "
                                "as null"})
      EXPECT_NE(r.Err.find(warning), std::string::npos) << r.Err;
    std::vector<std::string> lines = Lines(r.Out);
    if (format == "csv") {
      ASSERT_EQ(lines.size(), 3u) << r.Out;
      // Unreadable values are empty cells. Record 2 shows what sound values give: 12.34,
      // 00:00:01.000 and TRUE.
      EXPECT_EQ(lines[1], "1,BCDX,,TIMX,,BOOX,\r");
      EXPECT_EQ(lines[2], "2,bcdx,12.34,timx,00:00:01.000,boox,TRUE\r");
    } else {
      ASSERT_EQ(lines.size(), 2u) << r.Out;
      Json first = Json::parse(lines[0]);
      EXPECT_TRUE(first["Cena"].is_null());
      EXPECT_TRUE(first["Godz"].is_null());
      EXPECT_TRUE(first["Jest"].is_null());
      // The marker field just before the damaged BOOLEAN is read normally, so the damage stays
      // within the one value.
      EXPECT_EQ(first["M3"], "BOOX");
    }
  }
  // The export writes NULL, says so, and still writes the database.
  const std::string out = dir.Str() + "/out.db";
  ToolResult exported = Zeprim("export --sqlite " + out + " " + baza + "/t");
  EXPECT_EQ(exported.Status, 1) << exported.Err;
  EXPECT_NE(exported.Err.find("t: record 1 field 'Godz': a TIME out of range; exported as NULL"),
            std::string::npos)
      << exported.Err;
  // Exit status 1 here does not mean the database was left out.
  ASSERT_TRUE(fs::exists(out));
  // compare counts each as a difference.
  ToolResult compared = Zeprim("compare " + dir.Str() + "/old/t " + baza + "/t");
  EXPECT_EQ(compared.Status, 1) << compared.Out << compared.Err;
  EXPECT_NE(compared.Out.find("t: record 1 field 'Cena': 12.34 became unreadable (an invalid BCD "
                              "value)"),
            std::string::npos)
      << compared.Out;
  EXPECT_NE(compared.Out.find("2 records compared, 3 differences"), std::string::npos)
      << compared.Out;
}

// ---- export ---------------------------------------------------------------

struct Db {
  // The handle is opened read-only, so reading the export cannot change it; the destructor closes
  // it.
  sqlite3* Handle = nullptr;
  explicit Db(const std::string& path) {
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &Handle, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  }
  ~Db() { sqlite3_close(Handle); }
  // Rows of a query, every value as JSON (integers, reals, texts; BLOBs as
  // byte strings in "bytes:" texts; NULL as null).
  std::vector<std::vector<Json>> Rows(const std::string& sql) {
    std::vector<std::vector<Json>> out;
    sqlite3_stmt* s = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(Handle, sql.c_str(), -1, &s, nullptr), SQLITE_OK)
        << sql << ": " << sqlite3_errmsg(Handle);
    // If preparing failed, s stays null, the loop is skipped and no rows are returned.
    // sqlite3_finalize accepts a null statement.
    while (s && sqlite3_step(s) == SQLITE_ROW) {
      std::vector<Json> row;
      for (int c = 0; c < sqlite3_column_count(s); ++c) {
        switch (sqlite3_column_type(s, c)) {
          case SQLITE_INTEGER:
            row.push_back(sqlite3_column_int64(s, c));
            break;
          case SQLITE_FLOAT:
            row.push_back(sqlite3_column_double(s, c));
            break;
          case SQLITE_TEXT:
            row.push_back(std::string(reinterpret_cast<const char*>(sqlite3_column_text(s, c))));
            break;
          case SQLITE_BLOB:
            // BLOBs get a "bytes:" prefix so they can be told apart from texts with the same
            // bytes. The length comes from sqlite3_column_bytes, so zero bytes are kept.
            row.push_back("bytes:" +
                          std::string(static_cast<const char*>(sqlite3_column_blob(s, c)),
                                      sqlite3_column_bytes(s, c)));
            break;
          default:
            row.push_back(nullptr);
            break;
        }
      }
      out.push_back(row);
    }
    sqlite3_finalize(s);
    return out;
  }
  Json One(const std::string& sql) {
    auto rows = Rows(sql);
    // Returns the first column of the first row, or JSON null when the query gave no row. A failed
    // query therefore compares unequal to any expected number or text.
    return rows.empty() || rows[0].empty() ? Json() : rows[0][0];
  }
};

// --with-id puts the record identifier first, as the column the SQLite
// export keys its table by, so that a dump joins the export.
TEST(ZeprimDump, WithIdJoinsTheExport) {
  TempFolder dir;
  std::string baza = ConvertedTyped(dir);
  // CSV is the default format. The 5 lines are the header and the 4 live records.
  ToolResult csv = Zeprim("dump --with-id --columns Ile,Nazwa " + baza + "/t");
  ASSERT_EQ(csv.Status, 0) << csv.Err;
  std::vector<std::string> rows = Lines(csv.Out);
  ASSERT_EQ(rows.size(), 5u) << csv.Out;
  EXPECT_EQ(rows[0], "RecordID,Ile,Nazwa\r");
  ToolResult json = Zeprim("dump --with-id --format json " + baza + "/t");
  ASSERT_EQ(json.Status, 0) << json.Err;
  const std::string out = dir.Str() + "/out.db";
  ASSERT_EQ(Zeprim("export --sqlite " + out + " " + baza + "/t").Status, 0);
  Db db(out);
  std::vector<std::string> lines = Lines(json.Out);
  ASSERT_EQ(lines.size(), 4u) << json.Out;
  for (size_t k = 0; k < lines.size(); ++k) {
    Json row = Json::parse(lines[k]);
    // ordered_json keeps the key order of the line, so begin() is the first column written.
    ASSERT_EQ(row.begin().key(), "RecordID") << lines[k];
    const int64_t id = row["RecordID"];
    // Row k + 1 of the CSV (after the header) must start with the same identifier, and the SQLite
    // row with that RecordID must hold the same Ile. This joins all three outputs.
    EXPECT_EQ(rows[k + 1].substr(0, rows[k + 1].find(',')), std::to_string(id));
    EXPECT_EQ(db.One("SELECT Ile FROM t WHERE RecordID = " + std::to_string(id)), row["Ile"]);
  }
}

TEST(ZeprimExport, EveryValueReadsBackFromSqlite) {
  TempFolder dir;
  std::string baza = ConvertedTyped(dir);
  LegacyTableSpec other = Typed(3);
  // Only two records are kept from this version 3 table, so the two exported tables can be told
  // apart by count.
  other.Records.resize(2);
  WriteLegacyTable(other, baza, "drugi");
  ASSERT_EQ(Zeprim("upgrade " + baza + "/drugi").Status, 0);
  std::string out = dir.Str() + "/out.db";
  // Given the folder, the export takes every table in it.
  ToolResult r = Zeprim("export --sqlite " + out + " " + baza);
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_NE(r.Err.find("exported t: 4 records"), std::string::npos) << r.Err;

  Db db(out);
  EXPECT_EQ(db.One("PRAGMA integrity_check"), "ok");
  EXPECT_EQ(db.One("SELECT count(*) FROM t"), 4);
  EXPECT_EQ(db.One("SELECT count(*) FROM drugi"), 2);
  // Sums as the table's values give them: 1000+2000+3000+5000, and the
  // decimals 10.51+21.01+31.51+52.51 without a lost digit.
  EXPECT_EQ(db.One("SELECT sum(Ile) FROM t"), 11000);
  EXPECT_EQ(db.One("SELECT sum(\"Mało\") FROM t"), -11);
  EXPECT_EQ(db.One("SELECT printf('%.2f', sum(Cena)) FROM t"), "115.54");
  // Cena is stored as text so its digits survive. sum() converts the texts, and printf rounds the
  // total to two decimals, 115.54.
  EXPECT_EQ(db.One("SELECT typeof(Cena) FROM t LIMIT 1"), "text");

  // Value by value against the typed dump, with the record identifier.
  ToolResult dump = Zeprim("dump --format json " + baza + "/t");
  std::vector<std::string> lines = Lines(dump.Out);
  auto rows = db.Rows("SELECT * FROM t ORDER BY RecordID");
  ASSERT_EQ(rows.size(), lines.size());
  // Record 4 is deleted, so the identifiers skip it. This dump has no --with-id, so dump fields
  // line up with SQLite columns from index 1 on.
  const std::vector<int64_t> ids = {1, 2, 3, 5};
  for (size_t i = 0; i < rows.size(); ++i) {
    Json d = Json::parse(lines[i]);
    EXPECT_EQ(rows[i][0], ids[i]);
    size_t c = 1;
    for (auto& [name, value] : d.items()) {
      Json got = rows[i][c++];
      // Jest's true or false is exported as 1 or 0, and Cena's text must equal the JSON number as
      // nlohmann serializes it. Record 3's Obraz must equal the prefixed bytes, and every other
      // field must match the dump exactly.
      if (name == "Jest")
        EXPECT_EQ(got, value.get<bool>() ? 1 : 0);
      else if (name == "Cena")
        EXPECT_EQ(got, Json::parse(lines[i]).at("Cena").dump()) << i;
      else if (name == "Obraz" && !value.is_null())
        EXPECT_EQ(got, "bytes:" + std::string("\x00\x01\x02\xFF\n,", 6));
      else
        EXPECT_EQ(got, value) << "record " << i << " field " << name;
    }
  }

  // The indexes: unique primary, case-insensitive, descending.
  auto sql = [&](const std::string& index) {
    return db.One("SELECT sql FROM sqlite_master WHERE type='index' AND name='" + index + "'");
  };
  // Index names join the table name and the index name, and the unnamed primary becomes t_primary.
  // Field 3 of the spec is Ile.
  EXPECT_EQ(sql("t_primary"), "CREATE UNIQUE INDEX \"t_primary\" ON \"t\" (\"Ile\")");
  EXPECT_EQ(sql("t_ByName"), "CREATE INDEX \"t_ByName\" ON \"t\" (\"Nazwa\" COLLATE NOCASE)");
  EXPECT_EQ(sql("t_ByWeight"),
            "CREATE INDEX \"t_ByWeight\" ON \"t\" (\"Waga\" DESC, \"Mało\" DESC)");
  // SQLite's NOCASE folds only ASCII letters. So 'łódź' does not match 'Łódź', while the Gdańsk
  // row, which differs only in ASCII letters, does match.
  EXPECT_EQ(db.One("SELECT count(*) FROM t WHERE Nazwa = 'łódź' COLLATE NOCASE"), 0);
  EXPECT_EQ(db.One("SELECT Nazwa FROM t WHERE Nazwa = 'gdańsk, \"PORT\"' COLLATE NOCASE"),
            "Gdańsk, \"port\"");
}

// Names SQLite cannot take as they are: two tables whose names differ only
// in letter case (SQLite's names do not), and a file name with a byte that
// is not UTF-8. The documented rule: the later one gets _2, a byte that is
// not part of a UTF-8 character becomes %XX.
TEST(ZeprimExport, NamesInOtherLetterCasesAndBytesThatAreNotUtf8) {
  TempFolder dir;
  std::string baza = ConvertedTyped(dir);
  // A second table "T" beside "t": converted apart, then put beside it.
  TempFolder other;
  // A second converted copy of the same table, made in another folder so its files can be copied
  // in under new names.
  std::string twin = ConvertedTyped(other);
  // Copies whichever of the table's files exist, under the name T.
  for (const char* ext : {".dat", ".idx", ".blb"})
    if (fs::exists(fs::path(twin) / ("t" + std::string(ext))))
      fs::copy_file(fs::path(twin) / ("t" + std::string(ext)),
                    fs::path(baza) / ("T" + std::string(ext)));
  // Copies the same files again under a name ending in the byte 0xE9, which is not valid UTF-8 by
  // itself.
  for (const char* ext : {".dat", ".idx", ".blb"})
    if (fs::exists(fs::path(twin) / ("t" + std::string(ext))))
      fs::copy_file(fs::path(twin) / ("t" + std::string(ext)),
                    fs::path(baza) / ("caf\xE9" + std::string(ext)));
  std::string out = dir.Str() + "/out.db";
  ToolResult r = Zeprim("export --sqlite " + out + " " + baza);
  ASSERT_EQ(r.Status, 0) << r.Err;
  Db db(out);
  std::vector<std::string> names;
  for (const auto& row :
       db.Rows("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"))
    names.push_back(row[0].get<std::string>());
  // The names sort byte by byte. Lower-case t got the suffix _2, and the byte 0xE9 became %E9.
  EXPECT_EQ(names, (std::vector<std::string>{"T", "caf%E9", "t_2"}));
  for (const std::string& name : names)
    EXPECT_EQ(db.One("SELECT count(*) FROM \"" + name + "\""), 4) << name;
}

// Ctrl-C (or SIGTERM) while the export runs: exit 130, no file, no
// partial file.
TEST(ZeprimExport, InterruptedLeavesNoFile) {
  TempFolder dir;
  const std::string baza = dir.Str() + "/baza";
  fs::create_directories(baza);
  LegacyTableSpec big;
  big.Version = 5;
  big.Fields = {LegacyField("Id", 6), LegacyField("Name", 1, 0, 40)};
  LegacyIndexSpec primary;
  primary.Fields = {1};
  primary.Unique = true;
  big.Indexes = {primary};
  // The 60000 records, plus four copies made below, give the export enough work that it is still
  // running when the interruption comes.
  for (int i = 1; i <= 60000; ++i) {
    LegacyRecordSpec rec;
    rec.Values = std::vector<LegacyValue>{int64_t{i}, "name " + std::to_string(i)};
    big.Records.push_back(rec);
  }
  WriteLegacyTable(big, baza, "a");
  ASSERT_EQ(Zeprim("upgrade " + baza + "/a").Status, 0);
  // Copies the converted a files as tables b to e.
  for (const char* name : {"b", "c", "d", "e"})
    for (const char* ext : {".dat", ".idx"})
      fs::copy_file(fs::path(baza) / ("a" + std::string(ext)),
                    fs::path(baza) / (name + std::string(ext)));
  // Files with .dup or .iup extensions are removed from the folder before the export.
  for (auto& e : fs::directory_iterator(baza))
    if (e.path().extension() == ".dup" || e.path().extension() == ".iup") fs::remove(e.path());
  const std::string out = dir.Str() + "/out.db";
  // Runs the tool in the background with its standard output going to a file in dir, which is why
  // stdout is allowed there later.
  testing::TRunning run({"export", "--sqlite", out, baza}, dir.Path() / "stdout");
  // Waits until the first table is reported as exported, so the interruption arrives mid-export.
  ASSERT_NE(run.WaitFor("exported a:"), "") << run.Err();
  run.Interrupt();
  EXPECT_EQ(run.Finish(), 130) << run.Err();
  EXPECT_NE(run.Err().find("zeprim: interrupted; " + out + " is not written"), std::string::npos)
      << run.Err();
  // Only baza and the stdout file may remain, meaning neither out.db nor any temporary file.
  for (auto& e : fs::directory_iterator(dir.Path()))
    EXPECT_TRUE(e.path().filename() == "baza" || e.path().filename() == "stdout") << e.path();
}

TEST(ZeprimExport, RefusesWithoutWritingAnything) {
  TempFolder dir;
  std::string baza = ConvertedTyped(dir);
  std::string out = dir.Str() + "/out.db";
  // Without --force, a file already at the output path must stay untouched, and the tool exits 2.
  dir.Write("out.db", "keep me");
  ToolResult exists = Zeprim("export --sqlite " + out + " " + baza);
  EXPECT_EQ(exists.Status, 2);
  EXPECT_NE(exists.Err.find("exists; give --force"), std::string::npos) << exists.Err;
  EXPECT_EQ(dir.Read("out.db"), "keep me");

  // An earlier-format table among them: nothing at all is written.
  WriteLegacyTable(Typed(0), baza, "stara");
  // With Typed(0) unconverted in the folder, the whole export fails with exit 1 even with --force,
  // and the old file is kept.
  ToolResult old = Zeprim("export --force --sqlite " + out + " " + baza);
  EXPECT_EQ(old.Status, 1);
  EXPECT_NE(old.Err.find("stara: version 1.00: run `zeprim convert` first"), std::string::npos)
      << old.Err;
  EXPECT_EQ(dir.Read("out.db"), "keep me");

  // One table; --force replaces the file; no temporary file stays behind.
  ToolResult one = Zeprim("export --sqlite " + out + " --force " + baza + "/T.dat");
  EXPECT_EQ(one.Status, 0) << one.Err;
  Db db(out);
  // Options may follow the output path. The table reached through T.dat is expected in the
  // database as t, with its 4 records.
  EXPECT_EQ(db.One("SELECT count(*) FROM t"), 4);
  size_t entries = 0;
  // Counts entries other than baza. Only out.db may be among them, so no temporary file remains.
  for (auto& e : fs::directory_iterator(dir.Path())) entries += e.path().filename() != "baza";
  EXPECT_EQ(entries, 1u);

  // A missing parent folder, a folder as the output, and a missing table are each refused with
  // exit 2 and an error, and x.db is never created.
  for (const std::string& args :
       {"--sqlite " + dir.Str() + "/no/where.db " + baza, "--sqlite " + dir.Str() + " " + baza,
        "--sqlite " + dir.Str() + "/x.db " + dir.Str() + "/missing"}) {
    ToolResult bad = Zeprim("export " + args);
    EXPECT_EQ(bad.Status, 2) << args;
    EXPECT_FALSE(bad.Err.empty());
    EXPECT_FALSE(fs::exists(dir.Path() / "x.db"));
  }
}

// ---- compare --------------------------------------------------------------

TEST(ZeprimCompare, ConvertedTableMatchesItsOriginal) {
  TempFolder dir;
  // For each earlier version, the same spec is written twice. One copy stays earlier-format, the
  // other is upgraded, and then the two are compared.
  for (uint8_t version : {0, 2, 3, 5}) {
    SCOPED_TRACE(int(version));
    std::string old = (dir.Path() / ("old" + std::to_string(version))).string();
    std::string baza = (dir.Path() / ("baza" + std::to_string(version))).string();
    fs::create_directories(old);
    fs::create_directories(baza);
    WriteLegacyTable(Typed(version), old, "t");
    WriteLegacyTable(Typed(version), baza, "t");
    ASSERT_EQ(Zeprim("upgrade " + baza + "/t").Status, 0);
    ToolResult same = Zeprim("compare " + old + "/t " + baza + "/t");
    EXPECT_EQ(same.Status, 0) << same.Out << same.Err;
    EXPECT_NE(same.Out.find("t: 4 records, all values identical"), std::string::npos) << same.Out;
    // The rename of recordid is reported, yet the exit status stays 0, so it is not counted as a
    // difference.
    EXPECT_NE(same.Out.find("field 'recordid' renamed to '_recordid' (a reserved name)"),
              std::string::npos)
        << same.Out;
  }
  // A value changed in the original: the difference is named, exit 1.
  std::string old = (dir.Path() / "old5").string();
  std::string data = testing::ReadFileText(old + "/t.dat");
  // Code page 1250 holds each Polish letter in one byte. Replacing the first byte turns Łódź into
  // Lódź, in record 2 of the earlier copy only.
  size_t at = data.find(Cp1250("Łódź"));
  ASSERT_NE(at, std::string::npos);
  data[at] = 'L';
  std::ofstream(old + "/t.dat", std::ios::binary) << data;
  ToolResult differ = Zeprim("compare " + old + "/t " + dir.Str() + "/baza5/t");
  EXPECT_EQ(differ.Status, 1) << differ.Out << differ.Err;
  EXPECT_NE(differ.Out.find("record 2 field 'Nazwa': 'Lódź' became 'Łódź'"), std::string::npos)
      << differ.Out;
  // Exactly the one changed value is counted.
  EXPECT_NE(differ.Out.find("1 differences"), std::string::npos) << differ.Out;
}

TEST(ZeprimCompare, WrongArgumentsExitTwo) {
  TempFolder dir;
  std::string baza = ConvertedTyped(dir);
  // Typed(4) is written straight into dir, unconverted, as stara.
  WriteLegacyTable(Typed(4), dir.Str(), "stara");
  struct Case {
    std::string args, says;
  } cases[] = {
      {baza + "/t " + dir.Str() + "/stara", "is an earlier format; give the earlier table"},
      {dir.Str() + "/stara " + dir.Str() + "/stara", "run `zeprim convert` first"},
      {dir.Str() + "/stara " + dir.Str() + "/none", "none: no such table"},
  };
  // Every case must exit 2. A converted table given first is refused with a hint to give the
  // earlier table, two earlier tables get the convert hint, and a missing second table is named.
  for (const Case& c : cases) {
    ToolResult r = Zeprim("compare " + c.args);
    EXPECT_EQ(r.Status, 2) << c.args;
    EXPECT_NE(r.Err.find(c.says), std::string::npos) << c.args << "\n" << r.Err;
  }
}

}  // namespace
}  // namespace zeprim
