#include "app/decrypt_batch.hpp"

#include <optional>

#include "app/sealed_opening.hpp"
#include "command/json_writer.hpp"
#include "identity/identity.hpp"

namespace quorvane::crypto {
namespace {

// The text under `key` when the entry has one.
const std::string* string_field(const json& entry, std::string_view key) {
  auto it = entry.find(key);
  return it != entry.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// A direct message when the entry carries all three of its fields (even if it carries a
// group key as well), else a group message when it carries both of those.
DecryptRequest read_request(const json& entry) {
  if (!entry.is_object()) return std::monostate{};
  const std::string* ciphertext = string_field(entry, "ciphertextHex");
  if (ciphertext == nullptr) return std::monostate{};
  const std::string* remote_key = string_field(entry, "remoteX25519PublicHex");
  const std::string* remote_peer = string_field(entry, "remotePeerId");
  if (remote_key != nullptr && remote_peer != nullptr) return DirectOpenRequest{*remote_key, *remote_peer, *ciphertext};
  if (const std::string* key = string_field(entry, "keyHex")) return GroupOpenRequest{*key, *ciphertext};
  return std::monostate{};
}

// The unlocked identity for the direct messages of one batch, held for the whole call as
// decrypt_from_peer holds it; `unavailable` is what each direct message answers otherwise.
class HeldIdentity {
 public:
  explicit HeldIdentity(IdentityState& state) : lock_(state.lock()) {
    if (!lock_) {
      unavailable_ = lock_.error();
    } else if (const auto& unlocked = **lock_) {
      self_ = &*unlocked;
      peer_id_ = self_->peer_id();
    } else {
      unavailable_ = "No identity loaded";
    }
  }
  Result<std::string> open(const DirectOpenRequest& request) const {
    if (self_ == nullptr) return fail(unavailable_);
    return open_from_peer(self_->x25519_secret(), peer_id_, request.remote_x25519_public_hex, request.remote_peer_id,
                          request.ciphertext_hex);
  }

 private:
  Result<IdentityState::Lock> lock_;
  const identity::Identity* self_ = nullptr;
  std::string unavailable_;
  std::string peer_id_;
};

Result<std::string> open_request(const DecryptRequest& request, const HeldIdentity& identity) {
  if (const auto* direct = std::get_if<DirectOpenRequest>(&request)) return identity.open(*direct);
  if (const auto* group = std::get_if<GroupOpenRequest>(&request)) {
    return open_group_message(group->key_hex, group->ciphertext_hex);
  }
  return fail(std::string(kNeitherRequestForm));
}

}  // namespace

Result<std::any> read_decrypt_requests(const json& value) {
  DecryptRequests requests;
  if (!value.is_array()) {
    requests.refusal = kRequestsNotAnArray;
  } else if (value.size() > kMaxDecryptRequests) {
    requests.refusal = kTooManyRequests;
  } else {
    requests.entries.reserve(value.size());
    for (const json& entry : value) requests.entries.push_back(read_request(entry));
  }
  return std::any(std::move(requests));
}

HandlerResult decrypt_batch(const CommandArgs& args, AppState& state) {
  const auto& requests = args.record<DecryptRequests>("requests");
  if (!requests.refusal.empty()) return fail(std::string(requests.refusal));
  const HeldIdentity identity(*state.identity);
  JsonWriter out;
  out.begin_array();
  for (const DecryptRequest& request : requests.entries) {
    auto opened = open_request(request, identity);
    out.begin_object();
    out.key(opened ? "plaintext" : "error");
    out.text(opened ? opened.value() : opened.error());
    out.end_object();
  }
  out.end_array();
  return out.answer();
}

}  // namespace quorvane::crypto
