// quorvane-shell-test --self-test, against the real window and channel: once the page has
// loaded, calls db_get_migration_version through window.__quorvaneInvoke and waits for
// the front end to route a fresh data directory to its set-up screen (/setup, drawn);
// prints one line, "self-test: passed ..." or "self-test: failed ...", and quits with 0 or 1.
#pragma once

#include <QObject>
#include <QTimer>

namespace quorvane::shell {

class ShellWindow;

class SelfTest : public QObject {
 public:
  explicit SelfTest(ShellWindow& window);
  void start();

 private:
  void poll();
  void finish(bool passed, const QString& detail);

  ShellWindow& window_;
  bool started_ = false;
  int polls_ = 0;
  QString last_probe_;
  QTimer timer_;
};

}  // namespace quorvane::shell
