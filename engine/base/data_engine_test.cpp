// The engine object: limits and lock offsets, signatures, file names,
// temporary names, format settings, sessions and the dispatch of the
// replaceable cipher and compression operations.

#include "engine/base/data_engine.h"

#include <filesystem>
#include <latch>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "engine/base/base_file.h"
#include "engine/base/file_registry.h"
#include "engine/core/data_session.h"
#include "engine/errors/engine_error.h"
#include "support/engine_memory.h"
#include "tests/support/temp_folder.h"

namespace zeprim {
namespace {

using testing::TempFolder;

// Each pass checks the small-file values and then calls Start, so the second pass sees an engine
// already started; a repeated Start must change neither the values nor the active state. The
// offsets fit together: DirectoryRegion 4294901760 is LockTop 4294967295 minus 65535,
// TransactionBytes lies 4096 below that, and SemaphoreBase 4094967295 is LockTop minus MaxRecords
// 200000000.
TEST(DataEngine, LockOffsetsWithoutLargeFiles) {
  TDataEngine engine;
  // Usable before the first start, and unchanged by it.
  for (int started = 0; started < 2; ++started) {
    EXPECT_EQ(engine.MaxFileSize(), 4000000000ULL);
    EXPECT_EQ(engine.MaxRecords(), 200000000U);
    EXPECT_EQ(engine.LockTop(), 4294967295ULL);
    EXPECT_EQ(engine.DirectoryRegion(), 4294901760ULL);
    EXPECT_EQ(engine.TransactionBytes(), 4294897664ULL);
    // TableRegionStart(1) sits 65535 below TransactionBytes: 4294897664 - 65535 = 4294832129.
    EXPECT_EQ(engine.TableRegionStart(1), 4294897664ULL - 65535);
    EXPECT_EQ(engine.RecordLockBase(), 4294967295ULL);
    EXPECT_EQ(engine.SemaphoreBase(), 4094967295ULL);
    engine.Start("zeprim.lck");
  }
  EXPECT_TRUE(engine.Active());
  engine.Stop();
  EXPECT_FALSE(engine.Active());
}

// Start reads the flag, not the getters. Setting it on a stopped engine leaves LockTop at the
// 32-bit value until Start runs.
TEST(DataEngine, LargeFileSupportTakesEffectAtStart) {
  TDataEngine engine;
  engine.LargeFileSupport = true;
  EXPECT_EQ(engine.LockTop(), 4294967295ULL);  // not before the start
  // Start also stores the name it is given, replacing the default zeprim.lck.
  engine.Start("other.lck");
  EXPECT_EQ(engine.LockFileName, "other.lck");
  const uint64_t top = 9223372036854775807ULL;  // 2^63 - 1
  EXPECT_EQ(engine.RecordLockBase(), top);
  EXPECT_EQ(engine.LockTop(), top);
  // Same layout as the small mode, measured from the 63-bit top: the directory 65535 below it,
  // transaction bytes 4096 lower, and semaphores MaxRecords (1000000000) below the top.
  EXPECT_EQ(engine.DirectoryRegion(), top - 65535);
  EXPECT_EQ(engine.TransactionBytes(), top - 65535 - 4096);
  EXPECT_EQ(engine.SemaphoreBase(), top - 1000000000ULL);
  // The large mode also raises the limits: file size from 4000000000 to 128000000000 bytes and
  // records from 200000000 to 1000000000.
  EXPECT_EQ(engine.MaxFileSize(), 128000000000ULL);
  EXPECT_EQ(engine.MaxRecords(), 1000000000U);
  engine.Stop();
}

TEST(DataEngine, DefaultsOfTheSettings) {
  TDataEngine e;
  EXPECT_FALSE(e.Active());
  EXPECT_FALSE(e.IsServer);
  EXPECT_EQ(e.LockFileName, "zeprim.lck");
  EXPECT_EQ(e.SignatureText(), "ZEPRIM_SIG");
  const std::string exts[] = {
      e.TableDataExtension,        e.TableIndexExtension,        e.TableBlobExtension,
      e.TableDataBackupExtension,  e.TableIndexBackupExtension,  e.TableBlobBackupExtension,
      e.TableDataUpgradeExtension, e.TableIndexUpgradeExtension, e.TableBlobUpgradeExtension,
      e.TableDataTempExtension,    e.TableIndexTempExtension,    e.TableBlobTempExtension};
  // The temporary extensions equal the main data, index and blob ones; only backup and upgrade
  // files get their own suffixes.
  const std::string expected[] = {".dat", ".idx", ".blb", ".dbk", ".ibk", ".bbk",
                                  ".dup", ".iup", ".bup", ".dat", ".idx", ".blb"};
  // Both arrays list the three kinds in the same order for main, backup, upgrade and temporary
  // files, twelve entries each.
  for (int i = 0; i < 12; ++i) EXPECT_EQ(exts[i], expected[i]);
  EXPECT_EQ(e.MaxTableDataBufferSize, 32768);
  EXPECT_EQ(e.MaxTableIndexBufferSize, 65536);
  EXPECT_EQ(e.MaxTableBlobBufferCount, 8192);
  EXPECT_EQ(e.TableFilterIndexThreshhold, 1);
  EXPECT_EQ(e.TableReadLockWaitTime, 3);
  EXPECT_EQ(e.TableTransLockRetryCount, 32768);
  EXPECT_EQ(e.TableMaxReadLockCount, 100);
  // 64 shifted left by 20 is 67108864 bytes.
  EXPECT_EQ(e.IndexSortMemory, uint64_t{64} << 20);
  EXPECT_EQ(e.LegacyHeaderSeeds, (std::array<uint8_t, 2>{0x37, 0xC8}));
  EXPECT_EQ(e.LegacyDataSeeds, (std::array<uint8_t, 2>{0x5E, 0xA3}));
}

// A fresh engine's digest is pinned to a fixed 16-byte value, so a change of the default text or
// of DigestText shows here.
TEST(DataEngine, SignatureDigestAndCheck) {
  TDataEngine engine;
  const TDigest builtIn = {0xa5, 0x36, 0x20, 0x85, 0x34, 0xe9, 0xa5, 0x2d,
                           0xec, 0x53, 0x5a, 0xbe, 0x16, 0x3e, 0xf9, 0x5c};
  EXPECT_EQ(engine.SignatureDigest(), builtIn);
  // After SetSignature the digest is DigestText of the new text, and CheckSignature accepts both
  // the fixed digest and the current one.
  engine.SetSignature("Another signature");
  EXPECT_EQ(engine.SignatureDigest(), DigestText("Another signature"));
  EXPECT_TRUE(engine.CheckSignature(builtIn));  // files of the built-in text stay readable
  EXPECT_TRUE(engine.CheckSignature(DigestText("Another signature")));
  EXPECT_FALSE(engine.CheckSignature(DigestText("A third text")));
  // A null digest is expected to give false, not an exception.
  EXPECT_FALSE(engine.CheckSignature(nullptr));
  // The 300-character text is cut to 255 characters and the digest is taken of the cut text, so
  // texts differing only after character 255 sign alike.
  engine.SetSignature(std::string(300, 's'));
  EXPECT_EQ(engine.SignatureText().size(), 255u);
  EXPECT_EQ(engine.SignatureDigest(), DigestText(std::string(255, 's')));
}

// BuildFileName trims the path and replaces an extension only when it matches TableDataExtension,
// ignoring case; any other extension stays and the new one is appended. Example: "/db/A.B" keeps
// ".B" and becomes "/db/A.B.dat", and ".datx" is not ".dat", so ".idx" follows it.
TEST(DataEngine, BuildFileName) {
  TDataEngine engine;
  struct Case {
    const char* path;
    const char* ext;
    const char* expected;
  } cases[] = {
      {"/db/ORDERS.DAT", ".idx", "/db/ORDERS.idx"},
      {"/db/ORDERS", ".idx", "/db/ORDERS.idx"},
      {"/db/ORDERS", ".dat", "/db/ORDERS.dat"},
      {"/db/ORDERS.dat", ".dat", "/db/ORDERS.dat"},
      {"/db/A.B", ".dat", "/db/A.B.dat"},
      {"  /db/ORDERS.Dat  ", ".blb", "/db/ORDERS.blb"},
      {"/db.dat/ORDERS", ".idx", "/db.dat/ORDERS.idx"},  // a dot in the folder is no extension
      {"/db/ORDERS.datx", ".idx", "/db/ORDERS.datx.idx"},
  };
  for (const Case& c : cases) EXPECT_EQ(engine.BuildFileName(c.path, c.ext), c.expected) << c.path;
  // Changing TableDataExtension changes which suffix is replaced: ".TBL" now goes, while ".dat"
  // stays as part of the name.
  engine.TableDataExtension = ".tbl";
  EXPECT_EQ(engine.BuildFileName("/db/ORDERS.TBL", ".idx"), "/db/ORDERS.idx");
  EXPECT_EQ(engine.BuildFileName("/db/ORDERS.dat", ".idx"), "/db/ORDERS.dat.idx");
}

// Backslash and slash folders are both removed, blanks and a data extension in any case are
// dropped, other extensions are kept, and the long cases show the result is limited to 60
// characters.
TEST(DataEngine, StripTableName) {
  TDataEngine engine;
  struct Case {
    std::string name;
    std::string expected;
  } cases[] = {
      {"C:\\data\\ORDERS.Dat", "ORDERS"},
      {"/data/ORDERS.DAT", "ORDERS"},
      {"ORDERS.dat", "ORDERS"},
      {"ORDERS.txt", "ORDERS.txt"},
      {"A.B", "A.B"},
      {"  ORDERS  ", "ORDERS"},
      {std::string(70, 'x'), std::string(60, 'x')},
      {std::string(70, 'y') + ".dat", std::string(60, 'y')},
  };
  for (const Case& c : cases) EXPECT_EQ(engine.StripTableName(c.name), c.expected) << c.name;
}

// Names lie inside the given folder and end in a counter digit before the extension. With nothing
// on disk a repeat call from this thread returns the same "...0.dat"; only an existing file moves
// the next call on to "...1.dat".
TEST(DataEngine, TempNameSkipsATakenCandidate) {
  TempFolder folder;
  TDataEngine engine;
  std::string first = engine.MakeTempFileName(folder.Str(), ".dat", false);
  std::string dir = folder.Str() + "/";
  ASSERT_EQ(first.substr(0, dir.size()), dir);
  ASSERT_EQ(first.substr(first.size() - 5), "0.dat");
  EXPECT_EQ(engine.MakeTempFileName(folder.Str(), ".dat", false), first);  // nothing taken yet
  folder.Write(first.substr(dir.size()), "x");
  // The folder is given here with a trailing slash and still yields the same prefix.
  std::string second = engine.MakeTempFileName(dir, ".dat", false);
  EXPECT_EQ(second, first.substr(0, first.size() - 5) + "1.dat");
  // Another extension is another name.
  EXPECT_EQ(engine.MakeTempFileName(dir, ".idx", false),
            first.substr(0, first.size() - 5) + "0.idx");
}

// In-memory names start with "Temp/" whether the folder is passed as "Temp" or "Temp/". A name is
// taken once the registry lists a file of the same kind under it.
TEST(DataEngine, TempNameSkipsRegisteredNamesOfItsKind) {
  TDataEngine engine;
  std::string first = engine.MakeTempFileName("Temp", ".blb", true);
  ASSERT_EQ(first.substr(0, 5), "Temp/");
  TBaseFile* file = nullptr;
  // A positive result is the handle id of the new in-memory file, whose listing takes the first
  // name.
  ASSERT_GT(engine.Files().CreateFile(first, true, {}, file), 0);
  std::string second = engine.MakeTempFileName("Temp/", ".blb", true);
  EXPECT_EQ(second, first.substr(0, first.size() - 5) + "1.blb");
  // A registered in-memory name does not take the disk name of that text.
  EXPECT_EQ(engine.MakeTempFileName("Temp", ".blb", false), first);
  // Stopping frees every file object of the registry.
  engine.Start("zeprim.lck");
  engine.Stop();
  // After Stop the name is no longer listed and the first name is handed out again, so names
  // depend on what is taken, not on how many were issued.
  EXPECT_EQ(engine.Files().FindFile(first, true), nullptr);
  EXPECT_EQ(engine.MakeTempFileName("Temp", ".blb", true), first);
}

// Unlike repeat calls on one thread, calls from two threads must not get the same name although
// neither creates a file, and a later main-thread call must differ from the first thread's name.
TEST(DataEngine, TempNamesOfConcurrentThreadsDiffer) {
  TempFolder folder;
  TDataEngine engine;
  std::string a, b;
  // Both threads stay alive until both have their names.
  std::latch bothDone(2);
  std::thread t1([&] {
    a = engine.MakeTempFileName(folder.Str(), ".dat", false);
    bothDone.arrive_and_wait();
  });
  std::thread t2([&] {
    b = engine.MakeTempFileName(folder.Str(), ".dat", false);
    bothDone.arrive_and_wait();
  });
  t1.join();
  t2.join();
  EXPECT_NE(a, b);
  EXPECT_NE(a, engine.MakeTempFileName(folder.Str(), ".dat", false));
}

// The result always ends in a slash. In-memory tables go to "Temp/" whatever the other arguments
// are. Disk tables use the private folder, or the current directory when that folder is empty or
// blank.
TEST(DataEngine, TempFolder) {
  TDataEngine engine;
  EXPECT_EQ(engine.GetTempFolder("/db", true, "/private"), "Temp/");
  EXPECT_EQ(engine.GetTempFolder("/db", false, "/private"), "/private/");
  std::string current = std::filesystem::current_path().string() + "/";
  EXPECT_EQ(engine.GetTempFolder("/db", false, ""), current);
  EXPECT_EQ(engine.GetTempFolder("/db", false, "   "), current);
  // With CreateTempTablesInDatabase set, the database folder wins over the private one, and a
  // folder already ending in a slash gets no second one.
  engine.CreateTempTablesInDatabase = true;
  EXPECT_EQ(engine.GetTempFolder("/db", false, "/private"), "/db/");
  EXPECT_EQ(engine.GetTempFolder("/db/", false, ""), "/db/");
}

// Identifier 0 yields a fixed format with an empty currency string, two currency decimals and
// English month and day names.
TEST(DataEngine, LocaleZeroFormat) {
  TDataEngine engine;
  TLocaleSettings s = engine.GetLocaleFormat(0);
  EXPECT_EQ(s.ShortDateFormat, "yyyy-mm-dd");
  EXPECT_EQ(s.LongDateFormat, "dddd, mmmm dd, yyyy");
  EXPECT_EQ(s.ShortTimeFormat, "hh:mm");
  EXPECT_EQ(s.LongTimeFormat, "hh:mm:ss");
  EXPECT_EQ(s.CurrencyString, "");
  EXPECT_EQ(s.CurrencyDecimals, 2);
  EXPECT_EQ(s.ThousandSeparator, ',');
  EXPECT_EQ(s.DecimalSeparator, '.');
  EXPECT_EQ(s.DateSeparator, '-');
  EXPECT_EQ(s.TimeSeparator, ':');
  EXPECT_EQ(s.TimeAMString, "AM");
  EXPECT_EQ(s.TimePMString, "PM");
  // The name arrays are zero-based: months run from January, and days start with Sunday.
  EXPECT_EQ(s.ShortMonthNames[0], "Jan");
  EXPECT_EQ(s.LongMonthNames[11], "December");
  EXPECT_EQ(s.ShortDayNames[0], "Sun");
  EXPECT_EQ(s.LongDayNames[6], "Saturday");
}

// Other identifiers are read from the platform, so only values that differ from identifier 0 are
// checked. An unknown identifier gets fallbacks that differ from the identifier 0 set as well.
TEST(DataEngine, OtherLocalesComeFromThePlatformWithFallbacks) {
  TDataEngine engine;
  TLocaleSettings polish = engine.GetLocaleFormat(0x0415);
  EXPECT_EQ(polish.DecimalSeparator, ',');
  EXPECT_NE(polish.ShortDateFormat, "yyyy-mm-dd");
  // An identifier no system knows: the fallbacks.
  TLocaleSettings unknown = engine.GetLocaleFormat(0x7FFF1234);
  EXPECT_EQ(unknown.ShortDateFormat, "M/d/yyyy");
  EXPECT_EQ(unknown.CurrencyString, "$");
  EXPECT_EQ(unknown.DateSeparator, '/');
}

// Holding the recursive FormatLock through the save, apply and restore keeps other threads from
// switching the process-wide settings in between.
TEST(DataEngine, ProcessFormatSaveApplyRestore) {
  TDataEngine engine;
  std::lock_guard<std::recursive_mutex> guard(engine.FormatLock());
  TLocaleSettings saved = engine.SaveProcessFormat();
  TLocaleSettings other = engine.GetLocaleFormat(0);
  other.DecimalSeparator = ',';
  other.ShortDateFormat = "dd.mm.yyyy";
  engine.ApplyProcessFormat(other);
  EXPECT_EQ(engine.SaveProcessFormat().DecimalSeparator, ',');
  EXPECT_EQ(engine.SaveProcessFormat().ShortDateFormat, "dd.mm.yyyy");
  // Applying the saved copy puts back the settings in force before the test.
  engine.ApplyProcessFormat(saved);
  EXPECT_EQ(engine.SaveProcessFormat().ShortDateFormat, saved.ShortDateFormat);
}

// The scope applies the format of the given identifier and holds FormatLock while it lives.
// Throwing inside it shows that unwinding restores the earlier settings and releases the lock.
TEST(DataEngine, LocaleFormatScopeRestoresOnEveryPath) {
  TDataEngine engine;
  TLocaleSettings before = engine.SaveProcessFormat();
  try {
    TLocaleFormatScope scope(engine, 0x0415);
    EXPECT_EQ(engine.SaveProcessFormat().DecimalSeparator, ',');
    // Another thread cannot switch the settings meanwhile.
    bool locked = true;
    std::thread other([&] {
      // try_lock from a second thread must fail while the scope holds the lock. If it succeeds
      // anyway, the lock is released at once so the later checks still run.
      locked = !engine.FormatLock().try_lock();
      if (!locked) engine.FormatLock().unlock();
    });
    other.join();
    EXPECT_TRUE(locked);
    throw std::runtime_error("conversion failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(engine.SaveProcessFormat().DecimalSeparator, before.DecimalSeparator);
  EXPECT_EQ(engine.SaveProcessFormat().ShortDateFormat, before.ShortDateFormat);
  EXPECT_TRUE(engine.FormatLock().try_lock());
  engine.FormatLock().unlock();
}

// Sessions are owned by the engine and listed in creation order; FreeSession removes the one given
// and keeps the others in place.
TEST(DataEngine, SessionsAreOwnedAndFreed) {
  TDataEngine engine;
  TDataSession* a = engine.CreateSession("A");
  TDataSession* b = engine.CreateSession("B");
  ASSERT_EQ(engine.Sessions().size(), 2u);
  EXPECT_EQ(engine.Sessions()[0]->Name(), "A");
  engine.FreeSession(a);
  ASSERT_EQ(engine.Sessions().size(), 1u);
  EXPECT_EQ(engine.Sessions()[0], b);
  engine.FreeSession(a);  // not listed any more: nothing happens
  EXPECT_EQ(engine.Sessions().size(), 1u);
  // b is freed by the engine's destructor (the sanitizer build checks).
}

// ---- Compression ----

std::vector<uint8_t> Bytes(const std::string& s) {
  // Copies a string's characters into a byte vector, for codec inputs and expected results.
  return std::vector<uint8_t>(s.begin(), s.end());
}

// One mebibyte of zeros with a single set byte must compress at level 9 to under 1% of its size,
// below 10485 bytes.
TEST(DataEngine, BuiltInCompressionRoundTrip) {
  TDataEngine engine;
  std::vector<uint8_t> data(1 << 20, 0);
  data[12345] = 7;
  std::vector<uint8_t> packed = engine.Compress(data, 9);
  EXPECT_LT(packed.size(), data.size() / 100);
  EXPECT_EQ(packed[0], 0x78);  // zlib stream header
  EXPECT_EQ(engine.Decompress(packed), data);
  // Even empty input yields a non-empty stream, since a zlib stream carries a header and a check
  // value, and it decompresses to nothing.
  std::vector<uint8_t> empty = engine.Compress({}, 6);
  EXPECT_GT(empty.size(), 0u);
  EXPECT_TRUE(engine.Decompress(empty).empty());
}

// Bytes that are not a zlib stream must raise EZEPRIMEngineError with ZEPRIM_UNCOMPRESS and a
// fixed message carrying 15002.
TEST(DataEngine, DecompressingGarbageRaises15002) {
  TDataEngine engine;
  std::vector<uint8_t> garbage = Bytes("this is not a zlib stream");
  try {
    engine.Decompress(garbage);
    FAIL() << "no error";
  } catch (const EZEPRIMEngineError& e) {
    EXPECT_EQ(e.EngineCode, ZEPRIM_UNCOMPRESS);
    EXPECT_STREQ(e.what(), "ZEPRIM Engine Error # 15002 Error uncompressing data");
  }
}

TEST(DataEngine, ReplacementCompressionAndItsFailures) {
  TDataEngine engine;
  int calls = 0;
  // Reverses the bytes: easy to recognise, allocated as the engine expects.
  engine.SetCompress(
      [&](const void* in, uint32_t n, uint8_t level, void*& out, uint32_t& outBytes) {
        ++calls;
        EXPECT_EQ(level, 3);
        out = EngineAllocMem(n);
        for (uint32_t i = 0; i < n; ++i)
          static_cast<uint8_t*>(out)[i] = static_cast<const uint8_t*>(in)[n - 1 - i];
        outBytes = n;
      });
  EXPECT_TRUE(engine.HasCompress());
  // The replacement ran once and got level 3 unchanged; its reversed bytes are the result.
  EXPECT_EQ(engine.Compress(Bytes("abc"), 3), Bytes("cba"));
  EXPECT_EQ(calls, 1);

  // Any exception of a replacement surfaces as 15001, and a block it left
  // behind is freed (the sanitizer build checks).
  engine.SetCompress([](const void*, uint32_t, uint8_t, void*& out, uint32_t&) {
    out = EngineAllocMem(16);
    throw std::logic_error("replacement failed");
  });
  try {
    engine.Compress(Bytes("abc"), 3);
    FAIL() << "no error";
  } catch (const EZEPRIMEngineError& e) {
    EXPECT_EQ(e.EngineCode, ZEPRIM_COMPRESS);
    EXPECT_STREQ(e.what(), "ZEPRIM Engine Error # 15001 Error compressing data");
  }
  // Even a thrown value that is no std::exception, here an int, is turned into ZEPRIM_UNCOMPRESS.
  engine.SetDecompress([](const void*, uint32_t, void*&, uint32_t&) { throw 42; });
  try {
    engine.Decompress(Bytes("abc"));
    FAIL() << "no error";
  } catch (const EZEPRIMEngineError& e) {
    EXPECT_EQ(e.EngineCode, ZEPRIM_UNCOMPRESS);
  }

  // Cleared: the built-in zlib stream again.
  engine.SetCompress(nullptr);
  engine.SetDecompress(nullptr);
  EXPECT_FALSE(engine.HasCompress());
  std::vector<uint8_t> packed = engine.Compress(Bytes("hello hello hello"), 6);
  EXPECT_EQ(packed[0], 0x78);
  EXPECT_EQ(engine.Decompress(packed), Bytes("hello hello hello"));
}

// ---- Cipher ----

TEST(DataEngine, BuiltInCipherBuffers) {
  TDataEngine engine;
  TDigest key = DigestText("secret");
  void* state = nullptr;
  int32_t stateBytes = 0;
  engine.CryptoInit(key.data(), 16, state, stateBytes);
  TEngineMemPtr owner(static_cast<uint8_t*>(state));
  EXPECT_EQ(stateBytes, 4184);

  std::vector<uint8_t> plain(20);
  for (int i = 0; i < 20; ++i) plain[i] = static_cast<uint8_t>(i * 7);
  std::vector<uint8_t> a = plain, b = plain;
  engine.EncryptBuffer(state, a.data(), a.size());
  engine.EncryptBuffer(state, b.data(), b.size());
  EXPECT_EQ(a, b);  // every buffer restarts the chaining
  // Only whole 16-byte blocks change: the first 16 bytes differ from the plain text, while the
  // trailing 4, less than a block, stay plain.
  EXPECT_NE(std::vector<uint8_t>(a.begin(), a.begin() + 16),
            std::vector<uint8_t>(plain.begin(), plain.begin() + 16));
  EXPECT_EQ(std::vector<uint8_t>(a.begin() + 16, a.end()),
            std::vector<uint8_t>(plain.begin() + 16, plain.end()));
  engine.DecryptBuffer(state, a.data(), a.size());
  EXPECT_EQ(a, plain);
}

// Replacement block functions work on 8-byte blocks, so the 24-byte buffer means three calls and
// the second throws. Its exception reaches the caller unchanged, unlike a failing compression
// replacement, which becomes an engine error.
TEST(DataEngine, ReplacementBlockOperationsAndResetOnFailure) {
  TDataEngine engine;
  int resets = 0;
  int blocks = 0;
  engine.SetEncryptBlock([&](void*, uint8_t* block) {
    if (++blocks == 2) throw std::runtime_error("block failed");
    for (int i = 0; i < 8; ++i) block[i] ^= 0xFF;
  });
  engine.SetCryptoReset([&](void*) { ++resets; });
  std::vector<uint8_t> buffer(24, 0);
  // Neither replacement reads the state, so a zeroed local array is enough.
  uint8_t dummyState[8] = {};
  EXPECT_THROW(engine.EncryptBuffer(dummyState, buffer.data(), buffer.size()), std::runtime_error);
  EXPECT_EQ(resets, 1);  // reset also on the failure path
  // The first block was processed before the failure, so its bytes stay XORed to 0xFF.
  EXPECT_EQ(buffer[0], 0xFF);
  engine.SetEncryptBlock(nullptr);
  engine.SetCryptoReset(nullptr);
  EXPECT_FALSE(engine.HasEncryptBlock());
  EXPECT_FALSE(engine.HasCryptoReset());
}

// GetEngine returns one object until FreeEngine; the next call builds a new engine, so the changed
// value 5 does not survive.
TEST(DataEngine, GetEngineIsOneObjectUntilFreed) {
  TDataEngine* first = &GetEngine();
  EXPECT_EQ(first, &GetEngine());
  first->TableMaxReadLockCount = 5;
  FreeEngine();
  EXPECT_EQ(GetEngine().TableMaxReadLockCount, 100);  // a fresh object with the defaults
}

}  // namespace
}  // namespace zeprim
