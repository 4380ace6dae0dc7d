/*
 * Writes the records of one table to standard output, as CSV or as one JSON object per line.
 * RunDump first checks the separator, the table, its format and its password, and turns --columns
 * into field indexes. It then reads records through TTypedTableReader and formats each value into
 * a TOutput buffer, with AddCsv and AddJson doing the quoting and escaping. Values that cannot be
 * shown are reported through TValueWarnings and written as null.
 */
#include "tools/dump_command.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "components/typed_table_reader.h"
#include "platform/collation.h"
#include "tools/tool_common.h"

namespace zeprim::tool {

namespace fs = std::filesystem;

namespace {

// Empty pieces are kept: "a,,b" gives "a", "", "b", and "" gives one empty piece, so a stray comma
// asks for a field named "".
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

// Standard output through one large buffer: a record's values are appended
// as they are formatted, and written out in large pieces.
class TOutput {
 public:
  // The buffer is written only after a whole line, once 256 KiB (1 << 18) are held. The extra 4096
  // bytes leave room for the line that crosses that mark.
  TOutput() { buf_.reserve(kFlushAt + 4096); }
  ~TOutput() { Flush(); }
  void Add(std::string_view s) { buf_.append(s); }
  void Add(char c) { buf_ += c; }
  void Add(const char* p, size_t n) { buf_.append(p, n); }
  void EndLine(const char* end) {
    buf_ += end;
    if (buf_.size() >= kFlushAt) Flush();
  }
  void Flush() {
    if (!buf_.empty()) std::fwrite(buf_.data(), 1, buf_.size(), stdout);
    buf_.clear();
    std::fflush(stdout);
  }

 private:
  static constexpr size_t kFlushAt = 1 << 18;
  std::string buf_;
};

// A value is quoted only when it holds a quote, CR, LF or the separator. Each quote inside it is
// doubled, so a"b becomes "a""b".
void AddCsv(TOutput& out, std::string_view s, char sep) {
  bool quote = false;
  for (char c : s)
    if (c == '"' || c == '\r' || c == '\n' || c == sep) {
      quote = true;
      break;
    }
  if (!quote) return out.Add(s);
  out.Add('"');
  size_t from = 0;
  for (size_t i = 0; i < s.size(); ++i)
    if (s[i] == '"') {
      out.Add(s.substr(from, i + 1 - from));
      out.Add('"');
      from = i + 1;
    }
  out.Add(s.substr(from));
  out.Add('"');
}

// A JSON string literal; bytes that are not UTF-8 become U+FFFD.
void AddJson(TOutput& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out.Add('"');
  size_t from = 0;
  auto flushTo = [&](size_t i) { out.Add(s.substr(from, i - from)); };
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      // The length of a valid sequence here, 0 when it is not one.
      size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
      if (n > 0 && i + n <= s.size()) {
        for (size_t k = 1; k < n; ++k)
          if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) n = 0;
        const unsigned char c1 = n ? static_cast<unsigned char>(s[i + 1]) : 0;
        if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 >= 0xA0) || (c == 0xF0 && c1 < 0x90) ||
            (c == 0xF4 && c1 >= 0x90))
          n = 0;  // overlong, surrogate, beyond U+10FFFF
      } else {
        n = 0;
      }
      if (n > 0) {
        i += n;
        continue;
      }
      // Only the failing byte is replaced and the scan moves one byte on. A cut-off E2 82 at the
      // end therefore becomes two U+FFFD.
      flushTo(i);
      out.Add("\xEF\xBF\xBD");
      from = ++i;
      continue;
    }
    flushTo(i);
    switch (c) {
      case '"':
        out.Add("\\\"");
        break;
      case '\\':
        out.Add("\\\\");
        break;
      case '\n':
        out.Add("\\n");
        break;
      case '\r':
        out.Add("\\r");
        break;
      case '\t':
        out.Add("\\t");
        break;
      default: {
        const char u[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
        out.Add(u, 6);
      }
    }
    from = ++i;
  }
  flushTo(s.size());
  out.Add('"');
}

}  // namespace

int RunDump(const std::string& arg, const TDumpOptions& options,
            const std::vector<std::string>& passwords) {
  // Exit code 2 answers a bad argument or a missing table, 1 a table that cannot be dumped or
  // values written as null, and 0 a clean dump. The separator must be one byte other than a quote
  // or a line end, since AddCsv quotes on those.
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
  // When the field definitions were not read, --columns is passed over and every field is dumped.
  // Names match without regard to case, in the order given, and a name given twice gives its
  // column twice.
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

  TValueWarnings warnings(t.Name, "written as null");
  TOutput out;
  try {
    TTypedTableReader reader(ta->Folder, ta->Name, source);
    const std::vector<TInspectedField>& fields = reader.Table().Fields;
    // An empty selection means every field, in table order.
    if (columns.empty())
      for (size_t i = 0; i < fields.size(); ++i) columns.push_back(i);
    reader.SelectFields(columns);
    // Names written once: the CSV header, the JSON keys.
    std::vector<std::string> keys(columns.size());
    if (options.Bom) out.Add("\xEF\xBB\xBF");
    // The record identifier first, under the name the SQLite export gives
    // its column, so that a dump joins the export.
    const bool id = options.WithId;
    if (id && !json) AddCsv(out, "RecordID", sep);
    for (size_t k = 0; k < columns.size(); ++k) {
      if (json) {
        // Each JSON key carries its opening brace or comma. With no id, columns Name and Age give
        // {"Name": and ,"Age":; with an id, the brace comes with RecordID for each record.
        keys[k] = std::string(k || id ? "," : "{") + JsonString(fields[columns[k]].Name) + ":";
      } else {
        if (k || id) out.Add(sep);
        AddCsv(out, fields[columns[k]].Name, sep);
      }
    }
    if (!json) out.EndLine("\r\n");
    char num[kValueTextRoom];
    int64_t written = 0;
    // A negative Limit dumps every record; Limit 0 writes only the header line in CSV.
    while ((options.Limit < 0 || written < options.Limit) && reader.Next()) {
      const TTypedRecord& r = reader.Record();
      auto bytesText = [&](size_t i, std::string_view b) -> std::string {
        // Bytes go inline as Base64 or, with a blob folder, into a file named
        // table.recordno.field.bin whose path is written instead. A failed write throws and ends
        // the dump with code 1.
        if (options.BlobDir.empty()) return Base64(std::string(b));
        fs::path file = fs::path(options.BlobDir) / (t.Name + "." + std::to_string(r.RecordNo) +
                                                     "." + FileSafe(fields[i].Name) + ".bin");
        std::ofstream f(file, std::ios::binary);
        f.write(b.data(), static_cast<std::streamsize>(b.size()));
        f.close();
        if (!f)
          throw std::runtime_error("cannot write " + file.string() + " (" + std::strerror(errno) +
                                   "); give --blobs a folder that can be "
                                   "written");
        return file.string();
      };
      if (id) {
        if (json) out.Add("{\"RecordID\":");
        out.Add(std::string_view(num, FormatInteger(r.RecordID, num)));
      }
      for (size_t k = 0; k < columns.size(); ++k) {
        const size_t i = columns[k];
        const TTypedValue& v = r.Values[i];
        if (json)
          out.Add(keys[k]);
        else if (k || id)
          out.Add(sep);
        size_t n = 0;
        switch (v.Kind) {
          // continue moves on to the next column. In CSV a null leaves the field empty between
          // separators.
          case TValueKind::kNull:
            if (json) out.Add("null");
            continue;
          case TValueKind::kUnreadable:
            // Unreadable values are written as null and reported, which makes the exit code 1.
            warnings.Value(r.RecordNo, fields[i].Name, v.Bytes);
            if (json) out.Add("null");
            continue;
          case TValueKind::kInteger:
            n = FormatInteger(v.Integer, num);
            break;
          case TValueKind::kFloat:
            if (json && !std::isfinite(v.Float)) {
              warnings.Value(r.RecordNo, fields[i].Name,
                             std::isnan(v.Float) ? "NaN, which JSON cannot hold"
                                                 : "an infinity, which JSON cannot hold");
              out.Add("null");
              continue;
            }
            n = FormatDouble(v.Float, num);
            break;
          case TValueKind::kDecimal:
            n = FormatDecimal(v.Decimal, num);
            break;
          case TValueKind::kBoolean:
            if (json)
              out.Add(v.Integer ? "true" : "false");
            else
              out.Add(v.Integer ? "TRUE" : "FALSE");
            continue;
          case TValueKind::kDate:
            n = FormatDate(static_cast<int32_t>(v.Integer), num);
            break;
          case TValueKind::kTime:
            n = FormatTime(static_cast<int32_t>(v.Integer), num);
            break;
          case TValueKind::kTimestamp:
            n = FormatTimestamp(static_cast<int32_t>(v.Integer), v.Msec, num);
            break;
          case TValueKind::kText:
            if (json)
              AddJson(out, v.Bytes);
            else
              AddCsv(out, v.Bytes, sep);
            continue;
          case TValueKind::kBytes: {
            const std::string text = bytesText(i, v.Bytes);
            if (json)
              AddJson(out, text);
            else
              AddCsv(out, text, sep);
            continue;
          }
        }
        // A JSON number without a point or an exponent reads back as an
        // integer: "-0" and "2" are written "-0.0" and "2.0".
        if (json && v.Kind == TValueKind::kFloat &&
            std::string_view(num, n).find_first_of(".e") == std::string_view::npos) {
          num[n++] = '.';
          num[n++] = '0';
        }
        const std::string_view text(num, n);
        // Dates and times become JSON strings, while numbers stay bare. In CSV every value goes
        // through AddCsv, so a value holding the separator gets quotes.
        const bool quoted = v.Kind == TValueKind::kDate || v.Kind == TValueKind::kTime ||
                            v.Kind == TValueKind::kTimestamp;
        if (json && quoted) {
          out.Add('"');
          out.Add(text);
          out.Add('"');
        } else if (json) {
          out.Add(text);
        } else {
          AddCsv(out, text, sep);
        }
      }
      // Every JSON object closes here: the brace opened by the first key or by RecordID, or "{}"
      // when there was neither.
      if (json)
        out.EndLine(columns.empty() && !id ? "{}\n" : "}\n");
      else
        out.EndLine("\r\n");
      ++written;
    }
  } catch (const std::exception& e) {
    // What was formatted before the failure is still written, so standard output holds the earlier
    // records and any part of the failing one.
    out.Flush();
    std::fprintf(stderr, "zeprim: %s: %s\n", t.Name.c_str(), e.what());
    return 1;
  }
  out.Flush();
  warnings.Finish();
  // Values written as null make the run answer 1, even though every record was written.
  return warnings.Count() > 0 ? 1 : 0;
}

}  // namespace zeprim::tool
