// Pinned key-agreement keys of peers: one row per peer id, first and last seen times.
#include "command/registry.hpp"
#include "db/commands.hpp"
#include "db/query.hpp"

namespace quorvane::db {
namespace {

// Saves, looks up, lists, renames and clears rows of known_keys. Both reading commands start from
// this column list but turn rows into JSON differently: the listing streams them through
// write_known_key, while the single lookup collects json values from known_key_row. A new column
// therefore has to be added here and in both functions, at the same position.
constexpr std::string_view kKnownKeyQuery =
    "SELECT peer_id, x25519_public, first_seen, last_seen, display_name FROM known_keys";

void write_known_key(JsonWriter& w, const Statement& stmt) {
  w.begin_object();
  w.key("peerId"), w.text(stmt.column_view(0));
  w.key("x25519Public"), w.text(stmt.column_view(1));
  w.key("firstSeen"), w.integer(stmt.column_int64(2));
  w.key("lastSeen"), w.integer(stmt.column_int64(3));
  w.key("displayName"), w.text(stmt.column_view(4));
  w.end_object();
}

// Builds a json value instead of writing to a JsonWriter because db_get_known_key has to see
// whether a row came back before it can answer. The field names must match write_known_key.
json known_key_row(const Statement& stmt) {
  json row = json::object();
  row["peerId"] = stmt.column_text(0);
  row["x25519Public"] = stmt.column_text(1);
  row["firstSeen"] = stmt.column_int64(2);
  row["lastSeen"] = stmt.column_int64(3);
  row["displayName"] = stmt.column_text(4);
  return row;
}

}  // namespace

void register_known_key_commands(Registry& registry) {
  // The current time is bound once as ?3 and fills both times of a new row. A first save at 1000
  // stores 1000 and 1000; another at 1500 leaves first_seen at 1000 and moves last_seen to 1500.
  registry.add("db_save_known_key", [](const CommandArgs& args, AppState& state) {
    return with_connection(state, [&](sqlite3* conn) {
      // A known peer keeps its first_seen and display name; only the key and last_seen change.
      return null_or_failure(run_write(conn,
                                       "INSERT INTO known_keys (peer_id, x25519_public, first_seen, last_seen) "
                                       "VALUES (?1, ?2, ?3, ?3) ON CONFLICT(peer_id) DO UPDATE SET "
                                       "x25519_public = ?2, last_seen = ?3",
                                       "upsert known_key failed: ", args.text("peerId"), args.text("x25519Public"),
                                       now_seconds()));
    });
  });
  registry.add("db_get_known_key", [](const CommandArgs& args, AppState& state) {
    return with_connection(state, [&](sqlite3* conn) -> CommandResult {
      auto rows = read_rows(conn, std::string(kKnownKeyQuery) + " WHERE peer_id = ?1", known_key_row, args.text("peerId"));
      if (!rows) return rows.failure();
      // An unknown peer is answered with null, not an error. There is at most one row, since the
      // upsert's ON CONFLICT(peer_id) requires peer_id to be unique.
      return rows->empty() ? json() : rows->front();
    });
  });
  registry.add("db_get_all_known_keys", [](const CommandArgs&, AppState& state) {
    return with_connection(state, [&](sqlite3* conn) { return read_rows(conn, kKnownKeyQuery, write_known_key); });
  });
  registry.add("db_update_known_key_display_name", [](const CommandArgs& args, AppState& state) {
    return with_connection(state, [&](sqlite3* conn) {
      // A plain UPDATE creates no row, so a name given for a peer whose key has not been saved is
      // not stored.
      return null_or_failure(run_write(conn, "UPDATE known_keys SET display_name = ?2 WHERE peer_id = ?1",
                                       "update known_key display_name failed: ", args.text("peerId"),
                                       args.text("displayName")));
    });
  });
  registry.add("db_clear_known_keys", [](const CommandArgs&, AppState& state) {
    return with_connection(state, [&](sqlite3* conn) {
      // A peer saved again after this counts as new and gets a fresh first_seen.
      return null_or_failure(run_write(conn, "DELETE FROM known_keys", "clear known_keys failed: "));
    });
  });
}

}  // namespace quorvane::db
