// Start-up, managed state and shutdown of the native core, shared by every front door
// (the desktop shell, the browser bridge and the command-line runner).
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "base/data_dir.hpp"
#include "command/registry.hpp"
#include "command/state.hpp"
#include "db/database.hpp"
#include "identity/identity.hpp"

namespace quorvane {

// Where the replication extension may be, in order: extensions/crsqlite.so of the build
// tree, only for a program inside that tree (and unless skip_build_copy), then
// lib/quorvane/extensions/crsqlite.so beside the program's bin folder, as installed.
std::vector<std::filesystem::path> replication_extension_candidates(const std::filesystem::path& executable_dir,
                                                                    const std::filesystem::path& build_dir,
                                                                    bool skip_build_copy);
// The first of those candidates that exists for this process; none when none does.
std::optional<std::filesystem::path> find_replication_extension();

class Application {
 public:
  Application();
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // Creates the data directory, takes its lock (one instance per data directory), opens
  // and migrates the database, registers DbState and installs the crash hook. Fails with
  // the step's error text.
  Status setup();
  // Finalizes the replication extension under the database lock; runs once.
  void exit();

  Registry& registry() { return registry_; }
  AppState& state() { return state_; }

 private:
  AppState state_;
  Registry registry_;
  bool exited_ = false;
  int data_dir_lock_ = -1;  // held for the life of the application
};

// The text with which start-up stops when setup fails.
std::string setup_failure_text(const std::string& step_error);

}  // namespace quorvane
