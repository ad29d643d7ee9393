// The rules of the browser-mode command channel that do not depend on sockets: the
// access token, the allowed origins and the frame format.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quorvane::bridge {

// Runs one command and answers with the registry's text, {"ok": VALUE} or {"err": "TEXT"}.
using CommandCall = std::function<std::string(std::string_view name, const nlohmann::json& args)>;

// 32 random bytes as lower-case hex.
std::string random_token();

// Compares in time independent of where the texts differ.
bool token_matches(std::string_view expected, std::string_view offered);

// The token of a channel request target "/channel?token=T", none for any other path.
std::optional<std::string> channel_token(std::string_view target);

// Only the bridge's own page may open the channel: http://127.0.0.1:PORT or
// http://localhost:PORT exactly. A missing Origin is refused too.
bool origin_allowed(std::string_view origin, uint16_t port);

// Answers one frame {"id": N, "cmd": NAME, "args": {...}} with {"id": N, "ok": VALUE} or
// {"id": N, "err": "TEXT"}, splicing the registry's answer text. A frame that cannot be
// read is answered with an error carrying the id when there is one (else null).
std::string answer_frame(std::string_view frame, const CommandCall& call);

}  // namespace quorvane::bridge
