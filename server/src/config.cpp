/*
 * Turns the command line into a Config, or into one error message that names the flag at fault.
 * parse_flags() walks the arguments once, checking values with the small parsers above it, and
 * stores just the paths of secret files. After the walk it reads those files and then checks flags
 * against each other, in that order, because a secret from a file counts in these checks. A
 * request for help or the version returns before both steps. The first error ends the work and no
 * partly filled Config is returned.
 */
#include "config.hpp"

#include "server_url.hpp"

#include <charconv>
#include <cmath>
#include <fstream>
#include <sstream>

namespace quorvane::discovery {
namespace {

// Accepts a number only if the whole text is one and it lies in min..max, both included. "80x"
// stops before the end, an empty text or a leading space or plus gives an error code, and a value
// too large for T is reported by from_chars instead of wrapping. For an unsigned T, "-1" is
// refused as well.
template <typename T>
std::optional<T> parse_integer(std::string_view text, T min, T max) {
  T value{};
  const auto* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end || value < min || value > max) return std::nullopt;
  return value;
}

// strtod needs a zero-terminated string, hence the copy. An end pointer short of the end means
// trailing text, as in "52.5x". Words such as "inf" and "nan" do parse, and so does an overflow to
// infinity, so the finite check turns them away. Leading spaces are accepted, unlike in
// parse_integer().
std::optional<double> parse_double(std::string_view text) {
  std::string s(text);
  if (s.empty()) return std::nullopt;
  char* end = nullptr;
  const double v = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

// substr cuts the length to what is there, so a text shorter than the prefix compares unequal and
// does not throw.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// A secret kept in a file: its text without the trailing line break.
Result<std::string> read_secret_file(const std::string& flag, const std::string& path) {
  // Binary mode keeps the bytes as they are, so line breaks are dealt with in one place below.
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error{flag + ": cannot read " + path};
  std::stringstream ss;
  ss << in.rdbuf();
  std::string secret = ss.str();
  while (!secret.empty() && (secret.back() == '\n' || secret.back() == '\r')) secret.pop_back();
  // All trailing line breaks were removed, so "abc\r\n\n" gives "abc" and a file of nothing but
  // line breaks counts as empty. Spaces are kept as part of the secret.
  if (secret.empty()) return Error{flag + ": the file is empty"};
  return secret;
}

// Splits host from port and writes to config after all checks have passed, so a refused value
// leaves it unchanged.
Result<bool> parse_listen(std::string_view text, Config& config) {
  std::string_view host, port;
  if (starts_with(text, "[")) {
    // For "[::1]:9090" the bracket closes at index 4 and the colon is at 5, so the host is the 3
    // characters from index 1, "::1", and the port starts at 6. The size check comes before
    // text[close + 1] is read, which covers "[::1]" with nothing after it.
    const auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return Error{"--listen: expected HOST:PORT, e.g. 127.0.0.1:9090 or [::1]:9090"};
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    // First and last colon must be the same one. "::1:9090" has its first at 0 and its last at 3
    // and is refused, as it is unclear where the address ends; IPv6 needs the brackets.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos || text.find(':') != colon) {
      return Error{"--listen: expected HOST:PORT, e.g. 127.0.0.1:9090 or [::1]:9090"};
    }
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  if (host.empty()) return Error{"--listen: the host is empty"};
  // Parsed as unsigned and not as 16 bits wide, so 65536 meets the range check and the later cast
  // loses nothing. An empty port fails here too.
  const auto p = parse_integer<unsigned>(port, 0, 65535);
  if (!p) return Error{"--listen: the port must be a number from 0 to 65535"};
  config.listen_host = std::string(host);
  config.listen_port = static_cast<std::uint16_t>(*p);
  return true;
}

// Splits at the first comma: "52.5,13.4" gives latitude 52.5 and longitude 13.4. The limits
// themselves, such as 90 or -180, are valid.
Result<bool> parse_geo(std::string_view text, Config& config) {
  const auto comma = text.find(',');
  if (comma == std::string_view::npos) return Error{"--geo: expected LAT,LNG in degrees"};
  const auto lat = parse_double(text.substr(0, comma));
  const auto lng = parse_double(text.substr(comma + 1));
  if (!lat || !lng || *lat < -90 || *lat > 90 || *lng < -180 || *lng > 180) {
    return Error{"--geo: expected LAT,LNG with latitude -90..90 and longitude -180..180"};
  }
  config.geo = GeoPoint{*lat, *lng};
  return true;
}

}  // namespace

// The defaults in this text are written by hand and must be changed together with those in Config:
// 1048576 for the send queue, for example, is 1024 * 1024 there.
std::string usage_text() {
  return R"(usage: quorvane-discovery --listen HOST:PORT [options]

The Quorvane discovery server: WebSocket signalling (register, challenge,
peer lists, signal relay, ICE servers, network map) and GET /health.

  --listen HOST:PORT        address to listen on (required); port 0 picks one
  --public-url URL          this server's ws:// or wss:// URL on the network map
                            (default: ws://HOST:PORT of the bound address)
  --geo LAT,LNG             this server's position on the network map
  --ping-interval-ms N      heartbeat ping period (default 30000, below 40000)
  --auth-timeout-ms N       time to answer the challenge (default 10000)
  --map-debounce-ms N       quiet time before a changed network map is sent (default 1000)
  --stun URL                a STUN server handed to clients (repeatable)
  --turn URL                a TURN server handed to clients (repeatable)
  --turn-secret SECRET      coturn static-auth-secret for TURN credentials
  --turn-secret-file PATH   read the TURN secret from a file instead
  --turn-ttl-s N            lifetime of TURN credentials (default 86400)
  --rate-msgs N             messages per second per connection (default 200)
  --rate-burst N            message burst per connection (default 2000)
  --rate-bytes N            bytes per second per connection (default 1048576)
  --rate-byte-burst N       byte burst per connection (default 4194304)
  --send-queue-bytes N      per-connection send queue bound (default 1048576)
  --max-connections N       WebSocket connections accepted at once (default 100000)
  --log-level LEVEL         debug, info, warn, error or off (default info)
  --nats URL                join a cluster of nodes through this NATS server
                            (nats://HOST:PORT); without it the server runs alone
  --nats-token-file PATH    the NATS token, read from a file
  --nats-user NAME          the NATS user (with --nats-password-file)
  --nats-password-file PATH the NATS password, read from a file
  --watch-lists on|off      offer watch lists to clients (default: on with --nats)
  --help, --version
)";
}

// Where a flag with a single value is repeated, the last one wins; --stun and --turn add to their
// lists instead.
Result<Config> parse_flags(const std::vector<std::string>& args) {
  Config config;
  bool have_listen = false;
  // File paths wait here until all arguments are seen, so a file named twice under the same flag
  // is read once, from the last path, and none is read when help is asked for.
  std::optional<std::string> secret_file;
  std::optional<std::string> nats_token_file;
  std::optional<std::string> nats_password_file;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i];
    std::optional<std::string> inline_value;
    if (const auto eq = name.find('='); starts_with(name, "--") && eq != std::string::npos) {
      inline_value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    // These take no value, and the walk goes on, so a bad flag later in the line is still an
    // error.
    if (name == "--help" || name == "-h") {
      config.help = true;
      continue;
    }
    if (name == "--version") {
      config.version = true;
      continue;
    }
    if (!starts_with(name, "--")) return Error{"unexpected argument: " + name};
    std::string value;
    if (inline_value) {
      value = *inline_value;
    } else {
      // The next argument is taken whatever it looks like, which is what lets "--geo -33.9,18.4"
      // work. It also means that a flag at the end of the line without a value is reported as such
      // before its name is looked up.
      if (i + 1 >= args.size()) return Error{name + ": missing value"};
      value = args[++i];
    }
    // Both helpers read this round's name and value by reference, and write to out only when the
    // number is valid.
    auto ms_flag = [&](std::chrono::milliseconds& out, std::int64_t min, std::int64_t max) -> Result<bool> {
      const auto v = parse_integer<std::int64_t>(value, min, max);
      if (!v) return Error{name + ": expected milliseconds from " + std::to_string(min) + " to " + std::to_string(max)};
      out = std::chrono::milliseconds(*v);
      return true;
    };
    auto rate_flag = [&](double& out) -> Result<bool> {
      // The upper limit of 2^40 is below 2^53, so the conversion to double is exact.
      const auto v = parse_integer<std::int64_t>(value, 1, std::int64_t(1) << 40);
      if (!v) return Error{name + ": expected a positive whole number"};
      out = static_cast<double>(*v);
      return true;
    };
    // Starts as success; a branch replaces it just to report an error or to pass on a parser's
    // result.
    Result<bool> r = true;
    if (name == "--listen") {
      r = parse_listen(value, config);
      have_listen = r.ok();
    } else if (name == "--public-url") {
      // The normalized form is stored, not the text as typed.
      auto normal = normalize_server_url(value);
      if (!normal) r = Error{"--public-url: not a valid ws:// or wss:// server URL"};
      else config.public_url = *normal;
    } else if (name == "--geo") {
      r = parse_geo(value, config);
    } else if (name == "--ping-interval-ms") {
      // The client closes the socket after 40 000 ms without a ping.
      r = ms_flag(config.ping_interval, 10, 39999);
    } else if (name == "--auth-timeout-ms") {
      r = ms_flag(config.auth_timeout, 10, 600000);
    } else if (name == "--map-debounce-ms") {
      // Zero is allowed here, whereas the ping interval and the authentication timeout start at 10
      // ms.
      r = ms_flag(config.map_debounce, 0, 600000);
    } else if (name == "--stun") {
      if (!starts_with(value, "stun:") && !starts_with(value, "stuns:")) r = Error{"--stun: expected a stun: or stuns: URL"};
      else config.ice.stun_urls.push_back(value);
    } else if (name == "--turn") {
      if (!starts_with(value, "turn:") && !starts_with(value, "turns:")) r = Error{"--turn: expected a turn: or turns: URL"};
      else config.ice.turn_urls.push_back(value);
    } else if (name == "--turn-secret") {
      if (value.empty()) r = Error{"--turn-secret: the secret is empty"};
      else config.ice.turn_secret = value;
    } else if (name == "--turn-secret-file") {
      secret_file = value;
    } else if (name == "--turn-ttl-s") {
      // 30 * 86400 is the 2592000 named in the message; the two must be kept equal.
      const auto v = parse_integer<std::int64_t>(value, 60, 30LL * 86400);
      if (!v) r = Error{"--turn-ttl-s: expected seconds from 60 to 2592000"};
      else config.ice.turn_ttl = std::chrono::seconds(*v);
    } else if (name == "--rate-msgs") {
      r = rate_flag(config.rate.messages_per_second);
    } else if (name == "--rate-burst") {
      r = rate_flag(config.rate.message_burst);
    } else if (name == "--rate-bytes") {
      r = rate_flag(config.rate.bytes_per_second);
    } else if (name == "--rate-byte-burst") {
      r = rate_flag(config.rate.byte_burst);
    } else if (name == "--send-queue-bytes") {
      // 65536 + 1024 is the 66560 in the message. Values above 2^34 are refused with the same
      // text.
      const auto v = parse_integer<std::size_t>(value, 65536 + 1024, std::size_t(1) << 34);
      if (!v) r = Error{"--send-queue-bytes: expected a number of bytes of at least 66560"};
      else config.send_queue_bytes = *v;
    } else if (name == "--max-connections") {
      const auto v = parse_integer<std::size_t>(value, 1, 10000000);
      if (!v) r = Error{"--max-connections: expected a number from 1 to 10000000"};
      else config.max_connections = *v;
    } else if (name == "--log-level") {
      const auto level = parse_log_level(value);
      if (!level) r = Error{"--log-level: expected debug, info, warn, error or off"};
      else config.log_level = *level;
    } else if (name == "--nats") {
      if (!starts_with(value, "nats://") || value.size() <= 7) r = Error{"--nats: expected a nats://HOST:PORT URL"};
      else if (value.find('@') != std::string::npos) r = Error{"--nats: give credentials in files, not in the URL"};
      else config.nats_url = value;
    } else if (name == "--watch-lists") {
      // When the flag is absent the optional stays empty, and offers_watch_lists() then follows
      // whether --nats was given. An explicit "off" therefore differs from leaving the flag out.
      if (value == "on") config.watch_lists = true;
      else if (value == "off") config.watch_lists = false;
      else r = Error{"--watch-lists: expected on or off"};
    } else if (name == "--nats-token-file") {
      nats_token_file = value;
    } else if (name == "--nats-user") {
      if (value.empty()) r = Error{"--nats-user: the name is empty"};
      else config.nats_user = value;
    } else if (name == "--nats-password-file") {
      nats_password_file = value;
    } else {
      r = Error{"unknown flag: " + name};
    }
    if (!r.ok()) return Error{r.error()};
  }
  // Has to come before the checks below, or "--help" alone would fail for want of --listen.
  if (config.help || config.version) return config;
  if (!have_listen) return Error{"--listen HOST:PORT is required"};
  if (secret_file) {
    auto secret = read_secret_file("--turn-secret-file", *secret_file);
    if (!secret.ok()) return Error{secret.error()};
    // The file replaces a secret given with --turn-secret, whichever of the two flags came first.
    config.ice.turn_secret = secret.value();
  }
  if (nats_token_file) {
    auto token = read_secret_file("--nats-token-file", *nats_token_file);
    if (!token.ok()) return Error{token.error()};
    config.nats_token = token.value();
  }
  if (nats_password_file) {
    auto password = read_secret_file("--nats-password-file", *nats_password_file);
    if (!password.ok()) return Error{password.error()};
    config.nats_password = password.value();
  }
  if (config.nats_url) {
    // Nodes trust what arrives over NATS, so the NATS server must know who publishes.
    const bool user = !config.nats_user.empty() && !config.nats_password.empty();
    // Exactly one way to log in must be complete. With neither, true == true is an error; with
    // both, false == false is one too; a token alone or a user with a password makes the sides
    // differ and passes. A user name without a password does not count as a login.
    if (config.nats_token.empty() == !user) {
      return Error{"--nats needs either --nats-token-file or --nats-user with --nats-password-file"};
    }
  } else if (!config.nats_token.empty() || !config.nats_user.empty() || !config.nats_password.empty()) {
    // Credentials without a URL suggest a forgotten --nats; without this error the server would
    // start alone and not join its cluster.
    return Error{"NATS credentials need --nats"};
  }
  // Checked after the secret file was read, so either source satisfies it. A secret without any
  // --turn is accepted.
  if (!config.ice.turn_urls.empty() && config.ice.turn_secret.empty()) {
    return Error{"--turn needs --turn-secret or --turn-secret-file"};
  }
  return config;
}

}  // namespace quorvane::discovery
