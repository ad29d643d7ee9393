/*
 * Checks the hashing, encoding and JSON steps that turn an IceConfig into the server list for
 * clients. The layers build on each other: sha1 serves hmac_sha1, whose result in Base64 is the
 * TURN credential, and ice_servers_json puts that credential into its entries. A fault in a low
 * layer therefore shows up in the tests above it too, so start with the lowest failure. Times are
 * passed in as plain seconds, which keeps the results independent of the clock.
 */
#include "ice.hpp"
#include "protocol.hpp"
#include "sha1.hpp"

#include <gtest/gtest.h>

namespace quorvane::discovery {
namespace {

std::string hex(const Sha1Digest& d) { return to_hex(d.data(), d.size()); }

TEST(Sha1, Fips180Vectors) {
  EXPECT_EQ(hex(sha1("")), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(hex(sha1("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
  // These 56 bytes need a second block: with the padding byte and the 8-byte length they come to
  // 65, one more than a 64-byte block holds.
  EXPECT_EQ(hex(sha1("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
            "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
  // One million bytes are exactly 15625 blocks of 64, so the padding gets a block of its own.
  EXPECT_EQ(hex(sha1(std::string(1000000, 'a'))), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
}

// RFC 2202, HMAC-SHA1 test cases 1 to 7.
TEST(HmacSha1, Rfc2202Vectors) {
  EXPECT_EQ(hex(hmac_sha1(std::string(20, '\x0b'), "Hi There")), "b617318655057264e28bc0b6fb378c8ef146be00");
  EXPECT_EQ(hex(hmac_sha1("Jefe", "what do ya want for nothing?")), "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");
  EXPECT_EQ(hex(hmac_sha1(std::string(20, '\xaa'), std::string(50, '\xdd'))),
            "125d7342b9ac11cd91a39af48aa17b4f63f175d3");
  std::string key4;
  for (int i = 1; i <= 25; ++i) key4.push_back(static_cast<char>(i));
  EXPECT_EQ(hex(hmac_sha1(key4, std::string(50, '\xcd'))), "4c9007f4026250c6bc8414f9bf50c86c2d7235da");
  EXPECT_EQ(hex(hmac_sha1(std::string(20, '\x0c'), "Test With Truncation")),
            "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04");
  // A key of 80 bytes is longer than the 64-byte block, so HMAC must replace it by its own SHA-1
  // digest first.
  EXPECT_EQ(hex(hmac_sha1(std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First")),
            "aa4ae5e15272d00e95705637ce8a3b55ed402112");
  EXPECT_EQ(hex(hmac_sha1(std::string(80, '\xaa'),
                          "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data")),
            "e8e99d0f45237d786d6bbaa7965c7808bbff1a91");
}

TEST(TurnCredential, CoturnSharedSecretForm) {
  const std::string peer(64, 'a');
  const std::string peer_ab = [] {
    std::string s;
    for (int i = 0; i < 32; ++i) s += "ab";
    return s;
  }();
  // The third argument is the expiry itself, not a lifetime; it goes into the user name unchanged.
  const auto c = make_turn_credential("north", peer_ab, 1700000000);
  EXPECT_EQ(c.username, "1700000000:" + peer_ab);
  // base64(HMAC-SHA1("north", username)), computed independently.
  EXPECT_EQ(c.credential, "VkothWf6X54oXJbjQKcxBLdizan=");
  EXPECT_NE(make_turn_credential("north", peer, 1700000000).credential, c.credential);
}

TEST(Base64, StandardAlphabetWithPadding) {
  // The first three bytes split into the 6-bit values 62, 63, 62, 63, which the URL-safe alphabet
  // would write as - and _ instead of + and /.
  const std::uint8_t data[] = {0xfb, 0xff, 0xbf, 'a'};
  EXPECT_EQ(base64_encode(data, 0), "");
  EXPECT_EQ(base64_encode(data, 1), "+w==");
  EXPECT_EQ(base64_encode(data, 3), "+/+/");
  EXPECT_EQ(base64_encode(data, 4), "+/+/YQ==");
}

TEST(IceServers, StunOnlyHasNoCredentials) {
  IceConfig config;
  config.stun_urls = {"stun:a.example:3478"};
  const auto servers = ice_servers_json(config, std::string(64, 'c'), 100);
  ASSERT_EQ(servers.size(), 1u);
  // Comparing the whole dump shows that no username or credential key is present, and that a
  // single URL is a string, not an array.
  EXPECT_EQ(servers[0].dump(), R"({"urls":"stun:a.example:3478"})");
}

TEST(IceServers, TurnEntryCarriesExpiryFromTtl) {
  IceConfig config;
  config.turn_urls = {"turn:t.example:3478"};
  config.turn_secret = "k";
  config.turn_ttl = std::chrono::seconds(600);
  const std::string peer(64, 'd');
  const auto servers = ice_servers_json(config, peer, 1000);
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_EQ(servers[0]["urls"], "turn:t.example:3478");
  // The expiry is the time passed in plus the lifetime: 1000 + 600 = 1600.
  EXPECT_EQ(servers[0]["username"], "1600:" + peer);
  EXPECT_EQ(servers[0]["credential"], make_turn_credential("k", peer, 1600).credential);
}

// Clients must get [] rather than null when nothing is configured.
TEST(IceServers, EmptyConfigurationGivesEmptyArray) {
  const auto servers = ice_servers_json(IceConfig{}, std::string(64, 'e'), 0);
  EXPECT_TRUE(servers.is_array());
  EXPECT_TRUE(servers.empty());
}

}  // namespace
}  // namespace quorvane::discovery
