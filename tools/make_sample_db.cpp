// make_sample_db DIR: writes a sample database of earlier-format tables
// (versions 0 to 5) into DIR, for the demo of the conversion program:
// several hundred records per table, indexes, deleted records, BLOB values,
// decimals, a 3.00 text index with its settings chain and one encrypted
// table (password "demo"). Everything is made by the earlier-format writer.
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/legacy_table_writer.h"

namespace {

using namespace zeprim::testing;
using Bytes = std::vector<uint8_t>;

constexpr int64_t kDay2004 = 731581;  // 2004-01-01 as a day number
constexpr uint16_t kPolish = 0x0415;


LegacyIndexSpec Index(const std::string& name, std::vector<uint16_t> fields, bool unique = false) {
  LegacyIndexSpec i;
  i.Name = name;
  i.Fields = std::move(fields);
  i.Unique = unique;
  return i;
}

const char* kSurnames[] = {"Nowak", "Kowalski", "Wisniewski", "Wojcik", "Kowalczyk",
                           "Kaminski", "Lewandowski", "Zielinski", "Szymanski", "Wozniak"};
const char* kCities[] = {"Warszawa", "Krakow", "Lodz", "Wroclaw", "Poznan", "Gdansk", "Szczecin"};
const char* kGoods[] = {"Sruba", "Nakretka", "Podkladka", "Wkret", "Kolek", "Gwozdz", "Zawias"};

std::string Pick(const char* const* list, size_t n, int i) { return list[static_cast<size_t>(i) % n]; }

// 1.00: contacts, no BLOBs.
LegacyTableSpec Contacts() {
  LegacyTableSpec t;
  t.Version = 0;
  t.Description = "Kontakty";
  t.LanguageID = kPolish;
  t.Fields = {LegacyField("Id", 6, 29), LegacyField("Nazwisko", 1, 0, 30), LegacyField("Miasto", 1, 0, 20), LegacyField("Telefon", 1, 31, 12),
              LegacyField("Aktywny", 4)};
  t.Fields[1].Required = 1;
  t.Indexes = {Index("", {1}, true), Index("Nazwisko", {2})};
  for (int i = 1; i <= 300; ++i) {
    LegacyRecordSpec r;
    r.Deleted = i % 37 == 0;
    r.Values = {int64_t{i}, Pick(kSurnames, 10, i) + " " + std::to_string(i), Pick(kCities, 7, i * 3),
                "22" + std::to_string(1000000 + i * 17), int64_t{i % 4 != 0}};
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
  t.Fields = {LegacyField("Towar", 6), LegacyField("Magazyn", 5), LegacyField("Ilosc", 7), LegacyField("Cena", 8, 0, 0, 2), LegacyField("recordid", 6),
              LegacyField("Data", 2)};
  t.Fields[3].DefaultText = "0";
  t.Fields[5].DefaultText = "DATE";
  t.HasPrimaryIndex = false;
  t.Indexes = {Index("TowarMagazyn", {1, 2}, true)};
  for (int i = 1; i <= 250; ++i) {
    LegacyRecordSpec r;
    r.Deleted = i % 41 == 0;
    r.Values = {int64_t{i / 3 + 1}, int64_t{i % 3 + 1}, i * 2.5,
                LegacyDecimalValue{i * 199, 2}, int64_t{i}, int64_t{kDay2004 + i}};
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
  t.Fields = {LegacyField("Id", 6, 29), LegacyField("Tytul", 1, 0, 40), LegacyField("Tresc", 3, 22), LegacyField("Zdjecie", 3, 26), LegacyField("Utworzono", 11)};
  t.Indexes = {Index("", {1}, true), Index("Tytul", {2})};
  for (int i = 1; i <= 200; ++i) {
    LegacyRecordSpec r;
    r.Deleted = i % 29 == 0;
    std::string memo;
    for (int k = 0; k < i % 40 + 1; ++k) memo += "Linia " + std::to_string(k) + " notatki " + std::to_string(i) + ".\r\n";
    Bytes picture;
    if (i % 3 == 0)
      for (int k = 0; k < 700 + i * 5; ++k) picture.push_back(static_cast<uint8_t>(k * 31 + i));
    r.Values = {int64_t{i}, "Notatka " + std::to_string(i), Bytes(memo.begin(), memo.end()), picture,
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
  t.Fields = {LegacyField("Id", 6, 29), LegacyField("Nazwa", 1, 0, 40), LegacyField("Kod", 9, 0, 6), LegacyField("Cena", 8, 0, 0, 2), LegacyField("VAT", 12),
              LegacyField("Waga", 7)};
  t.Fields[3].BcdPlaces = 2;
  t.Indexes = {Index("", {1}, true), Index("Nazwa", {2}), Index("Cena", {4})};
  t.Indexes[1].CaseInsensitive = true;
  for (int i = 1; i <= 280; ++i) {
    LegacyRecordSpec r;
    r.Deleted = i % 50 == 0;
    r.Values = {int64_t{i}, Pick(kGoods, 7, i) + " M" + std::to_string(i % 24 + 3),
                Bytes{uint8_t(i), uint8_t(i >> 8), 0x20, 0x04, 0x00, 0x01}, LegacyDecimalValue{i * 37 + 5, 2},
                int64_t{i % 5 == 0 ? 8 : 23}, i * 0.125};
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
  t.Fields = {LegacyField("Pracownik", 6), LegacyField("Miesiac", 2), LegacyField("Brutto", 8, 0, 0, 2), LegacyField("Uwagi", 3, 22)};
  t.BlobBlockSize = 256;
  t.Indexes = {Index("", {1, 2}, true)};
  for (int i = 1; i <= 240; ++i) {
    LegacyRecordSpec r;
    r.Values = {int64_t{i % 20 + 1}, int64_t{kDay2004 + 31 * (i / 20)}, LegacyDecimalValue{350000 + i * 1234, 2},
                i % 10 == 0 ? LegacyValue{Bytes{'p', 'r', 'e', 'm', 'i', 'a'}} : LegacyValue{}};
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
  t.Fields = {LegacyField("Id", 6, 29), LegacyField("Nazwa", 1, 0, 60), LegacyField("NIP", 1, 31, 13), LegacyField("Opis", 3, 22), LegacyField("Rabat", 8, 0, 0, 2),
              LegacyField("Dodano", 2), LegacyField("Limit", 18)};
  t.Fields[4].MinText = "0";
  t.Fields[4].MaxText = "50";
  t.Indexes = {Index("", {1}, true), Index("Nazwa", {2}), Index("NIP", {3}, true)};
  t.Indexes[2].Compression = 1;
  LegacyTextIndexSpec text;
  text.Fields = {2, 4};
  text.Settings = true;
  text.StopWords = {"I", "W", "Z", "NA", "DO", "SP", "ZOO"};
  for (int c = 1; c <= 32; ++c) text.SpaceChars[c / 8] |= static_cast<uint8_t>(1 << (c % 8));
  for (int c : {'-', '.', ',', '/'}) text.SpaceChars[c / 8] |= static_cast<uint8_t>(1 << (c % 8));
  for (int c = 0; c < 256; ++c)
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c >= 128)
      text.IncludeChars[c / 8] |= static_cast<uint8_t>(1 << (c % 8));
  t.TextIndex = text;
  t.BlobBlockSize = 1024;
  for (int i = 1; i <= 320; ++i) {
    LegacyRecordSpec r;
    r.Deleted = i % 33 == 0;
    const std::string opis = "Klient " + std::to_string(i) + " z miasta " + Pick(kCities, 7, i) + ".";
    r.Values = {int64_t{i}, "Firma " + Pick(kSurnames, 10, i) + " i syn " + std::to_string(i),
                std::to_string(5260000000LL + i * 7919LL), Bytes(opis.begin(), opis.end()),
                LegacyDecimalValue{i % 20 * 25, 1}, int64_t{kDay2004 + 400 + i}, int64_t{100000LL * i}};
    t.Records.push_back(r);
  }
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_sample_db DIR\n");
    return 2;
  }
  const std::string dir = argv[1];
  try {
    std::filesystem::create_directories(dir);
    const std::pair<const char*, LegacyTableSpec> tables[] = {
        {"kontakty", Contacts()}, {"stany", Stock()},  {"notatki", Notes()},
        {"towary", Goods()},      {"pensje", Salaries()}, {"klienci", Customers()},
    };
    for (const auto& [name, spec] : tables) {
      WriteLegacyTable(spec, dir, name);
      std::printf("%s: version %d, %zu records%s\n", name, spec.Version, spec.Records.size(),
                  spec.Password.empty() ? "" : ", encrypted");
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "make_sample_db: %s\n", e.what());
    return 1;
  }
  return 0;
}
