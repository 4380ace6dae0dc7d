/*
 * Keeps a password's text, its digest and a cipher state, and routes every cipher call through the
 * dispatch chosen at construction. SetPassword creates a state the entry owns. CopyFrom borrows
 * another entry's state and sets its byte count to 0. ReleaseState frees only owned states, so the
 * destructor and later SetPassword calls leave borrowed states alone.
 */
#include "support/data_password.h"

#include "support/engine_memory.h"

namespace zeprim {

TDataPassword::TDataPassword(const TCipherOperations* ops)
    : ops_(ops != nullptr ? ops : &DefaultCipherOperations()) {}

TDataPassword::~TDataPassword() { ReleaseState(); }

void TDataPassword::ReleaseState() {
  if (OutDataBytes > 0) EngineFreeMem(OutData);
  OutData = nullptr;
  OutDataBytes = 0;
}

void TDataPassword::SetPassword(std::string_view text) {
  ReleaseState();
  // Keeps at most 255 bytes. The old state was released before any step that can throw, and the
  // new one is stored only after CryptoInit returns.
  Text = std::string(text.substr(0, 255));
  Digest = DigestText(Text);
  void* state = nullptr;
  int32_t stateBytes = 0;
  CryptoInit(*ops_, Digest.data(), static_cast<int32_t>(Digest.size()), state, stateBytes);
  OutData = state;
  OutDataBytes = stateBytes;
}

TDigest TDataPassword::MakeCheckValue() {
  TDigest check = Digest;
  zeprim::EncryptBuffer(*ops_, OutData, check.data(), check.size());
  return check;
}

bool TDataPassword::MatchesCheckValue(const uint8_t* check) {
  TDigest copy;
  // Reads exactly the digest's size from check and deciphers a copy, so the caller's bytes stay
  // unchanged.
  for (size_t i = 0; i < copy.size(); ++i) copy[i] = check[i];
  zeprim::DecryptBuffer(*ops_, OutData, copy.data(), copy.size());
  return SameDigest(copy, Digest);
}

void TDataPassword::CopyFrom(const TDataPassword& source) {
  if (&source == this) return;
  ReleaseState();
  Text = source.Text;
  Digest = source.Digest;
  OutData = source.OutData;
  OutDataBytes = 0;
}

void TDataPassword::EncryptBuffer(uint8_t* buffer, size_t count) {
  zeprim::EncryptBuffer(*ops_, OutData, buffer, count);
}

void TDataPassword::DecryptBuffer(uint8_t* buffer, size_t count) {
  zeprim::DecryptBuffer(*ops_, OutData, buffer, count);
}

}  // namespace zeprim
