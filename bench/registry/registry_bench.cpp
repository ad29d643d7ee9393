// The command registry's own cost per call: JSON text in, argument reading, handler,
// JSON text out, against calling the same handler directly with ready-made arguments.
#include <benchmark/benchmark.h>

#include <iostream>

#include "command/registry.hpp"
#include "app/command_table.hpp"
#include "app/commands.hpp"
#include "db/database.hpp"
#include "identity/identity.hpp"

namespace {

using namespace quorvane;

// A handler with a typical argument list and a small record as its answer.
CommandResult search_like_handler(const CommandArgs& args, AppState&) {
  json row = json::object();
  row["query"] = args.text("query");
  row["limit"] = args.optional_integer("limit").value_or(50);
  return json::array({row});
}

struct Fixture {
  AppState state;
  Registry registry{state, command_table()};
  Fixture() {
    auto db = db::Database::open(":memory:", std::nullopt);
    state.db = std::make_unique<DbState>(std::move(db.value()));
    registry.add("db_search_messages", search_like_handler);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_DirectHandlerCall(benchmark::State& st) {
  auto& f = fixture();
  CommandArgs args;
  args.set("query", std::string("hello world"));
  args.set("limit", std::int64_t{20});
  for (auto _ : st) {
    auto result = search_like_handler(args, f.state);
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_DirectHandlerCall);

void BM_RegistryCallText(benchmark::State& st) {
  auto& f = fixture();
  for (auto _ : st) {
    auto answer = f.registry.call_text("db_search_messages", R"({"query":"hello world","limit":20})");
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(BM_RegistryCallText);

// A real command end to end: the schema version read under the database lock.
void BM_RegistryMigrationVersion(benchmark::State& st) {
  static Fixture f;
  static bool registered = [] {
    register_all_commands(f.registry);
    return true;
  }();
  benchmark::DoNotOptimize(registered);
  for (auto _ : st) {
    auto answer = f.registry.call_text("db_get_migration_version", "{}");
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(BM_RegistryMigrationVersion);

void BM_RawMigrationVersion(benchmark::State& st) {
  auto& f = fixture();
  auto db = f.state.db->lock();
  for (auto _ : st) {
    auto version = db::get_version((*db)->connection());
    benchmark::DoNotOptimize(version);
  }
}
BENCHMARK(BM_RawMigrationVersion);

}  // namespace

BENCHMARK_MAIN();
