// The application window: one web view on the named "quorvane" profile, with the app://
// bundle, the command channel injected before page scripts, granted media permissions,
// desktop notifications, and navigation kept on the application's own origin. It opens
// where it was when the application last ended (window_placement.hpp).
#pragma once

#include <QUrl>
#include <QWebEngineView>

#include "command_channel.hpp"

class QWebChannel;
class QWebEngineProfile;

namespace quorvane::shell {

class DesktopNotifier;
class ShellServices;
class UpdateService;

QUrl bundle_start_url();  // app://quorvane/index.html
QUrl dev_server_url();    // http://localhost:1338/

class ShellWindow : public QWebEngineView {
 public:
  ShellWindow(CommandCall commands, UpdateService& updates, DesktopNotifier& notifier, const QUrl& start_url);
  ~ShellWindow() override;

  ShellServices& services() { return *services_; }
  void start();

 private:
  QWebEngineProfile* profile_;
  QWebChannel* channel_;
  ShellServices* services_;
  QUrl start_url_;
  bool open_maximized_ = false;
  bool started_ = false;
};

}  // namespace quorvane::shell
