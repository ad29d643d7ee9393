#include "app/decrypt_batch.hpp"

#include <algorithm>

#include "app/local_key_pairs.hpp"
#include "app/sealed_opening.hpp"
#include "command/json_writer.hpp"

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
  if (remote_key != nullptr && remote_peer != nullptr) {
    DirectOpenRequest direct{*remote_key, *remote_peer, *ciphertext, std::nullopt};
    if (auto local = entry.find("localPeerId"); local != entry.end() && !local->is_null()) {
      if (local->is_string()) {
        direct.local_peer_id = local->get<std::string>();
      } else {
        direct.local_peer_id_not_text = true;
      }
    }
    return direct;
  }
  if (const std::string* key = string_field(entry, "keyHex")) return GroupOpenRequest{*key, *ciphertext};
  return std::monostate{};
}

bool names_a_local_peer_id(const std::vector<DecryptRequest>& requests) {
  return std::any_of(requests.begin(), requests.end(), [](const DecryptRequest& request) {
    const auto* direct = std::get_if<DirectOpenRequest>(&request);
    return direct != nullptr && direct->local_peer_id.has_value();
  });
}

Result<std::string> open_request(const DecryptRequest& request, LocalKeyPairs& keys) {
  if (const auto* direct = std::get_if<DirectOpenRequest>(&request)) {
    if (direct->local_peer_id_not_text) return fail(std::string(kLocalPeerIdNotText));
    auto own = keys.own(direct->local_peer_id);
    if (!own) return own.failure();
    return open_from_peer(*own->secret, own->peer_id, direct->remote_x25519_public_hex, direct->remote_peer_id,
                          direct->ciphertext_hex);
  }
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
  // The identity is held for the whole call, as decrypt_from_peer holds it; the database
  // only when a request names a former id of ours.
  LocalKeyPairs keys(state, names_a_local_peer_id(requests.entries));
  JsonWriter out;
  out.begin_array();
  for (const DecryptRequest& request : requests.entries) {
    auto opened = open_request(request, keys);
    out.begin_object();
    out.key(opened ? "plaintext" : "error");
    out.text(opened ? opened.value() : opened.error());
    out.end_object();
  }
  out.end_array();
  return out.answer();
}

}  // namespace quorvane::crypto
