/*
 * Hashes a message fed in pieces of any size: update completes a partly filled 64-byte block
 * first, compresses the remaining whole blocks straight from the caller's memory, and keeps the
 * tail for the next call. final pads through update and writes the state out big-endian. Callers
 * must see supported() return true before hashing, because compress uses processor instructions
 * that not every machine has.
 */
#include "files/sha256_ni.hpp"

#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define QUORVANE_SHA_NI 1
#endif

namespace quorvane::files {
namespace {

constexpr std::uint32_t kInitial[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                       0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// The 16-byte alignment is required by the aligned load in compress, which reads four constants at
// a time.
alignas(16) constexpr std::uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

#ifdef QUORVANE_SHA_NI
// Sixteen groups of four rounds. Group g uses message words X_g (four 32-bit words);
// X_4 to X_15 are made from earlier ones with the message-schedule instructions: in
// group g, X_{g+1} is finished (from the msg1 part made two groups before) and the msg1
// part of X_{g+3} is begun, each before the register it reads is overwritten.
__attribute__((target("sha,sse4.1"))) void compress(std::uint32_t state[8], const std::uint8_t* data, std::size_t blocks) {
  // Message words are big-endian, so this mask reverses the bytes within each 32-bit word.
  const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  __m128i tmp = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[0]));
  __m128i state1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[4]));
  // The round instruction wants the state split as ABEF and CDGH, so it is regrouped once here and
  // put back after the last block.
  tmp = _mm_shuffle_epi32(tmp, 0xB1);           // CDAB
  state1 = _mm_shuffle_epi32(state1, 0x1B);     // EFGH
  __m128i state0 = _mm_alignr_epi8(tmp, state1, 8);  // ABEF
  state1 = _mm_blend_epi16(state1, tmp, 0xF0);  // CDGH

  for (; blocks > 0; --blocks, data += 64) {
    const __m128i abef = state0;
    const __m128i cdgh = state1;
    __m128i x[4];
    for (int i = 0; i < 4; ++i) {
      x[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * i)), byte_swap);
    }
    for (int g = 0; g < 16; ++g) {
      __m128i msg = _mm_add_epi32(x[g & 3], _mm_load_si128(reinterpret_cast<const __m128i*>(&kRound[4 * g])));
      // Runs two rounds on the low two words of msg. The result is the new ABEF and the old ABEF
      // serves as the new CDGH, so the two registers swap roles without a move.
      state1 = _mm_sha256rnds2_epu32(state1, state0, msg);
      if (g >= 3 && g <= 14) {
        __m128i& next = x[(g + 1) & 3];
        // Adds the words seven places back: for g = 3, making W16 to W19, the shift by 4 bytes
        // picks W9 to W12 out of X_2 and X_3.
        next = _mm_add_epi32(next, _mm_alignr_epi8(x[g & 3], x[(g - 1) & 3], 4));
        next = _mm_sha256msg2_epu32(next, x[g & 3]);
      }
      // Brings the upper two words down for the group's other two rounds.
      msg = _mm_shuffle_epi32(msg, 0x0E);
      state0 = _mm_sha256rnds2_epu32(state0, state1, msg);
      if (g >= 1 && g <= 12) x[(g - 1) & 3] = _mm_sha256msg1_epu32(x[(g - 1) & 3], x[g & 3]);
    }
    state0 = _mm_add_epi32(state0, abef);
    state1 = _mm_add_epi32(state1, cdgh);
  }

  tmp = _mm_shuffle_epi32(state0, 0x1B);         // FEBA
  state1 = _mm_shuffle_epi32(state1, 0xB1);      // DCHG
  state0 = _mm_blend_epi16(tmp, state1, 0xF0);   // DCBA
  state1 = _mm_alignr_epi8(state1, tmp, 8);      // ABEF
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[0]), state0);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[4]), state1);
}
#else
// Lets the class build for other processors; it leaves the state untouched, and supported()
// answers false there.
void compress(std::uint32_t*, const std::uint8_t*, std::size_t) {}
#endif

}  // namespace

bool Sha256Ni::supported() {
#ifdef QUORVANE_SHA_NI
  return __builtin_cpu_supports("sha") && __builtin_cpu_supports("sse4.1");
#else
  return false;
#endif
}

Sha256Ni::Sha256Ni() { std::memcpy(state_, kInitial, sizeof state_); }

void Sha256Ni::update(const std::uint8_t* data, std::size_t size) {
  total_ += size;
  if (buffered_ > 0) {
    // With 60 bytes held and 100 arriving, 4 complete the block, 64 are compressed directly and 32
    // are kept.
    const std::size_t take = std::min(size, 64 - buffered_);
    std::memcpy(buffer_ + buffered_, data, take);
    buffered_ += take;
    data += take;
    size -= take;
    if (buffered_ < 64) return;
    compress(state_, buffer_, 1);
    buffered_ = 0;
  }
  compress(state_, data, size / 64);
  data += size / 64 * 64;
  size %= 64;
  std::memcpy(buffer_, data, size);
  buffered_ = size;
}

// Padding changes the state and nothing resets it, so an object serves one message and final is
// its last call.
void Sha256Ni::final(std::uint8_t digest[32]) {
  // Taken before padding, since update also adds the padding bytes to total_.
  const std::uint64_t bits = total_ * 8;
  std::uint8_t pad[72] = {0x80};
  // Leaves exactly 8 bytes of a block for the length: 3 held bytes take 53 of padding, while 60
  // take 60 and spill into a second block.
  const std::size_t pad_size = (buffered_ < 56 ? 56 : 120) - buffered_;
  std::uint8_t length[8];
  for (int i = 0; i < 8; ++i) length[i] = static_cast<std::uint8_t>(bits >> (56 - 8 * i));
  update(pad, pad_size);
  update(length, 8);
  for (int i = 0; i < 8; ++i) {
    for (int j = 0; j < 4; ++j) digest[4 * i + j] = static_cast<std::uint8_t>(state_[i] >> (24 - 8 * j));
  }
}

}  // namespace quorvane::files
