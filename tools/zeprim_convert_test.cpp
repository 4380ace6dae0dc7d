// zeprim check and convert as an administrator uses them: the run's log in
// the backup folder, the summary of what changed a table's shape and what
// the repair mended, the comparison with the originals, JSON documents,
// the folders and tables check looks at, and Ctrl-C in the middle of a run.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/os_file.h"
#include "support/md5.h"
#include "tests/support/temp_folder.h"
#include "tools/legacy_writer/legacy_table_writer.h"
#include "tools/tool_test_support.h"

namespace zeprim {
namespace {

namespace fs = std::filesystem;
using legacy_writer::LegacyField;
using legacy_writer::LegacyIndexSpec;
using legacy_writer::LegacyRecordSpec;
using legacy_writer::LegacyTableFiles;
using legacy_writer::LegacyTableSpec;
using legacy_writer::LegacyValue;
using legacy_writer::WriteLegacyTable;
using testing::ReadFileText;
using testing::RunProgram;
using testing::TempFolder;
using testing::ToolResult;
using testing::TRunning;
using testing::Zeprim;
using Json = nlohmann::ordered_json;

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

std::vector<std::string> LinesOf(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// A table of n records; ids gives the record identifiers of the first
// records (0: the record's number), reserved adds a field named "recordid".
// The writer leaves the header's last record identifier at 0, which the
// repair after the upgrade mends.
LegacyTableSpec Table(uint8_t version, int n, std::vector<int32_t> ids = {},
                      bool reserved = false) {
  LegacyTableSpec t;
  t.Version = version;
  t.Fields = {LegacyField("Id", 6), LegacyField("Name", 1, 0, 30)};
  if (reserved) t.Fields.push_back(LegacyField("recordid", 6));
  LegacyIndexSpec primary;
  primary.Fields = {1};
  primary.Unique = true;
  t.Indexes = {primary};
  for (int i = 1; i <= n; ++i) {
    LegacyRecordSpec r;
    const std::string name = "name " + std::to_string(i);
    r.Values = reserved ? std::vector<LegacyValue>{int64_t{i}, name, int64_t{i * 10}}
                        : std::vector<LegacyValue>{int64_t{i}, name};
    if (static_cast<size_t>(i) <= ids.size()) r.RecordID = ids[i - 1];
    t.Records.push_back(r);
  }
  return t;
}

std::map<std::string, std::string> Checksums(const fs::path& folder) {
  std::map<std::string, std::string> out;
  for (auto& e : fs::directory_iterator(folder)) {
    if (!e.is_regular_file() || e.path().extension() == ".lck") continue;
    std::string bytes = ReadFileText(e.path());
    TDigest d = DigestBuffer(bytes.data(), bytes.size());
    out[e.path().filename().string()] = std::string(d.begin(), d.end());
  }
  return out;
}

// The value after "prefix" on the line that starts with it.
std::string After(const std::string& text, const std::string& prefix) {
  for (const std::string& line : LinesOf(text))
    if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
  return "";
}

// ---- log, summary, comparison -------------------------------------------------

TEST(ZeprimConvert, LogsEveryLineAndSummarisesRenamesAndRepairs) {
  TempFolder dir;
  const std::string baza = dir.Str() + "/baza";
  fs::create_directories(baza);
  WriteLegacyTable(Table(5, 3), baza, "plain");
  // Records 3 and 4 hold the identifiers of records 2 and 1: the repair
  // gives both new numbers. The field "recordid" is renamed.
  WriteLegacyTable(Table(1, 5, {1, 2, 2, 1}, true), baza, "mended");
  // A user's file that the run deletes with the upgrade backups.
  dir.Write("baza/notes.pup", "mine");

  // check warns of the rename before anything changes.
  auto before = Checksums(baza);
  ToolResult check = Zeprim("check " + baza);
  EXPECT_EQ(check.Status, 0) << check.Out << check.Err;
  EXPECT_TRUE(Has(check.Out, "will rename field 'recordid' to '_recordid' (a reserved name)"))
      << check.Out;
  EXPECT_EQ(Checksums(baza), before);

  ToolResult r = Zeprim("convert --compare " + baza);
  ASSERT_EQ(r.Status, 0) << r.Out << r.Err;
  // The summary: the rename and the repair's real mends under the table's
  // line; the lines every upgrade's repair writes stay in the log.
  const std::string indent(29, ' ');
  const std::vector<std::string> out = LinesOf(r.Out);
  auto at = std::find_if(out.begin(), out.end(),
                         [](const std::string& l) { return l.rfind("mended.dat ", 0) == 0; });
  ASSERT_NE(at, out.end()) << r.Out;
  EXPECT_EQ(*at, "mended.dat                   upgraded");
  EXPECT_EQ(at[1], indent +
                       "renamed field 'recordid' to '_recordid' (a reserved name): "
                       "applications that use the name must use the new one");
  EXPECT_EQ(at[2],
            indent + "repaired: Record ID 2 for physical record # 3 is invalid, error fixed");
  EXPECT_EQ(at[3],
            indent + "repaired: Record ID 1 for physical record # 4 is invalid, error fixed");
  EXPECT_FALSE(Has(r.Out, "Invalid total record count of 0")) << r.Out;
  // The comparison shows the repair's changes as such.
  EXPECT_TRUE(Has(r.Out, "plain: 3 records, all values identical\n")) << r.Out;
  EXPECT_TRUE(Has(r.Out, "mended: field 'recordid' renamed to '_recordid' (a reserved name)"));
  EXPECT_TRUE(Has(r.Out, "mended: record 3: record identifier 2 became ")) << r.Out;
  EXPECT_TRUE(Has(r.Out, "mended: record 4: record identifier 1 became ")) << r.Out;
  EXPECT_TRUE(Has(r.Out, "mended: 5 records, all values identical but for the changes shown above"))
      << r.Out;

  // The log is in the backup folder and holds every line the upgrade and
  // the repair wrote, each with its table's name.
  const std::string logPath = After(r.Out, "log: ");
  ASSERT_FALSE(logPath.empty()) << r.Out;
  EXPECT_EQ(fs::path(logPath).parent_path(), fs::path(dir.Str() + "/old"));
  const std::string logText = ReadFileText(logPath);
  EXPECT_TRUE(Has(logText,
                  "mended.dat: Field name 'recordid' is a reserved field name and has "
                  "been changed to '_recordid'\n"))
      << logText;
  EXPECT_TRUE(Has(logText, "mended.dat: Invalid total record count of 0, error fixed\n"));
  EXPECT_TRUE(Has(logText, "plain.dat: Repair of table plain started at "));
  EXPECT_TRUE(Has(r.Err,
                  "deleted notes.pup: a *.?up file is deleted with the upgrade backups; "
                  "its copy is in " +
                      dir.Str() + "/old\n"))
      << r.Err;
  EXPECT_FALSE(fs::exists(dir.Path() / "baza/notes.pup"));
  EXPECT_EQ(ReadFileText(dir.Path() / "old/notes.pup"), "mine");
  // Without a terminal the same lines went to standard error; each is in
  // the log, and so is the summary.
  for (const std::string& line : LinesOf(r.Err)) EXPECT_TRUE(Has(logText, line + "\n")) << line;
  for (const std::string& line : out) EXPECT_TRUE(Has(logText, line + "\n")) << line;

  // compare on its own tells the renumbered identifiers from differences.
  ToolResult alone = Zeprim("compare " + dir.Str() + "/old/mended " + baza + "/mended");
  EXPECT_EQ(alone.Status, 0) << alone.Out << alone.Err;
  EXPECT_TRUE(Has(alone.Out, "(the repair renumbers a zero or duplicate identifier)")) << alone.Out;
}

// Records the repair deletes (here the later of two records with the same
// unique key) are never passed over: the table counts as converted with
// losses, its line says how many records were mended and deleted and where
// the originals are, and the exit status is 1.
TEST(ZeprimConvert, RecordsTheRepairDeletesAreCountedAndFailTheRun) {
  TempFolder dir;
  const std::string baza = dir.Str() + "/baza";
  fs::create_directories(baza);
  LegacyTableSpec twice = Table(4, 4);
  twice.Records[2].Values[0] = int64_t{1};
  twice.Records[3].Values[0] = int64_t{2};
  WriteLegacyTable(twice, baza, "twice");
  WriteLegacyTable(Table(4, 3), baza, "sound");
  for (const char* jobs : {"1", "2"}) {
    SCOPED_TRACE(jobs);
    ToolResult r = Zeprim(std::string("convert --jobs ") + jobs + " --json " + baza);
    EXPECT_EQ(r.Status, 1) << r.Out << r.Err;
    Json doc = Json::parse(r.Out);
    EXPECT_EQ(doc["totals"]["converted"], 1);
    EXPECT_EQ(doc["totals"]["converted_with_losses"], 1);
    for (const auto& t : doc["tables"]) {
      const bool lossy = t["table"] == "twice.dat";
      EXPECT_EQ(t["result"], lossy ? "upgraded with losses" : "upgraded");
      EXPECT_EQ(t["records_deleted"], lossy ? 2 : 0);
    }
    // Again from the originals, with the summary as text.
    fs::remove_all(baza);
    fs::rename(dir.Path() / "old", baza);
    for (auto& e : fs::directory_iterator(baza))
      if (e.path().extension() == ".log") fs::remove(e.path());
  }
  ToolResult text = Zeprim("convert " + baza);
  EXPECT_EQ(text.Status, 1);
  EXPECT_TRUE(Has(text.Out, "twice.dat                    upgraded with losses\n")) << text.Out;
  EXPECT_TRUE(Has(text.Out, "repair: 0 records mended, 2 records deleted; the originals are in " +
                                dir.Str() + "/old\n"))
      << text.Out;
  EXPECT_TRUE(
      Has(text.Out,
          "tables: 1 converted, 1 converted with losses, 0 already current, 0 failed, 0 skipped"))
      << text.Out;
}

// A definition the records cannot be read by (the sample database's goods
// table of release 1.08 with the type byte of its second field damaged) is
// refused with the field named, its files as they were, and the other
// tables converted; no run aborts (the repair once used freed memory here).
TEST(ZeprimConvert, ADamagedDefinitionIsRefusedAndTheOtherTablesConvert) {
  TempFolder dir;
  const std::string baza = dir.Str() + "/baza";
  ToolResult made = RunProgram("cd " + dir.Str() + " && " + std::string(ZEPRIM_MAKE_SAMPLE_DB),
                               "--records 300 " + baza);
  ASSERT_EQ(made.Status, 0) << made.Err;
  const fs::path goods = fs::path(baza) / "towary.dat";
  ASSERT_TRUE(fs::exists(goods));
  {
    std::fstream f(goods, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(8);
    ASSERT_EQ(f.get(), 3);  // release 1.08
    f.seekg(979);           // the type byte of field 2 (a string)
    ASSERT_EQ(f.get(), 1);
    f.seekp(979);
    f.put(static_cast<char>(0xFE));
  }
  for (const char* jobs : {"1", "2"}) {
    SCOPED_TRACE(jobs);
    auto before = Checksums(baza);
    ToolResult r = Zeprim(std::string("convert --jobs ") + jobs + " " + baza);
    EXPECT_EQ(r.Status, 1) << r.Out << r.Err;
    EXPECT_TRUE(Has(r.Out, "towary.dat                   failed: ")) << r.Out;
    EXPECT_TRUE(Has(r.Out, "'Nazwa'")) << r.Out;
    auto after = Checksums(baza);
    for (const char* ext : {".dat", ".idx", ".blb"}) {
      const std::string name = std::string("towary") + ext;
      if (before.count(name)) {
        EXPECT_EQ(after[name], before[name]) << name;
      }
    }
    EXPECT_FALSE(fs::exists(fs::path(baza) / "towary.dup"));
    int others = 0;
    for (auto& e : fs::directory_iterator(baza)) {
      // The encrypted one fails for want of its password.
      if (e.path().extension() != ".dat" || e.path().stem() == "towary" ||
          e.path().stem() == "pensje")
        continue;
      ++others;
      ToolResult verify = Zeprim("verify " + e.path().string());
      EXPECT_EQ(verify.Status, 0) << verify.Out << verify.Err;
    }
    EXPECT_GT(others, 0);
    fs::remove_all(baza);
    fs::rename(dir.Path() / "old", baza);
    for (auto& e : fs::directory_iterator(baza))
      if (e.path().extension() == ".log") fs::remove(e.path());
  }
}

// Sound conversions compare identical: the sample database, and doubles
// that need 17 digits in FLOAT and MONEY fields beside fields the
// conversion renames (a reserved name, a name starting with a digit, a
// duplicate), each rename listed as the conversion's.
TEST(ZeprimConvert, CompareFindsSoundConversionsIdentical) {
  TempFolder dir;
  const std::string baza = dir.Str() + "/baza";
  ToolResult sample =
      RunProgram("cd " + dir.Str() + " && " + std::string(ZEPRIM_MAKE_SAMPLE_DB), "baza");
  ASSERT_EQ(sample.Status, 0) << sample.Err;
  LegacyTableSpec t;
  t.HasPrimaryIndex = false;
  t.Version = 3;
  t.Fields = {LegacyField("Id", 6),         LegacyField("FD", 7),   LegacyField("Price", 7, 21),
              LegacyField("recordid", 6),   LegacyField("1ABC", 6), LegacyField("name", 1, 0, 10),
              LegacyField("Name", 1, 0, 10)};
  const double values[] = {
      0.1 + 0.2, 1.0 / 3, 123456789.12345678, 1234567.891234567, -1.0000000000000002, -0.0, 5e-324};
  for (int i = 0; i < 7; ++i) {
    LegacyRecordSpec r;
    r.Values = {int64_t{i + 1}, values[i],        values[6 - i],   int64_t{i},
                int64_t{-i},    std::string("a"), std::string("b")};
    t.Records.push_back(r);
  }
  WriteLegacyTable(t, baza, "liczby");

  std::ofstream(dir.Path() / "passwords") << "demo\n";
  const std::string passwords = " --password-file " + dir.Str() + "/passwords ";
  ToolResult r = Zeprim("convert --compare" + passwords + baza);
  EXPECT_EQ(r.Status, 0) << r.Out << r.Err;
  EXPECT_FALSE(Has(r.Out, "differences")) << r.Out;
  EXPECT_TRUE(Has(r.Out, "liczby: 7 records, all values identical")) << r.Out;
  for (const char* rename : {"field 'recordid' renamed to '_recordid' (a reserved name)",
                             "field '1ABC' renamed to '_1ABC' (a name cannot start with '1')",
                             "field 'Name' renamed to '_7Name' (the name of field 6)"})
    EXPECT_TRUE(Has(r.Out, std::string("liczby: ") + rename)) << rename << "\n" << r.Out;
  // Every table of the sample database compares identical too.
  size_t identical = 0;
  for (const std::string& line : LinesOf(r.Out))
    identical += line.find(" records, all values identical") != std::string::npos;
  size_t tables = 0;
  for (auto& e : fs::directory_iterator(baza)) tables += e.path().extension() == ".dat";
  EXPECT_EQ(identical, tables) << r.Out;

  // compare of the two folders says the same, table by table.
  ToolResult folders = Zeprim("compare" + passwords + dir.Str() + "/old " + baza);
  EXPECT_EQ(folders.Status, 0) << folders.Out << folders.Err;
  EXPECT_TRUE(Has(folders.Out, std::to_string(tables) + " tables compared: ")) << folders.Out;
  EXPECT_TRUE(Has(folders.Out, "liczby: 7 records, all values identical")) << folders.Out;
}

// A memo whose first block claims more bytes than its chain holds: the
// earlier readers cannot read it, the repair sets the length to what the
// chain holds. compare on its own cannot tell that from a loss; convert
// --compare knows it from the repair's log.
TEST(ZeprimConvert, CompareKnowsTheRepairsMendsFromItsLog) {
  TempFolder dir;
  const std::string baza = dir.Str() + "/baza";
  fs::create_directories(baza);
  LegacyTableSpec spec = Table(5, 3);
  spec.Fields.push_back(LegacyField("Notes", 3, 22));
  for (int i = 0; i < 3; ++i)
    spec.Records[i].Values.push_back(std::vector<uint8_t>{'m', 'e', 'm', 'o', uint8_t('1' + i)});
  const legacy_writer::LegacyTableFiles files = WriteLegacyTable(spec, baza, "t");
  const uint32_t block = files.BlobFirstBlocks[1][2];
  ASSERT_GT(block, 0u);
  {
    std::fstream blb(baza + "/t.blb", std::ios::in | std::ios::out | std::ios::binary);
    blb.seekp(static_cast<std::streamoff>(512 + (block - 1) * spec.BlobBlockSize + 14));
    const char length[4] = {'\x00', '\x10', 0, 0};  // 4096
    blb.write(length, 4);
  }
  ToolResult r = Zeprim("convert --compare " + baza);
  EXPECT_EQ(r.Status, 0) << r.Out << r.Err;
  EXPECT_TRUE(Has(r.Out,
                  "repaired: BLOB size mismatch in BLOB file for physical record # 2 "
                  "(logical record ID of 2), error fixed"))
      << r.Out;
  EXPECT_TRUE(Has(r.Out, "t: record 2 field 'Notes': its earlier BLOB cannot be read (")) << r.Out;
  EXPECT_TRUE(Has(r.Out, "and is now 'memo2' (the repair mended the BLOB chain)")) << r.Out;
  EXPECT_TRUE(Has(r.Out, "t: 3 records, all values identical but for the changes shown above"))
      << r.Out;

  ToolResult alone = Zeprim("compare " + dir.Str() + "/old/t " + baza + "/t");
  EXPECT_EQ(alone.Status, 1) << alone.Out << alone.Err;
  EXPECT_TRUE(Has(alone.Out, "t: 3 records compared, 1 differences")) << alone.Out;
}

// ---- several tables at once -------------------------------------------------

// A folder's files, the last-update time of current data files blanked.
std::map<std::string, std::string> FilesButUpdateTimes(const fs::path& folder) {
  std::map<std::string, std::string> out;
  for (auto& e : fs::directory_iterator(folder)) {
    const std::string name = e.path().filename().string();
    if (!e.is_regular_file() || e.path().extension() == ".lck" ||
        name.rfind("zeprim-convert-", 0) == 0)
      continue;
    std::string bytes = ReadFileText(e.path());
    if (e.path().extension() == ".dat" && bytes.size() > 71 && bytes[8] == '\x06')
      bytes.replace(63, 8, 8, '\0');  // the header's last-update time
    TDigest d = DigestBuffer(bytes.data(), bytes.size());
    out[name] = std::string(d.begin(), d.end());
  }
  return out;
}

TEST(ZeprimConvert, JobsGiveTheResultsOfOneJobInItsOrder) {
  TempFolder dir;
  for (const std::string run : {"one", "three"}) {
    const std::string baza = dir.Str() + "/" + run + "/baza";
    fs::create_directories(baza);
    for (int t = 0; t < 5; ++t)
      WriteLegacyTable(Table(static_cast<uint8_t>(t), 40 + t), baza, "t" + std::to_string(t));
    WriteLegacyTable(Table(1, 5, {1, 2, 2, 1}, true), baza, "mended");
    std::ofstream(baza + "/garbage.dat", std::ios::binary) << std::string(400, 'g');
  }
  ToolResult one = Zeprim("convert --jobs 1 " + dir.Str() + "/one/baza");
  ToolResult three = Zeprim("convert --jobs=3 " + dir.Str() + "/three/baza");
  EXPECT_EQ(one.Status, 1) << one.Out << one.Err;  // garbage.dat failed
  EXPECT_EQ(three.Status, one.Status);
  auto same = [&](std::string text) {
    for (const std::string& from : {dir.Str() + "/one/", dir.Str() + "/three/"})
      for (size_t at; (at = text.find(from)) != std::string::npos;)
        text.replace(at, from.size(), "D/");
    text = std::regex_replace(text, std::regex("[0-9]{8}-[0-9]{6}(-[0-9]+)?\\.log"), "L.log");
    return std::regex_replace(
        text, std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{1,2}:[0-9]{2}:[0-9]{2}"), "T");
  };
  EXPECT_EQ(same(three.Out), same(one.Out));
  EXPECT_EQ(same(three.Err), same(one.Err));
  EXPECT_TRUE(Has(one.Out, "garbage.dat                  failed: ")) << one.Out;
  EXPECT_EQ(same(ReadFileText(After(three.Out, "log: "))),
            same(ReadFileText(After(one.Out, "log: "))));
  for (const char* folder : {"baza", "old"}) {
    auto a = FilesButUpdateTimes(dir.Path() / "one" / folder);
    auto b = FilesButUpdateTimes(dir.Path() / "three" / folder);
    std::string differ;
    for (const auto& [name, digest] : a)
      if (!b.count(name) || b[name] != digest) differ += " " + name;
    for (const auto& [name, digest] : b)
      if (!a.count(name)) differ += " +" + name;
    EXPECT_EQ(differ, "") << folder;
  }
}

TEST(ZeprimConvert, JobsMustBeAWholeNumberFromOne) {
  TempFolder dir;
  const std::string baza = dir.Str() + "/baza";
  fs::create_directories(baza);
  WriteLegacyTable(Table(5, 3), baza, "plain");
  const auto before = Checksums(baza);
  for (const std::string bad : {"0", "-1", "abc", "2x", "1.5", "''", "99999999999"}) {
    ToolResult r = Zeprim("convert --jobs " + bad + " " + baza);
    EXPECT_EQ(r.Status, 2) << bad << ": " << r.Err;
    EXPECT_TRUE(Has(r.Err, "--jobs takes a whole number from 1 up")) << bad << ": " << r.Err;
    EXPECT_FALSE(fs::exists(dir.Path() / "old")) << bad;
    EXPECT_EQ(Checksums(baza), before) << bad;
  }
  ToolResult missing = Zeprim("convert " + baza + " --jobs");
  EXPECT_EQ(missing.Status, 2) << missing.Err;
  EXPECT_FALSE(fs::exists(dir.Path() / "old"));
}

TEST(ZeprimConvert, JsonDocumentsOfCheckAndConvert) {
  TempFolder dir;
  const std::string baza = dir.Str() + "/baza";
  fs::create_directories(baza);
  WriteLegacyTable(Table(3, 4, {}, true), baza, "t");
  {
    LegacyTableSpec s = Table(4, 2);
    s.Password = "Tajne";
    WriteLegacyTable(s, baza, "secret");
  }

  ToolResult check = Zeprim("check --json " + baza);
  EXPECT_EQ(check.Status, 1) << check.Err;
  Json c = Json::parse(check.Out);
  EXPECT_EQ(c["command"], "check");
  EXPECT_EQ(c["ok"], false);
  EXPECT_EQ(c["database"], baza);
  EXPECT_EQ(c["backup"], dir.Str() + "/old");
  ASSERT_EQ(c["tables"].size(), 2u);
  for (const Json& t : c["tables"]) {
    if (t["table"] == "t") {
      EXPECT_EQ(t["release"], "1.08");
      EXPECT_EQ(t["current"], false);
      EXPECT_EQ(t["records"], 4);
      EXPECT_EQ(t["encrypted"], false);
      EXPECT_TRUE(t["password_at_hand"].is_null());
      EXPECT_EQ(
          t["renames"],
          Json::parse(R"([{"from": "recordid", "to": "_recordid", "why": "a reserved name"}])"));
      EXPECT_EQ(t["problems"].size(), 0u);
    } else {
      EXPECT_EQ(t["encrypted"], true);
      EXPECT_EQ(t["password_at_hand"], false);
      ASSERT_EQ(t["problems"].size(), 1u);
    }
  }
  EXPECT_EQ(c["folders"][0]["role"], "database");
  EXPECT_EQ(c["folders"][1]["writable"], true);
  EXPECT_TRUE(c["space"]["needed"].is_number());
  EXPECT_EQ(c["space"]["enough"], true);
  ASSERT_EQ(c["problems"].size(), 1u);
  EXPECT_TRUE(Has(c["problems"][0].get<std::string>(), "secret: ")) << c.dump();

  ToolResult conv = Zeprim("convert --json --compare " + baza);
  EXPECT_EQ(conv.Status, 1) << conv.Err;
  EXPECT_EQ(conv.Err, "");  // the document says it all
  Json d = Json::parse(conv.Out);
  EXPECT_EQ(d["command"], "convert");
  EXPECT_EQ(d["ok"], false);
  EXPECT_EQ(d["result"], "completed");
  EXPECT_EQ(d["exit_status"], 1);
  EXPECT_EQ(d["totals"],
            Json::parse(R"({"converted": 1, "converted_with_losses": 0, "not_yet_done": 0,
                             "already_current": 0, "failed": 1, "skipped": 0})"));
  EXPECT_TRUE(fs::exists(d["log"].get<std::string>()));
  EXPECT_TRUE(d["error"].is_null());
  for (const Json& t : d["tables"]) {
    if (t["table"] == "t.dat") {
      EXPECT_EQ(t["result"], "upgraded");
      EXPECT_TRUE(t["reason"].is_null());
      EXPECT_EQ(t["renamed"][0]["to"], "_recordid");
      EXPECT_EQ(t["repaired"],
                Json::parse(R"(["Invalid next available record ID of 0, error fixed"])"));
      EXPECT_EQ(t["repaired_count"], 1);
      EXPECT_EQ(t["compare"]["result"], "identical");
      EXPECT_EQ(t["compare"]["records"], 4);
      EXPECT_EQ(t["compare"]["difference_count"], 0);
    } else {
      EXPECT_EQ(t["result"], "failed");
      EXPECT_TRUE(Has(t["reason"].get<std::string>(), "password")) << t.dump();
      EXPECT_TRUE(t["compare"].is_null());
    }
  }

  // A run that cannot start: the document names the cause, exit 2.
  ToolResult refused = Zeprim("convert --json --backup " + baza + " " + baza);
  EXPECT_EQ(refused.Status, 2);
  Json e = Json::parse(refused.Out);
  EXPECT_EQ(e["result"], "failed");
  EXPECT_TRUE(Has(e["error"].get<std::string>(), "is the database folder")) << e.dump();
  EXPECT_TRUE(e["log"].is_null());
}

// ---- what check looks at --------------------------------------------------------

// check says per table what convert then does with a copy of the same
// folder: upgraded, already current, failed or skipped, the same renames;
// and a run convert refuses is one check calls refused.
TEST(ZeprimCheck, SaysWhatConvertDoes) {
  struct Case {
    const char* Name;
    std::function<void(const std::string& baza)> Make;
    std::string Expected;  // convert's result for the table "t"
  };
  auto duplicate = [](const std::string& baza) {
    LegacyTableSpec t = Table(4, 3);
    t.Fields.push_back(LegacyField("NAME", 1, 0, 5));
    t.Fields.push_back(LegacyField("1st", 6));
    t.Records.clear();
    for (int i = 1; i <= 3; ++i) {
      LegacyRecordSpec r;
      r.Values = std::vector<LegacyValue>{int64_t{i}, "name " + std::to_string(i), std::string("x"),
                                          int64_t{7}};
      t.Records.push_back(r);
    }
    WriteLegacyTable(t, baza, "t");
  };
  const Case cases[] = {
      {"sound", [](const std::string& baza) { WriteLegacyTable(Table(2, 3), baza, "t"); },
       "upgraded"},
      {"renamed fields", duplicate, "upgraded"},
      {"current and encrypted",
       [](const std::string& baza) {
         LegacyTableSpec t = Table(5, 3);
         t.Password = "secret";
         WriteLegacyTable(t, baza, "t");
         testing::TempFolder pw;
         pw.Write("p", "secret\n");
         ASSERT_EQ(Zeprim("--password-file " + pw.Str() + "/p upgrade " + baza + "/t").Status, 0);
         for (const char* ext : {".dup", ".iup"})
           fs::remove(fs::path(baza) / ("t" + std::string(ext)));
       },
       "already current"},
      {"encrypted without a password",
       [](const std::string& baza) {
         LegacyTableSpec t = Table(3, 3);
         t.Password = "secret";
         WriteLegacyTable(t, baza, "t");
       },
       "failed"},
      {"two index files in other letter cases",
       [](const std::string& baza) {
         WriteLegacyTable(Table(4, 3), baza, "t");
         fs::rename(fs::path(baza) / "t.idx", fs::path(baza) / "T.IDX");
         fs::copy_file(fs::path(baza) / "T.IDX", fs::path(baza) / "t.Idx");
       },
       "failed"},
      {"unknown field type",
       [](const std::string& baza) {
         LegacyTableFiles f = legacy_writer::BuildLegacyTable(Table(4, 3));
         f.Data[127 + 768 + 84] = 0xEE;
         WriteLegacyTable(Table(4, 3), baza, "t");
         std::ofstream(fs::path(baza) / "t.dat", std::ios::binary)
             .write(reinterpret_cast<const char*>(f.Data.data()),
                    static_cast<std::streamsize>(f.Data.size()));
       },
       "failed"},
      {"a name with a backslash",
       [](const std::string& baza) { WriteLegacyTable(Table(4, 3), baza, "t\\x"); }, "skipped"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TempFolder dir;
    const std::string baza = dir.Str() + "/baza";
    fs::create_directories(baza);
    WriteLegacyTable(Table(1, 2), baza, "other");
    c.Make(baza);
    if (::testing::Test::HasFatalFailure()) return;
    ToolResult check = Zeprim("check --json " + baza);
    Json cd = Json::parse(check.Out);
    ToolResult convert = Zeprim("convert --json " + baza);
    Json vd = Json::parse(convert.Out);
    EXPECT_EQ(check.Status, convert.Status) << check.Out << convert.Out;
    std::map<std::string, std::string> foretold, done;
    std::map<std::string, Json> foretoldRenames, doneRenames;
    for (const auto& t : cd["tables"]) {
      std::string verdict = "upgraded";
      if (t["current"].get<bool>()) verdict = "already current";
      for (const auto& p : t["problems"])
        verdict = p.get<std::string>().rfind("will be skipped", 0) == 0 ? "skipped" : "failed";
      const std::string table = fs::path(t["table"].get<std::string>()).stem().string();
      foretold[table] = verdict;
      foretoldRenames[table] = t["renames"];
    }
    for (const auto& t : vd["tables"]) {
      const std::string table = fs::path(t["table"].get<std::string>()).stem().string();
      done[table] = t["result"];
      doneRenames[table] = t["renamed"];
    }
    EXPECT_EQ(foretold, done) << check.Out << convert.Out;
    EXPECT_EQ(foretoldRenames, doneRenames) << check.Out << convert.Out;
    const std::string stem = std::string(c.Name) == "a name with a backslash" ? "t\\x" : "t";
    EXPECT_EQ(done[stem], c.Expected) << convert.Out;
    if (std::string(c.Name) == "renamed fields") {
      EXPECT_EQ(doneRenames["t"].size(), 2u) << convert.Out;
    }
  }
  // Backup folders convert refuses, check calls refused: the database
  // folder itself, one inside it, one that contains it, one with files of
  // its own.
  TempFolder dir;
  const std::string baza = dir.Str() + "/baza";
  fs::create_directories(baza);
  WriteLegacyTable(Table(1, 2), baza, "t");
  dir.Write("mine/notes.txt", "keep");
  for (const std::string& backup : {baza, baza + "/old", dir.Str(), dir.Str() + "/mine"}) {
    SCOPED_TRACE(backup);
    const auto before = Checksums(baza);
    ToolResult check = Zeprim("check --backup " + backup + " " + baza);
    EXPECT_EQ(check.Status, 1) << check.Out;
    EXPECT_TRUE(Has(check.Out, "convert will refuse to run: the backup folder")) << check.Out;
    ToolResult convert = Zeprim("convert --backup " + backup + " " + baza);
    EXPECT_EQ(convert.Status, 2) << convert.Err;
    EXPECT_EQ(Checksums(baza), before);
  }
  EXPECT_EQ(Zeprim("check --force --backup " + dir.Str() + "/mine " + baza).Status, 0);
}

TEST(ZeprimCheck, FoldersThatCannotBeWrittenAndTablesHeldOpen) {
  TempFolder dir;
  const std::string baza = dir.Str() + "/baza";
  fs::create_directories(baza);
  WriteLegacyTable(Table(5, 2), baza, "a");
  WriteLegacyTable(Table(5, 2), baza, "b");
  dir.Write("afile", "x");
  auto before = Checksums(baza);

  // A backup folder that cannot be made: a file stands where its parent
  // would be.
  ToolResult r = Zeprim("check --backup " + dir.Str() + "/afile/old " + baza);
  EXPECT_EQ(r.Status, 1) << r.Out << r.Err;
  EXPECT_TRUE(Has(r.Out, "backup folder " + dir.Str() + "/afile/old: will fail: " + dir.Str() +
                             "/afile is not a folder, so it cannot be made"))
      << r.Out;

  // Another program holds a table open (a shared open through the engine's
  // file layer, as a running application does).
  TOSFile held;
  ASSERT_TRUE(held.Open(baza + "/b.dat", false, false));
  r = Zeprim("check " + baza);
  EXPECT_EQ(r.Status, 1) << r.Out << r.Err;
  EXPECT_TRUE(Has(r.Out,
                  "will fail: another program holds it open (b.dat); close that program "
                  "first"))
      << r.Out;
  EXPECT_FALSE(Has(After(r.Out, "a "), "will fail")) << r.Out;
  held.Close();
  r = Zeprim("check " + baza);
  EXPECT_EQ(r.Status, 0) << r.Out << r.Err;
  EXPECT_EQ(Checksums(baza), before);
  EXPECT_FALSE(fs::exists(dir.Path() / "old"));

  // Permissions bind every user but root.
  if (geteuid() != 0) {
    fs::permissions(baza, fs::perms::owner_write, fs::perm_options::remove);
    r = Zeprim("check " + baza);
    fs::permissions(baza, fs::perms::owner_write, fs::perm_options::add);
    EXPECT_EQ(r.Status, 1);
    EXPECT_TRUE(Has(r.Out, "database folder " + baza + ": will fail: it cannot be written"))
        << r.Out;
  }
}

// ---- at a terminal --------------------------------------------------------------

// Runs a command under script(1), so that it has a terminal.
ToolResult AtTerminal(const std::string& command) {
  return RunProgram(
      "sh", "-c " + testing::Quote("script -qec " + testing::Quote(command) + " /dev/null"));
}

TEST(ZeprimConvert, VerboseShowsTheLogAtATerminal) {
  if (std::system("command -v script >/dev/null 2>&1") != 0) GTEST_SKIP() << "no script(1)";
  TempFolder dir;
  for (const char* name : {"one", "two"}) {
    const std::string baza = dir.Str() + "/" + name;
    fs::create_directories(baza);
    WriteLegacyTable(Table(5, 3), baza, "t");
    WriteLegacyTable(Table(5, 3), baza, "u");
  }
  ToolResult quiet = AtTerminal(std::string(ZEPRIM_TOOL) + " convert " + dir.Str() + "/one");
  EXPECT_EQ(quiet.Status, 0) << quiet.Out;
  EXPECT_FALSE(Has(quiet.Out, "Repair of table")) << quiet.Out;
  EXPECT_FALSE(Has(quiet.Out, "copied t.dat")) << quiet.Out;
  EXPECT_TRUE(Has(quiet.Out, "log: " + dir.Str() + "/old/zeprim-convert-")) << quiet.Out;
  // Progress during the copy and each table's place in the run.
  EXPECT_TRUE(Has(quiet.Out, "copy 1/4")) << quiet.Out;
  EXPECT_TRUE(Has(quiet.Out, " 2/2")) << quiet.Out;

  ToolResult verbose = AtTerminal(std::string(ZEPRIM_TOOL) + " convert -v --backup " + dir.Str() +
                                  "/old2 " + dir.Str() + "/two");
  EXPECT_EQ(verbose.Status, 0) << verbose.Out;
  EXPECT_TRUE(Has(verbose.Out, "t.dat: Repair of table t started at ")) << verbose.Out;
  EXPECT_TRUE(Has(verbose.Out, "copied u.dat")) << verbose.Out;
}

// ---- Ctrl-C -----------------------------------------------------------------------

uint8_t VersionByte(const fs::path& dat) {
  std::string head = ReadFileText(dat).substr(0, 16);
  return head.size() > 8 ? static_cast<uint8_t>(head[8]) : 0;
}

TEST(ZeprimConvert, CtrlCStopsAtASafePointAndTheSameCommandFinishes) {
  TempFolder dir;
  const std::string baza = dir.Str() + "/baza";
  fs::create_directories(baza);
  // Tables large enough that the signal arrives while one is converted.
  for (const char* name : {"a", "b", "c"}) WriteLegacyTable(Table(5, 20000), baza, name);
  // Other files of the database make the copy last long enough for the
  // signal to arrive while it is made.
  for (int i = 0; i < 24; ++i)
    dir.Write("baza/file" + std::to_string(i) + ".bin", std::string(1 << 20, 'x'));
  const auto input = Checksums(baza);

  // During the copy: the database is untouched, whether the signal came
  // before the last copy or after it.
  {
    TRunning run({"convert", baza}, dir.Path() / "out1");
    ASSERT_NE(run.WaitFor("copied "), "");
    run.Interrupt();
    EXPECT_EQ(run.Finish(), 130) << run.Err();
    EXPECT_TRUE(Has(run.Err(),
                    "zeprim: interrupted; run the same command again to finish; the "
                    "originals are in " +
                        dir.Str() + "/old\n"))
        << run.Err();
    EXPECT_EQ(Checksums(baza), input);
  }

  // During a table's upgrade: that table is finished, the next is not
  // begun (one table at a time: with several, every table already begun
  // is finished).
  std::string first;
  {
    TRunning run({"convert", "--jobs", "1", baza}, dir.Path() / "out2");
    const std::string line = run.WaitFor("converting ");
    ASSERT_NE(line, "");
    run.Interrupt();
    first = line.substr(std::string("converting ").size());
    EXPECT_EQ(run.Finish(), 130) << run.Err();
    EXPECT_TRUE(Has(run.Err(), "stopping at the next safe point")) << run.Err();
    const std::string out = ReadFileText(dir.Path() / "out2");
    EXPECT_TRUE(Has(out,
                    "tables: 1 converted, 0 converted with losses, 0 already current, 0 failed, 0 "
                    "skipped, 2 not yet done"))
        << out;
    EXPECT_TRUE(
        Has(ReadFileText(After(out, "log: ")), "zeprim: interrupted; run the same command again"));
    const auto now = Checksums(baza);
    for (const char* name : {"a", "b", "c"}) {
      const std::string dat = std::string(name) + ".dat";
      if (dat == first)
        EXPECT_EQ(VersionByte(fs::path(baza) / dat), 6) << dat;
      else
        EXPECT_EQ(now.at(dat), input.at(dat)) << dat << " was touched";
    }
  }

  // The same command finishes the work, and nothing was lost.
  ToolResult again = Zeprim("convert --compare " + baza);
  EXPECT_EQ(again.Status, 0) << again.Out << again.Err;
  EXPECT_TRUE(
      Has(again.Out,
          "tables: 2 converted, 0 converted with losses, 1 already current, 0 failed, 0 skipped"))
      << again.Out;
  const std::string stem = first.substr(0, first.size() - 4);
  ToolResult compared = Zeprim("compare " + dir.Str() + "/old/" + stem + " " + baza + "/" + stem);
  EXPECT_EQ(compared.Status, 0) << compared.Out << compared.Err;
  EXPECT_TRUE(Has(compared.Out, stem + ": 20000 records, all values identical")) << compared.Out;
  for (const auto& [name, sum] : input)
    if (name.ends_with(".dat")) {
      EXPECT_EQ(VersionByte(fs::path(baza) / name), 6) << name;
    }
}

}  // namespace
}  // namespace zeprim
