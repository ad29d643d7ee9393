/*
 * Computes hashes, MACs, derived keys, key agreement and authenticated encryption by handing the
 * caller's spans to libsodium and libargon2. The larger functions are built from the smaller: HKDF
 * runs on hmac_sha256, password_key on argon2id, and aead_encrypt on aead_encrypt_into. Random
 * bytes, hashing, agreement and encryption pass through ensure_sodium first, so callers need no
 * set-up call. Low-order keys, tags that do not match and parameters libargon2 rejects come back
 * as failed Results.
 */
#include "crypto/primitives.hpp"

#include <argon2.h>
#include <sodium.h>

#include <algorithm>

#include "base/fatal_fault.hpp"
#include <stdexcept>

namespace quorvane::crypto {

namespace {

// libsodium must be initialised once before use (it picks its implementations and
// opens the random source); safe to reach from any thread.
void ensure_sodium() {
  // The function-local static runs this once, and threads arriving meanwhile wait for it. If it
  // throws, the static stays uninitialised and the next call tries again.
  static const bool ready = [] {
    // sodium_init returns 1 when the library was already initialised, so only a negative value is
    // a failure.
    if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
    return true;
  }();
  (void)ready;
}

}  // namespace

void wipe(std::span<std::uint8_t> bytes) {
  // sodium_memzero is used because a plain memset on a buffer about to die may be optimised away.
  // An empty span may hold a null pointer and is skipped.
  if (!bytes.empty()) sodium_memzero(bytes.data(), bytes.size());
}

ScopedWipe::~ScopedWipe() { wipe(bytes_); }

void random_bytes(std::span<std::uint8_t> out) {
  ensure_sodium();
  randombytes_buf(out.data(), out.size());
}

Key random_key() {
  Key key{};
  random_bytes(key);
  return key;
}

Key sha256(std::span<const std::uint8_t> data) {
  ensure_sodium();
  Key digest{};
  if (crypto_hash_sha256(digest.data(), data.data(), data.size()) != 0) crash::fatal_fault("SHA-256 failed");
  return digest;
}

Key hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
  ensure_sodium();
  crypto_auth_hmacsha256_state state;
  Key mac{};
  const bool ok = crypto_auth_hmacsha256_init(&state, key.data(), key.size()) == 0 &&
                  crypto_auth_hmacsha256_update(&state, data.data(), data.size()) == 0 &&
                  crypto_auth_hmacsha256_final(&state, mac.data()) == 0;
  // The state is derived from the key, so it is cleared on both paths, before the result is looked
  // at.
  sodium_memzero(&state, sizeof state);
  if (!ok) {
    wipe(mac);
    crash::fatal_fault("HMAC-SHA-256 failed");
  }
  return mac;
}

Result<Bytes> hkdf_sha256(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> input_key,
                          std::span<const std::uint8_t> info, std::size_t length) {
  constexpr std::size_t kHashSize = 32;
  // The block counter is one byte that starts at 1, so 255 blocks of 32 bytes, 8160 in all, is the
  // most it can number.
  if (length > 255 * kHashSize) return fail("invalid HKDF output length");

  // Extract. HMAC pads short keys with zeros, but spell out the RFC's default salt.
  const Key zero_salt{};
  Key prk = hmac_sha256(salt.empty() ? std::span<const std::uint8_t>(zero_salt) : salt, input_key);
  ScopedWipe wipe_prk(prk);

  // Expand: T(i) = HMAC(PRK, T(i-1) | info | i).
  Bytes okm;
  // The loop overshoots by less than one block, so this capacity is never exceeded and no
  // reallocation leaves key material behind in freed memory.
  okm.reserve(length + kHashSize);
  Bytes block_input;
  ScopedWipe wipe_block_input(block_input);
  Key previous{};
  ScopedWipe wipe_previous(previous);
  // For 40 bytes, two blocks are made and okm reaches 64. At the full 8160 bytes the counter wraps
  // to 0 after block 255, but the size test has already ended the loop. A length of 0 makes no
  // block.
  for (std::uint8_t counter = 1; okm.size() < length; ++counter) {
    block_input.clear();
    // T(0) is empty, so the first block starts directly with the info.
    if (counter > 1) block_input.insert(block_input.end(), previous.begin(), previous.end());
    block_input.insert(block_input.end(), info.begin(), info.end());
    block_input.push_back(counter);
    previous = hmac_sha256(prk, block_input);
    okm.insert(okm.end(), previous.begin(), previous.end());
  }
  // The surplus of the last block is zeroed while it is still part of the vector; resize alone
  // would leave it in the spare capacity. With a length of 40 this clears bytes 40 to 63.
  wipe(std::span(okm).subspan(length));
  okm.resize(length);
  return okm;
}

Key hkdf_sha256_key(std::span<const std::uint8_t> input_key, std::string_view info) {
  // 32 bytes are exactly one HMAC block, and the empty salt selects the zero salt.
  auto okm = hkdf_sha256({}, input_key, as_bytes(info), 32);
  Key key{};
  std::copy(okm->begin(), okm->end(), key.begin());  // 32 bytes never exceed the limit
  wipe(*okm);
  return key;
}

Result<Bytes> argon2id(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
                       const Argon2idCost& cost, std::size_t length, std::span<const std::uint8_t> secret,
                       std::span<const std::uint8_t> associated_data) {
  Bytes out(length);
  // libargon2 takes non-const pointers but only reads the inputs.
  argon2_context context{};
  context.out = out.data();
  context.outlen = static_cast<std::uint32_t>(out.size());
  context.pwd = const_cast<std::uint8_t*>(password.data());
  context.pwdlen = static_cast<std::uint32_t>(password.size());
  context.salt = const_cast<std::uint8_t*>(salt.data());
  context.saltlen = static_cast<std::uint32_t>(salt.size());
  context.secret = const_cast<std::uint8_t*>(secret.data());
  context.secretlen = static_cast<std::uint32_t>(secret.size());
  context.ad = const_cast<std::uint8_t*>(associated_data.data());
  context.adlen = static_cast<std::uint32_t>(associated_data.size());
  context.t_cost = cost.passes;
  context.m_cost = cost.memory_kib;
  context.lanes = cost.parallelism;
  context.threads = cost.parallelism;
  context.version = ARGON2_VERSION_13;
  context.flags = ARGON2_DEFAULT_FLAGS;
  const int rc = argon2_ctx(&context, Argon2_id);
  if (rc != ARGON2_OK) {
    // The buffer is zeroed before it is freed, in case a failing run had already written to it.
    wipe(out);
    return fail(argon2_error_message(rc));
  }
  return out;
}

Result<Key> password_key(std::string_view password, std::span<const std::uint8_t> salt) {
  auto derived = argon2id(as_bytes(password), salt, kPasswordCost, 32);
  if (!derived) return derived.failure();
  Key key{};
  std::copy(derived->begin(), derived->end(), key.begin());
  // The key now lives in the array, so the heap copy is cleared before the vector frees it.
  wipe(*derived);
  return key;
}

Result<Key> x25519(const Key& secret, const Key& public_key) {
  ensure_sodium();
  Key shared{};
  // libsodium returns non-zero when the shared secret comes out all zero, which is how a low-order
  // key shows itself.
  if (crypto_scalarmult(shared.data(), secret.data(), public_key.data()) != 0) {
    wipe(shared);
    return fail("public key has low order");
  }
  return shared;
}

void aead_encrypt_into(const Key& key, const Nonce& nonce, std::span<const std::uint8_t> plaintext,
                       std::span<std::uint8_t> out, std::span<const std::uint8_t> associated_data) {
  ensure_sodium();
  // libsodium is not told the size of the output, so a shorter buffer would be overrun. Five bytes
  // of plaintext need exactly 21. The nonce must never repeat under the same key.
  if (out.size() != plaintext.size() + kTagSize) throw std::logic_error("aead output buffer has the wrong size");
  unsigned long long written = 0;
  if (crypto_aead_chacha20poly1305_ietf_encrypt(out.data(), &written, plaintext.data(), plaintext.size(),
                                            associated_data.data(), associated_data.size(), nullptr, nonce.data(),
                                            key.data()) != 0) {
    crash::fatal_fault("ChaCha20-Poly1305 encryption failed");
  }
}

Bytes aead_encrypt(const Key& key, const Nonce& nonce, std::span<const std::uint8_t> plaintext,
                   std::span<const std::uint8_t> associated_data) {
  Bytes out(plaintext.size() + kTagSize);
  aead_encrypt_into(key, nonce, plaintext, out, associated_data);
  return out;
}

Result<Bytes> aead_decrypt(const Key& key, const Nonce& nonce, std::span<const std::uint8_t> ciphertext_and_tag,
                           std::span<const std::uint8_t> associated_data) {
  ensure_sodium();
  // Without this check the subtraction below would wrap round to a huge size. Exactly 16 bytes is
  // allowed: a tag over an empty plaintext.
  if (ciphertext_and_tag.size() < kTagSize) return fail(kAuthenticationFailed);
  Bytes out(ciphertext_and_tag.size() - kTagSize);
  unsigned long long written = 0;
  if (crypto_aead_chacha20poly1305_ietf_decrypt(out.data(), &written, nullptr, ciphertext_and_tag.data(),
                                                ciphertext_and_tag.size(), associated_data.data(),
                                                associated_data.size(), nonce.data(), key.data()) != 0) {
    // The output buffer is dropped here, so a caller never receives plaintext whose tag did not
    // match.
    return fail(kAuthenticationFailed);
  }
  return out;
}

}  // namespace quorvane::crypto
