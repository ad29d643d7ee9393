#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <vector>

#include "files/file_access.hpp"
#include "files/text.hpp"

namespace quorvane::files {
namespace {

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) close(fd);
  }
};

}  // namespace

void append_base64(std::string& out, std::span<const std::uint8_t> bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const std::size_t at = out.size();
  out.resize(at + (bytes.size() + 2) / 3 * 4);
  // Written through a pointer: appending a character at a time checks the room on every one.
  char* to = out.data() + at;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    *to++ = kAlphabet[(n >> 18) & 63];
    *to++ = kAlphabet[(n >> 12) & 63];
    *to++ = kAlphabet[(n >> 6) & 63];
    *to++ = kAlphabet[n & 63];
  }
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    const std::uint32_t n = (bytes[i] << 16) | (rest == 2 ? bytes[i + 1] << 8 : 0);
    *to++ = kAlphabet[(n >> 18) & 63];
    *to++ = kAlphabet[(n >> 12) & 63];
    *to++ = rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    *to++ = '=';
  }
}

std::string base64(std::span<const std::uint8_t> bytes) {
  std::string out;
  append_base64(out, bytes);
  return out;
}

// Reads until the asked length or the end of the file: a short read in the middle of a
// file would shift every later chunk of a transfer.
HandlerResult read_file_chunk(const std::string& path, std::uint64_t offset, std::uint64_t length) {
  if (path.find('\0') != std::string::npos) return fail(kNulInPath);
  // Opening a FIFO without O_NONBLOCK waits for a writer; once open, only a regular file
  // is read (for it the flag changes nothing).
  FdCloser file{open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)};
  if (file.fd < 0) return fail("failed to open file: " + os_error(errno));
  struct stat info {};
  if (fstat(file.fd, &info) != 0) return fail("failed to open file: " + os_error(errno));
  if (!S_ISREG(info.st_mode)) return fail("not a regular file: " + path);
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return fail("failed to seek: " + os_error(EINVAL));
  if (lseek(file.fd, static_cast<off_t>(offset), SEEK_SET) < 0) return fail("failed to seek: " + os_error(errno));
  std::vector<std::uint8_t> buffer(std::min(length, kMaxChunkBytes));
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    const ssize_t got = read(file.fd, buffer.data() + filled, buffer.size() - filled);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail("failed to read: " + os_error(errno));
    }
    if (got == 0) break;  // end of file
    filled += static_cast<std::size_t>(got);
  }
  // Base64 needs no escaping in JSON: the answer is written as the channel sends it, so a
  // slice is neither escaped character by character nor copied on its way out.
  std::string answer;
  answer.reserve(kOkEnvelope.size() + 2 + (filled + 2) / 3 * 4 + 1);
  answer += kOkEnvelope;
  answer += '"';
  append_base64(answer, std::span(buffer.data(), filled));
  answer += '"';
  return Answer::enveloped(std::move(answer));
}

}  // namespace quorvane::files
