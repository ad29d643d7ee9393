#include "hub.hpp"

#include "cluster/cluster.hpp"
#include "http_session.hpp"
#include "ice.hpp"
#include "log.hpp"
#include "session.hpp"

#include <algorithm>
#include <chrono>

#include <boost/asio/post.hpp>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace quorvane::discovery {

namespace net = boost::asio;
using namespace std::chrono_literals;

namespace {
// Announcements (and pings and maps) wait for the next cork round so that a
// burst of joins shares writes. A round costs about one system call per
// connection it writes to, so the next round waits 50 us for each connection
// the last one wrote to: 5 ms while few connections have anything, up to 1 s
// in a storm where every connection hears of someone each round (the most an
// announcement then waits). The more a round has to write, the more texts each
// of the next round's writes carries.
Clock::duration cork_interval(std::size_t last_round_sessions) {
  const auto t = std::chrono::microseconds(50) * static_cast<long>(last_round_sessions);
  return std::clamp<Clock::duration>(t, std::chrono::milliseconds(5), std::chrono::milliseconds(1000));
}

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::int64_t unix_ms_now() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

Hub::Hub(net::io_context& ioc, const Config& config, std::string public_url)
    : ioc_(ioc),
      config_(config),
      public_url_(std::move(public_url)),
      ping_(make_ping()),
      ping_timer_(ioc),
      cork_timer_(ioc),
      map_timer_(ioc),
      map_scheduler_(config.map_debounce, 5 * config.map_debounce) {
  if (config_.nats_url) cluster_ = std::make_unique<cluster::Cluster>(ioc, *this, config_, public_url_);
}

Hub::~Hub() {
  if (cluster_) cluster_->stop();
  for (auto& [id, s] : sessions_) s->hub_gone();
  for (HttpSession* h : http_) h->hub_gone();
}

void Hub::start() {
  if (cluster_) cluster_->start();
  ping_timer_.expires_after(config_.ping_interval);
  ping_timer_.async_wait([this](boost::system::error_code ec) {
    if (!ec) on_ping_timer();
  });
}

void Hub::shutdown() {
  if (shutting_down_) return;
  shutting_down_ = true;
  if (cluster_) cluster_->stop();
  ping_timer_.cancel();
  map_timer_.cancel();
  cork_timer_.cancel();
  for (auto& s : corked_) s->corked = false;
  corked_.clear();
  for (std::size_t i = cork_next_; i < cork_due_.size(); ++i) {
    if (cork_due_[i]) cork_due_[i]->corked = false;
  }
  cork_due_.clear();
  cork_next_ = 0;
  std::vector<Session*> all;
  all.reserve(sessions_.size());
  for (auto& [id, s] : sessions_) all.push_back(s);
  for (Session* s : all) s->close_going_away();
  std::vector<HttpSession*> https(http_.begin(), http_.end());
  for (HttpSession* h : https) h->stop();
}

void Hub::session_created(Session* s) { sessions_.emplace(s->id(), s); }

void Hub::session_destroyed(Session* s) { sessions_.erase(s->id()); }

Session* Hub::find(ConnId id) const {
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : it->second;
}

void Hub::attach(Session* s) { s->attached = true; }

std::string Hub::anonymous_device_id(ConnId id) const {
  return cluster_ ? "conn-" + cluster_->node_id() + "-" + std::to_string(id) : "conn-" + std::to_string(id);
}

void Hub::enlist(Session& s) {
  std::vector<Session*>& list = s.watching ? watching_ : authenticated_;
  s.auth_index = list.size();
  list.push_back(&s);
}

// Swap-and-pop out of its broadcast list.
void Hub::unlist(Session& s) {
  if (s.auth_index == kUnlisted) return;
  std::vector<Session*>& list = s.watching ? watching_ : authenticated_;
  const std::size_t i = s.auth_index;
  Session* last = list.back();
  list[i] = last;
  last->auth_index = i;
  list.pop_back();
  s.auth_index = kUnlisted;
}

void Hub::count_local(const PeerKey& peer, int delta) {
  if (delta > 0) {
    if (++local_devices_[peer] == 1 && cluster_) cluster_->serve_peer(peer.hex());
    return;
  }
  auto it = local_devices_.find(peer);
  if (it == local_devices_.end()) return;
  if (--it->second == 0) {
    local_devices_.erase(it);
    if (cluster_) cluster_->unserve_peer(peer.hex());
  }
}

// The registry already holds the newer connection in the old one's place, so
// the old one leaves without anyone seeing the peer go.
void Hub::close_replaced(ConnId old) {
  if (cluster::is_remote(old)) {
    if (cluster_) cluster_->forget(old);
    return;
  }
  if (Session* o = find(old)) {
    unlist(*o);
    listed_.erase(o->id());
    watch_.clear(o->id());
    o->close_with_error("replaced by a newer connection of the same device", ws::close_code::policy_error);
  }
}

void Hub::detach(Session* s) {
  if (!s->attached) return;
  s->attached = false;
  if (s->auth_index == kUnlisted) {
    watch_.clear(s->id());
    return;
  }
  const std::vector<Session*> before = interested(s->peer());
  unlist(*s);
  listed_.erase(s->id());
  const Registry::LeaveResult left = registry_.leave(s->id());
  watch_.clear(s->id());
  if (!left.was_member) return;
  count_local(left.peer, -1);
  if (cluster_) cluster_->local_left(left.peer_hex, s->device_id());
  log_event(LogLevel::info, "peer.left",
            {{"conn", s->id()}, {"peer", short_peer(left.peer_hex)}, {"last_device", left.last_device}});
  if (shutting_down_) return;
  announce_leave(left, before);
  map_changed();
}

void Hub::announce_leave(const Registry::LeaveResult& left, const std::vector<Session*>& interested) {
  if (left.last_device) {
    const Message m = make_peer_left(left.peer_hex);
    for (Session* o : authenticated_) o->send_bulk(m);
  } else if (left.sole_remaining) {
    Session* o = find(*left.sole_remaining);
    if (o && !o->watching) o->send_bulk(make_peer_left(left.peer_hex));
  }
  if (!left.last_device) announce_renames(left.peer, left.renamed_for_others, left.renamed_for_devices);
  for (Session* o : interested) {
    if (o->auth_index != kUnlisted) refresh(*o, left.peer);
  }
}

void Hub::announce_join(const PeerKey& peer, const Registry::JoinResult& joined, const Session* self) {
  const Registry::Identity* ident = registry_.identity(peer);
  if (!ident) return;
  if (joined.first_device) {
    const Message m = make_peer_joined_info(visible_info(peer, *ident, Registry::kOutside));
    for (Session* o : authenticated_) {
      if (o != self) o->send_bulk(m);
    }
  } else if (joined.sole_other) {
    Session* o = find(*joined.sole_other);
    if (o && !o->watching) {
      const std::string_view info = visible_info(peer, *ident, o->id());
      if (!info.empty()) o->send_bulk(make_peer_joined_info(info));
    }
  }
  announce_renames(peer, joined.renamed_for_others, joined.renamed_for_devices);
  for (Session* o : interested(peer)) {
    if (o != self) refresh(*o, peer);
  }
}

void Hub::authenticated(Session& s) {
  if (shutting_down_) {
    s.close_going_away();
    return;
  }
  const std::int64_t at = unix_ms_now();
  const Registry::JoinResult joined = registry_.join(s.id(), s.peer(), s.device_id(), s.display_name(), s.geo(), at);
  if (joined.replaced) close_replaced(*joined.replaced);
  if (!joined.replaced || cluster::is_remote(*joined.replaced)) count_local(s.peer(), +1);
  enlist(s);
  // The ICE servers go first: a client offers links on its first peer-list, and a link
  // made before it knows of STUN and TURN servers has host candidates only (it never
  // opens through a NAT).
  send_ice(s);
  send_peer_list(s);
  announce_join(s.peer(), joined, &s);
  if (cluster_) {
    cluster_->local_joined({s.peer_hex(), s.device_id(), s.display_name(), s.geo(), at});
    if (s.watching) send_watch_notices(s, watch_.list(s.id()), true);
  }
  map_changed();
  if (s.watching) {
    send_own_map(s);
  } else {
    const Message map = network_map();
    s.send_map(map, map_version_);
  }
  log_event(LogLevel::info, "peer.authenticated",
            {{"conn", s.id()},
             {"peer", short_peer(s.peer_hex())},
             {"devices", registry_.identity(s.peer())->devices.size()},
             {"replaced", joined.replaced.has_value()},
             {"watching", s.watching}});
}

// peer-list: as many present peers as one text holds; the rest follow as peer-joined.
void Hub::send_peer_list(Session& s) {
  ListBuilder list = peer_list_builder();
  if (s.watching) {
    start_watching(s);
    return;
  }
  const std::uint64_t end = registry_.next_seq();
  bool full = false;
  const std::uint64_t cursor = registry_.visit_identities(
      0, end, [&](std::uint64_t, const PeerKey& key, const Registry::Identity& ident) {
        const std::string_view info = visible_info(key, ident, s.id());
        if (info.empty()) return true;
        if (!list.try_add(info)) {
          full = true;
          return false;
        }
        return true;
      });
  s.send(list.finish());
  if (full) s.set_backlog(cursor, end);
}

void Hub::cork(Session& s) {
  if (shutting_down_ || s.corked) return;
  s.corked = true;
  corked_.push_back(s.shared_from_this());
  if (cork_armed_) return;
  cork_armed_ = true;
  cork_timer_.expires_after(cork_interval(last_cork_round_));
  cork_timer_.async_wait([this](boost::system::error_code ec) {
    cork_armed_ = false;
    if (!ec) on_cork_timer();
  });
}

// A round over many connections goes in slices: signals, reads and NATS
// messages that arrive meanwhile are handled between them.
void Hub::on_cork_timer() {
  if (cork_next_ < cork_due_.size()) {  // the last round is still going: these join it
    for (auto& s : corked_) cork_due_.push_back(std::move(s));
    corked_.clear();
    return;
  }
  cork_due_.clear();
  cork_due_.swap(corked_);
  cork_next_ = 0;
  last_cork_round_ = cork_due_.size();
  cork_slice();
}

void Hub::cork_slice() {
  const auto start = Clock::now();
  const std::size_t end = std::min(cork_due_.size(), cork_next_ + kSliceSessions);
  for (; cork_next_ < end; ++cork_next_) {
    auto& s = cork_due_[cork_next_];
    s->corked = false;
    s->flush_corked();
    s.reset();
  }
  note_slow("cork_slice", start);
  if (cork_next_ < cork_due_.size()) {
    later([this] { cork_slice(); });
  } else {
    cork_due_.clear();
    cork_next_ = 0;
  }
}

void Hub::later(std::function<void()> f) {
  net::post(ioc_, [alive = std::weak_ptr<bool>(alive_), f = std::move(f)] {
    if (alive.lock()) f();
  });
}

// Everything waits while the loop is busy: a long turn is worth a line.
void Hub::note_slow(const char* what, Clock::time_point start) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  if (ms >= 20) log_event(LogLevel::info, "loop.slow", {{"what", what}, {"ms", ms}});
}

void Hub::send_ice(Session& s) {
  const std::int64_t now = unix_now();
  // The same instant is stored and used for the credential's expiry, so on_ping_timer measures its
  // age correctly.
  s.set_ice_issued_unix(now);
  s.send(make_ice_servers(ice_servers_json(config_.ice, s.peer_hex(), now)));
}

void Hub::geo_changed(Session& s, const GeoPoint& geo) {
  if (!registry_.set_geo(s.id(), geo)) return;
  if (cluster_) cluster_->local_geo(s.peer_hex(), s.device_id(), geo);
  watched_moved(s.peer());
  map_changed();
}

void Hub::relay_signal(Session& from, const SignalMsg& signal) {
  const PeerKey& target = signal.target;
  const nlohmann::ordered_json& payload = signal.payload;
  const bool own = target == from.peer();
  Registry::SignalTags tags;
  if (own) tags = {signal.from_device, signal.to_device, signal.offer};
  const std::optional<ConnId> to = registry_.route(from.id(), target, tags);
  if (to && cluster::is_remote(*to) && cluster_) {
    if (const cluster::Cluster::Remote* r = cluster_->remote(*to)) {
      cluster_->send_signal({r->device.peer_hex, from.peer_hex(), from.device_id(), r->device.device_id, payload});
      log_event(LogLevel::debug, "signal.forwarded", {{"from", from.id()}});
      return;
    }
  }
  Session* t = to ? find(*to) : nullptr;
  if (!t) {
    log_event(LogLevel::debug, "signal.no_route", {{"from", from.id()}});
    from.send_error(!own             ? "signal: the target peer is not connected"
                    : tags.to_device ? "signal: the named device of this identity is not connected"
                                     : "signal: no other device of this identity is connected");
    return;
  }
  Message m = make_signal(from.peer_hex(), signal.payload);
  if (m->size() > kMaxText) {
    from.send_error("signal: too large to relay (the limit is 65536 bytes)");
    return;
  }
  if (!t->send_relay(std::move(m))) {
    log_event(LogLevel::debug, "signal.refused", {{"from", from.id()}, {"to", t->id()}});
    from.send_error("signal: the target peer is not reading fast enough; signal dropped");
    return;
  }
  log_event(LogLevel::debug, "signal.relayed", {{"from", from.id()}, {"to", t->id()}});
}

// A changed name reaches those who list the identity as a peer-joined that
// repeats it under the new name: clients take it as an update of the entry.
void Hub::announce_renames(const PeerKey& peer, bool for_others, const std::vector<ConnId>& for_devices) {
  const Registry::Identity* ident = registry_.identity(peer);
  if (!ident) return;
  if (for_others) {
    const Message m = make_peer_joined_info(visible_info(peer, *ident, Registry::kOutside));
    for (Session* o : authenticated_) {
      if (!(o->peer() == peer)) o->send_bulk(m);
    }
    for (Session* o : interested(peer)) {
      if (!(o->peer() == peer) && is_listed(*o, peer)) o->send_bulk(m);
    }
  }
  for (ConnId c : for_devices) {
    Session* o = find(c);
    if (!o || (o->watching && !is_listed(*o, peer))) continue;
    const std::string_view info = visible_info(peer, *ident, c);
    if (!info.empty()) o->send_bulk(make_peer_joined_info(info));
  }
  log_event(LogLevel::debug, "peer.renamed",
            {{"peer", short_peer(ident->hex)}, {"others", for_others}, {"devices", for_devices.size()}});
}

Message Hub::joined_text(const PeerKey& key, const Registry::Identity& ident, ConnId viewer) {
  const std::string_view info = visible_info(key, ident, viewer);
  if (info.empty()) return nullptr;
  // A device of the identity itself sees a view of its own, built for it alone.
  if (info.data() != ident.cached_info.data()) return make_peer_joined_info(info);
  if (!ident.cached_joined) ident.cached_joined = make_peer_joined_info(info);
  return ident.cached_joined;
}

// PeerInfo of `ident` as connection `viewer` sees it (empty when it sees none):
// its newest registration, or for that device itself, the newest of the others.
std::string_view Hub::visible_info(const PeerKey& key, const Registry::Identity& ident, ConnId viewer) {
  const std::optional<ConnId> newest = registry_.visible_conn(ident, Registry::kOutside);
  if (!newest) return {};
  if (*newest != viewer) {
    if (ident.cached_info.empty()) ident.cached_info = peer_info_json(ident.hex, registry_.device(*newest)->display_name);
    return ident.cached_info;
  }
  const Registry::Device* d = registry_.visible_device(key, viewer);
  if (!d) return {};
  scratch_ = peer_info_json(ident.hex, d->display_name);
  return scratch_;
}

Message Hub::next_backlog(Session& s, std::uint64_t& cursor, std::uint64_t end) {
  Message out;
  cursor = registry_.visit_identities(cursor, end, [&](std::uint64_t seq, const PeerKey& key,
                                                       const Registry::Identity& ident) {
    const std::string_view info = visible_info(key, ident, s.id());
    if (info.empty()) return true;
    out = make_peer_joined_info(info);
    (void)seq;
    return false;
  });
  if (out) ++cursor;  // past the identity just announced
  return out;
}

void Hub::on_ping_timer() {
  if (shutting_down_) return;
  const auto now = Clock::now();
  log_event(LogLevel::info, "stats",
            {{"connections", sessions_.size()},
             {"authenticated", authenticated_count()},
             {"watching", watching_.size()},
             {"peers", registry_.identity_count()},
             {"writes", writes_},
             {"texts_written", texts_written_}});
  writes_ = 0;
  texts_written_ = 0;
  const std::int64_t unix = unix_now();
  const bool turn = !config_.ice.turn_urls.empty();
  const std::int64_t refresh = config_.ice.turn_ttl.count() / 2;
  std::vector<Session*> all;
  all.reserve(sessions_.size());
  for (auto& [id, s] : sessions_) all.push_back(s);
  for (Session* s : all) {
    s->ping_tick(now);
    // TURN credentials are renewed at half their lifetime.
    if (turn && s->state() == Session::State::authenticated && unix - s->ice_issued_unix() >= refresh) send_ice(*s);
  }
#if defined(__GLIBC__)
  // Announcement storms (many joins at once) leave freed buffers behind; give
  // the pages back so that resident memory follows the connections held.
  const auto trim_start = Clock::now();
  malloc_trim(0);
  note_slow("trim", trim_start);
#endif
  note_slow("ping_round", now);
  ping_timer_.expires_after(config_.ping_interval);
  ping_timer_.async_wait([this](boost::system::error_code ec) {
    if (!ec) on_ping_timer();
  });
}

}  // namespace quorvane::discovery
