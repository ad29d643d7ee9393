#include "app_scheme.hpp"

#include <QBuffer>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

#include "bundle/bundle.hpp"

namespace quorvane::shell {

void register_app_scheme() {
  QWebEngineUrlScheme scheme(kAppScheme);
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  // Secure: a secure context for WebRTC, media and notifications. CORS-enabled: Vite's
  // module scripts are fetched in CORS mode.
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled |
                  QWebEngineUrlScheme::LocalAccessAllowed);
  QWebEngineUrlScheme::registerScheme(scheme);
}

void AppSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
  if (job->requestMethod() != "GET" || job->requestUrl().host() != kAppHost) {
    job->fail(QWebEngineUrlRequestJob::RequestDenied);
    return;
  }
  auto asset = bundle::resolve(job->requestUrl().path(QUrl::FullyEncoded).toStdString());
  if (!asset) {
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  // This scheme cannot send response headers, so pages carry the policy as a meta element.
  const std::string body = bundle::is_html(*asset) ? bundle::with_policy_meta(asset->body) : std::move(asset->body);
  auto* buffer = new QBuffer(job);
  buffer->setData(QByteArray(body.data(), static_cast<qsizetype>(body.size())));
  buffer->open(QIODevice::ReadOnly);
  job->reply(QByteArray::fromStdString(asset->mime), buffer);
}

}  // namespace quorvane::shell
