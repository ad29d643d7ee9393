// Pieces of the message store that other database code shares: the message row query
// and its mapping, and the removal of what a deleted message leaves behind.
#pragma once

#include <string>
#include <string_view>

#include "command/registry.hpp"
#include "command/json_writer.hpp"
#include "db/query.hpp"
#include "db/sqlite.hpp"

namespace quorvane::db {

// Every read of messages starts with this query and maps its columns with message_row.
inline constexpr std::string_view kMessageRowQuery =
    "SELECT id, sender_peer_id, sender_name, recipient_peer_id, body, timestamp, encrypted, message_type, "
    "reply_to, edited, edited_at, delivered, expires_at FROM messages";

// Both directions of the conversation between ?1 and ?2, nothing else.
inline constexpr std::string_view kConversationFilter =
    "(sender_peer_id = ?1 AND recipient_peer_id = ?2) OR (sender_peer_id = ?2 AND recipient_peer_id = ?1)";

// A stored message as a row of kMessageRowQuery gives it; the texts point into the
// statement's row and are valid until it steps again.
struct MessageRow {
  std::string_view id, sender_peer_id, sender_name, recipient_peer_id, body;
  std::int64_t timestamp = 0;
  bool encrypted = false;
  std::string_view message_type, reply_to;
  bool edited = false;
  std::int64_t edited_at = 0;
  std::int32_t delivery_status = 0;
  std::int64_t expires_at = 0;
};
MessageRow read_message_row(const Statement& stmt);

// Writes a row of kMessageRowQuery as a ChatMessageRow.
void message_row(JsonWriter& writer, const Statement& stmt);

// Removes the searchable text and the reactions of deleted messages, so that deleted
// text does not stay readable in the full-text index. `ids_condition` is a condition on
// a message id written by this code (for example "= ?1" or "IN (SELECT id FROM messages
// WHERE ...)"), never caller text; empty means every entry.
template <class... Values>
Status remove_message_leftovers(sqlite3* conn, std::string_view ids_condition, const Values&... values) {
  auto where = [&](std::string_view column) {
    return ids_condition.empty() ? std::string() : " WHERE " + std::string(column) + " " + std::string(ids_condition);
  };
  auto text = run_write(conn, "DELETE FROM message_search_text" + where("message_id"), "delete message text failed: ",
                        values...);
  if (!text) return text.failure();
  auto reactions = run_write(conn, "DELETE FROM message_reactions" + where("message_id"), "delete reactions failed: ", values...);
  if (!reactions) return reactions.failure();
  return Status::success();
}

}  // namespace quorvane::db
