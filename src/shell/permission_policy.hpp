// What the page may use without asking the user again: camera, microphone, screen
// capture (calls) and notifications. Everything else is denied.
#pragma once

#include <QObject>
#include <QWebEnginePage>

namespace quorvane::shell {

class PermissionPolicy : public QObject {
 public:
  // Answers every permission request of the page for as long as the page lives.
  explicit PermissionPolicy(QWebEnginePage* page);

  static bool grants(QWebEnginePage::Feature feature);

 private:
  void answer(const QUrl& origin, QWebEnginePage::Feature feature);
  QWebEnginePage* page_;
};

}  // namespace quorvane::shell
