/*
 * Checks how command-line arguments become a Config, and which ones are turned down with what
 * message. The tests hand parse() a list of arguments and get a Result back; they look at ok()
 * before they read fields, or search error() for a telling fragment. Secrets are read from files
 * that the tests write to the temporary directory first. Nothing here opens a socket, so the
 * addresses and URLs are only parsed.
 */
#include "config.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

namespace quorvane::discovery {
namespace {

// Lets the tests pass a braced list of strings. The list holds the flags only, without a program
// name in front.
Result<Config> parse(std::vector<std::string> args) { return parse_flags(args); }

TEST(Flags, ListenIsRequired) {
  auto r = parse({});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("--listen"), std::string::npos);
}

TEST(Flags, ListenForms) {
  auto v4 = parse({"--listen", "127.0.0.1:9090"});
  ASSERT_TRUE(v4.ok()) << v4.error();
  EXPECT_EQ(v4.value().listen_host, "127.0.0.1");
  EXPECT_EQ(v4.value().listen_port, 9090);
  // A flag and its value may also be joined with an equals sign. An IPv6 address needs brackets to
  // set it apart from the port; they are not part of listen_host.
  auto v6 = parse({"--listen=[::1]:0"});
  ASSERT_TRUE(v6.ok()) << v6.error();
  EXPECT_EQ(v6.value().listen_host, "::1");
  EXPECT_EQ(v6.value().listen_port, 0);
  // A host name is kept as written and not turned into an address.
  auto name = parse({"--listen", "localhost:8080"});
  ASSERT_TRUE(name.ok());
  EXPECT_EQ(name.value().listen_host, "localhost");
  // Missing host or port, a port one above the maximum of 65535, IPv6 without brackets, brackets
  // without a colon after them, and a port that is not a number.
  for (const char* bad : {"9090", "127.0.0.1", "127.0.0.1:", ":9090", "127.0.0.1:65536", "::1:80", "[::1]80", "h:x"}) {
    EXPECT_FALSE(parse({"--listen", bad}).ok()) << bad;
  }
}

TEST(Flags, Defaults) {
  auto r = parse({"--listen", "0.0.0.0:9090"});
  ASSERT_TRUE(r.ok());
  const Config& c = r.value();
  // Must stay below the 40 s limit that the Rejections test relies on.
  EXPECT_EQ(c.ping_interval, std::chrono::milliseconds(30000));
  EXPECT_FALSE(c.public_url.has_value());
  EXPECT_TRUE(c.ice.stun_urls.empty());
  EXPECT_EQ(c.log_level, LogLevel::info);
}

TEST(Flags, AllOptions) {
  // The numeric values all differ, so a flag stored in the wrong field would fail one of the
  // checks below.
  auto r = parse({"--listen", "127.0.0.1:1", "--public-url", "wss://Disco.Example:443/x", "--geo", "48.85,2.35",
                  "--ping-interval-ms", "250", "--auth-timeout-ms", "500", "--map-debounce-ms", "0", "--stun",
                  "stun:a.example", "--stun", "stun:b.example:3478", "--turn", "turn:t.example", "--turn-secret",
                  "xyz", "--turn-ttl-s", "600", "--rate-msgs", "7", "--rate-burst", "9", "--rate-bytes", "1000",
                  "--rate-byte-burst", "5000", "--send-queue-bytes", "100000", "--max-connections", "42",
                  "--log-level", "warn"});
  ASSERT_TRUE(r.ok()) << r.error();
  const Config& c = r.value();
  EXPECT_EQ(c.public_url.value(), "wss://disco.example");
  ASSERT_TRUE(c.geo);
  EXPECT_DOUBLE_EQ(c.geo->lat, 48.85);
  EXPECT_EQ(c.ping_interval, std::chrono::milliseconds(250));
  EXPECT_EQ(c.auth_timeout, std::chrono::milliseconds(500));
  // Zero is a valid debounce and must not be taken for a missing value.
  EXPECT_EQ(c.map_debounce, std::chrono::milliseconds(0));
  // A repeated flag adds to the list in the order given and does not replace the earlier value.
  EXPECT_EQ(c.ice.stun_urls, (std::vector<std::string>{"stun:a.example", "stun:b.example:3478"}));
  EXPECT_EQ(c.ice.turn_urls, (std::vector<std::string>{"turn:t.example"}));
  EXPECT_EQ(c.ice.turn_secret, "xyz");
  EXPECT_EQ(c.ice.turn_ttl, std::chrono::seconds(600));
  EXPECT_EQ(c.rate.messages_per_second, 7);
  EXPECT_EQ(c.rate.message_burst, 9);
  EXPECT_EQ(c.rate.bytes_per_second, 1000);
  EXPECT_EQ(c.rate.byte_burst, 5000);
  EXPECT_EQ(c.send_queue_bytes, 100000u);
  EXPECT_EQ(c.max_connections, 42u);
  EXPECT_EQ(c.log_level, LogLevel::warn);
}

TEST(Flags, Rejections) {
  // Every row starts with a valid --listen, so the refusal must come from what follows it. A
  // latitude of 91 is just past the pole at 90.
  const std::vector<std::vector<std::string>> bad = {
      {"--listen", "127.0.0.1:1", "--ping-interval-ms", "40000"},  // the client gives up at 40 s
      {"--listen", "127.0.0.1:1", "--ping-interval-ms", "abc"},
      {"--listen", "127.0.0.1:1", "--public-url", "http://x"},
      {"--listen", "127.0.0.1:1", "--geo", "91,0"},
      {"--listen", "127.0.0.1:1", "--stun", "http://x"},
      {"--listen", "127.0.0.1:1", "--turn", "turn:x"},  // no secret
      {"--listen", "127.0.0.1:1", "--log-level", "loud"},
      {"--listen", "127.0.0.1:1", "--bogus", "1"},
      {"--listen", "127.0.0.1:1", "--stun"},
      {"--listen", "127.0.0.1:1", "stray"},
      {"--listen", "127.0.0.1:1", "--send-queue-bytes", "1000"},
  };
  for (const auto& args : bad) {
    auto r = parse(args);
    // Elements 0 and 1 are --listen and its address, so args[2] names the argument under test.
    EXPECT_FALSE(r.ok()) << args[2];
    if (!r.ok()) {
      EXPECT_FALSE(r.error().empty());
    }
  }
}

TEST(Flags, TurnSecretFromFile) {
  const std::string path = ::testing::TempDir() + "/turn-secret";
  {
    // The inner block closes the stream, so the text is on disk before parse() reads the file.
    std::ofstream out(path);
    out << "from-file\n";
  }
  auto r = parse({"--listen", "127.0.0.1:1", "--turn", "turns:t.example:5349", "--turn-secret-file", path});
  ASSERT_TRUE(r.ok()) << r.error();
  // The line break at the end of the file is not part of the secret.
  EXPECT_EQ(r.value().ice.turn_secret, "from-file");
  // With the file gone, the second parse has nothing to read and must fail.
  std::remove(path.c_str());
  EXPECT_FALSE(parse({"--listen", "127.0.0.1:1", "--turn-secret-file", path}).ok());
}

TEST(Flags, HelpAndVersionNeedNoListen) {
  // value() is read without a check on ok(), because these two flags must succeed on their own.
  EXPECT_TRUE(parse({"--help"}).value().help);
  EXPECT_TRUE(parse({"--version"}).value().version);
  EXPECT_NE(usage_text().find("--listen HOST:PORT"), std::string::npos);
}

TEST(Flags, ClusteringNeedsCredentialsFromFiles) {
  const std::string token = testing::TempDir() + "nats-token";
  // The unnamed stream closes at the end of this statement, so the file is complete when it is
  // read. It serves as token file and as password file.
  std::ofstream(token) << "s3cret\n";
  auto ok = parse({"--listen", "127.0.0.1:0", "--nats", "nats://127.0.0.1:4222", "--nats-token-file", token});
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(ok.value().nats_token, "s3cret");
  // Watch lists are offered by default once --nats is given. The checks below cover the other two
  // cases: switched off by flag, and not offered on a node without NATS.
  EXPECT_TRUE(ok.value().offers_watch_lists());
  auto user = parse({"--listen", "127.0.0.1:0", "--nats", "nats://n:4222", "--nats-user", "node", "--nats-password-file",
                     token, "--watch-lists", "off"});
  ASSERT_TRUE(user.ok()) << user.error();
  EXPECT_EQ(user.value().nats_password, "s3cret");
  EXPECT_FALSE(user.value().offers_watch_lists());
  EXPECT_FALSE(parse({"--listen", "127.0.0.1:0"}).value().offers_watch_lists());

  // Pairs of flags and a fragment of the expected error. They cover missing credentials,
  // credentials inside the URL, a token together with a user, and a token file without --nats.
  const std::vector<std::pair<std::vector<std::string>, std::string>> bad = {
      {{"--nats", "nats://127.0.0.1:4222"}, "--nats needs"},
      {{"--nats", "nats://u:p@127.0.0.1:4222", "--nats-token-file", token}, "not in the URL"},
      {{"--nats", "http://127.0.0.1:4222", "--nats-token-file", token}, "nats://"},
      {{"--nats", "nats://n:4222", "--nats-token-file", token, "--nats-user", "u", "--nats-password-file", token},
       "--nats needs either"},
      {{"--nats-token-file", token}, "need --nats"},
      {{"--nats", "nats://n:4222", "--nats-token-file", "/nonexistent/token"}, "cannot read"},
      {{"--watch-lists", "maybe"}, "on or off"},
  };
  for (const auto& [args, why] : bad) {
    // A valid --listen goes in front, so the error cannot be about that required flag.
    std::vector<std::string> all = {"--listen", "127.0.0.1:0"};
    all.insert(all.end(), args.begin(), args.end());
    auto r = parse(all);
    ASSERT_FALSE(r.ok()) << args[0];
    EXPECT_NE(r.error().find(why), std::string::npos) << r.error();
  }
}

}  // namespace
}  // namespace quorvane::discovery
