// Writing a received file. Only the desktop folder may be written: the path is checked
// as given, then every ancestor that already exists is resolved (links included) and
// checked again before any folder is made, and the final destination once more. The
// data goes to a fresh temporary file beside the destination, which is then renamed
// over it, so a reader sees either the old file or the complete new one.
//
// Hidden names are refused at every depth below the desktop, as given and as resolved,
// and nothing is written directly into the home folder: a desktop that is the home
// folder itself is replaced by ~/Quorvane (see desktop_dir), made here on first use.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <vector>

#include "base/file_io.hpp"
#include "files/desktop_dir.hpp"
#include "files/file_access.hpp"
#include "files/owned_fd.hpp"
#include "files/text.hpp"

namespace quorvane::files {
namespace {

namespace fs = std::filesystem;
using Components = std::vector<std::string>;


// The path's components with "." and empty ones dropped; "/" stays as the first.
Components components(const fs::path& path) {
  Components out;
  for (const fs::path& part : path) {
    if (part.empty() || part == ".") continue;
    out.push_back(part.string());
  }
  return out;
}

fs::path join(const Components& parts, std::size_t count) {
  fs::path out;
  for (std::size_t i = 0; i < count; ++i) out /= parts[i];
  return out;
}

bool has_parent_step(const Components& parts) {
  return std::find(parts.begin(), parts.end(), "..") != parts.end();
}

bool starts_with(const Components& path, const Components& base) {
  return path.size() >= base.size() && std::equal(base.begin(), base.end(), path.begin());
}

bool exists_no_follow(const fs::path& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0;
}

Result<fs::path> resolve(const fs::path& path, const std::string& step) {
  char* resolved = realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return fail(step + os_error(errno));
  fs::path out(resolved);
  std::free(resolved);
  return out;
}

Failure escape(const std::string& shown) { return fail("path escapes allowed directory: " + shown); }

// True when a component after the first `skip` ones starts with "." (".." is refused
// before this is asked).
bool names_hidden_entry(const Components& parts, std::size_t skip) {
  return std::any_of(parts.begin() + static_cast<std::ptrdiff_t>(std::min(skip, parts.size())), parts.end(),
                     [](const std::string& part) { return part.front() == '.'; });
}

Failure hidden(const std::string& shown) { return fail("hidden file names are not allowed: " + shown); }

// Makes the missing folders of `parent` (components of the path as given), but only
// after the deepest ancestor that exists has been resolved and found inside `base`: a
// link inside the desktop must not lead to folders being made elsewhere.
Status make_parent_dirs(const Components& parent, const fs::path& base, const std::string& file_name) {
  std::size_t existing = parent.size();
  while (existing > 1 && !exists_no_follow(join(parent, existing))) --existing;
  auto anchor = resolve(join(parent, existing), "failed to canonicalize parent: ");
  if (!anchor) return anchor.failure();

  fs::path target = anchor.value();
  for (std::size_t i = existing; i < parent.size(); ++i) target /= parent[i];
  if (!starts_with(components(anchor.value()), components(base))) return escape((target / file_name).string());

  fs::path made = anchor.value();
  for (std::size_t i = existing; i < parent.size(); ++i) {
    made /= parent[i];
    if (mkdir(made.c_str(), 0777) != 0 && errno != EEXIST) return fail("failed to create dirs: " + os_error(errno));
  }
  return Status::success();
}

// The destination with every link resolved: the existing file itself, or the resolved
// parent folder joined with the new file's name.
Result<fs::path> resolve_destination(const fs::path& path, const Components& parts) {
  if (exists_no_follow(path)) return resolve(path, "failed to canonicalize path: ");
  if (parts.size() < 2) return fail("path has no parent directory");
  auto parent = resolve(join(parts, parts.size() - 1), "failed to canonicalize parent: ");
  if (!parent) return parent.failure();
  return parent.value() / parts.back();
}

// The shared atomic writer, in the destination's folder opened without following a link.
Status write_then_rename(const fs::path& destination, std::span<const std::uint8_t> data) {
  OwnedFd dir(open(destination.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) return fail("failed to create temp file: " + os_error(errno));
  auto failed = write_atomically_in(dir.get(), destination.filename().string(), data, 0666);
  if (!failed) return Status::success();
  switch (failed->step) {
    case WriteFailure::Step::CreateTemporary: return fail("failed to create temp file: " + os_error(failed->error));
    case WriteFailure::Step::Write: return fail("failed to write: " + os_error(failed->error));
    case WriteFailure::Step::Sync: return fail("failed to sync file: " + os_error(failed->error));
    case WriteFailure::Step::Rename: break;
  }
  return fail("failed to rename temp file: " + os_error(failed->error));
}

}  // namespace

CommandResult save_file(const std::string& path_text, std::span<const std::uint8_t> data) {
  if (path_text.find('\0') != std::string::npos) return fail(kNulInPath);
  auto desktop = desktop_dir();
  if (!desktop) return fail("could not determine desktop directory");
  const fs::path path(path_text);
  const Components parts = components(path);
  // The stand-in for a desktop that is the home folder is ours to make, but only for a
  // path that lies inside it as given; before it exists, nothing else can.
  if (is_home_stand_in(*desktop)) {
    if (!has_parent_step(parts) && starts_with(parts, components(*desktop))) {
      if (mkdir(desktop->c_str(), 0777) != 0 && errno != EEXIST) return fail("failed to create dirs: " + os_error(errno));
    } else if (!exists_no_follow(*desktop)) {
      return escape(path_text);
    }
  }
  auto base = resolve(*desktop, "failed to canonicalize base dir: ");
  if (!base) return base.failure();

  // Nothing is touched on disk until the path as given is known to name a place inside.
  const Components desktop_parts = components(*desktop);
  const Components base_parts = components(base.value());
  const bool under_desktop = starts_with(parts, desktop_parts);
  if (has_parent_step(parts) || !(under_desktop || starts_with(parts, base_parts))) return escape(path_text);
  if (names_hidden_entry(parts, under_desktop ? desktop_parts.size() : base_parts.size())) return hidden(path_text);
  if (parts.size() < 2) return fail("path has no parent directory");

  const Components parent(parts.begin(), parts.end() - 1);
  if (Status made = make_parent_dirs(parent, base.value(), parts.back()); !made) return made.failure();

  auto destination = resolve_destination(path, parts);
  if (!destination) return destination.failure();
  const Components resolved = components(destination.value());
  if (!starts_with(resolved, base_parts)) return escape(destination->string());
  if (names_hidden_entry(resolved, base_parts.size())) return hidden(destination->string());
  // A desktop above the home folder (such as "/") still never reaches the home folder's
  // own files.
  if (auto home = home_dir(); home && same_folder(destination->parent_path(), *home)) {
    return escape(destination->string());
  }
  // The desktop itself, or any folder, is never replaced by a file.
  struct stat info {};
  if (stat(destination->c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
    return fail("destination is a directory: " + destination->string());
  }

  if (Status saved = write_then_rename(destination.value(), data); !saved) return saved.failure();
  return json();
}

}  // namespace quorvane::files
