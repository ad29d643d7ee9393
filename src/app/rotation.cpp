#include "app/rotation.hpp"

#include <filesystem>
#include <optional>
#include <vector>

#include "app/application.hpp"
#include "app/former_identities.hpp"
#include "app/reencrypt.hpp"
#include "db/transaction.hpp"
#include "base/log.hpp"
#include "base/hex.hpp"
#include "base/file_io.hpp"
#include "crypto/peer_keys.hpp"
#include "identity/files.hpp"

namespace quorvane::identity {

namespace {

namespace fs = std::filesystem;

Status prove_current_password(const Identity& current, std::string_view password) {
  if (auto stored = load_username()) {
    auto derived = derive_identity(*stored, password);
    if (!derived) return derived.failure();
    if (derived->peer_id() != current.peer_id()) return fail("Wrong password");
    return Status::success();
  }
  if (encrypted_identity_exists()) {
    auto loaded = load_identity_encrypted(password);
    if (!loaded) return loaded.failure();
    return Status::success();
  }
  return fail("No identity to rotate");
}

// The username and verifier files as they were before rotation, so a rotation that
// fails after writing them can put them back and leave the old identity intact.
class BindingSnapshot {
 public:
  BindingSnapshot() {
    for (const char* name : {kUsernameFile, kVerifierFile}) {
      auto content = read_whole_file(data_dir() / name);
      files_.push_back({name, content ? std::optional(std::move(*content)) : std::nullopt});
    }
  }
  void restore() const {
    for (const auto& [name, content] : files_) {
      const fs::path path = data_dir() / name;
      if (content) {
        (void)write_file_atomically(path, *content, name == std::string_view(kVerifierFile) ? kOwnerOnly
                                                                                            : kDefaultFileMode);
      } else {
        std::error_code ignored;
        fs::remove(path, ignored);
      }
    }
  }

 private:
  struct SavedFile {
    const char* name;
    std::optional<std::vector<std::uint8_t>> content;
  };
  std::vector<SavedFile> files_;
};

// Re-encrypts the database, keeps the old key pair for what was sealed with it, and
// writes the new binding as one step: the transaction commits only once the files are
// written, and a failure anywhere rolls the database back and restores the files.
Status switch_stored_data(sqlite3* conn, const Identity& from, const Identity& to, std::string_view new_username) {
  db::Transaction transaction(conn);
  if (conn != nullptr) {
    if (Status s = transaction.begin(db::Transaction::Mode::Immediate); !s) return s.failure("begin transaction failed: ");
    auto moved = reencrypt_stored_secrets(conn, from, to);
    if (!moved) return moved.failure();
    log_out("[identity] rotation re-encrypted " + std::to_string(moved->contacts) + " contacts and " +
            std::to_string(moved->group_keys) + " group keys");
    if (Status s = keep_former_identity(conn, from, to); !s) return s;
  }
  const BindingSnapshot before;
  if (Status s = save_username_and_verifier(new_username, to); !s) {
    before.restore();
    return s;
  }
  if (conn != nullptr) {
    if (Status s = transaction.commit(); !s) {
      before.restore();
      return s.failure("commit failed: ");
    }
  }
  return Status::success();
}

json rotation_notice(const Identity& from, const Identity& to, const Signature& signature) {
  json notice = json::object();
  notice["old_public_key"] = from.peer_id();
  notice["new_public_key"] = to.peer_id();
  notice["signature"] = to_hex(signature);
  return notice;
}

}  // namespace

CommandResult rotate_identity(const CommandArgs& args, AppState& state) {
  // The database lock comes first, as in every command that needs both.
  std::optional<Result<DbState::Lock>> database;
  if (state.db) {
    database.emplace(state.db->lock());
    if (!*database) return database->failure("database lock failed: ");
  }
  sqlite3* conn = database ? (*database).value()->connection() : nullptr;

  auto held = state.identity->lock();
  if (!held) return held.failure();
  std::optional<Identity>& unlocked = **held;
  if (!unlocked) return fail("Not unlocked");
  const Identity& current = *unlocked;

  if (Status s = prove_current_password(current, args.text("currentPassword")); !s) return s.failure();
  auto next = derive_identity(args.text("newUsername"), args.text("newPassword"));
  if (!next) return next.failure();
  const Signature signature = current.sign(next->verifying_key());

  if (Status s = switch_stored_data(conn, current, *next, args.text("newUsername")); !s) return s.failure();
  remove_encrypted_identity();
  json notice = rotation_notice(current, *next, signature);
  unlocked = std::move(*next);
  crypto::forget_peer_keys();  // keys shared with peers belonged to the old identity
  return notice;
}

}  // namespace quorvane::identity
