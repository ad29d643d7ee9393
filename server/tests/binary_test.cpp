// Runs the quorvane-discovery binary itself: flags, the "listening" log line,
// GET /health, and a clean exit on SIGTERM with clients still connected.
#include "child_process.hpp"
#include "test_client.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace quorvane::discovery::test {
namespace {

using Child = ChildProcess;

// Follows one process from start to exit: it learns the port from the log, connects two clients,
// reads the health counters, then stops the process and reads what is left of its log.
TEST(DiscoveryBinary, ServesAndShutsDownCleanlyOnSigterm) {
  // Port 0 lets the kernel pick a free port, so the real number has to come from the "listening"
  // line.
  auto child = Child::spawn({"--listen", "127.0.0.1:0", "--ping-interval-ms", "1000", "--stun", "stun:stun.example.org"});
  ASSERT_TRUE(child);
  // wait_line removes everything up to and including the line it returns from err_text, so later
  // searches see only text that came after it.
  auto line = child->wait_line("\"listening\"");
  ASSERT_TRUE(line) << child->err_text;
  const json listening = json::parse(*line);
  EXPECT_EQ(listening["level"], "info");
  EXPECT_TRUE(listening["ts"].is_string());
  const auto port = listening["port"].get<std::uint16_t>();
  ASSERT_NE(port, 0);
  EXPECT_EQ(listening["public_url"], "ws://127.0.0.1:" + std::to_string(port));

  auto a = TestIdentity::make();
  auto b = TestIdentity::make();
  auto la = login(port, a, "A", "dev-a");
  auto lb = login(port, b, "B", "dev-b");
  ASSERT_TRUE(la && lb);
  auto health = http_request(port, "GET", "/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(json::parse(health->body), json({{"nodes", 1}, {"peers", 2}}));

  // Structured log lines name peers by a short prefix, never in full.
  ASSERT_TRUE(child->wait_line("peer.authenticated"));
  EXPECT_EQ(child->err_text.find(a.hex), std::string::npos);

  // Both clients are still logged in here, so the exit path has open connections to close.
  ASSERT_EQ(::kill(child->pid, SIGTERM), 0);
  // Connected clients are closed with "going away".
  auto code = la->client->wait_closed(10s);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 1001);
  // A process killed by the signal itself would give 128 + 15 = 143. wait_exit also reads stderr
  // to its end, which the searches below rely on.
  EXPECT_EQ(child->wait_exit(10s), 0) << child->err_text;
  EXPECT_NE(child->err_text.find("\"shutdown\""), std::string::npos);
  EXPECT_EQ(child->err_text.find(a.hex), std::string::npos);
  EXPECT_EQ(child->err_text.find(b.hex), std::string::npos);
}

TEST(DiscoveryBinary, SigintAlsoStopsIt) {
  auto child = Child::spawn({"--listen", "127.0.0.1:0"});
  ASSERT_TRUE(child);
  ASSERT_TRUE(child->wait_line("\"listening\""));
  // An unhandled SIGINT would show up as 128 + 2 = 130.
  ASSERT_EQ(::kill(child->pid, SIGINT), 0);
  EXPECT_EQ(child->wait_exit(10s), 0) << child->err_text;
}

TEST(DiscoveryBinary, BadFlagsExitWithUsage) {
  auto child = Child::spawn({"--ping-interval-ms", "5"});
  ASSERT_TRUE(child);
  // Status 2 marks refused flags. It differs from 127, which the forked child returns when execv
  // fails.
  EXPECT_EQ(child->wait_exit(10s), 2);
  EXPECT_NE(child->err_text.find("--listen"), std::string::npos);
}

TEST(DiscoveryBinary, PortInUseIsReported) {
  auto first = Child::spawn({"--listen", "127.0.0.1:0"});
  ASSERT_TRUE(first);
  auto line = first->wait_line("\"listening\"");
  ASSERT_TRUE(line);
  const auto port = json::parse(*line)["port"].get<int>();
  // The first process keeps the port until its pointer goes out of scope at the end of the test,
  // so this bind meets a taken address.
  auto second = Child::spawn({"--listen", "127.0.0.1:" + std::to_string(port)});
  ASSERT_TRUE(second);
  EXPECT_EQ(second->wait_exit(10s), 1);
  EXPECT_NE(second->err_text.find("bind failed"), std::string::npos);
}

}  // namespace
}  // namespace quorvane::discovery::test
