/*
 * Keeps one NATS connection and its subscriptions for the thread that runs the io_context. The C
 * callbacks copy what they need and post it through a Bridge, so connection state, the
 * subscription map and the handlers are touched on that thread and need no lock. A first
 * connection goes from start() through try_connect(), which blocks on a helper thread, to
 * connect_done(), which either takes the connection over or arms a timer for another try. Later
 * drops are mended by the client itself and arrive as note_down() and note_up(). Subjects may be
 * subscribed before there is a connection; connect_done() makes those subscriptions real.
 */
#include "cluster/nats_link.hpp"

#include "log.hpp"

#include <boost/asio/post.hpp>
#include <nats/nats.h>

#include <atomic>
#include <mutex>
#include <vector>

namespace quorvane::discovery::cluster {

namespace net = boost::asio;
using namespace std::chrono_literals;

// The closure given to the NATS client in place of the NatsLink itself, so a late callback reaches
// an object that still exists.
struct NatsLink::Bridge {
  net::io_context* ioc = nullptr;
  std::atomic<NatsLink*> link{nullptr};  // null once the link is gone; read on the io thread only

  // Whether the link still exists is decided when the work runs, not when it is posted. Work
  // queued before the destructor cleared link is therefore dropped without touching the dead
  // object. The lambda is mutable so that f can move its captured strings out.
  template <typename F>
  void post(F&& f) {
    net::post(*ioc, [this, f = std::forward<F>(f)]() mutable {
      if (NatsLink* l = link.load()) f(*l);
    });
  }
};

namespace {

// The client's threads may run a callback after the connection is destroyed,
// so bridges live until the process ends (one per link; a link is made once).
NatsLink::Bridge* keep_bridge() {
  // The vector holds pointers, so a bridge keeps its address when the vector grows, and the client
  // may keep that address as its closure.
  static std::mutex mu;
  static std::vector<std::unique_ptr<NatsLink::Bridge>> bridges;
  std::lock_guard lock(mu);
  bridges.push_back(std::make_unique<NatsLink::Bridge>());
  return bridges.back().get();
}

// The callback owns the message and must destroy it. Subject and data are copied first because
// both point into the message; the data is copied by length, as a payload need not end in a zero
// byte.
void on_message(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
  auto* bridge = static_cast<NatsLink::Bridge*>(closure);
  std::string subject = natsMsg_GetSubject(msg);
  std::string data(natsMsg_GetData(msg), static_cast<std::size_t>(natsMsg_GetDataLength(msg)));
  natsMsg_Destroy(msg);
  bridge->post([subject = std::move(subject), data = std::move(data)](NatsLink& l) mutable {
    l.deliver(std::move(subject), std::move(data));
  });
}

void on_connected(natsConnection*, void* closure) {
  static_cast<NatsLink::Bridge*>(closure)->post([](NatsLink& l) { l.note_up(); });
}

void on_disconnected(natsConnection*, void* closure) {
  static_cast<NatsLink::Bridge*>(closure)->post([](NatsLink& l) { l.note_down("disconnected from NATS"); });
}

void on_closed(natsConnection*, void* closure) {
  static_cast<NatsLink::Bridge*>(closure)->post([](NatsLink& l) { l.note_down("the NATS connection closed"); });
}

// Takes the text on the client's thread and logs on the io thread; like other posted work, it is
// dropped once the link is gone.
void on_error(natsConnection*, natsSubscription*, natsStatus err, void* closure) {
  std::string text = natsStatus_GetText(err);
  static_cast<NatsLink::Bridge*>(closure)->post([text = std::move(text)](NatsLink&) {
    log_event(LogLevel::warn, "cluster.nats_error", {{"error", text}});
  });
}

}  // namespace

NatsLink::NatsLink(net::io_context& ioc, NatsSettings settings, Handlers handlers)
    : ioc_(ioc), settings_(std::move(settings)), handlers_(std::move(handlers)), retry_(ioc) {
  bridge_ = keep_bridge();
  bridge_->ioc = &ioc_;
  bridge_->link.store(this);
}

NatsLink::~NatsLink() {
  // Cleared before the join: if the helper thread still posts a finished connection, its handler
  // finds no link and destroys that connection instead of calling connect_done().
  bridge_->link.store(nullptr);
  if (connecting_.joinable()) connecting_.join();
  retry_.cancel();
  for (auto& [subject, sub] : subs_) {
    // A subject that was asked for but not yet subscribed has a null handle.
    if (sub) natsSubscription_Destroy(sub);
  }
  if (conn_) {
    natsConnection_Close(conn_);
    natsConnection_Destroy(conn_);
  }
}

void NatsLink::start() { try_connect(); }

void NatsLink::try_connect() {
  natsOptions* opts = nullptr;
  // The status s is carried through the whole chain: after the first failure the remaining setters
  // are skipped, and that first error is the one logged below.
  natsStatus s = natsOptions_Create(&opts);
  if (s == NATS_OK) s = natsOptions_SetURL(opts, settings_.url.c_str());
  if (s == NATS_OK && !settings_.token.empty()) s = natsOptions_SetToken(opts, settings_.token.c_str());
  if (s == NATS_OK && !settings_.user.empty()) {
    s = natsOptions_SetUserInfo(opts, settings_.user.c_str(), settings_.password.c_str());
  }
  if (s == NATS_OK) s = natsOptions_SetName(opts, settings_.name.c_str());
  if (s == NATS_OK) s = natsOptions_SetTimeout(opts, 1000);
  // -1 means the client never gives up reconnecting, so the retry timer here matters just until
  // the first success.
  if (s == NATS_OK) s = natsOptions_SetMaxReconnect(opts, -1);
  if (s == NATS_OK) s = natsOptions_SetReconnectWait(opts, 500);
  // Nothing is buffered while NATS is away: presence is sent again as a whole on return.
  if (s == NATS_OK) s = natsOptions_SetReconnectBufSize(opts, 64 * 1024);
  if (s == NATS_OK) s = natsOptions_SetPingInterval(opts, settings_.ping_interval.count());
  if (s == NATS_OK) s = natsOptions_SetMaxPingsOut(opts, 2);
  // Without this the node would get back its own messages on subjects it both publishes to and
  // subscribes to, such as the presence wildcard.
  if (s == NATS_OK) s = natsOptions_SetNoEcho(opts, true);
  // One delivery thread for every subscription keeps the order in which messages arrived.
  if (s == NATS_OK) s = natsOptions_UseGlobalMessageDelivery(opts, true);
  if (s == NATS_OK) s = natsOptions_SetDisconnectedCB(opts, on_disconnected, bridge_);
  if (s == NATS_OK) s = natsOptions_SetReconnectedCB(opts, on_connected, bridge_);
  if (s == NATS_OK) s = natsOptions_SetClosedCB(opts, on_closed, bridge_);
  if (s == NATS_OK) s = natsOptions_SetErrorHandler(opts, on_error, bridge_);
  // No retry is armed on this path, unlike a failed connection; the options must be freed here
  // because the helper thread never gets them.
  if (s != NATS_OK) {
    log_event(LogLevel::error, "cluster.options_failed", {{"error", natsStatus_GetText(s)}});
    natsOptions_Destroy(opts);
    return;
  }
  // Once connected, the client reconnects by itself; until then we try every so often.
  if (connecting_.joinable()) connecting_.join();
  Bridge* bridge = bridge_;
  // Assigning to a std::thread that is still joinable ends the process, hence the join above. On a
  // retry the old thread has already posted its result, so that join is short. The lambda captures
  // the bridge and not this.
  connecting_ = std::thread([bridge, opts] {
    natsConnection* conn = nullptr;
    const natsStatus status = natsConnection_Connect(&conn, opts);
    natsOptions_Destroy(opts);
    // The client keeps its last error per thread, so it has to be read here, before the result is
    // posted to the io thread.
    const char* last = status == NATS_OK ? nullptr : nats_GetLastError(nullptr);
    std::string error = last ? last : natsStatus_GetText(status);
    net::post(*bridge->ioc, [bridge, conn, status, error = std::move(error)] {
      if (NatsLink* l = bridge->link.load()) {
        l->connect_done(conn, status, error);
      } else if (conn) {
        // The link went away while connecting, so nobody else will own this connection.
        natsConnection_Destroy(conn);
      }
    });
  });
}

void NatsLink::connect_done(natsConnection* conn, int status, const std::string& error) {
  if (status == NATS_OK) {
    conn_ = conn;
    // Subscriptions come before note_up(), so whatever the up handler publishes can already be
    // answered on them.
    for (auto& [subject, sub] : subs_) subscribe_now(subject, sub);
    note_up();
    return;
  }
  // Refused (credentials) or not reachable: say so once, and try again now and then.
  const bool auth = status == NATS_CONNECTION_AUTH_FAILED || status == NATS_NOT_PERMITTED ||
                    error.find("uthorization") != std::string::npos;
  const int kind = auth ? 2 : 1;
  // Logs a failure when its kind changes. With unreachable as 1 and refused as 2, the run 1, 1, 2,
  // 2, 1 gives three log lines: the first, third and fifth. note_up() sets the value back to 0, so
  // a success starts the count afresh.
  if (last_failure_ != kind) {
    log_event(auth ? LogLevel::error : LogLevel::warn, auth ? "cluster.auth_failed" : "cluster.unavailable",
              {{"url", settings_.url}, {"error", error}});
    last_failure_ = kind;
  }
  retry_.expires_after(1s);
  // A cancelled timer arrives with an error code and must not start another attempt.
  retry_.async_wait([this](boost::system::error_code ec) {
    if (!ec) try_connect();
  });
}

void NatsLink::note_up() {
  if (connected_) return;
  connected_ = true;
  last_failure_ = 0;
  log_event(LogLevel::info, "cluster.connected", {{"url", settings_.url}});
  if (handlers_.up) handlers_.up();
}

void NatsLink::note_down(const std::string& why) {
  // A disconnect followed by a close reports down once; a close with no connection up reports
  // nothing.
  if (!connected_) return;
  connected_ = false;
  log_event(LogLevel::warn, "cluster.disconnected", {{"url", settings_.url}, {"reason", why}});
  if (handlers_.down) handlers_.down(why);
}

void NatsLink::deliver(std::string subject, std::string data) {
  if (handlers_.message) handlers_.message(std::move(subject), std::move(data));
}

bool NatsLink::publish(std::string_view subject, std::string_view data) {
  // connected_ follows posted callbacks, so it can lag behind the client's real state. A true
  // result means the client took the message, not that the server has it.
  if (!conn_ || !connected_) return false;
  // The C call needs a zero-terminated subject, which a string_view does not promise.
  const std::string subj(subject);
  return natsConnection_Publish(conn_, subj.c_str(), data.data(), static_cast<int>(data.size())) == NATS_OK;
}

void NatsLink::flush() {
  // This blocks the calling thread for up to 500 ms, and a timeout is not reported.
  if (conn_ && connected_) natsConnection_FlushTimeout(conn_, 500);
}

// sub refers to the slot inside subs_, so the new handle lands in the map. Without a connection
// the slot stays null until connect_done() passes over it again.
void NatsLink::subscribe_now(const std::string& subject, natsSubscription*& sub) {
  if (sub || !conn_) return;
  const natsStatus s = natsConnection_Subscribe(&sub, conn_, subject.c_str(), on_message, bridge_);
  if (s != NATS_OK) {
    sub = nullptr;
    log_event(LogLevel::warn, "cluster.subscribe_failed", {{"error", natsStatus_GetText(s)}});
    return;
  }
  // A burst (a snapshot of a large node) must not be dropped as a slow consumer.
  natsSubscription_SetPendingLimits(sub, 1 << 20, 1 << 30);
}

void NatsLink::subscribe(const std::string& subject) {
  auto [it, added] = subs_.try_emplace(subject, nullptr);
  if (added) subscribe_now(it->first, it->second);
}

// Messages of this subject that were already posted to the io thread are still delivered
// afterwards, since deliver() does not look at subs_.
void NatsLink::unsubscribe(const std::string& subject) {
  auto it = subs_.find(subject);
  if (it == subs_.end()) return;
  if (it->second) {
    natsSubscription_Unsubscribe(it->second);
    natsSubscription_Destroy(it->second);
  }
  subs_.erase(it);
}

}  // namespace quorvane::discovery::cluster
