// Figures for the core's cryptography against baselines measured in the same run:
//  - one credential derivation (Argon2id, 19 MiB, 2 passes, 1 lane) against the
//    reference `argon2` tool with the same parameters (both in processor time, the
//    tool's own report, so its process start-up is not counted);
//  - sealing and opening 1 KiB and 64 KiB bodies against raw libsodium
//    ChaCha20-Poly1305 (no nonce drawing, no box assembly, no key derivation).
// Usage: crypto_bench [derivations] [seal iterations]
#include <sodium.h>

#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "crypto/primitives.hpp"
#include "crypto/sealing.hpp"
#include "identity/identity.hpp"

namespace {

using namespace quorvane;
using Clock = std::chrono::steady_clock;

template <class Body>
double seconds_per_run(int runs, Body&& body) {
  const auto start = Clock::now();
  for (int i = 0; i < runs; ++i) body();
  return std::chrono::duration<double>(Clock::now() - start).count() / runs;
}

// The reference tool prints "0.122 seconds" for the hash alone; -1 when unavailable.
double reference_tool_seconds() {
  FILE* pipe = ::popen("printf 'correct horse' | argon2 quorvane:alice -id -t 2 -k 19456 -p 1 -l 32 2>/dev/null", "r");
  if (pipe == nullptr) return -1;
  char line[256];
  double seconds = -1;
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    const std::string text(line);
    if (text.find(" seconds") != std::string::npos) seconds = std::atof(line);
  }
  ::pclose(pipe);
  return seconds;
}

void bench_derivation(int runs) {
  // The reference tool reports processor time (clock()); measure the core the same way.
  const std::clock_t start = std::clock();
  for (int i = 0; i < runs; ++i) {
    auto identity = identity::derive_identity("alice", "correct horse");
    if (!identity) std::abort();
  }
  const double core = static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC / runs;
  double reference = 0;
  int measured = 0;
  for (int i = 0; i < runs; ++i) {
    const double s = reference_tool_seconds();
    if (s >= 0) {
      reference += s;
      ++measured;
    }
  }
  std::printf("argon2id derivation (19456 KiB, t=2, p=1), %d runs\n", runs);
  std::printf("  core derive_identity : %8.1f ms\n", core * 1e3);
  if (measured > 0) {
    reference /= measured;
    std::printf("  argon2 reference tool: %8.1f ms   core/reference = %.2f\n", reference * 1e3, core / reference);
  } else {
    std::printf("  argon2 reference tool: not available\n");
  }
}

void bench_sealing(std::size_t size, int runs) {
  const crypto::Key key = crypto::random_key();
  const std::vector<std::uint8_t> body(size, 0x5a);
  const std::vector<std::uint8_t> sealed = crypto::encrypt_with_key(key, body);

  const double seal = seconds_per_run(runs, [&] {
    auto box = crypto::encrypt_with_key(key, body);
    if (box.size() != sealed.size()) std::abort();
  });
  const double open = seconds_per_run(runs, [&] {
    if (!crypto::decrypt_with_key(key, sealed)) std::abort();
  });

  std::vector<std::uint8_t> raw(size + crypto_aead_chacha20poly1305_ietf_ABYTES), plain(size);
  crypto::Nonce nonce{};
  unsigned long long length = 0;
  const double raw_seal = seconds_per_run(runs, [&] {
    crypto_aead_chacha20poly1305_ietf_encrypt(raw.data(), &length, body.data(), size, nullptr, 0, nullptr,
                                              nonce.data(), key.data());
  });
  const double raw_open = seconds_per_run(runs, [&] {
    if (crypto_aead_chacha20poly1305_ietf_decrypt(plain.data(), &length, nullptr, raw.data(), raw.size(), nullptr, 0,
                                                  nonce.data(), key.data()) != 0) {
      std::abort();
    }
  });

  auto mib_per_s = [size](double seconds) { return size / seconds / (1024.0 * 1024.0); };
  std::printf("%zu-byte body, %d runs\n", size, runs);
  std::printf("  seal: core %8.1f MiB/s  libsodium %8.1f MiB/s  ratio %.2f\n", mib_per_s(seal), mib_per_s(raw_seal),
              raw_seal / seal);
  std::printf("  open: core %8.1f MiB/s  libsodium %8.1f MiB/s  ratio %.2f\n", mib_per_s(open), mib_per_s(raw_open),
              raw_open / open);
}

void bench_peer_sealing(int runs) {
  identity::Bytes32 seed_a{}, seed_b{};
  seed_a.fill(1);
  seed_b.fill(2);
  const auto a = identity::Identity::from_secret_bytes(seed_a);
  const auto b = identity::Identity::from_secret_bytes(seed_b);
  const std::vector<std::uint8_t> body(1024, 0x5a);
  const double seal = seconds_per_run(runs, [&] {
    if (!crypto::encrypt(a.x25519_secret(), b.x25519_public(), a.peer_id(), b.peer_id(), body)) std::abort();
  });
  std::printf("encrypt_for_peer path (X25519 + HKDF + seal), 1 KiB: %.1f us per text\n", seal * 1e6);
}

}  // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0) return 1;
  const int derivations = argc > 1 ? std::atoi(argv[1]) : 5;
  const int seal_runs = argc > 2 ? std::atoi(argv[2]) : 20000;
  bench_derivation(derivations);
  bench_sealing(1024, seal_runs);
  bench_sealing(64 * 1024, seal_runs / 20);
  bench_peer_sealing(seal_runs / 10);
  return 0;
}
