/*
 * Turns minisign's text formats into raw bytes and checks them with libsodium. Both ways of
 * reading a key end in parse_public_key, and its result is what verify_minisign needs. That
 * function checks the layout first, then the key id, then the signature over the data, and last
 * the one over the trusted comment, which it returns only when both hold. Each failure leaves at
 * once with its own message.
 */
#include "updater/minisign.hpp"

#include <sodium.h>

#include <vector>

namespace quorvane::updater {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

// The lines are views into the caller's text, which must outlive them. Blank lines at the end are
// dropped but inner ones count: "a\r\nb\n\n" gives "a" and "b".
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    // npos + 1 wraps to 0, so without this break a last line with no newline would be read
    // forever.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

Result<std::vector<unsigned char>> decode_base64(std::string_view text) {
  // Never an empty buffer: libsodium may not be handed a null output pointer.
  std::vector<unsigned char> out(text.size() + 1);
  size_t size = 0;
  // With no ignored characters and no end pointer, the whole text must decode: a stray space or
  // missing padding is an error.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &size, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return fail("invalid base64");
  }
  out.resize(size);
  return out;
}

}  // namespace

Result<MinisignPublicKey> parse_public_key(std::string_view text) {
  auto lines = split_lines(text);
  // The comment line is optional, so one or two lines are accepted, but nothing may follow the key
  // line.
  if (!lines.empty() && lines.front().starts_with(kUntrusted)) lines.erase(lines.begin());
  if (lines.size() != 1) return fail("invalid public key: expected one key line");
  auto raw = decode_base64(lines.front());
  if (!raw) return raw.failure("invalid public key: ");
  // 2 algorithm bytes + 8 of key id + 32 of key = 42; the fixed offsets below rely on this.
  if (raw->size() != 42) return fail("invalid public key: wrong length");
  if ((*raw)[0] != 'E' || (*raw)[1] != 'd') return fail("invalid public key: unsupported algorithm");
  MinisignPublicKey key;
  std::copy(raw->begin() + 2, raw->begin() + 10, key.key_id.begin());
  std::copy(raw->begin() + 10, raw->end(), key.key.begin());
  return key;
}

Result<MinisignPublicKey> public_key_from_setting(std::string_view base64_text) {
  // The setting is encoded twice: this removes the outer layer, and parse_public_key decodes the
  // key line inside.
  auto text = decode_base64(base64_text);
  if (!text) return text.failure("invalid public key setting: ");
  return parse_public_key(std::string_view(reinterpret_cast<const char*>(text->data()), text->size()));
}

Result<VerifiedSignature> verify_minisign(const MinisignPublicKey& key, std::string_view data,
                                          std::string_view signature_text) {
  const auto lines = split_lines(signature_text);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) {
    return fail("invalid signature: expected the four lines of a minisign signature");
  }
  auto sig = decode_base64(lines[1]);
  // The signature line holds 2 algorithm bytes, 8 of key id and a 64-byte signature, 74 in all.
  if (!sig || sig->size() != 2 + 8 + crypto_sign_BYTES) return fail("invalid signature: malformed signature line");
  auto global = decode_base64(lines[3]);
  if (!global || global->size() != crypto_sign_BYTES) return fail("invalid signature: malformed global signature");

  // The id only picks out a wrong key early with a clearer message; the signature checks below are
  // what prove anything.
  if (!std::equal(key.key_id.begin(), key.key_id.end(), sig->begin() + 2)) {
    return fail("signature verification failed: signed with a different key");
  }
  const unsigned char* signature = sig->data() + 10;
  // Only the case of the second letter tells the modes apart: "ED" signs the hash, "Ed" the data
  // itself.
  const bool prehashed = (*sig)[0] == 'E' && (*sig)[1] == 'D';
  const bool legacy = (*sig)[0] == 'E' && (*sig)[1] == 'd';
  if (!prehashed && !legacy) return fail("invalid signature: unsupported algorithm");

  int verdict;
  if (prehashed) {
    unsigned char digest[crypto_generichash_BYTES_MAX];  // BLAKE2b-512
    // The digest length is an input to BLAKE2b, so it must be the full 64 bytes to match what was
    // signed.
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                       nullptr, 0);
    verdict = crypto_sign_verify_detached(signature, digest, sizeof digest, key.key.data());
  } else {
    verdict = crypto_sign_verify_detached(signature, reinterpret_cast<const unsigned char*>(data.data()),
                                          data.size(), key.key.data());
  }
  if (verdict != 0) return fail("signature verification failed: the file does not match its signature");

  // The global signature covers the file signature followed by the trusted comment.
  const std::string_view comment = lines[2].substr(kTrusted.size());
  // For an 11-byte comment this is 64 + 11 = 75 bytes. The prefix and line ending are not part of
  // it.
  std::vector<unsigned char> bound(signature, signature + crypto_sign_BYTES);
  bound.insert(bound.end(), comment.begin(), comment.end());
  if (crypto_sign_verify_detached(global->data(), bound.data(), bound.size(), key.key.data()) != 0) {
    return fail("signature verification failed: the trusted comment does not match its signature");
  }
  return VerifiedSignature{std::string(comment)};
}

}  // namespace quorvane::updater
