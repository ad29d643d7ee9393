// Installing a verified update: the new executable is written beside the running one as
// "<name>.update", made executable, flushed, and renamed over it in one step, so a crash
// leaves either the old or the new program, never a half-written one. The running
// process keeps its (now unlinked) image until it restarts.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/result.hpp"

namespace quorvane::updater {

Status install_executable(const std::filesystem::path& executable, std::string_view verified_bytes);

}  // namespace quorvane::updater
