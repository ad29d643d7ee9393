// Change sets from a peer, imported as quorvane-call imports them: the input is the JSON
// of `db_apply_changes`'s `changes` argument, the call runs through the real registry and
// command against a fresh in-memory database with the replication extension loaded, and
// the database then holds the replica's own few messages (one of them deleted). After an
// import that succeeds:
//   - no message whose id has a deletion record is left;
//   - the replica's changes still export (a peer's change cannot break the next export);
//   - importing the same changes again succeeds, reports the same version and changes no
//     message (merging is idempotent).
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/application.hpp"
#include "app/command_table.hpp"
#include "base/json_depth.hpp"
#include "command/call_line.hpp"
#include "db/commands.hpp"
#include "db/database.hpp"
#include "db/sqlite.hpp"
#include "invariant.hpp"

namespace quorvane {
namespace {

using fuzzing::require;
using fuzzing::violated;

// The replica before the import, made by the commands the front end calls. The ids are
// those of the recorded change sets, so incoming changes meet rows of their own.
const char* const kBaseline[] = {
    R"({"cmd":"db_add_message","args":{"message":{"id":"01J9ZQ4W0000000000000SHRD1","senderPeerId":"3b6a27bcceb6a42d62a3a8d02a6f0d73653215771de243a63ac048a18b59da29","senderName":"Ada","recipientPeerId":"8a88e3dd7409f195fd52db2d3cba5d72ca6709bf1d94121bf3748801b40f6f5c","body":"from this device","timestamp":1726000000000,"encrypted":false}}})",
    R"({"cmd":"db_add_message","args":{"message":{"id":"01J9ZQ4W0000000000000SHRD2","senderPeerId":"8a88e3dd7409f195fd52db2d3cba5d72ca6709bf1d94121bf3748801b40f6f5c","senderName":"Bo","recipientPeerId":"3b6a27bcceb6a42d62a3a8d02a6f0d73653215771de243a63ac048a18b59da29","body":"a1b2c3","timestamp":1726000001000,"encrypted":true,"messageType":"text","replyTo":"01J9ZQ4W0000000000000SHRD1"}}})",
    R"({"cmd":"db_add_message","args":{"message":{"id":"01J9ZQ4W0000000000000SHRD3","senderPeerId":"3b6a27bcceb6a42d62a3a8d02a6f0d73653215771de243a63ac048a18b59da29","senderName":"Ada","recipientPeerId":"8a88e3dd7409f195fd52db2d3cba5d72ca6709bf1d94121bf3748801b40f6f5c","body":"deleted here","timestamp":1726000002000}}})",
    R"({"cmd":"db_edit_message","args":{"id":"01J9ZQ4W0000000000000SHRD2","newBody":"d4e5f6","encrypted":true,"editedAt":1726000003000}})",
    R"({"cmd":"db_mark_delivered","args":{"id":"01J9ZQ4W0000000000000SHRD1","status":2}})",
    R"({"cmd":"db_delete_single_message","args":{"id":"01J9ZQ4W0000000000000SHRD3"}})",
};

// Every message with every column in SQL literal form, in id order.
std::vector<std::string> messages(sqlite3* conn) {
  auto stmt = db::Statement::prepare(
      conn,
      "SELECT quote(id) || ',' || quote(sender_peer_id) || ',' || quote(sender_name) || ',' || "
      "quote(recipient_peer_id) || ',' || quote(body) || ',' || quote(timestamp) || ',' || quote(encrypted) || ',' || "
      "quote(message_type) || ',' || quote(reply_to) || ',' || quote(edited) || ',' || quote(edited_at) || ',' || "
      "quote(delivered) || ',' || quote(expires_at) FROM messages ORDER BY id");
  if (!stmt) violated("reading messages: " + stmt.error());
  std::vector<std::string> rows;
  for (;;) {
    auto row = stmt->step();
    if (!row) violated("reading messages: " + row.error());
    if (!row.value()) break;
    rows.push_back(stmt->column_text(0));
  }
  return rows;
}

std::int64_t count(sqlite3* conn, std::string_view query) {
  auto stmt = db::Statement::prepare(conn, query);
  if (!stmt) violated(std::string(query) + ": " + stmt.error());
  auto row = stmt->step();
  if (!row || !row.value()) violated(std::string(query) + ": no row");
  return stmt->column_int64(0);
}

// A replica's database as a file: the replica before the import is made once, and each
// input starts from a copy of it (opening a copy skips the migrations and the baseline).
struct Replica {
  AppState state;
  Registry registry{state, command_table()};

  Replica(const std::filesystem::path& file, const std::filesystem::path& extension) {
    state.identity = std::make_unique<IdentityState>();
    auto db = db::Database::open(file, extension);
    if (!db) violated("opening the replica: " + db.error());
    state.db = std::make_unique<DbState>(std::move(db.value()));
    db::register_commands(registry);
  }
  ~Replica() {
    auto db = state.db->lock();
    if (db) (void)(*db)->finalize_crr();
  }

  sqlite3* conn() {
    auto db = state.db->lock();
    if (!db) violated("database lock: " + db.error());
    return (*db)->connection();
  }

  json call(const std::string& line) {
    const json answer = json::parse(answer_call_line(registry, line), nullptr, false);
    require(!answer.is_discarded() && answer.is_object() && answer.size() == 1 &&
                (answer.contains("ok") || (answer.contains("err") && answer["err"].is_string())),
            "an answer that is not {\"ok\"} or {\"err\"}: " + answer.dump());
    return answer;
  }
};

const std::filesystem::path& extension_path() {
  static const std::filesystem::path path = [] {
    auto found = find_replication_extension();
    if (!found) violated("the replication extension was not built (crsqlite.so)");
    // Held open for the whole run: each replica's connection loads the extension and
    // closing it would unload the library, and with it the coverage counters libFuzzer
    // keeps reading.
    if (dlopen(found->c_str(), RTLD_NOW | RTLD_NODELETE) == nullptr) violated(std::string("dlopen: ") + dlerror());
    return *found;
  }();
  return path;
}

// Where the replicas live: memory-backed when the machine has /dev/shm.
struct Workspace {
  std::filesystem::path dir;
  std::filesystem::path baseline;
  std::filesystem::path replica;

  Workspace() {
    const std::filesystem::path shm = "/dev/shm";
    dir = (std::filesystem::is_directory(shm) ? shm : std::filesystem::temp_directory_path()) /
          ("quorvane-fuzz-import-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    baseline = dir / "baseline.db";
    replica = dir / "replica.db";
    Replica made(baseline, extension_path());
    for (const char* line : kBaseline) {
      const json answer = made.call(line);
      if (!answer.contains("ok")) violated(std::string("baseline: ") + line + " -> " + answer.dump());
    }
  }
  ~Workspace() {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }

  // A fresh copy of the baseline, with no journal of an earlier replica beside it.
  const std::filesystem::path& fresh_replica() {
    for (const char* suffix : {"-wal", "-shm"}) std::filesystem::remove(replica.string() + suffix);
    write_file(replica, baseline_bytes());
    return replica;
  }

 private:
  const std::string& baseline_bytes() {
    if (bytes_.empty()) {
      std::ifstream in(baseline, std::ios::binary);
      bytes_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      if (bytes_.empty()) violated("the baseline replica is empty");
    }
    return bytes_;
  }

  // Written with write(2) again after each interruption: libFuzzer's timer signals arrive
  // while an input runs, and std::filesystem::copy_file gives up on the first.
  static void write_file(const std::filesystem::path& path, const std::string& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) violated("cannot write " + path.string());
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) violated("cannot write " + path.string());
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
  }

  std::string bytes_;
};

Workspace& workspace() {
  static Workspace w;
  return w;
}

bool refused_as_specified(const std::string& err) {
  for (std::string_view prefix : {"invalid args `changes` for command `db_apply_changes`: ", "failed to apply change: ",
                                  "blocklist cleanup failed: ", "failed to get db_version: ", "invalid call: "}) {
    if (err.starts_with(prefix)) return true;
  }
  return err == kJsonTooDeepError;
}

}  // namespace
}  // namespace quorvane

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Every replica's start-up prints its migrations to standard output; libFuzzer reports
  // on standard error.
  const int null = ::open("/dev/null", O_WRONLY);
  if (null >= 0) ::dup2(null, STDOUT_FILENO);
  quorvane::workspace();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvane;
  const std::string changes(reinterpret_cast<const char*>(data), size);
  const std::string import = R"({"cmd":"db_apply_changes","args":{"changes":)" + changes + "}}";
  Replica replica(workspace().fresh_replica(), extension_path());

  const json first = replica.call(import);
  if (!first.contains("ok")) {
    require(refused_as_specified(first["err"].get<std::string>()), "unexpected error: " + first["err"].get<std::string>());
    return 0;
  }
  require(first["ok"].is_number_integer(), "the version is not an integer: " + first.dump());
  sqlite3* conn = replica.conn();
  require(count(conn, "SELECT COUNT(*) FROM messages WHERE id IN (SELECT id FROM deleted_messages)") == 0,
          "a deleted message came back");

  const json exported = replica.call(R"({"cmd":"db_get_changes_since","args":{"peerSiteId":"00","sinceVersion":0}})");
  require(exported.contains("ok"), "the export fails after an import: " + exported.dump());

  const std::vector<std::string> before = messages(conn);
  const json again = replica.call(import);
  require(again.contains("ok"), "importing the same changes again fails: " + again.dump());
  require(again["ok"] == first["ok"], "importing the same changes again moved the version from " + first["ok"].dump() +
                                          " to " + again["ok"].dump());
  require(messages(conn) == before, "importing the same changes again changed the messages");
  return 0;
}
