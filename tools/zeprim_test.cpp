// The command-line tool run as a process on generated databases of
// earlier-format tables.

#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "components/conversion_run.h"
#include "platform/run_lock.h"
#include "support/md5.h"
#include "tests/support/temp_folder.h"
#include "tools/legacy_writer/legacy_table_writer.h"
#include "tools/tool_test_support.h"

namespace zeprim {
namespace {

namespace fs = std::filesystem;
using legacy_writer::LegacyDecimalValue;
using legacy_writer::LegacyField;
using legacy_writer::LegacyFieldSpec;
using legacy_writer::LegacyIndexSpec;
using legacy_writer::LegacyRecordSpec;
using legacy_writer::LegacyTableSpec;
using legacy_writer::LegacyValue;
using legacy_writer::WriteLegacyTable;
using testing::TempFolder;

struct Result {
  int Status = -1;
  std::string Out, Err;
};

std::string ReadText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs the tool with arguments (shell-quoted by the caller), stdin closed.
Result Tool(const std::string& args) {
  TempFolder io;
  std::string cmd = std::string(ZEPRIM_TOOL) + " " + args + " </dev/null >" + io.Str() + "/out 2>" +
                    io.Str() + "/err";
  int raw = std::system(cmd.c_str());
  Result r;
  r.Status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  r.Out = ReadText(io.Path() / "out");
  r.Err = ReadText(io.Path() / "err");
  return r;
}

// A table of many field types, three records.
LegacyTableSpec Sample(uint8_t version, const std::string& password = "") {
  LegacyTableSpec t;
  t.Version = version;
  t.Password = password;
  t.Fields = {
      LegacyField("Name", 1, 0, 20), LegacyField("Born", 2),  LegacyField("Count", 6),
      LegacyField("Small", 5),       LegacyField("Ratio", 7), LegacyField("Price", 8, 0, 0, 2),
      LegacyField("Flag", 4),        LegacyField("At", 10),   LegacyField("Notes", 3, 1)};
  LegacyIndexSpec primary;
  primary.Fields = {3};
  primary.Unique = true;
  t.Indexes = {primary};
  for (int i = 1; i <= 3; ++i) {
    LegacyRecordSpec r;
    r.Values = {std::string("Row, \"") + std::to_string(i) + "\"",
                int64_t{730000 + i},
                int64_t{i * 100},
                int64_t{-i},
                1.5 * i,
                LegacyDecimalValue{i * 1050, 2},
                int64_t{i % 2},
                int64_t{3600000 * i},
                i == 2 ? LegacyValue{} : LegacyValue{std::vector<uint8_t>{'m', uint8_t('0' + i)}}};
    t.Records.push_back(r);
  }
  return t;
}

std::map<std::string, std::string> Checksums(const fs::path& folder) {
  std::map<std::string, std::string> out;
  for (auto& e : fs::directory_iterator(folder)) {
    std::string bytes = ReadText(e.path());
    TDigest d = DigestBuffer(bytes.data(), bytes.size());
    out[e.path().filename().string()] = std::string(d.begin(), d.end());
  }
  return out;
}

TEST(ZeprimTool, CheckWritesNothingAndReportsEveryTable) {
  TempFolder dir;
  fs::create_directories(dir.Path() / "baza");
  std::string baza = (dir.Path() / "baza").string();
  WriteLegacyTable(Sample(0), baza, "alpha");
  WriteLegacyTable(Sample(3), baza, "beta");
  WriteLegacyTable(Sample(5, "Tajne"), baza, "gamma");
  auto before = Checksums(dir.Path() / "baza");
  Result r = Tool("check " + baza);
  EXPECT_EQ(Checksums(dir.Path() / "baza"), before);
  EXPECT_FALSE(fs::exists(dir.Path() / "baza/zeprim.lck"));
  EXPECT_FALSE(fs::exists(dir.Path() / "old"));
  EXPECT_EQ(r.Status, 1) << r.Out << r.Err;  // gamma has no password at hand
  EXPECT_NE(r.Out.find("alpha"), std::string::npos);
  EXPECT_NE(r.Out.find("1.00"), std::string::npos);
  EXPECT_NE(r.Out.find("1.08"), std::string::npos);
  EXPECT_NE(r.Out.find("no password for it is at hand"), std::string::npos);
  EXPECT_NE(r.Out.find("space needed"), std::string::npos);
}

TEST(ZeprimTool, ConvertReportsOutcomesAndNeedsPasswords) {
  TempFolder dir;
  std::string baza = (dir.Path() / "baza").string();
  fs::create_directories(baza);
  WriteLegacyTable(Sample(2), baza, "plain");
  WriteLegacyTable(Sample(4, "Tajne haslo"), baza, "secret");
  Result r = Tool("convert " + baza);
  EXPECT_EQ(r.Status, 1) << r.Out << r.Err;
  EXPECT_NE(r.Out.find("plain"), std::string::npos);
  EXPECT_NE(r.Out.find("upgraded"), std::string::npos);
  EXPECT_NE(r.Out.find("failed: the table is encrypted and no password was given: put it in a file "
                       "(one password a line) and give --password-file FILE"),
            std::string::npos)
      << r.Out;
  EXPECT_TRUE(fs::exists(dir.Path() / "old/secret.dat"));

  dir.Write("passwords", "first\nTajne haslo\n");
  r = Tool("--password-file " + dir.Str() + "/passwords convert " + baza);
  EXPECT_EQ(r.Status, 0) << r.Out << r.Err;
  EXPECT_NE(r.Out.find("already current"), std::string::npos);
  // The password is never shown.
  EXPECT_EQ(r.Out.find("Tajne"), std::string::npos);
  EXPECT_EQ(r.Err.find("Tajne"), std::string::npos);
}

// Checksums of every file under a folder, subfolders included, by
// relative path; the tool's refusals must leave all of them as they were.
std::map<std::string, std::string> Tree(const fs::path& folder) {
  std::map<std::string, std::string> out;
  for (auto& e : fs::recursive_directory_iterator(folder)) {
    std::string rel = fs::relative(e.path(), folder).string();
    if (e.is_directory()) {
      out[rel] = "<folder>";
      continue;
    }
    std::string bytes = ReadText(e.path());
    TDigest d = DigestBuffer(bytes.data(), bytes.size());
    out[rel] = std::string(d.begin(), d.end());
  }
  return out;
}

// The first line of a text that starts with a prefix; "" when none does.
std::string LineOf(const std::string& text, const std::string& prefix) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(prefix, 0) == 0) return line;
  return "";
}

size_t Lines(const std::string& s) {
  return static_cast<size_t>(std::count(s.begin(), s.end(), '\n'));
}

// What the tool refuses, before it changes anything: one line naming the
// folder and what to do, exit 2, and no file touched anywhere.
TEST(ZeprimTool, ConvertRefusesWhatWouldLoseFiles) {
  TempFolder dir;
  std::string baza = dir.Str() + "/baza";
  fs::create_directories(baza);
  WriteLegacyTable(Sample(2), baza, "plain");
  dir.Write("mine/notes.txt", "my notes");
  dir.Write("mine/photo.jpg", "jpeg");
  dir.Write("notables/readme.txt", "x");
  dir.Write("afile", "x");
  struct Case {
    std::string args;
    std::string says;
  } cases[] = {
      {"convert --backup " + baza + " " + baza, "is the database folder"},
      {"convert --backup " + baza + "/old " + baza, "lies inside the database folder"},
      {"convert --backup " + dir.Str() + " " + baza, "contains the database folder"},
      {"convert --backup " + dir.Str() + "/mine " + baza, "photo.jpg"},
      {"convert --backup " + dir.Str() + "/afile " + baza, "is not a folder"},
      {"convert " + dir.Str() + "/notables", "holds no tables"},
  };
  auto before = Tree(dir.Path());
  for (const Case& c : cases) {
    Result r = Tool(c.args);
    EXPECT_EQ(r.Status, 2) << c.args << "\n" << r.Err;
    EXPECT_NE(r.Err.find(c.says), std::string::npos) << c.args << "\n" << r.Err;
    EXPECT_EQ(Lines(r.Err), 1u) << r.Err;
    EXPECT_EQ(Tree(dir.Path()), before) << c.args;
  }
  // --force deletes what the backup folder held and converts.
  Result r = Tool("convert --force --backup " + dir.Str() + "/mine " + baza);
  EXPECT_EQ(r.Status, 0) << r.Out << r.Err;
  EXPECT_FALSE(fs::exists(dir.Path() / "mine/photo.jpg"));
  EXPECT_TRUE(fs::exists(dir.Path() / "mine/plain.dat"));
}

// A run after a completed one (for example to convert the table that
// failed for want of its password) keeps the originals in old.
TEST(ZeprimTool, SecondConvertKeepsTheOriginalsInOld) {
  TempFolder dir;
  std::string baza = dir.Str() + "/baza";
  fs::create_directories(baza);
  WriteLegacyTable(Sample(2), baza, "plain");
  WriteLegacyTable(Sample(4, "Tajne"), baza, "secret");
  dir.Write("baza/notes.txt", "notes");
  auto input = Checksums(baza);
  // The backup folder without the runs' logs.
  auto backup = [&] {
    auto sums = Checksums(dir.Path() / "old");
    std::erase_if(sums, [](const auto& e) { return e.first.rfind("zeprim-convert-", 0) == 0; });
    return sums;
  };
  EXPECT_EQ(Tool("convert " + baza).Status, 1);
  EXPECT_EQ(backup(), input);
  dir.Write("passwords", "Tajne\n");
  Result r = Tool("--password-file " + dir.Str() + "/passwords convert " + baza);
  EXPECT_EQ(r.Status, 0) << r.Out << r.Err;
  EXPECT_NE(
      r.Out.find(
          "tables: 1 converted, 0 converted with losses, 1 already current, 0 failed, 0 skipped"),
      std::string::npos)
      << r.Out;
  auto old = backup();
  for (const auto& [name, sum] : input) EXPECT_EQ(old[name], sum) << name;
  // Only the engine's lock file, made in baza by the first run, is new.
  for (const auto& [name, sum] : old)
    EXPECT_TRUE(input.count(name) || name == "zeprim.lck") << name;
  // Each run's log stays: the second run takes the first one's for its own.
  EXPECT_EQ(Checksums(dir.Path() / "old").size(), old.size() + 2);
}

// The summary says what happened: a data file that is not a table is not
// "upgraded", a file that was not copied is not "copied", and failures
// name the operating system's reason.
TEST(ZeprimTool, ConvertTellsTheTruth) {
  TempFolder dir;
  std::string baza = dir.Str() + "/baza";
  fs::create_directories(baza);
  WriteLegacyTable(Sample(3), baza, "good");
  dir.Write("baza/garbage.dat", std::string(2048, '\x5a'));
  dir.Write("baza/notes.txt", "new notes");
  dir.Write("baza/a\\b.dat", "separator");
  // A read-only file in old cannot be overwritten, as on Windows.
  chmod(dir.Write("old/notes.txt", "old notes").c_str(), 0444);
  Result r = Tool("convert " + baza);
  EXPECT_EQ(r.Status, 1) << r.Out << r.Err;
  EXPECT_NE(r.Out.find("good.dat"), std::string::npos) << r.Out;
  EXPECT_NE(r.Out.find("upgraded"), std::string::npos) << r.Out;
  EXPECT_NE(LineOf(r.Out, "garbage.dat ").find("failed: not a table of the current format"),
            std::string::npos)
      << r.Out;
  EXPECT_NE(LineOf(r.Out, "a\\b.dat ").find("skipped: the name holds a folder separator"),
            std::string::npos)
      << r.Out;
  EXPECT_NE(
      r.Out.find(
          "tables: 1 converted, 0 converted with losses, 0 already current, 1 failed, 1 skipped"),
      std::string::npos)
      << r.Out;
  EXPECT_NE(r.Out.find("backup folder: " + dir.Str() + "/old"), std::string::npos) << r.Out;
  EXPECT_NE(r.Err.find("not copied notes.txt: permission denied"), std::string::npos) << r.Err;
  EXPECT_EQ(LineOf(r.Err, "copied notes.txt"), "") << r.Err;
  EXPECT_EQ(LineOf(r.Err, "copied good.dat"), "copied good.dat") << r.Err;
  EXPECT_EQ(dir.Read("old/notes.txt"), "old notes");
  EXPECT_EQ(dir.Read("old/a\\b.dat"), "separator");
}

// A run that cannot remove its marker at the end has not finished: exit 2
// with the reason.
TEST(ZeprimTool, ConvertThatCannotRemoveItsMarkerFails) {
  TempFolder dir;
  std::string baza = dir.Str() + "/baza";
  fs::create_directories(baza);
  WriteLegacyTable(Sample(3), baza, "good");
  chmod(dir.Write("old/.konwersja-w-toku", "").c_str(), 0444);
  Result r = Tool("convert " + baza);
  EXPECT_EQ(r.Status, 2) << r.Out << r.Err;
  EXPECT_NE(r.Err.find(".konwersja-w-toku"), std::string::npos) << r.Err;
  EXPECT_NE(r.Err.find("permission denied"), std::string::npos) << r.Err;
}

// While another run holds the database, the tool stops at once.
TEST(ZeprimTool, ConvertWhileAnotherRunsChangesNothing) {
  TempFolder dir;
  std::string baza = dir.Str() + "/baza";
  fs::create_directories(baza);
  WriteLegacyTable(Sample(3), baza, "good");
  auto before = Tree(dir.Path());
  TRunLock other;
  ASSERT_TRUE(other.Acquire(TConversionRun::LockFilePath(baza)));
  before = Tree(dir.Path());
  Result r = Tool("convert " + baza);
  EXPECT_EQ(r.Status, 2) << r.Out << r.Err;
  EXPECT_NE(r.Err.find("another conversion of this database is running"), std::string::npos)
      << r.Err;
  EXPECT_EQ(Tree(dir.Path()), before);
}

TEST(ZeprimTool, APolishPasswordUnlocksEncryptedTablesOfEveryVersion) {
  TempFolder dir;
  std::string baza = (dir.Path() / "baza").string();
  fs::create_directories(baza);
  // The tables keep "Hasło żółć" in their code page (windows-1250); the
  // password file holds it in UTF-8, as it was typed.
  const std::string stored = "Has\xB3o \xBF\xF3\xB3\xE6";
  const std::string typed = "Has\xC5\x82o \xC5\xBC\xC3\xB3\xC5\x82\xC4\x87";
  for (uint8_t v = 0; v <= 5; ++v) {
    LegacyTableSpec spec = Sample(v, stored);
    spec.LanguageID = 0x0415;
    WriteLegacyTable(spec, baza, "v" + std::to_string(v));
  }
  dir.Write("passwords", "other\n" + typed + "\n");
  const std::string withPasswords = "--password-file " + dir.Str() + "/passwords ";
  Result r = Tool(withPasswords + "convert " + baza);
  EXPECT_EQ(r.Status, 0) << r.Out << r.Err;
  for (uint8_t v = 0; v <= 5; ++v) {
    const std::string t = baza + "/v" + std::to_string(v);
    SCOPED_TRACE(t);
    // Version 6 now: the check value of the header must match as well.
    Result info = Tool(withPasswords + "info " + t);
    EXPECT_EQ(info.Status, 0) << info.Out << info.Err;
    EXPECT_NE(info.Out.find("version          6"), std::string::npos) << info.Out;
    Result dump = Tool(withPasswords + "dump " + t);
    EXPECT_EQ(dump.Status, 0) << dump.Err;
    EXPECT_NE(dump.Out.find("Row, "), std::string::npos) << dump.Out;
    EXPECT_EQ(Tool(withPasswords + "verify " + t).Status, 0);
    EXPECT_NE(Tool("verify " + t).Status, 0);  // and without it nothing opens
  }
}

TEST(ZeprimTool, DumpRoundTripsTheValues) {
  TempFolder dir;
  WriteLegacyTable(Sample(5), dir.Str(), "t");
  ASSERT_EQ(Tool("upgrade " + dir.Str() + "/t.dat").Status, 0);
  Result csv = Tool("dump " + dir.Str() + "/t");
  ASSERT_EQ(csv.Status, 0) << csv.Err;
  std::istringstream lines(csv.Out);
  std::string header, row1;
  std::getline(lines, header);
  std::getline(lines, row1);
  EXPECT_EQ(header, "Name,Born,Count,Small,Ratio,Price,Flag,At,Notes\r");
  // Day 730001 (0001-01-01 is day 1) is 1999-09-04; "m1" in base64 is "bTE=".
  // A DECIMAL of scale 2 shows both places.
  EXPECT_EQ(row1, "\"Row, \"\"1\"\"\",1999-09-04,100,-1,1.5,10.50,TRUE,01:00:00.000,bTE=\r")
      << csv.Out;

  Result json = Tool("dump --format json " + dir.Str() + "/t");
  ASSERT_EQ(json.Status, 0);
  std::istringstream jl(json.Out);
  std::string first, second;
  std::getline(jl, first);
  std::getline(jl, second);
  EXPECT_NE(first.find("\"Name\":\"Row, \\\"1\\\"\""), std::string::npos) << first;
  EXPECT_NE(second.find("\"Notes\":null"), std::string::npos) << second;
  EXPECT_NE(second.find("\"Flag\":false"), std::string::npos) << second;
}

TEST(ZeprimTool, VerifyFindsDamageAndRepairFixesIt) {
  TempFolder dir;
  WriteLegacyTable(Sample(5), dir.Str(), "t");
  ASSERT_EQ(Tool("upgrade " + dir.Str() + "/t").Status, 0);
  EXPECT_EQ(Tool("verify " + dir.Str() + "/t").Status, 0);
  // The header's record count (offset 41) claims 0 records.
  std::fstream f(dir.Path() / "t.dat", std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(41);
  const char zero[4] = {0, 0, 0, 0};
  f.write(zero, 4);
  f.close();
  Result bad = Tool("verify " + dir.Str() + "/t");
  EXPECT_EQ(bad.Status, 1) << bad.Err;
  EXPECT_NE(bad.Err.find("record count"), std::string::npos) << bad.Err;
  const std::string damaged = ReadText(dir.Path() / "t.dat");
  // The repair says what it did per table and keeps the table as it was.
  Result repaired = Tool("repair --backup " + dir.Str() + "/kept " + dir.Str() + "/t");
  EXPECT_EQ(repaired.Status, 0) << repaired.Err;
  EXPECT_NE(repaired.Out.find("t: 1 findings mended\n"), std::string::npos) << repaired.Out;
  EXPECT_NE(repaired.Out.find("the tables as they were: " + dir.Str() + "/kept\n"),
            std::string::npos)
      << repaired.Out;
  EXPECT_EQ(ReadText(dir.Path() / "kept/t.dat"), damaged);
  EXPECT_TRUE(fs::exists(dir.Path() / "kept/t.idx"));
  EXPECT_EQ(Tool("verify " + dir.Str() + "/t").Status, 0);
  Result again = Tool("repair --no-backup --json " + dir.Str());
  EXPECT_EQ(again.Status, 0) << again.Err;
  const auto doc = nlohmann::json::parse(again.Out);
  EXPECT_EQ(doc["tables"][0]["result"], "no problems found");
  EXPECT_TRUE(doc["backup"].is_null());
  // Without --backup the copy goes beside the tables' folder.
  Result beside = Tool("repair " + dir.Str() + "/t");
  EXPECT_NE(beside.Out.find("the tables as they were: " + dir.Str() + ".repair-"),
            std::string::npos)
      << beside.Out;
  for (auto& e : fs::directory_iterator(dir.Path().parent_path()))
    if (e.path().filename().string().rfind(dir.Path().filename().string() + ".repair-", 0) == 0)
      fs::remove_all(e.path());
}

// The lines of a run without the times of its start and end.
std::string WithoutTimes(const std::string& text) {
  std::istringstream in(text);
  std::string out, line;
  while (std::getline(in, line))
    if (line.find(" started at ") == std::string::npos &&
        line.find(" completed at ") == std::string::npos)
      out += line + "\n";
  return out;
}

// Runs the tool from a folder (removed first, when asked: a folder that
// cannot be written even by root), stdin closed.
Result ToolFrom(const fs::path& start, const std::string& args, bool removeStart = false) {
  TempFolder io;
  std::string cmd = "cd " + testing::Quote(start.string()) +
                    (removeStart ? " && rmdir " + testing::Quote(start.string()) : "") + " && " +
                    ZEPRIM_TOOL + " " + args + " </dev/null >" + io.Str() + "/out 2>" + io.Str() +
                    "/err";
  int raw = std::system(cmd.c_str());
  Result r;
  r.Status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  r.Out = ReadText(io.Path() / "out");
  r.Err = WithoutTimes(ReadText(io.Path() / "err"));
  return r;
}

// A small tmpfs at the folder (the tests run as root); false where mounts
// are not allowed.
bool MountSmall(const fs::path& at, const std::string& size) {
  return std::system(("mount -t tmpfs -o size=" + size + " zeprim-test " +
                      testing::Quote(at.string()) + " 2>/dev/null")
                         .c_str()) == 0;
}
void Unmount(const fs::path& at) {
  std::system(("umount " + testing::Quote(at.string()) + " 2>/dev/null").c_str());
}

// verify and repair spill their index sorts beside the table (in a file of
// the process without a name), whatever folder they are started from: from
// a folder that is gone (where even root can make no file) and from a full
// file system they give the output and exit status they give from a
// writable folder, a damaged index root page pointer is mended either way,
// and nothing is left in the starting folder. Where the table's own folder
// cannot take the spill file (a read-only mount), verification looks the
// keys up instead: the same verdict, one line more saying why.
TEST(ZeprimTool, VerifyAndRepairDoNotDependOnTheFolderTheyStartFrom) {
  TempFolder dir, starts;
  LegacyTableSpec spec = Sample(5);
  LegacyIndexSpec byName;
  byName.Name = "ByName";
  byName.Fields = {1};
  spec.Indexes.push_back(byName);
  const LegacyRecordSpec first = spec.Records[0];
  spec.Records.clear();
  for (int i = 1; i <= 4000; ++i) {
    LegacyRecordSpec r = first;
    r.Values[0] = "Name " + std::to_string((i * 7919) % 4001);
    r.Values[2] = int64_t{i};
    r.Values[8] = LegacyValue{};
    spec.Records.push_back(r);
  }
  WriteLegacyTable(spec, dir.Str(), "t");
  ASSERT_EQ(Tool("upgrade " + dir.Str() + "/t").Status, 0);
  const std::string table = testing::Quote(dir.Str() + "/t");
  // 64 KB: the sorts of 4,000 records spill.
  const std::string verify = "--sort-memory 64K verify " + table;
  const std::string repair = "--sort-memory 64K repair --no-backup " + table;
  const fs::path idx = dir.Path() / "t.idx";
  const std::string sound = ReadText(idx);
  auto damageRoot = [&] {
    std::string bytes = sound;
    bytes[34] = static_cast<char>(0xb8);  // the primary index's root page
    bytes[35] = 0x22;
    std::ofstream(idx, std::ios::binary | std::ios::trunc) << bytes;
  };

  const fs::path writable = starts.Path() / "writable";
  fs::create_directory(writable);
  const Result verified = ToolFrom(writable, verify);
  EXPECT_EQ(verified.Status, 0) << verified.Err;
  EXPECT_EQ(verified.Out, "t: no problems found\n");
  damageRoot();
  const Result repaired = ToolFrom(writable, repair);
  EXPECT_EQ(repaired.Status, 0) << repaired.Err;
  EXPECT_NE(repaired.Err.find("Invalid indexes fixed"), std::string::npos) << repaired.Err;
  EXPECT_EQ(ToolFrom(writable, verify).Out, "t: no problems found\n");
  EXPECT_TRUE(fs::is_empty(writable));

  struct TStart {
    const char* Label;
    fs::path Folder;
    bool Remove;
  };
  std::vector<TStart> others = {{"a folder that is gone", starts.Path() / "gone", true}};
  const fs::path full = starts.Path() / "full";
  fs::create_directory(full);
  const bool mounted = MountSmall(full, "64k");
  if (mounted) {
    // Filled to the last block.
    std::system(
        ("dd if=/dev/zero of=" + testing::Quote((full / "filler").string()) + " bs=4k 2>/dev/null")
            .c_str());
    others.push_back({"a full file system", full, false});
  } else {
    std::printf("[ INFO ] no tmpfs mount here: the full file system is left out\n");
  }
  for (const TStart& start : others) {
    SCOPED_TRACE(start.Label);
    if (start.Remove) fs::create_directory(start.Folder);
    const Result v = ToolFrom(start.Folder, verify, start.Remove);
    EXPECT_EQ(v.Status, verified.Status);
    EXPECT_EQ(v.Out, verified.Out);
    EXPECT_EQ(v.Err, verified.Err);
    if (start.Remove) fs::create_directory(start.Folder);
    damageRoot();
    const Result r = ToolFrom(start.Folder, repair, start.Remove);
    EXPECT_EQ(r.Status, repaired.Status);
    EXPECT_EQ(r.Out, repaired.Out);
    EXPECT_EQ(r.Err, repaired.Err);
    EXPECT_EQ(ToolFrom(writable, verify).Out, "t: no problems found\n");
    if (!start.Remove) {
      std::vector<std::string> left;
      for (const auto& e : fs::directory_iterator(start.Folder))
        left.push_back(e.path().filename().string());
      EXPECT_EQ(left, std::vector<std::string>{"filler"});
    }
  }
  if (mounted) Unmount(full);

  // The table on a read-only file system.
  const fs::path readOnly = starts.Path() / "read-only";
  fs::create_directory(readOnly);
  if (!MountSmall(readOnly, "8m")) return;
  for (const char* ext : {".dat", ".idx", ".blb"})
    if (fs::exists(dir.Path() / (std::string("t") + ext)))
      fs::copy_file(dir.Path() / (std::string("t") + ext), readOnly / (std::string("t") + ext));
  const bool remounted =
      std::system(("mount -o remount,ro " + testing::Quote(readOnly.string())).c_str()) == 0;
  if (remounted) {
    const Result v =
        ToolFrom(writable, "--sort-memory 64K verify " + testing::Quote((readOnly / "t").string()));
    EXPECT_EQ(v.Status, verified.Status) << v.Err;
    EXPECT_EQ(v.Out, verified.Out);
    EXPECT_NE(v.Err.find("Index keys could not be sorted in a temporary file ("), std::string::npos)
        << v.Err;
    EXPECT_NE(v.Err.find("checking index keys record by record"), std::string::npos) << v.Err;
  }
  Unmount(readOnly);
  EXPECT_TRUE(fs::is_empty(writable));
}

TEST(ZeprimTool, InfoReadsEveryVersion) {
  TempFolder dir;
  WriteLegacyTable(Sample(1), dir.Str(), "old");
  Result r = Tool("info " + dir.Str() + "/old.dat");
  EXPECT_EQ(r.Status, 0) << r.Err;
  EXPECT_NE(r.Out.find("version          1 (1.02)"), std::string::npos) << r.Out;
  EXPECT_NE(r.Out.find("Price"), std::string::npos);
}

TEST(ZeprimTool, BadInputGivesOneLineAndNonZero) {
  TempFolder dir;
  dir.Write("empty/readme.txt", "x");
  dir.Write("odd/t.dat", std::string(600, '\x09'));  // version byte 9
  struct Case {
    std::string args;
    int status;
  } cases[] = {
      {"frobnicate", 2},
      {"convert", 2},
      {"check " + dir.Str() + "/missing", 2},
      {"check " + dir.Str() + "/empty", 2},
      {"info " + dir.Str() + "/odd/t", 1},
      {"dump " + dir.Str() + "/odd/t", 1},
      {"upgrade " + dir.Str() + "/nowhere/t", 2},
      {"upgrade " + dir.Str() + "/odd/t", 1},
      {"upgrade " + dir.Str() + "/odd", 1},
      {"--password-file " + dir.Str() + "/none convert " + dir.Str(), 2},
  };
  for (const Case& c : cases) {
    Result r = Tool(c.args);
    EXPECT_EQ(r.Status, c.status) << c.args << "\n" << r.Err;
    EXPECT_FALSE(r.Err.empty()) << c.args;
    EXPECT_EQ(r.Err.find("terminate called"), std::string::npos) << c.args;
  }
}

TEST(ZeprimTool, HelpAndVersion) {
  Result v = Tool("--version");
  EXPECT_EQ(v.Status, 0);
  EXPECT_NE(v.Out.find("4.22 Build 1"), std::string::npos);
  for (const char* cmd :
       {"", "check ", "convert ", "upgrade ", "verify ", "repair ", "info ", "dump "}) {
    Result h = Tool(std::string(cmd) + "--help");
    EXPECT_EQ(h.Status, 0) << cmd;
    EXPECT_NE(h.Out.find("Usage"), std::string::npos) << cmd;
    // "zeprim help COMMAND" says the same.
    Result same = Tool("help " + std::string(cmd));
    EXPECT_EQ(same.Status, 0) << cmd;
    EXPECT_EQ(same.Out, h.Out) << cmd;
  }
  Result unknown = Tool("help frobnicate");
  EXPECT_EQ(unknown.Status, 2);
  EXPECT_NE(unknown.Err.find("check, convert"), std::string::npos) << unknown.Err;
}

}  // namespace
}  // namespace zeprim
