// discovery_load: load tool for quorvane-discovery.
//
// Starts the server (or attaches to one), then
//  1. measures libsodium's raw crypto_sign_verify_detached rate (48-byte
//     messages, as the server's challenge) in this same run, as the baseline;
//  2. registers N clients (register, challenge, Ed25519 answer, peer-list) with
//     a bounded number in flight, reporting the registration rate and the
//     server CPU time per registration against the raw verify cost;
//  3. waits until every client has heard of every other (peer-list plus
//     peer-joined: N x (N - 1) announcements), then reads the server's VmRSS
//     from /proc/<pid>/status and reports memory per connection;
//  4. relays signals at fixed rates (default 1 000 and 10 000 per second), each
//     from one client to another, and reports the relay latency p50/p99
//     (send to receipt, one clock, in this process).
//  5. stops the server with SIGTERM and reports how long it took to exit.
// Figures only: this is a benchmark, not a test.
//
// The clients speak WebSocket with a few lines of framing of their own (masked
// frames out, whole frames parsed from large reads in), so that one thread can
// read the N x N announcements faster than a single-threaded server sends them.
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sodium.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <iostream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <csignal>
#include <vector>

namespace net = boost::asio;
using error_code = boost::system::error_code;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// Defaults describe a self-contained run: port 0 makes main() start its own server, while --attach
// fills in host and port and no server is started. Load keeps a reference to this object, so it
// has to outlive the Load built from it.
struct Options {
  std::string server_bin =
#ifdef QUORVANE_DISCOVERY_BIN
      QUORVANE_DISCOVERY_BIN;
#else
      "quorvane-discovery";
#endif
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;  // attach mode when set
  // In attach mode this stays 0 unless --server-pid is given, and main() then leaves out the
  // figures read from /proc.
  pid_t server_pid = 0;
  std::size_t clients = 10000;
  std::vector<int> rates = {1000, 10000};
  double seconds = 5;
  // Upper bound on registrations under way at once. A finished or failed one makes room for the
  // next, so this sets the pressure during the ramp.
  std::size_t in_flight = 200;
  std::size_t verify_iterations = 20000;
  std::string server_log = "/tmp/discovery_load_server.log";
  std::vector<std::string> server_args;
  double settle_timeout_s = 1800;
  double max_register_s = 0;  // stop the ramp after this long (0: when all registered)
  bool no_settle = false;
  // Worker mode (one of several load processes against one node of a cluster;
  // bench/discovery/cluster_bench.py drives them through standard input).
  bool worker = false;
  std::string source;             // local address to connect from (127.0.0.x)
  std::string id_seed;            // identities from seeds: the same ids in every process
  std::size_t id_base = 0;        // this process's clients are ids [id_base, id_base + clients)
  std::size_t id_total = 0;       // ids of all processes
  std::size_t watch = 0;          // ids each client watches besides its own
  double churn_per_s = 0;         // reconnections per second during the relay phase
  std::string latency_file;       // received signal latencies, one per line (us)
};

void usage() {
  std::puts(
      "usage: discovery_load [--clients N] [--rates R1,R2] [--seconds S] [--in-flight W]\n"
      "                      [--verify-iterations K] [--server PATH] [--server-log PATH]\n"
      "                      [--server-arg ARG]... [--attach HOST:PORT --server-pid PID]\n"
      "                      [--max-register-seconds S] [--no-settle]\n"
      "       discovery_load --worker --attach HOST:PORT --clients N --id-seed S --id-base B\n"
      "                      --id-total T [--watch K] [--source ADDR] [--churn-per-s C]\n"
      "                      [--rates R] [--seconds S] [--latency-file PATH]\n"
      "Starts quorvane-discovery on 127.0.0.1 (or attaches to a running one), holds N\n"
      "authenticated clients, and prints registration rate, memory per connection\n"
      "and signal relay latency.");
}

// An unknown argument returns nullopt, which main() turns into exit code 2. Help and a missing
// value end the process right here, with 0 and 2.
std::optional<Options> parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s: missing value\n", a.c_str());
        std::exit(2);
      }
      // Advancing i here consumes the value, so the loop goes on with the next option and doesn't
      // read the value as one.
      return argv[++i];
    };
    if (a == "--clients") o.clients = std::stoul(value());
    else if (a == "--seconds") o.seconds = std::stod(value());
    else if (a == "--in-flight") o.in_flight = std::stoul(value());
    else if (a == "--verify-iterations") o.verify_iterations = std::stoul(value());
    else if (a == "--server") o.server_bin = value();
    else if (a == "--server-log") o.server_log = value();
    else if (a == "--server-arg") o.server_args.push_back(value());
    else if (a == "--settle-timeout") o.settle_timeout_s = std::stod(value());
    else if (a == "--server-pid") o.server_pid = static_cast<pid_t>(std::stol(value()));
    else if (a == "--max-register-seconds") o.max_register_s = std::stod(value());
    else if (a == "--no-settle") o.no_settle = true;
    else if (a == "--worker") o.worker = true;
    else if (a == "--source") o.source = value();
    else if (a == "--id-seed") o.id_seed = value();
    else if (a == "--id-base") o.id_base = std::stoul(value());
    else if (a == "--id-total") o.id_total = std::stoul(value());
    else if (a == "--watch") o.watch = std::stoul(value());
    else if (a == "--churn-per-s") o.churn_per_s = std::stod(value());
    else if (a == "--latency-file") o.latency_file = value();
    else if (a == "--attach") {
      const std::string v = value();
      const auto colon = v.rfind(':');
      o.host = v.substr(0, colon);
      o.port = static_cast<std::uint16_t>(std::stoi(v.substr(colon + 1)));
    } else if (a == "--rates") {
      // A given list replaces the defaults instead of adding to them: "500,2000" leaves exactly
      // those two rates, run in that order.
      o.rates.clear();
      std::stringstream ss(value());
      std::string item;
      while (std::getline(ss, item, ',')) o.rates.push_back(std::stoi(item));
    } else if (a == "--help" || a == "-h") {
      usage();
      std::exit(0);
    } else {
      std::fprintf(stderr, "unknown argument %s\n", a.c_str());
      usage();
      return std::nullopt;
    }
  }
  // A signal needs a sender and a different receiver, and latency() takes a remainder by the
  // number of clients less one, so two is the smallest usable count.
  if (o.clients < 2) o.clients = 2;
  // The total has to cover this process's own range, because make_identities() picks its keys out
  // of [0, id_total). With base 100, 50 clients and no total given, it becomes 150.
  if (o.id_total < o.id_base + o.clients) o.id_total = o.id_base + o.clients;
  return o;
}

// The high half of each byte comes first, so 0xa7 becomes "a7". The digits are lower case, and
// this text is the form in which peer ids are sent and compared.
std::string to_hex(const std::uint8_t* p, std::size_t n) {
  static const char d[] = "0123456789abcdef";
  std::string s(2 * n, '0');
  for (std::size_t i = 0; i < n; ++i) {
    s[2 * i] = d[p[i] >> 4];
    s[2 * i + 1] = d[p[i] & 15];
  }
  return s;
}

// Accepts exactly 2 * n digits of either case: "3f" gives 3 * 16 + 15 = 63. On a bad digit it
// returns false with the bytes before it already written, so out is meaningful only after true.
bool from_hex(std::string_view h, std::uint8_t* out, std::size_t n) {
  if (h.size() != 2 * n) return false;
  auto v = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < n; ++i) {
    const int hi = v(h[2 * i]), lo = v(h[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return true;
}

// The steady clock never jumps with the wall clock. Signals carry this value and the receiver
// subtracts it from its own reading, which works between worker processes because they run on one
// machine.
std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// ---- /proc ----

long proc_status_kb(pid_t pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  const std::size_t len = std::strlen(field);
  while (std::getline(in, line)) {
    // The colon right after the name makes the match exact, so a field whose name merely begins
    // with the wanted one isn't taken. strtol then skips the blanks and stops at the unit. A
    // process that is gone or a missing field gives -1.
    if (line.compare(0, len, field) == 0 && line.size() > len && line[len] == ':') {
      return std::strtol(line.c_str() + len + 1, nullptr, 10);
    }
  }
  return -1;
}

double proc_cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name in parentheses may itself contain blanks or parentheses, so the split starts
  // after the last closing one. From there on the fields are plain words.
  const auto close = all.rfind(')');
  if (close == std::string::npos) return -1;
  std::stringstream ss(all.substr(close + 2));
  std::string field;
  std::vector<std::string> f;
  while (ss >> field) f.push_back(field);
  // After "pid (comm) ": state is field 3; utime and stime are fields 14 and 15.
  if (f.size() < 13) return -1;
  // f[0] is field 3, so field k sits at f[k - 3], which makes 14 and 15 f[11] and f[12]. At 100
  // ticks per second, 250 user and 50 system ticks give 3.0 s.
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  return (std::stod(f[11]) + std::stod(f[12])) / ticks;
}

// Time spent runnable but waiting for a CPU (the machine's other load), in seconds.
double proc_run_wait_seconds(pid_t pid) {
  // The first two numbers are the time on a CPU and the time waiting in the run queue, both in
  // nanoseconds. The result is -1 when the file can't be read.
  std::ifstream in("/proc/" + std::to_string(pid) + "/schedstat");
  double on_cpu = 0, waiting = 0;
  if (!(in >> on_cpu >> waiting)) return -1;
  return waiting / 1e9;
}

// User plus system time of the whole process since its start. Callers take the difference of two
// readings to get the cost of one phase.
double self_cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Lifts the soft limit to the hard one, which needs no privilege, and reads it back so the caller
// gets the limit really in force. main() calls this before starting the server, so the child
// inherits the raised limit.
rlim_t raise_nofile() {
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
  getrlimit(RLIMIT_NOFILE, &rl);
  return rl.rlim_cur;
}

// ---- baseline ----

struct Baseline {
  double verify_per_s = 0;
  double sign_per_s = 0;
};

Baseline measure_crypto(std::size_t iterations) {
  std::array<std::uint8_t, 32> pk{};
  std::array<std::uint8_t, 64> sk{};
  std::array<std::uint8_t, 48> msg{};
  std::array<std::uint8_t, 64> sig{};
  crypto_sign_keypair(pk.data(), sk.data());
  randombytes_buf(msg.data(), msg.size());
  Baseline b;
  auto t0 = Clock::now();
  for (std::size_t i = 0; i < iterations; ++i) {
    // Changes the message from one signature to the next. After the loop, msg and sig still belong
    // together, and the verify loop below relies on that pair.
    msg[0] = static_cast<std::uint8_t>(i);
    crypto_sign_detached(sig.data(), nullptr, msg.data(), msg.size(), sk.data());
  }
  b.sign_per_s = static_cast<double>(iterations) / std::chrono::duration<double>(Clock::now() - t0).count();
  int bad = 0;
  // Restarted so the time spent signing isn't charged to verification.
  t0 = Clock::now();
  for (std::size_t i = 0; i < iterations; ++i) {
    bad += crypto_sign_verify_detached(sig.data(), msg.data(), msg.size(), pk.data()) != 0;
  }
  b.verify_per_s = static_cast<double>(iterations) / std::chrono::duration<double>(Clock::now() - t0).count();
  if (bad != 0 && bad != static_cast<int>(iterations)) std::fprintf(stderr, "unexpected verify results\n");
  return b;
}

// ---- server process ----

struct ServerProcess {
  // 0 stands for an unknown process, as when attached without --server-pid. The /proc readings and
  // the shutdown step are then skipped.
  pid_t pid = 0;
  std::uint16_t port = 0;
};

// Starts the server as a child with its output in the log file, then polls that file until the
// line announcing the port appears. It gives up after 15 s, or at once when the child ends. On
// success the child is left running and the caller has to stop it.
std::optional<ServerProcess> start_server(const Options& o) {
  // Port 0 lets the system choose a free port, so the number has to be read back from the log.
  // Extra server arguments follow these.
  std::vector<std::string> args = {o.server_bin, "--listen", "127.0.0.1:0", "--log-level", "info"};
  for (const auto& a : o.server_args) args.push_back(a);
  // Truncated here, before the child exists, so no stale "listening" line is read.
  const int fd = open(o.server_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return std::nullopt;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fd, 2);
    dup2(fd, 1);
    close(fd);
    // The pointers refer to the strings in args, which must stay unchanged until execv. execv also
    // needs the null pointer at the end of the list.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    // Reached only when execv failed. _exit skips the stdio flush, which would otherwise write out
    // the parent's buffered output a second time.
    _exit(127);
  }
  close(fd);
  if (pid < 0) return std::nullopt;
  const auto deadline = Clock::now() + 15s;
  while (Clock::now() < deadline) {
    std::ifstream in(o.server_log);
    std::string line;
    while (std::getline(in, line)) {
      if (line.find("\"event\":\"listening\"") == std::string::npos) continue;
      const auto p = line.find("\"port\":");
      if (p == std::string::npos) continue;
      // The 7 skips the characters of "port": with its quotes and colon, and atoi stops at the
      // first character after the digits.
      return ServerProcess{pid, static_cast<std::uint16_t>(std::atoi(line.c_str() + p + 7))};
    }
    int status;
    // WNOHANG makes this a check and not a wait. A child that has already ended, for instance with
    // 127 from a failed execv, is noticed here without sitting out the 15 s.
    if (waitpid(pid, &status, WNOHANG) == pid) return std::nullopt;
    std::this_thread::sleep_for(20ms);
  }
  kill(pid, SIGKILL);
  return std::nullopt;
}

// ---- clients ----

struct Identity {
  std::array<std::uint8_t, 32> pk{};
  std::array<std::uint8_t, 64> sk{};
  std::string hex;
};

class Load;

// One connection, moving from idle through connecting and registering to ready, or to dead on a
// failure or loss. The asynchronous handlers hold a plain reference to it, so it must keep its
// address and live until they have run. This is why Load holds clients by unique_ptr.
struct Client {
  explicit Client(net::io_context& ioc) : sock(ioc) {}
  tcp::socket sock;
  std::vector<char> rbuf;
  // Bytes of rbuf in use, counted from its start. The rest is free space for the next read.
  std::size_t rlen = 0;
  bool upgraded = false;
  // Frames waiting to go out. While writing is set, the front one is the buffer of the running
  // write and must not be removed or changed.
  std::deque<std::string> outq;
  bool writing = false;
  enum class St { idle, connecting, registering, ready, dead } st = St::idle;
  // Index into both clients_ and ids_, so a connection and its keys are found with the same
  // number. A replacement made by reconnect() takes it over.
  std::uint32_t idx = 0;
  bool retired = false;    // replaced by a new connection of the same client (churn)
  std::int64_t known = 0;  // peers this client has heard of
  // Set when connecting starts, when the WebSocket upgrade is answered and when the challenge
  // arrives. The stage times are the differences between them.
  Clock::time_point t_start{}, t_open{}, t_challenge{};
};

// A masked client text frame (RFC 6455 section 5.3).
std::string client_frame(std::string_view text, std::uint32_t& rng) {
  std::string f;
  // 14 is the largest header: 2 bytes, 8 of extended length and 4 of mask.
  f.reserve(text.size() + 14);
  // 0x81 is a final fragment with the text opcode. The 0x80 in the length byte below marks the
  // frame as masked, which the protocol demands of clients.
  f.push_back(static_cast<char>(0x81));
  // Lengths up to 125 fit in the second byte; longer ones put 126 or 127 there and the length
  // after it, high byte first. A text of 300 bytes gives 126, then 1 and 44, as 300 = 1 * 256 +
  // 44.
  if (text.size() <= 125) {
    f.push_back(static_cast<char>(0x80 | text.size()));
  } else if (text.size() <= 0xffff) {
    f.push_back(static_cast<char>(0x80 | 126));
    f.push_back(static_cast<char>(text.size() >> 8));
    f.push_back(static_cast<char>(text.size() & 0xff));
  } else {
    f.push_back(static_cast<char>(0x80 | 127));
    for (int i = 0; i < 8; ++i) f.push_back(static_cast<char>(std::uint64_t(text.size()) >> (56 - 8 * i)));
  }
  // An xorshift step draws a new mask for the frame. A state of 0 would stay 0 for good, so rng
  // has to start from another value, as rng_ does.
  rng ^= rng << 13;
  rng ^= rng >> 17;
  rng ^= rng << 5;
  char mask[4];
  std::memcpy(mask, &rng, 4);
  f.append(mask, 4);
  const std::size_t start = f.size();
  f.append(text);
  for (std::size_t i = 0; i < text.size(); ++i) f[start + i] ^= mask[i & 3];
  return f;
}

// The nonce starts right after this text. Messages are recognised by comparing their first
// characters, so the match depends on the server's key order and on there being no blanks.
constexpr std::string_view kChallengePrefix = R"({"type":"challenge","nonce":")";

class Load {
 public:
  // make_address takes a numeric address and resolves no names, so --attach needs an IP address.
  Load(const Options& o, std::uint16_t port) : o_(o), endpoint_(net::ip::make_address(o.host), port) {}

  // Has to run before register_all(): it fills ids_ and creates the unconnected Client objects,
  // one per id with the same index. Doing this ahead keeps key generation out of the registration
  // figures.
  void make_identities() {
    ids_.resize(o_.clients);
    if (!o_.id_seed.empty()) {
      // Every process derives the same ids, so clients can watch and signal those of others.
      all_hex_.resize(o_.id_total);
      for (std::size_t g = 0; g < o_.id_total; ++g) {
        Identity id = seeded(g);
        all_hex_[g] = id.hex;
        // The ids of all processes are kept, but keys just for our own range. With base 100 and 50
        // clients, g = 120 lands in ids_[20], while g = 150 is left out.
        if (g >= o_.id_base && g < o_.id_base + o_.clients) ids_[g - o_.id_base] = id;
      }
    } else {
      for (auto& id : ids_) {
        crypto_sign_keypair(id.pk.data(), id.sk.data());
        id.hex = to_hex(id.pk.data(), id.pk.size());
      }
    }
    for (std::size_t i = 0; i < o_.clients; ++i) {
      clients_.push_back(std::make_unique<Client>(ioc_));
      clients_.back()->idx = static_cast<std::uint32_t>(i);
    }
  }

  Identity seeded(std::size_t g) const {
    Identity id;
    std::uint8_t seed[crypto_sign_SEEDBYTES];
    // Hashing the seed and the global index gives the 32 bytes that crypto_sign_seed_keypair
    // needs. Seed "s" and index 7 hash "s:7" in each process and so yield the same key pair.
    const std::string text = o_.id_seed + ":" + std::to_string(g);
    crypto_hash_sha256(seed, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    crypto_sign_seed_keypair(id.pk.data(), id.sk.data(), seed);
    id.hex = to_hex(id.pk.data(), id.pk.size());
    return id;
  }

  // The watch message of client i: its own id and o_.watch others spread over every process's ids.
  std::string watch_message(std::size_t i) const {
    const std::size_t g = o_.id_base + i;
    // Our own id comes first, so the ones added below can all start with a comma.
    std::string m = R"({"type":"watch","peers":[")" + ids_[i].hex + "\"";
    for (std::size_t j = 0; j < o_.watch; ++j) {
      // Steps through the id space from the next id on. With g = 5 and 100 ids, j = 0 gives 6 and
      // j = 1 gives (5 + 1 + 7919) % 100 = 25. The remainder can come back to g, which is skipped.
      const std::size_t other = (g + 1 + j * 7919) % o_.id_total;
      if (other == g) continue;
      // Without a seed the ids of other processes aren't known, so the index wraps around within
      // our own.
      m += ",\"" + (all_hex_.empty() ? ids_[other % ids_.size()].hex : all_hex_[other]) + "\"";
    }
    return m + "]}";
  }

  // Registration phase.
  void register_all(const std::function<void(std::size_t)>& progress) {
    // Start of the ramp. start_more() opens the first window of connections, and from then on the
    // handlers start further ones as earlier ones finish.
    reg_start_ = Clock::now();
    start_more();
    auto last_report = Clock::now();
    // Without a limit the deadline is the largest time point, so the loop ends only once each
    // client is either ready or failed.
    const auto give_up = o_.max_register_s > 0 ? reg_start_ + std::chrono::duration_cast<Clock::duration>(
                                                                  std::chrono::duration<double>(o_.max_register_s))
                                               : Clock::time_point::max();
    while (ready_ + failed_ < o_.clients && Clock::now() < give_up) {
      // Runs the handlers in short slices, so the end condition, the deadline and the progress
      // report are looked at between them.
      ioc_.run_for(50ms);
      if (Clock::now() - last_report > 5s) {
        progress(ready_);
        last_report = Clock::now();
      }
    }
  }

  // Clients that registered and are still connected.
  std::size_t alive() const {
    // Counts the present state, unlike ready_, which counts completed registrations and isn't
    // reduced when a connection drops.
    std::size_t n = 0;
    for (const auto& c : clients_) n += c->st == Client::St::ready;
    return n;
  }
  // Peers known by the connected clients.
  std::int64_t alive_known() const {
    // A dropped client's count is left out, so the sum matches the target that settle() computes
    // from the clients still connected.
    std::int64_t n = 0;
    for (const auto& c : clients_) {
      if (c->st == Client::St::ready) n += c->known;
    }
    return n;
  }

  // Waits until every connected client knows every other; returns false on time-out.
  bool settle(double timeout_s, const std::function<void(std::int64_t, std::int64_t)>& progress) {
    const auto deadline = Clock::now() + std::chrono::duration<double>(timeout_s);
    auto last_report = Clock::now();
    // Computed anew on each check, because a client lost meanwhile lowers the target: 3 connected
    // clients need 3 * 2 = 6, and 2 need just 2.
    auto want = [&] {
      const auto a = static_cast<std::int64_t>(alive());
      return a * (a - 1);
    };
    while (alive_known() < want()) {
      if (Clock::now() > deadline) return false;
      ioc_.run_for(50ms);
      if (Clock::now() - last_report > 10s) {
        progress(alive_known(), want());
        last_report = Clock::now();
      }
    }
    return true;
  }

  // Keeps the event loop turning (pings, stragglers) for a while.
  void idle(std::chrono::milliseconds d) {
    // Other than a sleep, this lets the handlers run, so pings are answered and incoming frames
    // are read while the caller waits.
    const auto end = Clock::now() + d;
    while (Clock::now() < end) ioc_.run_for(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()));
  }

  struct LatencyResult {
    std::size_t sent = 0;
    std::size_t received = 0;
    // Signals sent over the time the sending really took, which shows whether the tool kept up
    // with the asked rate.
    double achieved_rate = 0;
    std::vector<double> us;  // sorted
  };

  // Sends on a fixed schedule that doesn't wait for receipts, so a slow server shows up as latency
  // and not as a lower load. The receiving side is on_message(), which fills latencies_ and
  // received_ while this method turns the loop.
  LatencyResult latency(int rate, double seconds) {
    LatencyResult r;
    latencies_.clear();
    // Room for all samples in advance, so storing one doesn't reallocate in the middle of the
    // measurement.
    latencies_.reserve(static_cast<std::size_t>(rate * seconds) + 16);
    received_ = 0;
    const std::size_t total = static_cast<std::size_t>(rate * seconds);
    const std::size_t n = ready_list_.size();
    const auto start = Clock::now();
    std::size_t sent = 0;
    net::steady_timer tick(ioc_);
    std::function<void()> on_tick = [&] {
      const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
      // What should have been sent by now, not a fixed number per tick, so a late tick catches up.
      // At 10000 per second, 1 ms makes 10 signals due and a tick after 3 ms makes 30.
      const std::size_t due = std::min(total, static_cast<std::size_t>(elapsed * rate));
      while (sent < due) {
        const std::size_t s = sent % n;
        // The distance to the target runs from 1 to n - 1 and so never hits the sender. With n =
        // 4, client 0 sends to 1 in the first round, to 2 in the second, to 3 in the third and
        // then to 1 again.
        const std::size_t t = (s + 1 + (sent / n) % (n - 1)) % n;
        Client& from = *clients_[ready_list_[s]];
        const Identity& to = ids_[ready_list_[t]];
        // Large enough: the fixed text, a 20-digit counter and a 20-character time come to 113
        // characters at most.
        char payload[160];
        // The candidate text carries the counter and the send time, which on_message() reads back.
        // The time is taken before the frame is queued, so a wait in our own send queue counts as
        // latency too.
        std::snprintf(payload, sizeof payload,
                      R"({"type":"ice-candidate","candidate":"q:%zu:%)" PRId64
                      R"(","sdpMid":"0","sdpMLineIndex":0})",
                      sent, now_ns());
        send(from, std::string(R"({"type":"signal","targetPeerId":")") + to.hex + R"(","payload":)" + payload + "}");
        ++sent;
      }
      // The timer is set again only while signals remain. None is pending once sent reaches total,
      // so no handler is left holding references to these locals when the method returns.
      if (sent < total) {
        tick.expires_after(1ms);
        tick.async_wait([&](const error_code& ec) {
          if (!ec) on_tick();
        });
      }
    };
    on_tick();
    while (sent < total) ioc_.run_for(10ms);
    // Read before the wait for stragglers, so those up to 5 s don't lower the achieved rate.
    const double send_time = std::chrono::duration<double>(Clock::now() - start).count();
    const auto grace = Clock::now() + 5s;
    while (received_ < total && Clock::now() < grace) ioc_.run_for(10ms);
    r.sent = sent;
    r.received = received_;
    r.achieved_rate = static_cast<double>(sent) / send_time;
    r.us = latencies_;
    // pct() needs ascending values.
    std::sort(r.us.begin(), r.us.end());
    return r;
  }

  // Worker mode: signals at `rate` per second from our clients to clients of the
  // other processes (their nodes), while `churn_per_s` of our clients reconnect
  // each second. Latencies are those of the signals we receive (one clock: the
  // processes share the machine's monotonic clock).
  struct CrossResult {
    std::size_t sent = 0;
    std::size_t reconnected = 0;
    double achieved_rate = 0;
  };
  CrossResult cross_relay(double rate, double seconds, double churn_per_s) {
    CrossResult r;
    latencies_.clear();
    received_ = 0;
    // One id in ten reconnects: 9, 19, 29 and so on. All processes apply this rule to the global
    // index, so a sender can leave out the churning ids of others and doesn't signal a peer that
    // is away at that moment.
    auto churning = [&](std::size_t g) { return g % 10 == 9; };
    std::vector<std::uint32_t> senders, churners;
    for (const auto& c : clients_) {
      (churning(o_.id_base + c->idx) ? churners : senders).push_back(c->idx);
    }
    std::vector<std::size_t> targets;
    for (std::size_t g = 0; g < o_.id_total; ++g) {
      // Targets lie outside our own range, so each signal goes to a client held by another
      // process.
      const bool ours = g >= o_.id_base && g < o_.id_base + o_.clients;
      if (!ours && !churning(g)) targets.push_back(g);
    }
    // A single process has no targets, and the result is then all zeros.
    if (senders.empty() || targets.empty()) return r;
    const std::size_t total = static_cast<std::size_t>(rate * seconds);
    const std::size_t churn_total = static_cast<std::size_t>(churn_per_s * seconds);
    const auto start = Clock::now();
    std::size_t churned = 0;
    // The start value depends on id_base, so the processes draw their targets in different orders.
    // The same process draws the same ones on each run.
    std::uint64_t pick = 0x2545f4914f6cdd1dULL ^ o_.id_base;
    net::steady_timer tick(ioc_);
    std::function<void()> on_tick = [&] {
      const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
      const std::size_t due = std::min(total, static_cast<std::size_t>(elapsed * rate));
      while (r.sent < due) {
        // One xorshift step per signal. The remainder below turns the result into an index into
        // targets.
        pick ^= pick << 13;
        pick ^= pick >> 7;
        pick ^= pick << 17;
        Client& from = *clients_[senders[r.sent % senders.size()]];
        const std::string& to = all_hex_[targets[pick % targets.size()]];
        char payload[160];
        std::snprintf(payload, sizeof payload,
                      R"({"type":"ice-candidate","candidate":"q:%zu:%)" PRId64
                      R"(","sdpMid":"0","sdpMLineIndex":0})",
                      r.sent, now_ns());
        if (from.st == Client::St::ready) {
          send(from, std::string(R"({"type":"signal","targetPeerId":")") + to + R"(","payload":)" + payload + "}");
        }
        // Moves on even when the sender isn't connected, because the count also chooses the next
        // sender and keeps the schedule going.
        ++r.sent;
      }
      const std::size_t churn_due = std::min(churn_total, static_cast<std::size_t>(elapsed * churn_per_s));
      while (churned < churn_due && !churners.empty()) {
        reconnect(churners[churned % churners.size()]);
        ++churned;
      }
      if (r.sent < total || churned < churn_total) {
        tick.expires_after(1ms);
        tick.async_wait([&](const error_code& ec) {
          if (!ec) on_tick();
        });
      }
    };
    on_tick();
    while (r.sent < total || churned < churn_total) ioc_.run_for(10ms);
    r.achieved_rate = static_cast<double>(r.sent) / std::chrono::duration<double>(Clock::now() - start).count();
    r.reconnected = churned;
    idle(3s);  // signals still on their way, from us and to us
    return r;
  }
  // In order of arrival, not sorted. The next relay phase clears them, so callers copy what they
  // want to keep.
  const std::vector<double>& latencies() const { return latencies_; }
  std::size_t received() const { return received_; }

  // Churn: the client's connection goes and a new one registers the same id and device.
  void reconnect(std::uint32_t idx) {
    auto& slot = clients_[idx];
    // A client still busy with its previous reconnection is passed over.
    if (slot->st != Client::St::ready) return;
    // Set before the close, which makes the pending read end with an error. fail() and lost() see
    // the flag and don't count this wanted ending as a failure or a drop.
    slot->retired = true;
    error_code ignored;
    slot->sock.close(ignored);
    slot->rbuf = {};
    // Handlers of the closed socket may still have to run and hold a reference to this object, so
    // it is kept and not destroyed.
    retired_.push_back(std::move(slot));
    slot = std::make_unique<Client>(ioc_);
    slot->idx = idx;
    // The new connection takes a place like any other, and the place is given back when its
    // peer-list arrives or it fails.
    ++in_flight_;
    connect(*slot);
  }

  std::size_t ready() const { return ready_; }
  std::size_t failed() const { return failed_; }
  std::size_t dead() const { return dead_; }
  std::size_t errors() const { return errors_; }
  std::size_t pings() const { return pings_; }
  // Turns the loop until every ready client has had one more ping (or the time-out).
  bool wait_ping_round(std::chrono::seconds timeout) {
    // Counts pings over all clients together. With 100 so far and 40 registered clients, it waits
    // for the 140th.
    const std::size_t want = pings_ + ready_;
    const auto end = Clock::now() + timeout;
    while (pings_ < want && Clock::now() < end) ioc_.run_for(50ms);
    return pings_ >= want;
  }
  const std::vector<Clock::time_point>& ready_times() const { return ready_times_; }
  Clock::time_point reg_start() const { return reg_start_; }
  std::int64_t total_known() const { return total_known_; }

  void close_all() {
    for (auto& c : clients_) {
      error_code ignored;
      c->sock.close(ignored);
    }
    // Lets the handlers that the closing has cancelled run while the clients they refer to still
    // exist.
    ioc_.run_for(200ms);
  }

 private:
  // Fills the window up to the limit and starts each index once. It is called at the beginning and
  // again after each success or failure, which keeps the number under way constant until all have
  // been started.
  void start_more() {
    while (in_flight_ < o_.in_flight && next_ < o_.clients) {
      Client& c = *clients_[next_++];
      ++in_flight_;
      connect(c);
    }
  }

  void connect(Client& c) {
    c.st = Client::St::connecting;
    c.t_start = Clock::now();
    if (!o_.source.empty()) {
      error_code ec;
      c.sock.open(tcp::v4(), ec);
      // Port 0 leaves the local port to the system. A TCP connection is told apart by both of its
      // ends, so another source address brings its own range of ports towards the same server.
      if (!ec) c.sock.bind(tcp::endpoint(net::ip::make_address(o_.source), 0), ec);
      if (ec) return fail(c, "bind", ec);
    }
    c.sock.async_connect(endpoint_, [this, &c](const error_code& ec) {
      if (ec) return fail(c, "connect", ec);
      error_code ignored;
      // Otherwise the system may hold back small frames to join them, and that delay would show up
      // in the latency figures.
      c.sock.set_option(tcp::no_delay(true), ignored);
      c.rbuf.resize(16 * 1024);
      c.rlen = 0;
      c.st = Client::St::registering;
      // Plain HTTP, so it goes out through send_raw() without framing. A fixed key will do because
      // parse() looks only at the status of the reply.
      send_raw(c, "GET / HTTP/1.1\r\nHost: " + o_.host +
                      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
      read(c);
    });
  }

  // For a connection that hasn't finished registering: it gives back its place in the window and
  // starts the next client. Without that, failures would shrink the window until the ramp stood
  // still. Just the first five are printed.
  void fail(Client& c, const char* step, const error_code& ec) {
    if (c.retired) return;
    if (failed_ < 5) std::fprintf(stderr, "client %u: %s failed: %s\n", c.idx, step, ec.message().c_str());
    c.st = Client::St::dead;
    ++failed_;
    --in_flight_;
    start_more();
  }

  void read(Client& c) {
    // Keeps at least 4096 bytes free by doubling: with 13000 of 16384 in use, 3384 are left and
    // the buffer grows to 32768. This is done between two reads, as a running read must not see
    // its buffer move.
    if (c.rbuf.size() - c.rlen < 4096) c.rbuf.resize(c.rbuf.size() * 2);
    c.sock.async_read_some(net::buffer(c.rbuf.data() + c.rlen, c.rbuf.size() - c.rlen),
                           [this, &c](const error_code& ec, std::size_t n) {
                             if (ec) return lost(c, ec);
                             c.rlen += n;
                             // false means that the connection has ended, and no further read is
                             // started.
                             if (!parse(c)) return;
                             read(c);
                           });
  }

  void lost(Client& c, const error_code& ec) {
    if (c.retired) return;
    // A connection lost while registering still occupies a place in the window, so it has to go
    // through fail(). A ready one gave its place back earlier and is counted as dropped.
    if (c.st == Client::St::registering) return fail(c, "read", ec);
    if (c.st == Client::St::ready) {
      if (dead_ < 5) std::fprintf(stderr, "client %u: dropped: %s\n", c.idx, ec.message().c_str());
      ++dead_;
    }
    c.st = Client::St::dead;
  }

  // Handles every whole frame in the buffer; false when the connection ended.
  bool parse(Client& c) {
    std::size_t off = 0;
    if (!c.upgraded) {
      const std::string_view head(c.rbuf.data(), c.rlen);
      const auto end = head.find("\r\n\r\n");
      // The reply's header isn't complete yet. The bytes stay in the buffer and are looked at
      // again after the next read.
      if (end == std::string_view::npos) return true;
      if (head.substr(0, 12) != "HTTP/1.1 101") {
        fail(c, "upgrade", net::error::connection_refused);
        return false;
      }
      c.upgraded = true;
      c.t_open = Clock::now();
      // Frames may have arrived in the same read as the header, so the loop below goes on right
      // behind the blank line.
      off = end + 4;
      send(c, R"({"type":"register","peerId":")" + ids_[c.idx].hex + R"(","displayName":"load-)" +
                  std::to_string(c.idx) + R"(","deviceId":"dev-)" + std::to_string(c.idx) + "\"}");
    }
    // Stays valid through the loop: handling a message doesn't touch rbuf, and the one resize
    // below is followed by leaving the loop.
    const auto* b = reinterpret_cast<const std::uint8_t*>(c.rbuf.data());
    while (c.rlen - off >= 2) {
      // Server frames carry no mask, so the payload follows the length directly. It starts at
      // offset 2, 4 or 10, depending on how the length is written.
      std::uint64_t len = b[off + 1] & 0x7f;
      std::size_t pos = 2;
      if (len == 126) {
        if (c.rlen - off < 4) break;
        len = (std::uint64_t(b[off + 2]) << 8) | b[off + 3];
        pos = 4;
      } else if (len == 127) {
        if (c.rlen - off < 10) break;
        len = 0;
        for (int i = 0; i < 8; ++i) len = (len << 8) | b[off + 2 + i];
        pos = 10;
      }
      if (c.rlen - off < pos + len) {
        // The frame moves to the front of the buffer below, so this size holds all of it and
        // leaves 4096 bytes for the next read. A payload of 100000 bytes needs 10 more for its
        // header, which gives 104106.
        if (pos + len > c.rbuf.size()) c.rbuf.resize(pos + len + 4096);
        break;
      }
      const int op = b[off] & 0x0f;
      const std::string_view payload(c.rbuf.data() + off + pos, static_cast<std::size_t>(len));
      off += pos + static_cast<std::size_t>(len);
      if (op == 1) {
        on_message(c, payload);
      } else if (op == 8) {
        // Called before the close, so the state is already dead by the time anything else looks at
        // this client.
        lost(c, net::error::eof);
        error_code ignored;
        c.sock.close(ignored);
        return false;
      }
    }
    // Brings an incomplete frame to the front, where the next read appends the rest. The two
    // ranges may overlap, hence memmove.
    std::memmove(c.rbuf.data(), c.rbuf.data() + off, c.rlen - off);
    c.rlen -= off;
    return true;
  }

  static bool starts(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

  // Dispatches on the first characters and doesn't parse the JSON, which keeps the cost of an
  // announcement low. It drives registration: the challenge is signed and answered, and the first
  // peer-list makes the client ready.
  void on_message(Client& c, std::string_view m) {
    if (c.retired) return;
    if (starts(m, R"({"type":"features")")) {
      if (o_.watch > 0 || o_.worker) send(c, watch_message(c.idx));
    } else if (starts(m, R"({"type":"peer-joined")")) {
      ++c.known;
      ++total_known_;
    } else if (starts(m, R"({"type":"signal")")) {
      const auto p = m.find(R"("candidate":"q:)");
      if (p != std::string_view::npos) {
        // The 15 skips the searched text itself. strtoull then reads the counter and stops at the
        // colon, and the send time starts one character further on. "q:42:1000000" received at
        // 1250000 ns gives 250 us.
        const char* s = m.data() + p + 15;
        char* end = nullptr;
        std::strtoull(s, &end, 10);
        const long long t = std::strtoll(end + 1, nullptr, 10);
        latencies_.push_back(static_cast<double>(now_ns() - t) / 1000.0);
        ++received_;
      }
    } else if (starts(m, R"({"type":"ping"})")) {
      // wait_ping_round() watches this count.
      ++pings_;
      send(c, R"({"type":"pong"})");
    } else if (starts(m, R"({"type":"peer-left")")) {
      --c.known;
      --total_known_;
    } else if (starts(m, kChallengePrefix)) {
      // Cuts off the prefix and the closing quote and brace, so the nonce has to be the last field
      // of the message.
      const std::string_view nonce = m.substr(kChallengePrefix.size(), m.size() - kChallengePrefix.size() - 2);
      std::array<std::uint8_t, 48> bytes{};
      if (!from_hex(nonce, bytes.data(), bytes.size())) {
        std::fprintf(stderr, "client %u: unexpected nonce length %zu\n", c.idx, nonce.size() / 2);
        return;
      }
      c.t_challenge = Clock::now();
      std::array<std::uint8_t, 64> sig{};
      // Signs the 48 decoded bytes and not their hexadecimal text, with the key that belongs to
      // the registered id.
      crypto_sign_detached(sig.data(), nullptr, bytes.data(), bytes.size(), ids_[c.idx].sk.data());
      send(c, R"({"type":"challenge-response","signature":")" + to_hex(sig.data(), sig.size()) + "\"}");
    } else if (starts(m, R"({"type":"peer-list")")) {
      std::int64_t n = 0;
      // Counts the entries by their key without parsing the list.
      for (std::size_t p = m.find(R"("peerId")"); p != std::string_view::npos; p = m.find(R"("peerId")", p + 1)) ++n;
      // Added and not assigned, so announcements counted before the list arrived aren't lost.
      c.known += n;
      total_known_ += n;
      // Just the first list completes the registration. A later one adds to the known peers but
      // doesn't count the client again or release a second place in the window.
      if (c.st == Client::St::registering) {
        c.st = Client::St::ready;
        ++ready_;
        --in_flight_;
        const auto now = Clock::now();
        // Appended as registrations finish, so the times ascend. main() relies on that for the
        // last registration and for the rate per window.
        ready_times_.push_back(now);
        stage_open_.push_back(std::chrono::duration<double, std::milli>(c.t_open - c.t_start).count());
        stage_challenge_.push_back(std::chrono::duration<double, std::milli>(c.t_challenge - c.t_open).count());
        stage_list_.push_back(std::chrono::duration<double, std::milli>(now - c.t_challenge).count());
        // Holds the index and not the order of completion, as latency() uses it to look up both
        // the connection and the id.
        ready_list_.push_back(c.idx);
        start_more();
      }
    } else if (starts(m, R"({"type":"error")")) {
      if (errors_ < 5) std::fprintf(stderr, "client %u: server error: %.*s\n", c.idx, static_cast<int>(m.size()), m.data());
      ++errors_;
    }
  }

  void send(Client& c, std::string_view text) { send_raw(c, client_frame(text, rng_)); }

  void send_raw(Client& c, std::string bytes) {
    if (c.st == Client::St::dead) return;
    // The string is moved into the queue, where it lives until its write has finished. An
    // asynchronous write doesn't copy its data.
    c.outq.push_back(std::move(bytes));
    pump(c);
  }

  void pump(Client& c) {
    // One write at a time per socket: async_write may send in several parts, and a second one
    // started meanwhile could mix its bytes in between. Appending to a deque leaves the front
    // string where it is.
    if (c.writing || c.outq.empty()) return;
    c.writing = true;
    net::async_write(c.sock, net::buffer(c.outq.front()), [this, &c](const error_code& ec, std::size_t) {
      c.writing = false;
      c.outq.pop_front();
      if (ec) {
        // The rest couldn't be sent either. The loss itself is reported by the read on the same
        // socket.
        c.outq.clear();
        return;
      }
      pump(c);
    });
  }

  const Options& o_;
  std::vector<std::string> all_hex_;  // every process's ids (seeded mode)
  std::vector<std::unique_ptr<Client>> retired_;  // replaced connections, kept until the end
  tcp::endpoint endpoint_;
  net::io_context ioc_{1};
  // Keeps the loop from running out of work (and stopping) while a worker waits for its next step.
  net::executor_work_guard<net::io_context::executor_type> keep_running_{ioc_.get_executor()};
  std::vector<Identity> ids_;
  std::vector<std::unique_ptr<Client>> clients_;
  std::vector<std::uint32_t> ready_list_;
  // Index of the first client not yet started. It only grows, so the ramp doesn't start a client
  // twice.
  std::size_t next_ = 0;
  // Raised before connect() and lowered by the first peer-list or by fail(), so the callers of
  // connect() have to do the raising.
  std::size_t in_flight_ = 0;
  std::size_t ready_ = 0;
  std::size_t failed_ = 0;
  std::size_t dead_ = 0;
  std::size_t errors_ = 0;
  std::int64_t total_known_ = 0;
  std::size_t received_ = 0;
  std::size_t pings_ = 0;
  std::uint32_t rng_ = 0x9e3779b9u;
  std::vector<double> latencies_;
  std::vector<Clock::time_point> ready_times_;
  Clock::time_point reg_start_{};

 public:
  // Per registration, in ms: connect + WebSocket handshake; register -> challenge; answer -> peer-list.
  std::vector<double> stage_open_, stage_challenge_, stage_list_;
};

// Expects ascending values and p in percent. For 200 values, p = 50 reads index 100. p = 100 would
// point one past the end and is held at the last value. An empty list gives 0.
double pct(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  const std::size_t i = std::min(sorted.size() - 1, static_cast<std::size_t>(p / 100.0 * static_cast<double>(sorted.size())));
  return sorted[i];
}

// Worker mode: one load process of several against one node of a cluster. It
// reads its next step from standard input ("storm", "relay", "quit") and
// reports each on standard output as one line: a tag and a JSON object. The
// event loop keeps turning while it waits (pings are answered).
std::string wait_for_step(Load& load) {
  for (;;) {
    pollfd p{0, POLLIN, 0};
    // A time-out of 0 just looks whether input is there, so the event loop is never blocked for
    // longer than the read of a line.
    if (::poll(&p, 1, 0) > 0) {
      std::string line;
      // The end of the input counts as "quit", so a worker also stops when the process that drives
      // it goes away.
      if (!std::getline(std::cin, line)) return "quit";
      return line;
    }
    load.idle(50ms);
  }
}

int worker_main(const Options& o) {
  const Baseline base = measure_crypto(o.verify_iterations);
  Load load(o, o.port);
  load.make_identities();
  std::printf("IDS {\"clients\":%zu,\"verify_per_s\":%.0f}\n", o.clients, base.verify_per_s);
  // Output into a pipe is buffered in blocks, so without the flush the driving process would wait
  // for a line that hasn't left yet.
  std::fflush(stdout);
  for (;;) {
    const std::string step = wait_for_step(load);
    if (step == "storm") {
      const double self0 = self_cpu_seconds();
      load.register_all([](std::size_t) {});
      const auto& times = load.ready_times();
      // Measured up to the last completed registration, which leaves out the remainder of the
      // final 50 ms slice.
      const double secs = times.empty() ? 0 : std::chrono::duration<double>(times.back() - load.reg_start()).count();
      std::vector<double> list_ms = load.stage_list_;
      std::sort(list_ms.begin(), list_ms.end());
      std::printf("STORM {\"registered\":%zu,\"failed\":%zu,\"seconds\":%.3f,\"rate\":%.1f,"
                  "\"answer_to_list_p50_ms\":%.2f,\"answer_to_list_p99_ms\":%.2f,\"tool_cpu_s\":%.2f,\"errors\":%zu}\n",
                  load.ready(), load.failed(), secs, secs > 0 ? static_cast<double>(load.ready()) / secs : 0,
                  pct(list_ms, 50), pct(list_ms, 99), self_cpu_seconds() - self0, load.errors());
    } else if (step == "relay") {
      // A worker uses just the first rate of the list, and 500 when the list is empty.
      const double rate = o.rates.empty() ? 500 : o.rates.front();
      auto r = load.cross_relay(rate, o.seconds, o.churn_per_s);
      // A copy, written to the file in order of arrival and sorted only afterwards for the
      // percentiles.
      std::vector<double> us = load.latencies();
      if (!o.latency_file.empty()) {
        std::ofstream out(o.latency_file);
        for (double v : us) out << v << "\n";
      }
      std::sort(us.begin(), us.end());
      std::printf("RELAY {\"sent\":%zu,\"achieved_rate\":%.1f,\"received\":%zu,\"reconnected\":%zu,"
                  "\"p50_us\":%.0f,\"p99_us\":%.0f,\"errors\":%zu,\"dropped\":%zu,\"alive\":%zu}\n",
                  r.sent, r.achieved_rate, load.received(), r.reconnected, pct(us, 50), pct(us, 99), load.errors(),
                  load.dead(), load.alive());
    } else if (step == "quit") {
      load.close_all();
      return 0;
    }
    std::fflush(stdout);
  }
}

}  // namespace

int main(int argc, char** argv) {
  auto parsed = parse(argc, argv);
  if (!parsed) return 2;
  Options o = *parsed;
  // Writing to a closed pipe or socket now returns an error instead of ending the process. An
  // ignored signal stays ignored across exec, so a server started below inherits this.
  std::signal(SIGPIPE, SIG_IGN);
  // Has to come before key generation, signing and hashing, in worker mode too.
  if (sodium_init() < 0) return 1;
  if (o.worker) {
    raise_nofile();
    return worker_main(o);
  }
  const rlim_t files = raise_nofile();
  // Each client takes one descriptor, and 64 are set aside for the rest of the process. With a
  // limit of 1024, 10000 clients are cut to 960.
  if (files < o.clients + 64) {
    std::fprintf(stderr, "open-file limit %llu is too low for %zu clients; using %llu\n",
                 static_cast<unsigned long long>(files), o.clients, static_cast<unsigned long long>(files - 64));
    o.clients = files - 64;
  }

  std::printf("discovery_load: %zu clients, rates", o.clients);
  for (int r : o.rates) std::printf(" %d/s", r);
  std::printf(", %.1f s each, %zu registrations in flight\n", o.seconds, o.in_flight);
  std::printf("machine: %ld online CPUs, load average at start: ", sysconf(_SC_NPROCESSORS_ONLN));
  {
    std::ifstream la("/proc/loadavg");
    std::string l;
    std::getline(la, l);
    std::printf("%s\n", l.c_str());
  }

  // 1. Baseline.
  const Baseline base = measure_crypto(o.verify_iterations);
  std::printf("\n[baseline] libsodium crypto_sign_verify_detached (48-byte message): %.0f/s (%.1f us each)\n",
              base.verify_per_s, 1e6 / base.verify_per_s);
  std::printf("[baseline] libsodium crypto_sign_detached (client side):            %.0f/s\n", base.sign_per_s);

  // 2. Server.
  ServerProcess server;
  if (o.port != 0) {
    server.port = o.port;
    server.pid = o.server_pid;
  } else {
    auto s = start_server(o);
    if (!s) {
      std::fprintf(stderr, "could not start %s (see %s)\n", o.server_bin.c_str(), o.server_log.c_str());
      return 1;
    }
    server = *s;
  }
  std::printf("\n[server] pid %d, port %u, log %s\n", server.pid, server.port, o.server_log.c_str());
  // The starting value that is subtracted later to get the memory per connection, so it must be
  // read before the first client connects.
  const long rss0 = server.pid ? proc_status_kb(server.pid, "VmRSS") : -1;
  std::printf("[server] VmRSS at start: %ld KiB\n", rss0);

  Load load(o, server.port);
  load.make_identities();

  // 3. Registration.
  const double cpu0 = server.pid ? proc_cpu_seconds(server.pid) : -1;
  const double wait0 = server.pid ? proc_run_wait_seconds(server.pid) : -1;
  const double self0 = self_cpu_seconds();
  load.register_all([&](std::size_t ready) {
    std::printf("  ... %zu registered (%.0f s)\n", ready,
                std::chrono::duration<double>(Clock::now() - load.reg_start()).count());
    std::fflush(stdout);
  });
  const double cpu1 = server.pid ? proc_cpu_seconds(server.pid) : -1;
  const double wait1 = server.pid ? proc_run_wait_seconds(server.pid) : -1;
  const double self1 = self_cpu_seconds();
  const auto& times = load.ready_times();
  const double reg_total = times.empty() ? 0 : std::chrono::duration<double>(times.back() - load.reg_start()).count();
  std::printf("\n[register] %zu registered, %zu failed, in %.2f s: %.0f registrations/s overall\n", load.ready(),
              load.failed(), reg_total, static_cast<double>(load.ready()) / reg_total);
  std::printf("[register] rate per window of 1000 (each join is announced to every client present):\n");
  for (std::size_t w = 0; w * 1000 < times.size(); ++w) {
    // a and b are the first and last index of the window. With 2500 registrations, the third
    // window runs from 2000 to 2499 and is rated over its 500 clients.
    const std::size_t a = w * 1000, b = std::min(times.size(), a + 1000) - 1;
    // A window starts where the one before ended, so no time falls between two windows.
    const auto from = a == 0 ? load.reg_start() : times[a - 1];
    const double secs = std::chrono::duration<double>(times[b] - from).count();
    std::printf("  clients %5zu-%5zu: %8.0f/s\n", a + 1, b + 1, static_cast<double>(b - a + 1) / secs);
  }
  {
    auto show = [](const char* name, std::vector<double> v) {
      std::sort(v.begin(), v.end());
      auto at = [&](double p) { return v.empty() ? 0.0 : v[std::min(v.size() - 1, static_cast<std::size_t>(p / 100 * v.size()))]; };
      std::printf("  %-34s p50 %8.2f ms  p99 %8.2f ms  max %8.2f ms\n", name, at(50), at(99), v.empty() ? 0.0 : v.back());
    };
    std::printf("[register] stages of one registration:\n");
    show("connect + WebSocket handshake", load.stage_open_);
    show("register -> challenge", load.stage_challenge_);
    show("challenge-response -> peer-list", load.stage_list_);
  }
  // The early rate is compared with raw verification because few announcements are sent while few
  // clients are present.
  const double first_window = times.size() >= 1000
                                  ? 1000.0 / std::chrono::duration<double>(times[999] - load.reg_start()).count()
                                  : static_cast<double>(times.size()) / reg_total;
  std::printf("[register] first 1000 vs raw verify: %.0f/s vs %.0f/s = %.1f%% of the raw verify rate\n", first_window,
              base.verify_per_s, 100.0 * first_window / base.verify_per_s);
  if (server.pid) {
    std::printf("[register] server CPU during the ramp: %.2f s = %.1f us per registration (verify alone: %.1f us)\n",
                cpu1 - cpu0, 1e6 * (cpu1 - cpu0) / static_cast<double>(load.ready()), 1e6 / base.verify_per_s);
    std::printf("[register] server runnable but waiting for a CPU (other load on the machine): %.2f s; "
                "load tool CPU: %.2f s\n",
                wait1 - wait0, self1 - self0);
  }
  std::fflush(stdout);

  // 4. Announcements settle; memory.
  const auto settle_start = Clock::now();
  const bool settled = o.no_settle || load.settle(o.settle_timeout_s, [&](std::int64_t have, std::int64_t want) {
    std::printf("  ... %lld of %lld announcements received (%.0f s)\n", static_cast<long long>(have),
                static_cast<long long>(want), std::chrono::duration<double>(Clock::now() - settle_start).count());
    std::fflush(stdout);
  });
  const double settle_s = std::chrono::duration<double>(Clock::now() - settle_start).count();
  const double cpu2 = server.pid ? proc_cpu_seconds(server.pid) : -1;
  const double wait2 = server.pid ? proc_run_wait_seconds(server.pid) : -1;
  const double self2 = self_cpu_seconds();
  const long long n = static_cast<long long>(load.alive());
  std::printf("\n[announce] every client heard of every other (%lld announcements): %s, %.1f s after the last "
              "registration; server CPU from ramp start: %.1f s\n",
              n * (n - 1), settled ? "yes" : "NO (time-out)", settle_s, cpu2 - cpu0);
  std::printf("[announce] server waited for a CPU %.1f s; load tool CPU %.1f s (both from ramp start)\n",
              wait2 - wait0, self2 - self0);
  load.idle(2s);
  if (server.pid) {
    const long rss = proc_status_kb(server.pid, "VmRSS");
    const long hwm = proc_status_kb(server.pid, "VmHWM");
    std::printf("[memory] server VmRSS with %zu authenticated clients, right after the storm: %ld KiB "
                "(peak VmHWM %ld KiB): %.1f KiB per connection\n",
                load.ready(), rss, hwm, static_cast<double>(rss - rss0) / static_cast<double>(load.ready()));
    // The server hands freed pages back at each ping round (malloc_trim); measure after one.
    const bool pinged = load.wait_ping_round(45s);
    // Gives the server a moment after the last ping before its memory is read again.
    load.idle(1s);
    const long rss2 = proc_status_kb(server.pid, "VmRSS");
    std::printf("[memory] after %s: VmRSS %ld KiB = %.1f KiB per connection ((VmRSS - start) / clients)\n",
                pinged ? "the next ping round" : "45 s without a full ping round", rss2,
                static_cast<double>(rss2 - rss0) / static_cast<double>(load.ready()));
  }
  std::fflush(stdout);

  // 5. Latency.
  for (int rate : o.rates) {
    // Read anew for each rate, so the CPU figures below cover this relay phase alone.
    const double c0 = server.pid ? proc_cpu_seconds(server.pid) : -1;
    const double w0 = server.pid ? proc_run_wait_seconds(server.pid) : -1;
    const double s0 = self_cpu_seconds();
    auto r = load.latency(rate, o.seconds);
    const double c1 = server.pid ? proc_cpu_seconds(server.pid) : -1;
    const double w1 = server.pid ? proc_run_wait_seconds(server.pid) : -1;
    const double s1 = self_cpu_seconds();
    std::printf("\n[relay %d/s] sent %zu (achieved %.0f/s), received %zu, lost %zu\n", rate, r.sent, r.achieved_rate,
                r.received, r.sent - r.received);
    std::printf("[relay %d/s] latency us: p50 %.0f  p90 %.0f  p99 %.0f  p99.9 %.0f  max %.0f\n", rate, pct(r.us, 50),
                pct(r.us, 90), pct(r.us, 99), pct(r.us, 99.9), r.us.empty() ? 0.0 : r.us.back());
    if (server.pid) {
      std::printf("[relay %d/s] server CPU %.2f s, waiting for a CPU %.2f s; load tool CPU %.2f s (over %.1f s)\n",
                  rate, c1 - c0, w1 - w0, s1 - s0, o.seconds);
    }
    std::fflush(stdout);
  }

  std::printf("\n[health] clients dropped by the server: %zu, error messages received: %zu\n", load.dead(),
              load.errors());

  // 6. Shutdown.
  if (server.pid && o.port == 0) {
    const auto t0 = Clock::now();
    // Done just for a server started by this run. One that was attached to is left running.
    kill(server.pid, SIGTERM);
    int status = 0;
    pid_t r = 0;
    while ((r = waitpid(server.pid, &status, WNOHANG)) == 0 && Clock::now() - t0 < 10s) load.idle(10ms);
    // The loop above kept reading from the sockets during the wait, so the server could finish its
    // closing traffic. r is still 0 when the 10 s ran out first.
    if (r == server.pid) {
      std::printf("[shutdown] SIGTERM with %zu clients connected: exit %d after %.0f ms\n", load.ready(),
                  WIFEXITED(status) ? WEXITSTATUS(status) : -1,
                  std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    } else {
      std::printf("[shutdown] server did not exit within 10 s\n");
      kill(server.pid, SIGKILL);
      // Collects the killed child, so that it doesn't remain as a zombie.
      waitpid(server.pid, &status, 0);
    }
  }
  load.close_all();
  return 0;
}
