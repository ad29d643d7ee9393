/*
 * Computes SHA-1 digests and HMAC-SHA1 tags. Input is gathered in a 64-byte block that is
 * compressed when it fills; finish() pads the last block and writes the five chaining words out
 * high byte first. An object serves one digest, because finish() feeds padding into the same
 * state. hmac_sha1 runs two objects in turn, the second taking the first one's digest as its
 * message.
 */
#include "sha1.hpp"

#include <cstring>
#include <string>

namespace quorvane::discovery {
namespace {

class Sha1 {
 public:
  void update(const std::uint8_t* data, std::size_t len) {
    total_ += len;
    while (len > 0) {
      // Take no more than the block still holds: with 60 bytes waiting and 10 arriving, 4 complete
      // the block and 6 start the next.
      const std::size_t take = std::min<std::size_t>(64 - used_, len);
      std::memcpy(block_ + used_, data, take);
      used_ += take;
      data += take;
      len -= take;
      if (used_ == 64) {
        compress();
        used_ = 0;
      }
    }
  }

  Sha1Digest finish() {
    // Must be read before padding, since update() adds the padding bytes to total_ as well.
    const std::uint64_t bits = total_ * 8;
    const std::uint8_t pad = 0x80;
    update(&pad, 1);
    // The zeros may run into another block: after a 60-byte message the 0x80 makes 61, so they
    // fill that block and then 56 bytes of the next.
    const std::uint8_t zero = 0;
    while (used_ != 56) update(&zero, 1);
    std::uint8_t len_bytes[8];
    for (int i = 0; i < 8; ++i) len_bytes[i] = static_cast<std::uint8_t>(bits >> (56 - 8 * i));
    // These eight bytes bring the block from 56 to 64, which triggers the last compress(); h_ is
    // final from here on.
    update(len_bytes, 8);
    Sha1Digest out{};
    for (int i = 0; i < 5; ++i) {
      out[4 * i] = static_cast<std::uint8_t>(h_[i] >> 24);
      out[4 * i + 1] = static_cast<std::uint8_t>(h_[i] >> 16);
      out[4 * i + 2] = static_cast<std::uint8_t>(h_[i] >> 8);
      out[4 * i + 3] = static_cast<std::uint8_t>(h_[i]);
    }
    return out;
  }

 private:
  // n must stay within 1 to 31, as a shift by 32 is undefined; the callers use 1, 5 and 30.
  static std::uint32_t rol(std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

  void compress() {
    std::uint32_t w[80];
    for (int i = 0; i < 16; ++i) {
      w[i] = (std::uint32_t(block_[4 * i]) << 24) | (std::uint32_t(block_[4 * i + 1]) << 16) |
             (std::uint32_t(block_[4 * i + 2]) << 8) | std::uint32_t(block_[4 * i + 3]);
    }
    for (int i = 16; i < 80; ++i) w[i] = rol(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    std::uint32_t a = h_[0], b = h_[1], c = h_[2], d = h_[3], e = h_[4];
    for (int i = 0; i < 80; ++i) {
      std::uint32_t f, k;
      if (i < 20) {
        f = (b & c) | (~b & d);
        k = 0x5A827999;
      } else if (i < 40) {
        f = b ^ c ^ d;
        k = 0x6ED9EBA1;
      } else if (i < 60) {
        f = (b & c) | (b & d) | (c & d);
        k = 0x8F1BBCDC;
      } else {
        f = b ^ c ^ d;
        k = 0xCA62C1D6;
      }
      const std::uint32_t t = rol(a, 5) + f + e + k + w[i];
      e = d;
      d = c;
      c = rol(b, 30);
      b = a;
      a = t;
    }
    h_[0] += a;
    h_[1] += b;
    h_[2] += c;
    h_[3] += d;
    h_[4] += e;
  }

  std::uint32_t h_[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
  std::uint8_t block_[64] = {};
  std::size_t used_ = 0;
  std::uint64_t total_ = 0;
};

}  // namespace

Sha1Digest sha1(std::string_view data) {
  Sha1 s;
  s.update(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
  return s.finish();
}

Sha1Digest hmac_sha1(std::string_view key, std::string_view message) {
  // Zero-filled, so a shorter key is already padded to the block size. A 65-byte key becomes its
  // 20-byte digest and 44 zeros.
  std::uint8_t k[64] = {};
  if (key.size() > 64) {
    const Sha1Digest kd = sha1(key);
    std::memcpy(k, kd.data(), kd.size());
  } else {
    std::memcpy(k, key.data(), key.size());
  }
  std::uint8_t ipad[64], opad[64];
  for (int i = 0; i < 64; ++i) {
    ipad[i] = k[i] ^ 0x36;
    opad[i] = k[i] ^ 0x5c;
  }
  Sha1 inner;
  inner.update(ipad, 64);
  inner.update(reinterpret_cast<const std::uint8_t*>(message.data()), message.size());
  const Sha1Digest inner_digest = inner.finish();
  Sha1 outer;
  outer.update(opad, 64);
  outer.update(inner_digest.data(), inner_digest.size());
  return outer.finish();
}

}  // namespace quorvane::discovery
