// SHA-256 of a whole file in bounded steps: each call hashes at most 8 MiB more, so no
// other command waits long behind a large file, and the hash state stays in the core
// between calls, kept under the caller's job id.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "command/registry.hpp"

namespace quorvane::files {

// Bytes hashed per step.
inline constexpr std::uint64_t kHashStepBytes = 8ull * 1024 * 1024;
// Jobs kept at once; starting one more forgets the one left longest.
inline constexpr std::size_t kMaxHashJobs = 16;

// Hashes the next step of `path` under `job_id` (a new job starts at the beginning).
// Answers {"done": false, "hashed": bytes so far} until the end of the file, then
// {"done": true, "hashed": size, "sha256": 64 lower-case hex digits} and forgets the job.
CommandResult sha256_file_step(std::string_view job_id, const std::string& path);

// The whole file as padded standard Base64, for files of at most 20 MiB (image previews).
inline constexpr std::uint64_t kMaxPreviewBytes = 20ull * 1024 * 1024;
CommandResult read_preview_file(const std::string& path);

}  // namespace quorvane::files
