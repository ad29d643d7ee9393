/*
 * Fetches the release manifest and the package, and passes each step's failure to the caller's
 * callback. check() turns the manifest into an optional offer; download_and_install() runs check()
 * again, fetches the offered package, verifies it and only then installs it. The steps are chained
 * callbacks on the event loop, with the whole package held in memory. Each layer may prefix its
 * error text, which shows where the chain stopped.
 */
#include "update_service.hpp"

#include <QNetworkReply>

#include "updater/installer.hpp"
#include "updater/minisign.hpp"

namespace quorvane::shell {

UpdateService::UpdateService(UpdateSettings settings, QObject* parent)
    : QObject(parent), settings_(std::move(settings)) {}

// Trailing slashes are cut first, so a host path of "/base/" gives "/base/releases/latest.json"
// without a double slash.
QUrl UpdateService::manifest_url() const {
  QUrl url = settings_.host;
  QString path = url.path();
  while (path.endsWith('/')) path.chop(1);
  url.setPath(path + QString::fromLatin1(updater::kManifestPath.data(), updater::kManifestPath.size()));
  return url;
}

void UpdateService::fetch(const QUrl& url, Progress progress, std::function<void(Result<QByteArray>)> done) {
  QNetworkRequest request(url);
  // Redirects are followed, but not from https down to http.
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
  request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
  QNetworkReply* reply = network_.get(request);
  if (progress) connect(reply, &QNetworkReply::downloadProgress, this, progress);
  connect(reply, &QNetworkReply::finished, this, [reply, url, done = std::move(done)] {
    // Deletion waits for the event loop, so the reply can still be read below.
    reply->deleteLater();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (reply->error() != QNetworkReply::NoError) {
      done(fail("download failed: " + url.toString().toStdString() + ": " + reply->errorString().toStdString()));
    } else if (status != 0 && status != 200) {
      done(fail("download failed: " + url.toString().toStdString() + ": HTTP " + std::to_string(status)));
    } else {
      done(reply->readAll());
    }
  });
}

void UpdateService::check(CheckDone done) {
  // This failure calls done before check() returns, so callers must be ready for a synchronous
  // answer.
  if (!settings_.host.isValid() || settings_.host.isEmpty()) {
    done(fail("update check failed: no update host configured"));
    return;
  }
  const std::string running = settings_.running_version.toStdString();
  fetch(manifest_url(), nullptr, [running, done = std::move(done)](Result<QByteArray> body) {
    if (!body) return done(body.failure("update check failed: "));
    auto offer = updater::offered_update(std::string_view(body->constData(), body->size()), running);
    if (!offer) return done(offer.failure("update check failed: "));
    done(std::move(*offer));
  });
}

void UpdateService::download_and_install(Progress progress, InstallDone done) {
  // A key that cannot verify anything stops the update before any download.
  auto key = updater::public_key_from_setting(settings_.public_key_base64.toStdString());
  if (!key) return done(key.failure("update refused: "));

  check([this, key = *key, progress, done](Result<Offer> offer) {
    if (!offer) return done(offer.failure());
    if (!offer->has_value()) return done(fail("no update available"));
    const updater::ReleaseManifest release = **offer;
    // A relative package URL resolves against the manifest: "/downloads/x" replaces the whole
    // path, while "x" lands beside latest.json.
    const QUrl package_url = manifest_url().resolved(QUrl(QString::fromStdString(release.url)));
    fetch(package_url, progress, [this, key, release, done](Result<QByteArray> package) {
      if (!package) return done(package.failure());
      const std::string_view bytes(package->constData(), package->size());
      // The verified buffer is the same one handed to the installer, so nothing can change between
      // the two steps.
      auto verified = updater::verify_minisign(key, bytes, release.signature);
      if (!verified) return done(verified.failure("update refused: "));
      done(updater::install_executable(settings_.executable, bytes));
    });
  });
}

}  // namespace quorvane::shell
