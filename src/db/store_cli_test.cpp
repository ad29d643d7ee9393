// The store and file commands end to end through the real quorvane-call runner, in a
// fresh data directory and a home of its own.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/testing.hpp"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using quorvane::testing::TempDir;
using json = nlohmann::ordered_json;

fs::path runner() {
  const char* bin_dir = std::getenv("QUORVANE_BIN_DIR");
  // The environment variable wins; otherwise the path is built in from the build directory.
  return fs::path(bin_dir != nullptr ? bin_dir : QUORVANE_BUILD_DIR "/bin") / "quorvane-call";
}

// Feeds one call per line to a fresh quorvane-call and answers its output lines.
std::vector<json> run_calls(const fs::path& work, const std::vector<json>& calls) {
  {
    // The inner scope closes the stream, so the calls are all on disk before the runner reads
    // them.
    std::ofstream input(work / "calls.jsonl");
    for (const json& call : calls) input << call.dump() << "\n";
  }
  const fs::path home = work / "home";
  // HOME is redirected and XDG_CONFIG_HOME removed so that lookups of user folders stay inside the
  // work directory. Errors go to their own file to keep the answers pure JSON lines. Paths stand
  // in single quotes, so none may contain one.
  const std::string command = "cd '" + work.string() + "' && env -u XDG_CONFIG_HOME HOME='" + home.string() +
                              "' QUORVANE_DATA_DIR='" + (work / "data").string() + "' '" + runner().string() +
                              "' < calls.jsonl > answers.jsonl 2> errors.txt";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  std::vector<json> answers;
  std::ifstream output(work / "answers.jsonl");
  // A line that is not JSON makes parse throw, which fails the test.
  for (std::string line; std::getline(output, line);) answers.push_back(json::parse(line));
  return answers;
}

json call(const std::string& name, json args = json::object()) { return {{"cmd", name}, {"args", std::move(args)}}; }

// One process handles the calls in order, so later ones see what earlier ones stored, and
// answers[i] belongs to the i-th call counted from 0.
TEST(StoreCli, CommandsRunEndToEndInAFreshDataDirectory) {
  ASSERT_TRUE(fs::exists(runner())) << "quorvane-call not built at " << runner();
  TempDir work;
  // The folder must exist beforehand: save_file writes into it, and get_downloads_dir is expected
  // to answer with it.
  fs::create_directories(work.path() / "home" / "Desktop");
  const std::string desktop = (work.path() / "home" / "Desktop").string();
  const json message = {{"id", "01HX"}, {"senderPeerId", "a"}, {"senderName", "Ann"}, {"recipientPeerId", "b"},
                        {"body", "see you at the lighthouse"}, {"timestamp", 5}};

  std::vector<json> answers = run_calls(
      work.path(),
      {call("db_add_message", {{"message", message}}),
       call("db_mark_delivered", {{"id", "01HX"}, {"status", 2}}),
       call("db_index_message",
            {{"message", {{"messageId", "01HX"}, {"plaintextBody", "see you at the lighthouse"}, {"senderName", "Ann"},
                          {"timestamp", 5}}}}),
       call("db_search_messages", {{"query", "lighthouse"}, {"limit", 20}}),
       call("db_add_contact", {{"peerId", "b"}, {"displayName", "Bo"}}),
       call("db_set_app_setting", {{"key", "k"}, {"value", "v"}}),
       call("db_get_app_setting", {{"key", "k"}}),
       call("get_downloads_dir"),
       call("save_file", {{"path", desktop + "/hello.txt"}, {"data", {104, 105}}}),
       call("read_file_chunk", {{"path", desktop + "/hello.txt"}, {"offset", 0}, {"length", 65536}}),
       call("db_delete_single_message", {{"id", "01HX"}}),
       call("db_search_messages", {{"query", "lighthouse"}}),
       call("db_get_deleted_message_ids")});

  // A fatal check, since the lines below index up to answers[12].
  ASSERT_EQ(answers.size(), 13u);
  EXPECT_EQ(answers[0].dump(), R"({"ok":true})");
  EXPECT_EQ(answers[1].dump(), R"({"ok":null})");
  EXPECT_EQ(answers[3].dump(),
            R"({"ok":[{"messageId":"01HX","snippet":"see you at the <mark>lighthouse</mark>","senderName":"Ann","timestamp":5}]})");
  // No call here unlocks an identity, so adding a contact is refused. The refusal is an answer
  // like the others, and the calls after it still run.
  EXPECT_EQ(answers[4].dump(), R"({"err":"Identity not unlocked"})");
  EXPECT_EQ(answers[6].dump(), R"({"ok":"v"})");
  EXPECT_EQ(answers[7], json({{"ok", desktop}}));
  EXPECT_EQ(answers[8].dump(), R"({"ok":null})");
  // The saved bytes 104 and 105 are "hi", which is "aGk=" in base64. Asking for 65536 bytes of a
  // two-byte file gives just those two.
  EXPECT_EQ(answers[9].dump(), R"({"ok":"aGk="})");
  // Deleting the message also took its text out of the search index, while the next answer shows
  // that its id is remembered as deleted.
  EXPECT_EQ(answers[11].dump(), R"({"ok":[]})");
  EXPECT_EQ(answers[12].dump(), R"({"ok":["01HX"]})");
  EXPECT_TRUE(fs::exists(work.path() / "data" / "quorvane.db"));
}

}  // namespace
}  // namespace quorvane
