/*
 * Replaces the executable through a staging file, so the old program stays in place until the new
 * one is complete. Failures after the staging file is opened close and remove it as needed, then
 * report the system's error.
 */
#include "updater/installer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quorvane::updater {

namespace {
std::string os_error(const char* step) { return std::string(step) + ": " + std::strerror(errno); }
}  // namespace

Status install_executable(const std::filesystem::path& executable, std::string_view verified_bytes) {
  if (verified_bytes.empty()) return fail("install failed: empty package");
  // Staying in the same directory keeps both names on one filesystem, which rename() needs.
  const std::filesystem::path staging = executable.string() + ".update";
  const int fd = ::open(staging.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (fd < 0) return fail(os_error("install failed: cannot create staging file"));
  size_t written = 0;
  while (written < verified_bytes.size()) {
    // A write may take only part of the data, so the loop continues from the count so far.
    const ssize_t n = ::write(fd, verified_bytes.data() + written, verified_bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The text is built before close() and unlink(), which could change errno.
      const std::string error = os_error("install failed: cannot write staging file");
      ::close(fd);
      ::unlink(staging.c_str());
      return fail(error);
    }
    written += static_cast<size_t>(n);
  }
  // The umask may have cut the mode given to open().
  if (::fchmod(fd, 0755) != 0 || ::fsync(fd) != 0) {
    const std::string error = os_error("install failed: cannot finish staging file");
    ::close(fd);
    ::unlink(staging.c_str());
    return fail(error);
  }
  ::close(fd);
  if (::rename(staging.c_str(), executable.c_str()) != 0) {
    const std::string error = os_error("install failed: cannot replace the executable");
    ::unlink(staging.c_str());
    return fail(error);
  }
  return Status::success();
}

}  // namespace quorvane::updater
