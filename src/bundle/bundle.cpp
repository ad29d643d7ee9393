/*
 * Answers page requests from the packed front end and builds the content-security policy that goes
 * with them. A request path is reduced to a bundle key, tried under several file names by binary
 * search in the sorted table, and the first hit is decompressed and given a MIME type from its own
 * name. The policy is assembled once per process and shared by everything that asks for it,
 * including the code that writes it into HTML.
 */
#include "bundle/bundle.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <utility>

#include "bundle/bundle_data.hpp"

#ifndef QUORVANE_IMAGE_CDN
#define QUORVANE_IMAGE_CDN ""
#endif
#ifndef QUORVANE_DISCOVERY_HEALTH_ORIGIN
#define QUORVANE_DISCOVERY_HEALTH_ORIGIN ""
#endif

namespace quorvane::bundle {

namespace {

// Relies on the table being sorted by the same byte order as string_view's <. lower_bound gives
// the first path not less than the key, which may be a different file, hence the equality test.
// The pointer refers to the table itself, not a copy.
const PackedFile* find(std::string_view path) {
  const auto files = packed_files();
  auto it = std::lower_bound(files.begin(), files.end(), path,
                             [](const PackedFile& file, std::string_view key) { return file.path < key; });
  if (it == files.end() || it->path != path) return nullptr;
  return &*it;
}

std::optional<std::string> decompress(const PackedFile& file) {
  std::string out(file.size, '\0');
  size_t size = out.size();
  // size goes in as the buffer's capacity and comes back as the bytes written. A stream longer
  // than the recorded size fails for lack of room, and a shorter one is caught by the comparison.
  if (BrotliDecoderDecompress(file.brotli.size(), file.brotli.data(), &size,
                              reinterpret_cast<uint8_t*>(out.data())) != BROTLI_DECODER_RESULT_SUCCESS ||
      size != file.size) {
    return std::nullopt;
  }
  return out;
}

// "/a/b?x#y" -> "a/b": the bundle is keyed by relative paths.
std::string bundle_key(std::string_view request_path) {
  // The query is cut first so that a slash in front of it is then at the end and gets stripped:
  // "/a/?x" becomes "/a/" and then "a". A bare "/" gives an empty key.
  request_path = request_path.substr(0, request_path.find_first_of("?#"));
  while (request_path.starts_with('/')) request_path.remove_prefix(1);
  while (request_path.ends_with('/')) request_path.remove_suffix(1);
  return std::string(request_path);
}

std::string join_sources(std::initializer_list<std::string_view> sources) {
  std::string out;
  for (std::string_view s : sources) {
    // Skipping empty entries keeps an unset host from leaving a doubled space in the list.
    if (s.empty()) continue;
    if (!out.empty()) out += ' ';
    out += s;
  }
  return out;
}

}  // namespace

std::optional<Asset> resolve(std::string_view request_path) {
  const std::string key = bundle_key(request_path);
  // For "/unlock" the order is unlock, unlock.html, unlock/index.html, index.html. The last entry
  // lets client-side routes load the application, so a path that matches no file is also answered
  // with that page.
  const std::array<std::string, 4> candidates = {
      key, key + ".html", key.empty() ? std::string("index.html") : key + "/index.html", "index.html"};
  for (const std::string& candidate : candidates) {
    if (candidate.empty()) continue;
    const PackedFile* file = find(candidate);
    if (!file) continue;
    auto body = decompress(*file);
    // A damaged file ends the search instead of falling through to index.html, which would hide
    // the fault behind the wrong content.
    if (!body) return std::nullopt;
    // Path and type come from the candidate that matched, so "/unlock" answered by index.html is
    // sent as text/html.
    return Asset{candidate, mime_type(candidate), std::move(*body)};
  }
  return std::nullopt;
}

std::string mime_type(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".webmanifest", "application/manifest+json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".mp3", "audio/mpeg"},
      {".ogg", "audio/ogg"},
      {".wav", "audio/wav"},
      {".wasm", "application/wasm"},
      {".txt", "text/plain; charset=utf-8"},
  };
  for (const auto& [extension, type] : kTypes) {
    // The comparison is case-sensitive and includes the dot, so .js does not match names ending in
    // .mjs or .json.
    if (path.ends_with(extension)) return std::string(type);
  }
  return "application/octet-stream";
}

const std::string& content_security_policy() {
  // Built on the first call; later calls return a reference to the same string, valid until static
  // destruction.
  static const std::string policy = [] {
    const std::string_view cdn = QUORVANE_IMAGE_CDN;
    // The set-up screen asks the default discovery server for its health over HTTP.
    const std::string_view health = QUORVANE_DISCOVERY_HEALTH_ORIGIN;
    std::string p;
    p += "default-src 'self'; ";
    // The shell's injected scripts run as user scripts, outside the page's policy.
    p += "script-src 'self'; ";
    p += "style-src 'self' 'unsafe-inline'; ";
    p += "img-src " + join_sources({"'self'", "data:", "blob:", cdn}) + "; ";
    // Plain ws: is limited to loopback, on any port, while wss: admits any host.
    p += "connect-src " + join_sources({"'self'", "ws://localhost:*", "ws://127.0.0.1:*", "wss:", cdn, health}) + "; ";
    p += "font-src 'self' data:; ";
    p += "worker-src 'self' blob:";
    return p;
  }();
  return policy;
}

std::string with_policy_meta(std::string_view html) {
  std::string meta = "<meta http-equiv=\"Content-Security-Policy\" content=\"" + content_security_policy() + "\">";
  std::string out(html);
  // Case-insensitive search for the opening <head ...> tag.
  std::string lower(html);
  // Lowering byte by byte keeps the length, so offsets found in lower are valid in out. The
  // unsigned char parameter matters because tolower is undefined for negative values.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  size_t head = lower.find("<head");
  if (head != std::string::npos) {
    size_t close = lower.find('>', head);
    if (close != std::string::npos) return out.insert(close + 1, meta);
  }
  // Without a complete head tag the policy goes in front of the whole document.
  return meta + out;
}

}  // namespace quorvane::bundle
