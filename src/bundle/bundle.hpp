// The front-end bundle served from memory by the desktop shell and the browser bridge:
// path resolution with the single-page fallback, MIME types and the content-security
// policy every page is served with.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvane::bundle {

struct Asset {
  std::string path;  // the bundle path that answered, e.g. "index.html"
  std::string mime;  // Content-Type value
  std::string body;  // decompressed bytes
};

// Resolves a request path ("/unlock", "/assets/app.js?v=1") to the first bundle file of:
// the path, the path + ".html", the path + "/index.html", and "index.html". None when the
// bundle holds no index.html either, or the stored bytes do not decompress.
std::optional<Asset> resolve(std::string_view request_path);

std::string mime_type(std::string_view path);

// The policy as a header value. The hosts come from the build settings.
const std::string& content_security_policy();

// The HTML with the policy added as the first element of <head>, for transports that
// cannot send response headers (the desktop shell's app:// scheme).
std::string with_policy_meta(std::string_view html);

// True for documents the policy is written into.
inline bool is_html(const Asset& asset) { return asset.mime.starts_with("text/html"); }

}  // namespace quorvane::bundle
