// The text helpers every layer shares: the one UTF-8 decoder and hexadecimal.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/hex.hpp"
#include "base/utf8.hpp"

namespace quorvane {
namespace {

std::vector<std::uint8_t> unhex(std::string_view text) {
  auto bytes = from_hex(text);
  EXPECT_TRUE(bytes.ok()) << text;
  return bytes.ok() ? *bytes : std::vector<std::uint8_t>{};
}

std::string as_text(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST(Utf8, DescribesTheFirstBadSequence) {
  struct Case {
    const char* hex;
    const char* error;  // nullptr: valid
  };
  const Case cases[] = {
      {"", nullptr},
      {"68c3a9e282acf09f9880", nullptr},  // h é € 😀
      {"6162ff", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"61c0af", "invalid utf-8 sequence of 1 bytes from index 1"},     // overlong
      {"eda080", "invalid utf-8 sequence of 1 bytes from index 0"},     // surrogate
      {"e282", "incomplete utf-8 byte sequence from index 0"},
      {"e28261", "invalid utf-8 sequence of 2 bytes from index 0"},
      {"f4908080", "invalid utf-8 sequence of 1 bytes from index 0"},   // above U+10FFFF
      {"616263f09f98", "incomplete utf-8 byte sequence from index 3"},
  };
  for (const Case& c : cases) {
    auto text = utf8_text(unhex(c.hex));
    EXPECT_EQ(is_valid_utf8(as_text(unhex(c.hex))), c.error == nullptr) << c.hex;
    if (c.error == nullptr) {
      EXPECT_TRUE(text.ok()) << c.hex << ": " << text.error();
    } else {
      ASSERT_FALSE(text.ok()) << c.hex;
      EXPECT_EQ(text.error(), c.error) << c.hex;
    }
  }
}

TEST(Hex, ErrorsAndCase) {
  EXPECT_EQ(to_hex(unhex("ABcd")), "abcd");
  EXPECT_EQ(from_hex("abc").error(), "Odd number of digits");
  EXPECT_EQ(from_hex("abx").error(), "Odd number of digits") << "the length is judged first";
  EXPECT_EQ(from_hex("abxd").error(), "Invalid character 'x' at position 2");
  // The first bad digit is named, whether it is a byte's first digit or its second.
  EXPECT_EQ(from_hex("abcx").error(), "Invalid character 'x' at position 3");
  EXPECT_EQ(from_hex("ab0gz0").error(), "Invalid character 'g' at position 3");
  EXPECT_EQ(from_hex("ab\xff" "0").error(), "Invalid character '\xff' at position 2");
  EXPECT_EQ(from_hex(std::string_view("a\0", 2)).error(), std::string("Invalid character '\0' at position 1", 35));
  EXPECT_EQ(unhex("0123456789abcdefABCDEF"),
            (std::vector<std::uint8_t>{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0xab, 0xcd, 0xef}));
  EXPECT_TRUE(unhex("").empty());
}

// Each ill-formed sequence becomes one U+FFFD, covering its longest well-formed start;
// the byte that broke it is read again.
TEST(Utf8, LossyTextReplacesEachIllFormedSequenceOnce) {
  struct Case {
    const char* hex;
    const char* text;
  };
  const Case cases[] = {
      {"68c3a9", "h\u00e9"},
      {"61ff62", "a\ufffdb"},
      {"e0808061", "\ufffd\ufffd\ufffda"},  // overlong: the lead, then each continuation
      {"e28261", "\ufffda"},                 // cut short by an ASCII byte
      {"eda080", "\ufffd\ufffd\ufffd"},      // a surrogate is never well formed
      {"f09f98", "\ufffd"},                  // cut short by the end
      {"f4908080", "\ufffd\ufffd\ufffd\ufffd"},
  };
  for (const Case& c : cases) {
    const std::string expected = nlohmann::json::parse(std::string("\"") + c.text + "\"").get<std::string>();
    EXPECT_EQ(utf8_lossy(as_text(unhex(c.hex))), expected) << c.hex;
  }
}

}  // namespace
}  // namespace quorvane
