// The primitives against published vectors: RFC 7748 (X25519),
// RFC 8439 (ChaCha20-Poly1305), RFC 5869 (HKDF-SHA-256), RFC 9106 (Argon2id), and the
// reference argon2 command-line tool for the cost our password derivations use.
#include "crypto/primitives.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/hex.hpp"
#include "crypto/sealing.hpp"

namespace quorvane::crypto {
namespace {

// Bad hex is reported without stopping the test, and the empty fallback avoids reading a value
// that is not there.
Bytes unhex(std::string_view text) {
  auto bytes = from_hex(text);
  EXPECT_TRUE(bytes.ok()) << text;
  return bytes.ok() ? *bytes : Bytes{};
}

// Decodes into a fixed-size array. A wrong length fails the expectation but stays within bounds:
// short input leaves trailing zeros and long input is cut at N.
template <std::size_t N>
std::array<std::uint8_t, N> unhex_array(std::string_view text) {
  const Bytes bytes = unhex(text);
  std::array<std::uint8_t, N> out{};
  EXPECT_EQ(bytes.size(), N);
  std::copy_n(bytes.begin(), std::min(N, bytes.size()), out.begin());
  return out;
}

TEST(X25519, MatchesRfc7748AndRefusesLowOrderKeys) {
  // Both scalars are given unclamped, so they match only if x25519 clamps them: the first one's
  // leading byte a5 becomes a0 and its last byte c4 becomes 44. The second u ends in 93, whose top
  // bit has to be ignored.
  struct Case {
    const char* scalar;
    const char* u;
    const char* out;
  };
  const Case cases[] = {
      {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
       "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
       "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
      {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
       "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
       "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
  };
  for (const Case& c : cases) {
    auto shared = x25519(unhex_array<32>(c.scalar), unhex_array<32>(c.u));
    // A fatal assertion, because the next line dereferences the result.
    ASSERT_TRUE(shared.ok()) << shared.error();
    EXPECT_EQ(to_hex(*shared), c.out);
  }
  // Points of order 1, 2 and 8 (and the zero point) make every secret all-zero.
  const Key secret = unhex_array<32>(cases[0].scalar);
  for (const char* low_order : {"0000000000000000000000000000000000000000000000000000000000000000",
                                "0100000000000000000000000000000000000000000000000000000000000000",
                                "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
                                "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"}) {
    // The scalar is a valid one from the table above, so the refusal can only come from the public
    // key.
    auto shared = x25519(secret, unhex_array<32>(low_order));
    ASSERT_FALSE(shared.ok()) << low_order;
    EXPECT_EQ(shared.error(), "public key has low order");
  }
}

TEST(ChaCha20Poly1305, MatchesRfc8439AeadVector) {
  const Key key = unhex_array<32>("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  const Nonce nonce = unhex_array<12>("070000004041424344454647");
  const Bytes aad = unhex("50515253c0c1c2c3c4c5c6c7");
  const std::string plaintext =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would "
      "be it.";
  // The first three pieces are the ciphertext, as long as the plaintext, and the last piece is the
  // 16-byte tag.
  const std::string expected =
      "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b1a71de0a9e06"
      "0b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9de576d265"
      "86cec64b6116"
      "1ae10b594f09e26a7e902ecbd0600691";
  const Bytes sealed = aead_encrypt(key, nonce, as_bytes(plaintext), aad);
  EXPECT_EQ(to_hex(sealed), expected);

  auto opened = aead_decrypt(key, nonce, sealed, aad);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(std::string(opened->begin(), opened->end()), plaintext);

  Bytes tampered = sealed;
  // The last byte belongs to the tag, so the ciphertext itself is intact and only the tag
  // comparison can fail.
  tampered.back() ^= 1;
  EXPECT_FALSE(aead_decrypt(key, nonce, tampered, aad).ok());
  // Leaving out the last argument means empty associated data, which no longer matches what was
  // sealed.
  EXPECT_FALSE(aead_decrypt(key, nonce, sealed).ok()) << "associated data is authenticated";
}

TEST(Hkdf, MatchesRfc5869Sha256Vectors) {
  struct Case {
    const char* ikm;
    const char* salt;
    const char* info;
    std::size_t length;
    const char* okm;
  };
  // The lengths exercise the cut after the last block: 42 bytes keep 10 of the second block, and
  // 82 keep 18 of the third. The second case has an 80-byte salt, longer than HMAC's 64-byte
  // block, so HMAC hashes it before use as a key.
  const Case cases[] = {
      {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "000102030405060708090a0b0c", "f0f1f2f3f4f5f6f7f8f9", 42,
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f202122232425262728292a2b2c2d2e2f30313233343536"
       "3738393a3b3c3d3e3f404142434445464748494a4b4c4d4e4f",
       "606162636465666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f808182838485868788898a8b8c8d8e8f90919293949596"
       "9798999a9b9c9d9e9fa0a1a2a3a4a5a6a7a8a9aaabacadaeaf",
       "b0b1b2b3b4b5b6b7b8b9babbbcbdbebfc0c1c2c3c4c5c6c7c8c9cacbcccdcecfd0d1d2d3d4d5d6d7d8d9dadbdcdddedfe0e1e2e3e4e5e6"
       "e7e8e9eaebecedeeeff0f1f2f3f4f5f6f7f8f9fafbfcfdfeff",
       82,
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da3275600c2f09b8"
       "367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      // No salt and no info: the all-zero salt of the RFC, as the core's own keys use.
      {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "", "", 42,
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const Case& c : cases) {
    // The spans point into temporaries, which live until this full statement ends. The returned
    // bytes are a separate vector.
    auto okm = hkdf_sha256(unhex(c.salt), unhex(c.ikm), unhex(c.info), c.length);
    ASSERT_TRUE(okm.ok()) << okm.error();
    EXPECT_EQ(to_hex(*okm), c.okm);
  }
  // Both sides of the limit: 8160 bytes use the last counter value, 255, and 8161 would need
  // another block.
  EXPECT_TRUE(hkdf_sha256({}, unhex("00"), {}, 255 * 32).ok());
  EXPECT_FALSE(hkdf_sha256({}, unhex("00"), {}, 255 * 32 + 1).ok());
}

TEST(Argon2id, MatchesRfc9106AndTheReferenceTool) {
  // RFC 9106 section 5.3: with secret and associated data, 32 KiB, 3 passes, 4 lanes.
  const Bytes password(32, 0x01), salt(16, 0x02), secret(8, 0x03), associated(12, 0x04);
  auto tag = argon2id(password, salt, Argon2idCost{32, 3, 4}, 32, secret, associated);
  ASSERT_TRUE(tag.ok()) << tag.error();
  EXPECT_EQ(to_hex(*tag), "0d640df58d78766c08c037a34a8b53c9d01ef0452d75b65eb52520e96b01e659");

  // The cost of every credential derivation, checked against
  // `echo -n 'correct horse' | argon2 quorvane:alice -id -t 2 -k 19456 -p 1 -l 32 -r`.
  auto key = password_key("correct horse", as_bytes("quorvane:alice"));
  ASSERT_TRUE(key.ok()) << key.error();
  EXPECT_EQ(to_hex(*key), "e37aec8b53de92a57fa9b1273d73c2598c31b14b1f70f6260ccb0720c76d498d");

  // Seven bytes is one below libargon2's minimum salt length. The 32 KiB of memory is enough for
  // one lane, so the salt is the only reason to fail.
  auto short_salt = argon2id(password, Bytes(7, 0), Argon2idCost{32, 1, 1}, 32);
  EXPECT_FALSE(short_salt.ok());
}

TEST(SealedBox, LayoutAndOpeningErrors) {
  const Key key = random_key();
  const Bytes sealed = encrypt_with_key(key, as_bytes("hello"));
  // Five bytes of text give 12 + 5 + 16 = 33 bytes.
  ASSERT_EQ(sealed.size(), kNonceSize + 5 + kTagSize);
  Nonce nonce{};
  std::copy_n(sealed.begin(), kNonceSize, nonce.begin());
  // Opening the box by hand with the low-level call checks the layout without relying on
  // decrypt_with_key.
  auto direct = aead_decrypt(key, nonce, std::span(sealed).subspan(kNonceSize));
  ASSERT_TRUE(direct.ok()) << "nonce first, then ciphertext and tag";
  EXPECT_EQ(std::string(direct->begin(), direct->end()), "hello");

  struct Case {
    Bytes box;
    const char* error;
  };
  Bytes flipped = sealed;
  // The first byte after the nonce is ciphertext, so this box keeps its nonce, its length and its
  // tag.
  flipped[kNonceSize] ^= 0x80;
  // Eleven bytes cannot hold a nonce. Twelve leave 0 bytes and 27 leave 15 after it, both less
  // than a tag, so they are reported as authentication failures rather than as a missing nonce.
  const Case cases[] = {
      {Bytes(11, 0), "ciphertext too short (missing nonce)"},
      {Bytes(12, 0), "decrypt failed: authentication failed"},
      {Bytes(27, 0), "decrypt failed: authentication failed"},
      {flipped, "decrypt failed: authentication failed"},
  };
  for (const Case& c : cases) {
    auto opened = decrypt_with_key(key, c.box);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error(), c.error);
  }
  EXPECT_FALSE(decrypt_with_key(random_key(), sealed).ok());
}

TEST(PeerKey, DependsOnTheUnorderedPairOfPeerIds) {
  const Key shared = random_key();
  // Swapping the ids must not change the key, as each peer passes its own id first.
  EXPECT_EQ(derive_key(shared, "aa", "bb"), derive_key(shared, "bb", "aa"));
  // Ids are compared and hashed as given, with no case folding.
  EXPECT_NE(derive_key(shared, "aa", "bb"), derive_key(shared, "aa", "BB"));
  // A prefix sorts first: the label is quorvane-e2e:ab:abc from either side.
  const auto expected = hkdf_sha256_key(shared, "quorvane-e2e:ab:abc");
  EXPECT_EQ(derive_key(shared, "abc", "ab"), expected);
  EXPECT_EQ(derive_key(shared, "ab", "abc"), expected);
  // Byte-wise, not signed-char, order: 0xC3 sorts after 'z'.
  EXPECT_EQ(derive_key(shared, "\xc3", "z"), hkdf_sha256_key(shared, "quorvane-e2e:z:\xc3"));
}

}  // namespace
}  // namespace quorvane::crypto
