// Structured log lines: one JSON object per line on standard error,
// {"ts":..., "level":..., "event":..., ...fields}. Never log message content:
// peers are named by the first 8 characters of their id (short_peer).
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace quorvane::discovery {

enum class LogLevel { debug = 0, info = 1, warn = 2, error = 3, off = 4 };

std::optional<LogLevel> parse_log_level(std::string_view text);
void set_log_level(LogLevel level);
bool log_enabled(LogLevel level);
void log_event(LogLevel level, std::string_view event, nlohmann::ordered_json fields = nlohmann::ordered_json::object());

// "abcdef12..." for a peer id; never the whole id.
std::string short_peer(std::string_view peer_hex);

}  // namespace quorvane::discovery
