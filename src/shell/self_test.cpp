/*
 * Drives the real page from the native side to prove or time the command path. When the page has
 * loaded, a script starts the calls and leaves their result in a window variable, which a timer
 * then polls, since the script's promises settle later. A self-test ends with a verdict; a
 * benchmark goes on to time the same command directly in the registry. Both print to standard
 * output and end the event loop with an exit code.
 */
#include "self_test.hpp"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QVariant>
#include <QWebEnginePage>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "command/registry.hpp"
#include "shell_window.hpp"

namespace quorvane::shell {

namespace {

constexpr int kPollMs = 200;
constexpr int kMaxPolls = 150;  // 30 s after the page loaded

// Starts the work in the page; its result lands in window.__quorvaneSelfTest.
QString kickoff_script(int bench_calls) {
  // Each call is awaited before the next starts, so a sample is one full round trip.
  // performance.now() counts milliseconds, and the factor 1000 gives microseconds.
  if (bench_calls > 0) {
    return QString(R"JS(
      window.__quorvaneSelfTest = null;
      (async () => {
        const times = [];
        for (let i = 0; i < %1; i++) {
          const t0 = performance.now();
          await window.__quorvaneInvoke('db_get_migration_version', '{}');
          times.push((performance.now() - t0) * 1000);
        }
        window.__quorvaneSelfTest = { reply: 'bench', times };
      })().catch((e) => { window.__quorvaneSelfTest = { reply: 'error: ' + e }; });
    )JS").arg(bench_calls);
  }
  return R"JS(
    window.__quorvaneSelfTest = null;
    window.__quorvaneInvoke('db_get_migration_version', '{}').then(
      (reply) => { window.__quorvaneSelfTest = { reply }; },
      (e) => { window.__quorvaneSelfTest = { reply: 'error: ' + e }; });
  )JS";
}

constexpr char kProbeScript[] = R"JS(
  ({
    hasInvoke: typeof window.__quorvaneInvoke === 'function',
    result: window.__quorvaneSelfTest,
    setupScreen: location.pathname === '/setup' && !!document.querySelector('#root h1'),
    rendered: !!(document.getElementById('root') && document.getElementById('root').children.length),
    text: document.body ? document.body.textContent.slice(0, 120) : '',
  })
)JS";

QString describe(const QVariantMap& probe) {
  QStringList parts;
  for (auto it = probe.begin(); it != probe.end(); ++it) {
    // Values with no text form, such as the nested result map, are shown by their type name.
    parts << it.key() + "=" + (it.value().canConvert<QString>() ? it.value().toString() : it.value().typeName());
  }
  return parts.join(' ');
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  // Picks the nearest rank without interpolating: for 100 values and p = 0.99, 0.99 * 99 + 0.5 =
  // 98.51 gives index 98, the second largest.
  const size_t index = std::min(values.size() - 1, static_cast<size_t>(p * (values.size() - 1) + 0.5));
  return values[index];
}

}  // namespace

SelfTest::SelfTest(ShellWindow& window, Registry& registry, int bench_calls)
    : QObject(&window), window_(window), registry_(registry), bench_calls_(bench_calls) {
  timer_.setInterval(kPollMs);
  connect(&timer_, &QTimer::timeout, this, &SelfTest::poll);
}

void SelfTest::start() {
  // Must be connected before the window begins loading, or the signal could be missed; main calls
  // this ahead of window->start().
  connect(window_.page(), &QWebEnginePage::loadFinished, this, [this](bool ok) {
    if (!ok) return finish(false, "the page did not load");
    // Later loads do not start the work a second time.
    if (started_) return;
    started_ = true;
    window_.page()->runJavaScript(kickoff_script(bench_calls_));
    timer_.start();
  });
}

void SelfTest::poll() {
  // Polls 1 to 150 probe the page; the next tick, about 30.2 s after the start, gives up and
  // reports the last state seen.
  if (++polls_ > kMaxPolls) return finish(false, "timed out waiting for the page; last state: " + last_probe_);
  // The probe is asynchronous: the lambda runs when the page has answered, after poll has
  // returned.
  window_.page()->runJavaScript(kProbeScript, [this](const QVariant& value) {
    const QVariantMap probe = value.toMap();
    last_probe_ = describe(probe);
    const QVariantMap result = probe.value("result").toMap();
    // The variable is null until the work is done, and null converts to an empty map.
    if (result.isEmpty()) return;  // still waiting for the command's answer
    last_probe_ += " reply=" + result.value("reply").toString();
    const QString reply = result.value("reply").toString();
    if (bench_calls_ > 0) {
      timer_.stop();
      if (reply != "bench") return finish(false, "benchmark failed: " + reply);
      return report_benchmark(result.value("times"));
    }
    if (!reply.startsWith("{\"ok\":")) return finish(false, "command failed: " + reply);
    // A good reply alone is not enough: polling goes on until the set-up screen is drawn or the
    // polls run out.
    if (!probe.value("setupScreen").toBool()) return;  // the start gate may still be deciding
    finish(true, "reply=" + reply + " screen=setup");
  });
}

void SelfTest::report_benchmark(const QVariant& page_timings) {
  std::vector<double> channel;
  for (const QVariant& t : page_timings.toList()) channel.push_back(t.toDouble());
  std::vector<double> direct;
  QElapsedTimer clock;
  for (int i = 0; i < bench_calls_; ++i) {
    clock.start();
    (void)registry_.call_text("db_get_migration_version", "{}");
    // Nanoseconds to microseconds, the unit of the page's samples.
    direct.push_back(clock.nsecsElapsed() / 1000.0);
  }
  std::printf("qt-channel   calls=%d p50_us=%.1f p99_us=%.1f\n", bench_calls_, percentile(channel, 0.5),
              percentile(channel, 0.99));
  std::printf("in-process   calls=%d p50_us=%.1f p99_us=%.1f\n", bench_calls_, percentile(direct, 0.5),
              percentile(direct, 0.99));
  std::fflush(stdout);
  QCoreApplication::exit(0);
}

void SelfTest::finish(bool passed, const QString& detail) {
  timer_.stop();
  std::printf("self-test: %s %s\n", passed ? "passed" : "failed", detail.toUtf8().constData());
  // Flushed so the verdict is written out before the loop ends, even when output goes to a pipe.
  std::fflush(stdout);
  QCoreApplication::exit(passed ? 0 : 1);
}

}  // namespace quorvane::shell
