// decrypt_batch: opens many sealed bodies in one call, each exactly as decrypt_from_peer
// (a direct message, with its optional localPeerId) or decrypt_group_message (a group
// message) would, and answers one outcome per request in order; one failure never stops
// the others.
#pragma once

#include <any>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "command/registry.hpp"

namespace quorvane::crypto {

inline constexpr std::size_t kMaxDecryptRequests = 5000;
inline constexpr std::string_view kRequestsNotAnArray = "invalid requests: expected an array";
inline constexpr std::string_view kTooManyRequests = "invalid requests: at most 5000 per call";
inline constexpr std::string_view kNeitherRequestForm =
    "invalid request: expected remoteX25519PublicHex, remotePeerId and ciphertextHex, or keyHex and ciphertextHex";
inline constexpr std::string_view kLocalPeerIdNotText = "invalid request: localPeerId must be a text";

struct DirectOpenRequest {
  std::string remote_x25519_public_hex;
  std::string remote_peer_id;
  std::string ciphertext_hex;
  // Our own id the text was sealed under, when it is a former one; absent or null: ours now.
  std::optional<std::string> local_peer_id;
  bool local_peer_id_not_text = false;
};
struct GroupOpenRequest {
  std::string key_hex;
  std::string ciphertext_hex;
};
// std::monostate: an entry of neither form.
using DecryptRequest = std::variant<std::monostate, DirectOpenRequest, GroupOpenRequest>;

struct DecryptRequests {
  // Set when `requests` cannot be opened at all (not an array, too many): the
  // command's error text. The entries are then not read.
  std::string_view refusal;
  std::vector<DecryptRequest> entries;
};

// The record reader of `requests`. It accepts any JSON value, so that the command, not
// the argument reader, answers with the refusal texts above.
Result<std::any> read_decrypt_requests(const json& value);

HandlerResult decrypt_batch(const CommandArgs& args, AppState& state);

}  // namespace quorvane::crypto
