/*
 * Runs the desktop process from arguments to exit code. Informational options are answered before
 * Qt starts; otherwise the scheme is registered, the Qt application and services are built, and a
 * zero-delay timer does the set-up inside the event loop. That step opens the core, then builds
 * the window around the registry call, with the hooks applied on the way. Closing the window, a
 * signal or a restart request ends the loop, after which the window goes first and the core's exit
 * step follows.
 */
#include "shell_app.hpp"

#include <QApplication>
#include <QProcess>
#include <QSocketNotifier>
#include <QTimer>

#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <memory>

#include "app/application.hpp"
#include "base/log.hpp"
#include "app_scheme.hpp"
#include "command_line.hpp"
#include "desktop_notifier.hpp"
#include "shell_services.hpp"
#include "shell_window.hpp"
#include "update_service.hpp"
#include "updater/manifest.hpp"

#ifndef QUORVANE_UPDATE_HOST
#define QUORVANE_UPDATE_HOST ""
#endif
#ifndef QUORVANE_UPDATE_PUBKEY
#define QUORVANE_UPDATE_PUBKEY ""
#endif

namespace quorvane::shell {

namespace {

struct Options {
  bool dev_server = false;
  QStringList restart_arguments;  // what a restart passes on (no test hooks)
};

Options parse_options(const QStringList& arguments, const ShellHooks& hooks) {
  Options options;
  options.dev_server = qEnvironmentVariable("QUORVANE_DEV_SERVER") == "1";
  // mid(1) drops the program name. An argument the hook claims is skipped before it is examined,
  // so it neither sets an option nor reaches a restart; --dev does both.
  for (const QString& arg : arguments.mid(1)) {
    if (hooks.claims_argument && hooks.claims_argument(arg)) continue;
    if (arg == "--dev") options.dev_server = true;
    options.restart_arguments << arg;
  }
  return options;
}

// SIGINT and SIGTERM end the event loop like closing the window, so the exit step runs.
int signal_pipe[2] = {-1, -1};
// A signal handler may call only async-signal-safe functions. write() is one, so the quitting
// itself is left to the notifier in the event loop.
void on_signal(int) {
  const char byte = 1;
  (void)!::write(signal_pipe[1], &byte, 1);
}
// The handlers are installed last, so on_signal never sees unset descriptors. If the socket pair
// cannot be made, the signals keep their previous handling.
void quit_on_signals(QObject* owner) {
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, signal_pipe) != 0) return;
  auto* notifier = new QSocketNotifier(signal_pipe[0], QSocketNotifier::Read, owner);
  QObject::connect(notifier, &QSocketNotifier::activated, [] { QCoreApplication::quit(); });
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
}

// The returned call holds a reference, so the registry must outlive every copy of it.
CommandCall registry_call(Registry& registry) {
  return [&registry](std::string_view name, std::string_view args_json) {
    return registry.call_text(name, args_json);
  };
}

}  // namespace

int run_shell(int argc, char** argv, const ShellHooks& hooks) {
  if (const auto answer = informational_answer(std::vector<std::string>(argv + 1, argv + argc))) {
    std::fputs(answer->c_str(), stdout);
    return 0;
  }
  // Qt WebEngine needs custom schemes registered before the application object exists.
  register_app_scheme();
  QApplication qt(argc, argv);
  QApplication::setApplicationName("quorvane");
  QApplication::setApplicationVersion(QString::fromUtf8(updater::kRunningVersion.data(), updater::kRunningVersion.size()));
  QApplication::setDesktopFileName("com.quorvane.desktop");
  QApplication::setQuitOnLastWindowClosed(true);
  const Options options = parse_options(QApplication::arguments(), hooks);
  // Kept now: after an update replaces the file, the running image's own path is gone.
  const QString executable = QCoreApplication::applicationFilePath();
  quit_on_signals(&qt);

  Application app;
  DesktopNotifier notifier;
  UpdateService updates({QUrl(QUORVANE_UPDATE_HOST), QUORVANE_UPDATE_PUBKEY, executable.toStdString()});
  // Declared after the services it refers to, and filled only once set-up succeeds.
  std::unique_ptr<ShellWindow> window;

  // The setup step runs once the loop is ready and before the page exists, so no command
  // can arrive before the database is open.
  QTimer::singleShot(0, [&] {
    if (Status s = app.setup(); !s) {
      log_err(setup_failure_text(s.error()));
      // Makes exec() return 1. The window is still null then, so the reset below does nothing, but
      // app.exit() still runs.
      QCoreApplication::exit(1);
      return;
    }
    const QUrl start = options.dev_server ? dev_server_url() : bundle_start_url();
    CommandCall commands = registry_call(app.registry());
    if (hooks.wrap_commands) commands = hooks.wrap_commands(std::move(commands));
    window = std::make_unique<ShellWindow>(std::move(commands), updates, notifier, start);
    QObject::connect(&window->services(), &ShellServices::restartRequested, [&] {
      // The new process is started before quitting, so a failed start leaves this one running.
      if (!QProcess::startDetached(executable, options.restart_arguments)) {
        log_err("[shell] restart failed: cannot start " + executable.toStdString());
        return;
      }
      QCoreApplication::quit();
    });
    if (hooks.on_window) hooks.on_window(*window);
    window->start();
  });

  const int code = qt.exec();
  // Destroyed before the core's exit step, because its command channel calls into the registry.
  window.reset();
  app.exit();
  return code;
}

}  // namespace quorvane::shell
