// Digests, the Blowfish core and its CBC buffer rules, password entries and
// the earlier-format scrambler.
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/blowfish.h"
#include "support/cipher_operations.h"
#include "support/data_password.h"
#include "support/engine_memory.h"
#include "support/legacy_scramble.h"
#include "support/md5.h"

namespace zeprim {
namespace {

// Writes lowercase hex, high nibble first.
std::string Hex(const uint8_t* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}
std::string Hex(const TDigest& d) { return Hex(d.data(), d.size()); }

std::vector<uint8_t> FromHex(const std::string& h) {
  std::vector<uint8_t> v;
  // Reads hex digit pairs; an odd trailing digit is ignored.
  for (size_t i = 0; i + 1 < h.size(); i += 2) v.push_back(std::stoi(h.substr(i, 2), nullptr, 16));
  return v;
}

TEST(MD5, Rfc1321Suite) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& [text, digest] : cases) {
    // Both entry points must give the listed digest for each text, the empty text included.
    EXPECT_EQ(Hex(DigestText(text)), digest) << '"' << text << '"';
    EXPECT_EQ(Hex(DigestBuffer(text, std::strlen(text))), digest);
  }
}

TEST(MD5, PiecewiseUpdatesMatchOneCallAroundPaddingBoundaries) {
  // Lengths around 56 and 64 bytes take the second padding block.
  for (size_t length : {55u, 56u, 63u, 64u, 65u, 119u, 120u, 1000u}) {
    std::vector<uint8_t> data(length);
    // The data is i*7+3 truncated to a byte, so the bytes differ within each message.
    for (size_t i = 0; i < length; ++i) data[i] = static_cast<uint8_t>(i * 7 + 3);
    TDigest whole = DigestBuffer(data.data(), data.size());
    // For length 1000 the splits are 1, 17, 500 and 999. Feeding a context in two parts must give
    // the one-call digest.
    for (size_t split : {size_t{1}, size_t{17}, length / 2, length - 1}) {
      TMD5Context context;
      context.Update(data.data(), split);
      context.Update(data.data() + split, length - split);
      EXPECT_EQ(context.Final(), whole) << length << " split at " << split;
    }
  }
  EXPECT_TRUE(SameDigest(DigestText("ZEPRIM_SIG"), DigestText("ZEPRIM_SIG")));
  EXPECT_FALSE(SameDigest(DigestText("ZEPRIM_SIG"), DigestText("zeprim_sig")));
}

// Messages of one length digested side by side: every lane variant gives
// each message's own digest, for lengths around every padding boundary
// and counts that leave messages over for the one-by-one digest.
TEST(MD5, MessagesOfOneLengthDigestedTogetherMatchOneByOne) {
  uint32_t seed = 12345;
  auto next = [&] {
    // A uint32_t linear congruential step that wraps modulo 2^32; each byte comes from bits 16 to
    // 23.
    seed = seed * 1103515245u + 12345u;
    return static_cast<uint8_t>(seed >> 16);
  };
  std::vector<size_t> lengths;
  // Lengths 0 to 200, plus 255, 256, 1000 and 4099.
  for (size_t n = 0; n <= 200; ++n) lengths.push_back(n);
  for (size_t n : {255u, 256u, 1000u, 4099u}) lengths.push_back(n);
  for (size_t length : lengths) {
    for (size_t count : {1u, 4u, 8u, 13u, 16u, 37u}) {
      std::vector<std::vector<uint8_t>> messages(count, std::vector<uint8_t>(length));
      std::vector<const uint8_t*> data;
      std::vector<TDigest> expected;
      for (auto& m : messages) {
        for (uint8_t& b : m) b = next();
        data.push_back(m.data());
        expected.push_back(DigestBuffer(m.data(), m.size()));
      }
      std::vector<TDigest> together(count);
      // DigestSameLength must match one-by-one digests for every count, including counts that are
      // not a multiple of any lane width.
      DigestSameLength(data.data(), length, count, together.data());
      EXPECT_EQ(together, expected) << "length " << length << ", count " << count;
      for (int lanes : {4, 8, 16}) {
        // Lane counts above md5_detail::WidestLanes() are skipped.
        if (lanes > md5_detail::WidestLanes()) continue;
        std::vector<TDigest> out(count);
        const size_t done =
            md5_detail::DigestInLanes(lanes, data.data(), length, count, out.data());
        // DigestInLanes handles only whole groups and reports how many messages it digested. For
        // example, 37 messages in 8 lanes give 32, and only those are compared.
        EXPECT_EQ(done, count / lanes * lanes);
        for (size_t i = 0; i < done; ++i)
          EXPECT_EQ(out[i], expected[i]) << lanes << " lanes, length " << length;
      }
    }
  }
}

TEST(Blowfish, PublishedVectorsWithHalvesMostSignificantByteFirst) {
  struct Vector {
    const char* key;
    const char* plain;
    const char* cipher;
  };
  const Vector vectors[] = {
      {"0000000000000000", "0000000000000000", "4ef997456198dd78"},
      {"ffffffffffffffff", "ffffffffffffffff", "51866fd5b85ecb8a"},
      {"3000000000000000", "1000000000000001", "7d856f9a613063f2"},
      {"1111111111111111", "1111111111111111", "2466dd878b963c9d"},
      {"0123456789abcdef", "1111111111111111", "61f9c3802281b096"},
      {"fedcba9876543210", "0123456789abcdef", "0aceab0fc6a0a28d"},
      {"7ca110454a1a6e57", "01a1d6d039776742", "59c68245eb05282b"},
      {"0131d9619dc1376e", "5cd54ca83def57da", "b1b8cc0b250f09a0"},
      // Key lengths that are not a multiple of 4 use the key bytes cyclically.
      {"f0", "fedcba9876543210", "f9ad597c49db005e"},
      {"f0e1", "fedcba9876543210", "e91d21c1d961a6d6"},
      {"f0e1d2", "fedcba9876543210", "e9c2b70a1bc65cf3"},
  };
  // One state serves every vector, since BlowfishInit rewrites all of its fields.
  BlowfishState state;
  for (const Vector& v : vectors) {
    std::vector<uint8_t> key = FromHex(v.key);
    std::vector<uint8_t> block = FromHex(v.plain);
    BlowfishInit(state, key.data(), key.size());
    BlowfishEncryptCBC(state, block.data());  // zero vector: first block is plain ECB
    EXPECT_EQ(Hex(block.data(), 8), v.cipher) << "key " << v.key;
    // The reset restarts the chain at the zero vector. Otherwise the chaining value would hold the
    // ciphertext and decryption would xor with it.
    BlowfishReset(state);
    BlowfishDecryptCBC(state, block.data());
    EXPECT_EQ(Hex(block.data(), 8), v.plain) << "key " << v.key;
  }
}

TEST(Blowfish, PublishedCbcVectorWithInitialVector) {
  std::vector<uint8_t> key = FromHex("0123456789abcdeff0e1d2c3b4a59687");
  std::vector<uint8_t> iv = FromHex("fedcba9876543210");
  uint8_t data[32] = {};
  // 28 text bytes and 4 zero bytes make four blocks.
  std::memcpy(data, "7654321 Now is the time for ", 28);
  BlowfishState state;
  BlowfishInit(state, key.data(), key.size(), iv.data());
  BlowfishEncryptBlocksCBC(state, data, 4);
  EXPECT_EQ(Hex(data, 32), "6b77b4d63006dee605b156e27403979358deb9e7154616d959f1652bd5ff92cc");
  BlowfishReset(state);
  // Four single-block decryptions must undo one four-block encryption, which ties the two call
  // forms to the same chain.
  for (int k = 0; k < 4; ++k) BlowfishDecryptCBC(state, data + 8 * k);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data), 28), "7654321 Now is the time for ");
}

class CipherBuffers : public ::testing::Test {
 protected:
  void SetUp() override {
    // The key is the 16-byte digest of the text. CryptoInit with the defaults allocates the state,
    // which TearDown frees with EngineFreeMem.
    TDigest key = DigestText("secret");
    CryptoInit(ops, key.data(), 16, state, stateBytes);
  }
  void TearDown() override { EngineFreeMem(state); }

  TCipherOperations ops = DefaultCipherOperations();
  void* state = nullptr;
  int32_t stateBytes = 0;
};

TEST_F(CipherBuffers, TwentyBytesEncipherTwoBlocksAndKeepTheTailPlain) {
  // 4184 is BlowfishStateBytes.
  EXPECT_EQ(stateBytes, 4184);
  uint8_t plain[20];
  for (int i = 0; i < 20; ++i) plain[i] = static_cast<uint8_t>(i + 1);
  uint8_t buffer[20];
  std::memcpy(buffer, plain, 20);
  EncryptBuffer(ops, state, buffer, 20);
  EXPECT_NE(std::memcmp(buffer, plain, 8), 0);
  EXPECT_NE(std::memcmp(buffer + 8, plain + 8, 8), 0);
  EXPECT_EQ(std::memcmp(buffer + 16, plain + 16, 4), 0);

  // CBC with a zero vector: block 2 is E(P2 xor C1), computed independently.
  BlowfishState& bf = *static_cast<BlowfishState*>(state);
  // The halves are built most significant byte first. With the zero vector, the first ciphertext
  // block is the plain encipherment of the first plaintext block; its first and last bytes are
  // checked.
  uint32_t l = (plain[0] << 24 | plain[1] << 16 | plain[2] << 8 | plain[3]);
  uint32_t r = (plain[4] << 24 | plain[5] << 16 | plain[6] << 8 | plain[7]);
  BlowfishEncipher(bf, l, r);
  EXPECT_EQ(buffer[0], l >> 24);
  EXPECT_EQ(buffer[7], r & 0xFF);

  // Equal buffers give equal results: the chaining restarts every buffer.
  uint8_t again[20];
  std::memcpy(again, plain, 20);
  // A second call gives the same output because EncryptBuffer reset the state after the first.
  EncryptBuffer(ops, state, again, 20);
  EXPECT_EQ(std::memcmp(again, buffer, 20), 0);

  // Decryption restores all 20 bytes, including the untouched tail.
  DecryptBuffer(ops, state, buffer, 20);
  EXPECT_EQ(std::memcmp(buffer, plain, 20), 0);
}

TEST_F(CipherBuffers, SevenBytesStayUnchanged) {
  uint8_t buffer[7] = {1, 2, 3, 4, 5, 6, 7};
  const uint8_t original[7] = {1, 2, 3, 4, 5, 6, 7};
  // Seven bytes are less than one block, so neither direction changes anything.
  EncryptBuffer(ops, state, buffer, 7);
  EXPECT_EQ(std::memcmp(buffer, original, 7), 0);
  DecryptBuffer(ops, state, buffer, 7);
  EXPECT_EQ(std::memcmp(buffer, original, 7), 0);
}

TEST_F(CipherBuffers, ReplacedBlockOperationFailingStillResetsTheState) {
  int resets = 0;
  int blocks = 0;
  ops.EncryptBlock = [&](void* data, uint8_t* block) {
    // The second block throws. EncryptBuffer must pass the exception on and reset the state
    // exactly once.
    if (++blocks == 2) throw std::runtime_error("replacement failed");
    DefaultEncryptBlock(data, block);
  };
  ops.CryptoReset = [&](void* data) {
    ++resets;
    DefaultCryptoReset(data);
  };
  uint8_t buffer[24] = {};
  EXPECT_THROW(EncryptBuffer(ops, state, buffer, 24), std::runtime_error);
  EXPECT_EQ(resets, 1);
  const BlowfishState& bf = *static_cast<BlowfishState*>(state);
  // After that reset the chaining value equals the vector again.
  EXPECT_EQ(std::memcmp(bf.ChainingValue, bf.InitialVector, 8), 0);
}

TEST_F(CipherBuffers, ReplacedOperationsAreUsedPerBlock) {
  // A trivial replacement cipher: xor every byte with 0x5A.
  std::vector<int> calls;
  ops.EncryptBlock = [&](void*, uint8_t* block) {
    calls.push_back(1);
    for (int i = 0; i < 8; ++i) block[i] ^= 0x5A;
  };
  ops.CryptoReset = [&](void*) { calls.push_back(0); };
  uint8_t buffer[17] = {};
  EncryptBuffer(ops, state, buffer, 17);
  // Two calls for blocks 0 and 1, then one reset; byte 16 lies beyond the whole blocks.
  EXPECT_EQ(calls, (std::vector<int>{1, 1, 0}));
  // buffer[15] is the last byte of block 1: 0 xor 0x5A.
  EXPECT_EQ(buffer[15], 0x5A);
  EXPECT_EQ(buffer[16], 0);
}

TEST(DataPassword, CheckValueMatchesOnlyTheSamePassword) {
  TDataPassword entry;
  // SetPassword stores the text's digest and, through the default init, a 4184-byte state.
  entry.SetPassword("Tajne");
  EXPECT_EQ(entry.Digest, DigestText("Tajne"));
  EXPECT_EQ(entry.OutDataBytes, 4184);
  // The check value differs from the digest but is matched by an entry with the same password.
  TDigest check = entry.MakeCheckValue();
  EXPECT_NE(check, entry.Digest);
  EXPECT_TRUE(entry.MatchesCheckValue(check));

  TDataPassword other;
  other.SetPassword("tajne");  // letter case makes another password
  EXPECT_NE(other.Digest, entry.Digest);
  EXPECT_FALSE(other.MatchesCheckValue(check));

  // A table's entry shares the session entry's state and never frees it.
  {
    TDataPassword table;
    // CopyFrom shares the state pointer and sets OutDataBytes to 0. After the copy goes out of
    // scope, the original entry must still match.
    table.CopyFrom(entry);
    EXPECT_EQ(table.OutData, entry.OutData);
    EXPECT_EQ(table.OutDataBytes, 0);
    EXPECT_TRUE(table.MatchesCheckValue(check));
  }
  EXPECT_TRUE(entry.MatchesCheckValue(check));

  // Setting a new password frees the old state (checked by the sanitizer).
  entry.SetPassword("inne");
  EXPECT_FALSE(entry.MatchesCheckValue(check));
}

TEST(DataPassword, ReplacementInitIsUsedAndItsStateFreedByTheEngine) {
  TCipherOperations ops;
  int inits = 0;
  // The replacement receives the 16 digest bytes as key and delegates to the default. The entry
  // created with these operations must call it exactly once.
  ops.CryptoInit = [&](const uint8_t* key, int32_t keyLen, void*& out, int32_t& outBytes) {
    ++inits;
    EXPECT_EQ(keyLen, 16);
    DefaultCryptoInit(key, keyLen, out, outBytes);
  };
  TDataPassword entry(&ops);
  entry.SetPassword("x");
  EXPECT_EQ(inits, 1);
  EXPECT_TRUE(entry.MatchesCheckValue(entry.MakeCheckValue()));
}

TEST(LegacyScramble, TwiceRestoresAndLengthRules) {
  std::vector<uint8_t> original(65537);
  // 65537 bytes of i*31+7 truncated to a byte.
  for (size_t i = 0; i < original.size(); ++i) original[i] = static_cast<uint8_t>(i * 31 + 7);

  std::vector<uint8_t> buffer = original;
  // The test requires a length of 65536 with the data seeds, and a length of 0, to leave the
  // buffer unchanged.
  LegacyScramble(buffer.data(), 65536, kLegacyDataSeeds);
  EXPECT_EQ(buffer, original);
  LegacyScramble(buffer.data(), 0, kLegacyDataSeeds);
  EXPECT_EQ(buffer, original);

  for (TLegacySeedPair seeds : {kLegacyHeaderSeeds, kLegacyDataSeeds}) {
    buffer = original;
    LegacyScramble(buffer.data(), 65537, seeds);
    // For 65537 bytes, every byte must change under either seed pair, and a second pass must
    // restore the original.
    for (size_t i = 0; i < buffer.size(); ++i)
      ASSERT_NE(buffer[i], original[i]) << "byte " << i << " unchanged";
    LegacyScramble(buffer.data(), 65537, seeds);
    EXPECT_EQ(buffer, original);
  }

  // The keystream itself: byte i is xored with (a + i) xor (b - i).
  uint8_t small[3] = {0, 0, 0};
  // With explicit seeds on a zero buffer, each output byte is the keystream byte itself.
  LegacyScramble(small, 3, 0x37, 0xC8);
  EXPECT_EQ(small[0], 0x37 ^ 0xC8);
  EXPECT_EQ(small[1], 0x38 ^ 0xC7);
  EXPECT_EQ(small[2], 0x39 ^ 0xC6);
}

}  // namespace
}  // namespace zeprim
