// Small whole-file reads and writes for the identity files. A write goes to a
// temporary file beside the target, is flushed to disk and renamed over it, so a
// crash leaves either the old or the new content, never a mix.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "app/result.hpp"

namespace quorvane::identity {

// Permission of a file with secrets: readable and writable by its owner alone.
inline constexpr unsigned kOwnerOnly = 0600;
// Permission of other files: the usual default, narrowed by the process umask.
inline constexpr unsigned kDefaultFileMode = 0666;

// Errors are the operating system's text, e.g. "No such file or directory".
Status write_file_atomically(const std::filesystem::path& path, std::span<const std::uint8_t> bytes, unsigned mode);
Result<std::vector<std::uint8_t>> read_whole_file(const std::filesystem::path& path);
Status create_directory_tree(const std::filesystem::path& dir);

inline std::span<const std::uint8_t> text_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace quorvane::identity
