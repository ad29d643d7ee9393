#include "app/application.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "app/command_table.hpp"
#include "app/commands.hpp"
#include "base/config.hpp"
#include "base/data_dir.hpp"
#include "base/log.hpp"
#include "crash/crash_hook.hpp"
#include "crash/pending_reports.hpp"

namespace quorvane {
namespace fs = std::filesystem;

namespace {

fs::path executable_dir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path(".") : exe.parent_path();
}

// Creates dir and its missing parents. The directory itself holds the identity
// files and the database, so when we create it, only its owner may enter it.
Status create_data_dir(const fs::path& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return Status::success();
  fs::create_directories(dir, ec);
  if (ec) return fail("failed to create data dir: " + ec.message());
  if (::chmod(dir.c_str(), 0700) != 0) return fail("failed to create data dir: " + std::error_code(errno, std::generic_category()).message());
  return Status::success();
}

// An exclusive lock on a file in the data directory, held while the application runs,
// so that a second instance stops at start instead of failing its writes later.
Result<int> lock_data_dir(const fs::path& dir) {
  const fs::path lock_file = dir / config::kLockFileName;
  const int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fail("failed to open lock file: " + std::error_code(errno, std::generic_category()).message());
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK) return fail("another instance is already using the data directory " + dir.string());
    return fail("failed to lock data dir: " + std::error_code(error, std::generic_category()).message());
  }
  return fd;
}

}  // namespace

std::vector<fs::path> replication_extension_candidates(const fs::path& executable_dir, const fs::path& build_dir,
                                                      bool skip_build_copy) {
  std::vector<fs::path> candidates;
  // The build tree's copy serves the programs of that build tree only: an installed
  // program never loads whatever a build folder on the same machine holds.
  const fs::path exe = executable_dir.lexically_normal();
  const fs::path build = build_dir.lexically_normal();
  const bool inside_build =
      !build.empty() && std::mismatch(build.begin(), build.end(), exe.begin(), exe.end()).first == build.end();
  if (inside_build && !skip_build_copy) candidates.push_back(build / "extensions" / "crsqlite.so");
  // Installed beside the program: <prefix>/bin/quorvane and <prefix>/lib/quorvane/extensions.
  candidates.push_back((executable_dir / ".." / "lib" / "quorvane" / "extensions" / "crsqlite.so").lexically_normal());
  return candidates;
}

std::optional<fs::path> find_replication_extension() {
  // A test may ask to look only where an installed application looks.
  const bool skip_build_copy = std::getenv("QUORVANE_SKIP_BUILD_EXTENSION") != nullptr;
  for (const auto& candidate : replication_extension_candidates(executable_dir(), QUORVANE_BUILD_DIR, skip_build_copy)) {
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

std::string setup_failure_text(const std::string& step_error) {
  return "Failed to setup app: error encountered during setup hook: " + step_error;
}

Application::Application() : registry_(state_, command_table()) {
  state_.identity = std::make_unique<IdentityState>();
  register_all_commands(registry_);
}

Application::~Application() {
  exit();
  state_.db.reset();
  if (data_dir_lock_ >= 0) ::close(data_dir_lock_);  // releases the lock
}

Status Application::setup() {
  const fs::path dir = data_dir();
  if (Status s = create_data_dir(dir); !s) return s;
  auto locked = lock_data_dir(dir);
  if (!locked) return locked.failure();
  data_dir_lock_ = locked.value();
  const fs::path db_path = dir / config::kDatabaseFileName;
  const auto extension = find_replication_extension();
  auto db = db::Database::open(db_path, extension);
  if (!db) return db.failure();
  log_out(extension ? "[db] cr-sqlite extension loaded, CRR enabled"
                    : "[db] cr-sqlite extension not found, running without CRDT sync");
  // Faults of an earlier run that could only be written down as files.
  for (const std::string& problem : crash::store_pending_reports(db->connection(), dir).problems) {
    log_err("[crash] " + problem);
  }
  state_.db = std::make_unique<DbState>(std::move(db.value()));
  crash::install(dir, db_path);
  return Status::success();
}

void Application::exit() {
  if (exited_ || !state_.db) return;
  exited_ = true;
  auto db = state_.db->lock();
  if (!db) {
    log_err("[db] crsql_finalize error on exit: database lock failed: " + db.error());
    return;
  }
  if (Status s = (*db)->finalize_crr(); !s) log_err("[db] crsql_finalize error on exit: " + s.error());
}

}  // namespace quorvane
