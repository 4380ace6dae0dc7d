// zeprim info: a table's header, fields, indexes and counters.

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "components/table_inspector.h"
#include "tools/tool_common.h"
#include "tools/zeprim_commands.h"

namespace fs = std::filesystem;
using namespace zeprim;
using namespace zeprim_cli;

namespace {

// ---- info -----------------------------------------------------------------

nlohmann::ordered_json InfoJson(const TInspectedTable& t) {
  nlohmann::ordered_json j;
  j["table"] = t.Name;
  // A file whose path is empty is reported as null rather than as an object with size 0, so a
  // table without a BLOB file gives "blob": null.
  auto file = [](const std::string& path, uint64_t size) {
    return path.empty() ? nlohmann::ordered_json(nullptr)
                        : nlohmann::ordered_json{{"path", path}, {"size", size}};
  };
  j["files"] = {{"data", file(t.DataPath, t.DataSize)},
                {"index", file(t.IndexPath, t.IndexSize)},
                {"blob", file(t.BlobPath, t.BlobSize)}};
  j["version"] = t.Version;
  j["release"] =
      t.Release.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(t.Release);
  // True only when the version equals 6; any other version, lower or higher, gives false.
  j["current"] = t.Version == 6;
  j["description"] = t.Description;
  j["encrypted"] = t.Encrypted;
  j["locale"] = t.LocaleID;
  j["record_size"] = t.RecordSize;
  j["physical_records"] = t.PhysicalRecords;
  // A negative count means the count is not known; it becomes null here, and the text report
  // leaves its line out.
  j["record_count"] =
      t.RecordCount >= 0 ? nlohmann::ordered_json(t.RecordCount) : nlohmann::ordered_json(nullptr);
  j["last_record_id"] = t.LastRecordID;
  j["last_autoinc"] = t.LastAutoInc;
  j["last_blob_id"] = t.LastBlobID;
  j["blob_block_size"] = t.BlobBlockSize;
  j["index_page_size"] = t.IndexPageSize;
  nlohmann::ordered_json fields = nlohmann::ordered_json::array();
  for (const TInspectedField& f : t.Fields) {
    fields.push_back({{"number", f.Number},
                      {"name", f.Name},
                      {"type", f.TypeName},
                      {"type_code", f.Type},
                      {"subtype", f.SubType},
                      {"size", f.Size},
                      {"scale", f.Scale},
                      {"required", f.Required},
                      {"default", f.DefaultValue},
                      {"min", f.MinValue},
                      {"max", f.MaxValue}});
  }
  // When the definitions were not read, fields and indexes are null rather than empty arrays, so a
  // reader can tell "none" from "unknown".
  j["fields"] = t.DefinitionsRead ? fields : nlohmann::ordered_json(nullptr);
  nlohmann::ordered_json indexes = nlohmann::ordered_json::array();
  for (const TInspectedIndex& x : t.Indexes) {
    indexes.push_back({{"slot", x.Slot},
                       {"name", x.Name},
                       {"primary", x.Slot == 0},
                       {"unique", x.Unique},
                       {"descending", x.Descending},
                       {"case_insensitive", x.CaseInsensitive},
                       {"text", x.TextIndex},
                       {"key_length", x.KeyLength},
                       {"compression", x.Compression},
                       {"fields", x.Fields}});
  }
  j["indexes"] = t.DefinitionsRead ? indexes : nlohmann::ordered_json(nullptr);
  j["problems"] = t.Problems;
  return j;
}
}  // namespace

namespace zeprim_cli {

// Returns 2 when the argument names no table or there is no data file, 1 when the inspection
// recorded problems, and 0 otherwise, in both JSON and text mode.
int RunInfo(const std::string& arg, const TPasswords& passwords, bool json) {
  std::optional<TTableArg> ta = ParseTableArg(arg);
  if (!ta) {
    std::fprintf(stderr, "zeprim: %s: no such table or folder\n", arg.c_str());
    return 2;
  }
  TInspectedTable t = tool::InspectTableUtf8(ta->Folder, ta->Name, TPasswordSource{passwords.List});
  // The inspection returns a table even when nothing was found; an empty data path is what marks
  // the table as missing.
  if (t.DataPath.empty()) {
    std::fprintf(stderr, "zeprim: %s: no such table (no data file %s.dat in %s)\n", arg.c_str(),
                 ta->Name.c_str(), ta->Folder.c_str());
    return 2;
  }
  // Non-empty text means the table is in an earlier format; it goes into "advice" for JSON and to
  // stderr for text.
  std::string old = tool::EarlierFormatMessage(t);
  if (json) {
    nlohmann::ordered_json j = InfoJson(t);
    j["advice"] = old.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(old);
    // Indent 2, non-ASCII kept as is, and invalid UTF-8 in names replaced rather than throwing
    // during the dump.
    std::printf("%s\n", j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
    // In JSON mode the problems are not echoed to stderr; they are in the "problems" array, and
    // only the exit status reflects them.
    return t.Problems.empty() ? 0 : 1;
  }
  std::printf("table            %s\n", t.Name.c_str());
  // The data file is always listed; the index and BLOB files are appended on the same line,
  // comma-separated, only when they exist.
  std::printf("files            %s (%s)", t.DataPath.c_str(), HumanSize(t.DataSize).c_str());
  if (!t.IndexPath.empty())
    std::printf(", %s (%s)", t.IndexPath.c_str(), HumanSize(t.IndexSize).c_str());
  if (!t.BlobPath.empty())
    std::printf(", %s (%s)", t.BlobPath.c_str(), HumanSize(t.BlobSize).c_str());
  std::printf("\n");
  std::printf("version          %u (%s)\n", t.Version,
              t.Release.empty() ? "unknown" : t.Release.c_str());
  std::printf("description      %s\n", t.Description.c_str());
  std::printf("encrypted        %s\n", t.Encrypted ? "yes" : "no");
  std::printf("locale           0x%08X\n", t.LocaleID);
  std::printf("record size      %u\n", t.RecordSize);
  std::printf("physical records %u\n", t.PhysicalRecords);
  if (t.RecordCount >= 0)
    std::printf("record count     %lld\n", static_cast<long long>(t.RecordCount));
  std::printf("last record id   %d\n", t.LastRecordID);
  std::printf("last autoinc     %d\n", t.LastAutoInc);
  std::printf("last BLOB id     %d\n", t.LastBlobID);
  std::printf("BLOB block size  %u\n", t.BlobBlockSize);
  // A page size of zero is left out of the report.
  if (t.IndexPageSize) std::printf("index page size  %u\n", t.IndexPageSize);
  if (t.DefinitionsRead) {
    // Columns are padded by characters, so names with Polish letters line up.
    size_t width = 30;
    // The width is at least 30 and grows to the longest field or index name, so both lists share
    // one name column.
    for (const TInspectedField& f : t.Fields) width = std::max(width, tool::Utf8Length(f.Name));
    for (const TInspectedIndex& x : t.Indexes) width = std::max(width, tool::Utf8Length(x.Name));
    std::printf("\nfields (%zu):\n", t.Fields.size());
    for (const TInspectedField& f : t.Fields) {
      // An empty type name falls back to the numeric type code; the temporary string lives until
      // the printf returns, so its c_str stays valid.
      std::printf("  %4u %s %-10s size %-4u scale %-2u%s", f.Number,
                  tool::PadRight(f.Name, width).c_str(),
                  f.TypeName.empty() ? std::to_string(f.Type).c_str() : f.TypeName.c_str(), f.Size,
                  f.Scale, f.Required ? " required" : "");
      if (!f.DefaultValue.empty()) std::printf(" default '%s'", f.DefaultValue.c_str());
      if (!f.MinValue.empty()) std::printf(" min '%s'", f.MinValue.c_str());
      if (!f.MaxValue.empty()) std::printf(" max '%s'", f.MaxValue.c_str());
      std::printf("\n");
    }
    std::printf("\nindexes (%zu):\n", t.Indexes.size());
    for (const TInspectedIndex& x : t.Indexes) {
      std::string fields;
      // Field numbers are joined with commas, e.g. {1,3} gives "1,3".
      for (uint16_t n : x.Fields) fields += (fields.empty() ? "" : ",") + std::to_string(n);
      std::printf(
          "  %2u %s key %-4u%s%s%s%s compression %u fields %s\n", x.Slot,
          tool::PadRight(x.Name.empty() ? (x.Slot == 0 ? "(primary)" : "") : x.Name, width).c_str(),
          x.KeyLength, x.Unique ? " unique" : "", x.Descending ? " descending" : "",
          x.CaseInsensitive ? " no-case" : "", x.TextIndex ? " text" : "", x.Compression,
          fields.c_str());
    }
  }
  // Advice and problems go to stderr after the report, so stdout holds only the table description.
  if (!old.empty()) std::fprintf(stderr, "zeprim: %s: %s\n", t.Name.c_str(), old.c_str());
  for (const std::string& p : t.Problems)
    std::fprintf(stderr, "zeprim: %s: %s\n", t.Name.c_str(), p.c_str());
  return t.Problems.empty() ? 0 : 1;
}

}  // namespace zeprim_cli
