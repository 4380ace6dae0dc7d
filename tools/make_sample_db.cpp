// make_sample_db [options] DIR: writes a sample database of earlier-format
// tables (versions 0 to 5) into DIR, for the demo of the conversion program:
// several hundred records per table, indexes, deleted records, BLOB values,
// decimals, a 3.00 text index with its settings chain and one encrypted
// table (password "demo"). Texts hold Polish letters stored in code page
// 1250, as the earlier releases stored them. Everything is made by the
// earlier-format writer.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "platform/code_page.h"
#include "tools/legacy_writer/legacy_table_writer.h"

namespace {

using namespace zeprim::legacy_writer;
using Bytes = std::vector<uint8_t>;

// Base for date values (base + i) and, multiplied by 86400000, for millisecond timestamps in
// Notes.
constexpr int64_t kDay2004 = 731581;  // 2004-01-01 as a day number
// Stored as the LanguageID of every table.
constexpr uint16_t kPolish = 0x0415;

// All other flags stay false and KeyLength stays 0, so the writer computes each key length.
LegacyIndexSpec Index(const std::string& name, std::vector<uint16_t> fields, bool unique = false) {
  LegacyIndexSpec i;
  i.Name = name;
  i.Fields = std::move(fields);
  i.Unique = unique;
  return i;
}

// Written in UTF-8 here, stored in code page 1250 (Pick and Cp1250).
const char* kSurnames[] = {"Nowak",    "Kowalski",    "Wiśniewski", "Wójcik",    "Kowalczyk",
                           "Kamiński", "Lewandowski", "Zieliński",  "Szymański", "Woźniak"};
// Pick cycles through these, so Pick(kCities, 7, 10) takes index 3, "Wrocław", after conversion.
const char* kCities[] = {"Warszawa", "Kraków", "Łódź", "Wrocław", "Poznań", "Gdańsk", "Szczecin"};
const char* kGoods[] = {"Śruba", "Nakrętka", "Podkładka", "Wkręt", "Kołek", "Gwóźdź", "Zawias"};

constexpr uint32_t kPolishCodePage = 1250;

// Every text that should hold Polish letters passes through here before it reaches a value; plain
// ASCII text is stored unconverted.
std::string Cp1250(const std::string& utf8) {
  return zeprim::Utf8ToCodePage(kPolishCodePage, utf8);
}

std::string Pick(const char* const* list, size_t n, int i) {
  return Cp1250(list[static_cast<size_t>(i) % n]);
}

// Records per table: the table's own number unless --records gives one.
int gRecords = 0;
// Every table builder bounds its loop with this, so --records N gives every table N records,
// deleted ones included.
int Count(int own) { return gRecords > 0 ? gRecords : own; }

// 1.00: contacts, no BLOBs.
LegacyTableSpec Contacts() {
  LegacyTableSpec t;
  // Version 0 is printed as release 1.00 through kReleases in main.
  t.Version = 0;
  t.Description = "Kontakty";
  t.LanguageID = kPolish;
  t.Fields = {LegacyField("Id", 6, 29), LegacyField("Nazwisko", 1, 0, 30),
              LegacyField("Miasto", 1, 0, 20), LegacyField("Telefon", 1, 31, 12),
              LegacyField("Aktywny", 4)};
  t.Fields[1].Required = 1;
  t.Indexes = {Index("", {1}, true), Index("Nazwisko", {2})};
  for (int i = 1; i <= Count(300); ++i) {
    LegacyRecordSpec r;
    // Every 37th record is deleted; with 300 records that is 8.
    r.Deleted = i % 37 == 0;
    r.Values = {int64_t{i}, Pick(kSurnames, 10, i) + " " + std::to_string(i),
                Pick(kCities, 7, i * 3), "22" + std::to_string(1000000 + i * 17),
                int64_t{i % 4 != 0}};
    t.Records.push_back(r);
  }
  return t;
}

// 1.02: stock levels, one field named like a reserved pseudo field.
LegacyTableSpec Stock() {
  LegacyTableSpec t;
  t.Version = 1;
  t.Description = "Stany magazynowe";
  t.LanguageID = kPolish;
  t.Fields = {LegacyField("Towar", 6),         LegacyField("Magazyn", 5),  LegacyField("Ilosc", 7),
              LegacyField("Cena", 8, 0, 0, 2), LegacyField("recordid", 6), LegacyField("Data", 2)};
  t.Fields[3].DefaultText = "0";
  t.Fields[5].DefaultText = "DATE";
  // Without a primary index, the index file gets the record-identifier index in slot 0 and
  // TowarMagazyn becomes secondary.
  t.HasPrimaryIndex = false;
  t.Indexes = {Index("TowarMagazyn", {1, 2}, true)};
  for (int i = 1; i <= Count(250); ++i) {
    LegacyRecordSpec r;
    r.Deleted = i % 41 == 0;
    // The pair (i / 3 + 1, i % 3 + 1) never repeats, so the unique index holds: i = 3 gives (2, 1)
    // and i = 4 gives (2, 2). Cena 199 x i at 2 places is 5.97 for i = 3, stored at version 1 as
    // the code 5972.
    r.Values = {int64_t{i / 3 + 1}, int64_t{i % 3 + 1},   i * 2.5, LegacyDecimalValue{i * 199, 2},
                int64_t{i},         int64_t{kDay2004 + i}};
    t.Records.push_back(r);
  }
  return t;
}

// 1.04: notes with memos and pictures in the BLOB file.
LegacyTableSpec Notes() {
  LegacyTableSpec t;
  t.Version = 2;
  t.Description = "Notatki";
  t.LanguageID = kPolish;
  t.BlobBlockSize = 512;
  t.Fields = {LegacyField("Id", 6, 29), LegacyField("Tytul", 1, 0, 40), LegacyField("Tresc", 3, 22),
              LegacyField("Zdjecie", 3, 26), LegacyField("Utworzono", 11)};
  t.Indexes = {Index("", {1}, true), Index("Tytul", {2})};
  for (int i = 1; i <= Count(200); ++i) {
    LegacyRecordSpec r;
    r.Deleted = i % 29 == 0;
    std::string memo;
    for (int k = 0; k < i % 40 + 1; ++k)
      memo += Cp1250("Linia " + std::to_string(k) + " notatki " + std::to_string(i) +
                     ": zażółć gęślą jaźń.\r\n");
    Bytes picture;
    // Only every third record has a picture, of 700 + 5i bytes. The others give an empty value,
    // which the writer leaves NULL. At i = 3, 715 bytes fill two 512-byte blocks.
    if (i % 3 == 0)
      for (int k = 0; k < 700 + i * 5; ++k) picture.push_back(static_cast<uint8_t>(k * 31 + i));
    r.Values = {int64_t{i}, Cp1250("Notatka " + std::to_string(i) + " – źródło"),
                Bytes(memo.begin(), memo.end()), picture,
                static_cast<double>(kDay2004 + i) * 86400000.0 + i * 60000.0};
    t.Records.push_back(r);
  }
  return t;
}

// 1.08: goods.
LegacyTableSpec Goods() {
  LegacyTableSpec t;
  t.Version = 3;
  t.Description = "Towary";
  t.LanguageID = kPolish;
  t.Fields = {LegacyField("Id", 6, 29),    LegacyField("Nazwa", 1, 0, 40),
              LegacyField("Kod", 9, 0, 6), LegacyField("Cena", 8, 0, 0, 2),
              LegacyField("VAT", 12),      LegacyField("Waga", 7)};
  // Family B byte 89 then holds 2 for this field.
  t.Fields[3].BcdPlaces = 2;
  t.Indexes = {Index("", {1}, true), Index("Nazwa", {2}), Index("Cena", {4})};
  t.Indexes[1].CaseInsensitive = true;
  for (int i = 1; i <= Count(280); ++i) {
    LegacyRecordSpec r;
    r.Deleted = i % 50 == 0;
    r.Values = {int64_t{i},
                Pick(kGoods, 7, i) + " M" + std::to_string(i % 24 + 3),
                Bytes{uint8_t(i), uint8_t(i >> 8), 0x20, 0x04, 0x00, 0x01},
                LegacyDecimalValue{i * 37 + 5, 2},
                int64_t{i % 5 == 0 ? 8 : 23},
                i * 0.125};
    t.Records.push_back(r);
  }
  return t;
}

// 2.00: salaries, encrypted with the password "demo".
LegacyTableSpec Salaries() {
  LegacyTableSpec t;
  t.Version = 4;
  t.Description = "Pensje";
  t.Password = "demo";
  t.LanguageID = kPolish;
  t.Fields = {LegacyField("Pracownik", 6), LegacyField("Miesiac", 2),
              LegacyField("Brutto", 8, 0, 0, 2), LegacyField("Uwagi", 3, 22)};
  // 256-byte blocks carry 238 value bytes, so each remark fits one block.
  t.BlobBlockSize = 256;
  t.Indexes = {Index("", {1, 2}, true)};
  for (int i = 1; i <= Count(240); ++i) {
    LegacyRecordSpec r;
    // The pair (i % 20 + 1, i / 20) never repeats, so the unique two-field primary key holds. This
    // table has no deleted records.
    r.Values = {int64_t{i % 20 + 1}, int64_t{kDay2004 + 31 * (i / 20)},
                LegacyDecimalValue{350000 + i * 1234, 2},
                i % 10 == 0 ? LegacyValue{[] {
                  std::string p = Cp1250("premia świąteczna");
                  return Bytes(p.begin(), p.end());
                }()}
                            : LegacyValue{}};
    t.Records.push_back(r);
  }
  return t;
}

// 3.00: customers with a text index and its settings chain.
LegacyTableSpec Customers() {
  LegacyTableSpec t;
  t.Version = 5;
  t.Description = "Klienci";
  t.LanguageID = kPolish;
  t.UserMajorVersion = 2;
  t.UserMinorVersion = 1;
  t.Fields = {LegacyField("Id", 6, 29),         LegacyField("Nazwa", 1, 0, 60),
              LegacyField("NIP", 1, 31, 13),    LegacyField("Opis", 3, 22),
              LegacyField("Rabat", 8, 0, 0, 2), LegacyField("Dodano", 2),
              LegacyField("Limit", 18)};
  t.Fields[4].MinText = "0";
  t.Fields[4].MaxText = "50";
  t.Indexes = {Index("", {1}, true), Index("Nazwa", {2}), Index("NIP", {3}, true)};
  // Family B only: the compression byte of the unique NIP index.
  t.Indexes[2].Compression = 1;
  LegacyTextIndexSpec text;
  text.Fields = {2, 4};
  text.Settings = true;
  text.StopWords = {"I", "W", "Z", "NA", "DO", "SP", "ZOO"};
  // Bit c % 8 of byte c / 8 stands for character c. Codes 1 to 32 are spaces: 32 sets bit 0 of
  // byte 4, and '-' (45) sets bit 5 of byte 5.
  for (int c = 1; c <= 32; ++c) text.SpaceChars[c / 8] |= static_cast<uint8_t>(1 << (c % 8));
  for (int c : {'-', '.', ',', '/'}) text.SpaceChars[c / 8] |= static_cast<uint8_t>(1 << (c % 8));
  // Include digits, ASCII letters and every byte from 128 up, so the code page 1250 letters count
  // as word characters.
  for (int c = 0; c < 256; ++c)
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c >= 128)
      text.IncludeChars[c / 8] |= static_cast<uint8_t>(1 << (c % 8));
  t.TextIndex = text;
  t.BlobBlockSize = 1024;
  for (int i = 1; i <= Count(320); ++i) {
    LegacyRecordSpec r;
    r.Deleted = i % 33 == 0;
    const std::string opis =
        Cp1250("Klient " + std::to_string(i) + " z miasta ") + Pick(kCities, 7, i) + ".";
    r.Values = {int64_t{i},
                Cp1250("Firma ") + Pick(kSurnames, 10, i) + Cp1250(" i syn ") + std::to_string(i),
                std::to_string(5260000000LL + i * 7919LL),
                Bytes(opis.begin(), opis.end()),
                LegacyDecimalValue{i % 20 * 25, 1},
                int64_t{kDay2004 + 400 + i},
                int64_t{100000LL * i}};
    t.Records.push_back(r);
  }
  return t;
}

// The name of a table file (.dat, .idx, .blb in any letter case) in the
// folder; empty when it holds none or does not exist.
std::string TableFileIn(const std::string& dir) {
  // The error_code form keeps a missing or unreadable folder from throwing; the loop just stops,
  // and the result is empty.
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(dir, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::string ext = it->path().extension().string();
    // Lowercases the extension so ".DAT" matches too.
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (ext == ".dat" || ext == ".idx" || ext == ".blb") return it->path().filename().string();
  }
  return std::string();
}

void Usage(FILE* to) {
  std::fprintf(to,
               "Usage: make_sample_db [options] DIR\n"
               "Writes a sample database of earlier-format tables into DIR (made when missing).\n"
               "\n"
               "  --records N        records per table (default: 200 to 320, per table)\n"
               "  --versions LIST    only the tables of these releases, e.g. 1.00,3.00\n"
               "                     (1.00 1.02 1.04 1.08 2.00 3.00; default: all)\n"
               "  --encrypted        encrypt every table (password \"demo\"); by default only\n"
               "                     pensje is encrypted\n"
               "  --force            write into a folder that already holds table files\n"
               "                     (a database there loses the tables of the same names)\n"
               "  -h, --help         this text\n");
}

int UsageError(const std::string& message) {
  std::fprintf(stderr, "make_sample_db: %s\n", message.c_str());
  std::fprintf(stderr, "Try 'make_sample_db --help'.\n");
  // Exit status 2 marks bad arguments, apart from the refused folder and build errors, which give
  // 1.
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir;
  std::set<std::string> versions;
  bool encryptAll = false;
  bool force = false;
  // Options and the folder may come in any order; a second non-option argument is refused.
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "-h" || a == "--help") {
      Usage(stdout);
      return 0;
    } else if (a == "--records" || a == "--versions") {
      if (i + 1 >= argc) return UsageError(a + " needs a value");
      const std::string v = argv[++i];
      if (a == "--records") {
        char* end = nullptr;
        // The value is rejected if empty, if strtol stops before the end (as with "12x"), or if it
        // is outside 1 to 1000000.
        long n = std::strtol(v.c_str(), &end, 10);
        if (v.empty() || *end != '\0' || n < 1 || n > 1000000)
          return UsageError("--records " + v + ": give a whole number from 1 to 1000000");
        gRecords = static_cast<int>(n);
      } else {
        size_t start = 0;
        // Splits on commas, and `<=` also runs for an empty value or after a trailing comma. Those
        // give an empty name, which is refused. "1.00,3.00" yields "1.00" and "3.00", then start =
        // 10 ends the loop.
        while (start <= v.size()) {
          size_t comma = v.find(',', start);
          if (comma == std::string::npos) comma = v.size();
          std::string r = v.substr(start, comma - start);
          if (r != "1.00" && r != "1.02" && r != "1.04" && r != "1.08" && r != "2.00" &&
              r != "3.00")
            return UsageError("--versions: '" + r + "' is none of 1.00 1.02 1.04 1.08 2.00 3.00");
          versions.insert(r);
          start = comma + 1;
        }
      }
    } else if (a == "--encrypted") {
      encryptAll = true;
    } else if (a == "--force") {
      force = true;
    } else if (!a.empty() && a[0] == '-') {
      return UsageError("unknown option '" + a + "'");
    } else if (!dir.empty()) {
      return UsageError("one folder only (" + dir + " and " + a + ")");
    } else {
      dir = a;
    }
  }
  if (dir.empty()) return UsageError("no folder given");
  // The sample tables would replace the tables of a database of the same
  // names (a converted one among them): a folder that holds any table file
  // is refused unless asked for.
  if (!force) {
    if (std::string held = TableFileIn(dir); !held.empty()) {
      std::fprintf(stderr,
                   "make_sample_db: %s already holds table files (%s); give an empty or new "
                   "folder, or --force to write the sample tables over them\n",
                   dir.c_str(), held.c_str());
      return 1;
    }
  }
  // Indexed by table version 0 to 5.
  const char* kReleases[] = {"1.00", "1.02", "1.04", "1.08", "2.00", "3.00"};
  try {
    const std::pair<const char*, std::function<LegacyTableSpec()>> tables[] = {
        {"kontakty", Contacts}, {"stany", Stock},     {"notatki", Notes},
        {"towary", Goods},      {"pensje", Salaries}, {"klienci", Customers},
    };
    // Inside the try, so a folder that cannot be made ends with status 1, like a failed table
    // write.
    std::filesystem::create_directories(dir);
    for (const auto& [name, make] : tables) {
      // Each spec is built before the --versions check, so skipped tables are still made in
      // memory.
      LegacyTableSpec spec = make();
      const std::string release = kReleases[spec.Version];
      if (!versions.empty() && !versions.count(release)) continue;
      // Only tables without a password get "demo"; Salaries already has it.
      if (encryptAll && spec.Password.empty()) spec.Password = "demo";
      WriteLegacyTable(spec, dir, name);
      // The count includes deleted records.
      std::printf("%s: version %s, %zu records%s\n", name, release.c_str(), spec.Records.size(),
                  spec.Password.empty() ? "" : ", encrypted (password \"demo\")");
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "make_sample_db: %s\n", e.what());
    return 1;
  }
  return 0;
}
