/*
 * Works out where received files go. The home folder comes first, then the user-dirs file is read
 * line by line for a desktop entry, with ~/Desktop as the fallback. A result that is the home
 * folder itself is swapped for a subfolder. Everything is read afresh on each call, so changes to
 * the environment or the file take effect at once.
 */
#include "files/desktop_dir.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace quorvane::files {

std::optional<std::filesystem::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return std::filesystem::path(home);
  std::vector<char> buffer(16384);
  passwd entry{};
  // The strings in entry point into buffer, so the path must be built before this function
  // returns.
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && *found->pw_dir != '\0') {
    return std::filesystem::path(found->pw_dir);
  }
  return std::nullopt;
}

namespace {

std::filesystem::path user_dirs_file(const std::filesystem::path& home) {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  // Only an absolute XDG_CONFIG_HOME counts; a relative one is ignored as the XDG rules say.
  if (config != nullptr && *config == '/') return std::filesystem::path(config) / "user-dirs.dirs";
  return home / ".config" / "user-dirs.dirs";
}

// The value of a line XDG_DESKTOP_DIR="..." : "$HOME/..." or an absolute path.
std::optional<std::filesystem::path> parse_desktop_line(const std::string& line, const std::filesystem::path& home) {
  constexpr std::string_view kKey = "XDG_DESKTOP_DIR=";
  std::size_t start = line.find_first_not_of(" \t");
  if (start == std::string::npos || line.compare(start, kKey.size(), kKey) != 0) return std::nullopt;
  std::string value = line.substr(start + kKey.size());
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r')) value.pop_back();
  if (value.size() < 2 || value.front() != '"' || value.back() != '"') return std::nullopt;
  value = value.substr(1, value.size() - 2);
  constexpr std::string_view kHome = "$HOME";
  // The next character must be a slash or the end: "$HOMES/x" is not taken as the home folder.
  if (value.compare(0, kHome.size(), kHome) == 0 && (value.size() == kHome.size() || value[kHome.size()] == '/')) {
    // Leading slashes must go, because joining home with the absolute "/x" would yield "/x" and
    // drop home.
    std::string rest = value.substr(kHome.size());
    while (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
    return rest.empty() ? home : home / rest;
  }
  if (!value.empty() && value.front() == '/') return std::filesystem::path(value);
  // Relative values are ignored, which leaves any earlier assignment or the default in force.
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> desktop_dir() {
  auto home = home_dir();
  if (!home) return std::nullopt;
  // If the file cannot be opened, the loop below reads nothing and the default applies.
  std::ifstream file(user_dirs_file(*home));
  std::optional<std::filesystem::path> named;
  for (std::string line; std::getline(file, line);) {
    if (auto value = parse_desktop_line(line, *home)) named = std::move(value);  // the last assignment wins
  }
  std::filesystem::path desktop = named ? *named : *home / "Desktop";
  if (same_folder(desktop, *home)) return *home / kHomeReceivedFolder;
  return desktop;
}

bool is_home_stand_in(const std::filesystem::path& desktop) {
  auto home = home_dir();
  // Compares path text, so it works before the folder exists.
  return home && desktop == *home / kHomeReceivedFolder;
}

bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b) {
  struct stat first {}, second {};
  if (stat(a.c_str(), &first) != 0 || stat(b.c_str(), &second) != 0) return false;
  // Equal device and inode numbers mean one and the same file, so checking the type of one side is
  // enough.
  return S_ISDIR(first.st_mode) && first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

}  // namespace quorvane::files
