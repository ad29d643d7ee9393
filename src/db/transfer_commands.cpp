// The records of file transfers: one row per transfer id, written whole on each change.
#include "command/registry.hpp"
#include "db/commands.hpp"
#include "db/query.hpp"

namespace quorvane::db {
namespace {

// Oldest change first; the id settles the order of transfers saved within the same second.
// write_transfer reads these columns by position, so the two must change together.
constexpr std::string_view kTransferQuery =
    "SELECT id, peer_id, direction, name, size, sha256, fingerprint, path, slices_held, status, updated_at "
    "FROM transfers ORDER BY updated_at, id";

// Takes a row of kTransferQuery, with columns counted from 0: size is 4, slicesHeld 8 and
// updatedAt 10. A column inserted in the middle of the query would shift each one after it.
void write_transfer(JsonWriter& w, const Statement& stmt) {
  w.begin_object();
  w.key("id"), w.text(stmt.column_view(0));
  w.key("peerId"), w.text(stmt.column_view(1));
  w.key("direction"), w.text(stmt.column_view(2));
  w.key("name"), w.text(stmt.column_view(3));
  w.key("size"), w.integer(stmt.column_int64(4));
  w.key("sha256"), w.text(stmt.column_view(5));
  w.key("fingerprint"), w.text(stmt.column_view(6));
  w.key("path"), w.text(stmt.column_view(7));
  w.key("slicesHeld"), w.integer(stmt.column_int64(8));
  w.key("status"), w.text(stmt.column_view(9));
  w.key("updatedAt"), w.integer(stmt.column_int64(10));
  w.end_object();
}

}  // namespace

void register_transfer_commands(Registry& registry) {
  registry.add("db_save_transfer", [](const CommandArgs& args, AppState& state) {
    return with_connection(state, [&](sqlite3* conn) {
      // The values bind to ?1 to ?11 in the order given. Nothing of a replaced row survives, so a
      // caller changing only the status must still send every other field. The time comes from
      // this machine's clock, not from the arguments, and so a fresh save moves the transfer
      // towards the end of the list.
      return null_or_failure(run_write(
          conn,
          "INSERT OR REPLACE INTO transfers (id, peer_id, direction, name, size, sha256, fingerprint, path, "
          "slices_held, status, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)",
          "save transfer failed: ", args.text("id"), args.text("peerId"), args.text("direction"), args.text("name"),
          args.integer("size"), args.text("sha256"), args.text("fingerprint"), args.text("path"),
          args.integer("slicesHeld"), args.text("status"), now_seconds()));
    });
  });
  registry.add("db_get_transfers", [](const CommandArgs&, AppState& state) {
    return with_connection(state, [&](sqlite3* conn) { return read_rows(conn, kTransferQuery, write_transfer); });
  });
  registry.add("db_delete_transfer", [](const CommandArgs& args, AppState& state) {
    return with_connection(state, [&](sqlite3* conn) {
      // Removes the record alone; no file on disk is touched here.
      return null_or_failure(run_write(conn, "DELETE FROM transfers WHERE id = ?1", "delete transfer failed: ", args.text("id")));
    });
  });
}

}  // namespace quorvane::db
