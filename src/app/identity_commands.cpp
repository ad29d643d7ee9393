// The identity lifecycle: set-up, unlock, migration of legacy seed files, rotation,
// reset, and what the front end asks to know where it stands.
#include "app/commands.hpp"

#include <optional>
#include <string>

#include "command/registry.hpp"
#include "base/hex.hpp"
#include "crypto/peer_keys.hpp"
#include "identity/files.hpp"
#include "app/rotation.hpp"

namespace quorvane::identity {

namespace {

// Replaces the unlocked identity; the old one's secrets are wiped by its move-assignment.
Status install(AppState& state, Identity identity) {
  // The lock is held to the end, so no command can see the new identity while keys shared under
  // the old one are still remembered.
  auto held = state.identity->lock();
  if (!held) return held.failure();
  **held = std::move(identity);
  crypto::forget_peer_keys();  // keys shared with peers belonged to the replaced identity
  return Status::success();
}

// A command with nothing to report answers JSON null; a failure passes through with its text.
CommandResult nothing_or(const Status& status) {
  if (!status) return status.failure();
  return json(nullptr);
}

CommandResult setup_identity(const CommandArgs& args, AppState& state) {
  // A blank name would be stored, then read back as no identity at the next start.
  if (args.text("username").find_first_not_of(kBlankCharacters) == std::string::npos) {
    return fail("Username cannot be empty");
  }
  auto identity = derive_identity(args.text("username"), args.text("password"));
  if (!identity) return identity.failure();
  // The files are written before the identity is installed, so when a write fails the identity in
  // memory stays what it was.
  if (Status s = save_username_and_verifier(args.text("username"), *identity); !s) return s.failure();
  if (Status s = save_display_name(args.text("displayName")); !s) return s.failure();
  return nothing_or(install(state, std::move(*identity)));
}

CommandResult unlock_with_stored_username(const std::string& stored, const CommandArgs& args, AppState& state) {
  // A username in the call takes precedence over the stored one; null or none falls back to it. A
  // wrong name derives another identity and so ends in "Wrong password" as well.
  const std::string username = args.optional_text("username").value_or(stored);
  auto identity = derive_identity(username, args.text("password"));
  if (!identity) return identity.failure();
  // Three outcomes: a failure when the verifier cannot be read, false for other credentials, true
  // for a match. A missing verifier file is thus reported as a file error and not as a wrong
  // password.
  auto matches = verify_identity(*identity);
  if (!matches) return matches.failure();
  if (!*matches) return fail("Wrong password");
  return nothing_or(install(state, std::move(*identity)));
}

// A username given with a legacy seed converts the installation to the derived form,
// when those credentials really give the same identity.
Status convert_if_credentials_match(const std::optional<std::string>& username, std::string_view password,
                                    const Identity& loaded) {
  if (!username) return Status::success();
  auto derived = derive_identity(*username, password);
  if (!derived) return derived.failure();
  // Credentials that give another identity are no error: the seed file stays and the unlock goes
  // on with the loaded identity.
  if (derived->peer_id() != loaded.peer_id()) return Status::success();
  // The new binding is saved before the seed file is removed. In the other order, a failed save
  // would leave neither way to unlock.
  if (Status s = save_username_and_verifier(*username, loaded); !s) return s;
  remove_encrypted_identity();
  return Status::success();
}

CommandResult unlock_identity(const CommandArgs& args, AppState& state) {
  // A stored username decides the path, even when an encrypted seed file exists too. A username
  // file with nothing but blanks counts as none and leads on to the seed file.
  if (auto stored = load_username()) return unlock_with_stored_username(*stored, args, state);
  if (!encrypted_identity_exists()) return fail("No identity found");
  auto loaded = load_identity_encrypted(args.text("password"));
  if (!loaded) return loaded.failure();
  if (Status s = convert_if_credentials_match(args.optional_text("username"), args.text("password"), *loaded); !s) {
    return s.failure();
  }
  return nothing_or(install(state, std::move(*loaded)));
}

CommandResult migrate_identity(const CommandArgs& args, AppState& state) {
  auto migrated = migrate_plaintext_identity(args.text("password"));
  if (!migrated) return migrated.failure();
  // Conversion reads the identity and must come before the move into install. With a matching
  // username, the encrypted seed file goes away again and the username with its verifier remains;
  // otherwise the encrypted file is what later unlocks use.
  if (Status s = convert_if_credentials_match(args.optional_text("username"), args.text("password"), *migrated); !s) {
    return s.failure();
  }
  return nothing_or(install(state, std::move(*migrated)));
}

CommandResult reset_identity(const CommandArgs&, AppState& state) {
  clear_all_identity_files();
  auto held = state.identity->lock();
  if (!held) return held.failure();
  (**held).reset();  // wipes the secrets
  // Still under the identity lock, as in install, so keys shared with peers do not outlive the
  // identity they came from.
  crypto::forget_peer_keys();
  return json(nullptr);
}

CommandResult get_identity_info(const CommandArgs&, AppState& state) {
  auto held = state.identity->lock();
  if (!held) return held.failure();
  const std::optional<Identity>& unlocked = **held;
  if (!unlocked) return fail("No identity loaded");
  json info = json::object();
  info["public_key"] = unlocked->peer_id();
  info["fingerprint"] = unlocked->fingerprint();
  // Read from its file on each call, so a changed name shows up without unlocking again; null when
  // there is none.
  const auto display_name = load_display_name();
  info["display_name"] = display_name ? json(*display_name) : json(nullptr);
  return info;
}

}  // namespace

void register_commands(Registry& registry) {
  registry.add("has_identity", [](const CommandArgs&, AppState&) -> CommandResult {
    return json(load_username().has_value() || encrypted_identity_exists() || plaintext_identity_exists());
  });
  registry.add("has_stored_username",
               [](const CommandArgs&, AppState&) -> CommandResult { return json(load_username().has_value()); });
  registry.add("needs_migration", [](const CommandArgs&, AppState&) -> CommandResult {
    // True when the plain seed file is the sole trace of an identity. An encrypted file or a
    // stored username wins, because unlock_identity can already work with those.
    return json(plaintext_identity_exists() && !encrypted_identity_exists() && !load_username().has_value());
  });
  registry.add("is_unlocked", [](const CommandArgs&, AppState& state) -> CommandResult {
    auto held = state.identity->lock();
    if (!held) return held.failure();
    // Asks whether the optional holds an identity; a poisoned lock is an error and not "locked".
    return json((**held).has_value());
  });
  registry.add("setup_identity", setup_identity);
  registry.add("unlock_identity", unlock_identity);
  registry.add("migrate_identity", migrate_identity);
  registry.add("rotate_identity", rotate_identity);
  registry.add("reset_identity", reset_identity);
  registry.add("get_identity_info", get_identity_info);
  // Writes a file and touches no secret, so it works while locked.
  registry.add("update_display_name", [](const CommandArgs& args, AppState&) -> CommandResult {
    return nothing_or(save_display_name(args.text("displayName")));
  });
}

}  // namespace quorvane::identity
