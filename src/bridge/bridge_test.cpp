// The browser-mode bridge against the real command registry: who may open the channel,
// what a frame answers, and how the bundle is served.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <regex>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/application.hpp"
#include "bridge_server.hpp"
#include "bundle/bundle.hpp"
#include "bundle/bundle_data.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using quorvane::json;
using namespace quorvane::bridge;

// The random suffix keeps concurrent or repeated runs out of each other's directories.
std::filesystem::path fresh_dir(const std::string& name) {
  std::random_device rd;
  auto dir = std::filesystem::temp_directory_path() / (name + "-" + std::to_string(rd()));
  std::filesystem::create_directories(dir);
  return dir;
}

// A running bridge on a free port with a fresh data directory; commands and sockets on
// the server's own io thread, as in the executable.
class Bridge : public ::testing::Test {
 protected:
  // Builds one server for the whole suite, so tests share its database and token. The data
  // directory is put in the environment before the Application is created and set up.
  static void SetUpTestSuite() {
    data_dir_ = new std::filesystem::path(fresh_dir("quorvane-bridge-test"));
    ::setenv("QUORVANE_DATA_DIR", data_dir_->c_str(), 1);
    app_ = new quorvane::Application();
    ASSERT_TRUE(app_->setup().ok());
    io_ = new asio::io_context(1);
    server_ = new BridgeServer(
        *io_, [](std::string_view name, const json& args) { return quorvane::encode_outcome(app_->registry().call(name, args)); },
        token());
    // Port 0 takes a free port, which the tests read back through port().
    ASSERT_TRUE(server_->listen(0).ok());
    // Keeps run() from returning while no handler is pending.
    guard_ = new asio::executor_work_guard<asio::io_context::executor_type>(io_->get_executor());
    // Started last, so setup and listen() are done before a handler can run. From here on,
    // commands run on this thread.
    thread_ = new std::thread([] { io_->run(); });
  }
  static void TearDownTestSuite() {
    // Posted so that the acceptor is closed on the io thread. If io_->stop() overtakes it, the
    // BridgeServer destructor closes the acceptor after the join.
    asio::post(*io_, [] { server_->stop(); });
    guard_->reset();
    io_->stop();
    // After the join no handler is running, so the objects that handlers use can be deleted. The
    // server goes before the io_context its acceptor belongs to.
    thread_->join();
    delete thread_;
    delete guard_;
    delete server_;
    delete io_;
    app_->exit();
    delete app_;
    std::filesystem::remove_all(*data_dir_);
    delete data_dir_;
  }

  // Created on first use and then the same for the whole suite, so the server and the clients
  // agree on it.
  static const std::string& token() {
    static const std::string t = random_token();
    return t;
  }
  static uint16_t port() { return server_->port(); }
  static std::string own_origin() { return "http://127.0.0.1:" + std::to_string(port()); }

  // Opens the channel; the error code tells whether the server accepted it.
  static beast::error_code open_channel(websocket::stream<tcp::socket>& ws, const std::string& target,
                                        const std::string& origin, http::status* refusal = nullptr) {
    asio::connect(ws.next_layer(), tcp::resolver(ws.get_executor()).resolve("127.0.0.1", std::to_string(port())));
    // Adds the Origin header that a browser would send. An empty origin leaves the header out,
    // which is how the "no origin" case is made.
    ws.set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
      if (!origin.empty()) req.set(http::field::origin, origin);
    }));
    websocket::response_type response;
    beast::error_code ec;
    ws.handshake(response, "127.0.0.1:" + std::to_string(port()), target, ec);
    // The handshake fills in the response on a refusal too, so the caller can look at the HTTP
    // status as well as the error code.
    if (refusal) *refusal = response.result();
    return ec;
  }

  // Makes one blocking request on a connection and io_context of its own, apart from the server's
  // io thread.
  static http::response<http::string_body> get(const std::string& target, http::verb verb = http::verb::get) {
    asio::io_context io;
    beast::tcp_stream stream(io);
    stream.connect(tcp::resolver(io).resolve("127.0.0.1", std::to_string(port())));
    // 11 stands for HTTP/1.1.
    http::request<http::empty_body> req{verb, target, 11};
    req.set(http::field::host, "127.0.0.1");
    http::write(stream, req);
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    // A HEAD answer announces a Content-Length but has no body; without this the parser would wait
    // for bytes that are not coming.
    parser.skip(verb == http::verb::head);
    http::read(stream, buffer, parser);
    return parser.release();
  }

  static std::filesystem::path* data_dir_;
  static quorvane::Application* app_;
  static asio::io_context* io_;
  static BridgeServer* server_;
  static asio::executor_work_guard<asio::io_context::executor_type>* guard_;
  static std::thread* thread_;
};
std::filesystem::path* Bridge::data_dir_;
quorvane::Application* Bridge::app_;
asio::io_context* Bridge::io_;
BridgeServer* Bridge::server_;
asio::executor_work_guard<asio::io_context::executor_type>* Bridge::guard_;
std::thread* Bridge::thread_;

// Each case spoils either the target or the origin and keeps the other valid, so a refusal can be
// put down to that one part. The changed digit is the last of the 64, which a comparison of a
// shorter prefix would miss.
TEST_F(Bridge, RefusesChannelWithoutTheTokenOrFromAnotherOrigin) {
  const std::string good = "/channel?token=" + token();
  const std::string other_port = "http://127.0.0.1:" + std::to_string(port() + 1);
  struct Case {
    const char* what;
    std::string target, origin;
  } cases[] = {
      {"wrong token", "/channel?token=" + random_token(), own_origin()},
      {"token with one digit changed", "/channel?token=" + token().substr(0, 63) + (token()[63] == '0' ? "1" : "0"),
       own_origin()},
      {"token prefix", "/channel?token=" + token().substr(0, 32), own_origin()},
      {"empty token", "/channel?token=", own_origin()},
      {"no token", "/channel", own_origin()},
      {"foreign origin", good, "http://evil.example"},
      {"https origin", good, "https://127.0.0.1:" + std::to_string(port())},
      {"other port", good, other_port},
      {"origin with a path", good, own_origin() + "/"},
      {"no origin", good, ""},
  };
  // Every case opens a new connection, since the server shuts one down after refusing it.
  for (const Case& c : cases) {
    asio::io_context io;
    websocket::stream<tcp::socket> ws(io);
    http::status status{};
    const auto ec = open_channel(ws, c.target, c.origin, &status);
    // Beast reports this error when the server answers with a status other than 101. The exact
    // status is left open because the server uses both 404 and 403.
    EXPECT_EQ(ec, websocket::error::upgrade_declined) << c.what;
    EXPECT_NE(status, http::status::switching_protocols) << c.what;
  }
}

TEST_F(Bridge, ChannelAnswersFramesInOrderWithTheirIds) {
  // Both loopback spellings must be accepted as origins. The same frames run for each against one
  // database, so their answers may not depend on a first run.
  for (const std::string& origin : {own_origin(), "http://localhost:" + std::to_string(port())}) {
    asio::io_context io;
    websocket::stream<tcp::socket> ws(io);
    // An error_code converts to true on failure, so false means the channel is open.
    ASSERT_FALSE(open_channel(ws, "/channel?token=" + token(), origin)) << origin;

    // Faulty frames are mixed with good ones to show that an error answer leaves the channel open.
    // Frame 8 opens two objects before its brackets, so with the limit of 64 the 63rd '[' is
    // already one level too deep. An id comes back as it was sent, number or string, and as null
    // where it could not be read.
    struct Case {
      std::string frame;
      std::string expected_prefix;  // exact text up to the value where values vary
    } cases[] = {
        {R"({"id":1,"cmd":"db_get_migration_version","args":{}})", R"({"id":1,"ok":)"},
        {R"({"id":2,"cmd":"no_such_command","args":{}})", R"({"id":2,"err":"Command no_such_command not found"})"},
        {R"({"id":3,"cmd":"db_remove_contact","args":{"extra":1}})",
         R"({"id":3,"err":"invalid args `peerId` for command `db_remove_contact`: command db_remove_contact missing required key peerId"})"},
        {R"({"id":4,"cmd":"db_get_app_setting"})", R"({"id":4,"err":"invalid args `key`)"},
        {R"({"id":"x5","cmd":"db_get_app_setting","args":{"key":"nothing-here"}})", R"({"id":"x5","ok":null})"},
        {R"(not json)", R"({"id":null,"err":"invalid frame: not a JSON object"})"},
        {R"({"id":7,"args":{}})", R"({"id":7,"err":"invalid frame: missing command name"})"},
        // Nesting is refused before the frame is parsed, so even its id is not read.
        {R"({"id":8,"cmd":"db_set_app_setting","args":{"key":"k","value":)" + std::string(100'000, '[') +
             std::string(100'000, ']') + "}}",
         R"({"id":null,"err":"JSON nested deeper than 64 levels"})"},
        {R"({"id":9,"cmd":"db_set_app_setting","args":{"key":"k","value":"[[[[{{{{\"\\"}})",
         R"({"id":9,"ok":null})"},
    };
    // All frames first, then all answers: they must come back in the order sent.
    for (const Case& c : cases) ws.write(asio::buffer(c.frame));
    // Reads exactly one answer per frame, in the order of the table, so a missing or swapped
    // answer shows up as a wrong prefix.
    for (const Case& c : cases) {
      beast::flat_buffer buffer;
      ws.read(buffer);
      const std::string reply = beast::buffers_to_string(buffer.data());
      EXPECT_TRUE(reply.starts_with(c.expected_prefix)) << c.frame << " -> " << reply;
      // The prefix check says nothing about the rest of the reply. With exceptions turned off,
      // parse returns a discarded value for malformed JSON, so the test can report the text.
      EXPECT_FALSE(json::parse(reply, nullptr, false).is_discarded()) << reply;
    }
    ws.close(websocket::close_code::normal);
  }
}

TEST_F(Bridge, ChannelRoundTripReachesTheDatabase) {
  asio::io_context io;
  websocket::stream<tcp::socket> ws(io);
  ASSERT_FALSE(open_channel(ws, "/channel?token=" + token(), own_origin()));
  // Sends one frame and takes the next message as its answer, which holds as long as no earlier
  // answer is still unread.
  auto call = [&](const json& frame) {
    ws.write(asio::buffer(frame.dump()));
    beast::flat_buffer buffer;
    ws.read(buffer);
    return json::parse(beast::buffers_to_string(buffer.data()));
  };
  // Overwrites whatever another test stored under this key, so the read that follows does not
  // depend on test order.
  EXPECT_EQ(call({{"id", 1}, {"cmd", "db_set_app_setting"}, {"args", {{"key", "k"}, {"value", "v1"}}}}),
            json({{"id", 1}, {"ok", nullptr}}));
  EXPECT_EQ(call({{"id", 2}, {"cmd", "db_get_app_setting"}, {"args", {{"key", "k"}}}}), json({{"id", 2}, {"ok", "v1"}}));
  const json version = call({{"id", 3}, {"cmd", "db_get_migration_version"}, {"args", json::object()}});
  // The number changes with the schema, so the test asks just for an unsigned value above zero.
  EXPECT_TRUE(version["ok"].is_number_unsigned() && version["ok"].get<unsigned>() > 0) << version;
}

TEST_F(Bridge, ServesTheBundleWithFallbackAndPolicy) {
  if (!quorvane::bundle::resolve("/index.html")) {
    // Only a build without the front end may skip this; on CI that is a broken build.
    if (std::getenv("CI") != nullptr) FAIL() << "the bundle holds no index.html";
    GTEST_SKIP() << "the bundle holds no index.html";
  }
  // The reference body that the fallback cases below are compared with.
  const std::string index = get("/index.html").body();
  // Targets that name no packed file, such as "/unlock", must still give the index page, so that a
  // front-end route can be opened directly. A query or a fragment must not get in the way.
  struct Case {
    std::string target;
    bool expect_index;
  } cases[] = {{"/", true}, {"/unlock", true}, {"/unlock/", true}, {"/index", true},
               {"/no/such/route?x=1", true}, {"/index.html#frag", true}};
  for (const Case& c : cases) {
    const auto res = get(c.target);
    EXPECT_EQ(res.result(), http::status::ok) << c.target;
    EXPECT_EQ(std::string(res[http::field::content_type]), "text/html; charset=utf-8") << c.target;
    EXPECT_EQ(std::string(res["Content-Security-Policy"]), quorvane::bundle::content_security_policy()) << c.target;
    EXPECT_EQ(res.body(), index) << c.target;
  }
  const std::string policy = quorvane::bundle::content_security_policy();
  // The page opens its command channel by WebSocket to a port chosen at run time, so the policy
  // has to allow any port on both loopback names.
  EXPECT_NE(policy.find("connect-src 'self' ws://localhost:* ws://127.0.0.1:* wss:"), std::string::npos) << policy;
  EXPECT_NE(policy.find("default-src 'self'"), std::string::npos);

  // Every packed file comes back byte for byte, with its type and the policy.
  for (const auto& file : quorvane::bundle::packed_files()) {
    const auto res = get("/" + std::string(file.path));
    EXPECT_EQ(res.result(), http::status::ok) << file.path;
    EXPECT_EQ(res.body().size(), file.size) << file.path;
    // The expected type comes from the bundle's own function, so this checks that the server
    // passes it on; the .js check below pins one literal value.
    EXPECT_EQ(std::string(res[http::field::content_type]), quorvane::bundle::mime_type(file.path)) << file.path;
    EXPECT_FALSE(res["Content-Security-Policy"].empty()) << file.path;
    if (std::string_view(file.path).ends_with(".js")) {
      EXPECT_EQ(std::string(res[http::field::content_type]), "text/javascript; charset=utf-8");
    }
  }
  // HEAD on a fallback route must announce the length of the index page, although no body follows.
  const auto head = get("/unlock", http::verb::head);
  EXPECT_EQ(head.result(), http::status::ok);
  EXPECT_EQ(std::string(head[http::field::content_length]), std::to_string(index.size()));
  // Methods other than GET and HEAD are refused with 405, even for a target that exists.
  EXPECT_EQ(get("/", http::verb::post).result(), http::status::method_not_allowed);
}

// A policy in a meta element governs just the content after it, so it has to stand before the
// first script or other element of the head.
TEST(BundlePolicy, MetaElementGoesFirstInHead) {
  const std::string meta = "<meta http-equiv=\"Content-Security-Policy\" content=\"" +
                           quorvane::bundle::content_security_policy() + "\">";
  EXPECT_EQ(quorvane::bundle::with_policy_meta("<html><head><title>t</title></head></html>"),
            "<html><head>" + meta + "<title>t</title></head></html>");
  // The head tag is found in upper case and with attributes, and the insertion goes after its
  // closing bracket.
  EXPECT_EQ(quorvane::bundle::with_policy_meta("<HTML><HEAD lang=x><script src=a.js></script>"),
            "<HTML><HEAD lang=x>" + meta + "<script src=a.js></script>");
  // Without a head the element goes to the very front.
  EXPECT_EQ(quorvane::bundle::with_policy_meta("<p>no head</p>"), meta + "<p>no head</p>");
}

// The executable itself: the address line, a call with its token, and a clean stop.
TEST(BridgeExecutable, PrintsItsAddressServesTheChannelAndStopsOnSigterm) {
  // The directory of the built executable comes from the test environment; without it the test
  // fails rather than being skipped.
  const char* bin_dir = std::getenv("QUORVANE_BIN_DIR");
  ASSERT_NE(bin_dir, nullptr);
  const auto data = fresh_dir("quorvane-bridge-exe");
  // The child's standard output is redirected into this pipe, from which the parent reads the
  // address line.
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::setenv("QUORVANE_DATA_DIR", data.c_str(), 1);
    // execl returns only on failure. The child then leaves through _exit, so it does not run the
    // rest of the test or the parent's exit handlers.
    const std::string exe = std::string(bin_dir) + "/quorvane-bridge";
    ::execl(exe.c_str(), exe.c_str(), "--port", "0", nullptr);
    ::_exit(127);
  }
  ::close(out[1]);
  // Read one byte at a time up to the newline, because the server keeps its output open and
  // waiting for the end would block. If the child dies early, the read returns 0, as the parent
  // has closed its own write end.
  std::string line;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
  std::smatch m;
  // Matches the whole line and captures the port and the token, which is 64 lower-case hex digits.
  ASSERT_TRUE(std::regex_match(line, m, std::regex(R"(http://127\.0\.0\.1:(\d+)/#token=([0-9a-f]{64}))"))) << line;
  const std::string port = m[1], token = m[2];

  asio::io_context io;
  websocket::stream<tcp::socket> ws(io);
  asio::connect(ws.next_layer(), tcp::resolver(io).resolve("127.0.0.1", port));
  ws.set_option(websocket::stream_base::decorator(
      [&](websocket::request_type& req) { req.set(http::field::origin, "http://localhost:" + port); }));
  ws.handshake("127.0.0.1:" + port, "/channel?token=" + token);
  ws.write(asio::buffer(std::string(R"({"id":9,"cmd":"has_identity","args":{}})")));
  beast::flat_buffer buffer;
  ws.read(buffer);
  // The data directory is new, so there is no identity yet and the answer is false.
  EXPECT_EQ(beast::buffers_to_string(buffer.data()), R"({"id":9,"ok":false})");

  ::kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A process killed by the signal would not count as exited, so status 0 shows that SIGTERM led
  // to an orderly stop.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ::close(out[0]);
  // Done after waitpid, when the child can no longer write to the directory.
  std::filesystem::remove_all(data);
}

}  // namespace
