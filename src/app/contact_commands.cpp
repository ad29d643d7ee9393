// The contact list. A contact row keeps only its peer id and the time it was added in
// clear; display name, status and direction are sealed under a key derived from the
// unlocked identity, so the list cannot be read without it. Rows written before that
// existed are read from their plain columns and sealed when their status next changes.
#include <optional>
#include <string>

#include "command/registry.hpp"
#include "crypto/contact_data.hpp"
#include "db/commands.hpp"
#include "db/query.hpp"
#include "identity/identity.hpp"

namespace quorvane::db {
namespace {

struct ContactFields {
  std::string display_name;
  std::string status;
  std::string direction;
};

// The sealed form: compact JSON with exactly these keys, in this order.
std::string contact_record_text(const std::string& peer_id, const ContactFields& fields) {
  json record = json::object();
  record["direction"] = fields.direction;
  record["display_name"] = fields.display_name;
  record["peer_id"] = peer_id;
  record["status"] = fields.status;
  // Legacy plain columns may hold bytes that are not UTF-8; keep them readable.
  return record.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string string_field(const json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Result<ContactFields> open_contact_record(const identity::Bytes32& seed, std::span<const std::uint8_t> sealed) {
  auto text = crypto::decrypt_contact_data(seed, sealed);
  if (!text) return text.failure("Failed to decrypt contact: ");
  json record;
  try {
    record = json::parse(text.value());
  } catch (const json::parse_error& e) {
    return fail(std::string("Invalid contact JSON: ") + e.what());
  }
  if (!record.is_object()) return ContactFields{};
  return ContactFields{string_field(record, "display_name"), string_field(record, "status"),
                       string_field(record, "direction")};
}

// Runs `body(conn, seed)` holding the database lock and then the identity lock.
template <class Body>
HandlerResult with_connection_and_identity(AppState& state, Body&& body) {
  return with_connection(state, [&](sqlite3* conn) -> HandlerResult {
    auto identity = state.identity->lock();
    if (!identity) return identity.failure("identity lock failed: ");
    const std::optional<identity::Identity>& unlocked = *identity.value();
    if (!unlocked) return fail("Identity not unlocked");
    return body(conn, unlocked->seed());
  });
}

CommandResult add_contact(sqlite3* conn, const identity::Bytes32& seed, const CommandArgs& args) {
  const std::string& peer_id = args.text("peerId");
  ContactFields fields{args.text("displayName"), args.optional_text("status").value_or("accepted"),
                       args.optional_text("direction").value_or("outgoing")};
  auto sealed = crypto::encrypt_contact_data(seed, contact_record_text(peer_id, fields));
  if (!sealed) return sealed.failure();
  return null_or_failure(run_write(conn,
                                   "INSERT OR REPLACE INTO contacts (peer_id, display_name, added_at, status, direction, "
                                   "encrypted_data, is_encrypted) VALUES (?1, '', ?2, '', '', ?3, 1)",
                                   "add contact failed: ", peer_id, now_seconds(), Blob{sealed.value()}));
}

Status write_contact(JsonWriter& w, const Statement& stmt, const identity::Bytes32& seed) {
  ContactFields fields;
  if (flag_column(stmt, 6)) {
    auto opened = open_contact_record(seed, stmt.column_blob(5));
    if (!opened) return opened.failure();
    fields = std::move(opened.value());
  } else {
    fields = {stmt.column_text(1), stmt.column_text(3), stmt.column_text(4)};
  }
  const std::int64_t added_at = stmt.column_int64(2);
  w.begin_object();
  w.key("peerId"), w.text(stmt.column_view(0));
  w.key("displayName"), w.text(fields.display_name);
  w.key("addedAt"), w.integer(added_at);
  w.key("status"), w.text(fields.status);
  w.key("direction"), w.text(fields.direction);
  w.end_object();
  return Status::success();
}

HandlerResult get_contacts(sqlite3* conn, const identity::Bytes32& seed) {
  return read_rows(conn,
                   "SELECT peer_id, display_name, added_at, status, direction, encrypted_data, is_encrypted "
                   "FROM contacts ORDER BY added_at",
                   [&](JsonWriter& writer, const Statement& stmt) { return write_contact(writer, stmt, seed); });
}

// The current display name and direction of a contact, from whichever form it is stored in.
Result<ContactFields> read_contact(sqlite3* conn, const identity::Bytes32& seed, const std::string& peer_id) {
  auto stmt = Statement::prepare(
      conn, "SELECT display_name, direction, encrypted_data, is_encrypted FROM contacts WHERE peer_id = ?1");
  if (!stmt) return stmt.failure();
  if (Status bound = stmt->bind(1, peer_id); !bound) return bound.failure();
  auto has_row = stmt->step();
  if (!has_row) return has_row.failure();
  if (!has_row.value()) return fail("Query returned no rows");
  if (flag_column(*stmt, 3)) return open_contact_record(seed, stmt->column_blob(2));
  return ContactFields{stmt->column_text(0), "", stmt->column_text(1)};
}

CommandResult update_contact_status(sqlite3* conn, const identity::Bytes32& seed, const CommandArgs& args) {
  const std::string& peer_id = args.text("peerId");
  auto current = read_contact(conn, seed, peer_id);
  if (!current) return current.failure("get contact failed: ");
  ContactFields fields = std::move(current.value());
  fields.status = args.text("status");
  auto sealed = crypto::encrypt_contact_data(seed, contact_record_text(peer_id, fields));
  if (!sealed) return sealed.failure();
  // The plain direction column is left as it was; the sealed record is what is read.
  return null_or_failure(run_write(conn,
                                   "UPDATE contacts SET encrypted_data = ?2, is_encrypted = 1, status = '', "
                                   "display_name = '' WHERE peer_id = ?1",
                                   "update contact status failed: ", peer_id, Blob{sealed.value()}));
}

}  // namespace

void register_contact_commands(Registry& registry) {
  registry.add("db_add_contact", [](const CommandArgs& args, AppState& state) {
    return with_connection_and_identity(
        state, [&](sqlite3* conn, const identity::Bytes32& seed) { return add_contact(conn, seed, args); });
  });
  registry.add("db_get_contacts", [](const CommandArgs&, AppState& state) {
    return with_connection_and_identity(
        state, [&](sqlite3* conn, const identity::Bytes32& seed) { return get_contacts(conn, seed); });
  });
  registry.add("db_update_contact_status", [](const CommandArgs& args, AppState& state) {
    return with_connection_and_identity(
        state, [&](sqlite3* conn, const identity::Bytes32& seed) { return update_contact_status(conn, seed, args); });
  });
  registry.add("db_remove_contact", [](const CommandArgs& args, AppState& state) {
    return with_connection(state, [&](sqlite3* conn) {
      return null_or_failure(
          run_write(conn, "DELETE FROM contacts WHERE peer_id = ?1", "remove contact failed: ", args.text("peerId")));
    });
  });
}

}  // namespace quorvane::db
