/*
 * Answers the page's permission requests at once from a fixed list, without a prompt.
 */
#include "permission_policy.hpp"

namespace quorvane::shell {

// The page is also the parent, so the policy is destroyed with it and page_ stays valid.
PermissionPolicy::PermissionPolicy(QWebEnginePage* page) : QObject(page), page_(page) {
  connect(page, &QWebEnginePage::featurePermissionRequested, this, &PermissionPolicy::answer);
}

bool PermissionPolicy::grants(QWebEnginePage::Feature feature) {
  switch (feature) {
    case QWebEnginePage::MediaAudioCapture:
    case QWebEnginePage::MediaVideoCapture:
    case QWebEnginePage::MediaAudioVideoCapture:
    case QWebEnginePage::DesktopVideoCapture:
    case QWebEnginePage::DesktopAudioVideoCapture:
    case QWebEnginePage::Notifications:
      return true;
    // Features not listed above, such as geolocation, end here and are refused.
    default:
      return false;
  }
}

void PermissionPolicy::answer(const QUrl& origin, QWebEnginePage::Feature feature) {
  page_->setFeaturePermission(origin, feature,
                              grants(feature) ? QWebEnginePage::PermissionGrantedByUser
                                              : QWebEnginePage::PermissionDeniedByUser);
}

}  // namespace quorvane::shell
