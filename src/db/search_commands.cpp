// The full-text index of readable message text, and search over it with ranked hits
// and highlighted snippets.
#include "command/registry.hpp"
#include "db/commands.hpp"
#include "db/query.hpp"
#include "db/records.hpp"

namespace quorvane::db {
namespace {

constexpr std::int64_t kDefaultSearchLimit = 50;

// Replaces the message's entry: a failing insert leaves the message without one.
CommandResult index_message(sqlite3* conn, const IndexMessagePayload& m) {
  auto removed = run_write(conn, "DELETE FROM message_fts WHERE message_id = ?1", "fts delete failed: ", m.message_id);
  if (!removed) return removed.failure();
  return null_or_failure(run_write(conn,
                                   "INSERT INTO message_fts (message_id, plaintext_body, sender_name, timestamp) "
                                   "VALUES (?1, ?2, ?3, ?4)",
                                   "fts index failed: ", m.message_id, m.plaintext_body, m.sender_name, m.timestamp));
}

json search_hit(const Statement& stmt) {
  json hit = json::object();
  hit["messageId"] = stmt.column_text(0);
  hit["snippet"] = stmt.column_text(1);
  hit["senderName"] = stmt.column_text(2);
  hit["timestamp"] = stmt.column_int64(3);
  return hit;
}

// The query goes to the full-text engine as a bound value in its own syntax; a query
// the engine cannot parse fails while stepping, as "row read failed: ...".
CommandResult search_messages(sqlite3* conn, const std::string& query, std::int64_t limit) {
  auto stmt = Statement::prepare(conn,
                                 "SELECT message_id, snippet(message_fts, 1, '<mark>', '</mark>', '...', 32), "
                                 "sender_name, timestamp FROM message_fts WHERE message_fts MATCH ?1 "
                                 "ORDER BY rank LIMIT ?2");
  if (!stmt) return stmt.failure("prepare search failed: ");
  if (Status bound = bind_all(*stmt, query, limit); !bound) return bound.failure("search query failed: ");
  return collect_rows(*stmt, search_hit);
}

}  // namespace

void register_search_commands(Registry& registry) {
  registry.add("db_index_message", [](const CommandArgs& args, AppState& state) {
    return with_connection(state, [&](sqlite3* conn) {
      return index_message(conn, args.record<IndexMessagePayload>("message"));
    });
  });
  registry.add("db_search_messages", [](const CommandArgs& args, AppState& state) {
    return with_connection(state, [&](sqlite3* conn) {
      return search_messages(conn, args.text("query"), args.optional_integer("limit").value_or(kDefaultSearchLimit));
    });
  });
}

}  // namespace quorvane::db
