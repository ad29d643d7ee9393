// The identity lifecycle driven through the registry, as the front end drives it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "app/former_identities.hpp"
#include "app/testing.hpp"
#include "crypto/contact_data.hpp"
#include "base/hex.hpp"
#include "crypto/primitives.hpp"
#include "db/sealed_records.hpp"
#include "db/sqlite.hpp"
#include "identity/files.hpp"

namespace quorvane::identity {
namespace {

namespace fs = std::filesystem;

// Drives the identity commands while reading and writing the files in the data directory directly.
// This lets a test start from files the commands would not write themselves, and check what they
// leave on disk.
class IdentityCommands : public quorvane::testing::AppFixture {
 protected:
  fs::path file(const char* name) const { return data_dir() / name; }
  void write(const char* name, const std::string& content) {
    // The stream is a temporary, closed at the end of the statement, so the content is on disk
    // before the next command reads it. Existing content is replaced, and binary mode keeps line
    // breaks as given.
    std::ofstream(file(name), std::ios::binary) << content;
  }
  void write(const char* name, const crypto::Bytes& bytes) {
    write(name, std::string(bytes.begin(), bytes.end()));
  }
  std::string read(const char* name) const {
    std::ifstream in(file(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  unsigned mode(const char* name) const {
    struct stat info {};
    EXPECT_EQ(::stat(file(name).c_str(), &info), 0) << name;
    // Keeps only the permission bits; the rest of the mode holds the file type.
    return info.st_mode & 0777;
  }
  // What a restart does to the identity: the process forgets it.
  void lock() { (*app_.state().identity->lock().value()).reset(); }
  // Loads an identity in memory only: no username, verifier or seed file is written, a state the
  // setup command does not produce.
  void install(const Bytes32& seed) { *app_.state().identity->lock().value() = Identity::from_secret_bytes(seed); }
  std::string peer_id() { return ok("get_identity_info")["public_key"]; }
  // Four flags in a fixed order: has identity, has stored username, needs migration, is unlocked.
  // After a setup and a restart they read true, true, false, false.
  json status() {
    return {ok("has_identity"), ok("has_stored_username"), ok("needs_migration"), ok("is_unlocked")};
  }
  // Computed without the app, so an expected id never comes from the command under test.
  static std::string peer_id_of(std::string_view username, std::string_view password) {
    return derive_identity(username, password)->peer_id();
  }
  // A seed file encrypted the way identity.key.enc is, around any plaintext.
  static crypto::Bytes encrypted_key_file(std::string_view password, const crypto::Bytes& plaintext) {
    // The file is salt, nonce, then the sealed bytes, in that order, and the reader takes the
    // first two from the file. Fixed values therefore work and make the content repeatable. The
    // plaintext is free, so a test can seal one of the wrong length under a correct password.
    crypto::Bytes salt(16, 7);
    crypto::Nonce nonce{};
    auto key = crypto::password_key(password, salt);
    crypto::Bytes file = salt;
    file.insert(file.end(), nonce.begin(), nonce.end());
    const crypto::Bytes sealed = crypto::aead_encrypt(*key, nonce, plaintext);
    file.insert(file.end(), sealed.begin(), sealed.end());
    return file;
  }
};

TEST_F(IdentityCommands, SetupLockUnlockAndTheFilesItWrites) {
  EXPECT_EQ(status(), json({false, false, false, false}));
  EXPECT_EQ(err("get_identity_info"), "No identity loaded");

  ok("setup_identity", R"({"username":"alice","password":"correct horse","displayName":"Alice A."})");
  EXPECT_EQ(status(), json({true, true, false, true}));
  const json info = ok("get_identity_info");
  EXPECT_EQ(info["public_key"], peer_id_of("alice", "correct horse"));
  // The id has 64 hexadecimal digits, so the fingerprint is its last 6.
  EXPECT_EQ(info["fingerprint"], info["public_key"].get<std::string>().substr(58));
  EXPECT_EQ(info["display_name"], "Alice A.");

  EXPECT_EQ(read(kUsernameFile), "alice");
  const std::string verifier = read(kVerifierFile);
  // The verifier is the hash of the id's 32 bytes, not of its 64 digits, written in hexadecimal
  // without a line break.
  EXPECT_EQ(verifier, to_hex(crypto::sha256(from_hex(info["public_key"].get<std::string>()).value())));
  EXPECT_EQ(mode(kVerifierFile), 0600u);

  lock();
  EXPECT_EQ(status(), json({true, true, false, false}));
  EXPECT_EQ(err("unlock_identity", R"({"password":"wrong horse"})"), "Wrong password");
  // A username given with the call is used in place of the stored one, so the right password with
  // another name derives another identity and is refused.
  EXPECT_EQ(err("unlock_identity", R"({"password":"correct horse","username":"bob"})"), "Wrong password");
  // Neither refused attempt may leave an identity loaded.
  EXPECT_EQ(status(), json({true, true, false, false}));

  write(kVerifierFile, verifier + "\n");  // a trailing line break still matches
  // A null username counts as not given, so the stored one is used.
  ok("unlock_identity", R"({"password":"correct horse","username":null})");
  EXPECT_EQ(peer_id(), info["public_key"]);

  ok("update_display_name", R"({"displayName":" Ally \n"})");
  // The display name is kept exactly as sent: blanks and line break included.
  EXPECT_EQ(ok("get_identity_info")["display_name"], " Ally \n");
}

TEST_F(IdentityCommands, UnlockWithoutVerifierFailsWithTheFileErrorNotWrongPassword) {
  // A name with no verifier beside it: there is nothing to compare the password with, so the error
  // must tell of the absent file and not blame the password.
  write(kUsernameFile, "alice\n");
  EXPECT_EQ(err("unlock_identity", R"({"password":"x"})"), "No such file or directory");
}

TEST_F(IdentityCommands, BlankStoredUsernameCountsAsNone) {
  // A file that holds only blanks does not make an identity, so all four flags stay false although
  // the file exists.
  write(kUsernameFile, "  \n");
  EXPECT_EQ(status(), json({false, false, false, false}));
  EXPECT_EQ(err("unlock_identity", R"({"password":"x"})"), "No identity found");

  Bytes32 seed{};
  seed.fill(9);
  // The blank name file is still there. It must not hide the seed file: unlocking has to go on to
  // this one and load the seed it holds.
  write(kEncryptedKeyFile, encrypted_key_file("pw", crypto::Bytes(seed.begin(), seed.end())));
  ok("unlock_identity", R"({"password":"pw"})");
  EXPECT_EQ(peer_id(), Identity::from_secret_bytes(seed).peer_id());
}

// The identity comes from the username as typed: blanks around it are part of it, and
// the name read back after a restart must be the one that was stored.
TEST_F(IdentityCommands, UsernameWithBlanksAroundItUnlocksAfterARestart) {
  ok("setup_identity", R"({"username":" alice ","password":"pw","displayName":"A"})");
  const std::string set_up = peer_id();
  EXPECT_EQ(set_up, peer_id_of(" alice ", "pw"));
  // Shows that the blanks do change the derived id; without this the test would prove nothing
  // about trimming.
  EXPECT_NE(set_up, peer_id_of("alice", "pw"));
  EXPECT_EQ(read(kUsernameFile), " alice ");

  lock();
  ok("unlock_identity", R"({"password":"pw"})");
  EXPECT_EQ(peer_id(), set_up);
  lock();
  ok("unlock_identity", R"({"password":"pw","username":" alice "})");
  EXPECT_EQ(peer_id(), set_up);
  lock();
  // The name given with the call is not trimmed or matched loosely either: without its blanks it
  // is a different identity.
  EXPECT_EQ(err("unlock_identity", R"({"password":"pw","username":"alice"})"), "Wrong password");

  // A line break an editor added at the end of the file is not part of the name.
  for (const char* ending : {"\n", "\r\n"}) {
    // Rewrites the name as an editor would save it. Only the line ending may be dropped on
    // reading: trimming the blanks as well would derive another id, and unlocking would fail.
    write(kUsernameFile, std::string(" alice ") + ending);
    lock();
    ok("unlock_identity", R"({"password":"pw"})");
    EXPECT_EQ(peer_id(), set_up);
  }
}

// A blank name would be stored and then read back as no identity after a restart.
TEST_F(IdentityCommands, SetupRefusesABlankUsernameAndWritesNothing) {
  for (const char* username : {"", " ", " \t\n \r"}) {
    // Built as a value and then dumped, so that the tabs and line breaks in the third name are
    // escaped into valid JSON.
    const json args = {{"username", username}, {"password", "pw"}, {"displayName", "Nobody"}};
    EXPECT_EQ(err("setup_identity", args.dump()), "Username cannot be empty") << args.dump();
  }
  EXPECT_EQ(status(), json({false, false, false, false}));
  // The refusal has to come before the first write; otherwise a display name or a blank name would
  // stay behind.
  EXPECT_FALSE(std::filesystem::exists(data_dir() / kUsernameFile));
  EXPECT_FALSE(std::filesystem::exists(data_dir() / kDisplayNameFile));
}

TEST_F(IdentityCommands, PlainLegacySeedMigratesToEncryptedFileThenUnlocks) {
  Bytes32 seed{};
  seed.fill(3);
  const std::string expected = Identity::from_secret_bytes(seed).peer_id();
  write(kPlaintextKeyFile, crypto::Bytes(seed.begin(), seed.end()));
  // A plain seed file counts as an identity and asks for migration, without a stored username.
  EXPECT_EQ(status(), json({true, false, true, false}));

  ok("migrate_identity", R"({"password":"pw"})");
  EXPECT_EQ(peer_id(), expected);
  EXPECT_FALSE(fs::exists(file(kPlaintextKeyFile)));
  // 76 bytes are 16 of salt, 12 of nonce, the 32 of the seed and 16 of authentication tag.
  EXPECT_EQ(fs::file_size(file(kEncryptedKeyFile)), 76u);
  EXPECT_EQ(mode(kEncryptedKeyFile), 0600u);
  EXPECT_EQ(status(), json({true, false, false, true}));

  lock();
  // No username is stored here, so the password is proved by decrypting the seed file, and the
  // error is that of the file and not "Wrong password".
  EXPECT_EQ(err("unlock_identity", R"({"password":"nope"})"), "wrong password or corrupted key file");
  // A username whose derivation differs keeps the seed file: nothing is bound.
  ok("unlock_identity", R"({"password":"pw","username":"carol"})");
  EXPECT_EQ(peer_id(), expected);
  // The seed did not come from carol's credentials, so it cannot be derived again from them:
  // removing the file would lose the identity.
  EXPECT_TRUE(fs::exists(file(kEncryptedKeyFile)));
  EXPECT_FALSE(fs::exists(file(kUsernameFile)));
}

TEST_F(IdentityCommands, LegacySeedOfTheSameCredentialsIsBoundToTheUsername) {
  // The legacy seed is exactly the one these credentials derive, which is what allows it to be
  // bound to the name.
  const auto derived = derive_identity("dave", "pw");
  const Bytes32& seed = derived->seed();
  write(kPlaintextKeyFile, crypto::Bytes(seed.begin(), seed.end()));

  ok("migrate_identity", R"({"password":"pw","username":"dave"})");
  EXPECT_EQ(peer_id(), derived->peer_id());
  // Once bound, the seed can be derived again from name and password, so neither form of seed file
  // stays on disk.
  EXPECT_FALSE(fs::exists(file(kEncryptedKeyFile)));
  EXPECT_FALSE(fs::exists(file(kPlaintextKeyFile)));
  EXPECT_EQ(read(kUsernameFile), "dave");

  lock();
  // With both seed files gone, this can only succeed through the stored username and its verifier.
  ok("unlock_identity", R"({"password":"pw"})");
  EXPECT_EQ(peer_id(), derived->peer_id());
}

TEST_F(IdentityCommands, DamagedSeedFilesGiveTheirErrorsAndChangeNothing) {
  struct Case {
    const char* file;
    crypto::Bytes content;
    const char* command;
    const char* error;
  };
  // The sizes sit at the edges. 27 bytes are one short of salt and nonce (16 + 12); 28 have both
  // but nothing to authenticate; the third file decrypts, but to 31 bytes instead of 32; the plain
  // file has 33, one too many.
  const Case cases[] = {
      {kEncryptedKeyFile, crypto::Bytes(27, 1), "unlock_identity", "encrypted key blob too short"},
      {kEncryptedKeyFile, crypto::Bytes(28, 1), "unlock_identity", "wrong password or corrupted key file"},
      {kEncryptedKeyFile, encrypted_key_file("pw", crypto::Bytes(31, 5)), "unlock_identity",
       "decrypted key has wrong length"},
      {kPlaintextKeyFile, crypto::Bytes(33, 1), "migrate_identity", "old key file has invalid length"},
  };
  for (const Case& c : cases) {
    write(c.file, c.content);
    EXPECT_EQ(err(c.command, R"({"password":"pw"})"), c.error) << c.file;
    // A failed attempt must leave the file byte for byte as it was, since it may be the only copy
    // of the seed.
    EXPECT_EQ(read(c.file), std::string(c.content.begin(), c.content.end()));
    EXPECT_FALSE(ok("is_unlocked"));
    // Removes the file so that the next case meets only its own.
    fs::remove(file(c.file));
  }
  EXPECT_FALSE(fs::exists(file(kEncryptedKeyFile)));
  // With no plain file left, the error of reading it is passed on behind the step's prefix.
  EXPECT_EQ(err("migrate_identity", R"({"password":"pw"})"), "failed to read old key: No such file or directory");
}

TEST_F(IdentityCommands, ResetForgetsEverythingAndTheSameCredentialsComeBack) {
  ok("setup_identity", R"({"username":"erin","password":"pw","displayName":"Erin"})");
  const std::string before = peer_id();
  // Not a valid seed, on purpose: reset has to delete the file without needing to read it.
  write(kPlaintextKeyFile, "legacy");
  ok("reset_identity");
  EXPECT_EQ(status(), json({false, false, false, false}));
  for (const char* name : {kUsernameFile, kVerifierFile, kEncryptedKeyFile, kPlaintextKeyFile, kDisplayNameFile}) {
    EXPECT_FALSE(fs::exists(file(name))) << name;
  }
  ok("setup_identity", R"({"username":"erin","password":"pw","displayName":"Erin"})");
  // The identity depends on nothing but the credentials, so no deleted file was needed to get the
  // same id back.
  EXPECT_EQ(peer_id(), before);
}

TEST_F(IdentityCommands, PoisonedIdentityLockIsReportedAndClearsNothing) {
  app_.state().identity->poison();
  // Even a plain query has to report the poisoned lock; answering "false" would make a failed
  // state look like a locked app.
  EXPECT_EQ(err("is_unlocked"), kPoisonedLockText);
  EXPECT_EQ(err("get_identity_info"), kPoisonedLockText);
  EXPECT_EQ(err("rotate_identity", R"({"currentPassword":"a","newUsername":"b","newPassword":"c"})"),
            kPoisonedLockText);
}

// Rotation: a contact record and two group keys (one sealed at rest, one legacy plain)
// stored under the current identity.
class Rotation : public IdentityCommands {
 protected:
  void SetUp() override {
    IdentityCommands::SetUp();
    // Has to come first: the contact and the group key below are sealed under the identity it
    // loads.
    ok("setup_identity", R"({"username":"alice","password":"old pw","displayName":"Alice"})");
    old_peer_id_ = peer_id();
    seal_contact();
    group_key_ = ok("generate_group_key").get<std::string>();
    const std::string at_rest = ok("encrypt_at_rest", json({{"plaintextHex", group_key_}}).dump());
    store_group_key("sealed", at_rest);
    store_group_key("legacy", kLegacyPlainKey);
  }
  void seal_contact() {
    // Sealed with the seed of the loaded identity and inserted by SQL, so the exact stored text is
    // known and can be compared after a rotation.
    auto sealed = crypto::encrypt_contact_data((*app_.state().identity->lock().value())->seed(), kContactRecord);
    auto stmt = db::Statement::prepare(raw_db(),
                                       "INSERT INTO contacts (peer_id, added_at, encrypted_data, is_encrypted) "
                                       "VALUES ('bob', 1, ?1, 1)");
    ASSERT_TRUE(stmt.ok() && stmt->bind_blob(1, sealed->data(), sealed->size()).ok() && stmt->run().ok());
  }
  void store_group_key(const std::string& group, const std::string& stored) {
    ok("db_save_group_key", json({{"groupId", group}, {"symmetricKey", stored}}).dump());
  }
  std::string stored_group_key(const std::string& group) {
    auto stmt = db::Statement::prepare(raw_db(), "SELECT symmetric_key FROM group_keys WHERE group_id = ?1");
    // A row must exist; the column below is read from the row this step lands on.
    EXPECT_TRUE(stmt.ok() && stmt->bind(1, group).ok() && stmt->step().value());
    return stmt->column_text(0);
  }
  // The contact record as the unlocked identity reads it.
  Result<std::string> contact_record() {
    auto stmt = db::Statement::prepare(raw_db(), "SELECT encrypted_data FROM contacts WHERE peer_id = 'bob'");
    EXPECT_TRUE(stmt.ok() && stmt->step().value());
    const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt->raw(), 0));
    // Copied at once, because SQLite's pointer is valid only until the statement is stepped again
    // or finalised.
    const std::vector<std::uint8_t> blob(data, data + sqlite3_column_bytes(stmt->raw(), 0));
    return crypto::decrypt_contact_data((*app_.state().identity->lock().value())->seed(), blob);
  }
  // Checks the three kinds of stored data at once: the contact opens under the current seed, the
  // sealed group key still gives the original key, and the plain legacy key is the same text as
  // before. It needs an unlocked identity.
  void expect_stored_data_readable() {
    auto record = contact_record();
    ASSERT_TRUE(record.ok()) << record.error();
    EXPECT_EQ(*record, kContactRecord);
    EXPECT_EQ(ok("decrypt_at_rest", json({{"ciphertextHex", stored_group_key("sealed")}}).dump()), group_key_);
    EXPECT_EQ(stored_group_key("legacy"), kLegacyPlainKey);
  }

  // Compared as exact text after a rotation. Its keys are in alphabetical order, the order in
  // which the JSON library writes them by default, so the comparison also holds if the record is
  // parsed and written again.
  static constexpr const char* kContactRecord =
      R"({"direction":"incoming","display_name":"Bob","peer_id":"bob","status":"accepted"})";
  static constexpr const char* kLegacyPlainKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
  static constexpr const char* kRotateArgs =
      R"({"currentPassword":"old pw","newUsername":"alice2","newPassword":"new pw"})";
  // Taken before any rotation, as afterwards the app answers with the new id.
  std::string old_peer_id_;
  std::string group_key_;
};

TEST_F(Rotation, ReturnsASignedNoticeAndKeepsStoredDataReadable) {
  const std::string old_sealed_key = stored_group_key("sealed");
  const json notice = ok("rotate_identity", kRotateArgs);
  EXPECT_EQ(notice["old_public_key"], old_peer_id_);
  EXPECT_EQ(notice["new_public_key"], peer_id_of("alice2", "new pw"));
  // The notice must verify with the old id as signer and the new id as the signed value, which
  // goes in the field called `x25519PublicHex`. Peers that know only the old id can thus check who
  // follows it.
  EXPECT_TRUE(ok("verify_key_exchange", json({{"senderEd25519PubHex", old_peer_id_},
                                              {"x25519PublicHex", notice["new_public_key"]},
                                              {"signatureHex", notice["signature"]}})
                                            .dump()));

  const json info = ok("get_identity_info");
  EXPECT_EQ(info["public_key"], notice["new_public_key"]);
  // Rotation takes no display name, so the one already set has to survive.
  EXPECT_EQ(info["display_name"], "Alice");
  EXPECT_EQ(read(kUsernameFile), "alice2");
  EXPECT_NE(stored_group_key("sealed"), old_sealed_key);
  expect_stored_data_readable();

  lock();
  EXPECT_EQ(err("unlock_identity", R"({"password":"old pw"})"), "Wrong password");
  ok("unlock_identity", R"({"password":"new pw"})");
  // Repeated after a restart, to show that the stored data fits the identity derived from the new
  // files and not just the one that was in memory.
  expect_stored_data_readable();
}

TEST_F(Rotation, RefusalsChangeNothing) {
  EXPECT_EQ(err("rotate_identity", R"({"currentPassword":"bad","newUsername":"x","newPassword":"y"})"),
            "Wrong password");
  // A wrong current password must be noticed before any record is sealed again, so the id, the
  // name file and the stored data are all checked.
  EXPECT_EQ(peer_id(), old_peer_id_);
  EXPECT_EQ(read(kUsernameFile), "alice");
  expect_stored_data_readable();

  lock();
  // Being locked is told apart from a wrong password: these are the right credentials, but no
  // identity is loaded to rotate from.
  EXPECT_EQ(err("rotate_identity", kRotateArgs), "Not unlocked");

  // Unlocked, but no username and no seed file to prove the password with.
  fs::remove(file(kUsernameFile));
  // Puts the identity back in memory only, since unlocking would need the name file just removed.
  install(derive_identity("alice", "old pw")->seed());
  EXPECT_EQ(err("rotate_identity", kRotateArgs), "No identity to rotate");
}

TEST_F(Rotation, FailureToWriteTheNewBindingRollsEverythingBack) {
  const std::string verifier = read(kVerifierFile);
  const std::string sealed_key = stored_group_key("sealed");
  // The verifier cannot be replaced: its name is taken by a directory.
  fs::remove(file(kVerifierFile));
  fs::create_directory(file(kVerifierFile));
  // Something inside keeps the directory from being removed as an empty one to make room for the
  // new verifier.
  fs::create_directory(file(kVerifierFile) / "keep");

  // Any error will do: the wording comes from the file system, and what matters is that the call
  // fails.
  EXPECT_FALSE(err("rotate_identity", kRotateArgs).empty());
  EXPECT_EQ(peer_id(), old_peer_id_);
  EXPECT_EQ(read(kUsernameFile), "alice");
  // The very same ciphertext, so the re-sealing was undone in the database and not repeated with
  // the old key.
  EXPECT_EQ(stored_group_key("sealed"), sealed_key);
  // No rotation had succeeded before, so the setting must be absent altogether and not merely an
  // empty list.
  EXPECT_EQ(db::read_app_setting(raw_db(), kFormerIdentitiesSetting).value(), std::nullopt);
  expect_stored_data_readable();
}

}  // namespace
}  // namespace quorvane::identity
