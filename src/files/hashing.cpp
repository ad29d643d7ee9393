/*
 * Computes a file's SHA-256 over several calls and returns small files as Base64. A hashing call
 * opens the file anew, finds or creates its job in a shared list, resumes at the job's saved
 * offset and feeds the bytes read into the job's running state. The job leaves the list when the
 * end of the file is reached or a read fails. Previews keep no state between calls.
 */
#include "files/hashing.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <list>
#include <mutex>
#include <vector>

#include "base/hex.hpp"
#include "files/file_access.hpp"
#include "files/partial_files.hpp"
#include "files/sha256_ni.hpp"
#include "files/text.hpp"

namespace quorvane::files {
namespace {

// Whichever implementation is picked when the job is created serves it to the end, because the
// running state lives in either `ni` or `state` and is not carried over between them.
struct HashJob {
  std::string id;
  std::string path;
  std::uint64_t offset = 0;
  // The processor's SHA extensions where it has them, else libsodium's portable code.
  bool fast = Sha256Ni::supported();
  Sha256Ni ni;
  crypto_hash_sha256_state state{};

  void update(const std::uint8_t* data, std::size_t size) {
    if (fast) {
      ni.update(data, size);
    } else {
      crypto_hash_sha256_update(&state, data, size);
    }
  }
  void final(unsigned char digest[crypto_hash_sha256_BYTES]) {
    if (fast) {
      ni.final(digest);
    } else {
      crypto_hash_sha256_final(&state, digest);
    }
  }
};

struct ReadFd {
  int fd;
  ~ReadFd() {
    if (fd >= 0) close(fd);
  }
};

// Held for a whole step, since it guards the jobs' running states as well as the list.
std::mutex jobs_mutex;
std::list<HashJob> jobs;  // oldest first

// Both id and path must match, so the same id with another path starts a second job. The reference
// stays valid while other jobs come and go, because list nodes do not move.
HashJob& job_for(std::string_view id, const std::string& path) {
  for (auto it = jobs.begin(); it != jobs.end(); ++it) {
    if (it->id == id && it->path == path) return *it;
  }
  if (jobs.size() >= kMaxHashJobs) jobs.pop_front();
  HashJob& job = jobs.emplace_back();
  job.id = std::string(id);
  job.path = path;
  crypto_hash_sha256_init(&job.state);
  return job;
}

void forget(const HashJob& job) {
  jobs.remove_if([&](const HashJob& other) { return &other == &job; });
}

Result<int> open_regular(const std::string& path) {
  if (path.find('\0') != std::string::npos) return fail(kNulInPath);
  // O_NONBLOCK keeps the open from waiting on a FIFO with no writer; the type is then checked on
  // the open descriptor, not on the path.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return fail("failed to open file: " + os_error(errno));
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    return fail("not a regular file: " + path);
  }
  return fd;
}

// Reads up to `size` bytes at `offset`; fewer only at the end of the file.
Result<std::size_t> read_at(int fd, std::uint8_t* buffer, std::size_t size, std::uint64_t offset) {
  std::size_t filled = 0;
  while (filled < size) {
    ssize_t got = pread(fd, buffer + filled, size - filled, static_cast<off_t>(offset + filled));
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail("failed to read: " + os_error(errno));
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  return filled;
}

}  // namespace

CommandResult sha256_file_step(std::string_view job_id, const std::string& path) {
  if (!is_transfer_id(job_id)) return fail("invalid job id: " + utf8_lossy(job_id));
  auto fd = open_regular(path);
  if (!fd) return fd.failure();
  ReadFd file{*fd};
  std::lock_guard lock(jobs_mutex);
  HashJob& job = job_for(job_id, path);
  static thread_local std::vector<std::uint8_t> buffer(1024 * 1024);
  std::uint64_t stepped = 0;
  bool at_end = false;
  while (stepped < kHashStepBytes) {
    auto got = read_at(file.fd, buffer.data(), buffer.size(), job.offset);
    if (!got) {
      forget(job);
      return got.failure();
    }
    job.update(buffer.data(), *got);
    job.offset += *got;
    stepped += *got;
    // A short read marks the end. A file of exactly 8 MiB fills the buffer eight times and answers
    // not done; the next call reads 0 bytes and finishes.
    if (*got < buffer.size()) {
      at_end = true;
      break;
    }
  }
  json out = json::object();
  out["hashed"] = job.offset;
  if (!at_end) {
    out["done"] = false;
    return out;
  }
  unsigned char digest[crypto_hash_sha256_BYTES];
  job.final(digest);
  out["done"] = true;
  out["sha256"] = to_hex(std::span<const std::uint8_t>(digest, sizeof digest));
  forget(job);
  return out;
}

CommandResult read_preview_file(const std::string& path) {
  auto fd = open_regular(path);
  if (!fd) return fd.failure();
  ReadFd file{*fd};
  struct stat info {};
  if (fstat(file.fd, &info) != 0) return fail("failed to read metadata: " + os_error(errno));
  if (static_cast<std::uint64_t>(info.st_size) > kMaxPreviewBytes) return fail("file too large for a preview");
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(info.st_size));
  auto got = read_at(file.fd, bytes.data(), bytes.size(), 0);
  if (!got) return got.failure();
  // The file may have shrunk since its size was taken, so only the bytes really read are encoded.
  bytes.resize(*got);
  return json(base64(bytes));
}

}  // namespace quorvane::files
