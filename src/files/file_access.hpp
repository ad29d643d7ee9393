// The file-system side of the file commands: listing a folder, reading a piece of a
// file, and writing a received file inside the desktop folder only.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "app/registry.hpp"

namespace quorvane::files {

// Largest piece read_file_chunk answers in one call.
inline constexpr std::uint64_t kMaxChunkBytes = 262'144;

// FileEntry records, directories first, then by lower-cased name; hidden entries left out.
CommandResult list_directory(const std::string& path);

// Up to min(length, kMaxChunkBytes) bytes from `offset`, as padded standard Base64.
CommandResult read_file_chunk(const std::string& path, std::uint64_t offset, std::uint64_t length);

// Writes `data` to `path`, which must lie inside the desktop folder, replacing any file
// there atomically.
CommandResult save_file(const std::string& path, std::span<const std::uint8_t> data);

std::string base64(std::span<const std::uint8_t> bytes);

}  // namespace quorvane::files
