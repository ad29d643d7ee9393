#include "shell_window.hpp"

#include <QDesktopServices>
#include <QFile>
#include <QGuiApplication>
#include <QScreen>
#include <QStandardPaths>
#include <QWebChannel>
#include <QWebEngineNewWindowRequest>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>

#include "app/application.hpp"
#include "base/log.hpp"
#include "app_scheme.hpp"
#include "command_channel.hpp"
#include "desktop_notifier.hpp"
#include "permission_policy.hpp"
#include "shell_services.hpp"
#include "window_placement.hpp"

namespace quorvane::shell {

namespace {

// Every page in this view can call native commands, so the view never leaves the
// application's own origin: outside web links open in the user's browser instead.
class ConfinedPage : public QWebEnginePage {
 public:
  ConfinedPage(QWebEngineProfile* profile, const QUrl& home, QObject* parent)
      : QWebEnginePage(profile, parent), home_(home) {
    // The request is never given a page to open in, so no second window appears inside the
    // application.
    connect(this, &QWebEnginePage::newWindowRequested, this, [](QWebEngineNewWindowRequest& request) {
      open_outside(request.requestedUrl());
    });
  }

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override {
    if (!isMainFrame) return true;
    // The port counts too: a start URL on localhost port 1338 refuses localhost port 8080. When
    // neither URL names a port, both sides give -1 and match.
    if (url.scheme() == home_.scheme() && url.host() == home_.host() && url.port() == home_.port()) return true;
    // Other kinds of navigation, such as redirects, are dropped without opening a browser.
    if (type == NavigationTypeLinkClicked) open_outside(url);
    log_err("[shell] blocked navigation away from the application");
    return false;
  }

 private:
  static void open_outside(const QUrl& url) {
    // Other schemes are ignored, so a file: link cannot make the desktop start a program for it.
    if (url.scheme() == "https" || url.scheme() == "http") QDesktopServices::openUrl(url);
  }
  QUrl home_;
};

QString read_resource(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    log_err("[shell] missing resource " + path.toStdString());
    return {};
  }
  return QString::fromUtf8(file.readAll());
}

QString placement_file() { return QString::fromStdString((data_dir() / "window.ini").string()); }

WindowPlacement placement_for_screens() {
  QList<QRect> areas;
  for (const QScreen* screen : QGuiApplication::screens()) areas << screen->availableGeometry();
  const QScreen* primary = QGuiApplication::primaryScreen();
  const QRect primary_area = primary ? primary->availableGeometry() : QRect(0, 0, 1024, 700);
  return opening_placement(load_placement(placement_file()), areas, primary_area);
}

QWebEngineScript channel_bootstrap_script() {
  QWebEngineScript script;
  script.setName("quorvane-channel");
  // The newline keeps a final line comment in the first script from swallowing the start of the
  // second.
  script.setSourceCode(read_resource(":/qtwebchannel/qwebchannel.js") + "\n" +
                       read_resource(":/quorvane/shell_bootstrap.js"));
  script.setInjectionPoint(QWebEngineScript::DocumentCreation);
  script.setWorldId(QWebEngineScript::MainWorld);
  script.setRunsOnSubFrames(false);
  return script;
}

}  // namespace

QUrl bundle_start_url() { return QUrl(QString("%1://%2/index.html").arg(kAppScheme, kAppHost)); }
QUrl dev_server_url() { return QUrl("http://localhost:1338/"); }

ShellWindow::ShellWindow(CommandCall commands, UpdateService& updates, DesktopNotifier& notifier,
                         const QUrl& start_url)
    : start_url_(start_url) {
  // A named profile keeps local storage between runs; it lives beside the database.
  profile_ = new QWebEngineProfile("quorvane", this);
  const QString data = QString::fromStdString(data_dir().string());
  profile_->setPersistentStoragePath(data + "/webview");
  profile_->setCachePath(QStandardPaths::writableLocation(QStandardPaths::CacheLocation) + "/webview");
  profile_->installUrlSchemeHandler(kAppScheme, new AppSchemeHandler(profile_));
  notifier.present_for(profile_);

  auto* page = new ConfinedPage(profile_, start_url, this);
  new PermissionPolicy(page, start_url);
  // Screen sharing in calls; off by default in Qt. The policy grants it to the bundle only,
  // and Qt 6.4 offers no picker: the primary screen is shared.
  page->settings()->setAttribute(QWebEngineSettings::ScreenCaptureEnabled, true);
  page->scripts().insert(channel_bootstrap_script());

  channel_ = new QWebChannel(this);
  channel_->registerObject("commands", new CommandChannel(std::move(commands), channel_));
  services_ = new ShellServices(notifier, updates, this, channel_);
  channel_->registerObject("shell", services_);
  page->setWebChannel(channel_, QWebEngineScript::MainWorld);
  setPage(page);

  setWindowTitle("quorvane");
  // The page's title is the window's (it carries the unread count); a page without one reports its URL.
  connect(this, &QWebEngineView::titleChanged, this, [this](const QString& title) {
    if (!title.isEmpty() && title != url().toString()) setWindowTitle(title);
  });
  const WindowPlacement placement = placement_for_screens();
  setGeometry(placement.rect);
  open_maximized_ = placement.maximized;
}

ShellWindow::~ShellWindow() {
  // Kept for the next start: where the window was when the application ended.
  if (started_) save_placement(placement_file(), placement_of(*this));
  // The page must go before the profile it was made with.
  delete page();
}

void ShellWindow::start() {
  load(start_url_);
  if (open_maximized_) showMaximized();
  else show();
  started_ = true;
}

}  // namespace quorvane::shell
