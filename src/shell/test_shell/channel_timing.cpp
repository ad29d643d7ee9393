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
// The timed call: its command, and its arguments less the block number, as JS.
struct TimedCall {
  QString command;
  QString args;
};

TimedCall timed_call(int answer_bytes) {
  if (answer_bytes <= 0) return {"db_get_migration_version", "{}"};
  return {"db_get_app_setting", QString("{ key: '%1' }").arg(kAnswerKey)};
}

QString shell_block(int block, int n, const TimedCall& call) {
  return QString(R"JS(
    window.__benchBlock = null;
    (async (block, n) => {
      const args = JSON.stringify({ ...%4, block });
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
      .arg(call.command, call.args);
}

QString bridge_block(int block, int n, const QString& token, const TimedCall& call) {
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
      const frame = JSON.stringify({ id: block, cmd: '%4', args: { ...%5, block } });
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
      .arg(token, call.command, call.args);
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
    if (const int block = block_of(args_json); block >= 0) arrivals_.push_back({now_ns(), block});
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

ChannelTiming::ChannelTiming(ShellWindow& window, std::shared_ptr<const ArrivalLog> log, int calls, QUrl bridge_url,
                             int answer_bytes)
    : QObject(&window),
      window_(window),
      log_(std::move(log)),
      calls_per_block_(std::max(1, calls / kBlocksPerDoor)),
      bridge_url_(std::move(bridge_url)),
      answer_bytes_(answer_bytes) {}

QWebEnginePage* ChannelTiming::page_of(Door door) const {
  return door == Door::shell ? window_.page() : bridge_view_->page();
}

void ChannelTiming::start() {
  wait_for(window_.page(), kReadyProbe, kReadyPolls, [this](const QVariant&) {
    store_answer([this] { open_bridge_page(); });
  });
}

// The answer of the timed call, stored through the channel itself.
void ChannelTiming::store_answer(std::function<void()> next) {
  if (answer_bytes_ <= 0) return next();
  const QString script = QString(R"JS(
    window.__benchBlock = null;
    window.__quorvaneInvoke('db_set_app_setting', JSON.stringify({ key: '%1', value: 'x'.repeat(%2) }))
      .then((reply) => { window.__benchBlock = JSON.parse(reply); }, (e) => { window.__benchBlock = { error: String(e) }; });
  )JS").arg(kAnswerKey).arg(answer_bytes_);
  window_.page()->runJavaScript(script);
  wait_for(window_.page(), "window.__benchBlock", kReadyPolls, [this, next](const QVariant& reply) {
    if (!reply.toMap().contains("ok")) return fail("storing the answer failed");
    next();
  });
}

void ChannelTiming::open_bridge_page() {
  if (bridge_url_.isEmpty()) return run_block();
  // A page of the same engine on the bridge's own origin (which alone may open its channel).
  bridge_view_ = std::make_unique<QWebEngineView>();
  bridge_view_->setPage(new QWebEnginePage(new QWebEngineProfile(this), bridge_view_.get()));
  bridge_view_->resize(768, 600);
  bridge_view_->show();
  wait_for(bridge_view_->page(), kReadyProbe, kReadyPolls, [this](const QVariant&) { run_block(); });
  bridge_view_->load(bridge_url_);
}

void ChannelTiming::wait_for(QWebEnginePage* page, const QString& probe, int max_polls,
                             std::function<void(const QVariant&)> next) {
  auto* timer = new QTimer(this);
  timer->setInterval(kPollMs);
  auto polls = std::make_shared<int>(0);
  connect(timer, &QTimer::timeout, this, [this, page, probe, max_polls, timer, polls, next] {
    if (++*polls > max_polls) {
      timer->deleteLater();
      return fail("timed out in " + page->url().toString() + " waiting for: " + probe.simplified().left(120));
    }
    page->runJavaScript(probe, [timer, next](const QVariant& value) {
      const bool held = value.typeId() == QMetaType::Bool ? value.toBool() : !value.toMap().isEmpty();
      if (!held || !timer->isActive()) return;
      timer->stop();
      timer->deleteLater();
      next(value);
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
  const TimedCall call = timed_call(answer_bytes_);
  const QString script = door == Door::shell ? shell_block(block_, calls_per_block_, call)
                                             : bridge_block(block_, calls_per_block_, token_of(bridge_url_), call);
  page_of(door)->runJavaScript(script);
  wait_for(page_of(door), "window.__benchBlock", kBlockPolls, [this, door](const QVariant& value) {
    const QVariantMap result = value.toMap();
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
  std::printf("channel timing failed: %s\n", why.toUtf8().constData());
  std::fflush(stdout);
  QCoreApplication::exit(1);
}

}  // namespace quorvane::shell
