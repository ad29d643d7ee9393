// Whole-file reads and the one atomic file writer of the core. A write goes to a fresh
// temporary file beside the target, is flushed to disk and renamed over it, so a crash
// or a failure leaves either the old or the new content, never a mix.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace quorvane {

// Permission of a file with secrets: readable and writable by its owner alone.
inline constexpr unsigned kOwnerOnly = 0600;
// Permission of other files: the usual default, narrowed by the process umask.
inline constexpr unsigned kDefaultFileMode = 0666;

// The step of an atomic write that failed, with the operating system's error number.
struct WriteFailure {
  enum class Step { CreateTemporary, Write, Sync, Rename } step;
  int error;
};

// Writes `name` inside the open directory `dir_fd`: a hidden temporary file that did not
// exist before (never reached through a link), the bytes, fsync, then a rename over the
// name. On failure the temporary file is removed. The directory itself is not synced.
std::optional<WriteFailure> write_atomically_in(int dir_fd, const std::string& name, std::span<const std::uint8_t> bytes,
                                                unsigned mode);

// The same at a path, then syncs the directory so the rename itself lasts. Errors are
// the operating system's text, e.g. "No such file or directory".
Status write_file_atomically(const std::filesystem::path& path, std::span<const std::uint8_t> bytes, unsigned mode);

Result<std::vector<std::uint8_t>> read_whole_file(const std::filesystem::path& path);
Status create_directory_tree(const std::filesystem::path& dir);

// The operating system's text for an errno value.
std::string os_error_text(int error_number);

inline std::span<const std::uint8_t> text_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace quorvane
