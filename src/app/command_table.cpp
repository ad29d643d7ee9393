/*
 * Holds the fixed list of native commands, giving each name its argument list and flags for the
 * shared state it works with, and answers lookups by name. Small constexpr helpers build the
 * argument entries, and a function-local static vector holds the result, which both public
 * functions read without changing it. The handlers are registered elsewhere under the same names
 * and read their arguments by the same keys, so a renamed command or key has to change in both
 * places.
 */
#include "app/command_table.hpp"

#include "app/decrypt_batch.hpp"
#include "db/records.hpp"

namespace quorvane {
namespace {

// Text says nothing about the content. Hex arguments are declared this way too, and the handler
// checks them: encrypt_at_rest decodes plaintextHex itself and answers "invalid plaintext hex"
// when that fails. Pass string literals as keys, since a string_view does not own its characters.
constexpr ArgSignature text(std::string_view key) { return {key, ArgType::Text}; }
// The third value marks the argument as one the caller may leave out. The handler then reads it
// with args.optional_text and picks the fallback: db_add_contact called with only peerId and
// displayName stores the status "accepted" and the direction "outgoing".
constexpr ArgSignature optional_text(std::string_view key) { return {key, ArgType::Text, true}; }
constexpr ArgSignature integer(std::string_view key) { return {key, ArgType::Integer}; }
constexpr ArgSignature optional_integer(std::string_view key) { return {key, ArgType::Integer, true}; }
// Declared for file offsets and chunk lengths. Sizes and versions kept in the database, such as
// the size of db_save_transfer, are declared with integer instead.
constexpr ArgSignature unsigned_integer(std::string_view key) { return {key, ArgType::Unsigned}; }
constexpr ArgSignature int32(std::string_view key) { return {key, ArgType::Int32}; }
constexpr ArgSignature optional_int32(std::string_view key) { return {key, ArgType::Int32, true}; }
constexpr ArgSignature boolean(std::string_view key) { return {key, ArgType::Boolean}; }
constexpr ArgSignature text_list(std::string_view key) { return {key, ArgType::TextList}; }
constexpr ArgSignature byte_list(std::string_view key) { return {key, ArgType::ByteList}; }
// The reader turns the JSON value into a typed object held in a std::any, and the handler must ask
// for exactly that type: read_decrypt_requests stores a DecryptRequests, which decrypt_batch
// fetches with args.record<DecryptRequests>("requests"). The false is spelled out only to reach
// the fourth member, so a record argument is a required one.
constexpr ArgSignature record(std::string_view key, RecordReader reader) { return {key, ArgType::Record, false, reader}; }

constexpr unsigned I = kUsesIdentity, D = kUsesDatabase, S = kUsesShell;

// Built on the first call, which C++ makes safe when several threads arrive together, and also
// usable from another file's static initialiser. The vector is const, so later reads need no lock
// and its elements never move. A row without flags, such as verify_key_exchange, has a handler
// that does not touch the application state.
const std::vector<CommandSignature>& table() {
  static const std::vector<CommandSignature> commands = {
      // Identity
      {"has_identity", {}, S},
      {"has_stored_username", {}, S},
      {"needs_migration", {}, S},
      {"is_unlocked", {}, I},
      {"setup_identity", {text("username"), text("password"), text("displayName")}, S | I},
      {"unlock_identity", {text("password"), optional_text("username")}, S | I},
      {"migrate_identity", {text("password"), optional_text("username")}, S | I},
      {"rotate_identity", {text("currentPassword"), text("newUsername"), text("newPassword")}, S | I},
      {"reset_identity", {}, S | I},
      {"get_identity_info", {}, S | I},
      {"update_display_name", {text("displayName")}, S},
      // Cryptography
      {"encrypt_for_peer", {text("remoteX25519PublicHex"), text("remotePeerId"), text("plaintext")}, I},
      // The database only when `localPeerId` names a former identity of ours (see local_key_pairs.hpp).
      {"decrypt_from_peer",
       {text("remoteX25519PublicHex"), text("remotePeerId"), text("ciphertextHex"), optional_text("localPeerId")},
       I},
      {"encrypt_at_rest", {text("plaintextHex")}, I},
      {"decrypt_at_rest", {text("ciphertextHex")}, I},
      {"get_x25519_public_key", {}, I},
      {"sign_key_exchange", {text("x25519PublicHex")}, I},
      {"verify_key_exchange", {text("senderEd25519PubHex"), text("x25519PublicHex"), text("signatureHex")}},
      {"generate_group_key", {}},
      {"encrypt_group_message", {text("keyHex"), text("plaintext")}},
      {"decrypt_group_message", {text("keyHex"), text("ciphertextHex")}},
      {"decrypt_batch", {record("requests", crypto::read_decrypt_requests)}, I},
      // Messages, reactions and tombstones
      {"db_add_message", {record("message", db::read_chat_message_payload)}, D},
      {"db_get_all_messages", {optional_integer("limit"), optional_text("beforeId")}, D},
      {"db_get_messages", {text("peerId1"), text("peerId2")}, D},
      {"db_get_messages_since", {text("lastId")}, D},
      {"db_get_message_ids", {text("peerId1"), text("peerId2")}, D},
      {"db_get_missing_messages", {text("peerId1"), text("peerId2"), text_list("knownIds")}, D},
      {"db_get_messages_by_ids", {text_list("ids")}, D},
      {"db_edit_message", {text("id"), text("newBody"), boolean("encrypted"), integer("editedAt")}, D},
      {"db_delete_single_message", {text("id")}, D},
      {"db_delete_messages_for_peer", {text("peerId1"), text("peerId2")}, D},
      {"db_clear_messages", {}, D},
      {"db_mark_delivered", {text("id"), optional_int32("status")}, D},
      {"db_mark_delivered_batch", {text_list("ids"), int32("status")}, D},
      {"db_get_peer_ids_with_messages", {}, D},
      {"db_get_deleted_message_ids", {}, D},
      {"db_clear_deleted_messages", {}, D},
      {"db_prune_deleted_ids", {integer("maxKeep")}, D},
      {"db_add_reaction", {text("messageId"), text("emoji"), text("peerId")}, D},
      {"db_remove_reaction", {text("messageId"), text("emoji"), text("peerId")}, D},
      {"db_get_all_reactions", {}, D},
      // Contacts, keys, groups, settings and crash reports
      {"db_add_contact", {text("peerId"), text("displayName"), optional_text("status"), optional_text("direction")}, D | I},
      {"db_get_contacts", {}, D | I},
      {"db_update_contact_status", {text("peerId"), text("status")}, D | I},
      {"db_remove_contact", {text("peerId")}, D},
      {"db_save_known_key", {text("peerId"), text("x25519Public")}, D},
      {"db_get_known_key", {text("peerId")}, D},
      {"db_get_all_known_keys", {}, D},
      {"db_update_known_key_display_name", {text("peerId"), text("displayName")}, D},
      {"db_clear_known_keys", {}, D},
      {"db_create_group", {text("id"), text("name"), text_list("members"), optional_text("creatorPeerId")}, D},
      {"db_get_groups", {}, D},
      {"db_delete_group", {text("id")}, D},
      {"db_remove_group_member", {text("groupId"), text("peerId")}, D},
      {"db_save_group_key", {text("groupId"), text("symmetricKey")}, D},
      {"db_get_all_group_keys", {}, D},
      {"db_get_app_setting", {text("key")}, D},
      {"db_set_app_setting", {text("key"), text("value")}, D},
      {"db_save_cr_sync_state", {text("peerId"), text("siteId"), integer("lastSeenVersion")}, D},
      {"db_get_cr_sync_states", {}, D},
      {"db_add_crash_report", {record("report", db::read_crash_report_payload)}, D},
      {"db_get_crash_reports", {}, D},
      {"db_clear_crash_reports", {}, D},
      {"db_get_crash_reporting_enabled", {}, D},
      {"db_set_crash_reporting_enabled", {boolean("enabled")}, D},
      // Search, backup, schema and replication
      {"db_index_message", {record("message", db::read_index_message_payload)}, D},
      {"db_search_messages", {text("query"), optional_integer("limit")}, D},
      {"db_backup", {text("path")}, D},
      {"db_get_migration_version", {}, D},
      {"db_get_site_id", {}, D},
      {"db_get_changes_since",
       {text("peerSiteId"), integer("sinceVersion"), optional_integer("limit"), optional_integer("afterSeq")}, D},
      {"db_apply_changes", {record("changes", db::read_cr_change_list)}, D},
      // Files
      {"list_directory", {text("path")}},
      {"read_file_chunk", {text("path"), unsigned_integer("offset"), unsigned_integer("length")}},
      {"save_file", {text("path"), byte_list("data")}},
      {"get_downloads_dir", {}},
      // File transfer: partial receives, stepwise hashing, previews and staged copies
      {"open_partial_file", {text("transferId")}},
      {"write_partial_file", {text("transferId"), unsigned_integer("offset"), text("data")}},
      {"get_partial_file_size", {text("transferId")}},
      {"finish_partial_file", {text("transferId"), text("fileName")}},
      {"discard_partial_file", {text("transferId")}},
      {"sha256_file_step", {text("jobId"), text("path")}},
      {"read_preview_file", {text("path")}},
      {"write_staged_file", {text("stageId"), text("fileName"), unsigned_integer("offset"), text("data")}, S},
      {"remove_staged_file", {text("stageId")}, S},
      {"db_save_transfer",
       {text("id"), text("peerId"), text("direction"), text("name"), integer("size"), text("sha256"), text("fingerprint"),
        text("path"), integer("slicesHeld"), text("status")},
       D},
      {"db_get_transfers", {}, D},
      {"db_delete_transfer", {text("id")}, D},
  };
  return commands;
}

}  // namespace

// The span refers to the static vector and copies nothing, so callers may keep it while the
// program runs.
std::span<const CommandSignature> command_table() { return table(); }

// Compares whole names, case included, in table order. If a name were listed twice, the first row
// would win and the second would never be found.
const CommandSignature* find_command_signature(std::string_view name) {
  for (const auto& signature : table()) {
    // The loop variable has to stay a reference: the address returned is that of the element in
    // the static vector, whereas a copy would be gone once the function returned.
    if (signature.name == name) return &signature;
  }
  // An unknown name, the empty one included, ends here, so callers must test for null before using
  // the result.
  return nullptr;
}

}  // namespace quorvane
