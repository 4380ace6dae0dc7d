// The four replaceable cipher operations (init, encrypt block, decrypt
// block, reset) and the buffer loops built on them. The engine object keeps
// one TCipherOperations whose members the engine component's events
// replace; an empty member means the default Blowfish-CBC operation.
// A cipher state is an opaque engine memory block: one buffer operation at
// a time per state; the operations struct itself may be read from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace zeprim {

// Key, KeyLen, out OutData (state, engine memory), out OutDataBytes.
using TCryptoInitFunc =
    std::function<void(const uint8_t* Key, int32_t KeyLen, void*& OutData, int32_t& OutDataBytes)>;
// Data (state), BlockBuffer (8 bytes, in place).
using TCipherBlockFunc = std::function<void(void* Data, uint8_t* BlockBuffer)>;
// Data (state).
using TCryptoResetFunc = std::function<void(void* Data)>;

struct TCipherOperations {
  TCryptoInitFunc CryptoInit;
  TCipherBlockFunc EncryptBlock;
  TCipherBlockFunc DecryptBlock;
  TCryptoResetFunc CryptoReset;
};

// Defaults. DefaultCryptoInit allocates a zero-filled BlowfishState of 4184
// bytes with EngineAllocMem and runs the key schedule without a vector. The
// block and reset defaults throw std::invalid_argument for a null state.
void DefaultCryptoInit(const uint8_t* Key, int32_t KeyLen, void*& OutData, int32_t& OutDataBytes);
void DefaultEncryptBlock(void* Data, uint8_t* BlockBuffer);
void DefaultDecryptBlock(void* Data, uint8_t* BlockBuffer);
void DefaultCryptoReset(void* Data);

// All four members set to the defaults above.
const TCipherOperations& DefaultCipherOperations();

// Dispatch of one operation: the member when set, else the default.
void CryptoInit(const TCipherOperations& ops, const uint8_t* Key, int32_t KeyLen, void*& OutData,
                int32_t& OutDataBytes);
void EncryptBlock(const TCipherOperations& ops, void* Data, uint8_t* BlockBuffer);
void DecryptBlock(const TCipherOperations& ops, void* Data, uint8_t* BlockBuffer);
void CryptoReset(const TCipherOperations& ops, void* Data);

// Buffer loops: every whole 8-byte block in order through EncryptBlock /
// DecryptBlock in place, the last count mod 8 bytes left plain, then
// CryptoReset on the state, also when a block operation throws (the
// exception then passes on).
void EncryptBuffer(const TCipherOperations& ops, void* state, uint8_t* buffer, size_t count);
void DecryptBuffer(const TCipherOperations& ops, void* state, uint8_t* buffer, size_t count);

}  // namespace zeprim
