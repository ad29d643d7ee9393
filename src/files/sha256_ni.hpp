// SHA-256 on the processor's SHA extensions, where it has them: about four times the
// speed of the portable code, so hashing a received file keeps pace with the disk.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quorvane::files {

class Sha256Ni {
 public:
  // True when this processor runs it (the SHA and SSE4.1 extensions).
  static bool supported();

  Sha256Ni();
  void update(const std::uint8_t* data, std::size_t size);
  void final(std::uint8_t digest[32]);

 private:
  std::uint32_t state_[8];
  std::uint8_t buffer_[64];
  std::size_t buffered_ = 0;
  std::uint64_t total_ = 0;
};

}  // namespace quorvane::files
