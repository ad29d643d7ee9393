/*
 * Reduces a ws or wss URL to scheme, host and non-default port. normalize_server_url strips the
 * scheme and whitespace, cuts out the authority, splits off the port and passes the host to
 * parse_host. That sends bracketed text to parse_ipv6 and names ending in a number to parse_ipv4;
 * other names are kept in lower case. A nullopt from any of these steps refuses the whole URL.
 */
#include "server_url.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstdio>
#include <vector>

namespace quorvane::discovery {
namespace {

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The caller must have checked the character with is_hex_digit; anything else yields a meaningless
// number.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// WHATWG "forbidden domain code point" (after percent-decoding).
bool forbidden_domain_char(unsigned char c) {
  if (c <= 0x20 || c == 0x7f) return true;
  switch (c) {
    case '#': case '%': case '/': case ':': case '<': case '>': case '?':
    case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// Empty parts are kept and the result has at least one element, so callers may use back(): "a..b"
// gives "a", "" and "b".
std::vector<std::string_view> split_dots(std::string_view host) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = host.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(host.substr(start));
      return parts;
    }
    parts.push_back(host.substr(start, dot - start));
    start = dot + 1;
  }
}

// WHATWG "ends in a number checker".
bool ends_in_number(std::string_view host) {
  auto parts = split_dots(host);
  // One trailing dot is ignored, so "1.2.3.4." still counts as ending in a number.
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty()) {
    bool digits = true;
    for (char c : last) digits = digits && c >= '0' && c <= '9';
    if (digits) return true;
  }
  if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X')) {
    for (char c : last.substr(2)) {
      if (!is_hex_digit(c)) return false;
    }
    return true;
  }
  return false;
}

// WHATWG "IPv4 number parser"; nullopt on failure.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  // A bare "0x" has the value zero.
  if (s.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : s) {
    int d;
    if (radix == 16) {
      if (!is_hex_digit(c)) return std::nullopt;
      d = hex_value(c);
    } else {
      if (c < '0' || c > '9') return std::nullopt;
      d = c - '0';
      if (d >= radix) return std::nullopt;
    }
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
    // Stopping here also keeps the 64-bit value from wrapping on a long run of digits.
    if (value > 0xffffffffULL * 256) return std::nullopt;  // far beyond any valid part
  }
  return value;
}

std::optional<std::string> parse_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  // The last part fills all bytes the earlier parts leave: with four parts it must be below 256,
  // with two below 256 cubed.
  std::uint64_t limit = 1;
  for (std::size_t i = 0; i < 5 - numbers.size(); ++i) limit *= 256;
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t ipv4 = numbers.back();
  // "127.1" gives 1 + 127 * 16777216 = 2130706433, printed as 127.0.0.1.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    std::uint64_t factor = 1;
    for (std::size_t k = 0; k < 3 - i; ++k) factor *= 256;
    ipv4 += numbers[i] * factor;
  }
  char buf[16];
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", static_cast<unsigned>((ipv4 >> 24) & 255),
                static_cast<unsigned>((ipv4 >> 16) & 255), static_cast<unsigned>((ipv4 >> 8) & 255),
                static_cast<unsigned>(ipv4 & 255));
  return std::string(buf);
}

// IPv6 in the WHATWG serialisation: lower-case hex pieces without leading zeros,
// the first longest run of two or more zero pieces compressed to "::".
std::optional<std::string> parse_ipv6(std::string_view inside) {
  // inet_pton needs a terminated string, which a view does not promise.
  std::string text(inside);
  std::array<unsigned char, 16> bytes{};
  if (inet_pton(AF_INET6, text.c_str(), bytes.data()) != 1) return std::nullopt;
  std::array<unsigned, 8> pieces{};
  for (int i = 0; i < 8; ++i) pieces[i] = (bytes[2 * i] << 8) | bytes[2 * i + 1];
  int best_start = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (pieces[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    // The strict comparison keeps the first of equally long runs: 1:0:0:2:0:0:3:4 becomes
    // 1::2:0:0:3:4.
    if (j - i > best_len && j - i >= 2) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && pieces[i] == 0) continue;
    ignore0 = false;
    if (i == best_start) {
      // Past the start, the piece before has already written its colon, so one more completes the
      // "::".
      out += (i == 0) ? "::" : ":";
      ignore0 = true;
      continue;
    }
    char buf[8];
    std::snprintf(buf, sizeof buf, "%x", pieces[i]);
    out += buf;
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

std::optional<std::string> parse_host(std::string_view raw) {
  if (raw.empty()) return std::nullopt;
  if (raw.front() == '[') {
    if (raw.back() != ']') return std::nullopt;
    return parse_ipv6(raw.substr(1, raw.size() - 2));
  }
  // Percent-decode, then lower-case ASCII; anything non-ASCII would need IDNA.
  std::string host;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '%' && i + 2 < raw.size() && is_hex_digit(raw[i + 1]) && is_hex_digit(raw[i + 2])) {
      c = static_cast<char>(hex_value(raw[i + 1]) * 16 + hex_value(raw[i + 2]));
      i += 2;
    }
    const auto u = static_cast<unsigned char>(c);
    // This runs after decoding, so a percent-encoded non-ASCII byte is refused too.
    if (u >= 0x80) return std::nullopt;
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    host.push_back(c);
  }
  if (host.empty()) return std::nullopt;
  // Checking the decoded text catches an encoded delimiter such as "%2F", and a '%' left over from
  // a malformed escape.
  for (char c : host) {
    if (forbidden_domain_char(static_cast<unsigned char>(c))) return std::nullopt;
  }
  // A host that ends in a number is either a valid IPv4 address or refused; it never falls back to
  // a name.
  if (ends_in_number(host)) return parse_ipv4(host);
  return host;
}

}  // namespace

std::optional<std::string> normalize_server_url(std::string_view url) {
  // The length is that of the raw input, before any whitespace is removed.
  if (url.size() > kMaxServerUrlLength) return std::nullopt;
  bool secure;
  if (url.rfind("wss://", 0) == 0) {
    secure = true;
    url.remove_prefix(6);
  } else if (url.rfind("ws://", 0) == 0) {
    secure = false;
    url.remove_prefix(5);
  } else {
    return std::nullopt;
  }
  // The URL parser strips trailing C0 controls and spaces and removes tabs and newlines.
  while (!url.empty() && static_cast<unsigned char>(url.back()) <= 0x20) url.remove_suffix(1);
  std::string rest;
  for (char c : url) {
    if (c != '\t' && c != '\n' && c != '\r') rest.push_back(c);
  }
  std::string_view view(rest);
  // Special schemes ignore any further slashes before the authority.
  while (!view.empty() && (view.front() == '/' || view.front() == '\\')) view.remove_prefix(1);
  const std::size_t end = view.find_first_of("/\\?#");
  std::string_view authority = view.substr(0, end);
  // The last '@' ends the user information, so "a@b@host" leaves "host".
  const std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) authority.remove_prefix(at + 1);

  std::string_view host_part = authority;
  std::string_view port_part;
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host_part = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port_part = after.substr(1);
    }
  } else {
    // The split is at the first colon; a second one lands in the port and is refused there as a
    // non-digit.
    const std::size_t colon = authority.find(':');
    if (colon != std::string_view::npos) {
      host_part = authority.substr(0, colon);
      port_part = authority.substr(colon + 1);
    }
  }

  std::optional<unsigned> port;
  if (!port_part.empty()) {
    unsigned long value = 0;
    for (char c : port_part) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<unsigned long>(c - '0');
      // Testing after each digit keeps the value from overflowing, while leading zeros stay
      // harmless: "00080" is 80.
      if (value > 65535) return std::nullopt;
    }
    port = static_cast<unsigned>(value);
  }
  auto host = parse_host(host_part);
  if (!host) return std::nullopt;

  std::string out = secure ? "wss://" : "ws://";
  out += *host;
  const unsigned default_port = secure ? 443 : 80;
  if (port && *port != default_port) out += ":" + std::to_string(*port);
  return out;
}

}  // namespace quorvane::discovery
