// Watch lists on one server: what a watching connection hears of, who hears
// of it, and the limits on the lists.
#include "test_client.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace quorvane::discovery::test {
namespace {

using Ids = std::vector<std::string>;

Config watching_config() {
  Config c = test_config();
  c.watch_lists = true;
  return c;
}

void presence_until_sentinel(TestClient& from, TestClient& to, const std::string& to_peer, const std::string& tag,
              std::vector<json>* before) {
  from.send_json({{"type", "signal"}, {"targetPeerId", to_peer}, {"payload", candidate(tag)}});
  for (;;) {
    auto m = to.next_json(5s);
    ASSERT_TRUE(m) << "sentinel " << tag << " did not arrive";
    if ((*m)["type"] == "signal" && (*m)["payload"]["candidate"] == "candidate:" + tag) return;
    if ((*m)["type"] == "peer-joined" || (*m)["type"] == "peer-left" || (*m)["type"] == "peer-list") {
      before->push_back(*m);
    }
  }
}

TEST(WatchList, AWatcherHearsOnlyOfWhatItWatchesAndIsHeardOfByThose) {
  ServerHarness server(watching_config());
  auto w = TestIdentity::make(), x = TestIdentity::make(), y = TestIdentity::make(), old = TestIdentity::make();
  auto lx = login(server.port(), x, "X", "dev-x", std::nullopt, Ids{});
  auto ly = login(server.port(), y, "Y", "dev-y", std::nullopt, Ids{});
  auto lold = login(server.port(), old, "Old", "dev-old");  // never watches: hears of everyone
  ASSERT_TRUE(lx && ly && lold);
  EXPECT_TRUE(peer_ids(lx->peer_list).empty()) << lx->peer_list.dump();

  auto lw = login(server.port(), w, "W", "dev-w", std::nullopt, Ids{w.hex, x.hex});
  ASSERT_TRUE(lw);
  EXPECT_EQ(peer_ids(lw->peer_list), std::set<std::string>{x.hex});
  // Its map lists every peer in peerCount but only the watched among the peers.
  EXPECT_EQ(lw->network_map["topology"]["servers"][0]["peerCount"], 4);
  std::set<std::string> on_map;
  for (const auto& p : lw->network_map["topology"]["peers"]) on_map.insert(p["peerId"]);
  EXPECT_EQ(on_map, (std::set<std::string>{w.hex, x.hex}));

  // X hears of its watcher; Y (watching nothing) hears nothing; the old client hears of W as always.
  auto joined = lx->client->expect("peer-joined");
  ASSERT_TRUE(joined);
  EXPECT_EQ((*joined)["peer"]["peerId"], w.hex);
  std::vector<json> seen;
  presence_until_sentinel(*lw->client, *ly->client, y.hex, "y1", &seen);
  EXPECT_TRUE(seen.empty()) << json(seen).dump();
  auto old_joined = lold->client->expect("peer-joined");
  ASSERT_TRUE(old_joined);
  EXPECT_EQ((*old_joined)["peer"]["peerId"], w.hex);

  // Y leaving is nothing to W; the watcher leaving is a peer-left for X.
  ly->client->close();
  lw->client->close();
  auto left = lx->client->expect("peer-left");
  ASSERT_TRUE(left);
  EXPECT_EQ((*left)["peerId"], w.hex);
}

TEST(WatchList, AWatchOnAnOfflineIdTellsNobodyUntilItComes) {
  ServerHarness server(watching_config());
  auto w = TestIdentity::make(), x = TestIdentity::make(), z = TestIdentity::make();
  auto lz = login(server.port(), z, "Z", "dev-z", std::nullopt, Ids{});
  auto lw = login(server.port(), w, "W", "dev-w", std::nullopt, Ids{x.hex});
  ASSERT_TRUE(lz && lw);
  EXPECT_TRUE(peer_ids(lw->peer_list).empty());
  std::vector<json> seen;
  presence_until_sentinel(*lw->client, *lz->client, z.hex, "z1", &seen);
  EXPECT_TRUE(seen.empty()) << json(seen).dump();

  // X arrives (watching nobody): its list names the watcher, and the watcher hears of X.
  auto lx = login(server.port(), x, "X", "dev-x", std::nullopt, Ids{});
  ASSERT_TRUE(lx);
  EXPECT_EQ(peer_ids(lx->peer_list), std::set<std::string>{w.hex});
  auto joined = lw->client->expect("peer-joined");
  ASSERT_TRUE(joined);
  EXPECT_EQ((*joined)["peer"]["peerId"], x.hex);

  // An update that drops X: W hears X go, X hears W go.
  lw->client->send_json({{"type", "watch"}, {"peers", Ids{}}});
  auto gone = lw->client->expect("peer-left");
  ASSERT_TRUE(gone);
  EXPECT_EQ((*gone)["peerId"], x.hex);
  auto watcher_gone = lx->client->expect("peer-left");
  ASSERT_TRUE(watcher_gone);
  EXPECT_EQ((*watcher_gone)["peerId"], w.hex);
}

// Watchers share one peer-joined text per identity: a watcher that comes
// later hears the name the identity has by then (its newest device's).
TEST(WatchList, ALaterWatcherHearsTheNameOfTheNewestDevice) {
  ServerHarness server(watching_config());
  auto v = TestIdentity::make(), w = TestIdentity::make(), x = TestIdentity::make();
  auto lw = login(server.port(), w, "W", "dev-w", std::nullopt, Ids{x.hex});
  auto lv = login(server.port(), v, "V", "dev-v", std::nullopt, Ids{});
  ASSERT_TRUE(lw && lv);
  auto first = login(server.port(), x, "First", "dev-x1", std::nullopt, Ids{});
  ASSERT_TRUE(first);
  auto joined = lw->client->expect("peer-joined");
  ASSERT_TRUE(joined);
  EXPECT_EQ((*joined)["peer"]["displayName"], "First");

  auto second = login(server.port(), x, "Second", "dev-x2", std::nullopt, Ids{});
  ASSERT_TRUE(second);
  lv->client->send_json({{"type", "watch"}, {"peers", Ids{x.hex}}});
  auto later = lv->client->expect("peer-joined");
  ASSERT_TRUE(later);
  EXPECT_EQ((*later)["peer"]["peerId"], x.hex);
  EXPECT_EQ((*later)["peer"]["displayName"], "Second");
}

TEST(WatchList, AClientThatStartsWatchingLateHearsTheOthersLeave) {
  ServerHarness server(watching_config());
  auto w = TestIdentity::make(), x = TestIdentity::make(), y = TestIdentity::make();
  auto lx = login(server.port(), x, "X", "dev-x");
  auto ly = login(server.port(), y, "Y", "dev-y");
  auto lw = login(server.port(), w, "W", "dev-w");
  ASSERT_TRUE(lx && ly && lw);
  EXPECT_EQ(peer_ids(lw->peer_list), (std::set<std::string>{x.hex, y.hex}));
  lw->client->send_json({{"type", "watch"}, {"peers", Ids{x.hex}}});
  auto left = lw->client->expect("peer-left");
  ASSERT_TRUE(left);
  EXPECT_EQ((*left)["peerId"], y.hex);
}

TEST(WatchList, ListsAreCappedCheckedAndRateLimited) {
  ServerHarness server(watching_config());
  auto w = TestIdentity::make();
  auto lw = login(server.port(), w, "W", "dev-w", std::nullopt, Ids{});
  ASSERT_TRUE(lw);
  auto& c = *lw->client;
  auto expect_error = [&](const std::string& what) {
    auto e = c.expect("error");
    ASSERT_TRUE(e) << what;
    EXPECT_NE((*e)["message"].get<std::string>().find(what), std::string::npos) << (*e)["message"];
  };
  // 5 001 distinct ids, in parts that each fit one text.
  std::vector<std::string> ids;
  for (int i = 0; i < 5001; ++i) {
    char hex[65];
    std::snprintf(hex, sizeof hex, "%064x", i + 1);
    ids.emplace_back(hex);
  }
  for (std::size_t start = 0; start < ids.size(); start += 900) {
    const std::size_t end = std::min(ids.size(), start + 900);
    c.send_json({{"type", "watch"},
                 {"peers", Ids(ids.begin() + static_cast<long>(start), ids.begin() + static_cast<long>(end))},
                 {"more", end < ids.size()}});
  }
  expect_error("at most 5000 peer ids");

  c.send_json({{"type", "watch"}, {"peers", Ids{"not-a-peer-id"}}});
  expect_error("64 hexadecimal digits");
  c.send_json({{"type", "watch"}, {"peers", "everyone"}});
  expect_error("peers must be an array");

  // The first list counted once; nine more updates pass, the eleventh is refused.
  for (int i = 0; i < 9; ++i) c.send_json({{"type", "watch"}, {"peers", Ids{ids[static_cast<std::size_t>(i)]}}});
  c.send_json({{"type", "watch"}, {"peers", Ids{ids[20]}}});
  expect_error("at most 10 updates in 10 seconds");
  EXPECT_FALSE(c.closed());
}

TEST(WatchList, ALoneServerOffersNoWatchListsUnlessAskedTo) {
  ServerHarness server;
  auto w = TestIdentity::make(), x = TestIdentity::make();
  auto lx = login(server.port(), x, "X", "dev-x");
  ASSERT_TRUE(lx);
  auto c = TestClient::connect(server.port());
  ASSERT_TRUE(c);
  c->send_json({{"type", "register"}, {"peerId", w.hex}, {"displayName", "W"}, {"deviceId", "dev-w"}});
  auto first = c->next_json();
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["type"], "challenge") << "no features message";
  c->send_json({{"type", "watch"}, {"peers", Ids{}}});
  auto e = c->expect("error");
  ASSERT_TRUE(e);
  EXPECT_EQ((*e)["message"], "unknown message type: watch");
}

}  // namespace
}  // namespace quorvane::discovery::test
