#pragma once

namespace quorvane {
class Registry;
}

namespace quorvane::files {

void register_commands(Registry& registry);
// The commands of file transfer: partial files, stepwise hashing, previews, staging.
void register_transfer_file_commands(Registry& registry);

}  // namespace quorvane::files
