/*
 * Receives files in Base64 slices, either into a hidden partial file on the desktop or into a
 * staging folder under a data directory. Each call checks its id, opens the folder, and then works
 * on names relative to that descriptor without following a link at the name. No state is kept in
 * memory between calls: the length of the file on disk tells how far a transfer has come. A
 * desktop transfer ends by renaming the partial file to a free name or by discarding it; a staged
 * one ends when its folder is removed.
 */
#include "files/partial_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "files/desktop_dir.hpp"
#include "files/owned_fd.hpp"
#include "files/text.hpp"

namespace quorvane::files {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxNameBytes = 255;
// Counts the plain name too: n runs from 0 to 9999.
constexpr int kMaxFreeNameTries = 10'000;
constexpr const char* kStagingFolder = "staging";


// The id must have passed is_transfer_id, which leaves no slash in it that could lead out of the
// folder. The leading dot also keeps these names apart from finished ones, as is_plain_file_name
// refuses such a name.
std::string partial_name(std::string_view id) { return ".quorvane-" + std::string(id) + ".part"; }

Failure bad_id(std::string_view id) { return fail("invalid transfer id: " + utf8_lossy(id)); }

// The desktop folder resolved, opened as a folder without following a link at its end.
// The stand-in for a desktop that is the home folder is made on first use.
Result<int> open_desktop(fs::path* resolved_out) {
  auto desktop = desktop_dir();
  if (!desktop) return fail("could not determine desktop directory");
  if (is_home_stand_in(*desktop) && mkdir(desktop->c_str(), 0777) != 0 && errno != EEXIST) {
    return fail("failed to create dirs: " + os_error(errno));
  }
  // realpath allocates the string itself, hence the free once it is copied.
  char* resolved = realpath(desktop->c_str(), nullptr);
  if (resolved == nullptr) return fail("failed to canonicalize base dir: " + os_error(errno));
  fs::path base(resolved);
  std::free(resolved);
  // Compared after resolving, so a desktop that is a link to the home folder is refused as well.
  if (auto home = home_dir(); home && same_folder(base, *home)) return fail("path escapes allowed directory: " + base.string());
  // The resolved path has no link at its end, so O_NOFOLLOW makes the open fail if one was put
  // there in the meantime.
  int fd = open(base.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail("failed to open desktop directory: " + os_error(errno));
  if (resolved_out) *resolved_out = base;
  return fd;
}

// A regular file in `dir` reached without following a link; `create` makes it when missing.
Result<int> open_regular_in(int dir, const std::string& name, bool create) {
  // O_NONBLOCK and O_NOCTTY matter when the name turns out to be a FIFO or a terminal: the open
  // neither waits nor takes it as controlling terminal, and the check below then refuses it.
  int flags = O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (create ? O_CREAT : 0);
  int fd = openat(dir, name.c_str(), flags, 0666);
  if (fd < 0) return fail("failed to open partial file: " + os_error(errno));
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    return fail("not a regular file: " + utf8_lossy(name));
  }
  return fd;
}

// Standard Base64 with padding, strictly: a length that is a multiple of 4, padding only
// at the end. Table-driven, a quad at a time: file data needs no constant-time decoder,
// and libsodium's took most of a slice's write.
constexpr std::array<std::int8_t, 256> kBase64Values = [] {
  std::array<std::int8_t, 256> values{};
  // Characters outside the alphabet, '=' among them, stay at -1, which is how the decoder
  // recognises them.
  values.fill(-1);
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int i = 0; i < 64; ++i) values[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return values;
}();

Result<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
  if (text.size() % 4 != 0) return fail("invalid base64 data");
  std::size_t padding = 0;
  // A non-empty text has at least 4 characters after the length check, so looking at the last but
  // one is in range.
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  std::vector<std::uint8_t> out(text.size() / 4 * 3 - padding);
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t quads = text.size() / 4;
  std::size_t o = 0;
  for (std::size_t q = 0; q < quads; ++q, in += 4) {
    const bool last = q + 1 == quads;
    const int a = kBase64Values[in[0]], b = kBase64Values[in[1]];
    // Only the padded places of the last quad are read as 0. A '=' anywhere else gives -1, which
    // makes the OR below negative.
    const int c = last && padding == 2 ? 0 : kBase64Values[in[2]];
    const int d = last && padding >= 1 ? 0 : kBase64Values[in[3]];
    if ((a | b | c | d) < 0) return fail("invalid base64 data");
    // Four 6-bit values make 24 bits, or three bytes. "TQ==" gives a = 19 and b = 16, so n >> 16
    // is 77, the letter M; `out` has size 1, so the two bounds checks drop the other bytes.
    const std::uint32_t n = (static_cast<std::uint32_t>(a) << 18) | (b << 12) | (c << 6) | d;
    out[o++] = static_cast<std::uint8_t>(n >> 16);
    if (o < out.size()) out[o++] = static_cast<std::uint8_t>(n >> 8);
    if (o < out.size()) out[o++] = static_cast<std::uint8_t>(n);
  }
  return out;
}

Status write_all_at(int fd, const std::vector<std::uint8_t>& bytes, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // pwrite may take fewer bytes than asked, so the loop goes on from where it stopped, and an
    // interrupted call is simply repeated.
    ssize_t wrote = pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return fail("failed to write: " + os_error(errno));
    }
    done += static_cast<std::size_t>(wrote);
  }
  return Status::success();
}

// Writes at `offset` (not beyond the end) and cuts the file where the write ended, so
// the file always holds exactly the slices written in order.
CommandResult write_at(int fd, std::uint64_t offset, std::string_view base64) {
  struct stat info {};
  if (fstat(fd, &info) != 0) return fail("failed to read metadata: " + os_error(errno));
  // Refusing a gap keeps the file free of holes. An offset inside the data is allowed, so a slice
  // can be sent again.
  if (offset > static_cast<std::uint64_t>(info.st_size)) return fail("offset beyond the data held");
  // Decoded in full before anything is written, so malformed text leaves the file as it was.
  auto bytes = decode_base64(base64);
  if (!bytes) return bytes.failure();
  if (Status wrote = write_all_at(fd, *bytes, offset); !wrote) return wrote.failure();
  const std::uint64_t end = offset + bytes->size();
  // With 300 bytes held, a slice of 50 at offset 100 leaves 150: what lay behind it belonged to
  // the earlier run and has to be sent again.
  if (end < static_cast<std::uint64_t>(info.st_size) && ftruncate(fd, static_cast<off_t>(end)) != 0) {
    return fail("failed to write: " + os_error(errno));
  }
  return json(bytes->size());
}

// "x.png" → "x (n).png"; a name without a dot (or only a leading one) gets " (n)" at its
// end. The stem is shortened, on a character boundary, to keep within 255 bytes.
std::string numbered_name(std::string_view name, int n) {
  if (n == 0) return std::string(name);
  // The last dot counts, so "a.tar.gz" with n = 2 becomes "a.tar (2).gz".
  const std::size_t dot = name.rfind('.');
  const bool has_extension = dot != std::string_view::npos && dot > 0;
  std::string_view stem = has_extension ? name.substr(0, dot) : name;
  const std::string_view extension = has_extension ? name.substr(dot) : std::string_view{};
  const std::string suffix = " (" + std::to_string(n) + ")";
  // A stem of 251 ASCII bytes with ".png" fills the 255 exactly; " (1)" needs 4 more, so the stem
  // is cut to 247. Trailing continuation bytes and their lead byte go together, so no partial
  // UTF-8 character is left at the cut.
  while (!stem.empty() && stem.size() + suffix.size() + extension.size() > kMaxNameBytes) {
    stem.remove_suffix(1);
    while (!stem.empty() && (static_cast<unsigned char>(stem.back()) & 0xC0) == 0x80) stem.remove_suffix(1);
    if (!stem.empty() && static_cast<unsigned char>(stem.back()) >= 0xC0) stem.remove_suffix(1);
  }
  return std::string(stem) + suffix + std::string(extension);
}

// Renames without ever replacing: renameat2's no-replace mode, or a hard link and an
// unlink where the file system lacks it.
int rename_no_replace(int dir, const std::string& from, const std::string& to) {
  // Returns 0 or an errno value. EEXIST goes back to the caller as it is, which takes it as a sign
  // to try the next name.
  if (renameat2(dir, from.c_str(), dir, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // linkat also fails with EEXIST when the target is there. Linking comes before unlinking so that
  // the data has a name at every moment.
  if (linkat(dir, from.c_str(), dir, to.c_str(), 0) != 0) return errno;
  unlinkat(dir, from.c_str(), 0);
  return 0;
}

// `stage_id` becomes a folder name, so it must have been checked with is_transfer_id. `data_dir`
// itself has to exist, as only the two levels below it are made.
Result<int> open_staging_dir(const fs::path& data_dir, std::string_view stage_id, bool create) {
  const fs::path staging = data_dir / kStagingFolder;
  const fs::path folder = staging / std::string(stage_id);
  if (create) {
    // The parent comes first, and a folder that is already there is no error.
    for (const fs::path& dir : {staging, folder}) {
      if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail("failed to create dirs: " + os_error(errno));
    }
  }
  int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail("failed to open staging directory: " + os_error(errno));
  return fd;
}

}  // namespace

// Accepts 1 to 64 ASCII letters, digits, '_' or '-'. With no dot or slash allowed, an id can stand
// as a folder name or within a file name without changing the path.
bool is_transfer_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Refusing a leading dot rules out "." and ".." along with hidden files. A NUL is refused because
// it would cut the name short in the system calls.
bool is_plain_file_name(std::string_view name) {
  return !name.empty() && name.size() <= kMaxNameBytes && name.front() != '.' &&
         name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

// Opening an id again keeps the bytes already there, and the returned size is the offset at which
// to resume.
CommandResult open_partial_file(std::string_view transfer_id) {
  if (!is_transfer_id(transfer_id)) return bad_id(transfer_id);
  fs::path base;
  auto dir_fd = open_desktop(&base);
  if (!dir_fd) return dir_fd.failure();
  OwnedFd dir(*dir_fd);
  auto file_fd = open_regular_in(dir.get(), partial_name(transfer_id), true);
  if (!file_fd) return file_fd.failure();
  OwnedFd file(*file_fd);
  struct stat info {};
  if (fstat(file.get(), &info) != 0) return fail("failed to read metadata: " + os_error(errno));
  json out = json::object();
  out["path"] = utf8_lossy((base / partial_name(transfer_id)).string());
  out["size"] = static_cast<std::uint64_t>(info.st_size);
  return out;
}

// Does not create the file, so open_partial_file has to come first. Answers the number of decoded
// bytes written.
CommandResult write_partial_file(std::string_view transfer_id, std::uint64_t offset, std::string_view base64) {
  if (!is_transfer_id(transfer_id)) return bad_id(transfer_id);
  auto dir_fd = open_desktop(nullptr);
  if (!dir_fd) return dir_fd.failure();
  OwnedFd dir(*dir_fd);
  auto file_fd = open_regular_in(dir.get(), partial_name(transfer_id), false);
  if (!file_fd) return file_fd.failure();
  OwnedFd file(*file_fd);
  return write_at(file.get(), offset, base64);
}

// Answers null when there is no such file, which differs from 0 for an empty one. A link under
// that name is examined itself and refused as not regular.
CommandResult partial_file_size(std::string_view transfer_id) {
  if (!is_transfer_id(transfer_id)) return bad_id(transfer_id);
  auto dir_fd = open_desktop(nullptr);
  if (!dir_fd) return dir_fd.failure();
  OwnedFd dir(*dir_fd);
  struct stat info {};
  if (fstatat(dir.get(), partial_name(transfer_id).c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return json();
    return fail("failed to read metadata: " + os_error(errno));
  }
  if (!S_ISREG(info.st_mode)) return fail("not a regular file: " + partial_name(transfer_id));
  return json(static_cast<std::uint64_t>(info.st_size));
}

CommandResult finish_partial_file(std::string_view transfer_id, std::string_view name) {
  if (!is_transfer_id(transfer_id)) return bad_id(transfer_id);
  if (!is_plain_file_name(name)) return fail("invalid file name: " + utf8_lossy(name));
  fs::path base;
  auto dir_fd = open_desktop(&base);
  if (!dir_fd) return dir_fd.failure();
  OwnedFd dir(*dir_fd);
  const std::string partial = partial_name(transfer_id);
  {
    auto file_fd = open_regular_in(dir.get(), partial, false);
    if (!file_fd) return file_fd.failure();
    OwnedFd file(*file_fd);
    // The data is synced before the rename, so that the final name does not appear for content
    // that has yet to reach the disk.
    if (fsync(file.get()) != 0) return fail("failed to sync file: " + os_error(errno));
  }
  // Trying the rename itself, instead of first asking whether a name is free, leaves no gap in
  // which another program could take the name.
  for (int n = 0; n < kMaxFreeNameTries; ++n) {
    const std::string candidate = numbered_name(name, n);
    const int error = rename_no_replace(dir.get(), partial, candidate);
    if (error == EEXIST) continue;
    if (error != 0) return fail("failed to rename temp file: " + os_error(error));
    // The new name is an entry of the folder, so the folder is synced too. The result is not
    // checked, as the file already bears its final name.
    fsync(dir.get());
    return json(utf8_lossy((base / candidate).string()));
  }
  return fail("failed to rename temp file: no free name for " + utf8_lossy(name));
}

// A file that is already gone counts as success, so the call can be repeated.
CommandResult discard_partial_file(std::string_view transfer_id) {
  if (!is_transfer_id(transfer_id)) return bad_id(transfer_id);
  auto dir_fd = open_desktop(nullptr);
  if (!dir_fd) return dir_fd.failure();
  OwnedFd dir(*dir_fd);
  if (unlinkat(dir.get(), partial_name(transfer_id).c_str(), 0) != 0 && errno != ENOENT) {
    return fail("failed to remove partial file: " + os_error(errno));
  }
  return json();
}

CommandResult write_staged_file(const fs::path& data_dir, std::string_view stage_id, std::string_view name,
                                std::uint64_t offset, std::string_view base64) {
  if (!is_transfer_id(stage_id)) return bad_id(stage_id);
  if (!is_plain_file_name(name)) return fail("invalid file name: " + utf8_lossy(name));
  // Only the slice at offset 0 may create the folder and the file; later ones fail if either is
  // missing. Sending offset 0 again starts the file over, since write_at cuts it after that slice.
  auto dir_fd = open_staging_dir(data_dir, stage_id, offset == 0);
  if (!dir_fd) return dir_fd.failure();
  OwnedFd dir(*dir_fd);
  auto file_fd = open_regular_in(dir.get(), std::string(name), offset == 0);
  if (!file_fd) return file_fd.failure();
  OwnedFd file(*file_fd);
  auto wrote = write_at(file.get(), offset, base64);
  if (!wrote) return wrote.failure();
  // Unlike write_partial_file, this answers the staged file's path and not the byte count.
  return json(utf8_lossy((data_dir / kStagingFolder / std::string(stage_id) / std::string(name)).string()));
}

CommandResult remove_staged_file(const fs::path& data_dir, std::string_view stage_id) {
  if (!is_transfer_id(stage_id)) return bad_id(stage_id);
  auto dir_fd = open_staging_dir(data_dir, stage_id, false);
  if (!dir_fd) return json();  // nothing staged under it
  {
    OwnedFd dir(*dir_fd);
    // The folder holds one file of ours; anything else in it is removed the same way.
    int listing = dup(dir.get());
    if (DIR* entries = listing >= 0 ? fdopendir(listing) : nullptr) {
      while (dirent* entry = readdir(entries)) {
        const std::string entry_name = entry->d_name;
        if (entry_name == "." || entry_name == "..") continue;
        unlinkat(dir.get(), entry_name.c_str(), 0);
      }
      closedir(entries);
    }
  }
  const fs::path folder = data_dir / kStagingFolder / std::string(stage_id);
  // rmdir removes only an empty folder, so an entry that could not be unlinked, such as a
  // subfolder, shows up here as the error.
  if (rmdir(folder.c_str()) != 0 && errno != ENOENT) return fail("failed to remove staged file: " + os_error(errno));
  return json();
}

}  // namespace quorvane::files
