/*
 * Supplies Blowfish-CBC defaults for the four cipher operations. One-call dispatchers run a
 * TCipherOperations member when it is set and the default otherwise. The state is an opaque
 * pointer made by CryptoInit, which the defaults cast back to BlowfishState. EncryptBuffer and
 * DecryptBuffer process whole 8-byte blocks and end with CryptoReset, so each buffer starts a
 * fresh chain.
 */
#include "support/cipher_operations.h"

#include <stdexcept>

#include "support/blowfish.h"
#include "support/engine_memory.h"
#include "support/scope_guard.h"

namespace zeprim {

namespace {

using BlockFn = void (*)(void*, uint8_t*);
using ResetFn = void (*)(void*);

BlowfishState& StateOf(void* data) {
  // A null state throws before any cast or dereference.
  if (data == nullptr) throw std::invalid_argument("cipher state missing");
  return *static_cast<BlowfishState*>(data);
}

// True when the member is empty or holds the default function: the buffer
// loops then run the blocks without a call per block.
bool IsDefault(const TCipherBlockFunc& f, BlockFn def) {
  if (!f) return true;
  // target<BlockFn>() is non-null only when the std::function holds a plain function pointer of
  // exactly this type. A lambda that merely calls the default counts as replaced and takes the
  // per-block path.
  const BlockFn* target = f.target<BlockFn>();
  return target != nullptr && *target == def;
}

}  // namespace

void DefaultCryptoInit(const uint8_t* Key, int32_t KeyLen, void*& OutData, int32_t& OutDataBytes) {
  void* block = EngineAllocMem(BlowfishStateBytes);
  BlowfishInit(*static_cast<BlowfishState*>(block), Key,
               KeyLen > 0 ? static_cast<size_t>(KeyLen) : 0, nullptr);
  OutData = block;
  OutDataBytes = BlowfishStateBytes;
}

void DefaultEncryptBlock(void* Data, uint8_t* BlockBuffer) {
  BlowfishEncryptCBC(StateOf(Data), BlockBuffer);
}

void DefaultDecryptBlock(void* Data, uint8_t* BlockBuffer) {
  BlowfishDecryptCBC(StateOf(Data), BlockBuffer);
}

void DefaultCryptoReset(void* Data) { BlowfishReset(StateOf(Data)); }

const TCipherOperations& DefaultCipherOperations() {
  // This function-local static is built once, on the first call.
  static const TCipherOperations ops{&DefaultCryptoInit, &DefaultEncryptBlock, &DefaultDecryptBlock,
                                     &DefaultCryptoReset};
  return ops;
}

void CryptoInit(const TCipherOperations& ops, const uint8_t* Key, int32_t KeyLen, void*& OutData,
                int32_t& OutDataBytes) {
  if (ops.CryptoInit)
    ops.CryptoInit(Key, KeyLen, OutData, OutDataBytes);
  else
    DefaultCryptoInit(Key, KeyLen, OutData, OutDataBytes);
}

void EncryptBlock(const TCipherOperations& ops, void* Data, uint8_t* BlockBuffer) {
  if (ops.EncryptBlock)
    ops.EncryptBlock(Data, BlockBuffer);
  else
    DefaultEncryptBlock(Data, BlockBuffer);
}

void DecryptBlock(const TCipherOperations& ops, void* Data, uint8_t* BlockBuffer) {
  if (ops.DecryptBlock)
    ops.DecryptBlock(Data, BlockBuffer);
  else
    DefaultDecryptBlock(Data, BlockBuffer);
}

void CryptoReset(const TCipherOperations& ops, void* Data) {
  if (ops.CryptoReset)
    ops.CryptoReset(Data);
  else
    DefaultCryptoReset(Data);
}

void EncryptBuffer(const TCipherOperations& ops, void* state, uint8_t* buffer, size_t count) {
  const size_t blocks = count / 8;
  // Run resets the state on the normal path; the guard resets it when a block operation throws,
  // and the exception then passes on.
  TScopeGuard reset([&] { CryptoReset(ops, state); });
  // With the default operation, one BlowfishEncryptBlocksCBC call covers every block. For example,
  // count 20 gives 2 blocks, and bytes 16 to 19 stay plain.
  if (IsDefault(ops.EncryptBlock, &DefaultEncryptBlock)) {
    if (blocks > 0) BlowfishEncryptBlocksCBC(StateOf(state), buffer, blocks);
  } else {
    // A replaced operation is called once per block, at offsets 0, 8, 16 and so on. A count below
    // 8 makes no call but still resets.
    for (size_t k = 0; k < blocks; ++k) ops.EncryptBlock(state, buffer + 8 * k);
  }
  reset.Run();
}

void DecryptBuffer(const TCipherOperations& ops, void* state, uint8_t* buffer, size_t count) {
  const size_t blocks = count / 8;
  TScopeGuard reset([&] { CryptoReset(ops, state); });
  if (IsDefault(ops.DecryptBlock, &DefaultDecryptBlock)) {
    // The same fast path as encryption, one call over all blocks with the chain kept in registers.
    if (blocks > 0) BlowfishDecryptBlocksCBC(StateOf(state), buffer, blocks);
  } else {
    for (size_t k = 0; k < blocks; ++k) ops.DecryptBlock(state, buffer + 8 * k);
  }
  reset.Run();
}

}  // namespace zeprim
