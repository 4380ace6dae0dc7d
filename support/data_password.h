// A table password of a session: the text, its MD5 digest and the cipher
// state keyed with that digest. A session's entries own their states; an
// open table's entry copies a session entry (CopyFrom) and only shares the
// state, so the session entry must outlive it. Used under the session's or
// the table's lock; one buffer operation at a time per state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "support/cipher_operations.h"
#include "support/md5.h"

namespace zeprim {

class TDataPassword {
 public:
  // ops: the engine's cipher dispatch (it must outlive the entry); null
  // means the default cipher.
  explicit TDataPassword(const TCipherOperations* ops = nullptr);
  ~TDataPassword();
  TDataPassword(const TDataPassword&) = delete;
  TDataPassword& operator=(const TDataPassword&) = delete;

  // Text := text (a short string: at most 255 characters are kept),
  // Digest := DigestText(Text), and a new cipher state from CryptoInit with
  // the digest as a 16-byte key. A state this entry owned before is freed.
  // When CryptoInit throws, the entry keeps no state and the error passes.
  void SetPassword(std::string_view text);
  // The digest enciphered with this entry's own state (EncryptBuffer).
  TDigest MakeCheckValue();
  // Deciphers a copy of check (16 bytes) and compares it with Digest.
  bool MatchesCheckValue(const uint8_t* check);
  bool MatchesCheckValue(const TDigest& check) { return MatchesCheckValue(check.data()); }
  // Text, Digest and the state reference of source; the state is shared
  // (OutDataBytes 0) and never freed by this entry.
  void CopyFrom(const TDataPassword& source);

  void EncryptBuffer(uint8_t* buffer, size_t count);
  void DecryptBuffer(uint8_t* buffer, size_t count);

  const TCipherOperations& Operations() const { return *ops_; }

  std::string Text;
  TDigest Digest{};
  void* OutData = nullptr;   // cipher state
  int32_t OutDataBytes = 0;  // above 0: this entry owns OutData

 private:
  void ReleaseState();

  const TCipherOperations* ops_;
};

}  // namespace zeprim
