#include "tools/dump_command.h"

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "components/table_inspector.h"
#include "platform/collation.h"
#include "tools/tool_common.h"

namespace zeprim::tool {

namespace fs = std::filesystem;

namespace {

// Thrown from the record callback to stop after --limit records.
struct TLimitReached {};

std::vector<std::string> SplitList(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= s.size()) {
    size_t comma = s.find(',', start);
    if (comma == std::string::npos) comma = s.size();
    out.push_back(s.substr(start, comma - start));
    start = comma + 1;
  }
  return out;
}

// A field name fit for a file name: no folder separators.
std::string FileSafe(std::string s) {
  for (char& c : s)
    if (c == '/' || c == '\\') c = '_';
  return s;
}

}  // namespace

int RunDump(const std::string& arg, const TDumpOptions& options,
            const std::vector<std::string>& passwords) {
  if (options.Separator.size() != 1 || options.Separator == "\"" || options.Separator == "\r" ||
      options.Separator == "\n") {
    std::fprintf(stderr,
                 "zeprim: --separator '%s': give one character other than a quote or a line end "
                 "(',' or ';' or a tab)\n",
                 options.Separator.c_str());
    return 2;
  }
  const char sep = options.Separator[0];
  const bool json = options.Format == "json";
  std::optional<TTableArg> ta = ParseTableArg(arg);
  if (!ta) {
    std::fprintf(stderr, "zeprim: %s: no such table or folder\n", arg.c_str());
    return 2;
  }
  TPasswordSource source{passwords};
  TInspectedTable t = InspectTableUtf8(ta->Folder, ta->Name, source);
  if (t.DataPath.empty()) {
    std::fprintf(stderr, "zeprim: %s: no such table (no data file %s.dat in %s)\n", arg.c_str(),
                 ta->Name.c_str(), ta->Folder.c_str());
    return 2;
  }
  if (std::string old = EarlierFormatMessage(t); !old.empty()) {
    std::fprintf(stderr, "zeprim: %s: %s\n", t.Name.c_str(), old.c_str());
    return 1;
  }
  if (t.Encrypted && !t.PasswordAtHand) {
    std::fprintf(stderr,
                 "zeprim: %s: encrypted; %s (one password a line in --password-file FILE)\n",
                 t.Name.c_str(),
                 passwords.empty() ? "no password given" : "none of the passwords given fits");
    return 1;
  }
  // The columns asked for, as indexes of the table's fields.
  std::vector<size_t> columns;
  if (!options.Columns.empty() && t.DefinitionsRead) {
    for (const std::string& want : SplitList(options.Columns)) {
      size_t found = t.Fields.size();
      for (size_t i = 0; i < t.Fields.size(); ++i)
        if (SameTextIgnoreCase(t.Fields[i].Name, want)) {
          found = i;
          break;
        }
      if (found == t.Fields.size()) {
        std::string all;
        for (const TInspectedField& f : t.Fields) all += (all.empty() ? "" : ", ") + f.Name;
        std::fprintf(stderr, "zeprim: --columns: %s has no field '%s' (its fields: %s)\n",
                     t.Name.c_str(), want.c_str(), all.c_str());
        return 2;
      }
      columns.push_back(found);
    }
  }

  std::vector<TInspectedField> fields;
  uint32_t codePage = 0;
  int64_t written = 0;
  std::string failure;
  try {
    DumpTable(
        ta->Folder, ta->Name, source,
        [&](const TInspectedTable& h) {
          fields = t.Fields;
          codePage = TableCodePage(h);
          if (columns.empty())
            for (size_t i = 0; i < fields.size(); ++i) columns.push_back(i);
          if (options.Bom) std::fputs("\xEF\xBB\xBF", stdout);
          if (!json) {
            std::string line;
            for (size_t k = 0; k < columns.size(); ++k)
              line += (k ? std::string(1, sep) : "") + CsvQuote(fields[columns[k]].Name, sep);
            std::printf("%s\r\n", line.c_str());
          }
          if (options.Limit == 0) throw TLimitReached{};
        },
        [&](const TDumpedRecord& r) {
          auto bytesText = [&](size_t i, const std::string& b) -> std::string {
            if (options.BlobDir.empty()) return Base64(b);
            fs::path file = fs::path(options.BlobDir) / (t.Name + "." + std::to_string(r.RecordNo) +
                                                         "." + FileSafe(fields[i].Name) + ".bin");
            std::ofstream out(file, std::ios::binary);
            out << b;
            out.close();
            if (!out) throw std::runtime_error("cannot write " + file.string());
            return file.string();
          };
          std::string line;
          for (size_t k = 0; k < columns.size(); ++k) {
            const size_t i = columns[k];
            TTypedValue v = TypedValueOf(fields[i], r, i, codePage);
            using K = TTypedValue::TKind;
            std::string out;
            if (json) {
              switch (v.Kind) {
                case K::kNull:
                  out = "null";
                  break;
                case K::kInteger:
                  out = std::to_string(v.Integer);
                  break;
                case K::kReal:
                  out = nlohmann::json(v.Real).dump();
                  break;
                case K::kDecimal:
                  out = v.Text;
                  break;
                case K::kBoolean:
                  out = v.Boolean ? "true" : "false";
                  break;
                case K::kText:
                  out = JsonString(v.Text);
                  break;
                case K::kBytes:
                  out = JsonString(bytesText(i, v.Text));
                  break;
              }
              line += (k ? "," : "{") + JsonString(fields[i].Name) + ":" + out;
            } else {
              switch (v.Kind) {
                case K::kNull:
                  break;
                case K::kBoolean:
                  out = v.Boolean ? "TRUE" : "FALSE";
                  break;
                case K::kBytes:
                  out = CsvQuote(bytesText(i, v.Text), sep);
                  break;
                case K::kInteger:
                  out = std::to_string(v.Integer);
                  break;
                // The engine's own shortest text of the number.
                case K::kReal:
                  out = CsvQuote(*r.Texts[i], sep);
                  break;
                default:
                  out = CsvQuote(v.Text, sep);
                  break;
              }
              line += (k ? std::string(1, sep) : "") + out;
            }
          }
          if (json)
            std::printf("%s}\n", columns.empty() ? "{" : line.c_str());
          else
            std::printf("%s\r\n", line.c_str());
          if (options.Limit >= 0 && ++written >= options.Limit) throw TLimitReached{};
        });
  } catch (const TLimitReached&) {
  } catch (const std::exception& e) {
    std::fflush(stdout);
    std::fprintf(stderr, "zeprim: %s: %s\n", t.Name.c_str(), e.what());
    return 1;
  }
  std::fflush(stdout);
  return 0;
}

}  // namespace zeprim::tool
