/*
 * Turns requests from the page into native actions and sends results back as JSON text.
 * Notifications and restart requests answer nothing, while the file dialog, update check and
 * installation carry the page's request id through their callbacks and finish with settled(). An
 * installation can also send progress() before it settles. Outcomes are built by ok() or err(), so
 * the page has one shape to parse.
 */
#include "shell_services.hpp"

#include <QFileDialog>

#include <nlohmann/json.hpp>

#include "desktop_notifier.hpp"
#include "update_service.hpp"

namespace quorvane::shell {

using nlohmann::json;

namespace {
QString ok(const json& value) { return QString::fromStdString(json{{"ok", value}}.dump()); }
// Error text may hold bytes that are not valid UTF-8; the replace handler substitutes them, where
// the default one would throw.
QString err(const std::string& text) {
  return QString::fromStdString(json{{"err", text}}.dump(-1, ' ', false, json::error_handler_t::replace));
}
}  // namespace

ShellServices::ShellServices(DesktopNotifier& notifier, UpdateService& updates, QWidget* dialog_parent,
                             QObject* parent)
    : QObject(parent), notifier_(notifier), updates_(updates), dialog_parent_(dialog_parent) {}

void ShellServices::notify(const QString& title, const QString& body) { notifier_.show(title, body); }

void ShellServices::openFiles(int requestId, const QString& optionsJson) {
  // Malformed text gives a discarded value instead of an exception. That is not an object, so the
  // dialog opens with its defaults.
  const json options = json::parse(optionsJson.toStdString(), nullptr, false);
  // Only a literal JSON true sets a flag: 1 or "true" counts as false.
  auto flag = [&](const char* key) { return options.is_object() && options.value(key, json(false)) == json(true); };
  const QString title = options.is_object() && options.contains("title") && options["title"].is_string()
                            ? QString::fromStdString(options["title"].get<std::string>())
                            : QString();
  auto* dialog = new QFileDialog(dialog_parent_, title);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  // Directory wins when both flags are set.
  dialog->setFileMode(flag("directory") ? QFileDialog::Directory
                      : flag("multiple") ? QFileDialog::ExistingFiles
                                         : QFileDialog::ExistingFile);
  // Not modal in the blocking sense: the page keeps running while the dialog is open.
  connect(dialog, &QFileDialog::finished, this, [this, dialog, requestId](int result) {
    // The dialog still exists here, because deletion on close is deferred to the event loop.
    json paths = json::array();
    if (result == QDialog::Accepted) {
      for (const QString& path : dialog->selectedFiles()) paths.push_back(path.toStdString());
    }
    emit settled(requestId, ok(paths));
  });
  dialog->open();
}

void ShellServices::restart() { emit restartRequested(); }

void ShellServices::checkUpdate(int requestId) {
  updates_.check([this, requestId](Result<UpdateService::Offer> offer) {
    if (!offer) return emit settled(requestId, err(offer.error()));
    if (!offer->has_value()) return emit settled(requestId, ok(nullptr));
    const auto& release = **offer;
    emit settled(requestId, ok({{"version", release.version}, {"notes", release.notes}, {"date", release.pub_date}}));
  });
}

void ShellServices::downloadAndInstall(int requestId) {
  updates_.download_and_install(
      [this, requestId](qint64 received, qint64 total) {
        // A negative total means the size is unknown and becomes null.
        const json p = {{"downloaded", received}, {"total", total < 0 ? json(nullptr) : json(total)}};
        emit progress(requestId, QString::fromStdString(p.dump()));
      },
      [this, requestId](Status status) { emit settled(requestId, status ? ok(nullptr) : err(status.error())); });
}

}  // namespace quorvane::shell
