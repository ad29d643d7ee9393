/*
 * Reads and replaces whole files through raw descriptors, turning errno into failures. A write
 * fills a new sibling file, syncs and closes it, renames it over the target and then syncs the
 * folder; after a failed step the rename is skipped or undone by removing the temporary file.
 */
#include "identity/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <string>

namespace quorvane::identity {

namespace fs = std::filesystem;

namespace {

Failure os_error(int error) { return fail(std::strerror(error)); }

// write may take fewer bytes than asked: if 4 of 10 go out first, the next call starts at offset 4
// and asks for 6.
Status write_all(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  return Status::success();
}

// Staying in the same folder keeps the rename within one file system, where it is atomic. A target
// "key" gets a name like ".key.tmp-123".
fs::path temporary_sibling(const fs::path& path) {
  std::random_device random;
  return path.parent_path() / ("." + path.filename().string() + ".tmp-" + std::to_string(random()));
}

// Makes the rename itself durable; a failure here leaves a complete file either way.
void sync_directory(const fs::path& dir) {
  // A bare file name has an empty parent path, which open would reject, so "." stands in for it.
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

Status write_file_atomically(const fs::path& path, std::span<const std::uint8_t> bytes, unsigned mode) {
  const fs::path temporary = temporary_sibling(path);
  // O_EXCL: never write through a file or link someone else placed at that name.
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return os_error(errno);
  Status written = write_all(fd, bytes);
  // Must come before the rename, or a crash could leave the final name on data that never reached
  // the disk.
  if (written && ::fsync(fd) != 0) written = os_error(errno);
  // The close runs even after a failed write, but its error counts only when no earlier one is
  // held, so the first cause is reported.
  if (::close(fd) != 0 && written) written = os_error(errno);
  if (written && ::rename(temporary.c_str(), path.c_str()) != 0) written = os_error(errno);
  if (!written) {
    ::unlink(temporary.c_str());
    return written;
  }
  sync_directory(path.parent_path());
  return Status::success();
}

Result<std::vector<std::uint8_t>> read_whole_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return os_error(errno);
  std::vector<std::uint8_t> content;
  std::uint8_t buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno.
      const int error = errno;
      ::close(fd);
      return os_error(error);
    }
    if (n == 0) break;
    content.insert(content.end(), buffer, buffer + n);
  }
  ::close(fd);
  return content;
}

Status create_directory_tree(const fs::path& dir) {
  if (dir.empty()) return Status::success();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(ec.message());
  return Status::success();
}

}  // namespace quorvane::identity
