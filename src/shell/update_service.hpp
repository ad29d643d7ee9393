// The updater's network half: fetches the release manifest and the package with
// QNetworkAccessManager, then hands them to the Qt-free checks in updater/ (version order,
// minisign verification, atomic install).
#pragma once

#include <QNetworkAccessManager>
#include <QObject>
#include <QUrl>

#include <filesystem>
#include <functional>
#include <optional>

#include "base/result.hpp"
#include "updater/manifest.hpp"

namespace quorvane::shell {

struct UpdateSettings {
  QUrl host;                 // the manifest is <host>/releases/latest.json
  QString public_key_base64; // Base64 of the two-line minisign public-key text
  std::filesystem::path executable;
  QString running_version = QString::fromLatin1(updater::kRunningVersion.data(), updater::kRunningVersion.size());
};

class UpdateService : public QObject {
 public:
  using Offer = std::optional<updater::ReleaseManifest>;
  using CheckDone = std::function<void(Result<Offer>)>;
  using Progress = std::function<void(qint64 received, qint64 total)>;
  using InstallDone = std::function<void(Status)>;

  explicit UpdateService(UpdateSettings settings, QObject* parent = nullptr);

  // Asks the manifest whether a newer version is offered.
  void check(CheckDone done);
  // Checks again, downloads the offered package, verifies its signature and installs it.
  // Fails with "no update available" when nothing newer is offered.
  void download_and_install(Progress progress, InstallDone done);

 private:
  QUrl manifest_url() const;
  void fetch(const QUrl& url, Progress progress, std::function<void(Result<QByteArray>)> done);

  UpdateSettings settings_;
  QNetworkAccessManager network_;
};

}  // namespace quorvane::shell
