// Sequential read of a file of 512-byte units through TBufferedFile with
// read-ahead (the data file's defaults: a 32 KB cache, read-ahead of half of
// it), next to plain pread loops over the same file in the same run.
//
//   buffered_read_bench [bytes] [folder]
// bytes (default 1 GB; suffixes K, M, G) and folder (default $TMPDIR or /tmp)
// may also come from ZEPRIM_BENCH_BYTES and ZEPRIM_BENCH_DIR. The file is made
// once and removed at the end. The first pass warms the page cache, so every
// figure is a cached read; each variant runs three times, the best is shown.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "engine/storage/buffered_file_test_kind.h"

namespace {

using zeprim::CacheCapacityFor;
using zeprim::TBuffer;
using zeprim::TFileRegistry;
using zeprim::testing::TTestTable;
using zeprim::testing::TTestUnitFile;

constexpr uint32_t kUnit = 512;
constexpr uint32_t kHeader = 512;

int64_t ParseBytes(const char* text) {
  char* end = nullptr;
  double v = std::strtod(text, &end);
  switch (end && *end ? *end : ' ') {
    case 'k':
    case 'K':
      v *= 1024;
      break;
    case 'm':
    case 'M':
      v *= 1024 * 1024;
      break;
    case 'g':
    case 'G':
      v *= 1024.0 * 1024 * 1024;
      break;
    default:
      break;
  }
  return static_cast<int64_t>(v);
}

double Seconds(const std::function<void()>& f) {
  auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  int64_t bytes = int64_t{1} << 30;
  if (const char* e = std::getenv("ZEPRIM_BENCH_BYTES")) bytes = ParseBytes(e);
  if (argc > 1) bytes = ParseBytes(argv[1]);
  std::string folder = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
  if (const char* e = std::getenv("ZEPRIM_BENCH_DIR")) folder = e;
  if (argc > 2) folder = argv[2];
  const uint32_t units = static_cast<uint32_t>(std::max<int64_t>(1, bytes / kUnit));
  const std::string name = folder + "/zeprim_buffered_read_bench.dat";

  TFileRegistry registry;
  TTestTable table;
  const uint32_t capacity = CacheCapacityFor(32768, 8192, kUnit, 36);
  const uint32_t readAhead = std::max<uint32_t>(capacity / 2, 1);
  TTestUnitFile file(registry, &table, kUnit, kHeader, capacity, readAhead);
  file.FileName = name;
  try {
    file.Create();
    file.SetCount(units);
    file.WriteHeader(true);
    std::vector<uint8_t> block(1 << 20);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i / kUnit);
    int64_t left = int64_t{units} * kUnit;
    file.Seek(0, kHeader);
    while (left > 0) {
      int64_t n = std::min<int64_t>(left, static_cast<int64_t>(block.size()));
      file.Write(block.data(), n);
      left -= n;
    }
    file.Close();
    file.Open();
    file.ReadHeader();
    file.InitCache();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "cannot make %s: %s\n", name.c_str(), e.what());
    return 1;
  }

  const double mb = static_cast<double>(units) * kUnit / (1024.0 * 1024.0);
  uint64_t sink = 0;
  uint8_t unit[kUnit];
  int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);

  auto plainUnits = [&] {
    for (uint32_t n = 1; n <= units; ++n) {
      if (pread(fd, unit, kUnit, kHeader + int64_t{n - 1} * kUnit) != kUnit) std::abort();
      sink += unit[0];
    }
  };
  auto plainRuns = [&] {
    std::vector<uint8_t> run(size_t{readAhead} * kUnit);
    for (uint32_t n = 1; n <= units; n += readAhead) {
      uint32_t count = std::min(readAhead, units - n + 1);
      if (pread(fd, run.data(), size_t{count} * kUnit, kHeader + int64_t{n - 1} * kUnit) !=
          static_cast<ssize_t>(size_t{count} * kUnit))
        std::abort();
      for (uint32_t k = 0; k < count; ++k) {
        std::memcpy(unit, run.data() + size_t{k} * kUnit, kUnit);
        sink += unit[0];
      }
    }
  };
  auto buffered = [&] {
    file.DropBuffers();
    for (uint32_t n = 1; n <= units; ++n) {
      TBuffer* b = nullptr;
      if (!file.GetBuffer(nullptr, n, b,
                          {.ReadAhead = true, .Direction = zeprim::kDirectionForward}))
        std::abort();
      b->GetData(unit);
      sink += unit[0];
      file.ReleaseBuffer(b);
    }
  };

  // ZEPRIM_BENCH_ONLY=buffered leaves out the plain loops (for profiling).
  const char* only = std::getenv("ZEPRIM_BENCH_ONLY");
  const bool plain = !only || std::string(only) != "buffered";
  plainRuns();  // warms the page cache
  double best[4] = {1e30, 1e30, 1e30, 1e30};
  for (int round = 0; round < 3; ++round) {
    if (plain) best[0] = std::min(best[0], Seconds(plainUnits));
    if (plain) best[1] = std::min(best[1], Seconds(plainRuns));
    table.files.clear();  // an exclusive table: no change check on a miss
    best[2] = std::min(best[2], Seconds(buffered));
    table.files.assign(1, &file);  // a shared table: the header is compared per miss
    best[3] = std::min(best[3], Seconds(buffered));
  }
  close(fd);
  file.Close();
  registry.DeleteFile(name, false);

  std::printf("file: %u units of %u bytes (%.0f MB), cache %u units, read-ahead %u units\n", units,
              kUnit, mb, capacity, readAhead);
  std::printf("plain pread per unit           %9.1f MB/s\n", mb / best[0]);
  std::printf("plain pread per read-ahead run %9.1f MB/s\n", mb / best[1]);
  std::printf("TBufferedFile, exclusive table %9.1f MB/s  (%.2fx per-unit pread)\n", mb / best[2],
              best[0] / best[2]);
  std::printf("TBufferedFile, shared table    %9.1f MB/s  (%.2fx per-unit pread)\n", mb / best[3],
              best[0] / best[3]);
  std::printf("(checksum %llu)\n", static_cast<unsigned long long>(sink));
  return 0;
}
