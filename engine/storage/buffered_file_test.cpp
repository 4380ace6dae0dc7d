#include "engine/storage/buffered_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include <gtest/gtest.h>

#include "engine/errors/engine_error.h"
#include "engine/storage/buffered_file_test_kind.h"
#include "platform/os_fault.h"
#include "tests/support/code_of.h"
#include "tests/support/temp_folder.h"

namespace zeprim {
namespace {

using testing::CodeOf;
using testing::TempFolder;
using testing::TTestTable;
using testing::TTestUnitFile;

constexpr uint32_t kUnit = 64;

// A built file of `units` units (unit u filled with byte u) with its table.
struct Fixture {
  explicit Fixture(uint32_t units, uint32_t capacity = 8, uint32_t readAhead = 1)
      : file(registry, &table, kUnit, 512, capacity, readAhead) {
    file.FileName = tmp.Str() + "/t.dat";
    table.files.push_back(&file);
    file.Build(units);
    table.written = false;
  }
  // The bytes of unit n as they are on disk.
  std::vector<uint8_t> OnDisk(uint32_t n) {
    std::vector<uint8_t> bytes(kUnit);
    file.Seek(0, file.UnitOffset(n));
    file.Read(bytes.data(), kUnit, false);
    return bytes;
  }
  TBuffer* Get(uint32_t n, bool readAhead = false, uint8_t direction = kDirectionNone) {
    TBuffer* b = nullptr;
    EXPECT_TRUE(file.GetBuffer(nullptr, n, b, {.ReadAhead = readAhead, .Direction = direction}));
    return b;
  }
  void Modify(uint32_t n, uint8_t value) {
    TBuffer* b = Get(n);
    std::vector<uint8_t> data(kUnit, value);
    b->SetData(data.data());
    file.ReleaseBuffer(b);
  }

  TempFolder tmp;
  TFileRegistry registry;
  TTestTable table;
  TTestUnitFile file;
};

TEST(BufferedFile, AppendingNeedsNoReadAndTwoBeyondIsCorrupt) {
  Fixture f(3);
  TBuffer* b = f.Get(4);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->BufferNo, 4u);
  EXPECT_EQ(b->PinCount, 1);
  EXPECT_EQ(b->Data()[0], 0);
  EXPECT_EQ(f.file.BufferCount(), 4u);
  EXPECT_EQ(f.file.Statistics().ReadsStarted, 0u);
  EXPECT_EQ(f.file.Statistics().Hits, 1u);
  f.file.ReleaseBuffer(b);
  EXPECT_EQ(b->PinCount, 0);
  f.file.ReleaseBuffer(b);
  EXPECT_EQ(b->PinCount, 0);

  TBuffer* none = nullptr;
  EXPECT_EQ(CodeOf([&] { f.file.GetBuffer(nullptr, 6, none); }), ZEPRIM_FILECORRUPT);
  EXPECT_EQ(CodeOf([&] { f.file.GetBuffer(nullptr, 0, none); }), ZEPRIM_FILECORRUPT);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(f.file.FindCached(6), nullptr);
}

TEST(BufferedFile, HitsComeFromTheRecentListAndTheSortedCache) {
  Fixture f(20, 8);
  for (uint32_t n : {5u, 9u, 2u, 7u}) f.file.ReleaseBuffer(f.Get(n));
  EXPECT_EQ(f.file.Statistics().ReadsDone, 4u);
  TBuffer* b = f.Get(9);
  EXPECT_EQ(b->Data()[0], 9);
  EXPECT_EQ(f.file.Newest(), b);
  f.file.ReleaseBuffer(b);
  EXPECT_EQ(f.file.Statistics().ReadsDone, 4u);
  EXPECT_EQ(f.file.Statistics().Hits, 1u);
  // Filling past the capacity evicts the oldest clean unit (5).
  for (uint32_t n = 10; n < 15; ++n) f.file.ReleaseBuffer(f.Get(n));
  EXPECT_EQ(f.file.CachedCount(), 8u);
  EXPECT_EQ(f.file.FindCached(5), nullptr);
  EXPECT_NE(f.file.FindCached(9), nullptr);
}

// Units written past the cache replace what it held of them (a pinned
// copy is a fault); a failed write raises the engine's write error.
TEST(BufferedFile, WriteUnitsGoesStraightToTheFileAndDropsCachedCopies) {
  Fixture f(6);
  f.file.ReleaseBuffer(f.Get(2));
  f.Modify(3, 0x33);  // dirty: the written bytes win all the same
  f.file.ReleaseBuffer(f.Get(5));
  std::vector<uint8_t> images(3 * kUnit);
  for (uint32_t u = 0; u < 3; ++u) std::fill_n(images.begin() + u * kUnit, kUnit, 0xA0 + u);
  TOSFault::StartCounting();
  f.file.WriteUnits(2, images);
  EXPECT_EQ(TOSFault::Count(TOSCall::ocWrite), 1u);
  TOSFault::Reset();
  EXPECT_TRUE(f.table.written);
  EXPECT_EQ(f.file.FindCached(2), nullptr);
  EXPECT_EQ(f.file.FindCached(3), nullptr);
  EXPECT_NE(f.file.FindCached(5), nullptr);  // outside the units written
  for (uint32_t n = 2; n <= 4; ++n) {
    EXPECT_EQ(f.OnDisk(n)[0], 0xA0 + n - 2);
    TBuffer* b = f.Get(n);
    EXPECT_EQ(b->Data()[kUnit - 1], 0xA0 + n - 2);
    f.file.ReleaseBuffer(b);
  }
  EXPECT_FALSE(f.file.FlushBuffers(false));

  TBuffer* pinned = f.Get(4);
  EXPECT_EQ(CodeOf([&] { f.file.WriteUnits(3, images); }), ZEPRIM_FILECORRUPT);
  f.file.ReleaseBuffer(pinned);
  EXPECT_EQ(CodeOf([&] { f.file.WriteUnits(1, {images.data(), kUnit + 1}); }), ZEPRIM_FILECORRUPT);
  TOSFault::FailNth(TOSCall::ocWrite, 1, ENOSPC);
  EXPECT_EQ(CodeOf([&] { f.file.WriteUnits(1, images); }), ZEPRIM_WRITEERR);
  TOSFault::Reset();
  EXPECT_EQ(f.OnDisk(1)[0], 1);
}

TEST(BufferedFile, ConsecutiveDirtyUnitsAreWrittenInOneWriteLowestFirst) {
  Fixture f(10);
  f.Modify(6, 0x66);
  f.Modify(4, 0x44);
  f.Modify(3, 0x33);
  TOSFault::StartCounting();
  ASSERT_TRUE(f.file.FlushBuffers(false));
  EXPECT_EQ(TOSFault::Count(TOSCall::ocWrite), 2u);
  EXPECT_EQ(f.file.Statistics().Writes, 2u);
  EXPECT_TRUE(f.table.written);
  EXPECT_FALSE(f.file.FlushBuffers(false));  // nothing dirty any more
  TOSFault::Reset();
  EXPECT_EQ(f.OnDisk(3)[0], 0x33);
  EXPECT_EQ(f.OnDisk(4)[63], 0x44);
  EXPECT_EQ(f.OnDisk(5)[0], 5);
  EXPECT_EQ(f.OnDisk(6)[0], 0x66);

  // With the second write failing, the first run (lowest) is on disk and the
  // unit of the failed write stays dirty for a later attempt.
  f.Modify(8, 0x88);
  f.Modify(1, 0x11);
  f.Modify(2, 0x22);
  TOSFault::FailNth(TOSCall::ocWrite, 2, ENOSPC);
  EXPECT_EQ(CodeOf([&] { f.file.FlushBuffers(false); }), ZEPRIM_WRITEERR);
  TOSFault::Reset();
  EXPECT_EQ(f.OnDisk(1)[0], 0x11);
  EXPECT_EQ(f.OnDisk(2)[0], 0x22);
  EXPECT_EQ(f.OnDisk(8)[0], 8);
  EXPECT_TRUE(f.file.FindCached(8)->Dirty);
  EXPECT_FALSE(f.file.FindCached(1)->Dirty);
  ASSERT_TRUE(f.file.FlushBuffers(false));
  EXPECT_EQ(f.OnDisk(8)[0], 0x88);
}

TEST(BufferedFile, ADirtyPinnedBufferAtAFullFlushIsCorrupt) {
  Fixture f(3);
  TBuffer* b = f.Get(2);
  std::vector<uint8_t> data(kUnit, 9);
  b->SetData(data.data());
  EXPECT_EQ(CodeOf([&] { f.file.FlushBuffers(false); }), ZEPRIM_FILECORRUPT);
  EXPECT_FALSE(f.file.FlushBuffers(true));  // eviction skips it
  EXPECT_TRUE(b->Dirty);
  f.file.ReleaseBuffer(b);
}

TEST(BufferedFile, ReadAheadKeepsDirtyUnitsAndRefreshesCleanOnes) {
  Fixture f(10, 16, 4);
  f.Modify(5, 0x55);
  f.file.ReleaseBuffer(f.Get(6));
  // Another writer changes unit 6 on disk (unit 5 too, which we hold dirty).
  {
    std::vector<uint8_t> other(kUnit, 0xAB);
    f.file.Seek(0, f.file.UnitOffset(5));
    f.file.Write(other.data(), kUnit);
    f.file.Write(other.data(), kUnit);
  }
  TBuffer* b = f.Get(3, true, kDirectionForward);  // reads 3, 4, 5, 6 at once
  EXPECT_EQ(f.file.Statistics().ReadsDone, 3u);
  EXPECT_EQ(f.file.Statistics().BytesRead, 2u * kUnit + 4u * kUnit);
  EXPECT_EQ(b->Data()[0], 3);
  EXPECT_EQ(f.file.Newest(), b);
  f.file.ReleaseBuffer(b);
  EXPECT_EQ(f.file.FindCached(4)->Data()[0], 4);
  EXPECT_EQ(f.file.FindCached(5)->Data()[0], 0x55);  // dirty: kept
  EXPECT_TRUE(f.file.FindCached(5)->Dirty);
  EXPECT_EQ(f.file.FindCached(6)->Data()[0], 0xAB);  // clean: refreshed
  // The next units are hits.
  f.file.ReleaseBuffer(f.Get(4));
  EXPECT_EQ(f.file.Statistics().ReadsDone, 3u);
}

TEST(BufferedFile, ReadAheadStopsAtBothEndsOfTheUnitArea) {
  Fixture f(5, 16, 8);
  TBuffer* b = f.Get(3, true, kDirectionBackward);  // units 1 to 3, never the header
  EXPECT_EQ(f.file.Statistics().BytesRead, 3u * kUnit);
  EXPECT_EQ(b->Data()[0], 3);
  f.file.ReleaseBuffer(b);
  EXPECT_EQ(f.file.FindCached(1)->Data()[0], 1);
  EXPECT_EQ(f.file.FindCached(1)->BufferNo, 1u);
  b = f.Get(4, true, kDirectionForward);  // units 4 and 5 only
  EXPECT_EQ(f.file.Statistics().BytesRead, 5u * kUnit);
  f.file.ReleaseBuffer(b);
  EXPECT_EQ(f.file.CachedCount(), 5u);
}

// A reader that knows how many units follow asks for them; never more than
// the file reads ahead at most, never past the end.
TEST(BufferedFile, ReadAheadTakesTheUnitsAskedUpToItsMaximum) {
  Fixture f(12, 32, 8);
  struct Case {
    uint32_t n, units, read;
  } cases[] = {{1, 3, 3}, {4, 20, 8}, {12, 5, 1}};
  uint64_t bytes = 0;
  for (const Case& c : cases) {
    TBuffer* b = nullptr;
    ASSERT_TRUE(f.file.GetBuffer(
        nullptr, c.n, b, {.ReadAhead = true, .Direction = kDirectionForward, .Units = c.units}));
    EXPECT_EQ(b->Data()[0], c.n);
    f.file.ReleaseBuffer(b);
    bytes += c.read * kUnit;
    EXPECT_EQ(f.file.Statistics().BytesRead, bytes) << c.n;
    EXPECT_NE(f.file.FindCached(c.n + c.read - 1), nullptr);
  }
}

TEST(BufferedFile, InsideATransactionTheCacheGrowsInsteadOfWriting) {
  Fixture f(10, 2);
  f.table.inTransaction = true;
  f.Modify(1, 1);
  f.Modify(2, 2);
  f.Modify(3, 3);  // the cache is full of dirty units: grows by 4
  f.Modify(4, 4);
  EXPECT_EQ(f.file.CachedCount(), 4u);
  EXPECT_EQ(f.file.CacheLimit(), 6u);
  EXPECT_EQ(f.file.Statistics().Writes, 0u);
  // A pinned clean unit is not a victim either.
  TBuffer* pinned = f.Get(5);
  f.file.ShrinkCache();  // in a transaction: nothing to write, nothing to evict
  EXPECT_EQ(f.file.CachedCount(), 5u);
  f.file.ReleaseBuffer(pinned);
  f.table.inTransaction = false;
  f.file.ShrinkCache();
  EXPECT_EQ(f.file.CachedCount(), 2u);
  EXPECT_EQ(f.file.CacheLimit(), 2u);
  EXPECT_EQ(f.file.Statistics().Writes, 1u);  // units 1 to 4 in one write
  EXPECT_EQ(f.OnDisk(4)[0], 4);
  // Outside a transaction a full dirty cache is written to make room.
  f.Modify(6, 0x60);
  f.Modify(7, 0x70);
  f.Modify(8, 0x80);
  EXPECT_EQ(f.file.CacheLimit(), 2u);
  EXPECT_EQ(f.OnDisk(6)[0], 0x60);
}

TEST(BufferedFile, AMissAfterAnotherWriterChangedTheTableReturnsFalse) {
  Fixture f(6);
  // Shared opens, as tables that other processes use.
  f.file.Close();
  f.file.Open();
  f.file.ReadHeader();
  TTestUnitFile index(f.registry, &f.table, kUnit, 512, 8);
  index.FileName = f.tmp.Str() + "/t.idx";
  index.Build(2);
  f.table.files.push_back(&index);
  f.file.ReleaseBuffer(f.Get(1));
  index.ReleaseBuffer([&] {
    TBuffer* b;
    index.GetBuffer(nullptr, 1, b);
    return b;
  }());
  // An unwritten change of our own is no change of another process.
  f.file.MarkHeaderChanged();
  f.file.ReleaseBuffer(f.Get(2));
  EXPECT_EQ(f.file.CachedCount(), 2u);

  // Another process (its own registry and file handle) writes the header.
  TFileRegistry otherRegistry;
  TTestTable otherTable;
  TTestUnitFile other(otherRegistry, &otherTable, kUnit);
  other.FileName = f.file.FileName;
  other.Open();
  other.ReadHeader();
  other.SetCount(7);
  other.WriteHeader(true);
  other.Close();

  TBuffer* b = reinterpret_cast<TBuffer*>(1);
  EXPECT_FALSE(f.file.GetBuffer(nullptr, 3, b));
  EXPECT_EQ(b, nullptr);
  EXPECT_EQ(f.file.CachedCount(), 0u);
  EXPECT_EQ(index.CachedCount(), 0u);
  EXPECT_EQ(f.file.BufferCount(), 7u);
  // Retried, the operation goes on; strict detection skips the miss check.
  EXPECT_TRUE(f.file.GetBuffer(nullptr, 3, b));
  f.file.ReleaseBuffer(b);
  f.table.strictChangeDetection = true;
  int checks = f.table.staleChecks;
  f.file.ReleaseBuffer(f.Get(4));
  EXPECT_EQ(f.table.staleChecks, checks);
}

TEST(BufferedFile, UnitsAreEncipheredOnDiskAndPlainInTheCache) {
  TempFolder tmp;
  TFileRegistry registry;
  TTestTable table;
  table.encrypted = true;
  TTestUnitFile file(registry, &table, kUnit);
  file.FileName = tmp.Str() + "/e.dat";
  table.files.push_back(&file);
  file.Build(3);
  TBuffer* b = nullptr;
  ASSERT_TRUE(file.GetBuffer(nullptr, 2, b));
  EXPECT_EQ(b->Data()[0], 2);
  EXPECT_EQ(b->Data()[63], 2);
  std::vector<uint8_t> data(kUnit, 0x77);
  b->SetData(data.data());
  file.ReleaseBuffer(b);
  file.FlushBuffers(false);
  EXPECT_EQ(b->Data()[0], 0x77);  // the cached copy stays plain
  std::vector<uint8_t> disk(kUnit);
  file.Seek(0, file.UnitOffset(2));
  file.Read(disk.data(), kUnit, false);
  EXPECT_NE(disk, data);
  table.DecryptBuffer(disk);
  EXPECT_EQ(disk, data);
}

TEST(BufferedFile, ShortFilesAndPartialUnitsRaiseTheErrorsOfTheParts) {
  Fixture f(3);
  // The unit area ends in the middle of unit 3 while the header counts 3.
  f.file.Seek(0, f.file.UnitOffset(3) + kUnit / 2);
  f.file.Write(nullptr, 0);
  TBuffer* b = nullptr;
  EXPECT_EQ(CodeOf([&] { f.file.GetBuffer(nullptr, 3, b); }), ZEPRIM_READERR);
  // Where short reads are allowed, the partial unit still is not produced.
  f.file.Exclusive = true;
  f.table.written = true;
  EXPECT_EQ(CodeOf([&] { f.file.GetBuffer(nullptr, 3, b); }), ZEPRIM_FILECORRUPT);
  EXPECT_EQ(f.file.FindCached(3), nullptr);
  // A read-ahead that runs into the partial unit keeps the whole ones.
  EXPECT_TRUE(f.file.GetBuffer(nullptr, 2, b));
  f.file.ReleaseBuffer(b);

  // A header cut short is a read error naming the table.
  TempFolder tmp;
  tmp.Write("short.dat", std::string(100, '\0'));
  TFileRegistry registry;
  TTestTable table;
  TTestUnitFile file(registry, &table, kUnit);
  file.FileName = tmp.Str() + "/short.dat";
  file.Open();
  try {
    file.ReadHeader();
    FAIL();
  } catch (const EZEPRIMEngineError& e) {
    EXPECT_EQ(e.EngineCode, ZEPRIM_READERR);
    EXPECT_EQ(e.TableName, file.FileName);
  }
}

TEST(BufferedFile, EmptyTruncatesAndDropsTheCutUnits) {
  Fixture f(5);
  f.Modify(4, 0x40);
  f.file.Empty();
  EXPECT_EQ(f.file.CachedCount(), 0u);
  EXPECT_EQ(f.file.GetSize(), 512);
  EXPECT_EQ(f.file.BufferCount(), 0u);
  EXPECT_TRUE(f.table.written);
  TBuffer* b = f.Get(1);  // appends afresh
  EXPECT_EQ(b->Data()[0], 0);
  f.file.ReleaseBuffer(b);
}

TEST(BufferedFile, TableFlushWritesUnitsHeadersAndTheDataHeaderLast) {
  Fixture f(4);
  TTestUnitFile index(f.registry, &f.table, kUnit, 512, 8);
  index.FileName = f.tmp.Str() + "/t.idx";
  index.Build(2);
  f.file.ReadHeader();
  index.ReadHeader();
  uint32_t dataCount = f.file.ChangeCount(), indexCount = index.ChangeCount();

  // Inside a transaction only the forced headers are marked.
  f.table.inTransaction = true;
  FlushTableFiles(f.table, &f.file, &index, nullptr, {.ForceIndexHeader = true});
  EXPECT_EQ(index.ChangeCount(), indexCount + 1);
  f.table.inTransaction = false;

  TBuffer* b = nullptr;
  index.GetBuffer(nullptr, 1, b);
  std::vector<uint8_t> data(kUnit, 0x99);
  b->SetData(data.data());
  index.ReleaseBuffer(b);
  TOSFault::StartCounting();
  FlushTableFiles(f.table, &f.file, &index, nullptr, {.ForceFlush = true, .Shrink = true});
  // Index unit, index header, then the data header though no data unit
  // changed: other processes compare the data file's counter.
  EXPECT_EQ(TOSFault::Count(TOSCall::ocWrite), 3u);
  EXPECT_EQ(TOSFault::Count(TOSCall::ocFlush), 2u);
  TOSFault::Reset();
  EXPECT_EQ(f.file.ChangeCount(), dataCount + 1);
  EXPECT_FALSE(index.FindCached(1)->Dirty);
  // Nothing changed: nothing written.
  TOSFault::StartCounting();
  FlushTableFiles(f.table, &f.file, &index, nullptr, {.ForceFlush = true});
  EXPECT_EQ(TOSFault::Count(TOSCall::ocWrite), 0u);
  TOSFault::Reset();
}

TEST(EngineFile, ErrorsNameTheFileAndReadsCheckTheirLength) {
  TempFolder tmp;
  TFileRegistry registry;
  TEngineFile file(registry);
  file.FileName = tmp.Str() + "/missing.dat";
  try {
    file.Open();
    FAIL();
  } catch (const EZEPRIMEngineError& e) {
    EXPECT_EQ(e.EngineCode, ZEPRIM_OSENOENT);
    EXPECT_EQ(e.TableName, file.FileName);
  }
  char buf[8];
  EXPECT_EQ(CodeOf([&] { file.Read(buf, 8, true); }), ZEPRIM_READERR);  // no base file
  EXPECT_EQ(CodeOf([&] { file.Write(buf, 8); }), ZEPRIM_WRITEERR);
  EXPECT_FALSE(file.LockRegion(true, 1, 0));
  EXPECT_EQ(file.Seek(0, 5), 0);

  file.Create();
  file.Write("abcdef", 6);
  EXPECT_EQ(file.Seek(0, 2), 2);
  EXPECT_EQ(file.GetSize(), 6);
  EXPECT_EQ(file.Seek(1, 0), 2);  // the position survives GetSize
  EXPECT_EQ(file.Read(buf, 8, true), 4);
  file.Seek(0, 2);
  EXPECT_EQ(CodeOf([&] { file.Read(buf, 8, false); }), ZEPRIM_READERR);
  file.Seek(0, 3);
  file.Write(nullptr, 0);
  EXPECT_EQ(file.GetSize(), 3);
  TOSFault::FailNth(TOSCall::ocFlush, 1, EIO);
  EXPECT_EQ(CodeOf([&] { file.Flush(); }), ZEPRIM_WRITEERR);
  TOSFault::Reset();
  EXPECT_TRUE(file.LockRegion(true, 10, 1000));
  EXPECT_FALSE(file.LockRegion(true, 1, 1005));
  EXPECT_TRUE(file.LockRegion(false, 10, 1000));

  TEngineFile second(registry);
  second.FileName = file.FileName;
  EXPECT_EQ(CodeOf([&] { second.Open(); }), ZEPRIM_OSEACCES);  // created with no sharing
  file.Close();
  EXPECT_FALSE(file.Active);
  second.Open();
  EXPECT_EQ(CodeOf([&] { second.Rename(tmp.Str() + "/other.dat"); }), ZEPRIM_OSEACCES);
  second.Close();
  second.Rename(tmp.Str() + "/other.dat");
  EXPECT_EQ(second.FileName, tmp.Str() + "/other.dat");
  EXPECT_TRUE(second.Exists());
  second.Delete();
  EXPECT_FALSE(second.Exists());
}

}  // namespace
}  // namespace zeprim
