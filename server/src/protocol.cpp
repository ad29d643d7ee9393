/*
 * Turns client text into typed messages, and values from the server into JSON text. Incoming text
 * goes through parse_client_message, which checks nesting, parses without exceptions and picks a
 * parser by the type field; the first failed check ends parsing with an Error whose text names the
 * problem. Outgoing text is mostly joined from string pieces, so free text must pass through
 * quote, while hex ids and ready-made JSON are inserted as they are. ListBuilder is the one part
 * that keeps state between calls, tracking the size of a growing array.
 */
#include "protocol.hpp"

#include <algorithm>
#include <cmath>

#include "base/json_depth.hpp"

namespace quorvane::discovery {
namespace {

using ojson = nlohmann::ordered_json;

// Takes both cases, so an id written in capitals parses to the same key as in small letters; 'c'
// gives 99 - 97 + 10 = 12. The -1 lets callers test both digits of a pair at once.
int hex_nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Returns the text with its surrounding quotes. Invalid UTF-8 is replaced rather than making dump
// throw, and valid non-ASCII characters stay unescaped.
std::string quote(std::string_view s) {
  return ojson(std::string(s)).dump(-1, ' ', false, ojson::error_handler_t::replace);
}

// The pointer leads into obj and lasts only while obj is unchanged. A missing field gives nullptr,
// but a JSON null gives a real pointer, so callers must decide about null themselves.
const ojson* field(const ojson& obj, const char* name) {
  auto it = obj.find(name);
  return it == obj.end() ? nullptr : &*it;
}

Result<ClientMessage> parse_register(const ojson& m) {
  const ojson* peer = field(m, "peerId");
  if (!peer || !peer->is_string()) return Error{"register: peerId must be a string of 64 hexadecimal digits"};
  auto key = parse_peer_id(peer->get_ref<const std::string&>());
  if (!key) return Error{"register: peerId must be a string of 64 hexadecimal digits"};
  RegisterMsg r;
  r.peer = *key;
  const ojson* name = field(m, "displayName");
  if (!name || !name->is_string()) return Error{"register: displayName must be a string"};
  // Counts bytes, not characters: 85 three-byte characters (255 bytes) pass, 86 (258 bytes) do
  // not. An empty name is accepted.
  if (name->get_ref<const std::string&>().size() > kMaxDisplayNameBytes) {
    return Error{"register: displayName is longer than 256 bytes"};
  }
  r.display_name = name->get<std::string>();
  if (const ojson* dev = field(m, "deviceId"); dev && !dev->is_null()) {
    if (!dev->is_string() || !valid_device_id(dev->get_ref<const std::string&>())) {
      return Error{"register: deviceId must be 1 to 64 letters, digits, '-' or '_'"};
    }
    r.device_id = dev->get<std::string>();
  }
  if (const ojson* geo = field(m, "geo"); geo && !geo->is_null()) {
    r.geo = parse_geo(*geo);
    // Null was treated as absent above, so an empty result here means bad coordinates, and that
    // fails the whole registration.
    if (!r.geo) return Error{"register: geo must be {lat, lng} with lat -90..90 and lng -180..180"};
  }
  return ClientMessage{std::move(r)};
}

Result<ClientMessage> parse_challenge_response(const ojson& m) {
  const ojson* sig = field(m, "signature");
  // The length check makes from_hex yield exactly 64 bytes, which is what lets the copy below fill
  // the signature array without a bound of its own.
  if (!sig || !sig->is_string() || sig->get_ref<const std::string&>().size() != 128) {
    return Error{"challenge-response: signature must be 128 hexadecimal digits"};
  }
  auto bytes = from_hex(sig->get_ref<const std::string&>());
  if (!bytes) return Error{"challenge-response: signature must be 128 hexadecimal digits"};
  ChallengeResponseMsg c;
  std::copy(bytes->begin(), bytes->end(), c.signature.begin());
  return ClientMessage{c};
}

// Takes the message by non-const reference because the payload is moved out of it at the end; the
// caller must not read the payload from m afterwards.
Result<ClientMessage> parse_signal(ojson& m) {
  const ojson* target = field(m, "targetPeerId");
  if (!target || !target->is_string()) return Error{"signal: targetPeerId must be a string of 64 hexadecimal digits"};
  auto key = parse_peer_id(target->get_ref<const std::string&>());
  if (!key) return Error{"signal: targetPeerId must be a string of 64 hexadecimal digits"};
  SignalMsg s;
  s.target = *key;
  // A sender id supplied by the client does not fail the parse. It is only recorded, with a
  // placeholder if it is not a string.
  if (const ojson* from = field(m, "fromPeerId")) {
    s.claimed_from = from->is_string() ? from->get<std::string>() : std::string("(not a string)");
  }
  auto it = m.find("payload");
  if (it == m.end() || !is_valid_signal_payload(*it)) {
    return Error{"signal: payload must be an offer, answer or ice-candidate object"};
  }
  // Tags are copied, so the payload still carries them. Unlike deviceId in register, a null tag is
  // an error; only an absent one is skipped.
  for (auto [name, slot] : {std::pair{"fromDevice", &s.from_device}, std::pair{"toDevice", &s.to_device}}) {
    const ojson* tag = field(*it, name);
    if (!tag) continue;
    if (!tag->is_string() || !valid_device_id(tag->get_ref<const std::string&>())) {
      return Error{"signal: fromDevice and toDevice must be 1 to 64 letters, digits, '-' or '_'"};
    }
    *slot = tag->get<std::string>();
  }
  // Must be read before the move below empties the payload. Indexing is fine because the payload
  // check has already found a string type.
  s.offer = (*it)["type"] == "offer";
  s.payload = std::move(*it);
  return ClientMessage{std::move(s)};
}

Result<ClientMessage> parse_watch(const ojson& m) {
  const ojson* peers = field(m, "peers");
  if (!peers || !peers->is_array()) return Error{"watch: peers must be an array of peer ids"};
  // The limit applies to the entries as sent, before repeats are removed. One bad entry refuses
  // the whole list, while an empty array is valid.
  if (peers->size() > kMaxWatchIds) return Error{"watch: at most 5000 peer ids"};
  WatchMsg w;
  w.peers.reserve(peers->size());
  for (const ojson& p : *peers) {
    auto key = p.is_string() ? parse_peer_id(p.get_ref<const std::string&>()) : std::nullopt;
    if (!key) return Error{"watch: every entry of peers must be a string of 64 hexadecimal digits"};
    w.peers.push_back(*key);
  }
  if (const ojson* more = field(m, "more"); more && !more->is_null()) {
    if (!more->is_boolean()) return Error{"watch: more must be a boolean"};
    w.more = more->get<bool>();
  }
  std::sort(w.peers.begin(), w.peers.end(), peer_key_less);
  // unique drops only neighbours, hence the sort: B, A, B becomes A, B, B and then A, B.
  w.peers.erase(std::unique(w.peers.begin(), w.peers.end()), w.peers.end());
  return ClientMessage{std::move(w)};
}

}  // namespace

bool valid_device_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxDeviceIdLength) return false;
  for (char c : id) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string PeerKey::hex() const { return to_hex(bytes.data(), bytes.size()); }

// The length check keeps the last pair read, at 62 and 63, inside the text. Each pair makes one
// byte: "a0" is 10 * 16 + 0 = 160.
std::optional<PeerKey> parse_peer_id(std::string_view text) {
  if (text.size() != 64) return std::nullopt;
  PeerKey key;
  for (std::size_t i = 0; i < 32; ++i) {
    const int hi = hex_nibble(text[2 * i]);
    const int lo = hex_nibble(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    key.bytes[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return key;
}

// Writes two lowercase digits per byte, leading zero included, so 5 becomes "05" and a parsed id
// comes back in one normal form.
std::string to_hex(const std::uint8_t* data, std::size_t len) {
  static const char digits[] = "0123456789abcdef";
  std::string out(len * 2, '0');
  for (std::size_t i = 0; i < len; ++i) {
    out[2 * i] = digits[data[i] >> 4];
    out[2 * i + 1] = digits[data[i] & 15];
  }
  return out;
}

// An odd length or a bad digit gives nullopt; empty text gives an empty vector, which is a
// success.
std::optional<std::vector<std::uint8_t>> from_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = hex_nibble(text[2 * i]);
    const int lo = hex_nibble(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return out;
}

std::optional<GeoPoint> parse_geo(const ojson& value) {
  if (!value.is_object()) return std::nullopt;
  const ojson* lat = field(value, "lat");
  const ojson* lng = field(value, "lng");
  if (!lat || !lng || !lat->is_number() || !lng->is_number()) return std::nullopt;
  const double la = lat->get<double>();
  const double ln = lng->get<double>();
  // The finite test matters because NaN fails every comparison and would slip past the range
  // checks. The limits themselves are allowed.
  if (!std::isfinite(la) || !std::isfinite(ln) || la < -90 || la > 90 || ln < -180 || ln > 180) return std::nullopt;
  return GeoPoint{la, ln};
}

// Fields not named here are ignored. For a candidate, sdpMid and sdpMLineIndex may be null but
// must be present.
bool is_valid_signal_payload(const ojson& p) {
  if (!p.is_object()) return false;
  const ojson* type = field(p, "type");
  if (!type || !type->is_string()) return false;
  const auto& t = type->get_ref<const std::string&>();
  if (t == "offer" || t == "answer") {
    const ojson* sdp = field(p, "sdp");
    return sdp && sdp->is_string();
  }
  if (t == "ice-candidate") {
    const ojson* cand = field(p, "candidate");
    const ojson* mid = field(p, "sdpMid");
    const ojson* index = field(p, "sdpMLineIndex");
    if (!cand || !cand->is_string() || !mid || !index) return false;
    if (!mid->is_null() && !mid->is_string()) return false;
    if (index->is_null() || index->is_number_integer()) return true;
    if (index->is_number_float()) {
      const double d = index->get<double>();
      // A whole number written as a float counts as an integer: 1.0 passes, 0.5 does not.
      return std::isfinite(d) && std::floor(d) == d;
    }
    return false;
  }
  return false;
}

Result<ClientMessage> parse_client_message(std::string_view text) {
  // Checked before parsing: a signal payload is copied and relayed, and copies recurse.
  if (quorvane::json_nesting_exceeds(text)) return Error{std::string(quorvane::kJsonTooDeepError)};
  // With exceptions off, bad JSON comes back as a discarded value, which the next line turns into
  // an error.
  ojson m = ojson::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (m.is_discarded()) return Error{"message is not valid JSON"};
  if (!m.is_object()) return Error{"message must be a JSON object"};
  const ojson* type = field(m, "type");
  if (!type || !type->is_string()) return Error{"message must have a string field type"};
  const std::string t = type->get<std::string>();
  if (t == "register") return parse_register(m);
  if (t == "challenge-response") return parse_challenge_response(m);
  if (t == "signal") return parse_signal(m);
  if (t == "geo-update") {
    const ojson* geo = field(m, "geo");
    auto g = geo ? parse_geo(*geo) : std::nullopt;
    // Here geo is required: a missing or null value is an error, whereas register accepts both.
    if (!g) return Error{"geo-update: geo must be {lat, lng} with lat -90..90 and lng -180..180"};
    return ClientMessage{GeoUpdateMsg{*g}};
  }
  if (t == "pong") return ClientMessage{PongMsg{}};
  if (t == "watch") return parse_watch(m);
  UnknownMsg u;
  // An unrecognised type is not a parse error; the caller gets its name, cut to 32 bytes, and
  // decides.
  u.type = t.size() > 32 ? t.substr(0, 32) : t;
  return ClientMessage{std::move(u)};
}

Message make_error(std::string_view text) {
  return make_message(R"({"type":"error","message":)" + quote(text) + "}");
}

// The nonce is not escaped, so it must already be hex.
Message make_challenge(std::string_view nonce_hex) {
  return make_message(R"({"type":"challenge","nonce":")" + std::string(nonce_hex) + "\"}");
}

Message make_ping() { return make_message(R"({"type":"ping"})"); }

Message make_features() { return make_message(R"({"type":"features","watch":true})"); }

Message make_peer_left(std::string_view peer_hex) {
  return make_message(R"({"type":"peer-left","peerId":")" + std::string(peer_hex) + "\"}");
}

Message make_ice_servers(const ojson& servers) {
  return make_message(R"({"type":"ice-servers","servers":)" + servers.dump() + "}");
}

// The payload is serialised afresh, so its length can differ from the text the client sent; the
// size has to be judged on the result.
Message make_signal(std::string_view from_hex, const ojson& payload) {
  std::string text = R"({"type":"signal","fromPeerId":")";
  text += from_hex;
  text += R"(","payload":)";
  text += payload.dump(-1, ' ', false, ojson::error_handler_t::replace);
  text += '}';
  return make_message(std::move(text));
}

std::string peer_info_json(std::string_view peer_hex, std::string_view display_name) {
  std::string out = R"({"peerId":")";
  out += peer_hex;
  out += R"(","fingerprint":")";
  // For a 64-digit id this starts at 58. An id shorter than six characters is used whole, since
  // substr would throw on a start past the end.
  out += peer_hex.substr(peer_hex.size() >= 6 ? peer_hex.size() - 6 : 0);
  out += R"(","displayName":)";
  out += quote(display_name);
  out += '}';
  return out;
}

Message make_peer_joined(std::string_view peer_hex, std::string_view display_name) {
  return make_peer_joined_info(peer_info_json(peer_hex, display_name));
}

// The argument must be a complete JSON object, such as peer_info_json returns; quoting it would
// turn it into a string.
Message make_peer_joined_info(std::string_view peer_info) {
  return make_message(R"({"type":"peer-joined","peer":)" + std::string(peer_info) + "}");
}

// Absent coordinates become the bare word null, so callers can insert the result straight after a
// key.
std::string geo_json(const std::optional<GeoPoint>& geo) {
  if (!geo) return "null";
  ojson g;
  g["lat"] = geo->lat;
  g["lng"] = geo->lng;
  return g.dump();
}

std::string server_node_json(std::string_view url, std::size_t peer_count, const std::optional<GeoPoint>& geo,
                             std::string_view version) {
  return R"({"url":)" + quote(url) + R"(,"peerCount":)" + std::to_string(peer_count) + R"(,"geo":)" + geo_json(geo) +
         R"(,"version":)" + quote(version) + "}";
}

std::string topology_peer_json(std::string_view peer_hex, std::string_view display_name, std::string_view server_url,
                               const std::optional<GeoPoint>& geo) {
  std::string out = R"({"peerId":")";
  out += peer_hex;
  out += R"(","displayName":)";
  out += quote(display_name);
  out += R"(,"fingerprint":")";
  out += peer_hex.substr(peer_hex.size() >= 6 ? peer_hex.size() - 6 : 0);
  out += R"(","serverUrl":)";
  out += quote(server_url);
  out += R"(,"geo":)";
  out += geo_json(geo);
  out += '}';
  return out;
}

ListBuilder::ListBuilder(std::string prefix, std::string suffix, std::size_t max_bytes, std::size_t max_entries)
    : text_(std::move(prefix)), suffix_(std::move(suffix)), max_bytes_(max_bytes), max_entries_(max_entries) {}

// Space for the suffix is counted with every entry, so an accepted entry never makes the finished
// text exceed max_bytes_. With a 30-byte prefix, a 2-byte suffix and a limit of 100, a first entry
// of 68 bytes just fits; a later one also pays for its comma. A refusal changes nothing, so a
// shorter entry may still be accepted afterwards.
bool ListBuilder::try_add(std::string_view entry_json) {
  if (count_ >= max_entries_) return false;
  const std::size_t extra = entry_json.size() + (count_ > 0 ? 1 : 0);
  if (text_.size() + extra + suffix_.size() > max_bytes_) return false;
  if (count_ > 0) text_ += ',';
  text_ += entry_json;
  ++count_;
  return true;
}

// With no entries added, this is the prefix and suffix alone: an empty array.
Message ListBuilder::finish() { return make_message(text_ + suffix_); }

}  // namespace quorvane::discovery
