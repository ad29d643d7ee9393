// Pieces of the message store that other database code shares: the message row query
// and its mapping, and the removal of what a deleted message leaves behind.
#pragma once

#include <string>
#include <string_view>

#include "app/registry.hpp"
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

// A ChatMessageRow from a row of kMessageRowQuery.
json message_row(const Statement& stmt);

// Removes the searchable text and the reactions of deleted messages, so that deleted
// text does not stay readable in the full-text index. `ids_condition` is a condition on
// a message id written by this code (for example "= ?1" or "IN (SELECT id FROM messages
// WHERE ...)"), never caller text; empty means every entry.
template <class... Values>
Status remove_message_leftovers(sqlite3* conn, std::string_view ids_condition, const Values&... values) {
  auto where = [&](std::string_view column) {
    return ids_condition.empty() ? std::string() : " WHERE " + std::string(column) + " " + std::string(ids_condition);
  };
  auto text = run_write(conn, "DELETE FROM message_fts" + where("message_id"), "delete message text failed: ", values...);
  if (!text) return text.failure();
  auto reactions = run_write(conn, "DELETE FROM message_reactions" + where("message_id"), "delete reactions failed: ", values...);
  if (!reactions) return reactions.failure();
  return Status::success();
}

}  // namespace quorvane::db
