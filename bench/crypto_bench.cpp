// Throughput of the digest, the table cipher and zlib compression on
// 4 KiB and 64 KiB buffers (bytes processed are set, so the figures print
// as bytes per second). Compare with `openssl speed -seconds 1 md5 bf-cbc`.
#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

#include "support/cipher_operations.h"
#include "support/engine_memory.h"
#include "support/md5.h"
#include "support/zcompression.h"

namespace zeprim {
namespace {

// Produces a fixed pseudo-random text buffer of the given size, so every run and every benchmark
// works on identical bytes.
std::vector<uint8_t> Payload(size_t size) {
  // Text-like data: compressible, but not trivially.
  std::vector<uint8_t> data(size);
  // A fixed, nonzero xorshift seed: a zero state would stay zero and give one repeated character.
  uint32_t x = 2463534242u;
  for (size_t i = 0; i < size; ++i) {
    // The 13/17/5 shift triple is one step of the 32-bit xorshift generator.
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    // x % 38 ranges over 0..37, exactly the 38 visible characters, so the literal's terminating
    // NUL is never picked.
    data[i] = static_cast<uint8_t>("etaoin shrdlu cmfwyp ZEPRIM 0123456789"[x % 38]);
  }
  return data;
}

void BM_DigestBuffer(benchmark::State& state) {
  std::vector<uint8_t> data = Payload(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(DigestBuffer(data.data(), data.size()));
  // Bytes = iterations × buffer size; for example, 1000 iterations on 4096 bytes report 4,096,000
  // bytes, which the library turns into bytes per second.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// Keys the cipher with the first 16 bytes of the digest of a fixed password; CryptoInit fills
// cipherState and stateBytes, and the destructor releases the state with EngineFreeMem when the
// benchmark function returns.
struct CipherFixture {
  CipherFixture() {
    TDigest key = DigestText("benchmark password");
    CryptoInit(DefaultCipherOperations(), key.data(), 16, cipherState, stateBytes);
  }
  ~CipherFixture() { EngineFreeMem(cipherState); }
  void* cipherState = nullptr;
  int32_t stateBytes = 0;
};

void BM_EncryptBuffer(benchmark::State& state) {
  CipherFixture f;
  std::vector<uint8_t> data = Payload(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    // The buffer is encrypted in place again on each iteration, so later passes work on
    // ciphertext; ClobberMemory makes those writes count as observable.
    EncryptBuffer(DefaultCipherOperations(), f.cipherState, data.data(), data.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_DecryptBuffer(benchmark::State& state) {
  CipherFixture f;
  std::vector<uint8_t> data = Payload(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    // The payload is never encrypted first; only the time of the pass is measured.
    DecryptBuffer(DefaultCipherOperations(), f.cipherState, data.data(), data.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// The same buffer loop through a replaced (std::function) block operation:
// the cost of the per-block dispatch an application cipher pays.
void BM_EncryptBufferReplaced(benchmark::State& state) {
  CipherFixture f;
  TCipherOperations ops;
  ops.EncryptBlock = [](void* data, uint8_t* block) { DefaultEncryptBlock(data, block); };
  std::vector<uint8_t> data = Payload(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    EncryptBuffer(ops, f.cipherState, data.data(), data.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_Compress(benchmark::State& state) {
  std::vector<uint8_t> data = Payload(static_cast<size_t>(state.range(0)));
  // The second argument is the zlib level (1, 6 or 9 from ArgsProduct).
  const int32_t level = static_cast<int32_t>(state.range(1));
  for (auto _ : state) {
    void* out = nullptr;
    int32_t outBytes = 0;
    ZCompress(data.data(), static_cast<int32_t>(data.size()), level, out, outBytes);
    // The output is freed inside the timed loop, so memory stays flat, and the free counts in the
    // figure.
    EngineFreeMem(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_Decompress(benchmark::State& state) {
  std::vector<uint8_t> data = Payload(static_cast<size_t>(state.range(0)));
  void* z = nullptr;
  int32_t zBytes = 0;
  // Compressed once, outside the loop, so only ZDecompress is timed.
  ZCompress(data.data(), static_cast<int32_t>(data.size()), static_cast<int32_t>(state.range(1)), z,
            zBytes);
  for (auto _ : state) {
    void* out = nullptr;
    int32_t outBytes = 0;
    ZDecompress(z, zBytes, out, outBytes);
    EngineFreeMem(out);
  }
  EngineFreeMem(z);
  // Throughput in uncompressed bytes, as the caller sees the value.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

BENCHMARK(BM_DigestBuffer)->Arg(4096)->Arg(65536);
BENCHMARK(BM_EncryptBuffer)->Arg(4096)->Arg(65536);
BENCHMARK(BM_DecryptBuffer)->Arg(4096)->Arg(65536);
BENCHMARK(BM_EncryptBufferReplaced)->Arg(4096);
// Six cases: each buffer size at each level.
BENCHMARK(BM_Compress)->ArgsProduct({{4096, 65536}, {1, 6, 9}});
BENCHMARK(BM_Decompress)->ArgsProduct({{4096, 65536}, {1, 6, 9}});

}  // namespace
}  // namespace zeprim

BENCHMARK_MAIN();
