// Fuzzes the whole road of a damaged earlier table: the upgrade with the
// repair pass that ends it, on real files. The input is the table's files:
//
//   byte 0      bit 0: an index file exists; bit 1: a BLOB file exists
//   bytes 1-4   length of the data file (little-endian, cut to what follows)
//   bytes 5-8   length of the index file (likewise)
//   then        the data file, the index file, and the rest: the BLOB file
//
// The seed corpus (corpus/upgrade_fuzz) holds tables of every earlier
// version from the earlier-format writer, plain and encrypted (password
// "secret", which the session knows), with and without index and BLOB files;
// tests/fuzz/make_upgrade_seeds writes it.
//
// The outcome is checked here, and any breach aborts:
// - success: the table verifies clean, but for the findings the repair
//   itself logged as ones that cannot be fixed; no temporary file is left;
//   and (when nothing was beyond the repair) a new BLOB value inserted
//   then leaves every value of the table as it was;
// - success: every record the repair deleted is counted in its outcome; no
//   BLOB value is longer than its original's stored length; in a table
//   that verifies clean, every value decodes as its type;
// - failure: an engine error (or the platform's conversion error, with
//   which an unparsable value text fails), the files byte-identical to the
//   input, nothing else in the folder, no temporary file left;
// - a table the upgrade leaves alone (current, or of a later release): the
//   files byte-identical.
// Any other exception, a crash, a hang or a leak is a finding as well.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine/core/data_cursor.h"
#include "engine/core/data_directory.h"
#include "engine/core/data_session.h"
#include "engine/errors/engine_error.h"
#include "engine/errors/error_codes.h"
#include "engine/repair/table_repair.h"
#include "engine/storage/blob_buffer_list.h"
#include "engine/storage/blob_file.h"
#include "engine/storage/data_file.h"
#include "engine/storage/index_maintenance.h"
#include "engine/upgrade/table_upgrade.h"
#include "platform/convert_error.h"
#include "support/byte_order.h"
#include "support/field_types.h"

namespace {

namespace fs = std::filesystem;
using namespace zeprim;
using Bytes = std::vector<uint8_t>;

constexpr const char* kPassword = "secret";

// One folder per process: the database and, beside it, the session's folder
// for temporary files.
struct TFolders {
  TFolders() {
    std::error_code ec;
    fs::path base =
        fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
    root = base / ("zeprim-upgrade-fuzz-" + std::to_string(::getpid()));
    fs::remove_all(root, ec);
    fs::create_directories(root / "db");
    fs::create_directories(root / "tmp");
  }
  ~TFolders() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  fs::path Db() const { return root / "db"; }
  fs::path Tmp() const { return root / "tmp"; }
  fs::path root;
};

TFolders& Folders() {
  static TFolders folders;
  return folders;
}

[[noreturn]] void Breach(const std::string& what, const std::vector<std::string>& log = {}) {
  std::fprintf(stderr, "upgrade_fuzz: %s\n", what.c_str());
  for (const std::string& line : log) std::fprintf(stderr, "  | %s\n", line.c_str());
  std::fflush(stderr);
  // The input reproduces the files; the folder would outlive the process.
  std::error_code ec;
  fs::remove_all(Folders().root, ec);
  std::abort();
}

Bytes ReadBytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void WriteBytes(const fs::path& p, const Bytes& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  if (!out) Breach("cannot write " + p.string());
}

// Regular files of a folder and their bytes (the database's lock file,
// which opening the database makes, aside).
std::map<std::string, Bytes> Snapshot(const fs::path& folder) {
  std::map<std::string, Bytes> out;
  for (const auto& e : fs::directory_iterator(folder)) {
    const std::string name = e.path().filename().string();
    if (name != "zeprim.lck") out[name] = ReadBytes(e.path());
  }
  return out;
}

void Empty(const fs::path& folder) {
  for (const auto& e : fs::directory_iterator(folder)) fs::remove_all(e.path());
}

uint32_t U32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

bool EndsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Runs the verification or repair pass's log through a cursor of its own.
struct TLogged {
  std::vector<std::string> Lines;
  TLogCallback Callback() {
    return [this](void*, const std::string& line) {
      Lines.push_back(line);
      return true;
    };
  }
};

// The values of the table's first BLOB field by physical record (live
// records only), read through a normal open; null when the table has none.
std::map<uint32_t, Bytes> Values(TDataDirectory* db, uint16_t& fieldNo) {
  std::map<uint32_t, Bytes> out;
  TDataCursor c(db);
  c.SetTableName("t");
  c.Exclusive = true;
  c.OpenCursor();
  TDataFile& data = c.DataFile();
  fieldNo = 0;
  for (const TFieldDescriptor& f : data.Fields())
    if (f.IsBlob() && !f.Calculated() && fieldNo == 0) fieldNo = f.FieldNo();
  if (fieldNo != 0 && c.HasBlobFile()) {
    TBlobBufferList values(data, &c.BlobFile(), &c);
    Bytes image(data.RecordSize());
    for (uint32_t n = 1; n <= data.BufferCount(); ++n) {
      if (!data.ReadRecord(&c, n, image) || image[0] == 1) continue;
      Bytes value(values.OpenBlob(fieldNo, image, kBlobModeRead, false));
      values.ReadBlob(fieldNo, image, 0, static_cast<uint32_t>(value.size()), value.data());
      values.CloseBlob(fieldNo, image);
      out[n] = std::move(value);
    }
  } else {
    fieldNo = 0;
  }
  c.CloseCursor(true);
  return out;
}

// A new value after the upgrade takes free blocks or new ones, never the
// blocks of a value the table holds: every value reads as before.
void InsertAValue(TDataDirectory* db, const std::vector<std::string>& log) {
  uint16_t fieldNo = 0;
  std::map<uint32_t, Bytes> before;
  try {
    before = Values(db, fieldNo);
  } catch (const EZEPRIMEngineError& e) {
    // A locale this machine does not know keeps the table from opening
    // here; the repair pass opens it without its collation.
    if (e.EngineCode == ZEPRIM_CANNOTLOADLDDRV) return;
    Breach(std::string("a value of the verified table cannot be read: ") + e.what(), log);
  }
  if (fieldNo == 0) return;
  {
    TDataCursor c(db);
    c.SetTableName("t");
    c.Exclusive = true;
    c.OpenCursor();
    TDataFile& data = c.DataFile();
    TIndexMaintenance maintenance(data, c.IndexFile(), &c, &c.BlobFile());
    TBlobBufferList values(data, &c.BlobFile(), &c);
    Bytes image(data.RecordSize(), 0);
    values.OpenBlob(fieldNo, image, kBlobModeWrite, false);
    const Bytes value(static_cast<size_t>(data.BlobBlockSize()) * 3, 'q');
    values.WriteBlob(fieldNo, image, 0, static_cast<uint32_t>(value.size()), value.data());
    try {
      data.InsertRecord(&c, image, {}, &maintenance, &values);
      if (std::getenv("UPGRADE_FUZZ_VERBOSE") != nullptr)
        std::fprintf(stderr, "  value inserted\n");
    } catch (const EZEPRIMEngineError& e) {
      // A record of zeros may break a key or a rule of the table.
      if (std::getenv("UPGRADE_FUZZ_VERBOSE") != nullptr)
        std::fprintf(stderr, "  insert refused: %s\n", e.what());
    }
    values.CloseBlob(fieldNo, image);
    c.CloseCursor(true);
  }
  std::map<uint32_t, Bytes> after;
  try {
    after = Values(db, fieldNo);
  } catch (const EZEPRIMEngineError& e) {
    Breach(std::string("a value cannot be read after an insert: ") + e.what(), log);
  }
  for (const auto& [n, value] : before) {
    auto it = after.find(n);
    if (it == after.end() || it->second != value)
      Breach("an insert changed the value of physical record " + std::to_string(n), log);
  }
}

// What a success must keep: every record the repair deleted is counted in
// the outcome (and so reaches the summaries); no BLOB value is longer than
// the length its earlier first block stored (plain tables: the blocks keep
// their numbers); in a table that verifies clean, every value decodes.
void CheckKept(TDataDirectory* db, const TTableWorkOutcome& outcome, bool clean,
               const Bytes& earlierData, const Bytes* earlierBlob,
               const std::vector<std::string>& log) {
  uint32_t deletedLines = 0;
  for (const std::string& line : log)
    deletedLines += EndsWith(line, "error fixed but physical record deleted");
  if (deletedLines != outcome.RecordsDeleted)
    Breach("the repair deleted " + std::to_string(deletedLines) + " records and counted " +
               std::to_string(outcome.RecordsDeleted),
           log);
  TDataCursor c(db);
  c.SetTableName("t");
  c.Exclusive = true;
  try {
    c.OpenCursor();
  } catch (const EZEPRIMEngineError& e) {
    if (e.EngineCode == ZEPRIM_CANNOTLOADLDDRV) return;
    if (!clean) return;  // a definition that cannot be fixed
    Breach(std::string("the verified table cannot be opened: ") + e.what(), log);
  }
  TDataFile& data = c.DataFile();
  const bool plain = earlierData.size() > 86 && earlierData[86] == 0;
  const uint32_t blockSize = data.BlobBlockSize();
  Bytes image(data.RecordSize());
  for (uint32_t n = 1; n <= data.BufferCount(); ++n) {
    if (!data.ReadRecord(&c, n, image) || image[0] == 1) continue;
    for (const TFieldDescriptor& f : data.Fields()) {
      if (f.Calculated() || image[f.Offset()] == 0) continue;
      const std::span<const uint8_t> value(image.data() + f.Offset() + 1, f.PhysicalSize());
      if (clean && HasDecodeRule(f.DataType()) &&
          f.PhysicalSize() >= FieldValueWidth(f.DataType(), f.SubType(), 0) &&
          !IsDecodableFieldValue(f.DataType(), value))
        Breach("field " + f.Name() + " of physical record " + std::to_string(n) +
                   " does not decode in a table that verifies clean",
               log);
      if (!f.IsBlob() || !plain || earlierBlob == nullptr || !c.HasBlobFile()) continue;
      const int32_t first = GetI32(value, 0);
      const size_t at = 512 + static_cast<size_t>(first - 1) * blockSize;
      if (first < 1 || at + 18 > earlierBlob->size()) continue;
      const int32_t earlier = GetI32(*earlierBlob, at + 14);
      TBlobBufferList values(data, &c.BlobFile(), &c);
      const uint32_t length = values.OpenBlob(f.FieldNo(), image, kBlobModeRead, false);
      values.CloseBlob(f.FieldNo(), image);
      if (static_cast<int64_t>(length) > earlier)
        Breach("field " + f.Name() + " of physical record " + std::to_string(n) + " holds " +
                   std::to_string(length) + " bytes where its original stored " +
                   std::to_string(earlier),
               log);
    }
  }
  c.CloseCursor(true);
}

void Check(const Bytes& data, const Bytes* index, const Bytes* blob) {
  const TFolders& folders = Folders();
  std::map<std::string, Bytes> input;
  input["t.dat"] = data;
  if (index) input["t.idx"] = *index;
  if (blob) input["t.blb"] = *blob;
  for (const auto& [name, bytes] : input) WriteBytes(folders.Db() / name, bytes);

  TLogged upgradeLog;
  bool upgraded = false;
  {
    TDataSession session("Fuzz");
    session.AddPassword(kPassword);
    session.SetPrivateDir(folders.Tmp().string());
    TDataDirectory* db = session.OpenDataDir("db", folders.Db().string(), false);
    TDataCursor cursor(db);
    cursor.SetTableName("t");
    cursor.Exclusive = true;
    cursor.SetLogCallback(upgradeLog.Callback(), nullptr);
    std::string failure;
    try {
      cursor.UpgradeTable(false, true);
      upgraded = true;
    } catch (const EZEPRIMEngineError& e) {
      failure = e.what();
    } catch (const EConvertError& e) {
      failure = e.what();
    }
    // Anything else passes out of the target: a finding.
    if (std::getenv("UPGRADE_FUZZ_VERBOSE") != nullptr)
      std::fprintf(stderr, "  %s\n", upgraded ? "converted" : ("failed: " + failure).c_str());
    if (!Snapshot(folders.Tmp()).empty())
      Breach(
          "a temporary file is left after the upgrade (" + (upgraded ? "success" : failure) + ")",
          upgradeLog.Lines);
    // A table that is current or of a later release is left alone.
    const bool leftAlone =
        upgraded && !upgradeLog.Lines.empty() &&
        (upgradeLog.Lines[0].find(" is already at the highest table version") !=
             std::string::npos ||
         upgradeLog.Lines[0].find(" is already at a higher table version") != std::string::npos);
    if (!upgraded || leftAlone) {
      if (Snapshot(folders.Db()) != input)
        Breach(leftAlone ? "a table left alone changed"
                         : "the upgrade failed (" + failure + ") but the table's files changed",
               upgradeLog.Lines);
    } else {
      // The lines the repair logged as beyond its reach.
      std::set<std::string> unfixable;
      const std::string tail = ", error cannot be fixed";
      for (const std::string& line : upgradeLog.Lines)
        if (EndsWith(line, tail)) unfixable.insert(line.substr(0, line.size() - tail.size()));
      TLogged verifyLog;
      TDataCursor verify(db);
      verify.SetTableName("t");
      verify.Exclusive = true;
      verify.SetLogCallback(verifyLog.Callback(), nullptr);
      bool clean = false;
      try {
        clean = RunTableRepair(verify, {.VerifyOnly = true, .LogWanted = true});
      } catch (const EZEPRIMEngineError& e) {
        Breach(std::string("the upgraded table cannot be verified: ") + e.what(), upgradeLog.Lines);
      }
      if (!clean) {
        std::vector<std::string> findings;
        for (const std::string& line : verifyLog.Lines) {
          if (line.find(" started at ") != std::string::npos ||
              line.find(" completed at ") != std::string::npos)
            continue;
          if (!unfixable.count(line)) findings.push_back(line);
        }
        // A verdict of false without a finding beyond the unfixable ones:
        // the indexes follow from a definition that cannot be fixed.
        if (!findings.empty()) {
          std::vector<std::string> both = upgradeLog.Lines;
          both.push_back("---- verification:");
          both.insert(both.end(), findings.begin(), findings.end());
          Breach("the upgrade succeeded but verification finds more", both);
        }
      }
      CheckKept(db, cursor.Outcome, clean, data, blob, upgradeLog.Lines);
      // A table the repair could not wholly fix may fail to open or work.
      if (unfixable.empty()) InsertAValue(db, upgradeLog.Lines);
    }
  }
  Empty(folders.Db());
  Empty(folders.Tmp());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* in, size_t size) {
  zeprim::InstallTableUpgrade();
  if (size < 9) return 0;
  const uint8_t flags = in[0];
  size_t rest = size - 9;
  const uint8_t* p = in + 9;
  const size_t dataLength = std::min<size_t>(U32(in + 1), rest);
  const Bytes data(p, p + dataLength);
  p += dataLength;
  rest -= dataLength;
  const size_t indexLength = std::min<size_t>(U32(in + 5), rest);
  const Bytes index(p, p + indexLength);
  p += indexLength;
  rest -= indexLength;
  const Bytes blob(p, p + rest);
  Check(data, (flags & 1) ? &index : nullptr, (flags & 2) ? &blob : nullptr);
  return 0;
}
