/*
 * Answers a page's permission requests by two tests that must both hold: the feature is on a fixed
 * list, and the asking origin matches the home address. The decision is a static function that
 * needs no page; the signal handler applies it and reports the verdict.
 */
#include "permission_policy.hpp"

#include <string>

#include "base/log.hpp"

namespace quorvane::shell {

namespace {

bool same_origin(const QUrl& a, const QUrl& b) {
  return a.isValid() && b.isValid() && a.scheme() == b.scheme() && a.host() == b.host() && a.port() == b.port();
}

bool grantable(QWebEnginePage::Feature feature) {
  switch (feature) {
    case QWebEnginePage::MediaAudioCapture:
    case QWebEnginePage::MediaVideoCapture:
    case QWebEnginePage::MediaAudioVideoCapture:
    case QWebEnginePage::DesktopVideoCapture:
    case QWebEnginePage::DesktopAudioVideoCapture:
    case QWebEnginePage::Notifications:
      return true;
    // A feature not listed above, even one a later Qt adds, is refused.
    default:
      return false;
  }
}

}  // namespace

// Being the page's child, the policy is deleted with it.
PermissionPolicy::PermissionPolicy(QWebEnginePage* page, const QUrl& home) : QObject(page), page_(page), home_(home) {
  connect(page, &QWebEnginePage::featurePermissionRequested, this, &PermissionPolicy::answer);
}

bool PermissionPolicy::grants(QWebEnginePage::Feature feature, const QUrl& origin, const QUrl& home) {
  return grantable(feature) && same_origin(origin, home);
}

void PermissionPolicy::answer(const QUrl& origin, QWebEnginePage::Feature feature) {
  const bool granted = grants(feature, origin, home_);
  if (!granted) {
    log_err("[shell] permission " + std::to_string(static_cast<int>(feature)) + " refused to " +
            origin.toString().toStdString());
  }
  page_->setFeaturePermission(origin, feature,
                              granted ? QWebEnginePage::PermissionGrantedByUser : QWebEnginePage::PermissionDeniedByUser);
}

}  // namespace quorvane::shell
