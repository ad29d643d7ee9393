// store_bench: figures for the message store, each beside a raw-SQLite baseline run in
// the same process on a database with the same schema and pragmas (WAL). The inserts have
// two baselines: a database opened as the application opens its own (with the replication
// extension when the application has it, so the same recording triggers run), and one
// without the extension, whose messages table records nothing.
//
//   store_bench [messages=100000] [inserts=20000] [queries=300]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "app/application.hpp"
#include "db/database.hpp"
#include "db/sqlite.hpp"

namespace {

namespace fs = std::filesystem;
using quorvane::json;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Errors and wrong answers both end the process with status 1 at the first failed check, so no
// figure is printed for a step whose check failed.
void check(bool ok, const std::string& what) {
  if (!ok) {
    std::fprintf(stderr, "store_bench: %s\n", what.c_str());
    std::exit(1);
  }
}

// body_for picks from this array with random() % 20, so the number of words and that modulus have
// to change together; a larger modulus would read past the end.
const char* kWords[] = {"meet", "later", "coffee", "project", "update", "review", "send", "file", "call", "tomorrow",
                        "thanks", "great", "sure", "maybe", "tonight", "weekend", "photo", "music", "train", "late"};

// A message body of ordinary words; every message holds "hello", one in 10 000 "zeppelin".
std::string body_for(int i, std::mt19937& random) {
  // One random number is drawn per word, twelve per body, so the same seed and order of calls give
  // the same bodies again. The modulo test below adds the rare word for i = 0, 10,000, 20,000 and
  // so on, which makes 10 times in 100,000 messages.
  std::string body = "hello";
  for (int w = 0; w < 12; ++w) body += std::string(" ") + kWords[random() % 20];
  if (i % 10'000 == 0) body += " zeppelin";
  return body;
}

std::string message_id(int i) {
  char id[32];
  // Four characters and 22 zero-padded digits make 26, which fits the buffer. The padding makes
  // text order equal number order: 9 sorts before 10, which it would not as bare digits.
  std::snprintf(id, sizeof id, "01HX%022d", i);
  return id;
}

json message_json(int i, std::mt19937& random) {
  return {{"id", message_id(i)}, {"senderPeerId", std::string(64, i % 2 ? 'a' : 'b')}, {"senderName", "Ann"},
          {"recipientPeerId", std::string(64, i % 2 ? 'b' : 'a')}, {"body", body_for(i, random)},
          {"timestamp", 1'700'000'000'000 + i}};
}

// OR IGNORE lets an insert of an id already present succeed without adding a row, so a rate
// measured with this statement means something only when the ids are new to the table.
constexpr const char* kInsertSql =
    "INSERT OR IGNORE INTO messages (id, sender_peer_id, sender_name, recipient_peer_id, body, timestamp, encrypted, "
    "message_type, reply_to, expires_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)";

// The same autocommit insert, prepared once and bound directly: the floor for db_add_message.
double raw_insert_rate(sqlite3* conn, const std::vector<json>& messages) {
  auto stmt = quorvane::db::Statement::prepare(conn, kInsertSql);
  check(stmt.ok(), "prepare raw insert");
  auto start = Clock::now();
  for (const json& m : messages) {
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so the reset
    // comes before the ten binds.
    stmt->reset();
    check(stmt->bind(1, m["id"].get<std::string>()).ok() && stmt->bind(2, m["senderPeerId"].get<std::string>()).ok() &&
              stmt->bind(3, m["senderName"].get<std::string>()).ok() &&
              stmt->bind(4, m["recipientPeerId"].get<std::string>()).ok() &&
              stmt->bind(5, m["body"].get<std::string>()).ok() && stmt->bind(6, m["timestamp"].get<std::int64_t>()).ok() &&
              stmt->bind(7, std::int64_t{0}).ok() && stmt->bind(8, "text").ok() && stmt->bind(9, "").ok() &&
              stmt->bind(10, std::int64_t{0}).ok(),
          "bind raw insert");
    check(stmt->run().ok(), "raw insert");
  }
  // The caller turns this back into time as count / rate: 5,000 messages in 0.5 s return 10,000
  // per second, and 5,000 / 10,000 gives the 0.5 s to add up.
  return static_cast<double>(messages.size()) / seconds_since(start);
}

struct Percentiles {
  double p50_ms, p99_ms;
};

// Times each call of run separately and picks the percentiles from the sorted times by index,
// without interpolation. runs must be at least 1, as an empty list has no element to pick.
template <class Run>
Percentiles time_runs(int runs, Run&& run) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    run();
    ms.push_back(seconds_since(start) * 1000);
  }
  std::sort(ms.begin(), ms.end());
  // With 300 runs the indexes are 150 and 297; with 5 they are 2 and 4, so p99 is then the slowest
  // run; with 1 both are 0.
  return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)]};
}

// The statement is prepared anew on each call, so that cost counts in the baseline's time. The
// query goes to MATCH as written, where FTS5 takes two bare words as both being required.
std::size_t raw_search(sqlite3* conn, const std::string& query, int limit) {
  auto stmt = quorvane::db::Statement::prepare(
      conn,
      "SELECT message_id, snippet(message_fts, 1, '<mark>', '</mark>', '...', 32), sender_name, timestamp "
      "FROM message_fts WHERE message_fts MATCH ?1 ORDER BY rank LIMIT ?2");
  check(stmt.ok() && stmt->bind(1, query).ok() && stmt->bind(2, std::int64_t{limit}).ok(), "raw search prepare");
  std::size_t rows = 0;
  while (stmt->step().value()) {
    (void)stmt->column_text(1);
    ++rows;
  }
  return rows;
}

}  // namespace

int main(int argc, char** argv) {
  const int total = argc > 1 ? std::atoi(argv[1]) : 100'000;
  const int inserts = argc > 2 ? std::atoi(argv[2]) : 20'000;
  const int queries = argc > 3 ? std::atoi(argv[3]) : 300;

  // The random suffix gives each run a directory of its own. The variable is set in the
  // environment before the application object exists, so that whatever is read while it is built
  // or set up finds the new value.
  const fs::path dir = fs::temp_directory_path() / ("store-bench-" + std::to_string(std::random_device{}()));
  fs::create_directories(dir / "app");
  ::setenv("QUORVANE_DATA_DIR", (dir / "app").c_str(), 1);
  quorvane::Application app;
  check(app.setup().ok(), "application setup");
  auto& registry = app.registry();
  // The baseline databases: same schema and pragmas, opened by the same code.
  const auto extension = quorvane::find_replication_extension();
  auto raw_db = quorvane::db::Database::open(dir / "raw.db", extension);
  check(raw_db.ok(), "open raw database");
  sqlite3* raw = raw_db->connection();
  auto plain_db = quorvane::db::Database::open(dir / "plain.db", std::nullopt);
  check(plain_db.ok(), "open plain database");

  std::mt19937 random(7);
  std::vector<json> messages;
  for (int i = 0; i < total; ++i) messages.push_back(message_json(i, random));
  std::printf("store_bench: %d messages, %d timed inserts, %d queries per search figure\n\n", total, inserts, queries);

  // 1. Inserting messages: the three ways take turns in rounds, so that a busy disk or
  // machine weighs on each alike.
  constexpr int kRounds = 4;
  // Integer division drops the remainder: 20,000 inserts give 5,000 per round, while 10 give 2 per
  // round and 8 in all. The rates below therefore count kRounds * per_round and not inserts.
  const int per_round = inserts / kRounds;
  double raw_time = 0, plain_time = 0, parsed_time = 0, text_time = 0;
  // next runs on through both application variants and all rounds, so neither meets an id the
  // other has inserted. Each round takes 2 * per_round messages, so total must be at least twice
  // the timed inserts: the defaults use 40,000 of 100,000.
  int next = 0;
  std::vector<json> raw_messages;
  for (const json& m : messages) {
    json copy = m;
    copy["id"] = "raw-" + m["id"].get<std::string>();
    raw_messages.push_back(std::move(copy));
  }
  for (int round = 0; round < kRounds; ++round) {
    // With 5,000 per round, round 1 takes entries 5,000 to 9,999. The same slice goes into both
    // baseline databases, so they do the same work.
    std::vector<json> slice(raw_messages.begin() + round * per_round, raw_messages.begin() + (round + 1) * per_round);
    raw_time += per_round / raw_insert_rate(raw, slice);
    plain_time += per_round / raw_insert_rate(plain_db->connection(), slice);

    // The arguments are built before the clock starts, so that the figure covers the calls and not
    // the making of their input.
    std::vector<json> calls;
    for (int i = 0; i < per_round; ++i) calls.push_back(json{{"message", messages[next++]}});
    auto start = Clock::now();
    for (const json& args : calls) check(registry.call("db_add_message", args).ok(), "db_add_message");
    parsed_time += seconds_since(start);

    std::vector<std::string> texts;
    for (int i = 0; i < per_round; ++i) texts.push_back(json{{"message", messages[next++]}}.dump());
    start = Clock::now();
    for (const std::string& text : texts) check(registry.call_text("db_add_message", text) == R"({"ok":true})", "call_text");
    text_time += seconds_since(start);
  }
  // Dividing all messages by the summed time weighs each round by how long it took; averaging the
  // rates of the rounds would favour the fast ones.
  const double raw_rate = kRounds * per_round / raw_time;
  const double plain_rate = kRounds * per_round / plain_time;
  const double parsed_rate = kRounds * per_round / parsed_time;
  const double text_rate = kRounds * per_round / text_time;
  std::printf("insert (autocommit, WAL), %d rounds taking turns; the application %s the replication extension\n",
              kRounds, extension ? "has" : "does not have");
  std::printf("  raw SQLite, prepared once            %9.0f msg/s\n", raw_rate);
  std::printf("  raw SQLite, table not replicated     %9.0f msg/s\n", plain_rate);
  std::printf("  db_add_message, parsed JSON          %9.0f msg/s  (%.2f x raw, %.2f x not replicated)\n", parsed_rate,
              parsed_rate / raw_rate, parsed_rate / plain_rate);
  std::printf("  db_add_message, from JSON text       %9.0f msg/s  (%.2f x raw, %.2f x not replicated)\n\n", text_rate,
              text_rate / raw_rate, text_rate / plain_rate);

  // Fill the rest directly, and index every message's text directly, in one transaction
  // (the indexing command's own cost is the figure below).
  auto fill = quorvane::db::Statement::prepare(app.state().db->lock().value()->connection(), kInsertSql);
  sqlite3* app_conn = app.state().db->lock().value()->connection();
  check(quorvane::db::exec(app_conn, "BEGIN").ok(), "begin fill");
  for (int i = next; i < total; ++i) {
    const json& m = messages[i];
    fill->reset();
    check(fill->bind(1, m["id"].get<std::string>()).ok() && fill->bind(2, m["senderPeerId"].get<std::string>()).ok() &&
              fill->bind(3, "Ann").ok() && fill->bind(4, m["recipientPeerId"].get<std::string>()).ok() &&
              fill->bind(5, m["body"].get<std::string>()).ok() && fill->bind(6, m["timestamp"].get<std::int64_t>()).ok() &&
              fill->bind(7, std::int64_t{0}).ok() && fill->bind(8, "text").ok() && fill->bind(9, "").ok() &&
              fill->bind(10, std::int64_t{0}).ok() && fill->run().ok(),
          "fill");
  }
  auto fts = quorvane::db::Statement::prepare(
      app_conn,
      "INSERT INTO message_search_text (message_id, plaintext_body, sender_name, timestamp) VALUES (?1, ?2, ?3, ?4)");
  // This loop starts from the first message again, unlike the fill above, because the search
  // figures count on the whole set being indexed, including the messages added by the timed calls.
  for (const json& m : messages) {
    fts->reset();
    check(fts->bind(1, m["id"].get<std::string>()).ok() && fts->bind(2, m["body"].get<std::string>()).ok() &&
              fts->bind(3, "Ann").ok() && fts->bind(4, m["timestamp"].get<std::int64_t>()).ok() && fts->run().ok(),
          "fts fill");
  }
  check(quorvane::db::exec(app_conn, "COMMIT").ok(), "commit fill");
  fill = quorvane::db::Statement::prepare(app_conn, "SELECT 1");
  fts = quorvane::db::Statement::prepare(app_conn, "SELECT 1");

  // 2. Loading the whole history as the front doors do: the answer's JSON text. The first
  // call knows nothing of the answer's size; later ones reserve what the last one wrote.
  std::size_t bytes = 0;
  // The prefix test accepts only an ok answer whose array begins with an object, so an empty
  // history fails it. bytes keeps the size of the latest answer for the heading.
  auto load_once = [&] {
    const std::string answer = registry.call_encoded("db_get_all_messages", json::object());
    check(answer.rfind(R"({"ok":[{"id":)", 0) == 0, "db_get_all_messages");
    bytes = answer.size();
  };
  // This single run has to come before the five below, as it is the one made without a known
  // answer size. With one run p50 and p99 are the same number.
  const auto first_load = time_runs(1, load_once);
  auto load = time_runs(5, load_once);
  {
    auto rows = registry.call("db_get_all_messages", json::object());
    check(rows.ok() && rows->size() == static_cast<std::size_t>(total), "db_get_all_messages rows");
  }
  auto raw_load = time_runs(5, [&] {
    auto stmt = quorvane::db::Statement::prepare(
        app_conn, "SELECT id, sender_peer_id, sender_name, recipient_peer_id, body, timestamp, encrypted, message_type, "
                  "reply_to, edited, edited_at, delivered, expires_at FROM messages ORDER BY id");
    std::size_t n = 0;
    while (stmt->step().value()) {
      for (int c : {0, 1, 2, 3, 4, 7, 8}) (void)stmt->column_text(c);
      ++n;
    }
    check(n == static_cast<std::size_t>(total), "raw load");
  });
  std::printf("db_get_all_messages over %d messages (%.1f MB of JSON)\n", total, bytes / 1e6);
  std::printf("  raw SQLite rows read                 p50 %8.1f ms\n", raw_load.p50_ms);
  std::printf("  command + JSON text                  p50 %8.1f ms  p99 %8.1f ms  (%.2f x raw)\n", load.p50_ms,
              load.p99_ms, load.p50_ms / raw_load.p50_ms);
  std::printf("  the first call (answer size unknown)     %8.1f ms             (%.2f x raw)\n\n", first_load.p50_ms,
              first_load.p50_ms / raw_load.p50_ms);

  // 3. Search.
  std::printf("db_search_messages over %d indexed messages\n", total);
  // Each case gives the command and the raw query the same term and limit on the same index. The
  // 10 hits in the first label hold for the default message count.
  for (auto [label, term, limit] : {std::tuple{"rare   (\"zeppelin\", 10 hits)", "zeppelin", 20},
                                    std::tuple{"common (\"hello\", every message)", "hello", 20},
                                    std::tuple{"common, default limit 50", "hello", 50},
                                    std::tuple{"two words (\"coffee tonight\")", "coffee tonight", 20}}) {
    const json args = {{"query", term}, {"limit", limit}};
    auto cmd = time_runs(queries, [&] { check(registry.call("db_search_messages", args).ok(), "search"); });
    auto base = time_runs(queries, [&] { raw_search(app_conn, term, limit); });
    std::printf("  %-34s command p50 %7.2f ms p99 %7.2f ms | raw p50 %7.2f ms p99 %7.2f ms\n", label, cmd.p50_ms,
                cmd.p99_ms, base.p50_ms, base.p99_ms);
  }

  // 4. Indexing one more message into a full index (delete by id, then insert).
  auto index = time_runs(20, [&] {
    check(registry
              .call("db_index_message", json{{"message",
                                               {{"messageId", message_id(total + 1)}, {"plaintextBody", "one more"},
                                                {"senderName", "Ann"}, {"timestamp", 1}}}})
              .ok(),
          "index");
  });
  std::printf("\ndb_index_message into %d entries     p50 %7.2f ms p99 %7.2f ms\n", total, index.p50_ms, index.p99_ms);

  // Of the two baselines only raw.db was opened with the extension, so it alone is finalized, and
  // that happens while its connection is still open.
  if (extension) check(raw_db->finalize_crr().ok(), "finalize raw database");
  app.exit();
  fs::remove_all(dir);
  return 0;
}
