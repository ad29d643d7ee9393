// One WebSocket connection of a client.
//
// States: await_register -> await_response (challenge sent) -> authenticated
// -> closing -> closed. The session reads client frames (ws_frame), assembles
// messages of at most kMaxText bytes, checks the rate limits, parses and
// acts. Outgoing texts are queued and leave in gathered writes: everything
// queued during one turn of the event loop goes out in one system call.
// Protocol abuse gets an `error` text and then a close; ordinary mistakes
// get an `error` text and the connection stays.
#pragma once

#include "protocol.hpp"
#include "rate_limiter.hpp"
#include "send_queue.hpp"
#include "types.hpp"
#include "watch.hpp"
#include "ws_frame.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::discovery {

class Hub;

class Session : public std::enable_shared_from_this<Session> {
 public:
  enum class State { await_register, await_response, authenticated, closing, closed };

  // `early` holds bytes that arrived right behind the upgrade request.
  Session(Hub& hub, ConnId id, boost::asio::ip::tcp::socket&& socket, std::string_view early);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  void start();

  ConnId id() const { return id_; }
  State state() const { return state_; }
  const PeerKey& peer() const { return peer_; }
  const std::string& peer_hex() const { return peer_hex_; }
  const std::string& display_name() const { return display_name_; }
  const std::string& device_id() const { return device_id_; }
  const std::optional<GeoPoint>& geo() const { return geo_; }

  // ---- outgoing, used by the hub ----
  void send(Message m);             // overflow of the hard bound closes the connection
  // Like send, but written with the hub's next cork round (announcements, pings, maps):
  // many of them then share one write.
  void send_bulk(Message m);
  void flush_corked();
  bool send_relay(Message m);       // false (nothing queued) when the queue is over its relay bound
  // A newer map replaces one not yet written; a version already sent is skipped.
  void send_map(const Message& m, std::uint64_t version);
  void send_error(std::string_view text);  // rate-limited
  void close_with_error(std::string_view text, std::uint16_t code);
  void close_going_away();  // server shutdown
  void ping_tick(Clock::time_point now);
  void set_backlog(std::uint64_t cursor, std::uint64_t end);
  std::int64_t ice_issued_unix() const { return ice_issued_unix_; }
  void set_ice_issued_unix(std::int64_t t) { ice_issued_unix_ = t; }

  // The hub is being destroyed (only pending handlers remain): forget it.
  void hub_gone();

  // Hub bookkeeping.
  bool attached = false;
  bool watching = false;  // sent a watch list: hears only of what it watches
  bool own_map_stale = false;             // a watched peer came, went or moved since its last map
  Clock::time_point own_map_at{};         // when its last map was queued
  bool corked = false;  // waiting in the hub's cork list
  std::size_t auth_index = static_cast<std::size_t>(-1);

  struct Batch;

 private:
  void arm_deadline(Clock::duration d, bool abort_on_expiry);
  void ensure_read_space();
  void do_read();
  void on_read(const boost::system::error_code& ec, std::size_t n);
  void process_input();
  void on_frame(const ws::Frame& frame);
  void on_close_frame(std::string_view payload);
  void on_message(bool text, std::string_view body);
  void handle_message(bool text, std::string_view body);
  void on_register(RegisterMsg& m);
  void on_challenge_response(const ChallengeResponseMsg& m);
  void on_watch(WatchMsg& m);
  void fail(std::uint16_t code, std::string_view reason);
  void begin_close(std::uint16_t code, std::string_view reason);
  void overflow();
  void schedule_flush();
  void flush();
  void on_write(const boost::system::error_code& ec);
  void abort();
  void finish();

  Hub* hub_;
  ConnId id_;
  boost::asio::ip::tcp::socket socket_;
  boost::asio::steady_timer deadline_;
  State state_ = State::await_register;

  // Input.
  std::unique_ptr<std::uint8_t[]> rbuf_;
  std::size_t rcap_ = 0;
  std::size_t rlen_ = 0;
  std::string fragments_;  // a fragmented message being assembled
  bool in_fragments_ = false;
  bool fragments_text_ = false;

  // Output.
  ConnectionLimiter limiter_;
  SendQueue queue_;
  std::vector<std::string> control_;  // pong frames, ahead of queued texts
  Message pending_map_;               // newest map not yet written
  std::uint64_t last_map_version_ = 0;  // only the version: old maps are not kept alive
  std::unique_ptr<Batch> batch_;      // the write in flight
  std::uint64_t backlog_cursor_ = 0;
  std::uint64_t backlog_end_ = 0;
  Clock::time_point write_started_{};
  bool writing_ = false;
  bool flush_scheduled_ = false;
  bool urgent_ = false;  // a text that should not wait for the cork round is queued
  bool overflowed_ = false;

  // Closing handshake.
  std::uint16_t close_code_ = ws::close_code::normal;
  std::string close_reason_;
  std::string close_reply_;  // our answer to a client's close frame
  bool close_queued_ = false;
  bool close_sent_ = false;
  bool close_received_ = false;
  bool input_broken_ = false;  // framing lost (oversized or malformed frame): input is discarded

  enum class PingState : std::uint8_t { none, queued, written } ping_state_ = PingState::none;
  bool heard_ = false;  // a message arrived since the last ping was written
  std::uint8_t missed_pings_ = 0;

  PeerKey peer_;
  std::string peer_hex_;
  std::string display_name_;
  std::string device_id_;
  std::optional<GeoPoint> geo_;
  std::array<std::uint8_t, kNonceBytes> nonce_{};
  std::vector<PeerKey> watch_parts_;  // a watch list arriving in parts
  WatchRate watch_rate_;
  std::int64_t ice_issued_unix_ = 0;
};

}  // namespace quorvane::discovery
