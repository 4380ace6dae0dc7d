// Pieces the commands of the zeprim tool share: finding a table from its
// command-line argument (in any letter case, any script), and text helpers for output that other
// programs read (base64, CSV quoting, padding by characters rather than bytes). Stateless
// functions; the tool's one thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "components/table_inspector.h"

namespace zeprim::tool {

// A table argument: a path to its data file, or its name with its folder.
struct TTableArg {
  std::string Folder;
  std::string Name;      // without extension, as the folder spells it when found
  std::string DataFile;  // the data file's path; empty when there is none
};

// Splits the argument into folder and name; nullopt when the folder does
// not exist or the name is empty. When no data file of that exact name
// exists, the folder's tables are searched without regard to letter case
// (full case folding, so "ZAMÓWIENIA" finds "zamówienia").
std::optional<TTableArg> ParseTableArg(const std::string& arg);

// "version 1.00: run `zeprim convert` first" for a table of an earlier
// format; empty for a current one.
std::string EarlierFormatMessage(const TInspectedTable& t);

// The code page of a table's texts (its locale's, the system's when the
// locale names none).
uint32_t TableCodePage(const TInspectedTable& t);

// Field and index names in UTF-8: tables keep them in their code page.
void NamesToUtf8(TInspectedTable& t);

// InspectTable with the names in UTF-8.
TInspectedTable InspectTableUtf8(const std::string& folder, const std::string& name,
                                 const TPasswordSource& passwords);

// Warnings for values that cannot be read and are written as null, each
// naming the table, the record and the field (standard error); after the
// first twenty only counted, and the count printed by Finish.
class TValueWarnings {
 public:
  TValueWarnings(std::string table, std::string outcome)
      : table_(std::move(table)), outcome_(std::move(outcome)) {}
  void Value(uint32_t recordNo, const std::string& field, std::string_view why);
  void Finish() const;
  size_t Count() const { return count_; }

 private:
  std::string table_, outcome_;
  size_t count_ = 0;
};

std::string Base64(const std::string& bytes);
// RFC 4180 quoting with the given separator.
std::string CsvQuote(const std::string& s, char separator = ',');
// A JSON string literal (UTF-8 kept; invalid bytes replaced).
std::string JsonString(const std::string& s);
// Characters (code points) of a UTF-8 text.
size_t Utf8Length(const std::string& s);
// s followed by blanks up to width characters (never cut).
std::string PadRight(const std::string& s, size_t width);
// s cut or padded to exactly width characters (cut between characters).
std::string FitText(const std::string& s, size_t width);

// Asks at the terminal with the echo off (a password); empty when standard
// input is no terminal.
std::string AskSecret(const std::string& prompt);

}  // namespace zeprim::tool
