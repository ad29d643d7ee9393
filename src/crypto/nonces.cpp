#include "crypto/nonces.hpp"

#include <pthread.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace quorvane::crypto {
namespace {

// Counts the forks of this process as seen by the child: a generator whose count is
// behind reseeds. (Asking getpid() on every nonce would cost the system call this
// generator exists to avoid.)
std::atomic<std::uint64_t> g_forks{0};

std::uint64_t forks_so_far() {
  static const bool registered = [] {
    ::pthread_atfork(nullptr, nullptr, [] { g_forks.fetch_add(1, std::memory_order_relaxed); });
    return true;
  }();
  (void)registered;
  return g_forks.load(std::memory_order_relaxed);
}

class NonceGenerator {
 public:
  ~NonceGenerator() {
    sodium_memzero(key_.data(), key_.size());
    sodium_memzero(buffer_.data(), buffer_.size());
  }

  Nonce next() {
    // A child process must not repeat its parent's stream.
    if (!seeded_ || forks_ != forks_so_far()) reseed();
    if (kBufferSize - position_ < kNonceSize) refill();
    Nonce nonce{};
    std::copy_n(buffer_.begin() + static_cast<std::ptrdiff_t>(position_), kNonceSize, nonce.begin());
    sodium_memzero(buffer_.data() + position_, kNonceSize);
    position_ += kNonceSize;
    return nonce;
  }

 private:
  static constexpr std::size_t kBufferSize = 32 + 12 * 340;

  void reseed() {
    random_bytes(key_);
    counter_ = 0;
    forks_ = forks_so_far();
    seeded_ = true;
    refill();
  }

  // The block counter's nonce is fresh for every refill of one key, and every key is used
  // for one refill only: the first 32 bytes of its output become the next key.
  void refill() {
    std::array<std::uint8_t, crypto_stream_chacha20_ietf_NONCEBYTES> stream_nonce{};
    for (std::size_t i = 0; i < sizeof counter_; ++i) stream_nonce[i] = static_cast<std::uint8_t>(counter_ >> (8 * i));
    ++counter_;
    crypto_stream_chacha20_ietf(buffer_.data(), buffer_.size(), stream_nonce.data(), key_.data());
    std::copy_n(buffer_.begin(), key_.size(), key_.begin());
    sodium_memzero(buffer_.data(), key_.size());
    position_ = key_.size();
  }

  Key key_{};
  std::array<std::uint8_t, kBufferSize> buffer_{};
  std::size_t position_ = kBufferSize;
  std::uint64_t counter_ = 0;
  std::uint64_t forks_ = 0;
  bool seeded_ = false;
};

}  // namespace

Nonce fresh_nonce() {
  thread_local NonceGenerator generator;
  return generator.next();
}

}  // namespace quorvane::crypto
