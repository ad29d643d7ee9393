// Files that arrive piece by piece: a receive is written to a hidden partial file in
// the desktop folder as its slices come, and becomes a visible file only when it is
// whole; a file the user dropped into the page is copied into a staging folder of the
// data directory. Both are named by a checked id, never by a path from the page, and
// reached only through the folder's own descriptor without following any link.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "command/registry.hpp"

namespace quorvane::files {

// Ids are 1 to 64 of [A-Za-z0-9_-]: ULIDs and UUIDs fit, a path never does.
bool is_transfer_id(std::string_view id);

// A name a received or staged file may take: one component of at most 255 bytes, not
// hidden, no NUL, no slash.
bool is_plain_file_name(std::string_view name);

// The hidden partial file of a receive in the desktop folder: created when missing.
// Answers {"path": ..., "size": bytes held}.
CommandResult open_partial_file(std::string_view transfer_id);

// Decodes `base64` (standard, padded) and writes it at `offset`, which may not lie
// beyond what is held; the file then ends where the write ended. Answers the number of
// bytes written.
CommandResult write_partial_file(std::string_view transfer_id, std::uint64_t offset, std::string_view base64);

// The bytes held, or null when there is no partial file.
CommandResult partial_file_size(std::string_view transfer_id);

// Flushes the partial file to disk and renames it to `name`, or the first of "x (1).png",
// "x (2).png", ... that is free: nothing is ever replaced. Answers the final path.
CommandResult finish_partial_file(std::string_view transfer_id, std::string_view name);

// Removes the partial file; null also when there was none.
CommandResult discard_partial_file(std::string_view transfer_id);

// Writes decoded `base64` at `offset` of `<data dir>/staging/<stage id>/<name>`,
// making it when `offset` is 0. Answers the staged file's path.
CommandResult write_staged_file(const std::filesystem::path& data_dir, std::string_view stage_id, std::string_view name,
                                std::uint64_t offset, std::string_view base64);

// Removes the staging folder of `stage_id` and what it holds.
CommandResult remove_staged_file(const std::filesystem::path& data_dir, std::string_view stage_id);

}  // namespace quorvane::files
