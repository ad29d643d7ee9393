// Command-line configuration of quorvane-discovery.
#pragma once

#include "ice.hpp"
#include "log.hpp"
#include "rate_limiter.hpp"
#include "result.hpp"
#include "types.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::discovery {

struct Config {
  std::string listen_host;          // from --listen HOST:PORT (IPv6 in brackets)
  std::uint16_t listen_port = 0;    // 0: an ephemeral port
  std::optional<std::string> public_url;  // normal form; when absent, derived from the bound address
  std::optional<GeoPoint> geo;      // this server's position on the network map
  std::chrono::milliseconds ping_interval{30000};
  std::chrono::milliseconds auth_timeout{10000};
  std::chrono::milliseconds map_debounce{1000};
  IceConfig ice;
  RateLimits rate;
  std::size_t send_queue_bytes = 1024 * 1024;
  std::size_t max_connections = 100000;
  LogLevel log_level = LogLevel::info;
  // Clustering: a NATS server URL and its credentials (a token, or a user and password).
  std::optional<std::string> nats_url;
  std::string nats_token;
  std::string nats_user;
  std::string nats_password;
  // Watch lists (the `features` message and interest-based presence): on in a
  // cluster, off for a lone server unless asked for.
  std::optional<bool> watch_lists;
  bool offers_watch_lists() const { return watch_lists.value_or(nats_url.has_value()); }
  bool help = false;
  bool version = false;
};

// Parses the arguments after the program name. `--name value` and `--name=value`
// are both accepted; errors name the flag.
Result<Config> parse_flags(const std::vector<std::string>& args);

std::string usage_text();

}  // namespace quorvane::discovery
