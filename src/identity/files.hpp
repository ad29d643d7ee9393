// The identity files in the data directory. The identity itself is normally never
// stored: it is re-derived from the credentials at each unlock and checked against the
// verifier. Two legacy forms of a stored seed (password-encrypted and plain) are still
// read so that older installations can be converted.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "identity/identity.hpp"

namespace quorvane::identity {

inline constexpr const char* kUsernameFile = "username.txt";
inline constexpr const char* kDisplayNameFile = "display_name.txt";
inline constexpr const char* kVerifierFile = "identity.verifier";
inline constexpr const char* kEncryptedKeyFile = "identity.key.enc";
inline constexpr const char* kPlaintextKeyFile = "identity.key";

// What trimming removes from both ends of a stored name.
inline constexpr std::string_view kBlankCharacters = " \t\n\r\f\v";

// The stored username as it was saved (a final line break dropped); none when missing,
// unreadable or blank.
std::optional<std::string> load_username();
Status save_username(std::string_view username);

// The stored display name exactly as written; none when missing or unreadable.
std::optional<std::string> load_display_name();
Status save_display_name(std::string_view display_name);

// SHA-256 of the verifying key in lower-case hexadecimal. The verifying key comes from
// username and password, so a matching verifier proves both.
std::string verifier_text(const Identity& identity);
Status save_verifier(const Identity& identity);
// Whether the stored verifier (trimmed) matches; fails when it cannot be read.
Result<bool> verify_identity(const Identity& identity);

// Binds a username to an identity: username.txt, then the verifier. The first error
// ends it (files already written stay).
Status save_username_and_verifier(std::string_view username, const Identity& identity);

// identity.key.enc: 16-byte salt, 12-byte nonce, ChaCha20-Poly1305 of the seed under
// Argon2id(password, salt).
Status save_identity_encrypted(const Identity& identity, std::string_view password);
Result<Identity> load_identity_encrypted(std::string_view password);

bool encrypted_identity_exists();
bool plaintext_identity_exists();
void remove_encrypted_identity();

// Converts the plain legacy seed file into identity.key.enc and removes it.
Result<Identity> migrate_plaintext_identity(std::string_view password);

// Removes every identity file, ignoring failures.
void clear_all_identity_files();

}  // namespace quorvane::identity
