// A child process whose standard error the test reads line by line: the
// discovery binary, or a NATS server for the cluster tests.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::discovery::test {

using namespace std::chrono_literals;

struct ChildProcess {
  pid_t pid = -1;
  int err_fd = -1;  // the child's standard error
  int out_fd = -1;
  std::string err_text;

  ~ChildProcess() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (err_fd >= 0) ::close(err_fd);
    if (out_fd >= 0) ::close(out_fd);
  }

  static std::unique_ptr<ChildProcess> spawn(const std::vector<std::string>& args) {
    return spawn_program(QUORVANE_DISCOVERY_BIN, args);
  }

  static std::unique_ptr<ChildProcess> spawn_program(const std::string& program, const std::vector<std::string>& args) {
    int err_pipe[2], out_pipe[2];
    if (::pipe(err_pipe) != 0 || ::pipe(out_pipe) != 0) return nullptr;
    auto c = std::make_unique<ChildProcess>();
    c->pid = ::fork();
    if (c->pid == 0) {
      ::dup2(err_pipe[1], 2);
      ::dup2(out_pipe[1], 1);
      ::close(err_pipe[0]);
      ::close(out_pipe[0]);
      std::vector<char*> argv;
      std::string bin = program;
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

}  // namespace quorvane::discovery::test
