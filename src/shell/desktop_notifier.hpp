// Desktop notifications: the freedesktop notification service on the session bus, else
// the system tray's balloon. Also presents the page's web Notification API.
#pragma once

#include <QObject>
#include <QString>

class QSystemTrayIcon;
class QWebEngineProfile;

namespace quorvane::shell {

class DesktopNotifier : public QObject {
 public:
  explicit DesktopNotifier(QObject* parent = nullptr);

  void show(const QString& title, const QString& body);
  // Routes the profile's web notifications here.
  void present_for(QWebEngineProfile* profile);

 private:
  bool show_on_session_bus(const QString& title, const QString& body);
  QSystemTrayIcon* tray_ = nullptr;
};

}  // namespace quorvane::shell
