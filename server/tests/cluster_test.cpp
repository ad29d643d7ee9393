// Nodes in a cluster: a real NATS server (with a token, as in production) and
// real quorvane-discovery processes, clients on different nodes.
#include "child_process.hpp"
#include "test_client.hpp"

#include <gtest/gtest.h>
#include <nats/nats.h>
#include <sodium.h>

#include <boost/asio/ip/tcp.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

namespace quorvane::discovery::test {
namespace {

namespace fs = std::filesystem;
using Ids = std::vector<std::string>;

// Looks at fixed paths because spawn_program uses execv, which does not search PATH. An empty
// result makes Nats::start return false, which fails the test that needs the server.
std::string find_nats_server() {
  for (const char* p : {"/usr/sbin/nats-server", "/usr/bin/nats-server", "/usr/local/bin/nats-server"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return {};
}

// Binds to port 0, reads the number the kernel chose and releases it on return. The number must be
// known before the server starts, since it goes into the server's config file and into the nodes'
// flags.
std::uint16_t free_port() {
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor a(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// Gives two digits per byte, so random_hex(16) is 32 characters long. The byte 0xa7 becomes "a7":
// 0xa7 >> 4 is 10, the digit a, and 0xa7 & 15 is 7.
std::string random_hex(std::size_t bytes) {
  std::vector<std::uint8_t> b(bytes);
  randombytes_buf(b.data(), b.size());
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (auto x : b) {
    out += digits[x >> 4];
    out += digits[x & 15];
  }
  return out;
}

// Polls every 20 ms until the condition holds or the time is up. A call to done() may itself take
// a while, for example an HTTP request, so the total can run past the timeout.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);  // polling a state, not waiting for one to happen
  }
  // One last look after the deadline, for a state that was reached during the final sleep.
  return done();
}

// A NATS server on a free port that requires a token, kept in a file.
struct Nats {
  fs::path dir;
  // The same token goes into the server's config, into the file handed to the nodes and into
  // publish(), so the three agree.
  std::string token = random_hex(16);
  // Chosen once in the constructor and kept over stop() and start(), so the nodes find the
  // restarted server at the URL they were given.
  std::uint16_t port = 0;
  std::unique_ptr<ChildProcess> proc;

  // Prepares the directory, the token file and the port only; the server does not run until
  // start() is called.
  Nats() {
    dir = fs::temp_directory_path() / ("qv-nats-" + random_hex(6));
    fs::create_directories(dir);
    std::ofstream(dir / "token") << token << "\n";
    port = free_port();
  }
  ~Nats() {
    // The server goes first, so that it is no longer running when its directory is deleted.
    proc.reset();
    // With an error_code remove_all reports a failed delete instead of throwing, which would end
    // the program inside a destructor.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  std::string url() const { return "nats://127.0.0.1:" + std::to_string(port); }
  std::string token_file() const { return (dir / "token").string(); }

  // Can be called again after stop(): it rewrites the config with the same port and token. It
  // returns true only once the server has logged that it is ready, so callers may connect right
  // away.
  bool start() {
    const std::string bin = find_nats_server();
    if (bin.empty()) return false;
    std::ofstream(dir / "nats.conf") << "listen: 127.0.0.1:" << port << "\nauthorization { token: \"" << token
                                     << "\" }\n";
    proc = ChildProcess::spawn_program(bin, {"-c", (dir / "nats.conf").string()});
    return proc && proc->wait_line("Server is ready");
  }
  // Needs a running server, because proc is used without a check. wait_exit reaps the process and
  // clears its pid, so reset() has nothing left to kill unless the wait timed out.
  void stop() {
    ::kill(proc->pid, SIGTERM);
    proc->wait_exit();
    proc.reset();
  }
};

// Owns one discovery process. Destroying a Node kills the process with SIGKILL through
// ChildProcess, so a node that should leave in an orderly way must be sent SIGTERM first.
struct Node {
  std::unique_ptr<ChildProcess> proc;
  std::uint16_t port = 0;
  std::string name;

  static std::unique_ptr<Node> start(const Nats& nats, const std::string& name,
                                     std::optional<std::string> token_file = std::nullopt, int ping_ms = 1000) {
    auto n = std::make_unique<Node>();
    n->name = name;
    n->proc = ChildProcess::spawn({"--listen", "127.0.0.1:0", "--public-url", "ws://" + name + ".test",
                                   "--ping-interval-ms", std::to_string(ping_ms), "--map-debounce-ms", "10",
                                   "--nats", nats.url(),
                                   "--nats-token-file", token_file.value_or(nats.token_file())});
    if (!n->proc) return nullptr;
    // This line means that clients can connect, not that the node has joined the cluster. Callers
    // wait for that with sees_nodes() or formed().
    auto line = n->proc->wait_line("\"listening\"");
    if (!line) return nullptr;
    n->port = json::parse(*line)["port"].get<std::uint16_t>();
    return n;
  }
  // Gives a null value when the request fails and a discarded one when the body is not JSON.
  // Neither throws here, so the polling callers can try again.
  json health() const {
    auto r = http_request(port, "GET", "/health");
    return r ? json::parse(r->body, nullptr, false) : json();
  }
  bool sees_nodes(int n) const {
    const json h = health();
    // The type is checked first because operator[] on a const json needs an object, and health()
    // may return something else.
    return h.is_object() && h["nodes"] == n;
  }
};

// nats is declared before nodes, so the nodes are destroyed first and do not see their server
// vanish during teardown.
struct Cluster {
  Nats nats;
  std::vector<std::unique_ptr<Node>> nodes;
  explicit Cluster(int count) {
    // Without a server nodes stays empty, which formed() reports as false. A constructor cannot
    // use ASSERT, so each test checks formed() itself.
    if (!nats.start()) return;
    // Names the nodes by letter: a count of 3 gives node-a, node-b and node-c, which the map
    // checks rely on.
    for (int i = 0; i < count; ++i) nodes.push_back(Node::start(nats, std::string("node-") + char('a' + i)));
  }
  // Every node has to count all the others, since one may have heard of its neighbours before they
  // have heard of it. Each node gets its own 10 s, and a node that failed to start makes this
  // false.
  bool formed() const {
    if (nodes.empty()) return false;
    for (const auto& n : nodes) {
      if (!n || !wait_until([&] { return n->sees_nodes(static_cast<int>(nodes.size())); })) return false;
    }
    return true;
  }
  std::uint16_t port(std::size_t i) const { return nodes[i]->port; }
};

// Reads until a message of `type` naming `peer` (peer-joined, peer-left or signal).
std::optional<json> expect_about(TestClient& c, const std::string& type, const std::string& peer,
                                 std::chrono::milliseconds timeout = 5s) {
  // One deadline covers the whole call, so a stream of unrelated messages cannot extend the wait.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto m = c.next_json(left);
    if (!m) return std::nullopt;
    // Messages that do not match are thrown away. A test must therefore expect events in the order
    // they arrive, as a skipped one cannot be found by a later call.
    if ((*m)["type"] != type) continue;
    // The id is looked for in three places: a top-level peerId, the peerId inside peer, and
    // fromPeerId. value() with an empty default turns a missing field into a plain mismatch.
    if ((*m).value("peerId", "") == peer || ((*m).contains("peer") && (*m)["peer"]["peerId"] == peer) ||
        (*m).value("fromPeerId", "") == peer) {
      return m;
    }
  }
}

// `from` (peer `from_hex`) signals `target`; `to` receives the payload unchanged.
void relayed(TestClient& from, const std::string& from_hex, const std::string& target, TestClient& to,
             const json& payload) {
  from.send_json({{"type", "signal"}, {"targetPeerId", target}, {"payload", payload}});
  auto got = expect_about(to, "signal", from_hex);
  // ASSERT leaves this helper only, not the test that called it. The failure is recorded and the
  // test goes on with its next line.
  ASSERT_TRUE(got) << payload.dump();
  EXPECT_EQ((*got)["payload"], payload);
}

TEST(DiscoveryCluster, ClientsOnDifferentNodesSeeAndSignalEachOther) {
  Cluster cluster(3);
  ASSERT_TRUE(cluster.formed());
  auto a = TestIdentity::make(), b = TestIdentity::make();
  auto la = login(cluster.port(0), a, "A", "dev-a");
  ASSERT_TRUE(la);
  // Waits until the second node knows of A. Otherwise B could log in too early and get a peer list
  // without A, with A following as a later event.
  ASSERT_TRUE(wait_until([&] { return cluster.nodes[1]->health()["peers"] == 1; }));
  auto lb = login(cluster.port(1), b, "B", "dev-b");
  ASSERT_TRUE(lb);
  EXPECT_EQ(peer_ids(lb->peer_list), std::set<std::string>{a.hex});
  ASSERT_TRUE(expect_about(*la->client, "peer-joined", b.hex));
  // B's own map already holds the three nodes; A is on the first.
  const json& map = lb->network_map["topology"];
  std::set<std::string> urls;
  for (const auto& s : map["servers"]) urls.insert(s["url"]);
  EXPECT_EQ(urls, (std::set<std::string>{"ws://node-a.test", "ws://node-b.test", "ws://node-c.test"}));
  bool a_on_first = false;
  // Looks through all entries because their order is not fixed; the one for A must name the node A
  // logged in to.
  for (const auto& p : map["peers"]) a_on_first |= p["peerId"] == a.hex && p["serverUrl"] == "ws://node-a.test";
  EXPECT_TRUE(a_on_first) << map.dump();

  relayed(*la->client, a.hex, b.hex, *lb->client, {{"type", "offer"}, {"sdp", "v=0"}});
  relayed(*lb->client, b.hex, a.hex, *la->client, candidate("answer-1"));
  // The third node has no clients of its own, so both peers in its count come from the other two
  // nodes.
  EXPECT_EQ(cluster.nodes[2]->health()["peers"], 2);
}

TEST(DiscoveryCluster, TheDevicesOfOneIdentityOnTwoNodesReachEachOther) {
  Cluster cluster(2);
  ASSERT_TRUE(cluster.formed());
  auto x = TestIdentity::make();
  auto laptop = login(cluster.port(0), x, "X laptop", "laptop");
  ASSERT_TRUE(laptop);
  auto desktop = login(cluster.port(1), x, "X desktop", "desktop");
  ASSERT_TRUE(desktop);
  // Both devices share one peer id, so the laptop is told that its own id has joined when the
  // desktop appears.
  ASSERT_TRUE(expect_about(*laptop->client, "peer-joined", x.hex));
  // The target peer id is the same for both devices, so the device tags in the payload say which
  // one is meant.
  json payload = candidate("own-1");
  payload["fromDevice"] = "laptop";
  payload["toDevice"] = "desktop";
  relayed(*laptop->client, x.hex, x.hex, *desktop->client, payload);
  // The reply without a tag follows the route back.
  relayed(*desktop->client, x.hex, x.hex, *laptop->client, candidate("own-2"));
}

TEST(DiscoveryCluster, AKilledNodesPeersLeaveAndComeBackOnAnother) {
  Cluster cluster(2);
  ASSERT_TRUE(cluster.formed());
  auto a = TestIdentity::make(), b = TestIdentity::make();
  auto la = login(cluster.port(0), a, "A", "dev-a");
  auto lb = login(cluster.port(1), b, "B", "dev-b");
  ASSERT_TRUE(la && lb);
  ASSERT_TRUE(expect_about(*la->client, "peer-joined", b.hex));
  ::kill(cluster.nodes[1]->proc->pid, SIGKILL);
  // Within the ping interval (1 s here) the other node drops the dead node's peers.
  const auto killed = std::chrono::steady_clock::now();
  // The wait allows 3 s so that a late event is told apart from a missing one; the next check sets
  // the real limit. At the ratio given in the next test, 22.5 s of 30 s, a 1000 ms interval means
  // about 750 ms, well under 1500 ms.
  ASSERT_TRUE(expect_about(*la->client, "peer-left", b.hex, 3s));
  EXPECT_LT(std::chrono::steady_clock::now() - killed, 1500ms);
  // The killed process sends no close frame of its own, so either a close code or just a closed
  // connection will do.
  EXPECT_TRUE(lb->client->wait_closed(5s).has_value() || lb->client->closed());
  // Asked once, without polling: the node count must already have dropped when the peers are
  // reported gone.
  EXPECT_TRUE(cluster.nodes[0]->sees_nodes(1));
  // The same identity and device log in on the surviving node, which must accept them and announce
  // B as a new arrival.
  auto again = login(cluster.port(0), b, "B", "dev-b");
  ASSERT_TRUE(again);
  EXPECT_EQ(peer_ids(again->peer_list), std::set<std::string>{a.hex});
  ASSERT_TRUE(expect_about(*la->client, "peer-joined", b.hex));
}

TEST(DiscoveryCluster, ANodeThatStopsTakesItsPeersAwayAtOnce) {
  // Built from Nats and Node directly because Cluster has no way to set the ping interval.
  Nats nats;
  ASSERT_TRUE(nats.start());
  // A ping interval of 30 s: the others would miss its beats only after 22.5 s.
  auto a = Node::start(nats, "node-a", std::nullopt, 30000);
  auto b = Node::start(nats, "node-b", std::nullopt, 30000);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(wait_until([&] { return a->sees_nodes(2) && b->sees_nodes(2); }));
  auto x = TestIdentity::make(), y = TestIdentity::make();
  auto lx = login(a->port, x, "X", "dev-x");
  ASSERT_TRUE(lx);
  ASSERT_TRUE(wait_until([&] { return b->health()["peers"] == 1; }));
  auto ly = login(b->port, y, "Y", "dev-y");
  ASSERT_TRUE(ly);
  ASSERT_TRUE(expect_about(*lx->client, "peer-joined", y.hex));
  ::kill(b->proc->pid, SIGTERM);
  // 5 s is far less than the 22.5 s after which missed beats would count, so this event can only
  // come from the node's own shutdown.
  ASSERT_TRUE(expect_about(*lx->client, "peer-left", y.hex, 5s));
}

TEST(DiscoveryCluster, WithoutNatsEachNodeServesItsOwnAndRejoinsWhenItReturns) {
  Cluster cluster(2);
  ASSERT_TRUE(cluster.formed());
  // a2 sits on the same node as a, to show later that local signalling works without NATS.
  auto a = TestIdentity::make(), a2 = TestIdentity::make(), b = TestIdentity::make();
  auto la = login(cluster.port(0), a, "A", "dev-a");
  auto la2 = login(cluster.port(0), a2, "A2", "dev-a2");
  auto lb = login(cluster.port(1), b, "B", "dev-b");
  ASSERT_TRUE(la && la2 && lb);
  ASSERT_TRUE(expect_about(*la->client, "peer-joined", b.hex));

  // Only the NATS server stops. Both nodes and all three clients stay up.
  cluster.nats.stop();
  // B is still connected to its own node, but A's node can no longer vouch for peers elsewhere and
  // reports them as gone.
  ASSERT_TRUE(expect_about(*la->client, "peer-left", b.hex));
  ASSERT_TRUE(cluster.nodes[0]->proc->wait_line("cluster.disconnected"));
  const json alone = cluster.nodes[0]->health();
  EXPECT_EQ(alone["cluster"], "alone");
  EXPECT_EQ(alone["nodes"], 1);
  la->client->send_json({{"type", "signal"}, {"targetPeerId", a2.hex}, {"payload", candidate("local")}});
  ASSERT_TRUE(expect_about(*la2->client, "signal", a.hex));

  // The server returns on the same port with the same token, so the nodes can reconnect without a
  // restart. The waits below are 10 s to leave time for that.
  ASSERT_TRUE(cluster.nats.start());
  ASSERT_TRUE(expect_about(*la->client, "peer-joined", b.hex, 10s));
  ASSERT_TRUE(expect_about(*lb->client, "peer-joined", a.hex, 10s));
  EXPECT_TRUE(cluster.formed());
  EXPECT_EQ(cluster.nodes[1]->health()["cluster"], "connected");
}

TEST(DiscoveryCluster, WatchersHearOnlyOfWhatTheyWatchOnEveryNode) {
  Cluster cluster(2);
  ASSERT_TRUE(cluster.formed());
  auto w = TestIdentity::make(), x = TestIdentity::make(), y = TestIdentity::make(), z = TestIdentity::make();
  // X and Y log in with empty watch lists, so anything they hear of must come from somebody
  // watching them.
  auto lx = login(cluster.port(1), x, "X", "dev-x", std::nullopt, Ids{});
  auto ly = login(cluster.port(1), y, "Y", "dev-y", std::nullopt, Ids{});
  ASSERT_TRUE(lx && ly);
  // W's first peer list is checked exactly below, so its node must know of X and Y before W logs
  // in.
  ASSERT_TRUE(wait_until([&] { return cluster.nodes[0]->health()["peers"] == 2; }));
  auto lw = login(cluster.port(0), w, "W", "dev-w", std::nullopt, Ids{w.hex, x.hex, z.hex});
  ASSERT_TRUE(lw);
  // Of the three watched ids only X is listed: W is the client itself and Z is offline. Y is
  // online but not watched.
  EXPECT_EQ(peer_ids(lw->peer_list), std::set<std::string>{x.hex});
  EXPECT_EQ(lw->network_map["topology"]["peers"].size(), 2u) << "W and X only";
  // X hears of its watcher on the other node; Y, watched by nobody, hears of nobody.
  ASSERT_TRUE(expect_about(*lx->client, "peer-joined", w.hex));
  // That nothing was sent cannot be waited for directly. A signal to Y marks the end instead: if
  // it arrives with no peer-joined before it, Y was not told of W.
  lw->client->send_json({{"type", "signal"}, {"targetPeerId", y.hex}, {"payload", candidate("sentinel")}});
  for (;;) {
    auto m = ly->client->next_json(5s);
    ASSERT_TRUE(m) << "the sentinel did not arrive";
    ASSERT_NE((*m)["type"], "peer-joined") << m->dump();
    if ((*m)["type"] == "signal") break;
  }
  // Z was offline when watched; it comes on the other node and the two hear of each other.
  auto lz = login(cluster.port(1), z, "Z", "dev-z", std::nullopt, Ids{});
  ASSERT_TRUE(lz);
  ASSERT_TRUE(expect_about(*lw->client, "peer-joined", z.hex));
  // The watch has to travel between the nodes, so W may already be in Z's first list or follow as
  // an event. Both orders are right.
  if (!peer_ids(lz->peer_list).count(w.hex)) {
    ASSERT_TRUE(expect_about(*lz->client, "peer-joined", w.hex));
  }
  // The watcher leaves: X and Z see it go.
  lw->client->close();
  ASSERT_TRUE(expect_about(*lx->client, "peer-left", w.hex));
  ASSERT_TRUE(expect_about(*lz->client, "peer-left", w.hex));
}

// Sends a raw body past the nodes, as a NATS client that holds the valid token. This lets a test
// put messages on the bus that a node would not produce.
void publish(const Nats& nats, const std::string& subject, const std::string& body) {
  natsConnection* conn = nullptr;
  natsOptions* opts = nullptr;
  ASSERT_EQ(natsOptions_Create(&opts), NATS_OK);
  natsOptions_SetURL(opts, nats.url().c_str());
  natsOptions_SetToken(opts, nats.token.c_str());
  ASSERT_EQ(natsConnection_Connect(&conn, opts), NATS_OK);
  // The connection keeps its own copy of the options, so these can be released once the connect
  // call has returned.
  natsOptions_Destroy(opts);
  EXPECT_EQ(natsConnection_PublishString(conn, subject.c_str(), body.c_str()), NATS_OK);
  // Publishing only fills a buffer. The flush waits for the server's answer, so the message has
  // left before the connection is destroyed.
  EXPECT_EQ(natsConnection_Flush(conn), NATS_OK);
  natsConnection_Destroy(conn);
}

TEST(DiscoveryCluster, BadNatsMessagesAreDroppedWithALogLine) {
  Cluster cluster(2);
  ASSERT_TRUE(cluster.formed());  // the first node heard the second: it takes presence streams
  auto a = TestIdentity::make(), b = TestIdentity::make();
  auto la = login(cluster.port(0), a, "A", "dev-a");
  ASSERT_TRUE(la);
  ASSERT_TRUE(wait_until([&] { return cluster.nodes[1]->health()["peers"] == 1; }));
  auto lb = login(cluster.port(1), b, "B", "dev-b");
  ASSERT_TRUE(lb);
  // A signal over NATS reaches A: its node takes A's subject.
  lb->client->send_json({{"type", "signal"}, {"targetPeerId", a.hex}, {"payload", candidate("first")}});
  ASSERT_TRUE(expect_about(*la->client, "signal", b.hex));
  Node& node = *cluster.nodes[0];
  publish(cluster.nats, "qv.presence.NOT-A-NODE", "{}");
  // Taking this line out of the buffer matters: the second wait below must find a new
  // "cluster.dropped", not this one again.
  auto first = node.proc->wait_line("cluster.dropped");
  ASSERT_TRUE(first);
  EXPECT_NE(first->find("bad subject"), std::string::npos) << *first;
  // The subject is valid and is the one A's node listens on, so this message gets as far as the
  // check of its fields and fails on the missing from.
  publish(cluster.nats, "qv.peer." + a.hex, R"({"v":1,"node":"0123456789abcdef","kind":"signal","payload":1})");
  auto second = node.proc->wait_line("cluster.dropped");
  ASSERT_TRUE(second);
  EXPECT_NE(second->find("from must be a peer id"), std::string::npos) << *second;
  // Nothing of it reached the client, and the cluster goes on.
  lb->client->send_json({{"type", "signal"}, {"targetPeerId", a.hex}, {"payload", candidate("after")}});
  auto next = expect_about(*la->client, "signal", b.hex);
  ASSERT_TRUE(next);
  // expect_about returns the first signal from B that is still unread, so this also shows that no
  // other one came in between.
  EXPECT_EQ((*next)["payload"]["candidate"], "candidate:after");
  EXPECT_TRUE(node.sees_nodes(2));
}

TEST(DiscoveryCluster, ANodeWithoutTheCredentialsIsRefusedAndServesAlone) {
  Nats nats;
  ASSERT_TRUE(nats.start());
  // Lies in the server's own directory, so the Nats destructor deletes it too.
  std::ofstream(nats.dir / "wrong") << "not-the-token\n";
  auto node = Node::start(nats, "node-x", (nats.dir / "wrong").string());
  // The node starts and listens although its token is wrong: a refused NATS login does not stop it
  // from serving its own clients.
  ASSERT_TRUE(node);
  ASSERT_TRUE(node->proc->wait_line("cluster.auth_failed"));
  EXPECT_EQ(node->health()["cluster"], "alone");
  auto a = TestIdentity::make();
  EXPECT_TRUE(login(node->port, a, "A", "dev-a"));

  // And clustering without any credentials is refused at start.
  auto bare = ChildProcess::spawn({"--listen", "127.0.0.1:0", "--nats", nats.url()});
  ASSERT_TRUE(bare);
  // The same exit status as for other bad flags. It ends before serving, unlike the node above,
  // which had credentials that turned out to be wrong.
  EXPECT_EQ(bare->wait_exit(), 2);
  EXPECT_NE(bare->err_text.find("--nats needs"), std::string::npos) << bare->err_text;
}

}  // namespace
}  // namespace quorvane::discovery::test
