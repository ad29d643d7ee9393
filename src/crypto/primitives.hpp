// The cryptographic building blocks of the core, thin checked wrappers over libsodium
// and libargon2: hashing, HMAC, HKDF, Argon2id, X25519 and ChaCha20-Poly1305 (IETF).
// Every key or secret these return is the caller's to wipe (see ScopedWipe). A libsodium
// call that cannot fail on valid input and fails anyway raises a fatal fault.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace quorvane::crypto {

using Key = std::array<std::uint8_t, 32>;
using Nonce = std::array<std::uint8_t, 12>;
using Bytes = std::vector<std::uint8_t>;

inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;

// Overwrites a buffer with zeros when the scope ends, however it ends.
class ScopedWipe {
 public:
  explicit ScopedWipe(std::span<std::uint8_t> bytes) : bytes_(bytes) {}
  template <std::size_t N>
  explicit ScopedWipe(std::array<std::uint8_t, N>& bytes) : bytes_(bytes) {}
  explicit ScopedWipe(Bytes& bytes) : bytes_(bytes) {}
  ~ScopedWipe();
  ScopedWipe(const ScopedWipe&) = delete;
  ScopedWipe& operator=(const ScopedWipe&) = delete;

 private:
  std::span<std::uint8_t> bytes_;
};

void wipe(std::span<std::uint8_t> bytes);

inline std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Fills the buffer from the operating system's generator.
void random_bytes(std::span<std::uint8_t> out);
Key random_key();

Key sha256(std::span<const std::uint8_t> data);
Key hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data);

// HKDF-SHA-256 (RFC 5869). An empty salt stands for the all-zero salt of the RFC.
// Fails only when more than 255 blocks (8160 bytes) are asked for.
Result<Bytes> hkdf_sha256(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> input_key,
                          std::span<const std::uint8_t> info, std::size_t length);
// The 32-byte form used for every key of the core.
Key hkdf_sha256_key(std::span<const std::uint8_t> input_key, std::string_view info);

struct Argon2idCost {
  std::uint32_t memory_kib;
  std::uint32_t passes;
  std::uint32_t parallelism;
};
// The cost of every password derivation of the core: 19 MiB, two passes, one lane.
inline constexpr Argon2idCost kPasswordCost{19456, 2, 1};

// Argon2id version 0x13 (RFC 9106) with an optional secret and associated data. Fails
// with libargon2's message, for example for a salt shorter than 8 bytes.
Result<Bytes> argon2id(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
                       const Argon2idCost& cost, std::size_t length, std::span<const std::uint8_t> secret = {},
                       std::span<const std::uint8_t> associated_data = {});
// A 32-byte key from a password and salt at kPasswordCost.
Result<Key> password_key(std::string_view password, std::span<const std::uint8_t> salt);

// X25519 (RFC 7748) of a secret scalar (clamped here) with a peer's public key. A
// low-order public key gives the all-zero secret; that is refused, never used.
Result<Key> x25519(const Key& secret, const Key& public_key);

// ChaCha20-Poly1305 IETF (RFC 8439): ciphertext followed by the 16-byte tag.
Bytes aead_encrypt(const Key& key, const Nonce& nonce, std::span<const std::uint8_t> plaintext,
                   std::span<const std::uint8_t> associated_data = {});
// The same into a caller's buffer of plaintext.size() + kTagSize bytes.
void aead_encrypt_into(const Key& key, const Nonce& nonce, std::span<const std::uint8_t> plaintext,
                       std::span<std::uint8_t> out, std::span<const std::uint8_t> associated_data = {});
// Fails with kAuthenticationFailed when the tag does not match.
Result<Bytes> aead_decrypt(const Key& key, const Nonce& nonce, std::span<const std::uint8_t> ciphertext_and_tag,
                           std::span<const std::uint8_t> associated_data = {});

inline constexpr const char* kAuthenticationFailed = "authentication failed";

}  // namespace quorvane::crypto
