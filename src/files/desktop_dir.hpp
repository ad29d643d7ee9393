// Where received files go: the user's desktop directory.
#pragma once

#include <filesystem>
#include <optional>

namespace quorvane::files {

// The folder received files go to when the desktop folder is the home folder itself
// (what xdg-user-dirs writes when ~/Desktop is missing): files from peers never land
// directly in the home folder, beside the user's settings.
inline constexpr const char* kHomeReceivedFolder = "Quorvane";

// $HOME, else the user's home from the password database. Nothing when neither is known.
std::optional<std::filesystem::path> home_dir();

// XDG_DESKTOP_DIR from $XDG_CONFIG_HOME/user-dirs.dirs (default ~/.config/user-dirs.dirs),
// with $HOME substituted; ~/Desktop when the file does not name one; ~/Quorvane when
// that is the home folder. Nothing when no home directory is known.
std::optional<std::filesystem::path> desktop_dir();

// True when `desktop` is the ~/Quorvane stand-in chosen above, which save_file creates.
bool is_home_stand_in(const std::filesystem::path& desktop);

// True when both paths name the same existing folder (links and "." steps resolved).
bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace quorvane::files
