// The packed front-end bundle linked into the executables (generated at build time).
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace quorvane::bundle {

struct PackedFile {
  std::string_view path;                  // relative to the bundle root, e.g. "assets/index-abc.js"
  std::span<const unsigned char> brotli;  // compressed bytes
  std::size_t size;                       // size once decompressed
};

// Sorted by path.
std::span<const PackedFile> packed_files();

}  // namespace quorvane::bundle
