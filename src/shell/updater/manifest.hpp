// The release manifest served at <update host>/releases/latest.json:
//
//   {
//     "version":   "0.4.5",                       newer than the running "0.4.4" to be offered
//     "notes":     "What changed",                optional text
//     "pub_date":  "2025-01-31T12:00:00Z",        optional text
//     "url":       "https://host/quorvane-0.4.5", the new executable; may be relative to the manifest
//     "signature": "untrusted comment: ...\n..."  the full text of its .minisig file
//   }
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace quorvane::updater {

inline constexpr std::string_view kRunningVersion = "0.4.4";
inline constexpr std::string_view kManifestPath = "/releases/latest.json";

struct ReleaseManifest {
  std::string version;
  std::string notes;
  std::string pub_date;
  std::string url;
  std::string signature;
};

Result<ReleaseManifest> parse_manifest(std::string_view json_text);

// Orders dotted numeric versions with an optional "-prerelease" or "+build" suffix
// ("0.4.10" > "0.4.9", "0.5.0-rc1" < "0.5.0"). None when either is not such a version.
std::optional<int> compare_versions(std::string_view a, std::string_view b);

// The manifest's offer when it is newer than the running version, none when it is not.
Result<std::optional<ReleaseManifest>> offered_update(std::string_view manifest_json,
                                                      std::string_view running_version = kRunningVersion);

}  // namespace quorvane::updater
