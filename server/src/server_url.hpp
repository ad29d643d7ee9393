// Discovery server URLs: validity and normal form.
//
// A server URL is valid when it has at most 256 characters, begins with "ws://"
// or "wss://" (lower case) and, read as a URL with the scheme taken as http or
// https, has a non-empty host. Its normal form is the scheme ("wss" or "ws"),
// "://", the host in lower case, and ":port" only when the port is not the
// scheme's default (80 for ws, 443 for wss); path, query, fragment and user
// information are dropped. Hosts are read the way the WHATWG URL parser reads
// them (IPv4 numbers in any of its notations, IPv6 in compressed form,
// percent-decoding); non-ASCII hosts, which would need IDNA, are refused.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::discovery {

inline constexpr std::size_t kMaxServerUrlLength = 256;

// The normal form, or nullopt when the URL is not a valid server URL.
std::optional<std::string> normalize_server_url(std::string_view url);

inline bool is_valid_server_url(std::string_view url) { return normalize_server_url(url).has_value(); }

}  // namespace quorvane::discovery
