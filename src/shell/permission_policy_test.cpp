// Which permission requests the page's policy grants: the calls' capture and
// notifications, for the application's own origin only.
#include <gtest/gtest.h>

#include "permission_policy.hpp"

namespace quorvane::shell {
namespace {

using Page = QWebEnginePage;

// Carries a path, so the grants below also show that only the origin part is compared.
const QUrl kHome("app://quorvane/index.html");

TEST(PermissionPolicy, GrantsCaptureAndNotificationsToTheBundlesOwnOrigin) {
  for (Page::Feature feature : {Page::MediaAudioCapture, Page::MediaVideoCapture, Page::MediaAudioVideoCapture,
                                Page::DesktopVideoCapture, Page::DesktopAudioVideoCapture, Page::Notifications}) {
    EXPECT_TRUE(PermissionPolicy::grants(feature, QUrl("app://quorvane"), kHome)) << feature;
    EXPECT_TRUE(PermissionPolicy::grants(feature, QUrl("app://quorvane/"), kHome)) << feature;
  }
}

// The features are all grantable ones, so each refusal here must come from the origin.
TEST(PermissionPolicy, RefusesEveryOtherOrigin) {
  for (const char* origin : {"http://127.0.0.1:8080", "https://quorvane", "app://quorvane.example", "app://other",
                             "app://quorvane:1234", "file:///", "", "null"}) {
    for (Page::Feature feature : {Page::MediaAudioCapture, Page::MediaVideoCapture, Page::MediaAudioVideoCapture,
                                  Page::DesktopVideoCapture, Page::Notifications}) {
      EXPECT_FALSE(PermissionPolicy::grants(feature, QUrl(origin), kHome)) << origin << " " << feature;
    }
  }
}

// The origin matches here, so the refusal must come from the feature list.
TEST(PermissionPolicy, RefusesWhatCallsDoNotUseEvenToItsOwnOrigin) {
  for (Page::Feature feature : {Page::Geolocation, Page::MouseLock}) {
    EXPECT_FALSE(PermissionPolicy::grants(feature, QUrl("app://quorvane"), kHome)) << feature;
  }
}

// Home is a parameter, so the same rule serves the development server: port 1339 is refused
// against 1338, and the bundle's origin gets nothing while the server is home.
TEST(PermissionPolicy, ADevelopmentServerIsItsOwnOrigin) {
  const QUrl dev("http://localhost:1338/");
  EXPECT_TRUE(PermissionPolicy::grants(Page::MediaAudioCapture, QUrl("http://localhost:1338"), dev));
  EXPECT_FALSE(PermissionPolicy::grants(Page::MediaAudioCapture, QUrl("http://localhost:1339"), dev));
  EXPECT_FALSE(PermissionPolicy::grants(Page::MediaAudioCapture, QUrl("app://quorvane"), dev));
}

}  // namespace
}  // namespace quorvane::shell
