// Sealing for peers, encryption at rest, key-exchange signatures and group messages.
#include "app/commands.hpp"

#include <sodium.h>

#include <algorithm>
#include <optional>
#include <string>

#include "app/decrypt_batch.hpp"
#include "app/local_key_pairs.hpp"
#include "app/sealed_opening.hpp"
#include "base/hex.hpp"
#include "command/registry.hpp"
#include "crypto/sealing.hpp"
#include "identity/identity.hpp"

namespace quorvane::crypto {

namespace {

using identity::Identity;

// Runs `body` with the unlocked identity, or answers "No identity loaded".
template <class Body>
CommandResult with_identity(AppState& state, Body&& body) {
  // The guard lives until `body` has returned, so the identity cannot be replaced while a command
  // works with it. A poisoned lock fails here with its own text, before anyone asks whether an
  // identity is loaded.
  auto held = state.identity->lock();
  if (!held) return held.failure();
  // One star unwraps the Result, the other the guard, which leaves the optional identity.
  const std::optional<Identity>& unlocked = **held;
  if (!unlocked) return fail("No identity loaded");
  return body(*unlocked);
}

CommandResult encrypt_for_peer(const CommandArgs& args, AppState& state) {
  return with_identity(state, [&](const Identity& self) -> CommandResult {
    auto remote = decode_remote_public_key(args.text("remoteX25519PublicHex"));
    if (!remote) return remote.failure();
    auto sealed = encrypt(self.x25519_secret(), *remote, self.peer_id(), args.text("remotePeerId"),
                          as_bytes(args.text("plaintext")));
    if (!sealed) return sealed.failure();
    return json(to_hex(*sealed));
  });
}

// With `localPeerId` naming a former identity of ours, the text opens with that
// identity's key pair: what was sealed before a rotation stays readable.
CommandResult decrypt_from_peer(const CommandArgs& args, AppState& state) {
  const std::optional<std::string> local_peer_id = args.optional_text("localPeerId");
  LocalKeyPairs keys(state, local_peer_id.has_value());
  auto own = keys.own(local_peer_id);
  if (!own) return own.failure();
  auto text = open_from_peer(*own->secret, own->peer_id, args.text("remoteX25519PublicHex"), args.text("remotePeerId"),
                             args.text("ciphertextHex"));
  if (!text) return text.failure();
  return json(*text);
}

CommandResult encrypt_at_rest(const CommandArgs& args, AppState& state) {
  return with_identity(state, [&](const Identity& self) -> CommandResult {
    auto plaintext = decode_hex(args.text("plaintextHex"), "invalid plaintext hex");
    if (!plaintext) return plaintext.failure();
    ScopedWipe wipe_plaintext(*plaintext);
    Key key = at_rest_key(self.x25519_secret());
    ScopedWipe wipe_key(key);
    return json(to_hex(encrypt_with_key(key, *plaintext)));
  });
}

CommandResult decrypt_at_rest(const CommandArgs& args, AppState& state) {
  return with_identity(state, [&](const Identity& self) -> CommandResult {
    const std::string& stored = args.text("ciphertextHex");
    auto sealed = decode_hex(stored, "invalid ciphertext hex");
    if (!sealed) return sealed.failure();
    Key key = at_rest_key(self.x25519_secret());
    ScopedWipe wipe_key(key);
    auto opened = decrypt_with_key(key, *sealed);
    if (opened) {
      ScopedWipe wipe_opened(*opened);
      return json(to_hex(*opened));
    }
    // A 32-byte value stored before encryption at rest existed: handed back as it is,
    // so the front end can recognise and re-encrypt it.
    if (stored.size() == 64) return json(stored);
    return opened.failure();
  });
}

// A 32-byte message is what a key exchange (an X25519 key) or a rotation notice (a
// verifying key) signs. Signing any 32 bytes a caller supplies, such as a discovery
// server's login challenge, would let that caller obtain a key exchange for a key of
// its choosing in this identity's name; only the identity's own X25519 key is signed.
bool may_sign(const Identity& self, std::span<const std::uint8_t> message) {
  if (message.size() != 32) return true;
  // This form of std::equal reads as many bytes from the public key as the message has, so the
  // length test must stay in front of it.
  return std::equal(message.begin(), message.end(), self.x25519_public().begin());
}

CommandResult sign_key_exchange(const CommandArgs& args, AppState& state) {
  return with_identity(state, [&](const Identity& self) -> CommandResult {
    auto message = decode_hex(args.text("x25519PublicHex"), "invalid x25519 public key hex");
    if (!message) return message.failure();
    if (!may_sign(self, *message)) {
      return fail("refusing to sign: a 32-byte message must be this identity's own X25519 public key");
    }
    return json(to_hex(self.sign(*message)));
  });
}

CommandResult verify_key_exchange(const CommandArgs& args, AppState&) {
  auto public_key = decode_hex(args.text("senderEd25519PubHex"), "invalid ed25519 public key hex");
  if (!public_key) return public_key.failure();
  if (public_key->size() != crypto_sign_PUBLICKEYBYTES) return fail("ed25519 public key must be 32 bytes");
  if (crypto_core_ed25519_is_valid_point(public_key->data()) != 1) {
    return fail("invalid ed25519 public key: not a valid curve point");
  }
  auto message = decode_hex(args.text("x25519PublicHex"), "invalid x25519 public key hex");
  if (!message) return message.failure();
  auto signature = decode_hex(args.text("signatureHex"), "invalid signature hex");
  if (!signature) return signature.failure();
  if (signature->size() != crypto_sign_BYTES) return fail("signature must be 64 bytes");
  const bool valid = crypto_sign_verify_detached(signature->data(), message->data(), message->size(),
                                                 public_key->data()) == 0;
  return json(valid);
}

CommandResult encrypt_group_message(const CommandArgs& args, AppState&) {
  auto key = decode_group_key(args.text("keyHex"));
  if (!key) return key.failure();
  ScopedWipe wipe_key(*key);
  return json(to_hex(encrypt_with_key(*key, as_bytes(args.text("plaintext")))));
}

CommandResult decrypt_group_message(const CommandArgs& args, AppState&) {
  auto text = open_group_message(args.text("keyHex"), args.text("ciphertextHex"));
  if (!text) return text.failure();
  return json(*text);
}

}  // namespace

void register_commands(Registry& registry) {
  registry.add("encrypt_for_peer", encrypt_for_peer);
  registry.add("decrypt_from_peer", decrypt_from_peer);
  registry.add("encrypt_at_rest", encrypt_at_rest);
  registry.add("decrypt_at_rest", decrypt_at_rest);
  registry.add("get_x25519_public_key", [](const CommandArgs&, AppState& state) -> CommandResult {
    return with_identity(state, [](const Identity& self) -> CommandResult { return json(self.x25519_public_hex()); });
  });
  registry.add("sign_key_exchange", sign_key_exchange);
  registry.add("verify_key_exchange", verify_key_exchange);
  registry.add("generate_group_key", [](const CommandArgs&, AppState&) -> CommandResult {
    Key key = random_key();
    ScopedWipe wipe_key(key);
    return json(to_hex(key));
  });
  registry.add("encrypt_group_message", encrypt_group_message);
  registry.add("decrypt_group_message", decrypt_group_message);
  registry.add("decrypt_batch", decrypt_batch);
}

}  // namespace quorvane::crypto
