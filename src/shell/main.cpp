// quorvane: the desktop application. One window showing the embedded front end, the
// native commands behind the web channel, and the shell services (notifications, file
// dialog, restart, updater).
//
//   --dev              load the development server (http://localhost:1338) instead of the
//                      bundle; QUORVANE_DEV_SERVER=1 does the same
//   --self-test        see self_test.hpp
//   --bench-channel=N  see self_test.hpp
#include <QApplication>
#include <QProcess>
#include <QSocketNotifier>
#include <QTimer>

#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <memory>

#include "app/application.hpp"
#include "base/log.hpp"
#include "app_scheme.hpp"
#include "desktop_notifier.hpp"
#include "self_test.hpp"
#include "shell_services.hpp"
#include "shell_window.hpp"
#include "update_service.hpp"

#ifndef QUORVANE_UPDATE_HOST
#define QUORVANE_UPDATE_HOST ""
#endif
#ifndef QUORVANE_UPDATE_PUBKEY
#define QUORVANE_UPDATE_PUBKEY ""
#endif

namespace {

struct Options {
  bool dev_server = false;
  bool self_test = false;
  int bench_calls = 0;
  QStringList restart_arguments;  // what a restart passes on (no test hooks)
};

Options parse_options(const QStringList& arguments) {
  Options options;
  options.dev_server = qEnvironmentVariable("QUORVANE_DEV_SERVER") == "1";
  for (const QString& arg : arguments.mid(1)) {
    if (arg == "--dev") {
      options.dev_server = true;
      options.restart_arguments << arg;
    } else if (arg == "--self-test") {
      options.self_test = true;
    } else if (arg.startsWith("--bench-channel=")) {
      options.bench_calls = std::max(1, arg.mid(16).toInt());
    } else {
      options.restart_arguments << arg;
    }
  }
  return options;
}

// SIGINT and SIGTERM end the event loop like closing the window, so the exit step runs.
int signal_pipe[2] = {-1, -1};
void on_signal(int) {
  const char byte = 1;
  (void)!::write(signal_pipe[1], &byte, 1);
}
void quit_on_signals(QObject* owner) {
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, signal_pipe) != 0) return;
  auto* notifier = new QSocketNotifier(signal_pipe[0], QSocketNotifier::Read, owner);
  QObject::connect(notifier, &QSocketNotifier::activated, [] { QCoreApplication::quit(); });
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace quorvane;
  shell::register_app_scheme();
  QApplication qt(argc, argv);
  QApplication::setApplicationName("quorvane");
  QApplication::setApplicationVersion("0.4.4");
  QApplication::setDesktopFileName("com.quorvane.desktop");
  QApplication::setQuitOnLastWindowClosed(true);
  const Options options = parse_options(QApplication::arguments());
  // Kept now: after an update replaces the file, the running image's own path is gone.
  const QString executable = QCoreApplication::applicationFilePath();
  quit_on_signals(&qt);

  Application app;
  shell::DesktopNotifier notifier;
  shell::UpdateService updates({QUrl(QUORVANE_UPDATE_HOST), QUORVANE_UPDATE_PUBKEY, executable.toStdString()});
  std::unique_ptr<shell::ShellWindow> window;

  // The setup step runs once the loop is ready and before the page exists, so no command
  // can arrive before the database is open.
  QTimer::singleShot(0, [&] {
    if (Status s = app.setup(); !s) {
      log_err(setup_failure_text(s.error()));
      QCoreApplication::exit(1);
      return;
    }
    const QUrl start = options.dev_server ? shell::dev_server_url() : shell::bundle_start_url();
    window = std::make_unique<shell::ShellWindow>(app.registry(), updates, notifier, start);
    QObject::connect(&window->services(), &shell::ShellServices::restartRequested, [&] {
      if (!QProcess::startDetached(executable, options.restart_arguments)) {
        log_err("[shell] restart failed: cannot start " + executable.toStdString());
        return;
      }
      QCoreApplication::quit();
    });
    if (options.self_test || options.bench_calls > 0) {
      (new shell::SelfTest(*window, app.registry(), options.bench_calls))->start();
    }
    window->start();
  });

  const int code = qt.exec();
  window.reset();
  app.exit();
  return code;
}
