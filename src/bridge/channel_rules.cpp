#include "channel_rules.hpp"

#include <sodium.h>

#include <string>

#include "base/json_depth.hpp"

namespace quorvane::bridge {

using nlohmann::json;

std::string random_token() {
  unsigned char bytes[32];
  randombytes_buf(bytes, sizeof bytes);
  char hex[sizeof bytes * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
  return hex;
}

bool token_matches(std::string_view expected, std::string_view offered) {
  // The length of the token is public (always 64); only its bytes need constant time.
  if (expected.empty() || expected.size() != offered.size()) return false;
  return sodium_memcmp(expected.data(), offered.data(), expected.size()) == 0;
}

std::optional<std::string> channel_token(std::string_view target) {
  const size_t question = target.find('?');
  if (target.substr(0, question) != "/channel" || question == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(question + 1);
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    if (pair.starts_with("token=")) return std::string(pair.substr(6));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

bool origin_allowed(std::string_view origin, uint16_t port) {
  const std::string suffix = ":" + std::to_string(port);
  return origin == "http://127.0.0.1" + suffix || origin == "http://localhost" + suffix;
}

std::string answer_frame(std::string_view frame, const CommandCall& call) {
  // Refused before the parser sees it: its id is not read either.
  if (json_nesting_exceeds(frame)) return "{\"id\":null,\"err\":" + json(kJsonTooDeepError).dump() + "}";
  const json request = json::parse(frame.begin(), frame.end(), nullptr, false);
  json id = nullptr;
  if (request.is_object() && request.contains("id")) id = request["id"];
  const std::string id_text = id.dump();

  std::string outcome;
  if (request.is_discarded() || !request.is_object()) {
    outcome = json{{"err", "invalid frame: not a JSON object"}}.dump();
  } else if (!request.contains("cmd") || !request["cmd"].is_string()) {
    outcome = json{{"err", "invalid frame: missing command name"}}.dump();
  } else {
    const json args = request.contains("args") && !request["args"].is_null() ? request["args"] : json::object();
    outcome = call(request["cmd"].get_ref<const std::string&>(), args);
  }
  // outcome is {"ok":...} or {"err":...}: the id goes in front of its single member, in
  // place, so a long answer is not copied again.
  outcome.replace(0, 1, "{\"id\":" + id_text + ",");
  return outcome;
}

}  // namespace quorvane::bridge
