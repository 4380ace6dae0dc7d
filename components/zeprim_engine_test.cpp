// The engine component: settings with their checks and defaults, start and
// stop, holders, session lookup and the replaceable-algorithm events.

#include "components/zeprim_engine.h"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "components/data_set.h"
#include "components/zeprim_database.h"
#include "components/zeprim_session.h"
#include "engine/base/data_engine.h"
#include "engine/core/data_directory.h"
#include "engine/core/data_session.h"
#include "engine/errors/engine_error.h"
#include "engine/repair/index_key_sort.h"
#include "support/engine_memory.h"
#include "tests/support/temp_folder.h"

namespace zeprim {
namespace {

// Every test starts with a fresh component and engine object.
class EngineComponentTest : public ::testing::Test {
 protected:
  // EngineComponent() is called before FinalizeEngineComponent, so a holder is held here even when
  // a test already gave the initialisation's holder back; finalising then releases it, and the
  // last release stops the engine and frees the component and engine object. The next test's first
  // EngineComponent() call therefore makes fresh ones with every default. The assert catches a
  // placed holder that a test forgot to release.
  void TearDown() override {
    EngineComponent().SetActive(false);
    FinalizeEngineComponent();
    ASSERT_EQ(EngineComponentHolders(), 0);
  }
};

// Runs f, which must fail with the dataset error text.
template <class F>
void ExpectDataSetError(F f, const std::string& text) {
  // Only EDataSetError is caught: any other exception type leaves this function and fails the
  // test, and an error with different text fails on the comparison.
  try {
    f();
    ADD_FAILURE() << "no error, expected: " << text;
  } catch (const EDataSetError& e) {
    EXPECT_EQ(std::string(e.what()), text);
  }
}

TEST_F(EngineComponentTest, DefaultsMatchTheEngineObject) {
  TZEPRIMEngine& c = EngineComponent();
  EXPECT_FALSE(c.GetActive());
  EXPECT_EQ(c.GetEngineVersion(), "4.22 Build 1");
  EXPECT_EQ(c.GetEngineType(), etClient);
  EXPECT_EQ(c.GetEngineSignature(), "ZEPRIM_SIG");
  EXPECT_FALSE(c.GetLargeFileSupport());
  EXPECT_EQ(c.GetLockFileName(), "zeprim.lck");
  // These values are read back from the engine object, not from the component, so they are the
  // engine object's own starting values.
  EXPECT_EQ(c.GetMaxTableDataBufferSize(), 32768);
  EXPECT_EQ(c.GetMaxTableDataBufferCount(), 8192);
  EXPECT_EQ(c.GetMaxTableIndexBufferSize(), 65536);
  EXPECT_EQ(c.GetMaxTableIndexBufferCount(), 8192);
  EXPECT_EQ(c.GetMaxTableBlobBufferSize(), 32768);
  EXPECT_EQ(c.GetMaxTableBlobBufferCount(), 8192);
  EXPECT_EQ(c.GetTableDataExtension(), ".dat");
  EXPECT_EQ(c.GetTableIndexUpgradeExtension(), ".iup");
  EXPECT_EQ(c.GetTableBlobTempExtension(), ".blb");
  EXPECT_FALSE(c.GetCreateTempTablesInDatabase());
  EXPECT_EQ(c.GetTableFilterIndexThreshhold(), 1);
  EXPECT_EQ(c.GetTableWriteLockWaitTime(), 3);
  EXPECT_EQ(c.GetTableWriteLockRetryCount(), 32768);
  EXPECT_EQ(c.GetTableMaxReadLockCount(), 100);
  // 64 << 20 is 67108864 bytes, or 64 MB.
  EXPECT_EQ(c.GetIndexSortMemory(), uint64_t{64} << 20);
  EXPECT_TRUE(c.FilterRecordCounts);
  // The seed pairs are only compared as stored; nothing here uses them.
  EXPECT_EQ(c.GetLegacyHeaderSeeds(), (std::array<uint8_t, 2>{0x37, 0xC8}));
  EXPECT_EQ(c.GetLegacyDataSeeds(), (std::array<uint8_t, 2>{0x5E, 0xA3}));
}

TEST_F(EngineComponentTest, ExtensionsGetALeadingDot) {
  TZEPRIMEngine& c = EngineComponent();
  // "DAT" does not start with ".", so one is put in front and the result is ".DAT".
  c.SetTableDataExtension("DAT");
  EXPECT_EQ(c.GetTableDataExtension(), ".DAT");
  EXPECT_EQ(GetEngine().TableDataExtension, ".DAT");  // where the storage layer reads it
  c.SetTableIndexBackupExtension(".xbk");
  EXPECT_EQ(c.GetTableIndexBackupExtension(), ".xbk");
  // An empty text also gets the dot, which leaves "." alone.
  c.SetTableBlobUpgradeExtension("");
  EXPECT_EQ(c.GetTableBlobUpgradeExtension(), ".");
  // 300 characters plus the added dot would be 301; the stored extension is cut to 255 characters.
  c.SetTableDataTempExtension(std::string(300, 'x'));
  EXPECT_EQ(c.GetTableDataTempExtension().size(), 255u);
}

TEST_F(EngineComponentTest, NumbersAreRaisedToTheirMinimumOrIgnored) {
  TZEPRIMEngine& c = EngineComponent();
  // Values below a minimum are raised to that minimum: 1 becomes 8 for the index buffer count.
  c.SetMaxTableIndexBufferCount(1);
  EXPECT_EQ(c.GetMaxTableIndexBufferCount(), 8);
  c.SetMaxTableDataBufferSize(0);
  EXPECT_EQ(c.GetMaxTableDataBufferSize(), 8192);
  // A negative count is raised to the minimum in the same way, here to 16.
  c.SetMaxTableDataBufferCount(-5);
  EXPECT_EQ(c.GetMaxTableDataBufferCount(), 16);
  // 32767 is one below the minimum, so it is raised to 32768.
  c.SetMaxTableIndexBufferSize(32767);
  EXPECT_EQ(c.GetMaxTableIndexBufferSize(), 32768);
  c.SetMaxTableBlobBufferSize(100);
  EXPECT_EQ(c.GetMaxTableBlobBufferSize(), 8192);
  c.SetMaxTableBlobBufferCount(31);
  EXPECT_EQ(c.GetMaxTableBlobBufferCount(), 32);
  // 33 is above the minimum of 32, so it is kept as given.
  c.SetMaxTableBlobBufferCount(33);
  EXPECT_EQ(c.GetMaxTableBlobBufferCount(), 33);
  // 1000 bytes is below the 64 KB floor, so it becomes 64 << 10, which is 65536.
  c.SetIndexSortMemory(1000);
  EXPECT_EQ(c.GetIndexSortMemory(), uint64_t{64} << 10);
  // 5 << 30 is 5368709120, which does not fit in 32 bits. The sort's own IndexSortMemory() reports
  // the full value, so the setting reaches the sort without being cut.
  c.SetIndexSortMemory(uint64_t{5} << 30);        // beyond 32 bits
  EXPECT_EQ(IndexSortMemory(), size_t{5} << 30);  // what the sort uses

  c.SetTableFilterIndexThreshhold(50);
  // 150 is above 100, so the call is ignored and 50 stays. 100 itself is accepted, as the next
  // check shows.
  c.SetTableFilterIndexThreshhold(150);
  EXPECT_EQ(c.GetTableFilterIndexThreshhold(), 50);
  c.SetTableFilterIndexThreshhold(100);
  EXPECT_EQ(c.GetTableFilterIndexThreshhold(), 100);
  c.SetTableMaxReadLockCount(7);
  // 0 is ignored, so the earlier 7 is kept.
  c.SetTableMaxReadLockCount(0);
  EXPECT_EQ(c.GetTableMaxReadLockCount(), 7);

  // The version is fixed text; the setter accepts any value and discards it.
  c.SetEngineVersion("9.99");
  EXPECT_EQ(c.GetEngineVersion(), "4.22 Build 1");
}

TEST_F(EngineComponentTest, ChangesWhileActiveFailAndKeepTheOldValue) {
  TZEPRIMEngine& c = EngineComponent();
  // Both settings are changed while the engine is still inactive, so they are accepted.
  c.SetLargeFileSupport(true);
  c.SetLockFileName("other.lck");
  // Starting the engine copies the lock file name into the engine object, as the next checks show.
  c.SetActive(true);
  EXPECT_TRUE(c.GetActive());
  EXPECT_TRUE(GetEngine().Active());
  EXPECT_EQ(GetEngine().LockFileName, "other.lck");
  EXPECT_EQ(GetEngine().RecordLockBase(), 9223372036854775807ULL);

  // A real change to an inactive-only setting on an active engine fails with SEngineActive, and
  // the old value stays.
  ExpectDataSetError([&] { c.SetTableDataExtension("DAT"); }, SEngineActive);
  EXPECT_EQ(c.GetTableDataExtension(), ".dat");
  ExpectDataSetError([&] { c.SetMaxTableIndexBufferCount(1); }, SEngineActive);
  EXPECT_EQ(c.GetMaxTableIndexBufferCount(), 8192);
  ExpectDataSetError([&] { c.SetEngineSignature("other"); }, SEngineActive);
  EXPECT_EQ(GetEngine().SignatureText(), "ZEPRIM_SIG");
  ExpectDataSetError([&] { c.SetLargeFileSupport(false); }, SEngineActive);
  ExpectDataSetError([&] { c.SetEngineType(etServer); }, SEngineActive);
  ExpectDataSetError([&] { c.SetTableReadLockRetryCount(5); }, SEngineActive);
  ExpectDataSetError([&] { c.SetLegacyDataSeeds({1, 2}); }, SEngineActive);
  // The value it already has is no change; an ignored value is no change.
  c.SetTableDataExtension(".dat");
  // "dat" becomes ".dat" once the dot is added. That equals the current value, so no error is
  // raised: the setter compares after normalising.
  c.SetTableDataExtension("dat");
  c.SetMaxTableIndexBufferCount(8192);
  // 200 would be ignored anyway, so it is no change and raises no error.
  c.SetTableFilterIndexThreshhold(200);
  // LargeFileSupport is already true, so setting true again passes.
  c.SetLargeFileSupport(true);
  // Stored-only settings and events stay free.
  c.FilterRecordCounts = false;

  // After stopping, the engine object is inactive and inactive-only settings can be changed again.
  c.SetActive(false);
  EXPECT_FALSE(GetEngine().Active());
  c.SetTableDataExtension("DAT");
  EXPECT_EQ(c.GetTableDataExtension(), ".DAT");
}

TEST_F(EngineComponentTest, SignatureGoesToTheEngineObject) {
  TZEPRIMEngine& c = EngineComponent();
  c.SetEngineSignature("My application");
  EXPECT_EQ(GetEngine().SignatureText(), "My application");
  // The engine object stores both the signature text and its digest, which is computed by
  // DigestText.
  EXPECT_EQ(GetEngine().SignatureDigest(), DigestText("My application"));
  // The engine type may be changed here because the engine is inactive.
  c.SetEngineType(etServer);
  EXPECT_TRUE(c.IsServer());
}

TEST_F(EngineComponentTest, StartAndStopInOrder) {
  TZEPRIMEngine& c = EngineComponent();
  std::vector<std::string> log;
  c.OnStartup = [&](TComponent* sender) {
    EXPECT_EQ(sender, &c);
    log.push_back(std::string("startup active=") + (GetEngine().Active() ? "1" : "0"));
  };
  c.OnShutdown = [&](TComponent*) {
    log.push_back(std::string("shutdown active=") + (GetEngine().Active() ? "1" : "0"));
  };
  {
    // Both sessions register with the engine component when they are created.
    TZEPRIMSession first, second;
    first.SetSessionName("First");
    second.SetSessionName("Second");
    first.OnShutdown = [&](TComponent*) { log.push_back("First off"); };
    second.OnShutdown = [&](TComponent*) { log.push_back("Second off"); };
    first.SetActive(true);  // starts the engine on demand
    second.SetActive(true);
    EXPECT_TRUE(c.GetActive());
    // Stopping the engine first makes every active session inactive, which fires each session's
    // OnShutdown.
    c.SetActive(false);
    EXPECT_FALSE(first.GetActive());
    EXPECT_FALSE(second.GetActive());
    // Clearing the handlers keeps anything the destructors do from adding to the log, so the
    // expected list stays exact.
    first.OnShutdown = nullptr;
    second.OnShutdown = nullptr;
  }
  // OnStartup runs before the engine object is active, and OnShutdown runs after it has stopped.
  // The sessions are stopped with the later-made one first.
  std::vector<std::string> expected = {"startup active=0", "Second off", "First off",
                                       "shutdown active=0"};
  EXPECT_EQ(log, expected);
}

TEST_F(EngineComponentTest, FindSessionByNameOrDefault) {
  TZEPRIMEngine& c = EngineComponent();
  // The default session "Default" is registered from the component layer's
  // start; a component made again by this fixture gets one of its own here.
  std::unique_ptr<TZEPRIMSession> local;
  // The default session may or may not be registered already, so the test looks it up first and
  // makes its own only when it is missing.
  TZEPRIMSession* def = c.FindSession("Default");
  if (def == nullptr) {
    local = std::make_unique<TZEPRIMSession>();
    local->SetSessionName("Default");
    def = local.get();
  }
  // The count is taken after any local default session exists, so only "Orders" should add to it.
  size_t before = c.Sessions().size();
  TZEPRIMSession orders;
  orders.SetSessionName("Orders");
  EXPECT_EQ(c.FindSession(""), def);
  EXPECT_EQ(c.FindSession("  "), def);
  EXPECT_EQ(c.FindSession("default"), def);
  EXPECT_EQ(c.FindSession("ORDERS"), &orders);
  // The name is both trimmed and compared without letter case.
  EXPECT_EQ(c.FindSession(" orders "), &orders);
  EXPECT_EQ(c.FindSession("Other"), nullptr);
  EXPECT_EQ(c.Sessions().size(), before + 1);
}

TEST_F(EngineComponentTest, SessionNumbersTakeTheLowestFree) {
  TZEPRIMEngine& c = EngineComponent();
  // Numbers start at 0, and each call takes the lowest one not in use.
  EXPECT_EQ(c.TakeSessionNumber(), 0);
  EXPECT_EQ(c.TakeSessionNumber(), 1);
  EXPECT_EQ(c.TakeSessionNumber(), 2);
  c.ReturnSessionNumber(1);
  c.ReturnSessionNumber(-1);  // ignored
  // 99 was never taken, so returning it changes nothing.
  c.ReturnSessionNumber(99);  // never taken: ignored
  // 1 is free again and is the lowest free number, so it is handed out before 3.
  EXPECT_EQ(c.TakeSessionNumber(), 1);
  EXPECT_EQ(c.TakeSessionNumber(), 3);
}

TEST_F(EngineComponentTest, AThirdHolderIsRefused) {
  TZEPRIMEngine& c = EngineComponent();
  // The first EngineComponent() call takes the initialisation's holder, which counts as one.
  EXPECT_EQ(EngineComponentHolders(), 1);
  {
    TEngineComponentHolder placed;
    EXPECT_EQ(&*placed, &c);  // the same single object
    EXPECT_EQ(EngineComponentHolders(), 2);
    // A third holder fails with SEngineExists and is not counted, as the next check confirms.
    ExpectDataSetError([] { TEngineComponentHolder third; }, SEngineExists);
    EXPECT_EQ(EngineComponentHolders(), 2);
  }
  EXPECT_EQ(EngineComponentHolders(), 1);
  EXPECT_EQ(&EngineComponent(), &c);  // the initialisation's holder is not counted twice
  EXPECT_EQ(EngineComponentHolders(), 1);
}

TEST_F(EngineComponentTest, TheLastHolderStopsAndFreesEverything) {
  // The holder is made with new so the test controls exactly when it is released.
  TEngineComponentHolder* placed = new TEngineComponentHolder();
  (*placed)->SetMaxTableIndexBufferCount(100);
  (*placed)->SetActive(true);
  FinalizeEngineComponent();  // the initialisation's holder goes first
  // The engine stays active because the placed holder is still counted.
  EXPECT_TRUE((*placed)->GetActive());
  TDataEngine* engine = &GetEngine();
  EXPECT_TRUE(engine->Active());
  // Releasing the last holder stops the engine and frees the component and the engine object.
  delete placed;  // the last holder
  EXPECT_EQ(EngineComponentHolders(), 0);
  // A new component and engine object with every default.
  EXPECT_FALSE(EngineComponent().GetActive());
  // The count of 100 set earlier is gone; a newly made component is back at 8192.
  EXPECT_EQ(EngineComponent().GetMaxTableIndexBufferCount(), 8192);
  EXPECT_FALSE(GetEngine().Active());
}

TEST_F(EngineComponentTest, CompressEventReplacesAndClearingRestores) {
  TZEPRIMEngine& c = EngineComponent();
  std::vector<uint8_t> data = {'a', 'a', 'a', 'a', 'b'};
  int calls = 0;
  // Per the header, the out-buffer comes from EngineAllocMem because the engine frees it. This
  // event only copies its input.
  c.SetOnCompress([&](TComponent* sender, const void* in, uint32_t inBytes, uint8_t level,
                      void*& out, uint32_t& outBytes) {
    ++calls;
    EXPECT_EQ(sender, &c);
    // The level given to Compress reaches the event unchanged.
    EXPECT_EQ(level, 6);
    out = EngineAllocMem(inBytes);
    std::copy_n(static_cast<const uint8_t*>(in), inBytes, static_cast<uint8_t*>(out));
    outBytes = inBytes;
  });
  EXPECT_TRUE(GetEngine().HasCompress());
  EXPECT_EQ(GetEngine().Compress(data, 6), data);  // stored as the event made it
  EXPECT_EQ(calls, 1);

  // Passing nullptr clears the event, and the engine object returns to its built-in compression.
  c.SetOnCompress(nullptr);
  EXPECT_FALSE(GetEngine().HasCompress());
  std::vector<uint8_t> packed = GetEngine().Compress(data, 6);
  // The count stays at 1, which shows the cleared event is no longer called.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(packed[0], 0x78);  // the built-in zlib stream again
  // Decompressing the built-in output gives back the original five bytes.
  EXPECT_EQ(GetEngine().Decompress(packed), data);
}

TEST_F(EngineComponentTest, ARaisingCompressEventSurfacesAs15001) {
  TZEPRIMEngine& c = EngineComponent();
  c.SetOnCompress([](TComponent*, const void*, uint32_t, uint8_t, void*&, uint32_t&) {
    throw std::runtime_error("application failure");
  });
  try {
    GetEngine().Compress(std::vector<uint8_t>{1, 2, 3}, 1);
    FAIL() << "no error";
  } catch (const EZEPRIMEngineError& e) {
    EXPECT_EQ(e.EngineCode, ZEPRIM_COMPRESS);
  }
}

TEST_F(EngineComponentTest, CipherAndDecompressEventsRegisterAdapters) {
  TZEPRIMEngine& c = EngineComponent();
  std::vector<std::string> calls;
  // The key length reaches the event unchanged; the expected log shows "init 16".
  c.SetOnCryptoInit([&](TComponent*, const uint8_t*, int32_t keyLen, void*& out, int32_t& bytes) {
    calls.push_back("init " + std::to_string(keyLen));
    // The state is 8 bytes, allocated with EngineAllocMem as the header requires.
    out = EngineAllocMem(8);
    bytes = 8;
  });
  c.SetOnEncryptBlock([&](TComponent*, void*, uint8_t* block) {
    calls.push_back("enc");
    block[0] ^= 1;
  });
  c.SetOnDecryptBlock([&](TComponent*, void*, uint8_t* block) {
    calls.push_back("dec");
    block[0] ^= 1;
  });
  c.SetOnCryptoReset([&](TComponent*, void*) { calls.push_back("reset"); });
  c.SetOnDecompress([&](TComponent*, const void*, uint32_t, void*& out, uint32_t& outBytes) {
    calls.push_back("decompress");
    out = nullptr;
    outBytes = 0;
  });

  void* state = nullptr;
  int32_t stateBytes = 0;
  GetEngine().CryptoInit(reinterpret_cast<const uint8_t*>("0123456789abcdef"), 16, state,
                         stateBytes);
  // Here the test, not the engine, receives the state from CryptoInit, so TEngineMemPtr takes it
  // and frees it when the test ends.
  TEngineMemPtr owner(static_cast<uint8_t*>(state));
  uint8_t buffer[9] = {};
  // The log shows each buffer call as one block event followed by a reset.
  GetEngine().EncryptBuffer(state, buffer, sizeof buffer);
  GetEngine().DecryptBuffer(state, buffer, sizeof buffer);
  // The decompress event returns a null buffer of 0 bytes, which comes back as an empty vector.
  EXPECT_TRUE(GetEngine().Decompress(std::vector<uint8_t>{1}).empty());
  std::vector<std::string> expected = {"init 16", "enc", "reset", "dec", "reset", "decompress"};
  EXPECT_EQ(calls, expected);
  // XOR with 1 is applied once on encrypt and once on decrypt, so the first byte returns to 0.
  EXPECT_EQ(buffer[0], 0);

  c.SetOnCryptoInit(nullptr);
  c.SetOnEncryptBlock(nullptr);
  c.SetOnDecryptBlock(nullptr);
  c.SetOnCryptoReset(nullptr);
  c.SetOnDecompress(nullptr);
  // Clearing each event removes its adapter from the engine object.
  EXPECT_FALSE(GetEngine().HasCryptoInit());
  EXPECT_FALSE(GetEngine().HasEncryptBlock());
  EXPECT_FALSE(GetEngine().HasDecryptBlock());
  EXPECT_FALSE(GetEngine().HasCryptoReset());
  EXPECT_FALSE(GetEngine().HasDecompress());
}

TEST_F(EngineComponentTest, LoadingTakesValuesAsTheyComeAndAppliesActiveAtTheEnd) {
  TZEPRIMEngine& c = EngineComponent();
  c.BeginLoad();
  c.SetActive(true);
  EXPECT_FALSE(c.GetActive());  // only noted while loading
  c.SetTableIndexExtension(".x");
  // The value is taken as it comes while loading; 100 is above the minimum anyway.
  c.SetMaxTableIndexBufferCount(100);
  c.EndLoad();
  EXPECT_TRUE(c.GetActive());
  EXPECT_EQ(c.GetTableIndexExtension(), ".x");
  EXPECT_EQ(c.GetMaxTableIndexBufferCount(), 100);
}

TEST_F(EngineComponentTest, AnEngineUntouchedByTheApplicationStartsWithItsDefaults) {
  {
    TZEPRIMSession session;
    session.SetSessionName("Default");
    // Making the session active starts the engine on demand, using the defaults because nothing
    // was changed.
    session.SetActive(true);
    EXPECT_TRUE(EngineComponent().GetActive());
    EXPECT_EQ(GetEngine().LockFileName, "zeprim.lck");
    EXPECT_EQ(GetEngine().RecordLockBase(), 4294967295ULL);
    EXPECT_EQ(GetEngine().TableDataExtension, ".dat");
    session.SetActive(false);
  }
}

}  // namespace
}  // namespace zeprim

namespace zeprim {
namespace {

// The engine object owns the sessions' engine sessions; database names are
// trimmed and an exact match wins, so that two folders whose names differ
// only in letter case stay two databases; after the program's final stop a
// later start works again.
TEST_F(EngineComponentTest, SessionsBelongToTheEngineAndDatabasesMatchExactly) {
  testing::TempFolder root;
  // The two folder names differ only in letter case; the test expects two separate databases for
  // them.
  std::filesystem::create_directory(root.Path() / "Db");
  std::filesystem::create_directory(root.Path() / "db");
  {
    TZEPRIMSession s;
    s.SetSessionName("Mine");
    s.SetActive(true);
    // The session's engine session is listed by the engine object, which owns it.
    std::vector<TDataSession*> owned = GetEngine().Sessions();
    EXPECT_NE(std::find(owned.begin(), owned.end(), s.EngineSession()), owned.end());

    const std::string upper = root.Str() + "/Db", lower = root.Str() + "/db";
    TZEPRIMDatabase* a = s.OpenDatabase(upper);
    TZEPRIMDatabase* b = s.OpenDatabase(lower);
    // An exact match wins, so the lower-case path does not resolve to the database opened first.
    EXPECT_NE(a, b);
    EXPECT_EQ(s.FindDatabase(upper), a);
    EXPECT_EQ(s.FindDatabase(lower), b);
    // Blanks around the name are trimmed before the lookup, so it still matches exactly.
    EXPECT_EQ(s.FindDatabase("  " + lower + " "), b);
    // Their engine databases are two folders as well.
    TDataDirectory* da = s.EngineSession()->OpenDataDir("x", upper, false);
    TDataDirectory* db = s.EngineSession()->OpenDataDir("y", lower, false);
    EXPECT_NE(da, db);
    // The stored path keeps the exact letter case and ends with a slash.
    EXPECT_EQ(db->Path(), lower + "/");
    s.EngineSession()->CloseDataDir(da);
    s.EngineSession()->CloseDataDir(db);
    s.CloseDatabase(a);
    s.CloseDatabase(b);
    // The pointer is kept before stopping so the test can check afterwards that the engine object
    // no longer lists it.
    TDataSession* engineSession = s.EngineSession();
    s.SetActive(false);
    owned = GetEngine().Sessions();
    EXPECT_EQ(std::find(owned.begin(), owned.end(), engineSession), owned.end());
  }
  // The program's end stops and frees the engine; a new start works again.
  EngineComponent().SetActive(true);
  FinalizeEngineComponent();
  EXPECT_EQ(EngineComponentHolders(), 0);
  // Once everything has been freed, a new component and engine object start again as usual.
  EngineComponent().SetActive(true);
  EXPECT_TRUE(GetEngine().Active());
  TZEPRIMSession again;
  again.SetSessionName("Again");
  again.SetActive(true);
  // The new session's engine session belongs to the new engine object.
  std::vector<TDataSession*> owned = GetEngine().Sessions();
  EXPECT_NE(std::find(owned.begin(), owned.end(), again.EngineSession()), owned.end());
  again.SetActive(false);
}

}  // namespace
}  // namespace zeprim
