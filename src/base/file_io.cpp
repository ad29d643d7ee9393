/*
 * Reads and writes whole files through POSIX descriptors and reports failures as the system's
 * error text. A write fills a temporary file in the target's directory, syncs and closes it, then
 * renames it over the target, so a reader sees either the old content or the new, not a mixture.
 * write_file_atomically opens the directory and syncs it afterwards, while write_atomically_in
 * does the steps between and tells which one failed.
 */
#include "base/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <string>

namespace quorvane {

namespace fs = std::filesystem;

namespace {

Failure os_error(int error) { return fail(os_error_text(error)); }

// Answers 0 or the errno value. write() may take fewer bytes than offered, so the loop carries on
// from the count done so far.
int write_all(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

// Hidden, unique, and short enough for any file name the folder accepts.
std::string temporary_name(const std::string& name) {
  static constexpr char kHex[] = "0123456789abcdef";
  // One generator per thread, so concurrent writers share no generator state.
  thread_local std::mt19937_64 random{std::random_device{}()};
  std::string suffix;
  std::uint64_t bits = random();
  for (int i = 0; i < 16; ++i, bits >>= 4) suffix += kHex[bits & 15];
  // At most 222 bytes: 200 of the name, 16 hex digits and 6 for the dots and "tmp".
  return "." + name.substr(0, 200) + "." + suffix + ".tmp";
}

// Makes the rename itself durable; a failure here leaves a complete file either way.
void sync_directory(const fs::path& dir) {
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

std::string os_error_text(int error_number) {
  char buffer[256];
  // GNU strerror_r answers a pointer to the text, which may or may not be `buffer`.
  return strerror_r(error_number, buffer, sizeof buffer);
}

// The name is resolved relative to dir_fd, which stays open and belongs to the caller. No value
// means success.
std::optional<WriteFailure> write_atomically_in(int dir_fd, const std::string& name, std::span<const std::uint8_t> bytes,
                                                unsigned mode) {
  using Step = WriteFailure::Step;
  std::string temporary;
  int fd = -1;
  // O_EXCL and O_NOFOLLOW: never write through a file or link someone else placed there.
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    temporary = temporary_name(name);
    fd = ::openat(dir_fd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  static_cast<mode_t>(mode));
    // Only a name collision is worth another try, with a fresh random name; any other error would
    // repeat.
    if (fd < 0 && errno != EEXIST) return WriteFailure{Step::CreateTemporary, errno};
  }
  if (fd < 0) return WriteFailure{Step::CreateTemporary, EEXIST};

  std::optional<WriteFailure> failed;
  if (int error = write_all(fd, bytes); error != 0) failed = WriteFailure{Step::Write, error};
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file. Once a step has failed the later ones are skipped, which keeps the first
  // error.
  if (!failed && ::fsync(fd) != 0) failed = WriteFailure{Step::Sync, errno};
  // Closing can report a write that failed late.
  if (::close(fd) != 0 && !failed) failed = WriteFailure{Step::Write, errno};
  // Both names are in one directory, so the rename stays on one file system and replaces an
  // existing target in a single step.
  if (!failed && ::renameat(dir_fd, temporary.c_str(), dir_fd, name.c_str()) != 0) {
    failed = WriteFailure{Step::Rename, errno};
  }
  if (failed) ::unlinkat(dir_fd, temporary.c_str(), 0);  // best effort: the failure is what matters
  return failed;
}

// The mode is given to the new temporary file, subject to the umask; permissions of a file being
// replaced are not carried over.
Status write_file_atomically(const fs::path& path, std::span<const std::uint8_t> bytes, unsigned mode) {
  const fs::path dir = path.parent_path();
  const int dir_fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return os_error(errno);
  auto failed = write_atomically_in(dir_fd, path.filename().string(), bytes, mode);
  ::close(dir_fd);
  if (failed) return os_error(failed->error);
  sync_directory(dir);
  return Status::success();
}

// An empty file gives an empty vector, not a failure.
Result<std::vector<std::uint8_t>> read_whole_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return os_error(errno);
  std::vector<std::uint8_t> content;
  std::uint8_t buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because close() may overwrite errno.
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
  // parent_path() of a bare file name is empty and means the working directory, so there is
  // nothing to create.
  if (dir.empty()) return Status::success();
  std::error_code ec;
  fs::create_directories(dir, ec);
  // Only the error code counts: create_directories answers false when the directory already
  // exists, which is fine here.
  if (ec) return fail(ec.message());
  return Status::success();
}

}  // namespace quorvane
