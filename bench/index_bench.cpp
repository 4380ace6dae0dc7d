// Index maintenance throughput: builds the key of each record and inserts
// it into an index, then deletes every key again, as the repair's rebuild
// and record deletes do. Keys in ascending and in random order; an integer
// key (unique, as a primary key) and a 20-character string key (not unique,
// full compression, as a secondary index) under the default locale and
// under Polish collation. Index pages of 4096 bytes with the engine's
// default cache settings. Prints keys per second for inserts and deletes.
//
// Key count: 1,000,000, or --keys=N / the environment variable
// ZEPRIM_INDEX_BENCH_KEYS.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "engine/storage/index_keys.h"
#include "engine/storage/index_tree.h"
#include "engine/storage/table_files_test_fixture.h"
#include "support/byte_order.h"

namespace zeprim {
namespace {

size_t g_keys = 1000000;

enum TKeyKind { kkInteger = 0, kkString = 1 };

// Fixed-width base-26 text of x: byte order (and collation order) equals
// numeric order.
void StringOf(uint32_t x, char* out) {
  out[0] = 'k';
  for (int i = 19; i >= 1; --i) {
    out[i] = static_cast<char>('a' + x % 26);
    x /= 26;
  }
}

void BM_IndexInsertDelete(benchmark::State& state) {
  const bool random = state.range(0) != 0;
  const auto kind = static_cast<TKeyKind>(state.range(1));
  const uint32_t locale = static_cast<uint32_t>(state.range(2));
  const uint32_t pageSize = 4096;
  std::vector<uint32_t> order(g_keys);
  std::iota(order.begin(), order.end(), 0u);
  if (random) std::shuffle(order.begin(), order.end(), std::mt19937(42));
  double insertRate = 0, deleteRate = 0;
  for (auto _ : state) {
    testing::TTableFiles files;
    files.Create({testing::Field("Num", 6), testing::Field("Name", 1, 0, 20)}, 512, nullptr,
                 pageSize);
    files.Data->SetLocaleID(locale);
    TIndexDefinition def;
    def.SetName("ix");
    def.SetFieldCount(1);
    if (kind == kkInteger) {
      def.SetFieldNumber(0, 1);
      def.SetUnique(true);
      def.SetCompression(icNone);
    } else {
      def.SetFieldNumber(0, 2);
      def.SetUnique(false);
      def.SetCompression(icFull);
    }
    def.SetKeyLength(ComputeKeyLength(def, FieldLookupOf(*files.Data), pageSize, "ix", "", "t"));
    const size_t slot = files.Index->AddSecondaryIndex(def);
    TIndexKeys keys(slot, files.Index->Definition(slot), FieldLookupOf(*files.Data), locale,
                    pageSize, "", "t");
    TIndexTree tree(*files.Index, keys);
    const TFieldDescriptor* num = files.Data->FieldByNumber(1);
    const TFieldDescriptor* name = files.Data->FieldByNumber(2);
    std::vector<uint8_t> image(files.Data->RecordSize(), 0);
    std::vector<uint8_t> key(keys.KeyLength());
    auto build = [&](uint32_t x) {
      std::fill(image.begin(), image.end(), 0);
      PutI32(image, 5, static_cast<int32_t>(x + 1));  // RecordID
      if (kind == kkInteger) {
        image[num->Offset()] = 1;
        PutI32(image, num->Offset() + 1u, static_cast<int32_t>(x));
      } else {
        image[name->Offset()] = 1;
        StringOf(x, reinterpret_cast<char*>(image.data() + name->Offset() + 1));
      }
      keys.BuildKey(image, key);
    };
    auto t0 = std::chrono::steady_clock::now();
    for (uint32_t x : order) {
      build(x);
      tree.InsertKey(key.data(), x + 1);
    }
    files.Flush();
    auto t1 = std::chrono::steady_clock::now();
    for (uint32_t x : order) {
      build(x);
      tree.DeleteKey(key.data());
    }
    files.Flush();
    auto t2 = std::chrono::steady_clock::now();
    if (files.Index->RootPage(slot) != 0) state.SkipWithError("index not empty after deletes");
    insertRate = static_cast<double>(g_keys) / std::chrono::duration<double>(t1 - t0).count();
    deleteRate = static_cast<double>(g_keys) / std::chrono::duration<double>(t2 - t1).count();
    state.SetIterationTime(std::chrono::duration<double>(t2 - t0).count());
  }
  state.counters["keys"] = static_cast<double>(g_keys);
  state.counters["insert_keys_per_s"] = insertRate;
  state.counters["delete_keys_per_s"] = deleteRate;
  std::printf("%-8s %-7s locale %-6u: %10.0f inserted keys/s, %10.0f deleted keys/s\n",
              random ? "random" : "ascending", kind == kkInteger ? "integer" : "string", locale,
              insertRate, deleteRate);
}

void Cases(benchmark::internal::Benchmark* b) {
  b->ArgNames({"random", "string", "locale"});
  for (int64_t random : {0, 1}) {
    b->Args({random, kkInteger, 0});
    b->Args({random, kkString, 0});
    b->Args({random, kkString, 0x0415});
  }
}

BENCHMARK(BM_IndexInsertDelete)
    ->Apply(Cases)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zeprim

int main(int argc, char** argv) {
  if (const char* env = std::getenv("ZEPRIM_INDEX_BENCH_KEYS"))
    zeprim::g_keys = std::strtoul(env, nullptr, 10);
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--keys=", 7) == 0)
      zeprim::g_keys = std::strtoul(argv[i] + 7, nullptr, 10);
    else
      rest.push_back(argv[i]);
  }
  if (zeprim::g_keys == 0) zeprim::g_keys = 1;
  int n = static_cast<int>(rest.size());
  benchmark::Initialize(&n, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
