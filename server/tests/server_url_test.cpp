/*
 * Pins down which server URLs are accepted and the single spelling each is reduced to. One table
 * pairs accepted inputs with their normal form, a second lists inputs that must be refused, and
 * the last two tests cover the length limit and repeated normalizing. The normal form keeps
 * scheme, host and a non-default port; user info, path, query and fragment are dropped.
 */
#include "server_url.hpp"

#include <gtest/gtest.h>

namespace quorvane::discovery {
namespace {

struct Case {
  const char* in;
  const char* out;  // nullptr: invalid
};

TEST(ServerUrl, NormalForm) {
  // A port disappears only when it is the default of its own scheme: ws drops 80 but keeps 443,
  // and wss does the reverse. Ports compare as numbers, so 0080 counts as 80.
  const Case cases[] = {
      // The documented example: upper-case host, explicit default port, a path.
      {"wss://Discovery.Example.ORG:443/path?q=1#frag", "wss://discovery.example.org"},
      {"ws://example.org:80", "ws://example.org"},
      {"ws://example.org:443", "ws://example.org:443"},
      {"wss://example.org:80", "wss://example.org:80"},
      {"ws://127.0.0.1:9090", "ws://127.0.0.1:9090"},
      {"ws://localhost:9090/", "ws://localhost:9090"},
      {"ws://host.example/", "ws://host.example"},
      {"ws://host.example?x=1", "ws://host.example"},
      {"ws://host.example#x", "ws://host.example"},
      {"ws://host.example:", "ws://host.example"},
      {"ws://host.example:0080", "ws://host.example"},
      {"ws://host.example:08080", "ws://host.example:8080"},
      {"ws:///host.example", "ws://host.example"},
      {"ws://user:secret@host.example:8080/x", "ws://host.example:8080"},
      {"ws://ex%41mple.org", "ws://example.org"},
      {"ws://[::1]:9090", "ws://[::1]:9090"},
      {"ws://[0:0:0:0:0:0:0:1]", "ws://[::1]"},
      {"wss://[2001:DB8:0:0:1:0:0:1]:443", "wss://[2001:db8::1:0:0:1]"},
      {"ws://[2001:db8::]:1", "ws://[2001:db8::]:1"},
      // IPv4 in the URL parser's other notations.
      {"ws://127.1", "ws://127.0.0.1"},
      {"ws://0x7f.0.0.1:80", "ws://127.0.0.1"},
      {"ws://0177.0.0.1", "ws://127.0.0.1"},
      {"ws://2130706433", "ws://127.0.0.1"},
      {"ws://10.0.0.1.", "ws://10.0.0.1"},
  };
  for (const auto& c : cases) {
    const auto got = normalize_server_url(c.in);
    // Must be an assertion, since the next line dereferences the result.
    ASSERT_TRUE(got.has_value()) << c.in;
    EXPECT_EQ(*got, c.out) << c.in;
  }
}

TEST(ServerUrl, Invalid) {
  const char* invalid[] = {
      "",
      "http://example.org",
      "WS://example.org",  // the scheme must be lower case
      "Wss://example.org",
      "ws:/example.org",
      "ws://",
      "ws:///",
      "ws://:80",
      "ws://user@",
      "ws://host.example:99999",
      "ws://host.example:8a",
      "ws://host.example:-1",
      "ws://ex ample.org",
      "ws://exa<mple.org",
      "ws://256.0.0.1",
      "ws://1.2.3.4.5",
      "ws://0x100000000",
      "ws://[::1",
      "ws://[::g]",
      "ws://[::1]x",
      "ws://m\xc3\xbcnchen.de",  // would need IDNA
      "ws://%zz.example",
  };
  for (const char* url : invalid) {
    EXPECT_FALSE(normalize_server_url(url).has_value()) << url;
    // Both entry points are asked, so that they cannot come to disagree about a refused URL.
    EXPECT_FALSE(is_valid_server_url(url)) << url;
  }
}

TEST(ServerUrl, LengthLimitIs256Characters) {
  const std::string prefix = "ws://";
  // The limit covers the whole URL, scheme included: 5 characters of prefix plus 251 of host make
  // 256, and one more is refused.
  std::string host(256 - prefix.size(), 'a');
  EXPECT_TRUE(normalize_server_url(prefix + host).has_value());
  EXPECT_FALSE(normalize_server_url(prefix + host + "a").has_value());
}

TEST(ServerUrl, NormalFormIsStable) {
  for (const char* url : {"wss://A.example:443/x", "ws://[0::1]:80", "ws://127.1:8080"}) {
    const auto once = normalize_server_url(url);
    ASSERT_TRUE(once);
    // Compares two optionals, so a normal form that is itself refused fails here too.
    EXPECT_EQ(normalize_server_url(*once), once) << url;
  }
}

}  // namespace
}  // namespace quorvane::discovery
