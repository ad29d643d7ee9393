// The app:// scheme: the embedded front-end bundle served to the web view from memory.
#pragma once

#include <QWebEngineUrlSchemeHandler>

namespace quorvane::shell {

inline constexpr char kAppScheme[] = "app";
// The page's origin: app://quorvane/
inline constexpr char kAppHost[] = "quorvane";

// Must run before QApplication exists.
void register_app_scheme();

class AppSchemeHandler : public QWebEngineUrlSchemeHandler {
 public:
  using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;
  void requestStarted(QWebEngineUrlRequestJob* job) override;
};

}  // namespace quorvane::shell
