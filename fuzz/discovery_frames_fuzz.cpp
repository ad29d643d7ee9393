// The discovery server's reading of what clients send: WebSocket frames, the assembly of
// messages, the parsing and checking of each message, and what the hub does with it.
// Up to four real Sessions of one real Hub read the fuzzed bytes (see discovery_stream.hpp)
// from socket pairs, exactly as they read a TCP connection after its handshake. Every
// nonce is the same (fixed_random.hpp), so recorded logins stay valid and the messages
// that need an authenticated client are reached.
//
// What the server writes back is read as a client reads it. It must be well-formed
// unmasked frames (text, pong, close, nothing after the close), and every text a message
// that a client following the protocol accepts: a JSON object of at most 64 KiB with a
// known type and the fields its type requires.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "discovery_stream.hpp"
#include "fixed_random.hpp"
#include "hub.hpp"
#include "invariant.hpp"
#include "log.hpp"
#include "protocol.hpp"
#include "session.hpp"
#include "ws_frame.hpp"

namespace quorvane::discovery {
namespace {

namespace net = boost::asio;
using ojson = nlohmann::ordered_json;
using fuzzing::StreamRecord;

using fuzzing::require;
using fuzzing::violated;

bool is_lower_hex_id(const ojson& v) {
  if (!v.is_string() || v.get_ref<const std::string&>().size() != 64) return false;
  for (char c : v.get_ref<const std::string&>()) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool has_string(const ojson& object, const char* key) { return object.contains(key) && object[key].is_string(); }

bool is_peer_info(const ojson& p) {
  return p.is_object() && is_lower_hex_id(p["peerId"]) && has_string(p, "fingerprint") && has_string(p, "displayName");
}

// A geo the network map may carry: present, and null or numeric lat and lng.
bool is_map_geo(const ojson& object) {
  if (!object.contains("geo")) return false;
  const ojson& g = object["geo"];
  return g.is_null() || (g.is_object() && g.contains("lat") && g["lat"].is_number() && g.contains("lng") &&
                         g["lng"].is_number());
}

bool is_bounded_array(const ojson& object, const char* key) {
  return object.contains(key) && object[key].is_array() && object[key].size() <= kMaxListLength;
}

bool is_network_map(const ojson& m) {
  if (!m.contains("topology") || !m["topology"].is_object()) return false;
  const ojson& t = m["topology"];
  if (!is_bounded_array(t, "servers") || !is_bounded_array(t, "peers")) return false;
  for (const ojson& s : t["servers"]) {
    if (!s.is_object() || !has_string(s, "url") || !s.contains("peerCount") || !s["peerCount"].is_number() ||
        !is_map_geo(s) || (s.contains("version") && !s["version"].is_string())) {
      return false;
    }
  }
  for (const ojson& p : t["peers"]) {
    if (!p.is_object() || !is_lower_hex_id(p["peerId"]) || !has_string(p, "displayName") ||
        !has_string(p, "fingerprint") || !has_string(p, "serverUrl") || !is_map_geo(p)) {
      return false;
    }
  }
  return true;
}

// The checks a client makes of each server message before it acts on it.
void check_server_text(std::string_view text) {
  require(text.size() <= kMaxText, "a server text over 64 KiB: " + std::to_string(text.size()) + " bytes");
  require(ws::valid_utf8(text), "a server text that is not UTF-8");
  const ojson m = ojson::parse(text, nullptr, false);
  require(!m.is_discarded() && m.is_object() && has_string(m, "type"), "a server text that is no message: " + std::string(text));
  const std::string& type = m["type"].get_ref<const std::string&>();
  bool valid = false;
  if (type == "challenge") {
    valid = has_string(m, "nonce") && from_hex(m["nonce"].get<std::string>()).has_value();
  } else if (type == "peer-list") {
    valid = is_bounded_array(m, "peers");
    for (const ojson& p : valid ? m["peers"] : ojson::array()) valid = valid && is_peer_info(p);
  } else if (type == "peer-joined") {
    valid = m.contains("peer") && is_peer_info(m["peer"]);
  } else if (type == "peer-left") {
    valid = is_lower_hex_id(m["peerId"]);
  } else if (type == "signal") {
    valid = is_lower_hex_id(m["fromPeerId"]) && m.contains("payload") && is_valid_signal_payload(m["payload"]);
  } else if (type == "ice-servers") {
    valid = m.contains("servers") && m["servers"].is_array();
  } else if (type == "network-map") {
    valid = is_network_map(m);
  } else if (type == "ping") {
    valid = true;
  } else if (type == "error") {
    valid = has_string(m, "message");
  }
  require(valid, "a server message a client refuses: " + std::string(text.substr(0, 300)));
}

// One client: our end of a socket pair whose other end a Session reads.
struct Client {
  int fd = -1;
  std::shared_ptr<Session> session;
  std::string unread;  // what the server wrote, not yet read as frames
  bool saw_close = false;
  bool hung_up = false;
};

// Reads the server's frames as a client does.
void read_frames(Client& c) {
  std::size_t at = 0;
  for (;;) {
    const std::string_view rest = std::string_view(c.unread).substr(at);
    if (rest.size() < 2) break;
    const auto b0 = static_cast<std::uint8_t>(rest[0]);
    const auto b1 = static_cast<std::uint8_t>(rest[1]);
    require(!c.saw_close, "the server wrote a frame after its close frame");
    require((b0 & 0x80) && !(b0 & 0x70), "a server frame that is not final or sets reserved bits");
    require(!(b1 & 0x80), "a masked server frame");
    std::size_t header = 2;
    std::uint64_t length = b1 & 0x7f;
    if (length == 126) {
      if (rest.size() < 4) break;
      length = (static_cast<std::uint64_t>(static_cast<std::uint8_t>(rest[2])) << 8) | static_cast<std::uint8_t>(rest[3]);
      header = 4;
    } else if (length == 127) {
      if (rest.size() < 10) break;
      length = 0;
      for (int i = 0; i < 8; ++i) length = (length << 8) | static_cast<std::uint8_t>(rest[2 + i]);
      header = 10;
    }
    require(length <= kMaxText, "a server frame over 64 KiB");
    if (rest.size() < header + length) break;
    const std::string_view payload = rest.substr(header, length);
    switch (static_cast<ws::Opcode>(b0 & 0x0f)) {
      case ws::Opcode::text:
        check_server_text(payload);
        break;
      case ws::Opcode::pong:
        require(payload.size() <= 125, "a pong over 125 bytes");
        break;
      case ws::Opcode::close:
        require(payload.size() != 1 && payload.size() <= 125, "a malformed close frame");
        require(ws::valid_utf8(payload.substr(std::min<std::size_t>(2, payload.size()))), "a close reason that is not UTF-8");
        c.saw_close = true;
        break;
      default:
        violated("a server frame of opcode " + std::to_string(b0 & 0x0f));
    }
    at += header + length;
  }
  c.unread.erase(0, at);
}

// Reads everything the server has written so far; true when anything arrived.
bool drain(Client& c) {
  if (c.fd < 0) return false;
  bool any = false;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(c.fd, buf, sizeof buf);
    if (n <= 0) break;
    c.unread.append(buf, static_cast<std::size_t>(n));
    any = true;
  }
  if (any) read_frames(c);
  return any;
}

Config fuzz_config() {
  Config c;
  c.listen_host = "127.0.0.1";
  c.map_debounce = std::chrono::milliseconds(0);  // maps are due at once: the fuzzer reaches them without waiting
  c.ice.stun_urls = {"stun:stun.example.org:3478"};
  c.ice.turn_urls = {"turn:turn.example.org:3478"};
  c.ice.turn_secret = "fuzz-turn-secret";
  c.send_queue_bytes = 256 * 1024;
  return c;
}

class Rig {
 public:
  Rig() : hub_(ioc_, config(), "ws://discovery.example.org:9090") {}
  ~Rig() {
    for (Client& c : clients_) {
      if (c.fd >= 0) ::close(c.fd);
    }
  }

  void play(const StreamRecord& r) {
    Client& c = client(r.connection);
    switch (r.kind) {
      case StreamRecord::Kind::data: send(c, r.bytes); break;
      case StreamRecord::Kind::ping_round:
        for (Client& each : clients_) {
          if (each.session) each.session->ping_tick(Clock::now());
        }
        break;
      case StreamRecord::Kind::hang_up:
        if (!c.hung_up) ::shutdown(c.fd, SHUT_WR);
        c.hung_up = true;
        break;
    }
    settle();
  }

  // The server shuts down, then every client goes away.
  void finish() {
    hub_.shutdown();
    settle();
    for (Client& c : clients_) {
      if (c.fd >= 0) ::shutdown(c.fd, SHUT_WR);
    }
    settle();
    for (Client& c : clients_) c.session.reset();
    settle();
  }

 private:
  static const Config& config() {
    static const Config c = fuzz_config();
    return c;
  }

  Client& client(unsigned index) {
    Client& c = clients_[index % clients_.size()];
    if (c.session) return c;
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) violated("socketpair failed");
    c.fd = fds[0];
    net::ip::tcp::socket socket(ioc_);
    boost::system::error_code ec;
    socket.assign(net::ip::tcp::v4(), fds[1], ec);
    if (ec) violated("assign: " + ec.message());
    // No bytes behind the handshake: everything arrives through the socket. (The server's
    // own upgrade always hands over a view into its read buffer, never a null one.)
    static constexpr char kNoEarlyBytes[] = "";
    c.session = std::make_shared<Session>(hub_, hub_.next_conn_id(), std::move(socket), std::string_view(kNoEarlyBytes, 0));
    c.session->start();
    return c;
  }

  void send(Client& c, std::string_view bytes) {
    if (c.hung_up) return;
    while (!bytes.empty()) {
      const ssize_t n = ::send(c.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
      } else if (n < 0 && errno == EAGAIN) {
        if (!settle()) return;  // the server no longer reads this connection
      } else {
        return;  // the server closed it
      }
    }
  }

  // Runs the server until it has nothing more to do, reading what it writes. Texts that
  // wait for the hub's cork round are let out at once. True when anything happened.
  bool settle() {
    bool any = false;
    for (;;) {
      bool progress = run_ready();
      for (Client& c : clients_) {
        progress = drain(c) || progress;
        if (c.session) c.session->flush_corked();
      }
      progress = run_ready() || progress;
      if (!progress) return any;
      any = true;
    }
  }

  // The handlers that are ready, without waiting for any (an io_context that ran out of
  // work stops, and takes more only once restarted).
  bool run_ready() {
    ioc_.restart();
    return ioc_.poll() > 0;
  }

  net::io_context ioc_{1};
  Hub hub_;
  std::array<Client, fuzzing::kStreamConnections> clients_;
};

}  // namespace
}  // namespace quorvane::discovery

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quorvane::fuzzing::use_fixed_random();
  // QUORVANE_FUZZ_LOG=debug shows the server's log lines while a reproducer replays.
  const char* level = std::getenv("QUORVANE_FUZZ_LOG");
  quorvane::discovery::set_log_level(
      level ? quorvane::discovery::parse_log_level(level).value_or(quorvane::discovery::LogLevel::off)
            : quorvane::discovery::LogLevel::off);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvane;
  discovery::Rig rig;
  for (const fuzzing::StreamRecord& r : fuzzing::parse_stream({data, size})) rig.play(r);
  rig.finish();
  return 0;
}
