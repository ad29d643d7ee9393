/*
 * Runs one client connection: it reads WebSocket frames, joins them into messages, drives the
 * register and challenge exchange, and writes what is queued. Input goes from do_read through
 * process_input, on_frame and on_message to handle_message. Output gathers in the queue, the
 * pongs, the map slot and the backlog until flush packs it into one write, and on_write decides
 * what follows. state_ only moves forward, and checks such as state_ >= closing rely on that
 * order. Pending handlers hold a shared pointer to the session, so start needs a session that a
 * shared_ptr owns.
 */
#include "session.hpp"

#include "hub.hpp"
#include "log.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <variant>

namespace quorvane::discovery {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

namespace {
constexpr auto kCloseGrace = 5s;  // a closing connection gets this long before a hard close
constexpr std::size_t kReadInitial = 1024;
constexpr std::size_t kReadMax = kMaxText + 14;  // one whole frame of the largest message
constexpr std::size_t kBatchMessages = 64;
constexpr std::size_t kBatchBytes = 256 * 1024;
constexpr std::size_t kMaxPendingControl = 16;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The codes accepted from a client's close frame. 1004 to 1006 and 1015 are reserved values that
// do not belong on the wire.
bool valid_close_code(std::uint16_t code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}
}  // namespace

// One gathered write: pong frames, queued texts with their frame headers, and
// possibly the close frame last. Reused through a small pool.
struct Session::Batch {
  std::vector<std::string> control;
  std::vector<Message> messages;
  std::vector<ws::Header> headers;
  std::string close;
  std::vector<net::const_buffer> buffers;
  bool has_ping = false;

  void clear() {
    control.clear();
    messages.clear();
    headers.clear();
    close.clear();
    buffers.clear();
    has_ping = false;
  }
};

namespace {
// The server runs on one thread; the pool is per thread for in-process tests.
thread_local std::vector<std::unique_ptr<Session::Batch>> g_batch_pool;

std::unique_ptr<Session::Batch> take_batch() {
  if (g_batch_pool.empty()) return std::make_unique<Session::Batch>();
  auto b = std::move(g_batch_pool.back());
  g_batch_pool.pop_back();
  return b;
}

// Clearing first drops the shares in the written texts, so an idle batch keeps no broadcast text
// alive. When 256 batches are pooled, further ones are freed.
void return_batch(std::unique_ptr<Session::Batch> b) {
  if (!b || g_batch_pool.size() >= 256) return;
  b->clear();
  if (b->buffers.capacity() > 4 * kBatchMessages) {
    b->buffers.shrink_to_fit();
    b->headers.shrink_to_fit();
    b->messages.shrink_to_fit();
  }
  g_batch_pool.push_back(std::move(b));
}
}  // namespace

// `early` is the first input and is copied, because start parses it from rbuf_. 1000 early bytes
// give a buffer of 1256, 100 give the minimum of 1024. No asynchronous work starts here, since
// shared_from_this needs an owner first.
Session::Session(Hub& hub, ConnId id, tcp::socket&& socket, std::string_view early)
    : hub_(&hub),
      id_(id),
      socket_(std::move(socket)),
      deadline_(socket_.get_executor()),
      limiter_(hub.config().rate, Clock::now()),
      queue_(hub.config().send_queue_bytes) {
  rcap_ = std::max(kReadInitial, std::min(kReadMax, early.size() + 256));
  rbuf_ = std::make_unique<std::uint8_t[]>(rcap_);
  rlen_ = std::min(early.size(), rcap_);
  std::memcpy(rbuf_.get(), early.data(), rlen_);
  hub_->session_created(this);
}

Session::~Session() {
  if (hub_) {
    hub_->detach(this);
    hub_->session_destroyed(this);
  }
}

// After this hub_ is null, which is why other methods test it. Closing the socket makes pending
// operations end with an error, and their handlers then finish the session.
void Session::hub_gone() {
  hub_ = nullptr;
  boost::system::error_code ignored;
  socket_.close(ignored);
}

void Session::start() {
  if (hub_->shutting_down()) {
    close_going_away();
  } else {
    hub_->attach(this);
    // Armed once for the whole exchange: register does not extend it, so both register and the
    // challenge answer must arrive in this time.
    arm_deadline(hub_->config().auth_timeout, false);
  }
  // Early bytes must be parsed before the first read: a client that already sent its register may
  // send nothing more until it is answered.
  if (rlen_ > 0) {
    process_input();
    if (state_ == State::closed) return;
  }
  do_read();
}

// One timer serves authentication and closing; arming it again cancels the earlier wait. A handler
// already queued cannot be cancelled, so the expiry also checks the state and does nothing to a
// session that authenticated meanwhile.
void Session::arm_deadline(Clock::duration d, bool abort_on_expiry) {
  deadline_.expires_after(d);
  deadline_.async_wait([self = shared_from_this(), abort_on_expiry](const boost::system::error_code& ec) {
    if (ec) return;  // cancelled or re-armed
    if (abort_on_expiry) {
      self->abort();
    } else if (self->state_ == State::await_register || self->state_ == State::await_response) {
      log_event(LogLevel::info, "session.auth_timeout", {{"conn", self->id_}});
      self->close_with_error("authentication timed out: register and answer the challenge in time",
                             ws::close_code::policy_error);
    }
  });
}

// ---------------------------------------------------------------- reading

void Session::ensure_read_space() {
  // Grows only when fewer than 512 bytes are free. With a capacity of 1024 and 600 bytes held, 424
  // are free and the buffer doubles to 2048. It stops at kReadMax, where a partial frame still
  // leaves room because the largest whole one fits.
  if (rcap_ - rlen_ >= 512 || rcap_ >= kReadMax) return;
  const std::size_t cap = std::min(kReadMax, std::max(rcap_ * 2, rlen_ + 512));
  auto bigger = std::make_unique<std::uint8_t[]>(cap);
  std::memcpy(bigger.get(), rbuf_.get(), rlen_);
  rbuf_ = std::move(bigger);
  rcap_ = cap;
}

// At most one read is pending, and rbuf_ is replaced only between reads, because the operation
// writes to the address given here.
void Session::do_read() {
  ensure_read_space();
  socket_.async_read_some(net::buffer(rbuf_.get() + rlen_, rcap_ - rlen_),
                          [self = shared_from_this()](const boost::system::error_code& ec, std::size_t n) {
                            self->on_read(ec, n);
                          });
}

void Session::on_read(const boost::system::error_code& ec, std::size_t n) {
  if (ec) {
    if (ec != net::error::eof && ec != net::error::operation_aborted && ec != net::error::connection_reset) {
      log_event(LogLevel::debug, "session.read_error", {{"conn", id_}, {"error", ec.message()}});
    }
    finish();
    return;
  }
  if (state_ == State::closed) return;
  rlen_ += n;
  process_input();
  if (state_ == State::closed) return;
  // A buffer grown for a large message goes back to its small size when idle.
  if (rlen_ == 0 && rcap_ > 4 * kReadInitial) {
    rbuf_ = std::make_unique<std::uint8_t[]>(kReadInitial);
    rcap_ = kReadInitial;
  }
  do_read();
}

// Takes whole frames from the front of the buffer and keeps a partial one for the next read.
// Frames are still parsed while closing, as the client's close frame has to be seen.
void Session::process_input() {
  if (input_broken_) {  // after a framing error nothing more can be read as frames
    rlen_ = 0;
    return;
  }
  std::size_t off = 0;
  while (off < rlen_ && state_ != State::closed) {
    const ws::ParseResult r = ws::parse_frame(rbuf_.get() + off, rlen_ - off, kMaxText);
    if (r.status == ws::ParseStatus::need_more) break;
    if (r.status == ws::ParseStatus::error) {
      rlen_ = 0;
      // Reads go on after this, but their bytes are discarded. Only the oversized case gets an
      // error text first; fail sends no text, just the close frame.
      input_broken_ = true;
      if (r.error_code == ws::close_code::too_big) {
        log_event(LogLevel::info, "session.oversized", {{"conn", id_}});
        close_with_error("message too large: the limit is 65536 bytes", ws::close_code::too_big);
      } else {
        log_event(LogLevel::info, "session.protocol_error", {{"conn", id_}, {"error", r.error}});
        fail(r.error_code, r.error);
      }
      return;
    }
    on_frame(r.frame);
    off += r.consumed;
  }
  if (state_ == State::closed) return;
  if (off > 0) {
    std::memmove(rbuf_.get(), rbuf_.get() + off, rlen_ - off);
    rlen_ -= off;
  }
}

void Session::on_frame(const ws::Frame& frame) {
  switch (frame.op) {
    case ws::Opcode::close:
      on_close_frame(frame.payload);
      return;
    case ws::Opcode::ping:
      // Nothing may follow a close frame, and a client that pings faster than it reads gets no
      // more than 16 waiting pongs.
      if (close_queued_ || control_.size() >= kMaxPendingControl) return;
      // Pings use the same allowance as messages, but only abuse has an effect: a ping that is
      // merely over the limit is still answered.
      if (limiter_.inbound(frame.payload.size(), Clock::now()) == RateVerdict::abuse) {
        close_with_error("rate limit exceeded repeatedly: closing", ws::close_code::policy_error);
        return;
      }
      control_.push_back(ws::control_frame(ws::Opcode::pong, frame.payload));
      schedule_flush();
      return;
    // A pong frame is no sign of life here: heard_ is set by messages, since the server's own ping
    // is a text message.
    case ws::Opcode::pong:
      return;
    case ws::Opcode::text:
    case ws::Opcode::binary:
      if (in_fragments_) {
        fail(ws::close_code::protocol_error, "a new message began inside a fragmented one");
        return;
      }
      if (frame.fin) {
        on_message(frame.op == ws::Opcode::text, frame.payload);
      } else {
        in_fragments_ = true;
        fragments_text_ = frame.op == ws::Opcode::text;
        fragments_.assign(frame.payload);
      }
      return;
    case ws::Opcode::continuation:
      if (!in_fragments_) {
        fail(ws::close_code::protocol_error, "a continuation frame without a message");
        return;
      }
      // Checked before appending, so fragments_ stays within the limit: 40000 bytes held and 30000
      // more make 70000 and are refused.
      if (fragments_.size() + frame.payload.size() > kMaxText) {
        fragments_.clear();
        fragments_.shrink_to_fit();
        in_fragments_ = false;
        log_event(LogLevel::info, "session.oversized", {{"conn", id_}});
        close_with_error("message too large: the limit is 65536 bytes", ws::close_code::too_big);
        return;
      }
      fragments_.append(frame.payload);
      if (frame.fin) {
        in_fragments_ = false;
        std::string whole = std::move(fragments_);
        fragments_.clear();
        on_message(fragments_text_, whole);
      }
      return;
  }
}

// Either this answers our close and ends the connection, or ours is still being written, or the
// client began and gets its code back.
void Session::on_close_frame(std::string_view payload) {
  close_received_ = true;
  if (close_sent_) {  // the answer to our own close
    abort();
    return;
  }
  if (close_queued_) return;  // ours is on its way; its completion ends the connection
  std::uint16_t code = ws::close_code::normal;
  if (payload.size() == 1) {
    code = ws::close_code::protocol_error;
  } else if (payload.size() >= 2) {
    // The code comes in network byte order: 0x03 0xE8 gives 1000. The casts keep bytes above 127
    // from being sign-extended where char is signed.
    code = static_cast<std::uint16_t>((static_cast<unsigned char>(payload[0]) << 8) |
                                      static_cast<unsigned char>(payload[1]));
    if (!valid_close_code(code)) code = ws::close_code::protocol_error;
  }
  // Client-initiated close: answer at once, dropping whatever was still queued.
  if (state_ < State::closing) {
    state_ = State::closing;
    if (hub_) hub_->detach(this);
    arm_deadline(kCloseGrace, true);
  }
  queue_.clear();
  pending_map_.reset();
  backlog_cursor_ = backlog_end_;
  close_code_ = code;
  close_reason_.clear();
  schedule_flush();
}

void Session::on_message(bool text, std::string_view body) {
  if (state_ >= State::closing) return;
  // Checked on the whole message, as one character may be split between two fragments.
  if (text && !ws::valid_utf8(body)) {
    fail(ws::close_code::bad_payload, "text message is not valid UTF-8");
    return;
  }
  handle_message(text, body);
}

void Session::handle_message(bool text, std::string_view body) {
  const auto now = Clock::now();
  // Set before the rate check, so even a message that is then dropped shows that the client is
  // alive.
  heard_ = true;
  missed_pings_ = 0;
  switch (limiter_.inbound(body.size(), now)) {
    case RateVerdict::allow:
      break;
    case RateVerdict::drop:
      send_error("rate limit exceeded: message dropped");
      return;
    case RateVerdict::abuse:
      log_event(LogLevel::warn, "session.flood", {{"conn", id_}});
      close_with_error("rate limit exceeded repeatedly: closing", ws::close_code::policy_error);
      return;
  }
  if (!text) {
    if (state_ == State::await_register) {
      close_with_error("the first message must be a register text message", ws::close_code::policy_error);
    } else {
      send_error("binary messages are not supported: send JSON text");
    }
    return;
  }
  auto parsed = parse_client_message(body);
  // Before registration any mistake closes the connection; afterwards a malformed message only
  // earns an error reply.
  if (state_ == State::await_register) {
    if (!parsed.ok()) {
      close_with_error(parsed.error(), ws::close_code::policy_error);
      return;
    }
    if (auto* reg = std::get_if<RegisterMsg>(&parsed.value())) {
      on_register(*reg);
    } else {
      close_with_error("the first message must be register", ws::close_code::policy_error);
    }
    return;
  }
  if (!parsed.ok()) {
    send_error(parsed.error());
    return;
  }
  ClientMessage& msg = parsed.value();
  if (std::holds_alternative<RegisterMsg>(msg)) {
    send_error("register: this connection is already registered");
  } else if (auto* resp = std::get_if<ChallengeResponseMsg>(&msg)) {
    if (state_ != State::await_response) {
      send_error("challenge-response: no challenge is pending");
    } else {
      on_challenge_response(*resp);
    }
  } else if (auto* sig = std::get_if<SignalMsg>(&msg)) {
    // A claimed sender is optional and may use any letter case. A mismatch there closes the
    // connection, while a wrong device id is only answered with an error.
    if (state_ != State::authenticated) {
      send_error("signal: not authenticated yet; answer the challenge first");
    } else if (sig->claimed_from && lower(*sig->claimed_from) != peer_hex_) {
      log_event(LogLevel::warn, "session.spoofed_sender", {{"conn", id_}, {"peer", short_peer(peer_hex_)}});
      close_with_error("signal: fromPeerId is set by the server and must not name another peer",
                       ws::close_code::policy_error);
    } else if (sig->from_device && *sig->from_device != device_id_) {
      send_error("signal: fromDevice must be the deviceId this connection registered with");
    } else {
      hub_->relay_signal(*this, *sig);
    }
  } else if (auto* geo = std::get_if<GeoUpdateMsg>(&msg)) {
    geo_ = geo->geo;
    if (state_ == State::authenticated) hub_->geo_changed(*this, geo->geo);
  } else if (auto* watch = std::get_if<WatchMsg>(&msg)) {
    if (hub_->config().offers_watch_lists()) {
      on_watch(*watch);
    } else {
      send_error("unknown message type: watch");
    }
  } else if (std::holds_alternative<PongMsg>(msg)) {
    // heard_ is already set
  } else if (auto* unknown = std::get_if<UnknownMsg>(&msg)) {
    send_error("unknown message type: " + unknown->type);
  }
}

void Session::on_register(RegisterMsg& m) {
  peer_ = m.peer;
  peer_hex_ = peer_.hex();
  display_name_ = std::move(m.display_name);
  device_id_ = m.device_id ? std::move(*m.device_id) : hub_->anonymous_device_id(id_);
  geo_ = m.geo;
  // The nonce is new for each connection, so a signature made for another one does not verify
  // here. Until it is answered, peer_ is only a claim.
  randombytes_buf(nonce_.data(), nonce_.size());
  state_ = State::await_response;
  // Ahead of the challenge, so a watch list can arrive before the peer list is made.
  if (hub_->config().offers_watch_lists()) send(make_features());
  send(make_challenge(to_hex(nonce_.data(), nonce_.size())));
  log_event(LogLevel::debug, "session.registered", {{"conn", id_}, {"peer", short_peer(peer_hex_)}});
}

void Session::on_challenge_response(const ChallengeResponseMsg& m) {
  // The signature covers the raw nonce bytes, not the hex text sent in the challenge. The call
  // returns 0 when it verifies.
  if (crypto_sign_verify_detached(m.signature.data(), nonce_.data(), nonce_.size(), peer_.bytes.data()) != 0) {
    log_event(LogLevel::info, "session.bad_signature", {{"conn", id_}, {"peer", short_peer(peer_hex_)}});
    close_with_error("challenge-response: the signature does not verify against peerId",
                     ws::close_code::policy_error);
    return;
  }
  state_ = State::authenticated;
  deadline_.cancel();
  hub_->authenticated(*this);
}

// A list in parts is applied once whole; the cap counts the ids of all parts.
void Session::on_watch(WatchMsg& m) {
  // Parts with `more` set are merged and kept without charging watch_rate_; only a complete list
  // counts as an update. A list over the cap loses its earlier parts too.
  std::vector<PeerKey> ids = watch_parts_.empty() ? std::move(m.peers) : merge_ids(watch_parts_, m.peers);
  watch_parts_.clear();
  if (ids.size() > kMaxWatchIds) {
    watch_parts_.shrink_to_fit();
    send_error("watch: at most 5000 peer ids; the list was refused");
    return;
  }
  if (m.more) {
    watch_parts_ = std::move(ids);
    return;
  }
  watch_parts_.shrink_to_fit();
  if (!watch_rate_.allow(Clock::now())) {
    send_error("watch: at most 10 updates in 10 seconds; the update was refused");
    return;
  }
  hub_->watch_set(*this, std::move(ids));
}

// ---------------------------------------------------------------- writing

void Session::send(Message m) {
  if (state_ >= State::closing || overflowed_) return;
  if (queue_.push(std::move(m)) == SendQueue::Push::overflow) {
    overflow();
    return;
  }
  urgent_ = true;
  schedule_flush();
}

// For texts that can wait: an idle session joins the hub's next cork round. urgent_ is left alone,
// so on_write may leave them for a later round.
void Session::send_bulk(Message m) {
  if (state_ >= State::closing || overflowed_) return;
  if (queue_.push(std::move(m)) == SendQueue::Push::overflow) {
    overflow();
    return;
  }
  if (!writing_ && !flush_scheduled_ && !corked && hub_) hub_->cork(*this);
}

void Session::flush_corked() {
  if (!flush_scheduled_) flush();
}

// Returns false when the text was not queued, so that the caller can tell the sender. A refusal
// does not close this connection, unlike an overflow in send.
bool Session::send_relay(Message m) {
  if (state_ >= State::closing || overflowed_) return false;
  if (queue_.push_relay(std::move(m)) != SendQueue::Push::queued) return false;
  urgent_ = true;
  schedule_flush();
  return true;
}

// Holds only the latest map: an unsent older one is overwritten, so maps do not pile up for a slow
// reader. The slot is not counted in queue_.
void Session::send_map(const Message& m, std::uint64_t version) {
  if (state_ >= State::closing || overflowed_ || version == last_map_version_) return;
  pending_map_ = m;
  last_map_version_ = version;
  if (!writing_ && !flush_scheduled_ && !corked && hub_) hub_->cork(*this);
}

void Session::send_error(std::string_view text) {
  if (!limiter_.may_send_error(Clock::now())) return;
  send(make_error(text));
}

// The hard bound was hit: the reader is far behind. Closing is deferred to a
// fresh handler so that a broadcast loop never sees the connection lists change.
void Session::overflow() {
  overflowed_ = true;
  net::post(socket_.get_executor(), [self = shared_from_this()] {
    if (self->state_ >= State::closing) return;
    log_event(LogLevel::warn, "session.send_queue_overflow", {{"conn", self->id_}});
    self->queue_.clear();
    self->pending_map_.reset();
    self->backlog_cursor_ = self->backlog_end_;
    // Must be reset first, or close_with_error would skip the error text. The queue cleared above
    // has room for it.
    self->overflowed_ = false;
    self->close_with_error("send queue overflow: this connection does not read fast enough; closing",
                           ws::close_code::policy_error);
  });
}

void Session::close_with_error(std::string_view text, std::uint16_t code) {
  if (state_ >= State::closing) return;
  if (!overflowed_ && queue_.push(make_error(text)) == SendQueue::Push::overflow) {
    queue_.clear();
    queue_.push(make_error(text));
  }
  begin_close(code, text.substr(0, 100));
}

void Session::close_going_away() {
  if (state_ >= State::closing) return;
  begin_close(ws::close_code::going_away, "server shutting down");
}

// A failure of the WebSocket protocol itself: no more texts, just the close frame.
void Session::fail(std::uint16_t code, std::string_view reason) {
  if (state_ >= State::closing) return;
  queue_.clear();
  begin_close(code, reason);
}

// Takes the session out of the hub, switches the timer to the grace time and leaves the close
// frame to flush, which adds it once the queue is empty. A second call does nothing.
void Session::begin_close(std::uint16_t code, std::string_view reason) {
  if (state_ >= State::closing) return;
  state_ = State::closing;
  close_code_ = code;
  // A control frame carries at most 125 bytes of payload; the 2 of the code and 100 of the reason
  // fit.
  close_reason_ = std::string(reason.substr(0, 100));
  if (hub_) hub_->detach(this);
  pending_map_.reset();
  backlog_cursor_ = backlog_end_;
  arm_deadline(kCloseGrace, true);
  schedule_flush();
}

// The range excludes `end`. flush makes its texts in small portions as earlier ones are written,
// so a long backlog does not fill the send queue at once.
void Session::set_backlog(std::uint64_t cursor, std::uint64_t end) {
  backlog_cursor_ = cursor;
  backlog_end_ = end;
  schedule_flush();
}

void Session::ping_tick(Clock::time_point now) {
  if (state_ != State::authenticated && state_ != State::await_response) return;
  // A client that is far behind in reading answers late; it is dropped only
  // after two ping rounds without a single message from it.
  if (ping_state_ == PingState::written && !heard_) {
    // A silent client gets a ping in round 1. Round 2 finds it written and unanswered, counts 1
    // and queues another; round 3 counts 2 and closes. A ping still waiting in the queue is not
    // held against the client.
    if (++missed_pings_ >= 2) {
      log_event(LogLevel::info, "session.ping_timeout", {{"conn", id_}});
      close_with_error("ping timeout: no answer to ping", ws::close_code::policy_error);
      return;
    }
  } else if (heard_) {
    missed_pings_ = 0;
  }
  // A single write that has not finished in this long means the peer stopped reading.
  const Clock::duration stall = std::max<Clock::duration>(2 * hub_->config().ping_interval, 10s);
  // With a ping interval of 3 s the limit is 10 s, with 30 s it is 60 s. No close frame is tried,
  // because it would have to wait behind the stuck write.
  if (writing_ && now - write_started_ >= stall) {
    log_event(LogLevel::info, "session.write_stalled", {{"conn", id_}});
    abort();
    return;
  }
  if (ping_state_ != PingState::queued) {
    ping_state_ = PingState::queued;
    send_bulk(hub_->ping_message());
  }
}

// At most one flush is posted. While a write is pending none is needed, as on_write looks at what
// has come in since.
void Session::schedule_flush() {
  if (writing_ || flush_scheduled_ || state_ == State::closed) return;
  flush_scheduled_ = true;
  net::post(socket_.get_executor(), [self = shared_from_this()] {
    self->flush_scheduled_ = false;
    self->flush();
  });
}

// Builds one batch in the order pongs, queued texts, map, close frame. Writes must not overlap on
// the socket, or their frames could mix, so it returns while one is pending.
void Session::flush() {
  if (writing_ || state_ == State::closed) return;
  // The backlog is drawn only when the queue is empty, so texts already queued go first, and in at
  // most 64 steps per flush.
  if (queue_.empty() && backlog_cursor_ < backlog_end_ && state_ == State::authenticated && hub_) {
    for (std::size_t i = 0; i < kBatchMessages && backlog_cursor_ < backlog_end_; ++i) {
      if (Message m = hub_->next_backlog(*this, backlog_cursor_, backlog_end_)) queue_.push(std::move(m));
    }
  }
  auto b = take_batch();
  const bool was_urgent = urgent_;
  b->control = std::move(control_);
  control_.clear();
  std::size_t bytes = 0;
  while (!queue_.empty() && b->messages.size() < kBatchMessages && bytes < kBatchBytes) {
    Message m = queue_.pop();
    bytes += m->size();
    if (hub_ && m == hub_->ping_message()) b->has_ping = true;
    b->messages.push_back(std::move(m));
  }
  // What stays queued behind an urgent text keeps the urgency (see on_write).
  urgent_ = was_urgent && !queue_.empty();
  if (pending_map_ && b->messages.size() < kBatchMessages) {
    b->messages.push_back(std::move(pending_map_));
    pending_map_.reset();
  }
  // The close frame goes last, once everything before it is out.
  if (state_ == State::closing && !close_queued_ && queue_.empty()) {
    // An answer to the client's close carries only the code. close_queued_ then keeps a second
    // close frame from being made.
    b->close = close_received_ ? ws::close_frame(close_code_, "") : ws::close_frame(close_code_, close_reason_);
    close_queued_ = true;
  }
  if (b->control.empty() && b->messages.empty() && b->close.empty()) {
    return_batch(std::move(b));
    return;
  }
  // Sized before addresses are taken: growing the vector later would move the headers and leave
  // the buffers dangling.
  b->headers.resize(b->messages.size());
  for (const auto& c : b->control) b->buffers.push_back(net::buffer(c));
  for (std::size_t i = 0; i < b->messages.size(); ++i) {
    const std::size_t n = ws::encode_header(ws::Opcode::text, b->messages[i]->size(), b->headers[i]);
    b->buffers.push_back(net::buffer(b->headers[i].data(), n));
    b->buffers.push_back(net::buffer(*b->messages[i]));
  }
  if (!b->close.empty()) b->buffers.push_back(net::buffer(b->close));
  if (hub_) hub_->note_write(b->messages.size());
  if (b->has_ping && ping_state_ == PingState::queued) {
    // From here on the client can answer; any text it sends counts. (Marked now,
    // not on completion: the answer may be read before the completion runs.)
    ping_state_ = PingState::written;
    heard_ = false;
  }
  writing_ = true;
  write_started_ = Clock::now();
  // Keeps the memory behind the buffers alive until on_write, because async_write does not copy
  // it.
  batch_ = std::move(b);
  net::async_write(socket_, batch_->buffers,
                   [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
                     self->on_write(ec);
                   });
}

void Session::on_write(const boost::system::error_code& ec) {
  writing_ = false;
  std::unique_ptr<Batch> b = std::move(batch_);
  const bool wrote_close = !b->close.empty();
  return_batch(std::move(b));
  if (ec) {
    abort();
    return;
  }
  if (wrote_close) {
    close_sent_ = true;
    // Our close answered theirs: done. Otherwise theirs will answer ours
    // (on_close_frame); our side of the stream ends here either way, and input
    // is read (and dropped) until the client closes or the grace time ends.
    if (close_received_) {
      abort();
    } else {
      boost::system::error_code ignored;
      socket_.shutdown(tcp::socket::shutdown_send, ignored);
    }
    return;
  }
  // Urgent texts, a backlog being drained, a long queue or a close go on at
  // once; texts that can wait (announcements) wait for the next cork round.
  if (urgent_ || !control_.empty() || backlog_cursor_ < backlog_end_ || queue_.size() >= kBatchMessages ||
      (state_ == State::closing && !close_queued_)) {
    flush();
  } else if ((!queue_.empty() || pending_map_) && hub_ && !corked) {
    hub_->cork(*this);
  }
}

void Session::abort() {
  if (state_ == State::closed) return;
  boost::system::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  finish();
}

// Takes effect once, whether a read error, a write error or the timer comes first. rbuf_ and
// batch_ are left alone, as pending operations may use them until their handlers run.
void Session::finish() {
  if (state_ == State::closed) return;
  state_ = State::closed;
  // Without this the waiting handler would keep the session alive until the deadline.
  deadline_.cancel();
  if (hub_) hub_->detach(this);
  queue_.clear();
  control_.clear();
  pending_map_.reset();
  fragments_.clear();
  fragments_.shrink_to_fit();
  boost::system::error_code ignored;
  socket_.close(ignored);
}

}  // namespace quorvane::discovery
