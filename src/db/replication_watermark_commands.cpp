// Replication watermarks: for each peer device, its site id and the highest change
// version of it this replica has merged, so the next exchange asks only for newer
// changes. (The command names keep the "cr sync state" wording of the protocol.)
#include "command/registry.hpp"
#include "db/commands.hpp"
#include "db/query.hpp"

namespace quorvane::db {
namespace {

void watermark_row(JsonWriter& w, const Statement& stmt) {
  w.begin_object();
  w.key("peerId"), w.text(stmt.column_view(0));
  w.key("siteId"), w.text(stmt.column_view(1));
  w.key("lastSeenVersion"), w.integer(stmt.column_int64(2));
  w.end_object();
}

}  // namespace

void register_replication_watermark_commands(Registry& registry) {
  registry.add("db_save_cr_sync_state", [](const CommandArgs& args, AppState& state) {
    return with_connection(state, [&](sqlite3* conn) {
      return null_or_failure(run_write(conn,
                                       "INSERT OR REPLACE INTO cr_sync_state (peer_id, site_id, last_seen_version) "
                                       "VALUES (?1, ?2, ?3)",
                                       "save cr sync state failed: ", args.text("peerId"), args.text("siteId"),
                                       args.integer("lastSeenVersion")));
    });
  });
  registry.add("db_get_cr_sync_states", [](const CommandArgs&, AppState& state) {
    return with_connection(state, [&](sqlite3* conn) {
      return read_rows(conn, "SELECT peer_id, site_id, last_seen_version FROM cr_sync_state", watermark_row);
    });
  });
}

}  // namespace quorvane::db
