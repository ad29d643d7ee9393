/*
 * Runs one command inside the loaded page and decides pass or fail by polling. start() waits for
 * the load, then runs the kickoff script once and starts the timer. Each tick sends the probe
 * script, whose value comes back later in a callback that either returns, leaving the next tick to
 * look again, or calls finish(). The command's answer passes through a page global, since its
 * promise settles outside these calls.
 */
#include "self_test.hpp"

#include <QCoreApplication>
#include <QVariant>
#include <QWebEnginePage>

#include <cstdio>

#include "shell_window.hpp"

namespace quorvane::shell {

namespace {

constexpr int kPollMs = 200;
constexpr int kMaxPolls = 150;  // 30 s after the page loaded

// Starts the call in the page; its result lands in window.__quorvaneSelfTest.
constexpr char kKickoffScript[] = R"JS(
  window.__quorvaneSelfTest = null;
  window.__quorvaneInvoke('db_get_migration_version', '{}').then(
    (reply) => { window.__quorvaneSelfTest = { reply }; },
    (e) => { window.__quorvaneSelfTest = { reply: 'error: ' + e }; });
)JS";

// The outer parentheses make the braces an object literal instead of a block. Only result and
// setupScreen decide the outcome; the other fields just describe the page in the timeout message.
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
    parts << it.key() + "=" + (it.value().canConvert<QString>() ? it.value().toString() : it.value().typeName());
  }
  return parts.join(' ');
}

}  // namespace

SelfTest::SelfTest(ShellWindow& window) : QObject(&window), window_(window) {
  timer_.setInterval(kPollMs);
  connect(&timer_, &QTimer::timeout, this, &SelfTest::poll);
}

void SelfTest::start() {
  connect(window_.page(), &QWebEnginePage::loadFinished, this, [this](bool ok) {
    if (!ok) return finish(false, "the page did not load");
    // A later successful load must not send the command again, but a later failed one still ends
    // the test above.
    if (started_) return;
    started_ = true;
    window_.page()->runJavaScript(kKickoffScript);
    timer_.start();
  });
}

void SelfTest::poll() {
  // Ticks 1 to 150 probe; tick 151 gives up.
  if (++polls_ > kMaxPolls) return finish(false, "timed out waiting for the page; last state: " + last_probe_);
  window_.page()->runJavaScript(kProbeScript, [this](const QVariant& value) {
    const QVariantMap probe = value.toMap();
    last_probe_ = describe(probe);
    const QVariantMap result = probe.value("result").toMap();
    if (result.isEmpty()) return;  // still waiting for the command's answer
    const QString reply = result.value("reply").toString();
    last_probe_ += " reply=" + reply;
    // A rejected promise is stored as "error: ...", so it fails here too.
    if (!reply.startsWith("{\"ok\":")) return finish(false, "command failed: " + reply);
    if (!probe.value("setupScreen").toBool()) return;  // the start gate may still be deciding
    finish(true, "reply=" + reply + " screen=setup");
  });
}

void SelfTest::finish(bool passed, const QString& detail) {
  timer_.stop();
  std::printf("self-test: %s %s\n", passed ? "passed" : "failed", detail.toUtf8().constData());
  std::fflush(stdout);
  QCoreApplication::exit(passed ? 0 : 1);
}

}  // namespace quorvane::shell
