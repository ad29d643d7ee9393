/*
 * Picks the data directory from environment variables on each call and caches nothing, so a
 * changed variable takes effect at the next call.
 */
#include "base/data_dir.hpp"

#include <cstdlib>
#include <optional>

#include "base/config.hpp"
#include "base/utf8.hpp"

namespace quorvane {
namespace fs = std::filesystem;

namespace {

std::optional<fs::path> per_user_data_dir() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // A relative XDG_DATA_HOME is passed over in favour of HOME, so the result does not depend on
  // the working directory.
  if (xdg != nullptr && xdg[0] == '/') return fs::path(xdg) / config::kBundleIdentifier;
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] != '\0') return fs::path(home) / ".local" / "share" / config::kBundleIdentifier;
  return std::nullopt;
}

}  // namespace

fs::path data_dir() {
  if (const char* over = std::getenv("QUORVANE_DATA_DIR"); over != nullptr && is_valid_utf8(over)) {
    return over[0] == '\0' ? fs::path(".") : fs::path(over);
  }
  if (auto dir = per_user_data_dir()) return *dir;
  return fs::path(".");
}

}  // namespace quorvane
