// What a user of the tool meets besides the data: messages that give the
// cause and the next step, JSON reports, options after the command, tables
// named in any letter case, and the sample database writer.

#include <filesystem>
#include <map>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/code_page.h"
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
using legacy_writer::LegacyTableSpec;
using legacy_writer::WriteLegacyTable;
using testing::ReadFileText;
using testing::RunProgram;
using testing::TempFolder;
using testing::ToolResult;
using testing::Zeprim;
using Json = nlohmann::ordered_json;

// Builds a small table spec of the given format version: an integer Id and a 20-wide text field, a
// unique primary index on field 1, and three records. The field name arrives in UTF-8 and is
// stored converted to code page 1250, as are the record texts. The default name "Ilosc" has only
// ASCII letters, so the conversion changes nothing; TablesInAnyCaseAndMultibyteColumns passes
// "Ilość" to get a name whose bytes and characters differ.
LegacyTableSpec Small(uint8_t version, const std::string& password = "",
                      const std::string& secondField = "Ilosc") {
  LegacyTableSpec t;
  t.Version = version;
  t.Password = password;
  t.LanguageID = 0x0415;
  t.Fields = {LegacyField("Id", 6), LegacyField(Utf8ToCodePage(1250, secondField), 1, 0, 20)};
  LegacyIndexSpec primary;
  primary.Fields = {1};
  primary.Unique = true;
  t.Indexes = {primary};
  for (int i = 1; i <= 3; ++i) {
    LegacyRecordSpec r;
    // Texts such as "wartość 1" are kept in code page 1250 bytes, so a correct dump must turn them
    // back into UTF-8, as TablesInAnyCaseAndMultibyteColumns expects.
    r.Values = {int64_t{i}, Utf8ToCodePage(1250, "wartość " + std::to_string(i))};
    t.Records.push_back(r);
  }
  return t;
}

// Unlike the other file's Checksums, this one walks subfolders, keys each entry by its full path
// and takes only regular files. A failing command must leave this map equal to the one taken
// before it ran.
std::map<std::string, std::string> Checksums(const fs::path& folder) {
  std::map<std::string, std::string> out;
  for (auto& e : fs::recursive_directory_iterator(folder)) {
    // The engine's lock file is no table file.
    if (!e.is_regular_file() || e.path().extension() == ".lck") continue;
    std::string bytes = ReadFileText(e.path());
    TDigest d = DigestBuffer(bytes.data(), bytes.size());
    out[e.path().string()] = std::string(d.begin(), d.end());
  }
  return out;
}

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Both spellings must find the same misspelled command word. In the second, "--password-file x"
// has to be passed over, argument included, before the command word is read; otherwise "x" would
// be reported instead of "convrt".
TEST(ZeprimMessages, UnknownCommandListsTheCommands) {
  for (std::string args : {"convrt baza", "--password-file x convrt baza"}) {
    ToolResult r = Zeprim(args);
    EXPECT_EQ(r.Status, 2);
    EXPECT_TRUE(Has(r.Err, "unknown command 'convrt'")) << r.Err;
    // Nine names, the same count that CompletionAndManPageKnowEveryCommand asserts for the help's
    // subcommand list.
    EXPECT_TRUE(Has(r.Err, "check, convert, upgrade, verify, repair, info, dump, export, compare"))
        << r.Err;
  }
}

// Sample version 0 is reported as version 1.00. verify refuses such a table with status 1, while
// info still succeeds with status 0 and only adds the same advice on stderr. Neither command may
// write to the folder.
TEST(ZeprimMessages, EarlierFormatTablesPointToConvert) {
  TempFolder dir;
  WriteLegacyTable(Small(0), dir.Str(), "stara");
  auto before = Checksums(dir.Path());
  ToolResult verify = Zeprim("verify " + dir.Str() + "/stara");
  EXPECT_EQ(verify.Status, 1);
  EXPECT_TRUE(Has(verify.Err, "stara: version 1.00: run `zeprim convert` first")) << verify.Err;
  ToolResult info = Zeprim("info " + dir.Str() + "/stara");
  EXPECT_EQ(info.Status, 0);
  EXPECT_TRUE(Has(info.Err, "stara: version 1.00: run `zeprim convert` first")) << info.Err;
  EXPECT_EQ(Checksums(dir.Path()), before);
}

TEST(ZeprimMessages, VerifyReportsPerTableAndTakesAFolder) {
  TempFolder dir;
  std::string baza = (dir.Path() / "baza").string();
  fs::create_directories(baza);
  WriteLegacyTable(Small(5), baza, "a");
  WriteLegacyTable(Small(5), baza, "b");
  // Both tables are upgraded in one call, so verify below sees current-format tables and not the
  // earlier-format refusal.
  ASSERT_EQ(Zeprim("upgrade " + baza + "/a " + baza + "/b").Status, 0);
  ToolResult good = Zeprim("verify " + baza);
  EXPECT_EQ(good.Status, 0) << good.Err;
  // Given a folder, verify reports each table on its own line, here in the order a, b.
  EXPECT_EQ(good.Out, "a: no problems found\nb: no problems found\n");

  // The header's record count (offset 41) of b claims 0 records.
  std::fstream f(fs::path(baza) / "b.dat", std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(41);
  // The literal holds four NUL bytes plus its terminator, and write takes exactly four of them.
  f.write("\0\0\0\0", 4);
  f.close();
  // The JSON report keeps one entry per table in the same order as the text output. The run exits
  // 1 because one table has problems, not because the command failed.
  ToolResult bad = Zeprim("verify --json " + baza);
  EXPECT_EQ(bad.Status, 1);
  Json doc = Json::parse(bad.Out);
  EXPECT_EQ(doc["command"], "verify");
  EXPECT_EQ(doc["ok"], false);
  ASSERT_EQ(doc["tables"].size(), 2u);
  EXPECT_EQ(doc["tables"][0]["table"], "a");
  EXPECT_EQ(doc["tables"][0]["result"], "no problems found");
  EXPECT_EQ(doc["tables"][1]["result"], "problems found");
  EXPECT_TRUE(Has(doc["tables"][1]["messages"].dump(), "record count")) << doc.dump();

  ToolResult repaired = Zeprim("repair " + baza);
  EXPECT_EQ(repaired.Status, 0) << repaired.Err;
  EXPECT_EQ(Zeprim("verify " + baza).Status, 0);

  // A folder without tables is a usage error (exit 2), not a table that failed (exit 1).
  TempFolder empty;
  ToolResult none = Zeprim("verify " + empty.Str());
  EXPECT_EQ(none.Status, 2);
  EXPECT_TRUE(Has(none.Err, "holds no tables")) << none.Err;
}

// Three outcomes must be told apart: no password at all (the message points to the option),
// passwords that do not fit, and the right one.
TEST(ZeprimMessages, MissingAndWrongPasswordsAreToldApart) {
  TempFolder dir;
  std::string baza = (dir.Path() / "baza").string();
  fs::create_directories(baza);
  WriteLegacyTable(Small(4, "Tajne"), baza, "sekret");
  dir.Write("wrong", "inne\n");
  dir.Write("right", "Tajne\n");
  auto before = Checksums(baza);

  ToolResult missing = Zeprim("upgrade " + baza + "/sekret");
  EXPECT_EQ(missing.Status, 1) << missing.Err;  // the table failed, the run started
  EXPECT_TRUE(Has(missing.Err, "no password was given")) << missing.Err;
  EXPECT_TRUE(Has(missing.Err, "--password-file FILE")) << missing.Err;
  // The option after the command as well as before it.
  ToolResult wrong = Zeprim("upgrade --password-file " + dir.Str() + "/wrong " + baza + "/sekret");
  EXPECT_EQ(wrong.Status, 1) << wrong.Err;
  // The count is of the passwords read from the file; "wrong" holds one line, hence "1 passwords".
  EXPECT_TRUE(Has(wrong.Err, "none of the 1 passwords of --password-file fits it")) << wrong.Err;
  // Neither failed upgrade may leave a trace in the table files.
  EXPECT_EQ(Checksums(baza), before);

  ToolResult right = Zeprim("upgrade " + baza + "/sekret --password-file " + dir.Str() + "/right");
  EXPECT_EQ(right.Status, 0) << right.Err;
  // The upgrade keeps the table encrypted, so dump without a password still fails. Its wording
  // differs from upgrade's because dump reads the table itself.
  ToolResult dump = Zeprim("dump " + baza + "/sekret");
  EXPECT_EQ(dump.Status, 1);
  EXPECT_TRUE(Has(dump.Err, "sekret: encrypted; no password given")) << dump.Err;
  ToolResult wrongDump = Zeprim("dump --password-file " + dir.Str() + "/wrong " + baza + "/sekret");
  EXPECT_EQ(wrongDump.Status, 1);
  EXPECT_TRUE(Has(wrongDump.Err, "none of the passwords given fits")) << wrongDump.Err;
  EXPECT_EQ(Zeprim("dump " + baza + "/sekret --password-file " + dir.Str() + "/right").Status, 0);
}

// At a terminal (made by script(1)) the tool asks for the password and
// names the table it is for.
TEST(ZeprimMessages, PasswordPromptNamesTheTable) {
  if (std::system("command -v script >/dev/null 2>&1") != 0) GTEST_SKIP() << "no script(1)";
  TempFolder dir;
  WriteLegacyTable(Small(4, "Tajne"), dir.Str(), "sekret");
  const std::string command = std::string(ZEPRIM_TOOL) + " upgrade " + dir.Str() + "/sekret";
  // script -qec runs the command on a pseudo-terminal and returns its exit status. printf supplies
  // the typed line, and the terminal output, prompt included, arrives in r.Out.
  ToolResult r = RunProgram("sh", "-c " + testing::Quote("printf 'Tajne\\n' | script -qec " +
                                                         testing::Quote(command) + " /dev/null"));
  EXPECT_EQ(r.Status, 0) << r.Out;
  EXPECT_TRUE(Has(r.Out, "Password for the encrypted table sekret (empty to skip): ")) << r.Out;
  // info --json reporting the table as current shows that the typed password was taken and the
  // upgrade done.
  EXPECT_EQ(Zeprim("info --json " + dir.Str() + "/sekret").Out.find("\"current\": true") !=
                std::string::npos,
            true);
  // convert asks for each table by its name as well.
  fs::create_directories(dir.Path() / "baza");
  WriteLegacyTable(Small(4, "Tajne"), dir.Str() + "/baza", "pensje");
  const std::string convert = std::string(ZEPRIM_TOOL) + " convert " + dir.Str() + "/baza";
  r = RunProgram("sh", "-c " + testing::Quote("printf 'Tajne\\n' | script -qec " +
                                              testing::Quote(convert) + " /dev/null"));
  EXPECT_EQ(r.Status, 0) << r.Out;
  EXPECT_TRUE(Has(r.Out, "Password for the encrypted table pensje (empty to skip): ")) << r.Out;
  // The commands that read a table themselves ask as well, each table by
  // its name, and read it with the password typed.
  fs::create_directories(dir.Path() / "baza2");
  WriteLegacyTable(Small(4, "Tajne"), dir.Str() + "/baza2", "tajna");
  // Each command here opens an encrypted table itself, so each must prompt. check works on baza2,
  // with its backup folder in old2.
  for (const std::string& args :
       {"dump " + dir.Str() + "/sekret", "info " + dir.Str() + "/sekret",
        "check --backup " + dir.Str() + "/old2 " + dir.Str() + "/baza2"}) {
    SCOPED_TRACE(args);
    const std::string asks = std::string(ZEPRIM_TOOL) + " " + args;
    r = RunProgram("sh", "-c " + testing::Quote("printf 'Tajne\\n' | script -qec " +
                                                testing::Quote(asks) + " /dev/null"));
    EXPECT_EQ(r.Status, 0) << r.Out;
    EXPECT_TRUE(Has(r.Out, "Password for the encrypted table ")) << r.Out;
  }
}

// Progress only at a terminal, fitted to its width, with the table's place.
TEST(ZeprimMessages, ProgressFitsTheTerminal) {
  if (std::system("command -v script >/dev/null 2>&1") != 0) GTEST_SKIP() << "no script(1)";
  TempFolder dir;
  WriteLegacyTable(Small(5), dir.Str(), "pierwsza_tabela_o_dlugiej_nazwie");
  WriteLegacyTable(Small(5), dir.Str(), "źdźbło");
  // Run without a terminal first: the progress display uses carriage returns, so none may appear
  // on stderr.
  ToolResult plain =
      Zeprim("upgrade " + dir.Str() + "/pierwsza_tabela_o_dlugiej_nazwie " + dir.Str() + "/źdźbło");
  ASSERT_EQ(plain.Status, 0) << plain.Err;
  EXPECT_FALSE(Has(plain.Err, "\r")) << "progress without a terminal";
  // stty cols 50 inside the pseudo-terminal sets the width the progress display has to fit.
  ToolResult r = RunProgram(
      "sh", "-c " + testing::Quote("script -qec " +
                                   testing::Quote("stty cols 50; " + std::string(ZEPRIM_TOOL) +
                                                  " verify " + dir.Str()) +
                                   " /dev/null"));
  EXPECT_EQ(r.Status, 0) << r.Out;
  size_t bars = 0;
  bool placed = false;
  std::string segment;
  // Output is cut at every \r and \n into the pieces one redraw shows. The appended "\n" closes
  // the last piece. Pieces holding "%]" or "] " count as progress bars.
  for (char c : r.Out + "\n") {
    if (c != '\r' && c != '\n') {
      segment += c;
      continue;
    }
    if (Has(segment, "%]") || Has(segment, "] ")) {
      ++bars;
      size_t chars = 0;
      // UTF-8 continuation bytes (10xxxxxx) are not counted, so characters are counted, not bytes:
      // "źdźbło" is 9 bytes but 6 characters.
      for (unsigned char b : segment) chars += (b & 0xC0) != 0x80;
      // Every bar must stay below the 50 columns set by stty.
      EXPECT_LE(chars, 49u) << segment;
      // "2/2" marks the second of the two tables being verified.
      placed = placed || Has(segment, "źdźbło 2/2");
    }
    segment.clear();
  }
  EXPECT_GT(bars, 0u) << r.Out;
  EXPECT_TRUE(placed) << r.Out;
}

// The table is written in lower case and then reached by upper-case and mixed-case names, with and
// without the extension.
TEST(ZeprimNames, TablesInAnyCaseAndMultibyteColumns) {
  TempFolder dir;
  WriteLegacyTable(Small(5, "", "Ilość"), dir.Str(), "zamówienia");
  ASSERT_EQ(Zeprim("upgrade " + dir.Str() + "/zamówienia").Status, 0);
  ToolResult info = Zeprim("info " + dir.Str() + "/ZAMÓWIENIA");
  ASSERT_EQ(info.Status, 0) << info.Err;
  EXPECT_TRUE(Has(info.Out, "table            zamówienia")) << info.Out;
  // The type column starts at the same character for every field.
  std::istringstream lines(info.Out);
  std::vector<size_t> typeColumns;
  for (std::string line; std::getline(lines, line);) {
    // The text before the type word can hold "Ilość" (6 bytes, 5 characters), so the column is
    // measured in characters, skipping continuation bytes as in ProgressFitsTheTerminal.
    size_t at = line.find("INTEGER");
    if (at == std::string::npos) at = line.find("VARCHAR");
    // Only lines carrying both a type word and "size" are taken as field rows; other lines are
    // skipped.
    if (at == std::string::npos || line.find("size") == std::string::npos) continue;
    size_t chars = 0;
    for (size_t k = 0; k < at; ++k) chars += (static_cast<unsigned char>(line[k]) & 0xC0) != 0x80;
    typeColumns.push_back(chars);
  }
  ASSERT_EQ(typeColumns.size(), 2u) << info.Out;
  EXPECT_EQ(typeColumns[0], typeColumns[1]) << info.Out;

  ToolResult dump = Zeprim("dump --format json " + dir.Str() + "/ZAMÓWIENIA.DAT");
  ASSERT_EQ(dump.Status, 0) << dump.Err;
  // The column name and the value both come back as UTF-8, though the table stores them in code
  // page 1250.
  EXPECT_EQ(dump.Out.substr(0, dump.Out.find('\n')), "{\"Id\":1,\"Ilość\":\"wartość 1\"}");

  ToolResult json = Zeprim("info --json " + dir.Str() + "/Zamówienia");
  ASSERT_EQ(json.Status, 0);
  Json doc = Json::parse(json.Out);
  EXPECT_EQ(doc["table"], "zamówienia");
  EXPECT_EQ(doc["current"], true);
  EXPECT_EQ(doc["fields"][1]["name"], "Ilość");
  EXPECT_EQ(doc["fields"][1]["type"], "VARCHAR");
  EXPECT_EQ(doc["indexes"][0]["unique"], true);
  EXPECT_TRUE(doc["advice"].is_null());

  // Files named in capitals, extension too.
  fs::rename(dir.Path() / "zamówienia.dat", dir.Path() / "ZAMÓWIENIA.DAT");
  fs::rename(dir.Path() / "zamówienia.idx", dir.Path() / "ZAMÓWIENIA.IDX");
  ToolResult verify = Zeprim("verify " + dir.Str() + "/zamówienia");
  EXPECT_EQ(verify.Status, 0) << verify.Err;
  EXPECT_EQ(verify.Out, "ZAMÓWIENIA: no problems found\n");
  EXPECT_EQ(Zeprim("dump " + dir.Str() + "/Zamówienia.dat").Status, 0);
}

// ---- installed files ---------------------------------------------------------

// The commands the tool's help lists, in order.
std::vector<std::string> HelpCommands() {
  // Collects the lines after "Subcommands:" that begin with a space, taking the text from column 2
  // up to the next space: "  check  ..." gives "check". Lines of two characters or fewer are
  // passed over.
  std::istringstream help(Zeprim("--help").Out);
  std::vector<std::string> out;
  bool in = false;
  for (std::string line; std::getline(help, line);) {
    if (line == "Subcommands:")
      in = true;
    else if (in && line.size() > 2 && line[0] == ' ')
      out.push_back(line.substr(2, line.find(' ', 2) - 2));
  }
  return out;
}

TEST(ZeprimInstall, CompletionAndManPageKnowEveryCommand) {
  const std::string dir = ZEPRIM_TOOLS_SOURCE_DIR;
  std::vector<std::string> commands = HelpCommands();
  ASSERT_EQ(commands.size(), 9u);
  std::string all;
  for (const std::string& c : commands) all += (all.empty() ? "" : " ") + c;
  // Sources the completion script, sets COMP_WORDS and COMP_CWORD by hand, calls _zeprim and
  // prints COMPREPLY joined by spaces, with a trailing newline.
  auto complete = [&](const std::string& words, int cword) {
    return RunProgram(
               "bash",
               "-c " + testing::Quote("source " + dir + "/zeprim.bash-completion; COMP_WORDS=(" +
                                      words + "); COMP_CWORD=" + std::to_string(cword) +
                                      "; _zeprim; echo \"${COMPREPLY[*]}\""))
        .Out;
  };
  // The first word offers every command from the help in order, and "help" after them.
  EXPECT_EQ(complete("zeprim ''", 1), all + " help\n");
  // "f" is the argument of --password-file, so word 3, "d", is the command word and completes to
  // dump alone.
  EXPECT_EQ(complete("zeprim --password-file f d", 3), "dump\n");
  EXPECT_EQ(complete("zeprim dump --co", 2), "--columns\n");
  EXPECT_EQ(complete("zeprim dump --format ''", 3), "csv json\n");
  std::string man = ReadFileText(dir + "/zeprim.1");
  for (const std::string& c : commands) EXPECT_TRUE(Has(man, ".BI \"" + c)) << c;
  // Every option a command's help lists, completion offers and the manual
  // page names.
  for (const std::string& c : commands) {
    std::istringstream help(Zeprim(c + " --help").Out);
    // A leading space is added and the trailing newline becomes a space, so " name " matches whole
    // option names only: "--co" would not match inside "--columns".
    std::string offered = " " + complete("zeprim " + c + " -", 2);
    offered.back() = ' ';
    for (std::string line; std::getline(help, line);) {
      // Option lines begin with two spaces and a dash. Their first token is split at commas, so "
      // -h,--help" yields "-h" and "--help".
      if (line.rfind("  -", 0) != 0) continue;
      std::istringstream names(line.substr(2, line.find(' ', 2) - 2));
      for (std::string name; std::getline(names, name, ',');) {
        if (name == "-h") continue;  // --help is offered
        EXPECT_TRUE(Has(offered, " " + name + " ")) << c << " " << name << ":" << offered;
        std::string roff;
        // roff writes a hyphen as \-, so "--force" is looked for as "\-\-force".
        for (char ch : name) roff += ch == '-' ? std::string("\\-") : std::string(1, ch);
        EXPECT_TRUE(Has(man, roff)) << c << " " << name;
      }
    }
  }
}

// ---- make_sample_db ---------------------------------------------------------

ToolResult Sample(const std::string& cwd, const std::string& args) {
  // Runs make_sample_db with cwd as the working folder, so the empty-folder check below also
  // catches files written there.
  return RunProgram("cd " + cwd + " && " + std::string(ZEPRIM_MAKE_SAMPLE_DB), args);
}

TEST(MakeSampleDb, UsageAndBadArgumentsWriteNothing) {
  TempFolder dir;
  ToolResult help = Sample(dir.Str(), "--help");
  EXPECT_EQ(help.Status, 0);
  EXPECT_TRUE(Has(help.Out, "Usage: make_sample_db [options] DIR")) << help.Out;
  EXPECT_TRUE(Has(help.Out, "--records N"));
  // Each case is a missing, unknown or badly formed option, a bad version, two folders, or "-"
  // given as a folder. Each must exit 2 with the program's name and a pointer to --help.
  for (std::string args : {"", "--bogus x", "--records", "--records 0 x", "--records 5z x",
                           "--versions 9.99 x", "a b", "-"}) {
    ToolResult r = Sample(dir.Str(), args);
    EXPECT_EQ(r.Status, 2) << args;
    EXPECT_TRUE(Has(r.Err, "make_sample_db: ")) << args;
    EXPECT_TRUE(Has(r.Err, "--help")) << args;
  }
  EXPECT_TRUE(fs::is_empty(dir.Path()));
}

// A folder that holds a table file (a converted database, say) is never
// written over unless --force asks for it.
TEST(MakeSampleDb, NeverOverwritesADatabase) {
  TempFolder dir;
  const std::string baza = dir.Str() + "/baza";
  // A version 1.00 sample converted by the tool leaves converted tables in baza and the originals
  // in old. The sample writer must refuse both folders with status 1.
  ASSERT_EQ(Sample(dir.Str(), "--versions 1.00 " + baza).Status, 0);
  ASSERT_EQ(Zeprim("convert " + baza).Status, 0);
  const std::string converted = ReadFileText(dir.Path() / "baza/kontakty.dat");
  for (const std::string& folder : {baza, dir.Str() + "/old"}) {
    ToolResult again = Sample(dir.Str(), "--versions 1.00 " + folder);
    EXPECT_EQ(again.Status, 1) << folder;
    EXPECT_TRUE(Has(again.Err, "already holds table files (kontakty.")) << again.Err;
    EXPECT_TRUE(Has(again.Err, "--force")) << again.Err;
  }
  EXPECT_EQ(ReadFileText(dir.Path() / "baza/kontakty.dat"), converted);
  // An unrelated table file in another letter case counts too.
  dir.Write("other/X.BLB", "");
  // An empty X.BLB is enough for the folder to count as holding table files, even in capitals and
  // without --versions.
  EXPECT_EQ(Sample(dir.Str(), dir.Str() + "/other").Status, 1);
  ToolResult forced = Sample(dir.Str(), "--force --versions 1.00 " + baza);
  EXPECT_EQ(forced.Status, 0) << forced.Err;
  // With --force the converted table is written over by a fresh sample, so its bytes change.
  EXPECT_NE(ReadFileText(dir.Path() / "baza/kontakty.dat"), converted);
}

TEST(MakeSampleDb, ChosenTablesWithPolishTextsReadBack) {
  TempFolder dir;
  ToolResult made =
      Sample(dir.Str(), "--records 7 --versions 1.04,3.00 --encrypted " + dir.Str() + "/baza");
  ASSERT_EQ(made.Status, 0) << made.Err;
  std::set<std::string> files;
  for (auto& e : fs::directory_iterator(dir.Path() / "baza"))
    if (e.path().extension() == ".dat") files.insert(e.path().filename().string());
  // Exactly these two tables come out for the two versions asked for.
  EXPECT_EQ(files, (std::set<std::string>{"klienci.dat", "notatki.dat"}));
  ToolResult info = Zeprim("info --json " + dir.Str() + "/baza/klienci");
  Json doc = Json::parse(info.Out);
  EXPECT_EQ(doc["encrypted"], true);
  EXPECT_EQ(doc["physical_records"], 7);
  // The texts are stored in code page 1250...
  std::string data = ReadFileText(dir.Path() / "baza/notatki.dat");
  // The raw file holds no UTF-8 bytes of the word, because its texts are kept in code page 1250.
  EXPECT_FALSE(Has(data, "źródło"));
  // ...and read back as the letters they are.
  dir.Write("p", "demo\n");
  ASSERT_EQ(Zeprim("--password-file " + dir.Str() + "/p upgrade " + dir.Str() + "/baza/klienci " +
                   dir.Str() + "/baza/notatki")
                .Status,
            0);
  // --columns picks and orders the fields, and --limit may follow the table. CSV lines end in
  // \r\n.
  ToolResult klienci = Zeprim("--password-file " + dir.Str() + "/p dump --columns Nazwa,Opis " +
                              dir.Str() + "/baza/klienci --limit 2");
  EXPECT_EQ(klienci.Out,
            "Nazwa,Opis\r\nFirma Kowalski i syn 1,Klient 1 z miasta Kraków.\r\n"
            "Firma Wiśniewski i syn 2,Klient 2 z miasta Łódź.\r\n")
      << klienci.Err;
  ToolResult notatki = Zeprim("--password-file " + dir.Str() +
                              "/p dump --format json --columns Tytul,Tresc --limit 1 " + dir.Str() +
                              "/baza/notatki");
  Json first = Json::parse(notatki.Out);
  EXPECT_EQ(first["Tytul"], "Notatka 1 – źródło");
  // A multi-line text keeps its own \r\n line ends inside the JSON string.
  EXPECT_EQ(first["Tresc"],
            "Linia 0 notatki 1: zażółć gęślą jaźń.\r\nLinia 1 notatki 1: zażółć gęślą jaźń.\r\n");
}

}  // namespace
}  // namespace zeprim
