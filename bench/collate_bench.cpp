// Comparisons per second of CompareCollated on 20-character keys: locale 0
// (bytes), Polish through the per-byte weight table, and Polish through
// ICU directly (what every call would cost without the table), each
// case-sensitive and case-insensitive. Keys are 1250 text with Polish
// letters, upper and lower case; pairs share a random prefix length, as
// neighbouring index keys do.

#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "platform/collation.h"
#include "support/locale_compare.h"

namespace {

// The one locale id used by both the CompareCollated and the ICU-only runs, so the Polish figures
// time the same comparisons by two routes.
constexpr uint32_t kPolish = 0x0415;
constexpr size_t kKeyLength = 20;
constexpr size_t kPairs = 4096;

struct TKeyPairs {
  std::vector<std::string> A, B;
};

const TKeyPairs& Pairs() {
  // Built once, on the first call to Pairs(); each Run calls it before its timed loop, so making
  // the keys is never timed.
  static const TKeyPairs pairs = [] {
    TKeyPairs p;
    const std::string alphabet =
        "abcdefghijklmnopqrstuwyzABCDEFGHIJKLMNOPRSTUWZ \xB9\xE6\xEA\xB3\xF1\xF3\x9C\x9F\xBF"
        "\xA5\xC6\xCA\xA3\xD1\xD3\x8C\x8F\xAF";
    // The fixed seed gives the same 4096 pairs on every run, so figures from separate runs compare
    // like with like.
    std::mt19937 rng(42);
    std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
    // The shared prefix runs from 0 to 20 inclusive: 0 makes b wholly random, and 20 makes b equal
    // to a, so a comparison can end at any byte or reach the end.
    std::uniform_int_distribution<size_t> shared(0, kKeyLength);
    for (size_t i = 0; i < kPairs; ++i) {
      std::string a(kKeyLength, ' '), b(kKeyLength, ' ');
      for (char& c : a) c = alphabet[pick(rng)];
      const size_t common = shared(rng);
      // With common = 5, b copies a's first five bytes and draws the other fifteen at random,
      // which may still match a by chance.
      for (size_t k = 0; k < kKeyLength; ++k) b[k] = k < common ? a[k] : alphabet[pick(rng)];
      p.A.push_back(a);
      p.B.push_back(b);
    }
    return p;
  }();
  return pairs;
}

void Run(benchmark::State& state, uint32_t localeId, bool caseInsensitive) {
  const TKeyPairs& p = Pairs();
  size_t i = 0;
  int sink = 0;
  // The results are summed into sink and passed to DoNotOptimize, so the calls cannot be dropped
  // as unused; i wraps modulo kPairs, so iteration 4096 reuses pair 0.
  for (auto _ : state) {
    sink += zeprim::CompareCollated(localeId, p.A[i].c_str(), p.B[i].c_str(), caseInsensitive,
                                    kKeyLength);
    i = (i + 1) % kPairs;
  }
  benchmark::DoNotOptimize(sink);
  // One comparison per iteration, so the report shows comparisons per second.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void RunIcu(benchmark::State& state, bool caseInsensitive) {
  const TKeyPairs& p = Pairs();
  // These are the flags that main asks HasFastCollation about, so this run times ICU on the same
  // settings the table is checked for.
  const uint32_t flags = zeprim::cfStringSort | zeprim::cfIgnoreNonSpace |
                         (caseInsensitive ? static_cast<uint32_t>(zeprim::cfIgnoreCase) : 0u);
  size_t i = 0;
  int sink = 0;
  for (auto _ : state) {
    sink += zeprim::CompareStringLocaleIcu(kPolish, flags, p.A[i].data(), kKeyLength, p.B[i].data(),
                                           kKeyLength);
    i = (i + 1) % kPairs;
  }
  benchmark::DoNotOptimize(sink);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_Locale0(benchmark::State& s) { Run(s, 0, false); }
void BM_Locale0_IgnoreCase(benchmark::State& s) { Run(s, 0, true); }
void BM_Polish(benchmark::State& s) { Run(s, kPolish, false); }
void BM_Polish_IgnoreCase(benchmark::State& s) { Run(s, kPolish, true); }
void BM_Polish_IcuOnly(benchmark::State& s) { RunIcu(s, false); }
void BM_Polish_IcuOnly_IgnoreCase(benchmark::State& s) { RunIcu(s, true); }

BENCHMARK(BM_Locale0);
BENCHMARK(BM_Locale0_IgnoreCase);
BENCHMARK(BM_Polish);
BENCHMARK(BM_Polish_IgnoreCase);
BENCHMARK(BM_Polish_IcuOnly);
BENCHMARK(BM_Polish_IcuOnly_IgnoreCase);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Build the collators and tables before timing.
  zeprim::CompareCollated(kPolish, "a", "b", false);
  zeprim::CompareCollated(kPolish, "a", "b", true);
  // This is printed before the timings, so each Polish figure can be read against whether a weight
  // table is reported for its flags.
  std::printf("Polish weight table in use: case-sensitive %s, case-insensitive %s\n",
              zeprim::HasFastCollation(kPolish, zeprim::cfStringSort | zeprim::cfIgnoreNonSpace)
                  ? "yes"
                  : "no",
              zeprim::HasFastCollation(
                  kPolish, zeprim::cfStringSort | zeprim::cfIgnoreNonSpace | zeprim::cfIgnoreCase)
                  ? "yes"
                  : "no");
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
