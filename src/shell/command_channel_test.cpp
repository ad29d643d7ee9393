// The web channel's entry to the commands, called as the page calls it.
#include <gtest/gtest.h>

#include <string>

#include "app/testing.hpp"
#include "command_channel.hpp"

namespace quorvane::shell {
namespace {

class CommandChannelTest : public quorvane::testing::AppFixture {
 protected:
  QString invoke(const std::string& name, const std::string& args) {
    // Each call gets a new channel, while app_ keeps its registry, so a setting stored through one
    // channel can be read through the next.
    CommandChannel channel([this](std::string_view command, std::string_view args_json) {
      return app_.registry().call_text(command, args_json);
    });
    return channel.invoke(QString::fromStdString(name), QString::fromStdString(args));
  }
};

TEST_F(CommandChannelTest, DeepNestingIsRefusedAndOrdinaryArgumentsPass) {
  // The brackets balance, 100,000 each way, so the depth is what gets this refused.
  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  EXPECT_EQ(invoke("db_set_app_setting", R"({"key":"k","value":)" + deep + "}").toStdString(),
            R"({"err":"JSON nested deeper than 64 levels"})");
  // These brackets sit inside a JSON string, one of them after an escaped quote, so they must not
  // count as nesting.
  EXPECT_EQ(invoke("db_set_app_setting", R"({"key":"k","value":"[[{{\"]"})").toStdString(), R"({"ok":null})");
  EXPECT_EQ(invoke("db_get_app_setting", R"({"key":"k"})").toStdString(), R"({"ok":"[[{{\"]"})");
}

}  // namespace
}  // namespace quorvane::shell
