// The user's key material: an Ed25519 signing pair and an X25519 agreement pair, all
// derived from one 32-byte seed. The secret parts are wiped when an Identity dies.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace quorvane::identity {

using Bytes32 = std::array<std::uint8_t, 32>;
using Signature = std::array<std::uint8_t, 64>;

class Identity {
 public:
  static Identity from_secret_bytes(const Bytes32& seed);

  Identity(const Identity&) = delete;
  Identity& operator=(const Identity&) = delete;
  Identity(Identity&& other) noexcept;
  Identity& operator=(Identity&& other) noexcept;
  ~Identity();

  // Lower-case hexadecimal verifying key: the peer id everywhere in the system.
  std::string peer_id() const;
  // The last six characters of the peer id.
  std::string fingerprint() const;
  std::string x25519_public_hex() const;

  const Bytes32& verifying_key() const { return verifying_key_; }
  const Bytes32& x25519_public() const { return x25519_public_; }
  // Raw secrets, for the key derivations of sealing and at-rest encryption.
  const Bytes32& seed() const { return seed_; }
  const Bytes32& x25519_secret() const { return x25519_secret_; }

  Signature sign(std::span<const std::uint8_t> message) const;
  // X25519 with a peer's public key; fails for a low-order key (all-zero result).
  // The caller wipes the secret once it has served as key material.
  Result<Bytes32> shared_secret(const Bytes32& remote_public) const;

 private:
  Identity() = default;
  void wipe();

  Bytes32 seed_{};
  std::array<std::uint8_t, 64> signing_key_{};  // libsodium form: seed followed by the public key
  Bytes32 verifying_key_{};
  Bytes32 x25519_secret_{};
  Bytes32 x25519_public_{};
};

// The identity of a username and password: Argon2id (19 MiB, two passes, one lane)
// over the password, salted with "quorvane:" and the username byte for byte.
// Fails with "argon2 derive failed: {error}".
Result<Identity> derive_identity(std::string_view username, std::string_view password);

}  // namespace quorvane::identity
