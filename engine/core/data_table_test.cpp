// Shared tables and the cursor life cycle: sharing and exclusivity, index
// files made again, read-only files, callbacks, passwords of encrypted
// tables, the table operations, transactions, and a stress run of several
// processes writing one table under the locks.

#include "engine/core/data_table.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include <gtest/gtest.h>

#include "engine/base/data_engine.h"
#include "engine/core/core_test_support.h"
#include "engine/core/data_directory_locks.h"
#include "engine/core/data_table_locks.h"
#include "engine/storage/data_file_layout.h"
#include "engine/storage/index_file.h"
#include "support/data_password.h"
#include "tests/support/code_of.h"
#include "tests/support/temp_folder.h"

namespace zeprim {
namespace {

using testing::CodeOf;
using testing::TChild;
using testing::TempFolder;
namespace rl = record_layout;

// Fixture: each test gets a fresh temporary folder opened as database "db" in session "S_1".
// Members are destroyed in reverse order of declaration, so the session goes before the folder
// object.
class TableTest : public ::testing::Test {
 protected:
  // The body runs after every member is built, so dir.Str() already names the folder when the
  // directory is opened.
  TableTest() : session("S_1") { db = session.OpenDataDir("db", dir.Str(), false); }

  // Builds a cursor on db but does not open it. Exclusive has to be set before OpenCursor, because
  // sharing is decided at open, as the exclusivity test shows.
  std::unique_ptr<TDataCursor> Cursor(const std::string& name, bool exclusive = false) {
    auto c = std::make_unique<TDataCursor>(db);
    c->SetTableName(name);
    c->Exclusive = exclusive;
    return c;
  }
  // The name is taken relative to the test folder and may carry a subfolder, as in
  // "sub/moved.dat".
  bool Exists(const std::string& file) const { return std::filesystem::exists(dir.Path() / file); }

  TempFolder dir;
  TDataSession session;
  TDataDirectory* db;
};

TEST_F(TableTest, TwoCursorsShareOneTableWhoseFilesCloseWithTheSecond) {
  testing::MakeIntTable(*db, "t", {"N"});
  // "T" differs from "t" only in case, yet both cursors reach one table object, so the lookup of
  // an open table ignores letter case.
  auto a = Cursor("t"), b = Cursor("T");
  a->OpenCursor();
  b->OpenCursor();
  ASSERT_EQ(a->Table(), b->Table());
  EXPECT_EQ(db->Tables().size(), 1u);
  TDataTable* t = a->Table();
  // Each cursor adds one to both counts. After a closes, the files stay open because b still uses
  // the table.
  EXPECT_EQ(t->OpenCount, 2);
  EXPECT_EQ(t->UserCount, 2);
  a->CloseCursor(true);
  EXPECT_TRUE(t->FilesOpen);
  EXPECT_TRUE(b->DataFile().Active);
  // Once the last cursor closes with KeepTablesOpen off, the table leaves the directory's list.
  b->CloseCursor(true);
  EXPECT_TRUE(db->Tables().empty());

  // With KeepTablesOpen the table and its files stay after the last close.
  db->KeepTablesOpen = true;
  // A closed cursor can be opened again under the name it already has.
  a->OpenCursor();
  t = a->Table();
  a->CloseCursor(true);
  ASSERT_EQ(db->Tables().size(), 1u);
  EXPECT_TRUE(t->FilesOpen);
  // The table stays listed with its files open even though OpenCount has dropped to 0.
  EXPECT_EQ(t->OpenCount, 0);
}

TEST_F(TableTest, ExclusiveAgainstSharedFailsBothWays) {
  testing::MakeIntTable(*db, "t", {"N"});
  auto shared = Cursor("t"), exclusive = Cursor("t", true);
  shared->OpenCursor();
  // A shared open refuses an exclusive one with ZEPRIM_OSEACCES, and the refused cursor stays
  // closed.
  EXPECT_EQ(CodeOf([&] { exclusive->OpenCursor(); }), ZEPRIM_OSEACCES);
  EXPECT_FALSE(exclusive->IsOpen());
  shared->CloseCursor(true);
  // The exclusive open succeeds only after the shared cursor has closed.
  exclusive->OpenCursor();
  EXPECT_EQ(exclusive->Table()->LockEntry(), nullptr);  // exclusive: no lock entry
  auto second = Cursor("t");
  // The refusal also works the other way: a shared open meets the exclusive one.
  EXPECT_EQ(CodeOf([&] { second->OpenCursor(); }), ZEPRIM_OSEACCES);
  // Another session (its own shared table) meets the file layer's exclusive open.
  TDataSession other("S_2");
  TDataCursor c(other.OpenDataDir("db", dir.Str(), false));
  c.SetTableName("t");
  // This second directory has its own table object, so the refusal cannot come from the first
  // session's in-memory sharing.
  EXPECT_EQ(CodeOf([&] { c.OpenCursor(); }), ZEPRIM_OSEACCES);
}

TEST_F(TableTest, MissingIndexFileIsMadeWithTheRecordIdentifierIndex) {
  TTableCreateOptions options;
  options.Fields = {testing::IntField("N"), testing::IntField("M")};
  TIndexDefinition secondary;
  secondary.SetName("ByN");
  secondary.SetFieldCount(1);
  // Field numbers count from 1: field 1 is N, the same number testing::SetInt uses for N.
  secondary.SetFieldNumber(0, 1);
  secondary.SetKeyLength(9);  // integer key (5) and the record identifier (4)
  options.SecondaryIndexes.push_back(secondary);
  db->CreateTable("t", options);
  {
    auto c = Cursor("t");
    c->OpenCursor();
    EXPECT_FALSE(c->Table()->IndexCreated);
    EXPECT_EQ(c->IndexFile().SecondaryIndexCount(), 1);
  }
  // Only the index file goes; the data file stays as it was.
  std::filesystem::remove(dir.Path() / "t.idx");
  auto c = Cursor("t");
  c->OpenCursor();
  EXPECT_TRUE(c->Table()->IndexCreated);
  EXPECT_TRUE(Exists("t.idx"));
  TIndexFile& index = c->IndexFile();
  // ByN is not restored. The new file holds only the record identifier index in slot 0 and the
  // text index in kTextIndexSlot.
  EXPECT_EQ(index.SecondaryIndexCount(), 0);
  EXPECT_TRUE(index.IsRecordIDIndex());
  EXPECT_EQ(index.Definition(0), TIndexDefinition::RecordIDIndex());
  EXPECT_EQ(index.Definition(kTextIndexSlot), TIndexDefinition::TextIndexDefinition());
  EXPECT_EQ(index.Definition(kTextIndexSlot).Name(), "Sys Text");
  c->CloseCursor(true);
  // It is an ordinary index file now: the next open checks it.
  c->OpenCursor();
  EXPECT_FALSE(c->Table()->IndexCreated);
  EXPECT_EQ(c->IndexFile().Definition(kTextIndexSlot).KeyLength(), 68);
}

TEST_F(TableTest, ReadOnlyDataFileOpensReadOnlyWithoutLockEntry) {
  testing::MakeIntTable(*db, "t", {"N"});
  // Only owner read permission is left. The open falls back to read-only and registers no locks
  // for "t" in the directory's lock registry.
  std::filesystem::permissions(dir.Path() / "t.dat", std::filesystem::perms::owner_read);
  auto c = Cursor("t");
  c->OpenCursor();
  EXPECT_TRUE(c->Table()->ReadOnly);
  EXPECT_EQ(c->Table()->LockEntry(), nullptr);
  EXPECT_EQ(db->Locks()->FindTableLocks("t"), nullptr);
  // A read-only table keeps its files untouched even at close.
  c->CloseCursor(true);
}

TEST_F(TableTest, NamesCallbacksAndOpenState) {
  testing::MakeIntTable(*db, "Orders", {"N"});
  TDataCursor c(db);
  // Blanks at both ends, the folder part and the ".DAT" extension are stripped, and "Orders" keeps
  // its case.
  c.SetTableName(" some/folder/Orders.DAT ");
  EXPECT_EQ(c.TableName(), "Orders");
  c.SetDisplayName("shown.dat");
  // ErrorTableName is the display name without its extension: "shown.dat" gives "shown".
  EXPECT_EQ(c.ErrorTableName(), "shown");
  int progress = 0, log = 0, percent = 0, transfer = 0;
  // Each callback counts its call and returns true, because the count is above 0 once it has been
  // incremented.
  c.SetProgressCallback([&](void*, const std::string&, uint16_t) { return ++progress > 0; }, &c);
  c.SetLogCallback([&](void*, const std::string&) { return ++log > 0; }, nullptr);
  c.SetPercentCallback([&](void*, uint16_t) { return ++percent > 0; }, nullptr);
  c.SetTransferCallback([&](void*, int32_t, int32_t, const std::string&) { return ++transfer > 0; },
                        nullptr);
  c.OpenCursor();
  // Both names are fixed while the cursor is open. The refused set leaves TableName at "Orders".
  EXPECT_EQ(CodeOf([&] { c.SetTableName("other"); }), ZEPRIM_TABLEOPEN);
  EXPECT_EQ(CodeOf([&] { c.SetDisplayName("other"); }), ZEPRIM_TABLEOPEN);
  EXPECT_EQ(c.TableName(), "Orders");
  EXPECT_EQ(c.FieldDefinitions().size(), 1u);
  // A record buffer is sized to the record size of the data file.
  EXPECT_EQ(c.RecordBuffer(3).size(), c.DataFile().RecordSize());
  EXPECT_EQ(c.CurrentIndex(), TDataCursor::kPrimaryIndex);
  // Each wrapper calls its callback once, so progress, log, percent and transfer each reach 1.
  EXPECT_TRUE(c.Progress("step", 5) && c.Log("line") && c.Percent(1) && c.Transfer(1, 2, "x"));
  // CloseCursor clears all four callbacks and the field definitions.
  c.CloseCursor(true);
  EXPECT_FALSE(c.HasProgressCallback() || c.HasLogCallback() || c.HasPercentCallback() ||
               c.HasTransferCallback());
  EXPECT_TRUE(c.FieldDefinitions().empty());
  c.PhysicalOrder = true;
  c.OpenCursor();  // reopened: reports nothing until set again
  // With no callback set, Progress and Log still return true but count nothing, so the total stays
  // at the 4 calls made before the close.
  EXPECT_TRUE(c.Progress("step", 10) && c.Log("line"));
  EXPECT_EQ(progress + log + percent + transfer, 4);
  EXPECT_EQ(c.CurrentIndex(), TDataCursor::kPhysicalOrder);
  // PhysicalOrder opens on kPhysicalOrder instead of the primary index, and this cursor then adds
  // nothing to UserCount.
  EXPECT_EQ(c.Table()->UserCount, 0);  // physical order alone is not counted
}

TEST_F(TableTest, ChangedTextIndexSettingsAreWrittenAtClose) {
  testing::MakeIntTable(*db, "t", {"N"});
  auto c = Cursor("t");
  c->OpenCursor();
  // A table whose settings were never changed reports the defaults.
  EXPECT_EQ(c->TextIndexSettings(), TTextIndexSettings::Defaults());
  TTextIndexSettings mine = TTextIndexSettings::Defaults();
  mine.StopWords = {"alpha", "beta"};
  c->SetTextIndexSettings(mine);
  // The changed stop words reach the file when the cursor closes.
  c->CloseCursor(true);
  TDataSession other("S_2");
  // The second session opens its own table object, so the settings it reports come from the file
  // and not from the first session's memory.
  TDataCursor o(other.OpenDataDir("db", dir.Str(), false));
  o.SetTableName("t");
  o.OpenCursor();
  EXPECT_EQ(o.TextIndexSettings(), mine);
}

TEST_F(TableTest, OpenFailuresLeaveNothingBehind) {
  auto c = Cursor("missing");
  // A missing table fails with ZEPRIM_OSENOENT. It leaves no table entry and no index file.
  EXPECT_EQ(CodeOf([&] { c->OpenCursor(); }), ZEPRIM_OSENOENT);
  EXPECT_FALSE(c->IsOpen());
  EXPECT_TRUE(db->Tables().empty());
  EXPECT_FALSE(Exists("missing.idx"));

  testing::MakeIntTable(*db, "t", {"N"});
  std::vector<uint8_t> bytes;
  {
    std::ifstream in(dir.Path() / "t.dat", std::ios::binary);
    // Reads the whole data file into memory so one header byte can be changed and the file written
    // back.
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  bytes[8] = 5;  // an earlier table version
  {
    std::ofstream out(dir.Path() / "t.dat", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
  }
  auto t = Cursor("t");
  // The version check at open refuses the table, and the table leaves the directory's list again.
  EXPECT_EQ(CodeOf([&] { t->OpenCursor(); }), ZEPRIM_OLDVERSION);
  EXPECT_TRUE(db->Tables().empty());
  // Nothing stays open: the files can be deleted.
  db->DeleteTable("t");
  EXPECT_FALSE(Exists("t.dat") || Exists("t.idx"));
}

TEST_F(TableTest, EncryptedTablesAskForTheirPassword) {
  session.AddPassword("Secret");
  // The session holds "Secret", so a table encrypted with it can be created.
  testing::MakeIntTable(*db, "enc", {"N"}, "Secret");
  // A password the session does not hold is refused before any data file is written.
  EXPECT_EQ(CodeOf([&] { testing::MakeIntTable(*db, "enc2", {"N"}, "Other"); }),
            ZEPRIM_NOTSUFFTABLERIGHTS);
  EXPECT_FALSE(Exists("enc2.dat"));
  {
    auto c = Cursor("enc");
    c->OpenCursor();
    EXPECT_TRUE(c->Table()->Encrypted());
    std::vector<uint8_t> image = testing::NewRecord(c->DataFile());
    testing::SetInt(c->DataFile(), image, 1, 4711);
    // An insert takes the table's write lock around InsertRecord, here and in the other tests.
    c->Table()->WriteLock();
    c->DataFile().InsertRecord(c.get(), image, {}, nullptr, nullptr);
    c->Table()->WriteUnlock();
  }
  TDataSession other("S_2");
  TDataDirectory* db2 = other.OpenDataDir("db", dir.Str(), false);
  TDataCursor c(db2);
  c.SetTableName("enc");
  // No handler: nothing is asked.
  EXPECT_EQ(CodeOf([&] { c.OpenCursor(); }), ZEPRIM_NOTSUFFTABLERIGHTS);
  // A handler that answers true without adding is asked until it says false.
  int asked = 0;
  // The handler answers true for calls 1 to 3 and false on call 4. Each true answer makes the open
  // try again, so it is asked four times and still fails.
  other.SetPasswordRequest([&](void*) { return ++asked < 4; }, nullptr);
  EXPECT_EQ(CodeOf([&] { c.OpenCursor(); }), ZEPRIM_NOTSUFFTABLERIGHTS);
  EXPECT_EQ(asked, 4);
  EXPECT_FALSE(c.IsOpen());
  // One that adds the right password the second time opens the table.
  asked = 0;
  other.SetPasswordRequest(
      [&](void*) {
        // "secret" differs from "Secret" only in case and is refused, so passwords compare with
        // letter case. The second call adds the right one, and the open succeeds after 2 asks.
        other.AddPassword(++asked == 1 ? "secret" : "Secret");
        return true;
      },
      nullptr);
  c.OpenCursor();
  EXPECT_EQ(asked, 2);
  std::vector<uint8_t> image = testing::NewRecord(c.DataFile());
  testing::ReadRecordInto(c, 1, image);
  EXPECT_EQ(testing::GetInt(c.DataFile(), image, 1), 4711);
  // The password retired while the table is open keeps working.
  other.RemoveAllPasswords();
  // After every password is removed, the headers are read again and the cached buffers dropped, so
  // the read below must decrypt from the file once more.
  c.Table()->RefreshHeaders();
  c.DataFile().DropBuffers();
  testing::ReadRecordInto(c, 1, image);
  EXPECT_EQ(testing::GetInt(c.DataFile(), image, 1), 4711);
}

// The definition of a small table that creation accepts: N (integer), S
// (string 20), B (BLOB), primary key N, secondary index ByS over S.
TTableCreateOptions GoodDefinition() {
  TTableCreateOptions o;
  TFieldDefinition s;
  s.Name = "S";
  s.DataType = 1;
  s.Size = 20;
  TFieldDefinition b;
  b.Name = "B";
  b.DataType = 3;
  o.Fields = {testing::IntField("N"), s, b};
  TIndexDefinition primary;
  primary.SetFieldCount(1);
  primary.SetFieldNumber(0, 1);
  o.PrimaryIndex = primary;
  TIndexDefinition byS;
  byS.SetName("ByS");
  byS.SetFieldCount(1);
  byS.SetFieldNumber(0, 2);
  o.SecondaryIndexes.push_back(byS);
  // The "key too long for the page" case depends on this page size of 1024.
  o.IndexPageSize = 1024;
  return o;
}

// Each case makes one change to GoodDefinition. Creation must then fail with the given code, and
// its message must quote the offending name.
TEST_F(TableTest, RefusedDefinitionsLeaveNoFileAndNameWhatIsWrong) {
  using TChange = std::function<void(TTableCreateOptions&)>;
  // Adds a field that has a type, a scale, a default and a minimum, for the value-check cases.
  auto field = [](const char* name, uint8_t type, uint8_t scale, const char* def, const char* min) {
    return [=](TTableCreateOptions& o) {
      TFieldDefinition f;
      f.Name = name;
      f.DataType = type;
      f.Scale = scale;
      f.DefaultValue = def;
      f.MinValue = min;
      o.Fields.push_back(f);
    };
  };
  // Adds a one-field secondary index. Field 0 is no field at all, and field 3 is the BLOB B.
  auto index = [](const char* name, uint16_t fieldNo) {
    return [=](TTableCreateOptions& o) {
      TIndexDefinition d;
      d.SetName(name);
      d.SetFieldCount(1);
      d.SetFieldNumber(0, fieldNo);
      o.SecondaryIndexes.push_back(d);
    };
  };
  struct Case {
    const char* What;
    TChange Change;
    uint16_t Code;
    // Problems of the table as a whole name the table, "bad".
    std::string Named;  // what the message must name
  } cases[] = {
      {"locale not installed", [](auto& o) { o.LocaleID = 0x7FFF1234; }, ZEPRIM_CANNOTLOADLDDRV,
       "bad"},
      {"blank password", [](auto& o) { o.Password = "   "; }, ZEPRIM_INVALIDPASSWORD, "bad"},
      {"password of 129", [](auto& o) { o.Password = std::string(129, 'p'); },
       ZEPRIM_INVALIDPASSWORD, "bad"},
      {"name starting with a digit", [](auto& o) { o.Fields[0].Name = "1N"; },
       ZEPRIM_INVALIDFIELDNAME, "1N"},
      {"duplicate name", [](auto& o) { o.Fields[1].Name = " n "; }, ZEPRIM_INVALIDFIELDNAME, "n"},
      {"reserved name", [](auto& o) { o.Fields[1].Name = "recordid"; }, ZEPRIM_INVALIDFIELDNAME,
       "recordid"},
      {"unknown type", [](auto& o) { o.Fields[0].DataType = 13; }, ZEPRIM_INVALIDFLDTYPE, "N"},
      {"compression on an integer", [](auto& o) { o.Fields[0].Compression = 5; },
       ZEPRIM_INVALIDFLDTYPE, "N"},
      {"string of 513", [](auto& o) { o.Fields[1].Size = 513; }, ZEPRIM_INVALIDFLDTYPE, "S"},
      {"smallint default 40000", field("Small", 5, 0, "40000", ""), ZEPRIM_INVALIDVCHKSTRUCT,
       "Small"},
      {"date minimum 2004/07/05", field("Day", 2, 0, "", "2004/07/05"), ZEPRIM_INVALIDVCHKSTRUCT,
       "Day"},
      {"decimal of scale 30, default 500", field("Price", 8, 30, "500", ""),
       ZEPRIM_INVALIDVCHKSTRUCT, "Price"},
      {"BLOB default", [](auto& o) { o.Fields[2].DefaultValue = "x"; }, ZEPRIM_INVALIDVCHKSTRUCT,
       "B"},
      {"key too long for the page", [&](auto& o) { o.Fields[1].Size = 400; }, ZEPRIM_INVALIDKEY,
       "ByS"},
      {"primary key on no field", [](auto& o) { o.PrimaryIndex->SetFieldNumber(0, 9); },
       ZEPRIM_INVALIDKEY, "Primary"},
      {"index without fields", index("Empty", 0), ZEPRIM_INVALIDKEY, "Empty"},
      {"index on a BLOB", index("ByB", 3), ZEPRIM_SEARCHCOLREQD, "ByB"},
      {"index name starting with a digit", index("9x", 1), ZEPRIM_INVALIDINDEXNAME, "9x"},
      {"index name used twice", index("bys", 1), ZEPRIM_INDEXEXISTS, "bys"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    TTableCreateOptions options = GoodDefinition();
    c.Change(options);
    std::string message;
    // The code stays 0 if creation succeeds, and that fails the check below. The table is then
    // deleted so the next case starts clean.
    uint16_t code = 0;
    try {
      db->CreateTable("bad", options);
    } catch (const EZEPRIMEngineError& e) {
      code = e.EngineCode;
      message = e.what();
    }
    EXPECT_EQ(code, c.Code) << message;
    // The name must appear in single quotes, as in "'1N'" or "'bad'".
    EXPECT_NE(message.find("'" + c.Named + "'"), std::string::npos) << message;
    // A refused definition leaves no data, index or BLOB file.
    EXPECT_FALSE(Exists("bad.dat") || Exists("bad.idx") || Exists("bad.blb"));
    if (code == 0) db->DeleteTable("bad");
  }
  // The definition itself is good.
  db->CreateTable("good", GoodDefinition());
  auto c = Cursor("good");
  c->OpenCursor();
  EXPECT_EQ(c->IndexFile().SecondaryIndexCount(), 1);
}

TEST_F(TableTest, CreationDropsSizesAndScalesATypeHasNoneAndComputesKeyLengths) {
  TTableCreateOptions options = GoodDefinition();
  // Declared sizes and scales are set to 0 for types that have none, and the open's header checks
  // accept the result.
  options.Fields[0].Size = 12;            // an integer has no declared size
  options.Fields[0].Scale = 3;            // nor a scale
  options.Fields[2].Size = 7;             // nor a BLOB
  // Key lengths come from the fields: 5 for the unique integer, and 22 for the string 20 plus 4
  // for the record identifier, making 26.
  options.PrimaryIndex->SetKeyLength(1);  // whatever was given, the fields decide
  options.Password = " Tajne ";
  // The session holds the same password text, so the encrypted table opens below.
  session.AddPassword(" Tajne ");
  db->CreateTable("t", options);
  auto c = Cursor("t");
  c->OpenCursor();  // every header check passes
  const TFieldDescriptor* n = c->DataFile().FieldByNumber(1);
  EXPECT_EQ(n->DeclaredSize(), 0);
  EXPECT_EQ(n->Scale(), 0);
  EXPECT_EQ(n->PhysicalSize(), 4);
  EXPECT_EQ(c->DataFile().FieldByNumber(3)->DeclaredSize(), 0);
  EXPECT_EQ(c->IndexFile().Definition(0).KeyLength(), 5);       // unique integer
  EXPECT_EQ(c->IndexFile().Definition(1).KeyLength(), 22 + 4);  // string 20 and the identifier
  EXPECT_TRUE(c->DataFile().Encrypted());
}

TEST_F(TableTest, CreateDeleteRenameAndExists) {
  EXPECT_FALSE(db->TableExists("t"));
  testing::MakeIntTable(*db, "t", {"N"});
  EXPECT_TRUE(db->TableExists("T"));
  // A table of integers only gets no BLOB file.
  EXPECT_TRUE(Exists("t.dat") && Exists("t.idx") && !Exists("t.blb"));
  // A failing create leaves no file of its own behind.
  TTableCreateOptions none;
  // A definition without fields fails with ZEPRIM_FLDLIMIT and writes neither file.
  EXPECT_EQ(CodeOf([&] { db->CreateTable("empty", none); }), ZEPRIM_FLDLIMIT);
  EXPECT_FALSE(Exists("empty.dat") || Exists("empty.idx"));
  TTableCreateOptions blobs;
  blobs.Fields = {testing::IntField("N")};
  blobs.Fields.push_back(testing::IntField("B"));
  // Type 3 makes B a BLOB, and a BLOB field brings a .blb file.
  blobs.Fields.back().DataType = 3;
  db->CreateTable("b", blobs);
  EXPECT_TRUE(Exists("b.blb"));

  auto open = Cursor("t");
  open->OpenCursor();
  // While a cursor is open, delete, rename and creation over the table all fail with
  // ZEPRIM_OSEACCES.
  EXPECT_EQ(CodeOf([&] { db->DeleteTable("t"); }), ZEPRIM_OSEACCES);
  EXPECT_EQ(CodeOf([&] { db->RenameTable("t", "u"); }), ZEPRIM_OSEACCES);
  EXPECT_EQ(CodeOf([&] { testing::MakeIntTable(*db, "t", {"N"}); }), ZEPRIM_OSEACCES);
  open->CloseCursor(true);

  db->RenameTable("t", "u");
  EXPECT_TRUE(Exists("u.dat") && Exists("u.idx") && !Exists("t.dat"));
  // Onto an existing table: nothing moves.
  EXPECT_EQ(CodeOf([&] { db->RenameTable("u", "b"); }), ZEPRIM_OSEACCES);
  EXPECT_TRUE(Exists("u.dat") && Exists("u.idx") && Exists("b.dat") && Exists("b.blb"));
  // The backup form replaces an earlier backup.
  dir.Write("b.dbk", "old backup");
  // With the third argument true and the same name, .dat, .idx and .blb become .dbk, .ibk and
  // .bbk, and the earlier .dbk is overwritten.
  db->RenameTable("b", "b", true);
  EXPECT_TRUE(Exists("b.dbk") && Exists("b.ibk") && Exists("b.bbk") && !Exists("b.dat"));
  EXPECT_NE(dir.Read("b.dbk"), "old backup");
  // Into another folder.
  std::filesystem::create_directory(dir.Path() / "sub");
  // A target with a folder part moves the files into that folder.
  db->RenameTable("u", (dir.Path() / "sub" / "moved").string());
  EXPECT_TRUE(Exists("sub/moved.dat") && Exists("sub/moved.idx"));

  // The table is deleted through a database opened on "sub", even though its index file is
  // missing.
  std::filesystem::remove(dir.Path() / "sub" / "moved.idx");
  TDataDirectory* sub = session.OpenDataDir("sub", (dir.Path() / "sub").string(), false);
  sub->DeleteTable("moved");
  EXPECT_FALSE(Exists("sub/moved.dat"));
  // Deleting a table that does not exist fails with ZEPRIM_OSENOENT.
  EXPECT_EQ(CodeOf([&] { db->DeleteTable("nothing"); }), ZEPRIM_OSENOENT);
}

TEST_F(TableTest, TransactionsCommitAndRollBack) {
  testing::MakeIntTable(*db, "t", {"N"});
  auto c = Cursor("t");
  c->OpenCursor();
  TDataTable* t = c->Table();
  auto insert = [&](int32_t v) {
    std::vector<uint8_t> image = testing::NewRecord(c->DataFile());
    testing::SetInt(c->DataFile(), image, 1, v);
    t->WriteLock();
    c->DataFile().InsertRecord(c.get(), image, {}, nullptr, nullptr);
    t->WriteUnlock();
  };
  insert(1);
  // A transaction restricted to a list of files sets Restricted and takes the transaction lock of
  // each listed table.
  db->StartTransaction(std::vector<std::string>{"t.dat"});
  ASSERT_TRUE(db->InTransaction && db->Restricted);
  EXPECT_TRUE(t->InTransaction());
  EXPECT_TRUE(t->LockEntry()->IsTransLocked());
  insert(2);
  EXPECT_EQ(c->DataFile().RecordCount(), 2);
  // Rollback undoes insert 2 and releases the transaction lock, so the count is back to 1.
  db->Rollback();
  EXPECT_FALSE(t->InTransaction() || t->LockEntry()->IsTransLocked());
  EXPECT_EQ(c->DataFile().RecordCount(), 1);

  // With no list, the transaction covers all tables and Restricted is false.
  db->StartTransaction();
  ASSERT_TRUE(db->InTransaction && !db->Restricted);
  insert(3);
  // After the commit the record of value 3 stays, and the count is 2.
  db->Commit({.Flush = true, .Final = true});
  EXPECT_FALSE(db->InTransaction || t->InTransaction());
  EXPECT_EQ(c->DataFile().RecordCount(), 2);
  c->CloseCursor(true);

  // Committed work is on disk for another session.
  TDataSession other("S_2");
  TDataCursor o(other.OpenDataDir("db", dir.Str(), false));
  o.SetTableName("t");
  o.OpenCursor();
  EXPECT_EQ(o.DataFile().RecordCount(), 2);
  std::vector<uint8_t> image = testing::NewRecord(o.DataFile());
  // Record 2 holds 3, the value inserted after the rollback.
  testing::ReadRecordInto(o, 2, image);
  EXPECT_EQ(testing::GetInt(o.DataFile(), image, 1), 3);
}

TEST_F(TableTest, ClosingTheDatabaseClosesItsCursors) {
  testing::MakeIntTable(*db, "t", {"N"});
  TDataSession s("S_3");
  TDataDirectory* d = s.OpenDataDir("x", dir.Str(), false);
  auto c = std::make_unique<TDataCursor>(d);
  c->SetTableName("t");
  c->OpenCursor();
  // Closing the directory closes its open cursor and clears the cursor's database, so a later open
  // fails with ZEPRIM_OSENOENT.
  s.CloseDataDir(d);
  EXPECT_FALSE(c->IsOpen());
  EXPECT_EQ(c->Database(), nullptr);
  EXPECT_EQ(CodeOf([&] { c->OpenCursor(); }), ZEPRIM_OSENOENT);
  // The cursor is destroyed only after its database is gone.
  c.reset();  // the cursor outlives its database safely
}

// Several processes insert, update and delete records of one table under
// the table and record locks; afterwards the table checks clean and each
// process's records are exactly what it left.
TEST_F(TableTest, StressSeveralProcessesWriteOneTable) {
  testing::MakeIntTable(*db, "stress", {"Owner", "Value", "Check"});
  session.CloseDataDir(db);  // nothing may be open while forking
  // The fixture's pointer named the directory just closed, so it is cleared.
  db = nullptr;
  // * binds tighter than ^, so the check is (owner*1000003) XOR value: owner 2 and value 5 give
  // 2000006 ^ 5 = 2000003.
  auto check = [](int32_t owner, int32_t value) { return owner * 1000003 ^ value; };
  constexpr int kProcesses = 4;
  constexpr int kOperations = 600;
  const std::string folder = dir.Str();
  std::vector<std::unique_ptr<TChild>> children;
  for (int p = 1; p <= kProcesses; ++p) {
    // Each child runs this lambda with its own p. Its return value is the child's result: 0 on
    // success, 10 when a record differs from what the child last wrote.
    children.push_back(std::make_unique<TChild>([&, p](TChild&) {
      TDataSession s("S_p");
      // 200 retries, 2 apart, so a lock held by another process is waited for rather than failed.
      s.LockRetryCount = 200;
      s.LockWaitTime = 2;
      TDataDirectory* d = s.OpenDataDir("db", folder, false);
      TDataCursor c(d);
      c.SetTableName("stress");
      c.OpenCursor();
      TDataTable* t = c.Table();
      TDataFile& data = c.DataFile();
      std::map<uint32_t, int32_t> mine;
      // The deadline of 8 seconds can end the run before 600 operations.
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(8);
      for (int op = 0; op < kOperations && std::chrono::steady_clock::now() < deadline; ++op) {
        // A child with fewer than 3 records only inserts. After that, rand picks insert (0),
        // update (1) or delete (2).
        int kind = mine.size() < 3 ? 0 : std::rand() % 3;
        std::vector<uint8_t> image = testing::NewRecord(data);
        if (kind == 0) {
          int32_t v = std::rand();
          testing::SetInt(data, image, 1, p);
          testing::SetInt(data, image, 2, v);
          testing::SetInt(data, image, 3, check(p, v));
          t->WriteLock();
          uint32_t n = data.InsertRecord(&c, image, {}, nullptr, nullptr);
          t->WriteUnlock();
          // InsertRecord returns the record number, which becomes the key in this child's map.
          mine[n] = v;
          continue;
        }
        auto it = mine.begin();
        // Picks one of this child's own records at random.
        std::advance(it, std::rand() % static_cast<int>(mine.size()));
        const uint32_t n = it->first;
        // The record lock is taken before the table's write lock and released after it. Since only
        // this child writes its records, the record read must match exactly.
        c.LockRecord(n);
        t->WriteLock();
        testing::ReadRecordInto(c, n, image);
        if (image[rl::kStatus] != rl::kStatusLive || testing::GetInt(data, image, 1) != p ||
            testing::GetInt(data, image, 2) != it->second ||
            testing::GetInt(data, image, 3) != check(p, it->second))
          return 10;
        if (kind == 1) {
          std::vector<uint8_t> changed = image;
          int32_t v = std::rand();
          testing::SetInt(data, changed, 2, v);
          testing::SetInt(data, changed, 3, check(p, v));
          // UpdateRecord takes both the old image and the new one.
          data.UpdateRecord(&c, n, image, changed, nullptr, nullptr);
          it->second = v;
        } else {
          data.DeleteRecord(&c, n, image, {}, nullptr, nullptr);
          mine.erase(it);
        }
        t->WriteUnlock();
        c.UnlockRecord(n);
      }
      // What this process left, for the parent to compare.
      std::ofstream out(folder + "/expect" + std::to_string(p));
      for (auto& [n, v] : mine) out << n << ' ' << v << '\n';
      return 0;
    }));
  }
  // Every child must end within 90 with result 0.
  for (auto& child : children) EXPECT_EQ(child->Wait(90), 0);

  std::map<uint32_t, std::pair<int32_t, int32_t>> expected;  // record -> owner, value
  // Merges the children's maps. A record number claimed by two processes fails emplace.
  for (int p = 1; p <= kProcesses; ++p) {
    std::ifstream in(folder + "/expect" + std::to_string(p));
    uint32_t n;
    int32_t v;
    while (in >> n >> v) EXPECT_TRUE(expected.emplace(n, std::make_pair(p, v)).second) << n;
  }
  TDataDirectory* d = session.OpenDataDir("db", folder, false);
  TDataCursor c(d);
  c.SetTableName("stress");
  // The children have ended, so an exclusive open succeeds and runs the header checks.
  c.Exclusive = true;
  c.OpenCursor();  // the header checks run at open
  TDataFile& data = c.DataFile();
  EXPECT_EQ(data.RecordCount(), static_cast<int32_t>(expected.size()));
  size_t live = 0;
  std::vector<uint8_t> image = testing::NewRecord(data);
  // Walks every record slot from 1 to BufferCount. Each live record must belong to its expected
  // owner with a matching value and check.
  for (uint32_t n = 1; n <= data.BufferCount(); ++n) {
    testing::ReadRecordInto(c, n, image);
    if (image[rl::kStatus] != rl::kStatusLive) continue;
    ++live;
    auto it = expected.find(n);
    ASSERT_NE(it, expected.end()) << "record " << n << " belongs to nobody";
    EXPECT_EQ(testing::GetInt(data, image, 1), it->second.first) << n;
    EXPECT_EQ(testing::GetInt(data, image, 2), it->second.second) << n;
    EXPECT_EQ(testing::GetInt(data, image, 3), check(it->second.first, it->second.second)) << n;
  }
  EXPECT_EQ(live, expected.size());
  // The chain of deleted records holds exactly the other records (read
  // from the cached units: a record read into an image carries its number
  // where the link is).
  uint32_t freeCount = 0;
  // Follows the deleted-record chain from FirstFreeRecord until a link of 0. The bound freeCount
  // <= BufferCount stops the walk if the chain loops.
  for (int32_t f = data.FirstFreeRecord(); f != 0 && freeCount <= data.BufferCount(); ++freeCount) {
    TBuffer* unit = nullptr;
    ASSERT_TRUE(data.GetBuffer(&c, static_cast<uint32_t>(f), unit));
    EXPECT_EQ(unit->Data()[rl::kStatus], rl::kStatusDeleted) << f;
    // The next link is read from the unit's raw bytes at kFreeLink.
    f = GetI32(std::span<const uint8_t>(unit->Data(), data.RecordSize()), rl::kFreeLink);
    data.ReleaseBuffer(unit);
  }
  // Live and deleted records together must account for every slot.
  EXPECT_EQ(freeCount + live, data.BufferCount());
}

}  // namespace
}  // namespace zeprim
