// The file-system side of the file commands: listing a folder, reading a piece of a
// file, and writing a received file inside the desktop folder only.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "command/registry.hpp"

namespace quorvane::files {

// Every command taking a path refuses one holding a NUL byte, which the system would
// take as its end: "report.pdf\0.txt" would name report.pdf.
inline constexpr const char* kNulInPath = "path contains a NUL byte";

// Largest piece read_file_chunk answers in one call.
inline constexpr std::uint64_t kMaxChunkBytes = 262'144;

// FileEntry records, directories first, then by lower-cased name; hidden entries left out.
CommandResult list_directory(const std::string& path);

// Up to min(length, kMaxChunkBytes) bytes from `offset`, as padded standard Base64.
// Regular files only (links to them included): a FIFO or a device is refused before any
// read, and opening one never waits for a writer.
// Answered as written text (see Answer).
HandlerResult read_file_chunk(const std::string& path, std::uint64_t offset, std::uint64_t length);

// Writes `data` to `path`, which must lie inside the desktop folder, replacing any file
// there atomically. Never a hidden name (one starting with "."), at any depth below the
// desktop, and never a file directly in the home folder.
CommandResult save_file(const std::string& path, std::span<const std::uint8_t> data);

std::string base64(std::span<const std::uint8_t> bytes);
void append_base64(std::string& out, std::span<const std::uint8_t> bytes);

}  // namespace quorvane::files
