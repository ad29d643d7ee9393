// Test hooks of the desktop application, run against the real window and channel.
//
// --self-test: once the page has loaded, calls db_get_migration_version through
// window.__quorvaneInvoke and waits for the front end to route a fresh data directory to
// its set-up screen (/setup, drawn); prints one line,
// "self-test: passed ..." or "self-test: failed ...", and quits with 0 or 1.
//
// --bench-channel=N: times N sequential command round trips through the web channel and
// N direct registry calls in the same process; prints the percentiles and quits.
#pragma once

#include <QObject>
#include <QTimer>

namespace quorvane {
class Registry;
}

namespace quorvane::shell {

class ShellWindow;

class SelfTest : public QObject {
 public:
  SelfTest(ShellWindow& window, Registry& registry, int bench_calls);
  void start();

 private:
  void poll();
  void finish(bool passed, const QString& detail);
  void report_benchmark(const QVariant& page_timings);

  ShellWindow& window_;
  Registry& registry_;
  int bench_calls_;
  bool started_ = false;
  int polls_ = 0;
  QString last_probe_;
  QTimer timer_;
};

}  // namespace quorvane::shell
