#include "app/application.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "app/config.hpp"
#include "app/crash_hook.hpp"
#include "app/log.hpp"

namespace quorvane {
namespace fs = std::filesystem;

namespace {

bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t continuation = lead < 0x80 ? 0 : (lead & 0xe0) == 0xc0 ? 1 : (lead & 0xf0) == 0xe0 ? 2
                             : (lead & 0xf8) == 0xf0 ? 3 : 4;
    if (continuation == 4) return false;
    for (std::size_t k = 1; k <= continuation; ++k) {
      if (i + k >= text.size() || (static_cast<unsigned char>(text[i + k]) & 0xc0) != 0x80) return false;
    }
    i += continuation + 1;
  }
  return true;
}

std::optional<fs::path> per_user_data_dir() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg != nullptr && xdg[0] == '/') return fs::path(xdg) / config::kBundleIdentifier;
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] != '\0') return fs::path(home) / ".local" / "share" / config::kBundleIdentifier;
  return std::nullopt;
}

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

}  // namespace

fs::path data_dir() {
  if (const char* over = std::getenv("QUORVANE_DATA_DIR"); over != nullptr && is_valid_utf8(over)) {
    return over[0] == '\0' ? fs::path(".") : fs::path(over);
  }
  if (auto dir = per_user_data_dir()) return *dir;
  return fs::path(".");
}

std::optional<fs::path> find_replication_extension() {
  std::vector<fs::path> candidates;
  // The build tree's copy, for development; a test may ask to look only where an
  // installed application looks.
  if (std::getenv("QUORVANE_SKIP_BUILD_EXTENSION") == nullptr) {
    candidates.push_back(fs::path(QUORVANE_BUILD_DIR) / "extensions" / "crsqlite.so");
  }
  candidates.push_back(executable_dir() / ".." / "share" / "quorvane" / "extensions" / "crsqlite.so");
  for (const auto& candidate : candidates) {
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

std::string setup_failure_text(const std::string& step_error) {
  return "Failed to setup app: error encountered during setup hook: " + step_error;
}

Application::Application() : registry_(state_) { register_all_commands(registry_); }

Application::~Application() { exit(); }

Status Application::setup() {
  const fs::path dir = data_dir();
  if (Status s = create_data_dir(dir); !s) return s;
  const fs::path db_path = dir / config::kDatabaseFileName;
  const auto extension = find_replication_extension();
  auto db = db::Database::open(db_path, extension);
  if (!db) return db.failure();
  log_out(extension ? "[db] cr-sqlite extension loaded, CRR enabled"
                    : "[db] cr-sqlite extension not found, running without CRDT sync");
  state_.db = std::make_unique<DbState>(std::move(db.value()));
  crash::install(db_path);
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
