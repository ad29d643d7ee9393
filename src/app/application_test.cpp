// Start-up: one instance per data directory, and writes that wait for another
// connection's lock instead of failing at once.
#include "app/application.hpp"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "app/testing.hpp"

namespace quorvane {
namespace {

class Startup : public testing::AppFixture {};

TEST_F(Startup, ASecondInstanceOnTheSameDataDirectoryStopsAtStart) {
  {
    Application second;
    Status started = second.setup();
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error(), "another instance is already using the data directory " + data_dir().string());
    EXPECT_EQ(setup_failure_text(started.error()),
              "Failed to setup app: error encountered during setup hook: another instance is already using the data "
              "directory " + data_dir().string());
  }
  // The refused instance took nothing from the running one.
  ok("db_set_app_setting", R"({"key":"k","value":"v"})");
  EXPECT_EQ(ok("db_get_app_setting", R"({"key":"k"})"), json("v"));
}

TEST(DataDirectoryLock, IsReleasedWhenTheApplicationEnds) {
  testing::TempDir dir;
  testing::ScopedDataDir env(dir.path());
  ::testing::internal::CaptureStdout();
  {
    Application first;
    ASSERT_TRUE(first.setup().ok());
  }
  Application next;
  Status started = next.setup();
  ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(started.ok()) << started.error();
}

// The database closes when the application ends, also after a fault poisoned its lock
// (the exit step could not finalize the extension): the write-ahead log is then folded
// into the file and removed, which happens only once the last connection has closed.
TEST(DatabaseClose, HappensEvenWhenTheLockWasPoisoned) {
  testing::TempDir dir;
  testing::ScopedDataDir env(dir.path());
  const auto wal = dir.path() / "quorvane.db-wal";
  for (const bool poisoned : {false, true}) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    {
      Application app;
      ASSERT_TRUE(app.setup().ok());
      ASSERT_TRUE(app.registry().call("db_set_app_setting", json{{"key", "k"}, {"value", "v"}}).ok());
      ASSERT_TRUE(std::filesystem::exists(wal));
      if (poisoned) app.state().db->poison();
    }
    ::testing::internal::GetCapturedStdout();
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(std::filesystem::exists(wal)) << (poisoned ? "poisoned" : "clean");
    if (poisoned) {
      EXPECT_NE(log.find("[db] crsql_finalize error on exit: database lock failed: poisoned lock"), std::string::npos) << log;
    }
  }
}

// Another connection holding the write lock for a moment (a backup, the crash hook, a
// tool) makes a command wait, not fail with "database is locked".
TEST_F(Startup, AWriteWaitsForAnotherConnectionsLock) {
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open_v2((data_dir() / "quorvane.db").c_str(), &other, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE; INSERT INTO app_settings (key, value) VALUES ('held', '1');", nullptr,
                         nullptr, nullptr),
            SQLITE_OK);
  std::thread release([other] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
  });
  const auto answer = call("db_set_app_setting", R"({"key":"k","value":"v"})");
  release.join();
  sqlite3_close(other);
  EXPECT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(ok("db_get_app_setting", R"({"key":"held"})"), json("1"));
}

// The build tree's extension is for that tree's programs; an installed program looks only
// beside its own bin folder, even with a build folder on the same machine.
TEST(ReplicationExtensionLookup, TakesTheBuildCopyOnlyForProgramsOfThatBuild) {
  namespace fs = std::filesystem;
  const fs::path build = "/src/quorvane/build";
  const fs::path built = "/src/quorvane/build/extensions/crsqlite.so";
  struct Case {
    const char* executable_dir;
    bool skip_build_copy;
    std::vector<fs::path> expected;
  };
  const Case cases[] = {
      {"/src/quorvane/build/bin", false, {built, "/src/quorvane/build/lib/quorvane/extensions/crsqlite.so"}},
      {"/src/quorvane/build/fuzz", false, {built, "/src/quorvane/build/lib/quorvane/extensions/crsqlite.so"}},
      {"/src/quorvane/build/bin", true, {"/src/quorvane/build/lib/quorvane/extensions/crsqlite.so"}},
      {"/usr/bin", false, {"/usr/lib/quorvane/extensions/crsqlite.so"}},
      {"/opt/q/bin/", false, {"/opt/q/lib/quorvane/extensions/crsqlite.so"}},
      // A sibling whose name starts like the build folder is not inside it.
      {"/src/quorvane/build-asan/bin", false, {"/src/quorvane/build-asan/lib/quorvane/extensions/crsqlite.so"}},
      {"/src/quorvane", false, {"/src/lib/quorvane/extensions/crsqlite.so"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(replication_extension_candidates(c.executable_dir, build, c.skip_build_copy), c.expected)
        << c.executable_dir << (c.skip_build_copy ? " (build copy skipped)" : "");
  }
}

}  // namespace
}  // namespace quorvane
