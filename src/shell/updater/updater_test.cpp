// The updater's checks: version order, manifest reading, minisign verification against
// signatures made by the real minisign tool, and the atomic install.
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include <cstdlib>

#include "updater/minisign_fixture.hpp"
#include "updater/installer.hpp"
#include "updater/manifest.hpp"
#include "updater/minisign.hpp"

namespace {

using namespace quorvane::updater;
using quorvane::testing::MinisignKeys;
using quorvane::testing::read_text;
using quorvane::testing::write_text;

TEST(UpdaterVersions, OrderAsReleasesDo) {
  struct Case {
    const char *a, *b;
    int order;
  } cases[] = {
      {"0.4.5", "0.4.4", 1},  {"0.4.4", "0.4.4", 0},     {"0.4.3", "0.4.4", -1},      {"0.4.10", "0.4.9", 1},
      {"1.0", "0.9.9", 1},    {"0.4.4.1", "0.4.4", 1},   {"0.4.4", "0.4.4.0", 0},     {"v0.5.0", "0.4.4", 1},
      {"0.5.0-rc1", "0.5.0", -1}, {"0.5.0-rc1", "0.4.4", 1}, {"0.5.0-rc2", "0.5.0-rc1", 1}, {"0.4.4+build7", "0.4.4", 0},
  };
  // The comparison is against the exact optional value, so compare_versions must return -1, 0 or
  // 1, not just a number of the right sign.
  for (const Case& c : cases) {
    EXPECT_EQ(compare_versions(c.a, c.b), std::optional<int>(c.order)) << c.a << " vs " << c.b;
  }
  for (const char* bad : {"", "x", "0..1", "0.4.", "0.4.4-", "-1.0", "0.4 .4"}) {
    EXPECT_EQ(compare_versions(bad, "0.4.4"), std::nullopt) << bad;
  }
}

TEST(UpdaterManifest, OffersOnlyNewerVersionsAndRefusesBrokenManifests) {
  const std::string newer =
      R"({"version":"0.4.5","notes":"n","pub_date":"2025-01-01T00:00:00Z","url":"pkg","signature":"s"})";
  // The manifest is the only argument, so the version to beat comes from elsewhere. The
  // expectations here and below hold while that version is at least 0.4.4 and lower than 0.4.5.
  auto offer = offered_update(newer);
  ASSERT_TRUE(offer.ok()) << offer.error();
  ASSERT_TRUE(offer->has_value());
  EXPECT_EQ((*offer)->version, "0.4.5");
  EXPECT_EQ((*offer)->notes, "n");
  EXPECT_EQ((*offer)->pub_date, "2025-01-01T00:00:00Z");

  // Nothing newer is a success holding an empty optional, kept apart from the error a broken
  // manifest gives. The second case also shows that a null "notes" is tolerated.
  for (const char* same_or_older : {R"({"version":"0.4.4","url":"u","signature":"s"})",
                                    R"({"version":"0.3.9","url":"u","signature":"s","notes":null})"}) {
    auto none = offered_update(same_or_older);
    ASSERT_TRUE(none.ok()) << none.error();
    EXPECT_FALSE(none->has_value()) << same_or_older;
  }

  struct Bad {
    const char* manifest;
    const char* error;
  } bad[] = {
      {"[]", "invalid update manifest: not a JSON object"},
      {"{", "invalid update manifest: not a JSON object"},
      {R"({"url":"u","signature":"s"})", "invalid update manifest: missing version"},
      {R"({"version":"0.5.0","signature":"s"})", "invalid update manifest: missing url"},
      {R"({"version":"0.5.0","url":"u"})", "invalid update manifest: missing signature"},
      {R"({"version":5,"url":"u","signature":"s"})", "invalid update manifest: version is not text"},
      {R"({"version":"five","url":"u","signature":"s"})", "invalid update manifest: bad version five"},
  };
  // Messages are matched in full here, so rewording one in the manifest reader means changing this
  // table too.
  for (const Bad& b : bad) {
    auto result = offered_update(b.manifest);
    ASSERT_FALSE(result.ok()) << b.manifest;
    EXPECT_EQ(result.error(), b.error);
  }
}

// GoogleTest builds a new fixture object for each test, so each one gets its own key pair and
// temporary directory. Key generation happens in the constructor of keys_, before SetUp, which
// then checks whether it worked.
class Minisign : public ::testing::Test {
 protected:
  void SetUp() override {
    // sodium_init returns 1 when the library is already initialised, hence the test for not
    // negative. It comes before keys_.setting(), which calls libsodium to encode the key text.
    ASSERT_GE(sodium_init(), 0);
    if (!keys_.ok()) {
      // Set-up installs minisign: on CI its absence is a broken machine, not a skip.
      if (std::getenv("CI") != nullptr) FAIL() << "minisign is not installed";
      GTEST_SKIP() << "minisign is not installed";
    }
    auto key = public_key_from_setting(keys_.setting());
    ASSERT_TRUE(key.ok()) << key.error();
    key_ = *key;
  }
  MinisignKeys keys_;
  MinisignPublicKey key_;
};

TEST_F(Minisign, AcceptsPrehashedAndLegacySignaturesFromTheTool) {
  const std::string package = "new executable bytes\n" + std::string(100000, 'x');
  // verify_minisign is not told which kind of signature it gets; it has to find that out from the
  // signature text.
  for (bool legacy : {false, true}) {
    const std::string sig = keys_.sign(package, legacy);
    auto verified = verify_minisign(key_, package, sig);
    ASSERT_TRUE(verified.ok()) << (legacy ? "legacy: " : "prehashed: ") << verified.error();
    EXPECT_EQ(verified->trusted_comment, "timestamp:1 file:quorvane");
  }
  // The setting's text may also be given directly, as the key file's two lines.
  auto from_file = parse_public_key(read_text(keys_.pub()));
  ASSERT_TRUE(from_file.ok());
  EXPECT_EQ(from_file->key, key_.key);
  EXPECT_EQ(from_file->key_id, key_.key_id);
}

TEST_F(Minisign, RefusesAnythingThatDoesNotVerify) {
  const std::string package = "the real release";
  const std::string sig = keys_.sign(package);
  // A second, independent key pair. Checking ok() matters because sign() ignores the tool's exit
  // status, and without a signature file the stranger cases would no longer test a foreign
  // signature.
  MinisignKeys stranger;
  ASSERT_TRUE(stranger.ok());
  const std::string stranger_sig = stranger.sign(package);

  // A stranger's key that claims our key id: only the signature check can catch it.
  MinisignPublicKey forged = public_key_from_setting(stranger.setting()).value();
  forged.key_id = key_.key_id;

  // Indexes count from 0, so in a .minisig text 2 is the trusted comment and 3 the global
  // signature.
  auto replace_line = [](const std::string& text, int index, const std::string& line) {
    std::istringstream in(text);
    std::string out, current;
    for (int i = 0; std::getline(in, current); ++i) out += (i == index ? line : current) + "\n";
    return out;
  };
  auto line_of = [](const std::string& text, int index) {
    std::istringstream in(text);
    std::string line;
    for (int i = 0; i <= index; ++i) std::getline(in, line);
    return line;
  };
  struct Case {
    const char* what;
    MinisignPublicKey key;
    // The expected prefix shows which check refused the input, not merely that one did. For "three
    // lines", the search starts at size - 2 to step over the final newline: in "a\nb\nc\nd\n" (8
    // characters) it starts at 6, finds the newline at 5 and keeps "a\nb\nc".
    std::string data, signature, error_start;
  } cases[] = {
      {"tampered package", key_, package + "!", sig, "signature verification failed: the file"},
      {"truncated package", key_, package.substr(1), sig, "signature verification failed: the file"},
      {"tampered trusted comment", key_, package, replace_line(sig, 2, "trusted comment: timestamp:2 file:quorvane"),
       "signature verification failed: the trusted comment"},
      {"another key's signature", key_, package, stranger_sig, "signature verification failed: signed with a different key"},
      {"forged key id", forged, package, sig, "signature verification failed: the file"},
      {"global signature swapped", key_, package, replace_line(sig, 3, line_of(stranger_sig, 3)),
       "signature verification failed: the trusted comment"},
      {"three lines", key_, package, sig.substr(0, sig.rfind('\n', sig.size() - 2)), "invalid signature"},
      {"garbage", key_, package, "not a signature", "invalid signature"},
      {"empty", key_, package, "", "invalid signature"},
  };
  for (const Case& c : cases) {
    auto result = verify_minisign(c.key, c.data, c.signature);
    ASSERT_FALSE(result.ok()) << c.what;
    EXPECT_TRUE(result.error().starts_with(c.error_start)) << c.what << ": " << result.error();
  }
}

// Uses no fixture, so these cases run even where the minisign tool is absent.
TEST(MinisignKeySetting, RefusesMalformedKeys) {
  for (const char* bad : {"", "!!!", "dW50cnVzdGVkIGNvbW1lbnQ6IHgKUldR" /* cut short */,
                          "YWJj" /* "abc" */}) {
    EXPECT_FALSE(public_key_from_setting(bad).ok()) << bad;
  }
  // An "ED" (not "Ed") public key is not a minisign key.
  EXPECT_FALSE(parse_public_key("RUQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA").ok());
}

TEST(UpdaterInstall, ReplacesTheExecutableInOneStep) {
  // Its ok() is not needed: the directory is created before the tool is run.
  MinisignKeys scratch;  // only for its temporary directory
  const auto exe = scratch.dir() / "quorvane";
  // The old text, and the mode 0700 set next, both differ from what is expected after the install,
  // so neither check can pass on leftovers.
  write_text(exe, "old");
  ::chmod(exe.c_str(), 0700);
  ASSERT_TRUE(install_executable(exe, "new program").ok());
  EXPECT_EQ(read_text(exe), "new program");
  struct stat st{};
  ASSERT_EQ(::stat(exe.c_str(), &st), 0);
  // The mask drops the file-type bits that st_mode also carries: 0100755 becomes 0755.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_FALSE(std::filesystem::exists(exe.string() + ".update"));

  // An empty program is refused, and the read that follows shows the installed one is left
  // untouched.
  EXPECT_FALSE(install_executable(exe, "").ok());
  EXPECT_EQ(read_text(exe), "new program");
  // The staging file sits beside the target, so a missing parent directory already fails at that
  // first step.
  auto missing = install_executable(scratch.dir() / "no-such-dir" / "quorvane", "x");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().starts_with("install failed: cannot create staging file")) << missing.error();
}

}  // namespace
