// core_replication_bench: the cost of replication as the application pays it. Each figure
// runs through the real start-up (data directory, open, migrations, the extension found
// at its build-tree path) and the command registry, once on a database opened with the
// replication extension and once on one opened without it, in the same process.
//
//   core_replication_bench [inserts=3000] [changes=10000] [rows opened=100000, 0: none]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include <sqlite3.h>

#include "app/application.hpp"
#include "db/sqlite.hpp"

namespace {

namespace fs = std::filesystem;
using quorvane::json;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void check(bool ok, const std::string& what) {
  if (!ok) {
    std::fprintf(stderr, "core_replication_bench: %s\n", what.c_str());
    std::exit(1);
  }
}

// Sends standard output and error to /dev/null for its lifetime: start-up and exit log
// every migration and the finalize call.
class Quiet {
 public:
  Quiet() {
    std::fflush(nullptr);
    std::cout.flush();
    saved_out_ = ::dup(1);
    saved_err_ = ::dup(2);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::close(null);
  }
  ~Quiet() {
    std::fflush(nullptr);
    std::cout.flush();
    std::cerr.flush();
    ::dup2(saved_out_, 1);
    ::dup2(saved_err_, 2);
    ::close(saved_out_);
    ::close(saved_err_);
  }

 private:
  int saved_out_, saved_err_;
};

// An application started in a fresh data directory, with or without the extension.
class Device {
 public:
  ~Device() {
    Quiet quiet;
    app_.reset();
  }
  Device(const fs::path& dir, bool replicated) {
    fs::create_directories(dir);
    ::setenv("QUORVANE_DATA_DIR", dir.c_str(), 1);
    if (replicated) {
      ::unsetenv("QUORVANE_SKIP_BUILD_EXTENSION");
    } else {
      ::setenv("QUORVANE_SKIP_BUILD_EXTENSION", "1", 1);
    }
    app_ = std::make_unique<quorvane::Application>();
    quorvane::Status started = [&] {
      Quiet quiet;
      return app_->setup();
    }();
    check(started.ok(), "setup failed: " + started.error());
    check(replicated == call("db_get_site_id").ok(), replicated ? "extension not loaded" : "extension loaded");
  }
  quorvane::CommandResult call(const std::string& name, const json& args = json::object()) {
    return app_->registry().call(name, args);
  }
  json ok(const std::string& name, const json& args = json::object()) {
    auto result = call(name, args);
    check(result.ok(), name + ": " + (result.ok() ? std::string() : result.error()));
    return result.value();
  }
  // Seconds one run of a query takes, averaged over 20 runs.
  double seconds_for(const std::string& query) {
    auto db = app_->state().db->lock();
    auto start = Clock::now();
    for (int i = 0; i < 20; ++i) {
      auto stmt = quorvane::db::Statement::prepare((*db)->connection(), query);
      check(stmt.ok() && stmt->step().ok(), query);
    }
    return seconds_since(start) / 20;
  }
  // Pages this connection has written to the database (WAL frames) so far.
  long pages_written() {
    auto db = app_->state().db->lock();
    int current = 0, highest = 0;
    check(sqlite3_db_status((*db)->connection(), SQLITE_DBSTATUS_CACHE_WRITE, &current, &highest, 0) == SQLITE_OK,
          "db status");
    return current;
  }
  void sql(const std::string& text) {
    auto db = app_->state().db->lock();
    check(quorvane::db::exec((*db)->connection(), text).ok(), text);
  }

 private:
  std::unique_ptr<quorvane::Application> app_;
};

json message(int i) {
  char id[32];
  std::snprintf(id, sizeof id, "01HZ%022d", i);
  return {{"id", id},
          {"senderPeerId", "a3f1c2d4e5b6a7980a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f6071"},
          {"senderName", "Ann"},
          {"recipientPeerId", "b4e2d3c5f6a7b8091a2b3c4d5e6f708192a3b4c5d6e7f8091a2b3c4d5e6f7081"},
          {"body", "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08"},
          {"timestamp", 1'700'000'000'000 + i},
          {"encrypted", true}};
}

// Seconds per db_add_message, each its own transaction as the application runs it; with
// `in_one_transaction` the calls share one, which leaves the recording work without the commits.
double add_messages(Device& d, int first, int count, bool in_one_transaction) {
  if (in_one_transaction) d.sql("BEGIN");
  auto start = Clock::now();
  for (int i = first; i < first + count; ++i) d.ok("db_add_message", {{"message", message(i)}});
  if (in_one_transaction) d.sql("COMMIT");
  return seconds_since(start) / count;
}

// Besides the time, the pages each call writes (WAL frames, including those of the page
// splits and of the database header when the file grows): with a commit per call, the
// frames written and checksummed, and the checkpoints that follow them, are most of an
// insert's cost.
void insert_cost(const fs::path& dir, int inserts) {
  std::printf("db_add_message, %d calls per run (microseconds per call; best of 3 runs)\n", inserts);
  for (bool one_transaction : {false, true}) {
    double best[2] = {1e9, 1e9};
    double pages[2] = {0, 0};
    double recorded = 1e9;
    for (int run = 0; run < 3; ++run) {
      for (bool replicated : {false, true}) {
        Device d(dir / ("insert-" + std::to_string(run) + (replicated ? "-crr" : "-plain") +
                        (one_transaction ? "-tx" : "")),
                 replicated);
        add_messages(d, 0, 200, one_transaction);  // warm the statement caches
        long written = d.pages_written();
        best[replicated] = std::min(best[replicated], add_messages(d, 1000, inserts, one_transaction));
        pages[replicated] = static_cast<double>(d.pages_written() - written) / inserts;
        if (replicated && !one_transaction) {
          // The clock entries of the last inserts may still be left for later: what writing
          // them costs, spread over the calls, is the difference to the figure above.
          auto start = Clock::now();
          add_messages(d, 1000 + inserts, inserts, false);
          d.sql("SELECT COALESCE(MAX(db_version), 0) FROM crsql_changes");
          recorded = std::min(recorded, seconds_since(start) / inserts);
        }
      }
    }
    std::printf("  %-26s plain %8.1f   replicated %8.1f   ratio %.2fx   pages written per call %.2f / %.2f\n",
                one_transaction ? "in one transaction:" : "one transaction each:", best[0] * 1e6, best[1] * 1e6,
                best[1] / best[0], pages[0], pages[1]);
    if (!one_transaction) {
      std::printf("  %-26s replicated %8.1f   ratio %.2fx\n", "with every entry written:", recorded * 1e6,
                  recorded / best[0]);
    }
  }
}

// An own-device push after every message: the insert, then an export of what is new.
void push_cost(const fs::path& dir, int count) {
  Device d(dir / "push", true);
  add_messages(d, 0, 200, false);
  auto since = d.ok("db_apply_changes", {{"changes", json::array()}}).get<std::int64_t>();
  auto start = Clock::now();
  for (int i = 1000; i < 1000 + count; ++i) {
    d.ok("db_add_message", {{"message", message(i)}});
    json changes = d.ok("db_get_changes_since", {{"peerSiteId", std::string(32, '0')}, {"sinceVersion", since}});
    check(changes.size() == 13, "the export after an insert does not carry it");
    since = changes.back()["dbVersion"].get<std::int64_t>();
  }
  std::printf("db_add_message then db_get_changes_since of what is new, %d times: %.1f microseconds per message\n",
              count, seconds_since(start) / count * 1e6);
}

// Opening a data directory that holds `rows` messages (median of 5 opens), with and without
// the extension; the replicated one was closed as the application closes it.
void open_cost(const fs::path& dir, int rows) {
  double median[2] = {0, 0};
  for (bool replicated : {false, true}) {
    const fs::path data = dir / (replicated ? "open-crr" : "open-plain");
    {
      Device d(data, replicated);
      d.sql("BEGIN");
      for (int i = 0; i < rows; ++i) d.ok("db_add_message", {{"message", message(i)}});
      d.sql("COMMIT");
    }
    std::vector<double> times;
    for (int run = 0; run < 5; ++run) {
      auto start = Clock::now();
      { Device d(data, replicated); times.push_back(seconds_since(start)); }
    }
    std::sort(times.begin(), times.end());
    median[replicated] = times[2];
  }
  std::printf("open of a data directory holding %d messages (start-up to first command, median of 5): "
              "plain %.1f ms, replicated %.1f ms\n",
              rows, median[0] * 1e3, median[1] * 1e3);
}

double time_empty_import(Device& d) {
  auto start = Clock::now();
  for (int i = 0; i < 20; ++i) d.ok("db_apply_changes", {{"changes", json::array()}});
  return seconds_since(start) / 20;
}

void apply_rate(const fs::path& dir, int wanted) {
  Device source(dir / "source", true);
  // Each new message is 13 changes: the row marker and its 12 columns.
  for (int i = 0; i * 13 < wanted; ++i) source.ok("db_add_message", {{"message", message(i)}});
  json changes = source.ok("db_get_changes_since", {{"peerSiteId", std::string(32, '0')}, {"sinceVersion", 0}});
  check(static_cast<int>(changes.size()) >= wanted, "too few changes recorded");
  changes.erase(changes.begin() + wanted, changes.end());

  auto start = Clock::now();
  json exported = source.ok("db_get_changes_since", {{"peerSiteId", std::string(32, '0')}, {"sinceVersion", 0}});
  double export_seconds = seconds_since(start);

  // The arguments are built before the clock starts: the figure is the command's.
  const json import = {{"changes", changes}};
  double best = 1e9;
  for (int run = 0; run < 3; ++run) {
    Device target(dir / ("target-" + std::to_string(run)), true);
    start = Clock::now();
    target.ok("db_apply_changes", import);
    best = std::min(best, seconds_since(start));
  }
  std::printf("db_get_changes_since of %zu changes: %.1f ms (%.0f changes/s)\n", exported.size(), export_seconds * 1e3,
              exported.size() / export_seconds);
  std::printf("db_apply_changes of %d changes into a fresh replica: %.1f ms (%.0f changes/s; best of 3)\n", wanted,
              best * 1e3, wanted / best);

  // Every import ends by reading the highest version; an import of one change on a replica
  // holding all the others is mostly that read. "+ 0" makes SQLite list every change.
  std::printf("db_apply_changes of no changes on a replica holding %zu changes: %.3f ms\n", exported.size(),
              time_empty_import(source) * 1e3);
  std::printf("  the highest-version read alone: %.3f ms; by listing every change instead: %.3f ms\n",
              source.seconds_for("SELECT COALESCE(MAX(db_version), 0) FROM crsql_changes") * 1e3,
              source.seconds_for("SELECT COALESCE(MAX(db_version + 0), 0) FROM crsql_changes") * 1e3);

  // A repeat merges nothing; it measures checking every change against the local clocks.
  Device target(dir / "target-repeat", true);
  target.ok("db_apply_changes", import);
  start = Clock::now();
  target.ok("db_apply_changes", import);
  double repeat = seconds_since(start);
  std::printf("db_apply_changes of the same %d changes again (nothing new): %.1f ms (%.0f changes/s)\n", wanted,
              repeat * 1e3, wanted / repeat);
}

}  // namespace

int main(int argc, char** argv) {
  const int inserts = argc > 1 ? std::atoi(argv[1]) : 3000;
  const int changes = argc > 2 ? std::atoi(argv[2]) : 10'000;
  const int open_rows = argc > 3 ? std::atoi(argv[3]) : 100'000;
  const fs::path dir = fs::temp_directory_path() / ("core-replication-bench-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  std::fflush(stdout);
  insert_cost(dir, inserts);
  push_cost(dir, 500);
  apply_rate(dir, changes);
  if (open_rows > 0) open_cost(dir, open_rows);
  fs::remove_all(dir);
  return 0;
}
