// Free-form application settings and the crash-reporting switch kept among them.
#include "command/registry.hpp"
#include "db/commands.hpp"
#include "db/query.hpp"
#include "db/sealed_records.hpp"

namespace quorvane::db {
namespace {

constexpr std::string_view kCrashReportingKey = "crash_reporting_enabled";

// Writes the same row as write_app_setting, but passes the caller's step to run_write, so a
// failure already names the command that failed.
Result<std::int64_t> write_setting(sqlite3* conn, std::string_view key, std::string_view value, const std::string& step) {
  return run_write(conn, "INSERT OR REPLACE INTO app_settings (key, value) VALUES (?1, ?2)", step, key, value);
}

void register_app_settings(Registry& registry) {
  registry.add("db_get_app_setting", [](const CommandArgs& args, AppState& state) {
    return with_connection(state, [&](sqlite3* conn) -> CommandResult {
      auto value = read_app_setting(conn, args.text("key"));
      if (!value) return value.failure("get app setting failed: ");
      // An unset key answers null and a stored one its text, even when that is empty, so the two
      // stay distinguishable.
      return value.value() ? json(*value.value()) : json();
    });
  });
  registry.add("db_set_app_setting", [](const CommandArgs& args, AppState& state) {
    return with_connection(state, [&](sqlite3* conn) {
      return null_or_failure(write_setting(conn, args.text("key"), args.text("value"), "set app setting failed: "));
    });
  });
  registry.add("db_get_crash_reporting_enabled", [](const CommandArgs&, AppState& state) {
    return with_connection(state, [&](sqlite3* conn) -> CommandResult {
      // Off unless explicitly switched on; an unreadable setting counts as off.
      auto value = read_app_setting(conn, kCrashReportingKey);
      // ok() is tested first because a failed read has no value to compare. An absent key is an
      // empty optional, which does not equal "true"; nor does any other spelling, such as "1" or
      // "TRUE".
      return json(value.ok() && value.value() == "true");
    });
  });
  registry.add("db_set_crash_reporting_enabled", [](const CommandArgs& args, AppState& state) {
    return with_connection(state, [&](sqlite3* conn) {
      // These words must match what the getter compares with. Switching off stores "false" and
      // keeps the row.
      return null_or_failure(write_setting(conn, kCrashReportingKey, args.boolean("enabled") ? "true" : "false",
                                           "set crash reporting enabled failed: "));
    });
  });
}

}  // namespace

// The one name here visible outside, as the rest sits in the unnamed namespace.
void register_setting_commands(Registry& registry) { register_app_settings(registry); }

}  // namespace quorvane::db
