/*
 * Shows a notification through the first way that is available: the session bus service, then a
 * tray balloon, and otherwise only a log line. Web notifications from a profile take the same
 * path.
 */
#include "desktop_notifier.hpp"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QGuiApplication>
#include <QSystemTrayIcon>
#include <QWebEngineNotification>
#include <QWebEngineProfile>

#include "base/log.hpp"

namespace quorvane::shell {

namespace {
constexpr char kService[] = "org.freedesktop.Notifications";
}

DesktopNotifier::DesktopNotifier(QObject* parent) : QObject(parent) {}

bool DesktopNotifier::show_on_session_bus(const QString& title, const QString& body) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected() || !bus.interface() || !bus.interface()->isServiceRegistered(kService)) return false;
  QDBusMessage call =
      QDBusMessage::createMethodCall(kService, "/org/freedesktop/Notifications", kService, "Notify");
  // Order fixed by the Notify signature: application name, id to replace (0 for none, unsigned),
  // icon, title, body, actions, hints, and a timeout of -1, which leaves the duration to the
  // service.
  call << QString("quorvane") << 0u << QString() << title << body << QStringList() << QVariantMap() << -1;
  return bus.send(call);  // no need to wait for the notification id
}

void DesktopNotifier::show(const QString& title, const QString& body) {
  if (show_on_session_bus(title, body)) return;
  if (QSystemTrayIcon::isSystemTrayAvailable() && QSystemTrayIcon::supportsMessages()) {
    // The tray icon is created at the first fallback and then reused, so it does not appear while
    // the bus works.
    if (!tray_) {
      tray_ = new QSystemTrayIcon(QGuiApplication::windowIcon(), this);
      tray_->show();
    }
    tray_->showMessage(title, body);
    return;
  }
  // The text itself stays out of the log: it is usually a message.
  log_err("[shell] no desktop notification service; notification not shown");
}

void DesktopNotifier::present_for(QWebEngineProfile* profile) {
  // The presenter captures this, so the notifier must outlive its use by the profile.
  profile->setNotificationPresenter([this](std::unique_ptr<QWebEngineNotification> notification) {
    show(notification->title(), notification->message());
    // Tells the page that its notification was shown.
    notification->show();
  });
}

}  // namespace quorvane::shell
