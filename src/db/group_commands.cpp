// Groups with their members, and the groups' symmetric keys (stored as the front end
// hands them, already encrypted at rest).
#include "command/registry.hpp"
#include "db/commands.hpp"
#include "db/query.hpp"

namespace quorvane::db {
namespace {

// An existing group keeps its name, creation time and creator; only new members are added.
CommandResult create_group(sqlite3* conn, const CommandArgs& args) {
  const std::string& id = args.text("id");
  // A missing creatorPeerId is stored as an empty string, so get_groups has a text to return for
  // it.
  auto created = run_write(conn,
                           "INSERT OR IGNORE INTO groups (id, name, created_at, creator_peer_id) VALUES (?1, ?2, ?3, ?4)",
                           "create group failed: ", id, args.text("name"), now_seconds(),
                           args.optional_text("creatorPeerId").value_or(""));
  if (!created) return created.failure();
  // One prepared statement serves the whole member list. It is reset before each round because
  // SQLite refuses new bindings on a statement that has been stepped and not reset.
  auto add_member = Statement::prepare(conn, "INSERT OR IGNORE INTO group_members (group_id, peer_id) VALUES (?1, ?2)");
  if (!add_member) return add_member.failure("add group member failed: ");
  // A peer listed twice, or already in the group, is skipped by OR IGNORE. A failing member ends
  // the loop, and the members after it are not tried.
  for (const std::string& member : args.texts("members")) {
    add_member->reset();
    Status added = bind_all(*add_member, id, member);
    if (added) added = add_member->run();
    if (!added) return added.failure("add group member failed: ");
  }
  return json();
}

// Writes the group's members as an array of peer ids.
Status write_group_members(JsonWriter& w, sqlite3* conn, std::string_view group_id) {
  // There is no ORDER BY, so the order of the peer ids is whatever SQLite yields and callers
  // cannot rely on it.
  auto stmt = Statement::prepare(conn, "SELECT peer_id FROM group_members WHERE group_id = ?1");
  if (!stmt) return stmt.failure("prepare members failed: ");
  if (Status bound = stmt->bind(1, group_id); !bound) return bound.failure("query members failed: ");
  w.begin_array();
  while (true) {
    auto has_row = stmt->step();
    // Returning here leaves the array in the writer unclosed. That works because get_groups passes
    // the failure on and drops its writer, so a half-written answer never gets out.
    if (!has_row) return has_row.failure("collect members failed: ");
    if (!has_row.value()) break;
    w.text(stmt->column_view(0));
  }
  w.end_array();
  return Status::success();
}

// Runs one query for the groups and, inside its loop, one more per group for the members: three
// groups take four queries. The outer statement stays on its current row while the inner one runs.
// With no groups the answer is an empty array.
HandlerResult get_groups(sqlite3* conn) {
  auto stmt = Statement::prepare(conn, "SELECT id, name, created_at, creator_peer_id FROM groups ORDER BY created_at");
  if (!stmt) return stmt.failure("prepare failed: ");
  JsonWriter w;
  w.begin_array();
  while (true) {
    auto has_row = stmt->step();
    if (!has_row) return has_row.failure("row read failed: ");
    if (!has_row.value()) break;
    const std::int64_t created_at = stmt->column_int64(2);
    // The id is held as an owned string because it is used twice, as a JSON value and as the
    // binding of the nested member query.
    const std::string id = stmt->column_text(0);
    w.begin_object();
    w.key("id"), w.text(id);
    w.key("name"), w.text(stmt->column_view(1));
    w.key("createdAt"), w.integer(created_at);
    w.key("members");
    if (Status members = write_group_members(w, conn, id); !members) return members.failure();
    w.key("creatorPeerId"), w.text(stmt->column_view(3));
    w.end_object();
  }
  w.end_array();
  return w.answer();
}

// Members, group row and key go in turn; a group row that never existed is no error.
CommandResult delete_group(sqlite3* conn, const std::string& id) {
  // Members go before the group row, so if a later delete fails at the group row, the group is
  // still listed by get_groups and the command can be repeated.
  auto members = run_write(conn, "DELETE FROM group_members WHERE group_id = ?1", "delete group members failed: ", id);
  if (!members) return members.failure();
  auto group = run_write(conn, "DELETE FROM groups WHERE id = ?1", "delete group failed: ", id);
  if (!group) return group.failure();
  // This runs even when the delete above matched no group, so a key saved for an id without a
  // group row is removed as well.
  return null_or_failure(run_write(conn, "DELETE FROM group_keys WHERE group_id = ?1", "delete group key failed: ", id));
}

// The column positions follow the SELECT in db_get_all_group_keys. The key text is passed on as
// stored.
void group_key_row(JsonWriter& w, const Statement& stmt) {
  w.begin_object();
  w.key("groupId"), w.text(stmt.column_view(0));
  w.key("symmetricKey"), w.text(stmt.column_view(1));
  w.end_object();
}

}  // namespace

void register_group_commands(Registry& registry) {
  registry.add("db_create_group", [](const CommandArgs& args, AppState& state) {
    return with_connection(state, [&](sqlite3* conn) { return create_group(conn, args); });
  });
  registry.add("db_get_groups", [](const CommandArgs&, AppState& state) {
    return with_connection(state, [&](sqlite3* conn) { return get_groups(conn); });
  });
  registry.add("db_delete_group", [](const CommandArgs& args, AppState& state) {
    return with_connection(state, [&](sqlite3* conn) { return delete_group(conn, args.text("id")); });
  });
  registry.add("db_remove_group_member", [](const CommandArgs& args, AppState& state) {
    return with_connection(state, [&](sqlite3* conn) {
      // Only the membership row goes: the group and its key stay, even when the last member is
      // removed.
      return null_or_failure(run_write(conn, "DELETE FROM group_members WHERE group_id = ?1 AND peer_id = ?2",
                                       "remove group member failed: ", args.text("groupId"), args.text("peerId")));
    });
  });
  registry.add("db_save_group_key", [](const CommandArgs& args, AppState& state) {
    return with_connection(state, [&](sqlite3* conn) {
      // Unlike the OR IGNORE inserts for groups and members, a second save for the same group
      // replaces the stored key, and the earlier one is not kept.
      return null_or_failure(run_write(conn, "INSERT OR REPLACE INTO group_keys (group_id, symmetric_key) VALUES (?1, ?2)",
                                       "save group key failed: ", args.text("groupId"), args.text("symmetricKey")));
    });
  });
  registry.add("db_get_all_group_keys", [](const CommandArgs&, AppState& state) {
    return with_connection(state, [&](sqlite3* conn) {
      return read_rows(conn, "SELECT group_id, symmetric_key FROM group_keys", group_key_row);
    });
  });
}

}  // namespace quorvane::db
