// The whole update flow over HTTP: a local server offers a manifest and a package signed
// with the real minisign tool; the updater installs it only when the signature verifies.
#include <gtest/gtest.h>
#include <sodium.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <cstdlib>
#include <map>

#include <nlohmann/json.hpp>

#include "updater/minisign_fixture.hpp"
#include "update_service.hpp"

namespace {

using quorvane::Result;
using quorvane::Status;
using quorvane::shell::UpdateService;
using quorvane::shell::UpdateSettings;
using quorvane::testing::MinisignKeys;
using quorvane::testing::read_text;
using quorvane::testing::write_text;

// Serves fixed bodies by path over HTTP/1.0 on 127.0.0.1.
class StaticServer {
 public:
  // Port 0 lets the system pick a free port, which url() then reports, so parallel test runs do
  // not collide. The server shares the test's thread and answers only while an event loop runs.
  StaticServer() {
    server_.listen(QHostAddress::LocalHost, 0);
    QObject::connect(&server_, &QTcpServer::newConnection, [this] {
      while (QTcpSocket* socket = server_.nextPendingConnection()) {
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] { answer(socket); });
      }
    });
  }
  void put(const std::string& path, const std::string& body) { files_[path] = body; }
  QUrl url() const { return QUrl(QString("http://127.0.0.1:%1").arg(server_.serverPort())); }
  int requests() const { return requests_; }

 private:
  void answer(QTcpSocket* socket) {
    // Peeking leaves a partial request in the socket's buffer, so the next readyRead sees it again
    // from the start. The request is consumed and counted only once the blank line ending its
    // headers has arrived.
    const QByteArray request = socket->peek(8192);
    if (!request.contains("\r\n\r\n")) return;
    socket->readAll();
    ++requests_;
    // The second word of the request line is the path: "GET /releases/latest.json HTTP/1.1" gives
    // "/releases/latest.json".
    const std::string path = request.split(' ').value(1).toStdString();
    auto it = files_.find(path);
    QByteArray reply;
    if (it == files_.end()) {
      reply = "HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n";
    } else {
      reply = "HTTP/1.0 200 OK\r\nContent-Length: " + QByteArray::number(qsizetype(it->second.size())) + "\r\n\r\n";
      reply += QByteArray::fromStdString(it->second);
    }
    socket->write(reply);
    // The close takes effect after the pending reply bytes are written, so a large package is not
    // cut short.
    socket->disconnectFromHost();
    QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
  }
  QTcpServer server_;
  std::map<std::string, std::string> files_;
  int requests_ = 0;
};

// Gives each test a fresh key pair, a local server and an executable file holding "old program". A
// test publishes a release with offer(), builds a service from settings(), and drives it through
// check() or install(), which turn the callbacks into plain return values.
class UpdateFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    // sodium_init() returns 1 when the library is already initialised, which happens from the
    // second test on, so only a negative result is a failure.
    ASSERT_GE(sodium_init(), 0);
    if (!keys_.ok()) {
      // Set-up installs minisign: on CI its absence is a broken machine, not a skip.
      if (std::getenv("CI") != nullptr) FAIL() << "minisign is not installed";
      GTEST_SKIP() << "minisign is not installed";
    }
    executable_ = keys_.dir() / "quorvane";
    write_text(executable_, "old program");
  }

  // Publishes a manifest and its package together. The package URL is a path without a host, so
  // these tests also cover resolving it against the manifest's address. A later call replaces the
  // manifest, while packages of other versions stay available.
  void offer(const std::string& version, const std::string& package, const std::string& signature) {
    server_.put("/releases/latest.json", nlohmann::json{{"version", version},
                                                        {"notes", "Faster start"},
                                                        {"pub_date", "2025-02-01T10:00:00Z"},
                                                        {"url", "/downloads/quorvane-" + version},
                                                        {"signature", signature}}
                                             .dump());
    server_.put("/downloads/quorvane-" + version, package);
  }

  // key: "" for our key pair's setting, "none" for an empty setting, else the setting itself.
  UpdateSettings settings(const std::string& key = "") {
    // The running version is left at its default, kRunningVersion, so offered versions are
    // compared with "0.4.4".
    const std::string setting = key.empty() ? keys_.setting() : key == "none" ? std::string() : key;
    return {server_.url(), QString::fromStdString(setting), executable_};
  }

  // Runs the asynchronous check to its end and returns its result, or a "timed out" failure if no
  // answer came.
  Result<UpdateService::Offer> check(UpdateService& service) {
    std::optional<Result<UpdateService::Offer>> outcome;
    QEventLoop loop;
    service.check([&](Result<UpdateService::Offer> r) {
      outcome.emplace(std::move(r));
      loop.quit();
    });
    // The callback may already have run inside check(). Its quit() would then have come before
    // exec() and had no effect, and the loop would wait for the full time limit.
    if (!outcome) run(loop);
    return outcome ? std::move(*outcome) : Result<UpdateService::Offer>(quorvane::fail("timed out"));
  }

  // Works like check(), and also keeps the latest received byte count when last_progress is given.
  Status install(UpdateService& service, qint64* last_progress = nullptr) {
    std::optional<Status> outcome;
    QEventLoop loop;
    service.download_and_install([&](qint64 received, qint64) { if (last_progress) *last_progress = received; },
                                 [&](Status s) {
                                   outcome = s;
                                   loop.quit();
                                 });
    if (!outcome) run(loop);
    return outcome ? *outcome : Status(quorvane::fail("timed out"));
  }

  static void run(QEventLoop& loop) {
    // Ends the loop after 20 seconds, so a lost callback fails the test instead of hanging it.
    QTimer::singleShot(20000, &loop, &QEventLoop::quit);
    loop.exec();
  }

  MinisignKeys keys_;
  StaticServer server_;
  std::filesystem::path executable_;
};

TEST_F(UpdateFlow, ChecksDownloadsVerifiesAndInstalls) {
  // The package is 200012 bytes, 12 of text and 200000 of filler, large enough to exercise a body
  // that arrives in several pieces.
  const std::string package = "new program " + std::string(200000, 'q');
  offer("0.4.5", package, keys_.sign(package));
  UpdateService service(settings());

  auto offered = check(service);
  ASSERT_TRUE(offered.ok()) << offered.error();
  ASSERT_TRUE(offered->has_value());
  EXPECT_EQ((*offered)->version, "0.4.5");
  EXPECT_EQ((*offered)->notes, "Faster start");

  qint64 progress = 0;
  Status installed = install(service, &progress);
  ASSERT_TRUE(installed.ok()) << installed.error();
  EXPECT_EQ(read_text(executable_), package);
  // The last progress report must equal the full package size, 200012.
  EXPECT_EQ(progress, qint64(package.size()));
}

// Walks through the ways an update can be refused and checks after each that the executable is
// untouched. The expected text is only the start of the message, enough to tell which check
// refused it.
TEST_F(UpdateFlow, RefusesATamperedPackageAndKeepsTheProgram) {
  const std::string package = "new program";
  const std::string signature = keys_.sign(package);
  MinisignKeys stranger;
  ASSERT_TRUE(stranger.ok());
  struct Case {
    const char* what;
    std::string served, signature, key, error_start;
  } cases[] = {
      {"tampered package", package + " with a backdoor", signature, "", "update refused: signature verification failed"},
      {"signed by another key", package, stranger.sign(package), "", "update refused: signature verification failed"},
      {"no signature", package, "", "", "update refused: invalid signature"},
      {"no key configured", package, signature, "none", "update refused: invalid public key"},
  };
  for (const Case& c : cases) {
    // Version 0.4.6 is newer than the running 0.4.4, so no case can end early with "no update
    // available".
    offer("0.4.6", c.served, c.signature);
    UpdateService service(settings(c.key));
    Status s = install(service);
    ASSERT_FALSE(s.ok()) << c.what;
    EXPECT_TRUE(s.error().starts_with(c.error_start)) << c.what << ": " << s.error();
    EXPECT_EQ(read_text(executable_), "old program") << c.what;
  }
}

TEST_F(UpdateFlow, NothingNewerMeansNoInstall) {
  // The offer equals the running version and is properly signed, so only the version comparison
  // can hold it back.
  offer("0.4.4", "same version", keys_.sign("same version"));
  UpdateService service(settings());
  auto offered = check(service);
  ASSERT_TRUE(offered.ok()) << offered.error();
  EXPECT_FALSE(offered->has_value());
  Status s = install(service);
  ASSERT_FALSE(s.ok());
  // The message has no prefix, because finding nothing newer is reported by download_and_install()
  // itself and not by a failed check.
  EXPECT_EQ(s.error(), "no update available");
  EXPECT_EQ(read_text(executable_), "old program");

  // Nothing is expected to listen on port 1, so the connection fails. The expected text shows the
  // prefixes nesting: check() adds its own in front of the one from fetch().
  UpdateService unreachable({QUrl("http://127.0.0.1:1"), QString::fromStdString(keys_.setting()), executable_});
  auto failed = check(unreachable);
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error().starts_with("update check failed: download failed: http://127.0.0.1:1/releases/latest.json"))
      << failed.error();
}

}  // namespace

// The tests need their own main because Qt's event loops and sockets require an application
// object, which must exist before the first test runs.
int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
