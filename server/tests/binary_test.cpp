// Runs the quorvane-discovery binary itself: flags, the "listening" log line,
// GET /health, and a clean exit on SIGTERM with clients still connected.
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

struct Child {
  pid_t pid = -1;
  int err_fd = -1;  // the child's standard error
  int out_fd = -1;
  std::string err_text;

  ~Child() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (err_fd >= 0) ::close(err_fd);
    if (out_fd >= 0) ::close(out_fd);
  }

  static std::unique_ptr<Child> spawn(const std::vector<std::string>& args) {
    int err_pipe[2], out_pipe[2];
    if (::pipe(err_pipe) != 0 || ::pipe(out_pipe) != 0) return nullptr;
    auto c = std::make_unique<Child>();
    c->pid = ::fork();
    if (c->pid == 0) {
      ::dup2(err_pipe[1], 2);
      ::dup2(out_pipe[1], 1);
      ::close(err_pipe[0]);
      ::close(out_pipe[0]);
      std::vector<char*> argv;
      std::string bin = QUORVANE_DISCOVERY_BIN;
      argv.push_back(bin.data());
      std::vector<std::string> copy = args;
      for (auto& a : copy) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(bin.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(err_pipe[1]);
    ::close(out_pipe[1]);
    c->err_fd = err_pipe[0];
    c->out_fd = out_pipe[0];
    return c;
  }

  // Reads stderr until a line containing `needle` (or time-out / EOF).
  std::optional<std::string> wait_line(const std::string& needle, std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      std::size_t start = 0;
      for (;;) {
        const auto nl = err_text.find('\n', start);
        if (nl == std::string::npos) break;
        std::string line = err_text.substr(start, nl - start);
        start = nl + 1;
        if (line.find(needle) != std::string::npos) {
          err_text.erase(0, start);
          return line;
        }
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{err_fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char buf[4096];
      const ssize_t n = ::read(err_fd, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      err_text.append(buf, static_cast<std::size_t>(n));
    }
  }

  // Waits for exit; returns the exit status or -1 on time-out.
  int wait_exit(std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      const pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid) {
        pid = -1;
        // What the child wrote just before it exited may still sit in the pipe: read it
        // to the end (the child's side is closed, so this stops at end of file).
        char buf[4096];
        for (ssize_t n; (n = ::read(err_fd, buf, sizeof buf)) > 0;) err_text.append(buf, static_cast<std::size_t>(n));
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      // Keep draining stderr so the child never blocks on a full pipe.
      pollfd p{err_fd, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) {
        char buf[4096];
        const ssize_t n = ::read(err_fd, buf, sizeof buf);
        if (n > 0) err_text.append(buf, static_cast<std::size_t>(n));
      }
    }
    return -1;
  }
};

TEST(DiscoveryBinary, ServesAndShutsDownCleanlyOnSigterm) {
  auto child = Child::spawn({"--listen", "127.0.0.1:0", "--ping-interval-ms", "1000", "--stun", "stun:stun.example.org"});
  ASSERT_TRUE(child);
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

  ASSERT_EQ(::kill(child->pid, SIGTERM), 0);
  // Connected clients are closed with "going away".
  auto code = la->client->wait_closed(10s);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 1001);
  EXPECT_EQ(child->wait_exit(10s), 0) << child->err_text;
  EXPECT_NE(child->err_text.find("\"shutdown\""), std::string::npos);
  EXPECT_EQ(child->err_text.find(a.hex), std::string::npos);
  EXPECT_EQ(child->err_text.find(b.hex), std::string::npos);
}

TEST(DiscoveryBinary, SigintAlsoStopsIt) {
  auto child = Child::spawn({"--listen", "127.0.0.1:0"});
  ASSERT_TRUE(child);
  ASSERT_TRUE(child->wait_line("\"listening\""));
  ASSERT_EQ(::kill(child->pid, SIGINT), 0);
  EXPECT_EQ(child->wait_exit(10s), 0) << child->err_text;
}

TEST(DiscoveryBinary, BadFlagsExitWithUsage) {
  auto child = Child::spawn({"--ping-interval-ms", "5"});
  ASSERT_TRUE(child);
  EXPECT_EQ(child->wait_exit(10s), 2);
  EXPECT_NE(child->err_text.find("--listen"), std::string::npos);
}

TEST(DiscoveryBinary, PortInUseIsReported) {
  auto first = Child::spawn({"--listen", "127.0.0.1:0"});
  ASSERT_TRUE(first);
  auto line = first->wait_line("\"listening\"");
  ASSERT_TRUE(line);
  const auto port = json::parse(*line)["port"].get<int>();
  auto second = Child::spawn({"--listen", "127.0.0.1:" + std::to_string(port)});
  ASSERT_TRUE(second);
  EXPECT_EQ(second->wait_exit(10s), 1);
  EXPECT_NE(second->err_text.find("bind failed"), std::string::npos);
}

}  // namespace
}  // namespace quorvane::discovery::test
