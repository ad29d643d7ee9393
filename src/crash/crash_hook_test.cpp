// The crash hook's fatal-signal path: a faulting process leaves a pending report, the
// next start stores it, and the handler allocates nothing on the way.
#include "crash/crash_hook.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/testing.hpp"
#include "crash/pending_reports.hpp"
#include "crash/signal_report.hpp"
#include "db/database.hpp"
#include "db/sqlite.hpp"

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's allocation hooks (GCC ships no header declaring them).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, std::size_t),
                                                          void (*free_hook)(const volatile void*));
#define QUORVANE_HAS_ALLOCATION_HOOKS 1
#endif

namespace quorvane {
namespace {

namespace fs = std::filesystem;

// A genuine memory fault, not a raised signal: a write to a page that may not be written.
[[noreturn]] void write_to_protected_page() {
  // PROT_NONE refuses every access, so the store below makes the kernel deliver SIGSEGV; volatile
  // keeps the compiler from dropping it. Exit codes 90 and 91 are ordinary exits, which
  // KilledBySignal does not accept.
  void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) std::_Exit(90);
  *static_cast<volatile int*>(page) = 1;
  std::_Exit(91);  // not reached
}

// The names are sorted because directory order is unspecified, which lets tests compare whole
// lists. A missing folder gives an empty list instead of an exception.
std::vector<std::string> folder_names(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

class SignalFault : public ::testing::Test {
 protected:
  // The fast style forks at EXPECT_EXIT, so the child shares the parent's dir_; the threadsafe
  // style would run the test again in a new process, fixture included.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "fast"); }  // the child writes into dir_
  fs::path pending_folder() const { return dir_.path() / crash::kPendingReportsFolder; }
  testing::TempDir dir_;
};

TEST_F(SignalFault, ChildThatFaultsLeavesAReportTheNextStartStores) {
  EXPECT_EXIT(
      {
        crash::install(dir_.path(), dir_.path() / "quorvane.db");
        write_to_protected_page();
      },
      ::testing::KilledBySignal(SIGSEGV), "\\[crash\\] fatal fault at signal handler:0:0: fatal signal SIGSEGV");
  const auto pending = folder_names(pending_folder());
  ASSERT_EQ(pending.size(), 1u);
  // The suffix tells a finished report from a .partial one, whose writer died while writing.
  EXPECT_TRUE(pending[0].ends_with(".report")) << pending[0];

  // Application takes no path, so its data directory is set through this object, declared ahead of
  // both instances so that it outlives them.
  testing::ScopedDataDir data_dir(dir_.path());
  // Declared outside the block so that the rows outlive the first Application, which is gone
  // before the second starts on the same folder.
  json rows;
  {
    Application app;
    ASSERT_TRUE(app.setup().ok());
    auto stored = app.registry().call("db_get_crash_reports", json::object());
    ASSERT_TRUE(stored.ok()) << stored.error();
    rows = stored.value();
  }
  ASSERT_EQ(rows.size(), 1u) << rows.dump();
  const json& row = rows[0];
  EXPECT_EQ(row["error"], "fatal signal SIGSEGV (Segmentation fault)");
  EXPECT_EQ(row["stack"], "signal handler:0:0");
  // The version is a literal here and in the pending-report test below, so both must change when
  // the version does.
  EXPECT_EQ(row["appVersion"], "0.4.4");
  EXPECT_EQ(row["os"], "linux");
  EXPECT_EQ(row["source"], "native");
  // The id is the fault's millisecond clock in hex, the timestamp its whole seconds.
  const std::string id = row["id"];
  ASSERT_TRUE(id.starts_with("crash-")) << id;
  // Skips the six characters of "crash-" and reads the rest as hex milliseconds.
  EXPECT_EQ(std::stoll(id.substr(6), nullptr, 16) / 1000, row["timestamp"].get<long long>());
  // The bound rules out an unset clock, and also an id made from seconds, which would end up a
  // thousand times too small here.
  EXPECT_GT(row["timestamp"].get<long long>(), 1'600'000'000);
  // Reports of the same millisecond share one row, so the row count after the second start could
  // not show a file being stored twice; the empty folder does.
  EXPECT_TRUE(folder_names(pending_folder()).empty());

  // Stored once: a later start finds nothing to store again.
  Application again;
  ASSERT_TRUE(again.setup().ok());
  EXPECT_EQ(again.registry().call("db_get_crash_reports", json::object()).value().size(), 1u);
}

#ifdef QUORVANE_HAS_ALLOCATION_HOOKS
// A file that cannot be read counts as empty. Zero still means something for the handler's file,
// because the child exits with 92 unless it opened both.
std::uintmax_t size_of(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  return ec ? 0 : size;
}

// Each allocation and free made while counting is one byte in the counting file.
std::atomic<int> g_count_fd{-1};
// Runs inside malloc, so it must not allocate: it makes a single write call. The count lives in a
// file because the child's memory dies with it. While the descriptor is -1 nothing is counted.
void count_allocation(const volatile void*, std::size_t) {
  const int fd = g_count_fd.load();
  if (fd >= 0) (void)!::write(fd, "a", 1);
}
// Writes nothing, so the sizes checked below count allocations alone.
void count_free(const volatile void*) {}
#endif

// malloc is not async-signal-safe: a fault that strikes while the heap is locked could hang a
// handler that allocates. Two files split the count, the first to show that the hook works and the
// second for the fault itself.
TEST_F(SignalFault, HandlerAllocatesNothing) {
#ifndef QUORVANE_HAS_ALLOCATION_HOOKS
  GTEST_SKIP() << "counts allocations through the sanitizer's malloc hooks: run it in the sanitizer build "
                  "(scripts/sanitize.sh)";
#else
  const fs::path control = dir_.path() / "allocations-before";
  const fs::path inside = dir_.path() / "allocations-in-handler";
  // The hook is installed before counting starts, so its own allocations are left out. The
  // descriptor moves to the second file right before the fault, which leaves only the page
  // mapping, the fault and the handler to be counted.
  EXPECT_EXIT(
      {
        crash::install(dir_.path(), dir_.path() / "quorvane.db");
        const int control_fd = ::open(control.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        const int inside_fd = ::open(inside.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (control_fd < 0 || inside_fd < 0) std::_Exit(92);
        if (__sanitizer_install_malloc_and_free_hooks(count_allocation, count_free) == 0) std::_Exit(93);
        // The hooks count: one allocation that cannot be optimised away.
        g_count_fd = control_fd;
        delete[] new volatile char[16];
        g_count_fd = inside_fd;
        write_to_protected_page();
      },
      ::testing::KilledBySignal(SIGSEGV), "fatal signal SIGSEGV");
  EXPECT_GE(size_of(control), 1u) << "the malloc hook never ran: the count below would prove nothing";
  EXPECT_EQ(size_of(inside), 0u) << "allocations while the fatal-signal handler ran";
  // A handler that did nothing would also allocate nothing; the file shows that it did its work.
  EXPECT_EQ(folder_names(pending_folder()).size(), 1u);
#endif
}

// Storing pending reports into an open database.
class PendingReports : public ::testing::Test {
 protected:
  void SetUp() override {
    ::testing::internal::CaptureStdout();
    auto opened = db::Database::open(":memory:", std::nullopt);
    ::testing::internal::GetCapturedStdout();
    // A failed assertion in SetUp keeps the test body from running, so the tests use db_ without
    // checking it.
    ASSERT_TRUE(opened.ok()) << opened.error();
    db_.emplace(std::move(opened.value()));
    // put writes through an ofstream, which creates no folders: without this its files would
    // silently not appear.
    fs::create_directories(folder());
  }
  fs::path folder() const { return dir_.path() / crash::kPendingReportsFolder; }
  void put(const std::string& name, const std::string& text) { std::ofstream(folder() / name, std::ios::binary) << text; }
  // Takes the data directory, not folder(). The connection is a parameter so that a test can pass
  // a database without the table.
  crash::PendingStoreOutcome store(sqlite3* conn) { return crash::store_pending_reports(conn, dir_.path()); }
  // Columns are read as text, so a timestamp compares as "5". Ids sort as text too: "crash-1388"
  // precedes "crash-18c2fa3b9e0" because 3 sorts before 8.
  std::vector<std::vector<std::string>> rows() {
    auto stmt = db::Statement::prepare(db_->connection(),
                                       "SELECT id, timestamp, error, stack, app_version, os, source FROM crash_reports "
                                       "ORDER BY id");
    std::vector<std::vector<std::string>> out;
    while (stmt && stmt->step().value()) {
      std::vector<std::string> row;
      for (int i = 0; i < 7; ++i) row.push_back(stmt->column_text(i));
      out.push_back(row);
    }
    return out;
  }

  testing::TempDir dir_;
  std::optional<db::Database> db_;
};

// Fields not set here keep the values CrashReport gives them, the source of the version and system
// expected below.
crash::CrashReport report_at(long long millis, std::string error) {
  return {.millis = millis, .error = std::move(error), .stack = "signal handler:0:0"};
}

TEST_F(PendingReports, StoresWellFormedReportsAndKeepsTheRestWithTheReason) {
  put("a.report", crash::format_pending_report(report_at(0x18c2fa3b9e0, "fatal signal SIGBUS (Bus error)")));
  // The same millisecond twice is one row, as for every native crash report.
  put("b.report", crash::format_pending_report(report_at(0x18c2fa3b9e0, "fatal signal SIGILL (Illegal instruction)")));
  // A field a later version added is skipped.
  put("c.report", std::string(crash::kPendingReportHead) +
                      "5000\nthread 7\napp_version 0.4.3\nos linux\nstack signal handler:0:0\nerror fatal signal SIGFPE\n");
  put("d.partial", std::string(crash::kPendingReportHead) + "12");  // its writer died while writing
  put("notes.txt", "not a report");

  struct Bad {
    std::string name, text, reason;
  };
  // The head ends where the digits of the time go, so head, time and these fields joined make a
  // whole report.
  const std::string fields = crash::pending_report_fields(report_at(0, "e"));
  // Each entry spoils one part. "1f" fails because the file holds the time in decimal, though ids
  // are hex; the cut report stops in the middle of a line; the huge one fills the limit with its
  // error text alone.
  const Bad bad[] = {
      {"bad-head.report", "quorvane-crash-report 2\ntime_ms 1" + fields, "not a pending crash report"},
      {"bad-time.report", std::string(crash::kPendingReportHead) + "-4" + fields, "invalid time_ms"},
      {"hex-time.report", std::string(crash::kPendingReportHead) + "1f" + fields, "invalid time_ms"},
      {"no-error.report", std::string(crash::kPendingReportHead) + "1\napp_version 1\nos linux\nstack s\n",
       "missing field error"},
      {"cut.report", std::string(crash::kPendingReportHead) + "1\napp_version 1\nos lin", "unfinished report"},
      {"huge.report", crash::format_pending_report(report_at(1, std::string(crash::kMaxPendingReportBytes, 'x'))),
       "larger than 16384 bytes"},
  };
  for (const Bad& b : bad) put(b.name, b.text);

  const auto outcome = store(db_->connection());
  // Counts files, not rows: a, b and c make three, but a and b share an id and leave two rows.
  EXPECT_EQ(outcome.stored, 3u);
  std::vector<std::string> expected_problems;
  for (const Bad& b : bad) expected_problems.push_back("pending crash report " + b.name + " not stored: " + b.reason);
  // Problems are expected in file name order; sorting whole lines gives that, as the text before
  // the name is the same in each.
  std::sort(expected_problems.begin(), expected_problems.end());
  EXPECT_EQ(outcome.problems, expected_problems);

  const auto stored = rows();
  ASSERT_EQ(stored.size(), 2u);
  // 5000 ms is 0x1388 in the id and 5 whole seconds in the timestamp. The version comes from the
  // file, not from the running build.
  EXPECT_EQ(stored[0], (std::vector<std::string>{"crash-1388", "5", "fatal signal SIGFPE", "signal handler:0:0", "0.4.3",
                                                 "linux", "native"}));
  // The first report stored wins: the row keeps the SIGBUS of a.report, not the SIGILL of
  // b.report. Its 1701606308320 ms are cut to whole seconds.
  EXPECT_EQ(stored[1], (std::vector<std::string>{"crash-18c2fa3b9e0", "1701606308", "fatal signal SIGBUS (Bus error)",
                                                 "signal handler:0:0", "0.4.4", "linux", "native"}));

  // d.partial is absent because the store removes it without naming a problem, while a file with
  // another suffix is left alone.
  std::vector<std::string> left = {"notes.txt"};
  for (const Bad& b : bad) left.push_back(b.name);
  std::sort(left.begin(), left.end());
  EXPECT_EQ(folder_names(folder()), left);
}

TEST_F(PendingReports, AReportIsRemovedOnlyOnceStored) {
  put("a.report", crash::format_pending_report(report_at(1234, "fatal signal SIGSEGV (Segmentation fault)")));
  sqlite3* without_table = nullptr;
  // A new database has no crash_reports table, so a well-formed report fails at the insert. Its
  // file must stay, being the only copy, and the second store then succeeds from it.
  ASSERT_EQ(sqlite3_open(":memory:", &without_table), SQLITE_OK);
  const auto failed = store(without_table);
  sqlite3_close(without_table);
  EXPECT_EQ(failed.stored, 0u);
  EXPECT_EQ(failed.problems,
            std::vector<std::string>{"pending crash report a.report not stored: prepare failed: no such table: crash_reports"});
  EXPECT_EQ(folder_names(folder()), std::vector<std::string>{"a.report"});

  const auto stored = store(db_->connection());
  EXPECT_EQ(stored.stored, 1u);
  EXPECT_TRUE(stored.problems.empty());
  EXPECT_TRUE(folder_names(folder()).empty());
  ASSERT_EQ(rows().size(), 1u);
  EXPECT_EQ(rows()[0][0], "crash-4d2");
}

TEST_F(PendingReports, NoFolderIsNothingToStore) {
  // SetUp made the folder, so it is removed first; its absence must not be listed as a problem.
  fs::remove_all(folder());
  const auto outcome = store(db_->connection());
  EXPECT_EQ(outcome.stored, 0u);
  EXPECT_TRUE(outcome.problems.empty());
}

TEST(CrashReportId, IsTheMillisecondClockInLowerCaseHex) {
  EXPECT_EQ(crash::report_id(0), "crash-0");
  EXPECT_EQ(crash::report_id(0x18c2fa3b9e0), "crash-18c2fa3b9e0");
  // A negative clock is clamped to zero, so an id never carries a sign.
  EXPECT_EQ(crash::report_id(-5), "crash-0");
}

}  // namespace
}  // namespace quorvane
