// Test support: a fresh data directory and a started Application, driven through the
// registry from JSON text exactly as the front end drives it.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "app/application.hpp"

namespace quorvane::testing {

// A unique temporary directory, removed with everything inside it.
class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() / ("quorvane-test-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Points QUORVANE_DATA_DIR at a directory for its lifetime.
class ScopedDataDir {
 public:
  explicit ScopedDataDir(const std::filesystem::path& dir) {
    if (const char* old = std::getenv("QUORVANE_DATA_DIR")) previous_ = old;
    ::setenv("QUORVANE_DATA_DIR", dir.c_str(), 1);
  }
  ~ScopedDataDir() {
    if (previous_) {
      ::setenv("QUORVANE_DATA_DIR", previous_->c_str(), 1);
    } else {
      ::unsetenv("QUORVANE_DATA_DIR");
    }
  }

 private:
  std::optional<std::string> previous_;
};

// An application started in its own data directory.
class AppFixture : public ::testing::Test {
 protected:
  AppFixture() : data_dir_env_(dir_.path()) {}
  void SetUp() override {
    Status started = app_.setup();
    ASSERT_TRUE(started.ok()) << started.error();
  }

  // Calls a command with arguments written as JSON text; answers the outcome.
  CommandResult call(const std::string& name, const std::string& args_json = "{}") {
    return app_.registry().call(name, json::parse(args_json));
  }
  json ok(const std::string& name, const std::string& args_json = "{}") {
    auto result = call(name, args_json);
    EXPECT_TRUE(result.ok()) << name << ": " << result.error();
    return result.ok() ? result.value() : json();
  }
  std::string err(const std::string& name, const std::string& args_json = "{}") {
    auto result = call(name, args_json);
    EXPECT_FALSE(result.ok()) << name << " unexpectedly answered " << (result.ok() ? result.value().dump() : "");
    return result.ok() ? std::string() : result.error();
  }
  // The connection itself, for checks the commands cannot make; tests are single-threaded.
  sqlite3* raw_db() {
    auto db = app_.state().db->lock();
    return (*db)->connection();
  }
  const std::filesystem::path& data_dir() const { return dir_.path(); }

  TempDir dir_;
  ScopedDataDir data_dir_env_;
  Application app_;
};

}  // namespace quorvane::testing
