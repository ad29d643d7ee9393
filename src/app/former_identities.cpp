/*
 * Keeps the X25519 secrets of replaced identities in one app setting and finds one again by its
 * peer id. Each call reads the whole list from the database; rotation changes it in memory and
 * writes it back whole, and nothing is cached between calls. The sealing key comes from the
 * identity in use, so rotation has to open each secret with the outgoing identity's key and seal
 * it with the incoming one's, while both are at hand. A lookup then works only under the identity
 * that sealed the list last.
 */
#include "app/former_identities.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/hex.hpp"
#include "base/log.hpp"
#include "crypto/sealing.hpp"
#include "db/sealed_records.hpp"

namespace quorvane::identity {
namespace {

using crypto::Key;
using crypto::ScopedWipe;

struct FormerEntry {
  std::string peer_id;
  std::string x25519_public;
  std::string sealed_secret;  // hexadecimal box
};

// The key the former secrets are sealed under for one identity.
Key former_secret_key(const Identity& holder) {
  Key at_rest = crypto::at_rest_key(holder.x25519_secret());
  // Wipes the intermediate key on leaving the function. The label below is part of the derivation:
  // with another one, secrets already stored would no longer open.
  ScopedWipe wipe_at_rest(at_rest);
  return crypto::hkdf_sha256_key(at_rest, "quorvane-former-identity-v1");
}

// Returns a pointer into `entry` itself, without a copy, so it is valid only while the entry
// lives. Null means the key is absent or its value is not a text.
const std::string* text_field(const nlohmann::json& entry, const char* key) {
  auto it = entry.find(key);
  return it != entry.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// The kept entries; a value that is not a list of entries counts as none kept, and an
// entry without its three texts is passed over.
Result<std::vector<FormerEntry>> read_entries(sqlite3* conn) {
  auto stored = db::read_app_setting(conn, kFormerIdentitiesSetting);
  if (!stored) return stored.failure("read former identities failed: ");
  std::vector<FormerEntry> entries;
  if (!stored.value()) return entries;
  // With exceptions switched off, malformed JSON gives a discarded value, which is not an array
  // and so takes the same path as well-formed JSON of another kind.
  const auto list = nlohmann::json::parse(*stored.value(), nullptr, false);
  if (!list.is_array()) {
    log_err("[identity] the list of former identities is unreadable; starting a new one");
    return entries;
  }
  for (const auto& entry : list) {
    const std::string* peer_id = entry.is_object() ? text_field(entry, "peerId") : nullptr;
    const std::string* x25519_public = entry.is_object() ? text_field(entry, "x25519Public") : nullptr;
    const std::string* sealed = entry.is_object() ? text_field(entry, "sealedSecret") : nullptr;
    if (peer_id == nullptr || x25519_public == nullptr || sealed == nullptr) continue;
    // Ids are lowered here because callers compare them with plain `==`; the lookup lowers its
    // argument to match.
    entries.push_back({lower_case(*peer_id), lower_case(*x25519_public), *sealed});
  }
  return entries;
}

Status write_entries(sqlite3* conn, const std::vector<FormerEntry>& entries) {
  nlohmann::json list = nlohmann::json::array();
  for (const FormerEntry& entry : entries) {
    list.push_back({{"peerId", entry.peer_id}, {"x25519Public", entry.x25519_public}, {"sealedSecret", entry.sealed_secret}});
  }
  if (Status s = db::write_app_setting(conn, kFormerIdentitiesSetting, list.dump()); !s) {
    return s.failure("write former identities failed: ");
  }
  return Status::success();
}

// The secret of an entry, opened with `key`.
Result<Key> open_secret(const Key& key, const FormerEntry& entry) {
  auto sealed = from_hex(entry.sealed_secret);
  if (!sealed) return sealed.failure();
  auto opened = crypto::decrypt_with_key(key, *sealed);
  if (!opened) return opened.failure();
  ScopedWipe wipe_opened(*opened);
  // Checked before the copy, which would otherwise write past the end of `secret` or leave part of
  // it zero.
  if (opened->size() != Key{}.size()) return fail("not a 32-byte secret");
  Key secret{};
  std::copy(opened->begin(), opened->end(), secret.begin());
  return secret;
}

std::string seal_secret(const Key& key, const Bytes32& secret) { return to_hex(crypto::encrypt_with_key(key, secret)); }

}  // namespace

Status keep_former_identity(sqlite3* conn, const Identity& from, const Identity& to) {
  auto entries = read_entries(conn);
  if (!entries) return entries.failure();
  Key old_key = former_secret_key(from);
  Key new_key = former_secret_key(to);
  ScopedWipe wipe_old(old_key);
  ScopedWipe wipe_new(new_key);

  const std::string from_id = from.peer_id();
  const std::string to_id = to.peer_id();
  std::vector<FormerEntry> kept;
  for (FormerEntry& entry : *entries) {
    // `from` is skipped too because it is added again at the end, so no id is listed twice. With A
    // and B kept, rotating from C back to A leaves B, C.
    if (entry.peer_id == from_id || entry.peer_id == to_id) continue;
    if (auto secret = open_secret(old_key, entry)) {
      ScopedWipe wipe_secret(*secret);
      entry.sealed_secret = seal_secret(new_key, *secret);
    }
    kept.push_back(std::move(entry));
  }
  kept.push_back({from_id, from.x25519_public_hex(), seal_secret(new_key, from.x25519_secret())});
  return write_entries(conn, kept);
}

Result<Key> former_x25519_secret(sqlite3* conn, const Identity& current, std::string_view peer_id) {
  auto entries = read_entries(conn);
  if (!entries) return entries.failure();
  const std::string wanted = lower_case(peer_id);
  auto found = std::find_if(entries->begin(), entries->end(), [&](const FormerEntry& e) { return e.peer_id == wanted; });
  // Quotes the id as the caller wrote it, not the lowered form used for the search.
  if (found == entries->end()) return fail("unknown local peer id: " + std::string(peer_id));
  Key key = former_secret_key(current);
  ScopedWipe wipe_key(key);
  auto secret = open_secret(key, *found);
  if (!secret) return secret.failure("former identity unreadable: ");
  return secret;
}

}  // namespace quorvane::identity
