// Emoji reactions: one row per (message, reacting peer, emoji).
#include "command/registry.hpp"
#include "db/commands.hpp"
#include "db/query.hpp"

namespace quorvane::db {
namespace {

// Reads columns by position, so the order must stay that of the SELECT in db_get_all_reactions: 0
// message_id, 1 peer_id, 2 emoji.
void reaction_row(JsonWriter& w, const Statement& stmt) {
  w.begin_object();
  w.key("messageId"), w.text(stmt.column_view(0));
  w.key("peerId"), w.text(stmt.column_view(1));
  w.key("emoji"), w.text(stmt.column_view(2));
  w.end_object();
}

// Adding or removing works on the same key; both succeed when nothing changes.
Handler reaction_write(std::string_view sql, std::string step) {
  // The captured sql is only a view, so it must outlive the handler; both callers pass string
  // literals, which do. The step text is owned by the closure.
  return [sql, step](const CommandArgs& args, AppState& state) {
    return with_connection(state, [&](sqlite3* conn) -> CommandResult {
      // Bound in this order to ?1, ?2 and ?3, so any statement passed in must number message, peer
      // and emoji that way.
      auto written = run_write(conn, sql, step, args.text("messageId"), args.text("peerId"), args.text("emoji"));
      if (!written) return written.failure();
      // The count of changed rows is dropped: adding the same reaction twice answers null both
      // times.
      return json();
    });
  };
}

}  // namespace

void register_reaction_commands(Registry& registry) {
  registry.add("db_add_reaction",
               reaction_write("INSERT OR IGNORE INTO message_reactions (message_id, peer_id, emoji) VALUES (?1, ?2, ?3)",
                              "add reaction failed: "));
  registry.add("db_remove_reaction",
               reaction_write("DELETE FROM message_reactions WHERE message_id = ?1 AND peer_id = ?2 AND emoji = ?3",
                              "remove reaction failed: "));
  registry.add("db_get_all_reactions", [](const CommandArgs&, AppState& state) {
    return with_connection(state, [&](sqlite3* conn) {
      // There is no ORDER BY, so callers can't rely on the order of rows.
      return read_rows(conn, "SELECT message_id, peer_id, emoji FROM message_reactions", reaction_row);
    });
  });
}

}  // namespace quorvane::db
