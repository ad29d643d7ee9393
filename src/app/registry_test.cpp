// The registry read from JSON text: argument rules, unknown commands, and what a
// fault inside a handler leaves behind.
#include "command/registry.hpp"

#include <csignal>

#include <gtest/gtest.h>

#include "app/command_table.hpp"
#include "app/testing.hpp"
#include "crash/crash_hook.hpp"
#include "crash/pending_reports.hpp"
#include "db/migrations.hpp"
#include "db/records.hpp"
#include "db/sqlite.hpp"

namespace quorvane {
namespace {

// Handlers that answer with the arguments they were given, so a test sees exactly
// what the registry read.
class ArgumentReading : public ::testing::Test {
 protected:
  void SetUp() override {
    // Database commands need the database state registered, even when they do not use it.
    ::testing::internal::CaptureStdout();
    auto db = db::Database::open(":memory:", std::nullopt);
    ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(db.ok()) << db.error();
    state_.db = std::make_unique<DbState>(std::move(db.value()));
    state_.identity = std::make_unique<IdentityState>();
    echo("db_search_messages", [](const CommandArgs& a) {
      return json{{"query", a.text("query")}, {"limit", a.optional_integer("limit") ? json(*a.optional_integer("limit")) : json()}};
    });
    echo("unlock_identity", [](const CommandArgs& a) {
      return json{{"password", a.text("password")}, {"username", a.optional_text("username") ? json(*a.optional_text("username")) : json()}};
    });
    echo("db_prune_deleted_ids", [](const CommandArgs& a) { return json(a.integer("maxKeep")); });
    echo("read_file_chunk", [](const CommandArgs& a) { return json{a.unsigned_integer("offset"), a.unsigned_integer("length")}; });
    echo("db_mark_delivered", [](const CommandArgs& a) { return json(a.optional_int32("status").value_or(-99)); });
    echo("save_file", [](const CommandArgs& a) { return json(a.bytes("data")); });
    echo("db_add_message", [](const CommandArgs& a) {
      const auto& m = a.record<db::ChatMessagePayload>("message");
      return json{m.id, m.encrypted, m.message_type, m.expires_at};
    });
  }
  void echo(const char* name, json (*answer)(const CommandArgs&)) {
    registry_.add(name, [answer](const CommandArgs& a, AppState&) -> CommandResult { return answer(a); });
  }
  std::string run(const std::string& name, const std::string& args) {
    return registry_.call_text(name, args);
  }

  AppState state_;
  Registry registry_{state_, command_table()};
};

TEST_F(ArgumentReading, ReadsEachTypeAndRefusesMismatchesBeforeTheHandlerRuns) {
  struct Case {
    std::string command, args, answer;
  };
  const Case cases[] = {
      {"db_search_messages", R"({"query":"hi","limit":5})", R"({"ok":{"query":"hi","limit":5}})"},
      {"db_search_messages", R"({"query":"hi","limit":"5"})",
       R"({"err":"invalid args `limit` for command `db_search_messages`: invalid type: string \"5\", expected i64"})"},
      {"db_search_messages", R"({"limit":1.5})",
       R"({"err":"invalid args `query` for command `db_search_messages`: command db_search_messages missing required key query"})"},
      {"db_search_messages", R"({"query":"hi","limit":2.5})",
       R"({"err":"invalid args `limit` for command `db_search_messages`: invalid type: floating point `2.5`, expected i64"})"},
      {"db_search_messages", R"({"query":null})",
       R"({"err":"invalid args `query` for command `db_search_messages`: invalid type: null, expected a string"})"},
      // Optional keys: absent and null both mean none; unknown keys are ignored.
      {"unlock_identity", R"({"password":"pw"})", R"({"ok":{"password":"pw","username":null}})"},
      {"unlock_identity", R"({"password":"pw","username":null,"extra":[1,2]})", R"({"ok":{"password":"pw","username":null}})"},
      {"unlock_identity", R"({"password":"pw","username":"ann"})", R"({"ok":{"password":"pw","username":"ann"}})"},
      // Signed integers may be negative; unsigned ones may not.
      {"db_prune_deleted_ids", R"({"maxKeep":-1})", R"({"ok":-1})"},
      {"read_file_chunk", R"({"path":"a","offset":-1,"length":4})",
       R"({"err":"invalid args `offset` for command `read_file_chunk`: invalid value: integer `-1`, expected u64"})"},
      {"read_file_chunk", R"({"path":"a","offset":18446744073709551615,"length":4})", R"({"ok":[18446744073709551615,4]})"},
      {"db_mark_delivered", R"({"id":"m"})", R"({"ok":-99})"},
      {"db_mark_delivered", R"({"id":"m","status":3000000000})",
       R"({"err":"invalid args `status` for command `db_mark_delivered`: invalid value: integer `3000000000`, expected i32"})"},
      {"save_file", R"({"path":"p","data":[0,255]})", R"({"ok":[0,255]})"},
      {"save_file", R"({"path":"p","data":[1,256]})",
       R"({"err":"invalid args `data` for command `save_file`: invalid value: integer `256`, expected u8"})"},
      {"save_file", R"({"path":"p","data":"AAEC"})",
       R"({"err":"invalid args `data` for command `save_file`: invalid type: string \"AAEC\", expected a sequence"})"},
      // Records: required fields, defaults for the optional ones.
      {"db_add_message",
       R"({"message":{"id":"01H","senderPeerId":"a","senderName":"A","recipientPeerId":"b","body":"x","timestamp":1}})",
       R"({"ok":["01H",false,"text",0]})"},
      {"db_add_message", R"({"message":{"senderPeerId":"a"}})",
       R"({"err":"invalid args `message` for command `db_add_message`: missing field `id`"})"},
      {"db_add_message",
       R"({"message":{"id":"01H","senderPeerId":"a","senderName":"A","recipientPeerId":"b","body":"x","timestamp":"1"}})",
       R"({"err":"invalid args `message` for command `db_add_message`: invalid type: string \"1\", expected i64"})"},
      // Names match exactly.
      {"DB_SEARCH_MESSAGES", R"({"query":"hi"})", R"({"err":"Command DB_SEARCH_MESSAGES not found"})"},
      {"db_get_contacts", "{}", R"({"err":"Command db_get_contacts not found"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run(c.command, c.args), c.answer) << c.command << " " << c.args;
  }
}

TEST_F(ArgumentReading, ArgumentsThatAreNotAnObjectAreRefused) {
  EXPECT_EQ(run("db_search_messages", "[1]"),
            R"({"err":"invalid args for command `db_search_messages`: invalid type: sequence, expected a map"})");
  EXPECT_EQ(run("db_search_messages", "{oops"),
            R"({"err":"invalid args for command `db_search_messages`: arguments are not valid JSON"})");
}

// The 75 commands of the written protocol, our decrypt_batch, the twelve of file transfer and
// db_get_messages_by_ids.
TEST(CommandTable, ListsEveryCommandOnce) {
  std::set<std::string_view> names;
  for (const auto& signature : command_table()) names.insert(signature.name);
  EXPECT_EQ(names.size(), command_table().size());
  EXPECT_EQ(names.size(), 89u);
}

// A handler that throws poisons the locks it held, answers with an error instead of
// ending the process, and leaves a crash report.
class FaultInsideHandler : public testing::AppFixture {
 protected:
  std::vector<std::vector<std::string>> crash_rows() {
    // The database lock may be poisoned: read through a connection of our own.
    sqlite3* conn = nullptr;
    sqlite3_open((data_dir() / "quorvane.db").c_str(), &conn);
    auto stmt = db::Statement::prepare(conn, "SELECT id, error, stack, app_version, os, source FROM crash_reports");
    std::vector<std::vector<std::string>> rows;
    while (stmt && stmt->step().value()) {
      std::vector<std::string> row;
      for (int i = 0; i < 6; ++i) row.push_back(stmt->column_text(i));
      rows.push_back(row);
    }
    stmt = fail("");  // finalize before closing
    sqlite3_close(conn);
    return rows;
  }
};

TEST_F(FaultInsideHandler, ExceptionWhileHoldingTheDatabaseLockPoisonsIt) {
  app_.registry().add("db_clear_messages", [](const CommandArgs&, AppState& state) -> CommandResult {
    auto db = state.db->lock();
    crash::fatal_fault("store invariant broken");
  });
  EXPECT_EQ(err("db_clear_messages"), "command db_clear_messages failed: store invariant broken");
  EXPECT_EQ(err("db_get_migration_version"), "db lock failed: poisoned lock: another task failed inside");
  EXPECT_EQ(err("db_get_migration_version"), "db lock failed: poisoned lock: another task failed inside");

  auto rows = crash_rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0].rfind("crash-", 0), 0u);
  EXPECT_EQ(rows[0][1], "store invariant broken");
  EXPECT_NE(rows[0][2].find("registry_test.cpp:"), std::string::npos) << rows[0][2];
  EXPECT_EQ(rows[0][3], "0.4.4");
  EXPECT_EQ(rows[0][4], "linux");
  EXPECT_EQ(rows[0][5], "native");
}

// A real memory fault leaves a process that cannot be trusted: the fault is written down
// as a pending report (stored by the next start) and the process ends, killed by the
// signal; no answer is given.
TEST_F(FaultInsideHandler, FatalSignalIsRecordedAndEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "fast");  // the child writes into this test's data directory
  app_.registry().add("reset_identity", [](const CommandArgs&, AppState& state) -> CommandResult {
    auto identity = state.identity->lock();
    std::raise(SIGSEGV);
    return json();
  });
  EXPECT_EXIT((void)call("reset_identity"), ::testing::KilledBySignal(SIGSEGV),
              "fatal signal SIGSEGV \\(Segmentation fault\\)");
  EXPECT_TRUE(crash_rows().empty());
  std::vector<std::string> pending;
  for (const auto& entry : std::filesystem::directory_iterator(data_dir() / crash::kPendingReportsFolder)) {
    pending.push_back(entry.path().filename().string());
  }
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_TRUE(pending[0].ends_with(".report")) << pending[0];
  // This process never ran the handler: its locks and database are untouched.
  EXPECT_EQ(ok("db_get_migration_version"), json(db::kCurrentSchemaVersion));
}

}  // namespace
}  // namespace quorvane
