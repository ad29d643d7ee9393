// Records the seeds of the discovery fuzz target: the real server runs in-process, the
// server's own integration-test client talks to it through a relay on loopback, and the
// relay writes down each frame a client sends after its handshake, in the order it reaches
// the server (with a ping round wherever the server's ping went out). Every nonce is the
// same (fixed_random.hpp), as in the fuzz target, so the recorded logins replay there.
//
//   record_discovery_seeds DIR     writes one seed per scenario into DIR
#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "discovery_stream.hpp"
#include "fixed_random.hpp"
#include "protocol.hpp"
#include "test_client.hpp"

namespace quorvane::discovery::test {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using fuzzing::StreamRecord;

// Forwards connections to the server and records what the clients send.
class Relay {
 public:
  // Opening, binding and listening happen before the thread exists, and accept() queues the first
  // wait before run() starts: with nothing pending, run() would return at once. Port 0 lets the
  // system choose a free port, which port() reads back.
  explicit Relay(std::uint16_t server_port) : server_port_(server_port), acceptor_(ioc_) {
    const tcp::endpoint at(net::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(at.protocol());
    acceptor_.bind(at);
    acceptor_.listen();
    accept();
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~Relay() {
    // The handlers use this object's members, so the thread has to be joined before any of them is
    // destroyed. stop() is needed for that, since a pending accept would otherwise keep run()
    // going.
    ioc_.stop();
    thread_.join();
  }

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

  // Waits until every relayed connection has ended, then hands out the records.
  std::vector<StreamRecord> finish() {
    std::unique_lock lock(mutex_);
    // The wait is bounded: if a connection is still open after ten seconds, the records gathered
    // so far are handed out. The condition is tested under the mutex that ended() holds when it
    // lowers open_, so the last wake-up is not missed.
    done_.wait_for(lock, std::chrono::seconds(10), [this] { return open_ == 0; });
    return records_;
  }

 private:
  // One client connection and its partner towards the server. The pending handlers of both
  // directions share ownership, so the sockets and buffers outlive every operation that uses them.
  struct Link {
    explicit Link(net::io_context& ioc) : client(ioc), server(ioc) {}
    tcp::socket client;
    tcp::socket server;
    unsigned index = 0;
    // Set once the blank line that ends the request has been seen. Until then nothing is recorded
    // for the link, not even a hang-up.
    bool upgraded = false;
    std::string head;     // the handshake request, until its end is seen
    std::string pending;  // sent bytes not yet a whole frame
    std::array<char, 65536> up{};
    std::array<char, 65536> down{};
    // Falls to 1 when the first direction ends and to 0 when the second does; only then does the
    // connection count as closed.
    int directions_open = 2;
  };

  void accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
      if (ec) return;
      auto link = std::make_shared<Link>(ioc_);
      link->client = std::move(socket);
      // Numbers follow the order of connecting, and a stream has two bits for them, so a scenario
      // may open at most four connections (0 to 3).
      link->index = next_index_++;
      link->server.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), server_port_));
      {
        // Counted before either pump starts, so ended() cannot lower open_ for a connection that
        // was not yet added.
        std::lock_guard lock(mutex_);
        ++open_;
      }
      pump_up(link);
      pump_down(link);
      // Each async_accept takes one connection, so the next wait has to be queued here.
      accept();
    });
  }

  // Called on the relay's thread while finish() may read the records on the main one, hence the
  // lock. The mutex is not recursive: code that already holds it, such as note_ping_round(),
  // appends directly.
  void add(StreamRecord r) {
    std::lock_guard lock(mutex_);
    records_.push_back(std::move(r));
  }

  // What the client sends: after the handshake request, every frame is recorded, with its
  // payload unmasked and a mask key of zero (still a masked frame, the same to the
  // server): the fuzzer's dictionary and comparisons then work on the JSON text itself.
  void record_sent(Link& link, std::string_view bytes) {
    if (!link.upgraded) {
      link.head.append(bytes);
      // The search covers everything received so far, because the four bytes of the blank line can
      // be split between two reads.
      const auto end = link.head.find("\r\n\r\n");
      if (end == std::string::npos) return;
      link.upgraded = true;
      // Frames may arrive in the same read as the end of the request, so what follows the blank
      // line goes on as frame data. The view stays valid because head is not changed after this.
      bytes = std::string_view(link.head).substr(end + 4);
    }
    link.pending.append(bytes);
    std::string frames;
    while (auto frame = take_frame(link.pending)) frames += *frame;
    // All frames completed by one read become one record. A read that ends inside a frame leaves
    // the rest in pending for the next call, and one that completes no frame records nothing.
    if (!frames.empty()) add({StreamRecord::Kind::data, link.index, std::move(frames)});
  }

  // The first whole client frame of `buffer`, taken out with its mask key zeroed.
  static std::optional<std::string> take_frame(std::string& buffer) {
    if (buffer.size() < 2) return std::nullopt;
    const auto b1 = static_cast<std::uint8_t>(buffer[1]);
    std::size_t header = 2;
    std::uint64_t length = b1 & 0x7f;
    // Lengths up to 125 sit in the second byte itself; 126 announces two more bytes and 127 eight,
    // high byte first. A payload of 300 bytes arrives as 126, 0x01, 0x2c: (1 << 8) | 0x2c = 300,
    // with the header growing to 4.
    if (length == 126) {
      if (buffer.size() < 4) return std::nullopt;
      length = (static_cast<std::uint64_t>(static_cast<std::uint8_t>(buffer[2])) << 8) |
               static_cast<std::uint8_t>(buffer[3]);
      header = 4;
    } else if (length == 127) {
      if (buffer.size() < 10) return std::nullopt;
      length = 0;
      for (int i = 0; i < 8; ++i) length = (length << 8) | static_cast<std::uint8_t>(buffer[2 + i]);
      header = 10;
    }
    const std::size_t key_at = header;
    // The top bit of the second byte says that a four-byte mask key follows the length. A masked
    // payload of 300 bytes thus has a header of 8 and takes 308 bytes in all.
    if (b1 & 0x80) header += 4;
    if (buffer.size() < header + length) return std::nullopt;
    std::string frame = buffer.substr(0, header + length);
    buffer.erase(0, header + length);
    if (b1 & 0x80) {
      // Payload byte i is XORed with key byte i % 4, so byte 4 uses the first key byte again. This
      // must come before the key is zeroed, as the key is read from the same string.
      for (std::size_t i = 0; i < length; ++i) frame[header + i] = static_cast<char>(frame[header + i] ^ frame[key_at + i % 4]);
      std::fill(frame.begin() + static_cast<std::ptrdiff_t>(key_at), frame.begin() + static_cast<std::ptrdiff_t>(header), '\0');
    }
    return frame;
  }

  void pump_up(const std::shared_ptr<Link>& link) {
    // Capturing the link keeps its buffer alive until the handler has run. A single thread runs
    // all handlers, so records from different connections are added in the order their reads are
    // handled.
    link->client.async_read_some(net::buffer(link->up), [this, link](boost::system::error_code ec, std::size_t n) {
      if (ec) {
        if (link->upgraded) {
          // Bytes of a frame the client never finished are recorded as received, still masked, and
          // before the hang-up, so that a replay sees the cut-off frame first.
          if (!link->pending.empty()) add({StreamRecord::Kind::data, link->index, std::move(link->pending)});
          add({StreamRecord::Kind::hang_up, link->index, {}});
        }
        boost::system::error_code ignored;
        // Only the sending side is closed: the server learns that the client is done, while
        // pump_down() can still carry its last answers back.
        link->server.shutdown(tcp::socket::shutdown_send, ignored);
        ended(*link);
        return;
      }
      // Recording comes before forwarding, so whatever the server does in response, a ping or a
      // message that makes another client speak, is recorded after its cause.
      record_sent(*link, std::string_view(link->up.data(), n));
      // The next read starts only when this write is complete, because both use the same buffer.
      net::async_write(link->server, net::buffer(link->up.data(), n),
                       [this, link](boost::system::error_code wec, std::size_t) {
                         if (!wec) pump_up(link);
                       });
    });
  }

  void pump_down(const std::shared_ptr<Link>& link) {
    link->server.async_read_some(net::buffer(link->down), [this, link](boost::system::error_code ec, std::size_t n) {
      // The server closing its side is not a record of its own. It is passed on to the client, and
      // the stream gets a hang-up when the client's side ends in turn.
      if (ec) {
        boost::system::error_code ignored;
        link->client.shutdown(tcp::socket::shutdown_send, ignored);
        ended(*link);
        return;
      }
      // The server pings every connection in one round: the round is recorded once.
      static constexpr std::string_view kPing = "\x81\x0f{\"type\":\"ping\"}";
      // Frames from a server are not masked, so the ping can be searched for as raw bytes: 0x81 is
      // a final text frame and 0x0f its length, the 15 characters of the JSON text.
      if (std::string_view(link->down.data(), n).find(kPing) != std::string_view::npos) note_ping_round(link->index);
      net::async_write(link->client, net::buffer(link->down.data(), n),
                       [this, link](boost::system::error_code wec, std::size_t) {
                         if (!wec) pump_down(link);
                       });
    });
  }

  void note_ping_round(unsigned index) {
    std::lock_guard lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    // Pings closer than 100 ms to the last recorded round count as part of it. With an interval of
    // 300 ms, pings to two clients at 300 and 301 ms give one record, and the one at 600 ms starts
    // another. An interval under 100 ms would merge rounds.
    if (now - last_ping_round_ < std::chrono::milliseconds(100)) return;
    last_ping_round_ = now;
    records_.push_back({StreamRecord::Kind::ping_round, index, {}});
  }

  void ended(Link& link) {
    // Each pump calls this when its read fails. The counter needs no lock, since only the relay's
    // thread touches it; open_ does, because finish() reads it from another thread.
    if (--link.directions_open > 0) return;
    std::lock_guard lock(mutex_);
    --open_;
    done_.notify_all();
  }

  std::uint16_t server_port_;
  net::io_context ioc_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  unsigned next_index_ = 0;
  std::mutex mutex_;
  std::condition_variable done_;
  int open_ = 0;
  std::vector<StreamRecord> records_;
  std::chrono::steady_clock::time_point last_ping_round_{};
};

// Identities from fixed seeds: with the fixed random source every generated key would be the same.
TestIdentity identity(std::uint8_t n) {
  TestIdentity id;
  std::array<std::uint8_t, 32> seed{};
  // All 32 seed bytes are n, so each number gives its own key pair, the same in every run.
  // Recorded peer ids and signatures depend on that.
  seed.fill(n);
  crypto_sign_seed_keypair(id.pk.data(), id.sk.data(), seed.data());
  id.hex = to_hex(id.pk.data(), id.pk.size());
  return id;
}

json offer(const std::string& sdp) { return {{"type", "offer"}, {"sdp", sdp}}; }
json signal(const TestIdentity& to, const json& payload) {
  return {{"type", "signal"}, {"targetPeerId", to.hex}, {"payload", payload}};
}
const json kGeo = {{"lat", 48.8566}, {"lng", 2.3522}};
const char* const kSdp = "v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n"
                         "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\n"
                         "a=ice-ufrag:3Xq1\r\na=ice-pwd:9bJXc0Q8Xy0W1b2QPcC1t3Zq\r\na=setup:actpass\r\na=mid:0\r\n"
                         "a=sctp-port:5000\r\na=max-message-size:262144\r\n";

using Scenario = std::function<void(std::uint16_t port)>;

struct Recording {
  // Also the name of the seed file, so it must be unique and usable as a file name.
  const char* name;
  Scenario run;
  // Thirty seconds keeps pings out of scenarios that finish sooner; a scenario about pings sets a
  // short interval instead.
  std::chrono::milliseconds ping_interval{30000};
};

// A scenario that does not go as expected throws here, and main() then stops without writing its
// seed, so a seed always contains the exchange it was meant to record.
void must(bool holds, const char* what) {
  if (!holds) throw std::runtime_error(what);
}

const std::vector<Recording>& recordings() {
  // Static, so the scenarios can use them without capturing. They are created on the first call,
  // which main() makes after installing the fixed random source.
  static const TestIdentity a = identity(1), b = identity(2), c = identity(3), d = identity(4);
  static const std::vector<Recording> all = {
      {"login_geo_pong",
       [](std::uint16_t port) {
         auto la = login(port, a, "Ada", "6f1c1f9e-4c59-4a53-9a2b-0d5a3b1f7c11", kGeo);
         must(la.has_value(), "login");
         la->client->send_json({{"type", "geo-update"}, {"geo", {{"lat", -33.8688}, {"lng", 151.2093}}}});
         la->client->send_json({{"type", "pong"}});
         la->client->close();
       }},
      {"two_peers_signal",
       [](std::uint16_t port) {
         auto la = login(port, a, "Ada", "dev-a");
         auto lb = login(port, b, "Bo", "dev-b", kGeo);
         must(la && lb, "login");
         la->client->send_json(signal(b, offer(kSdp)));
         // Waiting for the offer to arrive before answering fixes the order of records from two
         // connections; without the wait the answer could be recorded first.
         must(lb->client->expect("signal").has_value(), "offer");
         lb->client->send_json(signal(a, {{"type", "answer"}, {"sdp", kSdp}}));
         must(la->client->expect("signal").has_value(), "answer");
         // The two candidates are sent without waiting for each other, so their records may come
         // in either order.
         la->client->send_json(signal(b, candidate("1 1 udp 2122260223 127.0.0.1 53421 typ host")));
         // Written by hand to send a null sdpMid and a line index that is a floating-point 0.0.
         lb->client->send_json(signal(a, {{"type", "ice-candidate"},
                                          {"candidate", "candidate:2 1 udp 1686052607 203.0.113.7 61000 typ srflx"},
                                          {"sdpMid", nullptr},
                                          {"sdpMLineIndex", 0.0}}));
         must(la->client->expect("signal").has_value() && lb->client->expect("signal").has_value(), "candidates");
         lb->client->close();
         must(la->client->expect("peer-left").has_value(), "peer-left");
       }},
      {"one_identity_two_devices",
       [](std::uint16_t port) {
         auto first = login(port, a, "Ada laptop", "device-one");
         // The same key with a different device id: both connections stay, and a signal addressed
         // to the shared id has to reach the other device.
         auto second = login(port, a, "Ada desk", "device-two");
         must(first && second, "login");
         second->client->send_json(signal(a, offer(kSdp)));
         must(first->client->expect("signal").has_value(), "signal to own id");
         first->client->send_json(signal(a, {{"type", "answer"}, {"sdp", kSdp}}));
         must(second->client->expect("signal").has_value(), "answer to own id");
       }},
      {"peers_join_and_leave",
       [](std::uint16_t port) {
         auto la = login(port, a, "Ada", "dev-a", kGeo);
         auto lb = login(port, b, "Bo", "dev-b");
         // Covers a name with non-ASCII UTF-8 characters, no device id, and coordinates at the
         // very ends of their ranges.
         auto lc = login(port, c, "Cy \xc3\xa9\xe2\x9c\x93", std::nullopt, json{{"lat", -90}, {"lng", 180}});
         must(la && lb && lc, "login");
         must(la->client->expect("peer-joined").has_value(), "joined");
         lb->client->close();
         must(la->client->expect("peer-left").has_value(), "left");
         // The fourth connection, index 3, is the last one a stream can number.
         auto ld = login(port, d, "Di", "dev-d");
         must(ld && lc->client->expect("peer-joined").has_value(), "joined again");
       }},
      {"before_authentication",
       [](std::uint16_t port) {
         // The login is spelled out here because other messages have to go between the challenge
         // and its response.
         auto cl = TestClient::connect(port);
         must(cl != nullptr, "connect");
         cl->send_json({{"type", "register"}, {"peerId", a.hex}, {"displayName", "Ada"}, {"deviceId", nullptr}, {"geo", nullptr}});
         auto ch = cl->expect("challenge");
         must(ch.has_value(), "challenge");
         cl->send_json(signal(b, offer(kSdp)));
         cl->send_json({{"type", "geo-update"}, {"geo", {{"lat", 10}, {"lng", 20}}}});
         cl->send_json({{"type", "pong"}});
         cl->send_json({{"type", "challenge-response"}, {"signature", a.sign_hex((*ch)["nonce"])}});
         // Getting the map shows that the messages sent too early did not cost the client its
         // connection or its challenge.
         must(cl->expect("network-map").has_value(), "map");
         auto own = signal(a, offer(kSdp));
         own["fromPeerId"] = a.hex;
         cl->send_json(own);
         must(cl->expect("error").has_value(), "no other device");
       }},
      {"mistakes_after_login",
       [](std::uint16_t port) {
         auto la = login(port, a, "Ada", "dev-a");
         must(la.has_value(), "login");
         TestClient& cl = *la->client;
         cl.send_text("not json");
         cl.send_text("[1,2,3]");
         cl.send_text(R"({"type":42})");
         cl.send_json({{"type", "nope"}, {"x", 1}});
         cl.send_json({{"type", "register"}, {"peerId", a.hex}, {"displayName", "again"}});
         // 128 hex digits are the 64 bytes of an Ed25519 signature, so the form is right and only
         // the value is wrong.
         cl.send_json({{"type", "challenge-response"}, {"signature", std::string(128, '0')}});
         // Peer b never connects in this scenario, so this well-formed signal has no receiver.
         cl.send_json(signal(b, offer(kSdp)));
         cl.send_json(signal(b, {{"type", "offer"}}));
         cl.send_json({{"type", "signal"}, {"targetPeerId", "xyz"}, {"payload", offer(kSdp)}});
         cl.send_json({{"type", "geo-update"}, {"geo", {{"lat", 91}, {"lng", 0}}}});
         // Seventy nested arrays, properly closed: the text is valid JSON and stands out only by
         // its depth.
         cl.send_text(std::string(70, '[') + std::string(70, ']'));
         cl.send_binary("\x01\x02\x03");
         must(cl.expect("error").has_value(), "errors");
         cl.close();
       }},
      {"spoofed_sender",
       [](std::uint16_t port) {
         auto la = login(port, a, "Ada", "dev-a");
         auto lb = login(port, b, "Bo", "dev-b");
         must(la && lb, "login");
         auto spoof = signal(b, offer(kSdp));
         // The connection is logged in as a but claims to be b. Unlike the mistakes above, this
         // has to end the connection.
         spoof["fromPeerId"] = b.hex;
         la->client->send_json(spoof);
         must(la->client->wait_closed().has_value(), "closed");
       }},
      {"wrong_signature",
       [](std::uint16_t port) {
         auto observer = login(port, c, "Observer", "dev-o");
         must(observer.has_value(), "login");
         auto cl = TestClient::connect(port);
         cl->send_json({{"type", "register"}, {"peerId", a.hex}, {"displayName", "fake"}});
         auto ch = cl->expect("challenge");
         must(ch.has_value(), "challenge");
         // A genuine signature of the right nonce, but made with b's key while the client
         // registered as a.
         cl->send_json({{"type", "challenge-response"}, {"signature", b.sign_hex((*ch)["nonce"])}});
         must(cl->wait_closed().has_value(), "closed");
       }},
      {"first_message_not_register",
       [](std::uint16_t port) {
         for (const std::string& first :
              {std::string(R"({"type":"pong"})"), std::string("not json"),
               std::string(R"({"type":"register","peerId":"abc","displayName":"x"})"),
               std::string(R"({"type":"register","peerId":")") + a.hex + R"(","displayName":"x","deviceId":"bad id!"})"}) {
           // Each message gets a fresh connection, since the server must close it after the first
           // one. Four messages use up all four connection numbers, so a fifth would need another
           // scenario.
           auto cl = TestClient::connect(port);
           must(cl != nullptr, "connect");
           cl->send_text(first);
           must(cl->wait_closed().has_value(), "closed");
         }
       }},
      {"fragments_and_control_frames",
       [](std::uint16_t port) {
         auto la = login(port, a, "Ada", "dev-a");
         auto lb = login(port, b, "Bo", "dev-b");
         must(la && lb, "login");
         const std::string text = signal(b, offer(kSdp)).dump();
         // Cut after 20 and 120 bytes. The text must be at least 120 bytes long, or substr()
         // throws; the session description alone exceeds that.
         la->client->send_fragments({text.substr(0, 20), text.substr(20, 100), text.substr(120)});
         must(lb->client->expect("signal").has_value(), "fragmented signal");
         la->client->send_ping("are you there");
         la->client->send_json({{"type", "pong"}});
         must(la->client->flush(), "flush");
         la->client->close();
       }},
      {"oversized_text",
       [](std::uint16_t port) {
         auto la = login(port, a, "Ada", "dev-a");
         must(la.has_value(), "login");
         la->client->send_text(std::string(kMaxText + 1, 'x'));
         must(la->client->wait_closed().has_value(), "closed");
       }},
      {"oversized_fragments",
       [](std::uint16_t port) {
         auto la = login(port, a, "Ada", "dev-a");
         must(la.has_value(), "login");
         // Two fragments that add up to one message of 80000 bytes, over which the server has to
         // close the connection.
         la->client->send_fragments({std::string(40000, ' '), std::string(40000, ' ')});
         must(la->client->wait_closed().has_value(), "closed");
       }},
      {"ping_rounds",
       [](std::uint16_t port) {
         auto la = login(port, a, "Ada", "dev-a");
         auto lb = login(port, b, "Bo", "dev-b");
         must(la && lb, "login");
         // From here on lb leaves pings unanswered, while la goes on and sees two of them; the
         // server then has five seconds to drop lb.
         lb->client->auto_pong = false;
         must(la->client->expect("ping").has_value() && la->client->expect("ping").has_value(), "pings");
         must(lb->client->wait_closed(std::chrono::seconds(5)).has_value(), "ping timeout");
       },
       std::chrono::milliseconds(300)},
      {"replaced_device",
       [](std::uint16_t port) {
         auto first = login(port, a, "Ada", "same-device");
         // Same key and same device id, so the newer login takes over and the first connection
         // must be closed.
         auto second = login(port, a, "Ada again", "same-device");
         must(first && second, "login");
         must(first->client->wait_closed().has_value(), "replaced");
       }},
      {"upper_case_peer_id",
       [](std::uint16_t port) {
         auto lb = login(port, b, "Bo", "dev-b");
         must(lb.has_value(), "login");
         auto cl = TestClient::connect(port);
         std::string upper = a.hex;
         // The cast to unsigned char is required: toupper() is undefined for negative values.
         // Digits stay as they are, so only the letters of the hex id change.
         for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
         cl->send_json({{"type", "register"}, {"peerId", upper}, {"displayName", "ADA"}, {"deviceId", "dev_A-1"}});
         auto ch = cl->expect("challenge");
         must(ch.has_value(), "challenge");
         cl->send_json({{"type", "challenge-response"}, {"signature", a.sign_hex((*ch)["nonce"])}});
         must(cl->expect("peer-list").has_value(), "list");
         cl->send_json(signal(b, candidate("3 1 tcp 1518280447 127.0.0.1 9 typ host tcptype active")));
         must(lb->client->expect("signal").has_value(), "signal");
       }},
  };
  return all;
}

}  // namespace
}  // namespace quorvane::discovery::test

int main(int argc, char** argv) {
  using namespace quorvane::discovery::test;
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  // Has to come before anything else uses libsodium, including the key pairs that the first call
  // of recordings() creates.
  quorvane::fuzzing::use_fixed_random();
  const std::filesystem::path dir = argv[1];
  std::filesystem::create_directories(dir);
  for (const Recording& r : recordings()) {
    quorvane::discovery::Config config = test_config();
    config.ping_interval = r.ping_interval;
    std::vector<quorvane::fuzzing::StreamRecord> records;
    {
      ServerHarness server(config);
      // Declared after the server and therefore destroyed first, so the relay's thread has ended
      // before the server goes away.
      Relay relay(server.port());
      try {
        r.run(relay.port());
      } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", r.name, e.what());
        return 1;
      }
      // The scenario's clients are locals of its function and gone by now, so their hang-ups can
      // still be recorded. The relay must be alive and running for this, hence the call inside the
      // block.
      records = relay.finish();
    }
    // Binary mode keeps the bytes exact; text mode would change newline bytes on some platforms.
    std::ofstream(dir / r.name, std::ios::binary) << quorvane::fuzzing::encode_stream(records);
    std::printf("%s: %zu records\n", r.name, records.size());
  }
  return 0;
}
