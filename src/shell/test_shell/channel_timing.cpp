#include "channel_timing.hpp"

#include <QCoreApplication>
#include <QUrlQuery>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <numeric>

#include "shell_window.hpp"

namespace quorvane::shell {

namespace {

constexpr int kBlocksPerDoor = 10;
constexpr int kPollMs = 20;
constexpr int kReadyPolls = 1500;    // 30 s for a page's start gate to settle
constexpr int kBlockPolls = 30'000;  // 10 min for one block

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

struct Figures {
  double p50, p99, mean;
};

Figures figures(std::vector<double> us) {
  if (us.empty()) return {0, 0, 0};
  std::sort(us.begin(), us.end());
  auto at = [&](double p) { return us[std::min(us.size() - 1, static_cast<size_t>(p * (us.size() - 1) + 0.5))]; };
  return {at(0.5), at(0.99), std::accumulate(us.begin(), us.end(), 0.0) / us.size()};
}

// The front end's start gate has decided (set-up or unlock screen drawn): it sends no more
// commands of its own while the blocks run.
constexpr char kReadyProbe[] = R"JS(
  !!document.querySelector('#root h1') && (location.pathname === '/setup' || location.pathname === '/unlock')
)JS";

// Each block: the timed command `n` times back to back, answers read as the front end's
// transports read them. The result lands in window.__benchBlock.
QString shell_block(int block, int n) {
  return QString(R"JS(
    window.__benchBlock = null;
    (async (block, n) => {
      const args = JSON.stringify({ block });
      const times = [];
      const t0 = performance.now();
      for (let i = 0; i < n; i++) {
        const a = performance.now();
        const reply = JSON.parse(await window.__quorvaneInvoke('%3', args));
        if (!('ok' in reply)) throw new Error(JSON.stringify(reply));
        times.push(performance.now() - a);
      }
      return { times, total: performance.now() - t0 };
    })(%1, %2).then((r) => { window.__benchBlock = r; }, (e) => { window.__benchBlock = { error: String(e) }; });
  )JS")
      .arg(block)
      .arg(n)
      .arg(kTimedCommand);
}

QString bridge_block(int block, int n, const QString& token) {
  return QString(R"JS(
    window.__benchBlock = null;
    (async (block, n, token) => {
      window.__benchSocket ??= await new Promise((resolve, reject) => {
        const socket = new WebSocket(`ws://${location.host}/channel?token=${token}`);
        socket.onopen = () => resolve(socket);
        socket.onerror = () => reject(new Error('the bridge refused the channel'));
      });
      const ws = window.__benchSocket;
      let answer = null;
      ws.onmessage = (event) => answer(event.data);
      const frame = JSON.stringify({ id: block, cmd: '%4', args: { block } });
      const times = [];
      const t0 = performance.now();
      for (let i = 0; i < n; i++) {
        const a = performance.now();
        const reply = JSON.parse(await new Promise((resolve) => { answer = resolve; ws.send(frame); }));
        if (!('ok' in reply)) throw new Error(JSON.stringify(reply));
        times.push(performance.now() - a);
      }
      return { times, total: performance.now() - t0 };
    })(%1, %2, '%3').then((r) => { window.__benchBlock = r; }, (e) => { window.__benchBlock = { error: String(e) }; });
  )JS")
      .arg(block)
      .arg(n)
      .arg(token)
      .arg(kTimedCommand);
}

QString token_of(const QUrl& bridge_url) {
  return QUrlQuery(bridge_url.fragment()).queryItemValue("token");
}

}  // namespace

int block_of(std::string_view args_json) {
  const size_t key = args_json.find("\"block\":");
  if (key == std::string_view::npos) return -1;
  int block = 0;
  bool digits = false;
  for (char c : args_json.substr(key + 8)) {
    if (c < '0' || c > '9') break;
    block = block * 10 + (c - '0');
    digits = true;
  }
  return digits ? block : -1;
}

CommandCall ArrivalLog::stamping(CommandCall inner) {
  return [this, inner = std::move(inner)](std::string_view name, std::string_view args_json) {
    if (name == kTimedCommand) arrivals_.push_back({now_ns(), block_of(args_json)});
    return inner(name, args_json);
  };
}

std::vector<double> round_trips_us(const std::vector<Arrival>& arrivals) {
  std::vector<double> us;
  for (size_t i = 1; i < arrivals.size(); ++i) {
    if (arrivals[i].block < 0 || arrivals[i].block != arrivals[i - 1].block) continue;
    us.push_back((arrivals[i].at_ns - arrivals[i - 1].at_ns) / 1000.0);
  }
  return us;
}

ChannelTiming::ChannelTiming(ShellWindow& window, std::shared_ptr<const ArrivalLog> log, int calls, QUrl bridge_url)
    : QObject(&window),
      window_(window),
      log_(std::move(log)),
      calls_per_block_(std::max(1, calls / kBlocksPerDoor)),
      bridge_url_(std::move(bridge_url)) {
  poll_timer_.setInterval(kPollMs);
  connect(&poll_timer_, &QTimer::timeout, this, &ChannelTiming::poll_block);
}

QWebEnginePage* ChannelTiming::page_of(Door door) const {
  return door == Door::shell ? window_.page() : bridge_view_->page();
}

void ChannelTiming::start() {
  when_ready(window_.page(), [this] {
    if (bridge_url_.isEmpty()) return run_block();
    // A page of the same engine on the bridge's own origin (which alone may open its channel).
    bridge_view_ = std::make_unique<QWebEngineView>();
    bridge_view_->setPage(new QWebEnginePage(new QWebEngineProfile(this), bridge_view_.get()));
    bridge_view_->resize(768, 600);
    bridge_view_->show();
    when_ready(bridge_view_->page(), [this] { run_block(); });
    bridge_view_->load(bridge_url_);
  });
}

void ChannelTiming::when_ready(QWebEnginePage* page, std::function<void()> next) {
  auto* timer = new QTimer(this);
  timer->setInterval(kPollMs);
  auto polls = std::make_shared<int>(0);
  connect(timer, &QTimer::timeout, this, [this, page, timer, polls, next] {
    if (++*polls > kReadyPolls) {
      timer->deleteLater();
      return fail("the page at " + page->url().toString() + " did not reach its set-up screen");
    }
    page->runJavaScript(kReadyProbe, [timer, next](const QVariant& ready) {
      if (!ready.toBool() || !timer->isActive()) return;
      timer->stop();
      timer->deleteLater();
      next();
    });
  });
  timer->start();
}

void ChannelTiming::run_block() {
  const int doors = bridge_view_ ? 2 : 1;
  if (block_ >= kBlocksPerDoor * doors) return report();
  // Alternate, and swap which door goes first in every other pair, so that neither door
  // always follows the other.
  const int pair = block_ / doors;
  const bool first = block_ % doors == 0;
  const Door door = doors == 1 || first == (pair % 2 == 0) ? Door::shell : Door::bridge;
  const QString script = door == Door::shell ? shell_block(block_, calls_per_block_)
                                             : bridge_block(block_, calls_per_block_, token_of(bridge_url_));
  polls_ = 0;
  page_of(door)->runJavaScript(script);
  poll_timer_.setProperty("door", static_cast<int>(door));
  poll_timer_.start();
}

void ChannelTiming::poll_block() {
  const auto door = static_cast<Door>(poll_timer_.property("door").toInt());
  if (++polls_ > kBlockPolls) return fail("a block of calls did not finish");
  page_of(door)->runJavaScript("window.__benchBlock", [this, door](const QVariant& value) {
    const QVariantMap result = value.toMap();
    if (result.isEmpty() || !poll_timer_.isActive()) return;
    poll_timer_.stop();
    if (result.contains("error")) return fail(result.value("error").toString());
    auto& times = page_us_[static_cast<int>(door)];
    for (const QVariant& ms : result.value("times").toList()) times.push_back(ms.toDouble() * 1000.0);
    page_total_us_[static_cast<int>(door)] += result.value("total").toDouble() * 1000.0;
    ++block_;
    run_block();
  });
}

void ChannelTiming::report() {
  const int calls = calls_per_block_ * kBlocksPerDoor;
  const Figures core = figures(round_trips_us(log_->arrivals()));
  const Figures page = figures(page_us_[0]);
  std::printf("qt-channel   calls=%d p50_us=%.1f p99_us=%.1f mean_us=%.1f  (arrival to arrival in the core)\n", calls,
              core.p50, core.p99, core.mean);
  std::printf("qt-channel   page clock: mean_us=%.1f p50_us=%.0f p99_us=%.0f\n", page_total_us_[0] / calls, page.p50,
              page.p99);
  if (bridge_view_) {
    const Figures bridge = figures(page_us_[1]);
    std::printf("bridge-page  page clock: mean_us=%.1f p50_us=%.0f p99_us=%.0f\n", page_total_us_[1] / calls,
                bridge.p50, bridge.p99);
  }
  std::fflush(stdout);
  QCoreApplication::exit(0);
}

void ChannelTiming::fail(const QString& why) {
  poll_timer_.stop();
  std::printf("channel timing failed: %s\n", why.toUtf8().constData());
  std::fflush(stdout);
  QCoreApplication::exit(1);
}

}  // namespace quorvane::shell
