// Settings fixed at build time for the native core.
#pragma once

#include <string_view>

namespace quorvane::config {

inline constexpr std::string_view kProductName = "quorvane";
inline constexpr std::string_view kVersion = "0.4.4";
inline constexpr std::string_view kBundleIdentifier = "com.quorvane.desktop";
inline constexpr std::string_view kDatabaseFileName = "quorvane.db";
// Locked while an instance uses the data directory.
inline constexpr std::string_view kLockFileName = "quorvane.lock";
// Written into native crash reports; the desktop builds run on Linux.
inline constexpr std::string_view kOperatingSystem = "linux";
// Marks crash reports written by the native crash hook (the front end uses other sources).
inline constexpr std::string_view kNativeCrashSource = "native";

}  // namespace quorvane::config
