// Raising engine errors: messages filled from the context, limits on texts,
// the pending OS error, names, and the translation of errno values.

#include "engine/errors/engine_error.h"

#include <cerrno>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/base/data_engine.h"

namespace zeprim {
namespace {

// Runs f, which must raise, and returns the engine error.
template <class F>
EZEPRIMEngineError Catch(F f) {
  try {
    f();
  } catch (const EZEPRIMEngineError& e) {
    return e;
  }
  // Reached only when f returns normally; the empty error returned with code 0 lets the test go on
  // to its checks.
  ADD_FAILURE() << "no engine error raised";
  return EZEPRIMEngineError("", 0);
}

TEST(EngineError, MissingFileNamesTheFileInTheMessage) {
  // errno is set by hand so that TranslateOSError reads a known value.
  errno = ENOENT;
  uint16_t code = TranslateOSError();
  EXPECT_EQ(code, ZEPRIM_OSENOENT);
  EZEPRIMEngineError e = Catch([&] { RaiseEngineError(code, "ORDERS"); });
  EXPECT_EQ(e.EngineCode, 11010);
  EXPECT_EQ(GetErrorName(e.EngineCode), "ZEPRIM_OSENOENT");
  EXPECT_EQ(e.OSCode, ENOENT);
  EXPECT_EQ(e.TableName, "ORDERS");
  // The word before the quote in this template is "file", which ContextTextForWord sends to the
  // table name.
  EXPECT_STREQ(e.what(),
               "ZEPRIM Engine Error # 11010 Table or backup file 'ORDERS' does not exist");
}

TEST(EngineError, UnknownOSErrorShowsTheOSNumber) {
  // ELOOP is not in the translation switch, so it becomes 11047, whose template prints the raw
  // errno number through "%u".
  errno = ELOOP;
  uint16_t code = TranslateOSError();
  EXPECT_EQ(code, ZEPRIM_OSUNKNOWN);
  EZEPRIMEngineError e = Catch([&] { RaiseEngineError(code, "/data/ORDERS.dat"); });
  EXPECT_EQ(e.OSCode, ELOOP);
  EXPECT_EQ(std::string(e.what()),
            "ZEPRIM Engine Error # 11047 An unknown operating system error " +
                std::to_string(ELOOP) +
                " occurred with the table or backup file '/data/ORDERS.dat'");
}

// Each "'%s'" takes the text its preceding word names.
TEST(EngineError, PlaceholdersTakeTheNamedContext) {
  struct Case {
    uint16_t code;
    const char* expected;
  } cases[] = {
      {ZEPRIM_KEYVIOL, "Duplicate key found in the index 'ByName' of the table 'ORDERS'"},
      {ZEPRIM_INVALIDIDXDESC,
       "Invalid field number 'Amount' specified in the index 'ByName' for the table 'ORDERS'"},
      {ZEPRIM_OUTOFRANGE, "Invalid field number or name 'Amount' specified for the table 'ORDERS'"},
      {ZEPRIM_INVALIDINDEXNAME,
       "Invalid secondary index name 'ByName' specified for the table 'ORDERS'"},
      {ZEPRIM_SEARCHCOLREQD,
       "Invalid field 'Amount' specified for the index 'ByName' in the table 'ORDERS'"},
      {ZEPRIM_NOTABLOB, "Invalid BLOB field 'Amount' specified for the table 'ORDERS'"},
      {ZEPRIM_LOCKWRITELOCK, "Cannot write lock the lock file for the database 'Sales'"},
      {ZEPRIM_OSENOMEM,
       "There is insufficient operating system memory available for the current operation"},
      {ZEPRIM_COMPRESS, "Error compressing data"},
  };
  // Every case is given all four names; which ones appear shows which preceding word each
  // placeholder matched, so "field number 'Amount'" takes the field name and "database 'Sales'"
  // the database name. The detail text shows up in none of these messages.
  for (const Case& c : cases) {
    EZEPRIMEngineError e =
        Catch([&] { RaiseTableError(c.code, "Sales", "ORDERS", "Amount", "ByName", "detail"); });
    EXPECT_EQ(std::string(e.what()),
              "ZEPRIM Engine Error # " + std::to_string(c.code) + " " + c.expected);
    EXPECT_EQ(e.DatabaseName, "Sales");
    EXPECT_EQ(e.FieldName, "Amount");
    EXPECT_EQ(e.IndexName, "ByName");
    EXPECT_EQ(e.DetailText, "detail");
  }
}

TEST(EngineError, CodesWithoutTextReadUnknown) {
  // 0 and 11284 have names but no text, and 1 has no name; all four codes read as unknown.
  for (uint16_t code : {uint16_t{0}, uint16_t{11284}, uint16_t{1}, uint16_t{65535}}) {
    EZEPRIMEngineError e = Catch([&] { RaiseEngineError(code, "T"); });
    EXPECT_EQ(e.EngineCode, code);
    EXPECT_EQ(std::string(e.what()),
              "ZEPRIM Engine Error # " + std::to_string(code) + " An unknown error occurred");
  }
  EXPECT_EQ(GetErrorName(0), "ZEPRIM_NONE");
  EXPECT_EQ(GetErrorName(11284), "ZEPRIM_REMOTECALLBACK");
  EXPECT_EQ(GetErrorName(11300), "");  // server procedures: codes without names
  EXPECT_EQ(GetErrorName(1), "");
}

TEST(EngineError, LongTextsAreCut) {
  // 300 and 400 characters both exceed the 255 limit, so every stored text comes back at exactly
  // 255.
  std::string longName(300, 'n');
  std::string longField(400, 'f');
  EZEPRIMEngineError e = Catch([&] {
    RaiseEngineError(ZEPRIM_KEYVIOL, std::string(300, 's'), std::string(300, 'u'), longName,
                     longName, longField, longName, longName, longName, longName, 7, 9);
  });
  for (const std::string* s :
       {&e.ServerAddress, &e.UserName, &e.DatabaseName, &e.TableName, &e.FieldName, &e.IndexName,
        &e.DetailText, &e.ProcedureName, &e.EventName})
    EXPECT_EQ(s->size(), 255u);
  EXPECT_EQ(e.Line, 7);
  EXPECT_EQ(e.Column, 9);
  // The catalogue text is cut to 254 characters after filling.
  std::string prefix = "ZEPRIM Engine Error # 9729 ";
  std::string message = e.what();
  ASSERT_EQ(message.substr(0, prefix.size()), prefix);
  // Filled with index and table names of 255 characters each, the duplicate-key text runs past 254
  // and is cut to exactly that length.
  EXPECT_EQ(message.size() - prefix.size(), 254u);
}

TEST(EngineError, ARaiseClearsThePendingOSError) {
  errno = EACCES;
  uint16_t code = TranslateOSError();
  // The first raise consumes the pending EACCES; the second has no new translation before it and
  // reports OS code 0.
  EZEPRIMEngineError first = Catch([&] { RaiseEngineError(code, "A"); });
  EZEPRIMEngineError second = Catch([&] { RaiseEngineError(ZEPRIM_READERR, "A"); });
  EXPECT_EQ(first.OSCode, EACCES);
  EXPECT_EQ(second.OSCode, 0);
  // A pending remote error travels the same way.
  GetEngine().SetPendingRemoteError(10054);
  EZEPRIMEngineError third = Catch([&] { RaiseEngineError(ZEPRIM_READERR, "A"); });
  // The third raise takes the pending 10054 and clears it, so the fourth reports 0.
  EZEPRIMEngineError fourth = Catch([&] { RaiseEngineError(ZEPRIM_READERR, "A"); });
  EXPECT_EQ(third.RemoteCode, 10054);
  EXPECT_EQ(fourth.RemoteCode, 0);
}

TEST(EngineError, TranslationTable) {
  struct Case {
    int osError;
    uint16_t code;
  } cases[] = {
      {ENOENT, 11010}, {ENOTDIR, 11010}, {EMFILE, 11012}, {ENFILE, 11012}, {EACCES, 11013},
      {EPERM, 11013},  {EROFS, 11013},   {EEXIST, 11013}, {EAGAIN, 11013}, {EBADF, 11014},
      {ENOMEM, 11016}, {ENODEV, 11023},  {ENXIO, 11023},  {EXDEV, 11025},  {EIO, 11047},
      {ENOSPC, 11047}, {EINVAL, 11047},  {0, 11047},
  };
  // Each value goes through both entry points: the plain mapping, and TranslateOSError, which also
  // leaves the value pending on this thread; 0 takes the default branch like EIO.
  for (const Case& c : cases) {
    EXPECT_EQ(EngineCodeOfOSError(c.osError), c.code) << "errno " << c.osError;
    errno = c.osError;
    EXPECT_EQ(TranslateOSError(), c.code) << "errno " << c.osError;
    EXPECT_EQ(GetEngine().ErrorState().PendingOSError, c.osError);
  }
  // Leaves no OS error pending for later tests on this thread.
  GetEngine().ErrorState().PendingOSError = 0;
}

TEST(EngineError, EngineCodeOfForeignExceptionsIsUnknownOSError) {
  EZEPRIMEngineError e = Catch([] { RaiseEngineError(ZEPRIM_TABLEOPEN, "T"); });
  EXPECT_EQ(GetEngineCode(e), ZEPRIM_TABLEOPEN);
  EXPECT_EQ(GetEngineCode(std::runtime_error("x")), ZEPRIM_OSUNKNOWN);
  // EDatabaseError is the base class but not an engine error, so the dynamic_cast fails and 11047
  // comes back.
  EXPECT_EQ(GetEngineCode(EDatabaseError("x")), ZEPRIM_OSUNKNOWN);
}

// Threads raising at once each get an exception built from their own
// context, never a mix of two.
TEST(EngineError, ConcurrentRaisesKeepTheirOwnContext) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 500;
  std::vector<std::thread> threads;
  // There is one counter per thread, and each is written only by its own thread, so the counts
  // need no lock.
  std::vector<int> mismatches(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &mismatches] {
      std::string table = "T" + std::to_string(t);
      std::string index = "I" + std::to_string(t);
      std::string expected = "ZEPRIM Engine Error # 9729 Duplicate key found in the index '" +
                             index + "' of the table '" + table + "'";
      for (int i = 0; i < kRounds; ++i) {
        try {
          // Table and index names differ per thread; a context overwritten by another thread
          // between storing and filling would put the wrong names into the message.
          RaiseTableError(ZEPRIM_KEYVIOL, "", table, "", index);
        } catch (const EZEPRIMEngineError& e) {
          if (e.what() != expected || e.TableName != table) ++mismatches[t];
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace zeprim
