// The full-text index of readable message text, and search over it with ranked hits
// and highlighted snippets.
#include <string>
#include <string_view>

#include "command/registry.hpp"
#include "db/commands.hpp"
#include "db/query.hpp"
#include "db/records.hpp"

namespace quorvane::db {
namespace {

constexpr std::int64_t kDefaultSearchLimit = 50;

// No message holds more text than this (in characters); indexing more only makes
// highlighting slower, as it grows with the square of the matches in one text.
constexpr std::size_t kIndexedCharacters = 5000;

// The text cut after `limit` characters, at the boundary of a UTF-8 sequence.
std::string_view first_characters(std::string_view text, std::size_t limit) {
  std::size_t characters = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if ((byte & 0xC0) == 0x80) continue;  // continuation byte
    if (characters == limit) return text.substr(0, i);
    ++characters;
  }
  return text;
}

// Replaces the message's entry: a failing insert leaves the message without one. The
// text lives in message_search_text (indexed by message id); triggers keep the
// full-text index in step with it.
CommandResult index_message(sqlite3* conn, const IndexMessagePayload& m) {
  auto removed =
      run_write(conn, "DELETE FROM message_search_text WHERE message_id = ?1", "fts delete failed: ", m.message_id);
  if (!removed) return removed.failure();
  return null_or_failure(run_write(conn,
                                   "INSERT INTO message_search_text (message_id, plaintext_body, sender_name, timestamp) "
                                   "VALUES (?1, ?2, ?3, ?4)",
                                   "fts index failed: ", m.message_id,
                                   first_characters(m.plaintext_body, kIndexedCharacters),
                                   first_characters(m.sender_name, kIndexedCharacters), m.timestamp));
}

void search_hit(JsonWriter& w, const Statement& stmt) {
  w.begin_object();
  w.key("messageId"), w.text(stmt.column_view(0));
  w.key("snippet"), w.text(stmt.column_view(1));
  w.key("senderName"), w.text(stmt.column_view(2));
  w.key("timestamp"), w.integer(stmt.column_int64(3));
  w.end_object();
}

// The query goes to the full-text engine as a bound value in its own syntax; a query
// the engine cannot parse fails while stepping, as "row read failed: ...".
HandlerResult search_messages(sqlite3* conn, const std::string& query, std::int64_t limit) {
  auto stmt = Statement::cached(conn,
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
