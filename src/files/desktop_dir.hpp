// Where received files go: the user's desktop directory.
#pragma once

#include <filesystem>
#include <optional>

namespace quorvane::files {

// XDG_DESKTOP_DIR from $XDG_CONFIG_HOME/user-dirs.dirs (default ~/.config/user-dirs.dirs),
// with $HOME substituted; ~/Desktop when the file does not name one. Nothing when no
// home directory is known.
std::optional<std::filesystem::path> desktop_dir();

}  // namespace quorvane::files
