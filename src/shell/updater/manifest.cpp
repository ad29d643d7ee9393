/*
 * Decides whether a manifest offers something newer than the running version. offered_update()
 * parses the JSON into a ReleaseManifest, compares versions, and returns a failure, an empty
 * optional or the release. Bad input comes back as a result, not as an exception.
 */
#include "updater/manifest.hpp"

#include <charconv>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvane::updater {

namespace {

struct Version {
  std::vector<unsigned long> numbers;
  std::string prerelease;
};

// Splits "v0.5.0-rc1+7" into the numbers 0, 5, 0 and the pre-release "rc1". An empty part, as in
// "0..5" or "0.4.", makes the whole text invalid.
std::optional<Version> parse_version(std::string_view text) {
  if (text.starts_with('v')) text.remove_prefix(1);
  text = text.substr(0, text.find('+'));  // build metadata does not order
  Version v;
  // The first dash splits the text, so later dashes belong to the pre-release.
  const size_t dash = text.find('-');
  if (dash != std::string_view::npos) {
    v.prerelease = std::string(text.substr(dash + 1));
    if (v.prerelease.empty()) return std::nullopt;
    text = text.substr(0, dash);
  }
  while (true) {
    const size_t dot = text.find('.');
    const std::string_view part = text.substr(0, dot);
    unsigned long n = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
    // Requiring the parse to reach the end of the part rejects "4x"; ec rejects numbers too large
    // for the type.
    if (part.empty() || ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
    v.numbers.push_back(n);
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return v;
}

}  // namespace

std::optional<int> compare_versions(std::string_view a, std::string_view b) {
  auto va = parse_version(a), vb = parse_version(b);
  if (!va || !vb) return std::nullopt;
  const size_t n = std::max(va->numbers.size(), vb->numbers.size());
  for (size_t i = 0; i < n; ++i) {
    // Missing parts count as zero, so "0.4" equals "0.4.0".
    const unsigned long x = i < va->numbers.size() ? va->numbers[i] : 0;
    const unsigned long y = i < vb->numbers.size() ? vb->numbers[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  if (va->prerelease == vb->prerelease) return 0;
  if (va->prerelease.empty()) return 1;  // a release is newer than its pre-releases
  if (vb->prerelease.empty()) return -1;
  return va->prerelease < vb->prerelease ? -1 : 1;
}

Result<ReleaseManifest> parse_manifest(std::string_view json_text) {
  const auto doc = nlohmann::json::parse(json_text.begin(), json_text.end(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return fail("invalid update manifest: not a JSON object");
  // A null field is treated like an absent one: an error if required, otherwise empty text. A
  // field of another type fails even when optional.
  auto text = [&](const char* key, bool required) -> Result<std::string> {
    if (!doc.contains(key) || doc[key].is_null()) {
      if (required) return fail(std::string("invalid update manifest: missing ") + key);
      return std::string();
    }
    if (!doc[key].is_string()) return fail(std::string("invalid update manifest: ") + key + " is not text");
    return doc[key].get<std::string>();
  };
  ReleaseManifest m;
  for (auto [field, key, required] : {std::tuple{&m.version, "version", true}, {&m.notes, "notes", false},
                                      {&m.pub_date, "pub_date", false}, {&m.url, "url", true},
                                      {&m.signature, "signature", true}}) {
    auto value = text(key, required);
    if (!value) return value.failure();
    *field = std::move(*value);
  }
  // Comparing the version with itself gives no result only when it cannot be parsed. A failed
  // comparison in offered_update() therefore points to the running version.
  if (!compare_versions(m.version, m.version)) return fail("invalid update manifest: bad version " + m.version);
  return m;
}

Result<std::optional<ReleaseManifest>> offered_update(std::string_view manifest_json,
                                                      std::string_view running_version) {
  auto manifest = parse_manifest(manifest_json);
  if (!manifest) return manifest.failure();
  auto order = compare_versions(manifest->version, running_version);
  if (!order) return fail("invalid running version");
  // Equal and older versions give no offer, so a manifest cannot cause a downgrade.
  if (*order <= 0) return std::optional<ReleaseManifest>();
  return std::optional<ReleaseManifest>(std::move(*manifest));
}

}  // namespace quorvane::updater
