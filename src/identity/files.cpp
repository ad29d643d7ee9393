/*
 * Keeps the username, display name, verifier and sealed seed as small files in the data directory.
 * Saving creates that directory and replaces the file whole; the name loaders reduce a read error
 * to an empty optional, while the key and verifier readers pass the reason on. Saving and loading
 * the encrypted seed share one byte layout and must change together. Migration goes through the
 * encrypted save before it deletes the plain file.
 */
#include "identity/files.hpp"

#include <algorithm>
#include <filesystem>

#include "base/data_dir.hpp"
#include "base/hex.hpp"
#include "crypto/primitives.hpp"
#include "base/file_io.hpp"

namespace quorvane::identity {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kSaltSize = 16;
// Salt and nonce stand in front of the sealed seed: 16 + 12 bytes, so the ciphertext starts at
// offset 28.
constexpr std::size_t kHeaderSize = kSaltSize + crypto::kNonceSize;

fs::path file_in_data_dir(const char* name) { return data_dir() / name; }

// Returns a view into the argument, valid only while that text lives. For " ab " first is 1 and
// last is 2, giving length 2; blank text gives an empty view.
std::string_view trim(std::string_view text) {
  constexpr std::string_view kBlank = kBlankCharacters;
  const auto first = text.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kBlank);
  return text.substr(first, last - first + 1);
}

// An empty file yields an empty string, not an empty optional; only a failed read gives the
// latter.
std::optional<std::string> read_text(const char* name) {
  auto content = read_whole_file(file_in_data_dir(name));
  if (!content) return std::nullopt;
  return std::string(content->begin(), content->end());
}

// Every save creates the data directory first, then replaces the file whole.
Status save_file(const char* name, std::span<const std::uint8_t> bytes, unsigned mode) {
  const fs::path dir = data_dir();
  if (Status created = create_directory_tree(dir); !created) return created;
  return write_file_atomically(dir / name, bytes, mode);
}

void remove_ignoring_errors(const char* name) {
  std::error_code ignored;
  fs::remove(file_in_data_dir(name), ignored);
}

// A failed lookup counts as absent, since this overload returns false on error.
bool exists(const char* name) {
  std::error_code ignored;
  return fs::exists(file_in_data_dir(name), ignored);
}

}  // namespace

std::optional<std::string> load_username() {
  auto text = read_text(kUsernameFile);
  if (!text) return std::nullopt;
  // The identity is derived from the username exactly as it was typed, blanks included:
  // only a line break that an editor may have added at the end is not part of it.
  std::string_view username = *text;
  // The order matters: "ann\r\n" loses "\n" and then "\r". At most one of each goes, so "ann\n\n"
  // keeps a line break.
  if (username.ends_with('\n')) username.remove_suffix(1);
  if (username.ends_with('\r')) username.remove_suffix(1);
  // Trimming serves only this blank test; the returned name keeps its own leading and trailing
  // blanks.
  if (trim(username).empty()) return std::nullopt;
  return std::string(username);
}

Status save_username(std::string_view username) {
  return save_file(kUsernameFile, text_bytes(username), kDefaultFileMode);
}

std::optional<std::string> load_display_name() { return read_text(kDisplayNameFile); }

Status save_display_name(std::string_view display_name) {
  return save_file(kDisplayNameFile, text_bytes(display_name), kDefaultFileMode);
}

std::string verifier_text(const Identity& identity) {
  // The 32-byte digest becomes 64 hexadecimal characters.
  return to_hex(crypto::sha256(identity.verifying_key()));
}

Status save_verifier(const Identity& identity) {
  return save_file(kVerifierFile, text_bytes(verifier_text(identity)), kOwnerOnly);
}

Result<bool> verify_identity(const Identity& identity) {
  auto content = read_whole_file(file_in_data_dir(kVerifierFile));
  if (!content) return content.failure();
  const std::string stored(content->begin(), content->end());
  return trim(stored) == verifier_text(identity);
}

Status save_username_and_verifier(std::string_view username, const Identity& identity) {
  if (Status s = save_username(username); !s) return s;
  return save_verifier(identity);
}

Status save_identity_encrypted(const Identity& identity, std::string_view password) {
  const fs::path dir = data_dir();
  if (Status created = create_directory_tree(dir); !created) return created;

  // A fresh salt for each save, so saving again under the same password derives a different key.
  std::array<std::uint8_t, kSaltSize> salt{};
  crypto::random_bytes(salt);
  auto key = crypto::password_key(password, salt);
  if (!key) return key.failure("argon2 key derive failed: ");
  crypto::ScopedWipe wipe_key(*key);

  crypto::Nonce nonce{};
  crypto::random_bytes(nonce);
  const crypto::Bytes sealed_seed = crypto::aead_encrypt(*key, nonce, identity.seed());

  // Salt and nonce are stored unencrypted because loading needs both before it can decrypt.
  crypto::Bytes blob(salt.begin(), salt.end());
  blob.insert(blob.end(), nonce.begin(), nonce.end());
  blob.insert(blob.end(), sealed_seed.begin(), sealed_seed.end());
  return write_file_atomically(dir / kEncryptedKeyFile, blob, kOwnerOnly);
}

Result<Identity> load_identity_encrypted(std::string_view password) {
  auto blob = read_whole_file(file_in_data_dir(kEncryptedKeyFile));
  if (!blob) return blob.failure("failed to read key file: ");
  // Keeps the slices below in range. A blob of exactly 28 bytes passes with an empty ciphertext
  // and is left to decryption to reject.
  if (blob->size() < kHeaderSize) return fail("encrypted key blob too short");

  const std::span<const std::uint8_t> bytes(*blob);
  auto key = crypto::password_key(password, bytes.first(kSaltSize));
  if (!key) return key.failure("argon2 key derive failed: ");
  crypto::ScopedWipe wipe_key(*key);

  crypto::Nonce nonce{};
  std::copy_n(bytes.begin() + kSaltSize, crypto::kNonceSize, nonce.begin());
  auto seed = crypto::aead_decrypt(*key, nonce, bytes.subspan(kHeaderSize));
  // Authenticated decryption fails alike for a wrong key and for altered bytes, hence one message
  // for both causes.
  if (!seed) return fail("wrong password or corrupted key file");
  crypto::ScopedWipe wipe_seed(*seed);
  // The copy below fills a 32-byte array, so a longer seed would run past its end.
  if (seed->size() != 32) return fail("decrypted key has wrong length");

  Bytes32 raw{};
  crypto::ScopedWipe wipe_raw(raw);
  std::copy(seed->begin(), seed->end(), raw.begin());
  return Identity::from_secret_bytes(raw);
}

bool encrypted_identity_exists() { return exists(kEncryptedKeyFile); }
bool plaintext_identity_exists() { return exists(kPlaintextKeyFile); }
void remove_encrypted_identity() { remove_ignoring_errors(kEncryptedKeyFile); }

Result<Identity> migrate_plaintext_identity(std::string_view password) {
  const fs::path legacy = file_in_data_dir(kPlaintextKeyFile);
  auto seed = read_whole_file(legacy);
  if (!seed) return seed.failure("failed to read old key: ");
  crypto::ScopedWipe wipe_seed(*seed);
  if (seed->size() != 32) return fail("old key file has invalid length");

  Bytes32 raw{};
  crypto::ScopedWipe wipe_raw(raw);
  std::copy(seed->begin(), seed->end(), raw.begin());
  Identity identity = Identity::from_secret_bytes(raw);
  // The plain file is still in place here, so a failed save loses nothing and the migration can be
  // tried again.
  if (Status saved = save_identity_encrypted(identity, password); !saved) return saved.failure();

  std::error_code ec;
  fs::remove(legacy, ec);
  // By now the encrypted copy is complete; this failure means that the plain file may remain
  // beside it.
  if (ec) return fail("failed to remove old key file: " + ec.message());
  return identity;
}

void clear_all_identity_files() {
  // Each removal stands alone, so a missing file does not keep the later ones from being removed.
  for (const char* name : {kUsernameFile, kVerifierFile, kEncryptedKeyFile, kPlaintextKeyFile, kDisplayNameFile}) {
    remove_ignoring_errors(name);
  }
}

}  // namespace quorvane::identity
