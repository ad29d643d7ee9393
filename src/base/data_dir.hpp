// Where the application keeps its database and identity files.
#pragma once

#include <filesystem>

namespace quorvane {

// The data directory, resolved afresh on every use: QUORVANE_DATA_DIR (empty means the
// working directory; a value that is not valid UTF-8 is ignored), else
// $XDG_DATA_HOME/com.quorvane.desktop (default ~/.local/share/com.quorvane.desktop),
// else the working directory.
std::filesystem::path data_dir();

}  // namespace quorvane
