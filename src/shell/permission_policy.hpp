// What the page may use without asking the user again: camera, microphone, screen
// capture (calls) and notifications, and only for the application's own origin (the
// bundle's). Everything else, and anything asked by another origin (a frame the page
// embeds), is denied.
#pragma once

#include <QObject>
#include <QUrl>
#include <QWebEnginePage>

namespace quorvane::shell {

class PermissionPolicy : public QObject {
 public:
  // Answers every permission request of the page for as long as the page lives;
  // `home` is the address the page starts at, whose origin is the application's.
  PermissionPolicy(QWebEnginePage* page, const QUrl& home);

  static bool grants(QWebEnginePage::Feature feature, const QUrl& origin, const QUrl& home);

 private:
  void answer(const QUrl& origin, QWebEnginePage::Feature feature);
  QWebEnginePage* page_;
  QUrl home_;
};

}  // namespace quorvane::shell
