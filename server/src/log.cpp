/*
 * Writes structured events as single JSON lines on standard error, filtered by a threshold that
 * the whole process shares. log_event asks log_enabled first, so a refused event costs no
 * formatting, then puts the time, level and event name ahead of the caller's fields. The threshold
 * is atomic, which lets one thread set it while others log.
 */
#include "log.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>

namespace quorvane::discovery {
namespace {

std::atomic<int> g_level{static_cast<int>(LogLevel::info)};

const char* level_name(LogLevel level) {
  switch (level) {
    case LogLevel::debug: return "debug";
    case LogLevel::info: return "info";
    case LogLevel::warn: return "warn";
    case LogLevel::error: return "error";
    case LogLevel::off: return "off";
  }
  return "info";
}

std::string timestamp() {
  using namespace std::chrono;
  const auto now = system_clock::now();
  // The remainder keeps just the part below a second: 1700000000123 ms gives 123, printed as .123.
  const auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  const std::time_t t = system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
  return buf;
}

}  // namespace

std::optional<LogLevel> parse_log_level(std::string_view text) {
  if (text == "debug") return LogLevel::debug;
  if (text == "info") return LogLevel::info;
  if (text == "warn") return LogLevel::warn;
  if (text == "error") return LogLevel::error;
  if (text == "off") return LogLevel::off;
  return std::nullopt;
}

void set_log_level(LogLevel level) { g_level.store(static_cast<int>(level)); }

bool log_enabled(LogLevel level) {
  return level != LogLevel::off && static_cast<int>(level) >= g_level.load(std::memory_order_relaxed);
}

void log_event(LogLevel level, std::string_view event, nlohmann::ordered_json fields) {
  if (!log_enabled(level)) return;
  nlohmann::ordered_json line = nlohmann::ordered_json::object();
  line["ts"] = timestamp();
  line["level"] = level_name(level);
  line["event"] = std::string(event);
  // Fields that are not an object are left out. A field called ts, level or event replaces the
  // value set above.
  if (fields.is_object()) {
    for (auto& [k, v] : fields.items()) line[k] = std::move(v);
  }
  // The replace handler swaps invalid UTF-8 for a substitute character; the default one would
  // throw.
  const std::string text =
      line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

std::string short_peer(std::string_view peer_hex) {
  return std::string(peer_hex.substr(0, 8)) + "...";
}

}  // namespace quorvane::discovery
