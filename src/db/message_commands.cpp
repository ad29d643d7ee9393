// Messages: storing, reading, editing, delivery status and deletion with tombstones.
// Bodies are stored exactly as the front end hands them (often sealed); nothing here
// opens or inspects them.
#include <algorithm>
#include <optional>
#include <string>
#include <unordered_set>

#include "command/registry.hpp"
#include "db/commands.hpp"
#include "db/messages.hpp"
#include "db/query.hpp"
#include "db/records.hpp"
#include "db/transaction.hpp"

namespace quorvane::db {

// The indices follow the column order of kMessageRowQuery, so a change to that select list must be
// matched here. A query that wraps it has to keep the same order.
MessageRow read_message_row(const Statement& stmt) {
  MessageRow m;
  // Numbers first: reading a column as text may convert it in place.
  m.timestamp = stmt.column_int64(5);
  m.encrypted = flag_column(stmt, 6);
  m.edited = flag_column(stmt, 9);
  m.edited_at = stmt.column_int64(10);
  m.delivery_status = static_cast<std::int32_t>(stmt.column_int64(11));
  m.expires_at = stmt.column_int64(12);
  m.id = stmt.column_view(0);
  m.sender_peer_id = stmt.column_view(1);
  m.sender_name = stmt.column_view(2);
  m.recipient_peer_id = stmt.column_view(3);
  m.body = stmt.column_view(4);
  m.message_type = stmt.column_view(7);
  m.reply_to = stmt.column_view(8);
  return m;
}

namespace {

// A ChatMessageRow, keys in the order the front end has always received them.
void write_message(JsonWriter& w, const MessageRow& m) {
  w.begin_object();
  w.key("id"), w.text(m.id);
  w.key("senderPeerId"), w.text(m.sender_peer_id);
  w.key("senderName"), w.text(m.sender_name);
  w.key("recipientPeerId"), w.text(m.recipient_peer_id);
  w.key("body"), w.text(m.body);
  w.key("timestamp"), w.integer(m.timestamp);
  w.key("encrypted"), w.boolean(m.encrypted);
  w.key("messageType"), w.text(m.message_type);
  w.key("replyTo"), w.text(m.reply_to);
  w.key("edited"), w.boolean(m.edited);
  w.key("editedAt"), w.integer(m.edited_at);
  w.key("deliveryStatus"), w.integer(m.delivery_status);
  w.key("expiresAt"), w.integer(m.expires_at);
  w.end_object();
}

}  // namespace

// The row callback given to read_rows. It handles the row the statement stands on and never steps,
// so whoever runs the query stays in charge of the loop.
void message_row(JsonWriter& writer, const Statement& stmt) { write_message(writer, read_message_row(stmt)); }

namespace {

// The filter takes the two peers as ?1 and ?2, so every statement built on it must bind them first
// and number its own parameters from ?3.
const std::string kConversationQuery =
    std::string(kMessageRowQuery) + " WHERE " + std::string(kConversationFilter) + " ORDER BY id";
// A fragment to follow a column name, in the same place as the "= ?1" used for a single message.
// It looks the ids up in messages, so it matches nothing once those rows are deleted.
const std::string kConversationSubquery = "IN (SELECT id FROM messages WHERE " + std::string(kConversationFilter) + ")";
// MAX lets the status only rise, so late or repeated marks do no harm: a stored 2 marked with 1
// stays 2, and a stored 1 marked with 2 becomes 2. An id that is not stored changes no row and is
// not an error.
constexpr std::string_view kMarkDelivered = "UPDATE messages SET delivered = MAX(delivered, ?2) WHERE id = ?1";

// A message whose id is already stored is ignored and the first row stays as it was. The edit and
// delivery columns are not listed, so a new row starts with the defaults of the schema.
CommandResult add_message(sqlite3* conn, const ChatMessagePayload& m) {
  auto inserted = run_write(conn,
                            "INSERT OR IGNORE INTO messages (id, sender_peer_id, sender_name, recipient_peer_id, body, "
                            "timestamp, encrypted, message_type, reply_to, expires_at) "
                            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
                            "insert failed: ", m.id, m.sender_peer_id, m.sender_name, m.recipient_peer_id, m.body,
                            m.timestamp, m.encrypted, m.message_type, m.reply_to, m.expires_at);
  if (!inserted) return inserted.failure();
  // One inserted row answers true; an ignored one counts 0 and answers false, which lets the
  // caller tell a new message from a repeat.
  return json(inserted.value() > 0);
}

// The conversation's messages whose ids the caller does not hold, oldest first. The
// known ids are matched here rather than in an "id NOT IN (?3, ?4, ...)" list, so any
// number of them works and the statement never depends on the caller's input.
HandlerResult missing_messages(sqlite3* conn, const std::string& peer1, const std::string& peer2,
                               const std::vector<std::string>& known_ids) {
  // The set holds views into known_ids, which outlives it, so no id is copied. Repeated ids simply
  // collapse.
  const std::unordered_set<std::string_view> known(known_ids.begin(), known_ids.end());
  return read_rows(
      conn, kConversationQuery,
      [&](JsonWriter& writer, const Statement& stmt) {
        // A known row is stepped over and writes nothing. With a, b and c stored and b known, the
        // answer holds a and c.
        if (!known.contains(stmt.column_view(0))) message_row(writer, stmt);
      },
      peer1, peer2);
}

// The stored rows of the given ids, in the order given; ids not stored are left out. Read
// after a merge of replicated changes, so that what the merge touched is shown again.
constexpr std::size_t kMaxIdsPerRead = 10'000;

// One cached statement is run once per id, which is what keeps the caller's order. An id given
// twice is answered twice, and an empty list gives an empty array.
HandlerResult messages_by_ids(sqlite3* conn, const std::vector<std::string>& ids) {
  // Exactly 10000 ids still pass. The number is written out in the message too, so change both
  // together.
  if (ids.size() > kMaxIdsPerRead) return fail("too many ids: at most 10000");
  auto stmt = Statement::cached(conn, std::string(kMessageRowQuery) + " WHERE id = ?1");
  if (!stmt) return stmt.failure("prepare failed: ");
  JsonWriter writer;
  writer.begin_array();
  for (const std::string& id : ids) {
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so the reset
    // has to come before the bind.
    stmt->reset();
    if (Status bound = bind_all(*stmt, id); !bound) return bound.failure("query failed: ");
    auto has_row = stmt->step();
    if (!has_row) return has_row.failure("row read failed: ");
    if (has_row.value()) message_row(writer, *stmt);
  }
  // A lookup that found its row was stepped only once and is still open. Resetting it ends that
  // read, so the cached statement does not keep it going after the answer is built.
  stmt->reset();
  writer.end_array();
  return writer.answer();
}

// The marks are written in one transaction; a failing mark stops the batch and the
// marks before it are committed, as if each had been written by itself.
CommandResult mark_delivered_batch(sqlite3* conn, const std::vector<std::string>& ids, std::int32_t status) {
  auto stmt = Statement::cached(conn, kMarkDelivered);
  if (!stmt) return stmt.failure("prepare failed: ");
  Transaction batch(conn);
  // A savepoint, unlike BEGIN, can also be opened while a transaction is already running.
  if (Status s = batch.begin_savepoint("mark_delivered_batch"); !s) return s.failure("mark delivered batch failed: ");
  // The failure is kept here instead of being returned from the loop, so that the commit below
  // still runs for the marks already made.
  std::optional<Failure> failed;
  for (const std::string& id : ids) {
    stmt->reset();
    Status done = bind_all(*stmt, id, std::int64_t{status});
    // Runs only when the binding worked; a failure of either step ends in the same branch below.
    if (done) done = stmt->run();
    if (!done) {
      failed = done.failure("mark delivered batch failed: ");
      // With ids a, b and c and a failure at b, a is committed, b is reported and c is never
      // tried.
      break;
    }
  }
  // SQLite can refuse to end a transaction while a write is still in progress, so the statement is
  // reset before the commit.
  stmt->reset();
  // A failing commit is reported only when all marks worked; otherwise the earlier failure, the
  // one that stopped the batch, is the answer.
  if (Status s = batch.commit(); !s && !failed) return s.failure("mark delivered batch failed: ");
  if (failed) return *failed;
  return json();
}

// Tombstones first, so that a failure later still leaves the messages marked deleted
// for replication; then the searchable text and reactions; then the rows themselves.
CommandResult delete_single_message(sqlite3* conn, const std::string& id) {
  // The tombstone is written even when no such message is stored. One that already exists is left
  // alone and keeps its first deletion time.
  auto tombstoned = run_write(conn, "INSERT OR IGNORE INTO deleted_messages (id, deleted_at) VALUES (?1, ?2)",
                              "blocklist insert failed: ", id, now_seconds());
  if (!tombstoned) return tombstoned.failure();
  if (Status cleared = remove_message_leftovers(conn, "= ?1", id); !cleared) return cleared.failure();
  // Deleting no row is not an error, so deleting the same id again succeeds.
  auto deleted = run_write(conn, "DELETE FROM messages WHERE id = ?1", "delete message failed: ", id);
  if (!deleted) return deleted.failure();
  return json();
}

CommandResult delete_conversation(sqlite3* conn, const std::string& peer1, const std::string& peer2) {
  // The ids are copied from messages, so this has to run before the rows go. ?1 and ?2 belong to
  // the filter and ?3 is the time, read once, so all new tombstones of the call carry the same
  // stamp.
  auto tombstoned = run_write(conn,
                              "INSERT OR IGNORE INTO deleted_messages (id, deleted_at) SELECT id, ?3 FROM messages WHERE " +
                                  std::string(kConversationFilter),
                              "blocklist insert failed: ", peer1, peer2, now_seconds());
  if (!tombstoned) return tombstoned.failure();
  // Must come before the delete below, because the subquery finds the ids through the message
  // rows.
  if (Status cleared = remove_message_leftovers(conn, kConversationSubquery, peer1, peer2); !cleared) {
    return cleared.failure();
  }
  auto deleted = run_write(conn, "DELETE FROM messages WHERE " + std::string(kConversationFilter),
                           "delete peer messages failed: ", peer1, peer2);
  if (!deleted) return deleted.failure();
  return json();
}

CommandResult clear_messages(sqlite3* conn) {
  // There is no filter here, so the time is ?1. As for a conversation, the ids can only be copied
  // while the rows still exist.
  auto tombstoned = run_write(conn, "INSERT OR IGNORE INTO deleted_messages (id, deleted_at) SELECT id, ?1 FROM messages",
                              "blocklist insert failed: ", now_seconds());
  if (!tombstoned) return tombstoned.failure();
  // The whole history goes, so the whole index and every reaction go with it.
  if (Status cleared = remove_message_leftovers(conn, ""); !cleared) return cleared.failure();
  auto deleted = run_write(conn, "DELETE FROM messages", "clear messages failed: ");
  if (!deleted) return deleted.failure();
  return json();
}

// Drops tombstones older than 30 days (never those stamped 0), then the oldest ones
// beyond `max_keep`. Answers how many were removed.
CommandResult prune_deleted_ids(sqlite3* conn, std::int64_t max_keep) {
  // In seconds: 30 days of 86,400 each.
  constexpr std::int64_t kThirtyDays = 2'592'000;
  // The comparison is strict: at time 10,000,000 the cutoff is 7,408,000, so a stamp of 7,407,999
  // goes and one of 7,408,000 stays.
  auto aged = run_write(conn, "DELETE FROM deleted_messages WHERE deleted_at > 0 AND deleted_at < ?1",
                        "prune old deleted IDs failed: ", now_seconds() - kThirtyDays);
  if (!aged) return aged.failure();

  // Counted after the first delete, so only the tombstones that survived it are measured against
  // the limit.
  auto count_stmt = Statement::prepare(conn, "SELECT COUNT(*) FROM deleted_messages");
  if (!count_stmt) return count_stmt.failure("count deleted IDs failed: ");
  auto counted = count_stmt->step();
  if (!counted) return counted.failure("count deleted IDs failed: ");
  const std::int64_t count = counted.value() ? count_stmt->column_int64(0) : 0;

  std::int64_t removed = aged.value();
  // A negative limit keeps nothing; clamping first keeps `count - keep` from overflowing.
  const std::int64_t keep = std::max<std::int64_t>(max_keep, 0);
  // With 1200 left and a limit of 1000, the 200 with the smallest stamps go. Stamps of 0 sort
  // first, so tombstones the age rule spares are the first to leave here.
  if (count > keep) {
    auto excess = run_write(conn,
                            "DELETE FROM deleted_messages WHERE id IN ( SELECT id FROM deleted_messages "
                            "ORDER BY deleted_at ASC LIMIT ?1 )",
                            "prune excess deleted IDs failed: ", count - keep);
    if (!excess) return excess.failure();
    removed += excess.value();
  }
  return json(static_cast<std::uint64_t>(removed));
}

// The whole history in id order; or, for loading it newest first in pages, only the ids
// below `before_id` (when not empty) and of those the newest `limit` — still answered in
// id order.
HandlerResult all_messages(sqlite3* conn, std::optional<std::int64_t> limit, const std::string& before_id) {
  // The wrapped queries below select every column of this one unchanged, so message_row's indices
  // still fit.
  const std::string rows(kMessageRowQuery);
  if (!limit) {
    if (before_id.empty()) return read_rows(conn, rows + " ORDER BY id", message_row);
    return read_rows(conn, rows + " WHERE id < ?1 ORDER BY id", message_row, before_id);
  }
  if (before_id.empty()) {
    // The inner query sorts downwards so that LIMIT takes the newest ids, and the outer one turns
    // them round. With ids a to e and a limit of 2 it picks e and d and answers d, e.
    return read_rows(conn, "SELECT * FROM (" + rows + " ORDER BY id DESC LIMIT ?1) ORDER BY id", message_row, *limit);
  }
  // Passing the first id of the previous page gives the page before it: d as the bound and a limit
  // of 2 answer b, c. The comparison is strict, so d is not sent twice. The limit stays ?1, as in
  // the query above.
  return read_rows(conn, "SELECT * FROM (" + rows + " WHERE id < ?2 ORDER BY id DESC LIMIT ?1) ORDER BY id", message_row,
                   *limit, before_id);
}

}  // namespace

// Each handler reads its arguments by name and does its work inside with_connection, which
// supplies the connection. The command and argument names are what callers use, so renaming one
// breaks them.
void register_message_commands(Registry& registry) {
  registry.add("db_add_message", [](const CommandArgs& args, AppState& state) {
    return with_connection(state, [&](sqlite3* conn) {
      return add_message(conn, args.record<ChatMessagePayload>("message"));
    });
  });
  registry.add("db_get_all_messages", [](const CommandArgs& args, AppState& state) {
    const std::optional<std::int64_t> limit = args.optional_integer("limit");
    // SQLite takes a negative LIMIT as no limit at all, so -1 would return the whole history
    // instead of a page. The explicit HandlerResult gives both returns of the lambda the same
    // type.
    if (limit && *limit < 1) return HandlerResult(fail("invalid limit: must be at least 1"));
    return with_connection(state, [&](sqlite3* conn) {
      // A missing beforeId becomes the empty text, which all_messages reads as no bound.
      return all_messages(conn, limit, args.optional_text("beforeId").value_or(""));
    });
  });
  registry.add("db_get_messages", [](const CommandArgs& args, AppState& state) {
    return with_connection(state, [&](sqlite3* conn) {
      return read_rows(conn, kConversationQuery, message_row, args.text("peerId1"), args.text("peerId2"));
    });
  });
  registry.add("db_get_messages_since", [](const CommandArgs& args, AppState& state) {
    return with_connection(state, [&](sqlite3* conn) {
      // Strictly greater, so the message the caller names as its last is not sent again.
      return read_rows(conn, std::string(kMessageRowQuery) + " WHERE id > ?1 ORDER BY id", message_row,
                       args.text("lastId"));
    });
  });
  registry.add("db_get_message_ids", [](const CommandArgs& args, AppState& state) {
    return with_connection(state, [&](sqlite3* conn) {
      // The same filter and order as db_get_messages, but only the ids, so no bodies are read into
      // the answer.
      return read_rows(conn, "SELECT id FROM messages WHERE " + std::string(kConversationFilter) + " ORDER BY id",
                       text_column, args.text("peerId1"), args.text("peerId2"));
    });
  });
  registry.add("db_get_missing_messages", [](const CommandArgs& args, AppState& state) {
    return with_connection(state, [&](sqlite3* conn) {
      return missing_messages(conn, args.text("peerId1"), args.text("peerId2"), args.texts("knownIds"));
    });
  });
  registry.add("db_get_messages_by_ids", [](const CommandArgs& args, AppState& state) {
    return with_connection(state, [&](sqlite3* conn) { return messages_by_ids(conn, args.texts("ids")); });
  });
  registry.add("db_edit_message", [](const CommandArgs& args, AppState& state) {
    return with_connection(state, [&](sqlite3* conn) -> CommandResult {
      // The encrypted flag is replaced together with the body, so it keeps describing the text
      // that is stored. The edit time is the caller's, not the clock's, and an unknown id changes
      // nothing and still succeeds.
      auto edited = run_write(conn, "UPDATE messages SET body = ?2, encrypted = ?3, edited = 1, edited_at = ?4 WHERE id = ?1",
                              "edit message failed: ", args.text("id"), args.text("newBody"), args.boolean("encrypted"),
                              args.integer("editedAt"));
      if (!edited) return edited.failure();
      return json();
    });
  });
  registry.add("db_mark_delivered", [](const CommandArgs& args, AppState& state) {
    return with_connection(state, [&](sqlite3* conn) -> CommandResult {
      // A call without a status marks with 1. The batch command has no such default and reads its
      // status as a required argument.
      const std::int64_t status = args.optional_int32("status").value_or(1);
      auto marked = run_write(conn, kMarkDelivered, "mark delivered failed: ", args.text("id"), status);
      if (!marked) return marked.failure();
      return json();
    });
  });
  registry.add("db_mark_delivered_batch", [](const CommandArgs& args, AppState& state) {
    return with_connection(state, [&](sqlite3* conn) {
      return mark_delivered_batch(conn, args.texts("ids"), args.int32("status"));
    });
  });
  registry.add("db_delete_single_message", [](const CommandArgs& args, AppState& state) {
    return with_connection(state, [&](sqlite3* conn) { return delete_single_message(conn, args.text("id")); });
  });
  registry.add("db_delete_messages_for_peer", [](const CommandArgs& args, AppState& state) {
    return with_connection(state, [&](sqlite3* conn) {
      return delete_conversation(conn, args.text("peerId1"), args.text("peerId2"));
    });
  });
  registry.add("db_clear_messages", [](const CommandArgs&, AppState& state) {
    return with_connection(state, [&](sqlite3* conn) { return clear_messages(conn); });
  });
  registry.add("db_get_peer_ids_with_messages", [](const CommandArgs&, AppState& state) {
    return with_connection(state, [&](sqlite3* conn) {
      // UNION drops duplicates across both halves, so a peer who has sent and received is listed
      // once. Recipients such as group-42 are conversations rather than peers and are left out;
      // LIKE ignores ASCII case, so Group-42 is too.
      return read_rows(conn,
                       "SELECT DISTINCT sender_peer_id FROM messages WHERE sender_peer_id != '' UNION "
                       "SELECT DISTINCT recipient_peer_id FROM messages WHERE recipient_peer_id != '' "
                       "AND recipient_peer_id NOT LIKE 'group-%'",
                       text_column);
    });
  });
  registry.add("db_get_deleted_message_ids", [](const CommandArgs&, AppState& state) {
    return with_connection(state, [&](sqlite3* conn) {
      // No order is asked for, so callers must not rely on one.
      return read_rows(conn, "SELECT id FROM deleted_messages", text_column);
    });
  });
  registry.add("db_clear_deleted_messages", [](const CommandArgs&, AppState& state) {
    return with_connection(state, [&](sqlite3* conn) -> CommandResult {
      // Only the record of deletions is emptied; the messages table is not touched.
      auto cleared = run_write(conn, "DELETE FROM deleted_messages", "clear deleted_messages failed: ");
      if (!cleared) return cleared.failure();
      return json();
    });
  });
  registry.add("db_prune_deleted_ids", [](const CommandArgs& args, AppState& state) {
    return with_connection(state, [&](sqlite3* conn) { return prune_deleted_ids(conn, args.integer("maxKeep")); });
  });
}

}  // namespace quorvane::db
