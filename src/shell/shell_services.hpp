// The shell's own services for the page, published on the web channel as "shell":
// notifications, the native file dialog, restart and the updater. Calls that finish later
// take a request id from the page and answer through settled(id, outcome), where the
// outcome is {"ok": VALUE} or {"err": "TEXT"} as JSON text.
#pragma once

#include <QObject>
#include <QString>

namespace quorvane::shell {

class DesktopNotifier;
class UpdateService;

class ShellServices : public QObject {
  Q_OBJECT
 public:
  ShellServices(DesktopNotifier& notifier, UpdateService& updates, QWidget* dialog_parent,
                QObject* parent = nullptr);

  Q_INVOKABLE void notify(const QString& title, const QString& body);
  // optionsJson: {"multiple": bool, "directory"?: bool, "title"?: text}; settles with the
  // chosen paths (empty when cancelled).
  Q_INVOKABLE void openFiles(int requestId, const QString& optionsJson);
  Q_INVOKABLE void restart();
  // Settles with {version, notes, date} or null.
  Q_INVOKABLE void checkUpdate(int requestId);
  // Reports progress({downloaded, total}) and settles with null once installed.
  Q_INVOKABLE void downloadAndInstall(int requestId);

 signals:
  void settled(int requestId, const QString& outcome);
  void progress(int requestId, const QString& progressJson);
  // Asked to restart: the application starts its executable anew and quits.
  void restartRequested();

 private:
  DesktopNotifier& notifier_;
  UpdateService& updates_;
  QWidget* dialog_parent_;
};

}  // namespace quorvane::shell
