/*
 * Converts crash reports to and from a line-based text and moves finished files from the pending
 * folder into the database. One field table drives both the writer and the parser, so the two
 * cannot drift apart. A store pass lists the folder, then reads, parses, inserts and deletes file
 * by file. A failure with one file becomes a problem text, and the pass goes on with the next.
 */
#include "crash/pending_reports.hpp"

#include <algorithm>
#include <charconv>
#include <optional>
#include <system_error>

#include "base/file_io.hpp"

namespace quorvane::crash {
namespace fs = std::filesystem;

namespace {

struct PendingField {
  std::string_view key;
  std::string CrashReport::*member;
};

constexpr PendingField kTextFields[] = {
    {"app_version", &CrashReport::app_version},
    {"os", &CrashReport::os},
    {"stack", &CrashReport::stack},
    {"error", &CrashReport::error},
};

// The whole text must be one number: "12x" stops before the end, an empty text or an overflow sets
// ec, and "-5" parses but is refused as negative.
std::optional<long long> parse_millis(std::string_view digits) {
  long long value = 0;
  const char* end = digits.data() + digits.size();
  auto [ptr, ec] = std::from_chars(digits.data(), end, value);
  if (ec != std::errc() || ptr != end || value < 0) return std::nullopt;
  return value;
}

bool ends_with(const fs::path& path, std::string_view suffix) { return path.filename().string().ends_with(suffix); }

Result<std::string> read_pending_file(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec) return fail(ec.message());
  // Checked before reading, so an oversized file never gets loaded; exactly 16384 bytes still
  // passes.
  if (size > kMaxPendingReportBytes) return fail("larger than " + std::to_string(kMaxPendingReportBytes) + " bytes");
  auto bytes = read_whole_file(path);
  if (!bytes) return bytes.failure();
  return std::string(bytes->begin(), bytes->end());
}

Status store_one(sqlite3* conn, const fs::path& path) {
  auto text = read_pending_file(path);
  if (!text) return text.failure();
  auto report = parse_pending_report(*text);
  if (!report) return report.failure();
  if (Status s = insert_report(conn, *report); !s) return s;
  std::error_code ec;
  // A file that is already gone returns false without an error and counts as success. After a real
  // failure the next start reads the file again; the same time gives the same id, so no second row
  // appears.
  if (!fs::remove(path, ec) && ec) return fail("stored, but not removed: " + ec.message());
  return Status::success();
}

}  // namespace

std::string pending_report_fields(const CrashReport& report) {
  std::string out;
  for (const PendingField& field : kTextFields) {
    out += '\n';
    out += field.key;
    out += ' ';
    out += report.*field.member;
  }
  // The parser refuses a last line without its line break, which is how a report cut off inside a
  // line is noticed.
  out += '\n';
  return out;
}

std::string format_pending_report(const CrashReport& report) {
  // A negative time is written as 0 because parse_millis would refuse the minus sign.
  return std::string(kPendingReportHead) + std::to_string(report.millis < 0 ? 0 : report.millis) +
         pending_report_fields(report);
}

Result<CrashReport> parse_pending_report(std::string_view text) {
  if (!text.starts_with(kPendingReportHead)) return fail("not a pending crash report");
  std::string_view rest = text.substr(kPendingReportHead.size());
  const std::size_t time_end = rest.find('\n');
  if (time_end == std::string_view::npos) return fail("unfinished report");
  auto millis = parse_millis(rest.substr(0, time_end));
  if (!millis) return fail("invalid time_ms");
  CrashReport report;
  report.millis = *millis;
  rest.remove_prefix(time_end + 1);

  bool seen[std::size(kTextFields)] = {};
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    if (end == std::string_view::npos) return fail("unfinished report");
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    const std::size_t space = line.find(' ');
    // Only the first space splits: "error fatal signal" gives the key "error" and the value "fatal
    // signal". Without a space, the whole line is the key and the value is empty.
    const std::string_view key = line.substr(0, space);
    const std::string_view value = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
    // Fields this version does not know are skipped: a later version may add some.
    for (std::size_t i = 0; i < std::size(kTextFields); ++i) {
      if (kTextFields[i].key != key) continue;
      // If a key is repeated, the last value wins.
      report.*kTextFields[i].member = std::string(value);
      seen[i] = true;
    }
  }
  for (std::size_t i = 0; i < std::size(kTextFields); ++i) {
    // CrashReport presets app_version and os from the running build, so without this check a
    // missing line would pass as this build's own value.
    if (!seen[i]) return fail("missing field " + std::string(kTextFields[i].key));
  }
  return report;
}

PendingStoreOutcome store_pending_reports(sqlite3* conn, const fs::path& data_dir) {
  PendingStoreOutcome outcome;
  const fs::path folder = data_dir / kPendingReportsFolder;
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return outcome;
  std::vector<fs::path> files;
  // Paths are collected first because the loop below deletes files, and changing a directory
  // during iteration leaves it unspecified what the iterator returns.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) files.push_back(it->path());
  if (ec) {
    outcome.problems.push_back("pending crash reports not read: " + ec.message());
    return outcome;
  }
  // Directory order is unspecified; sorting makes it repeatable which of two reports with the same
  // id gets the row.
  std::sort(files.begin(), files.end());
  for (const fs::path& path : files) {
    // The data directory is locked by this process: no other writer is still at work.
    if (ends_with(path, kPartialReportSuffix)) {
      fs::remove(path, ec);
      continue;
    }
    if (!ends_with(path, kPendingReportSuffix)) continue;
    if (Status s = store_one(conn, path); !s) {
      outcome.problems.push_back("pending crash report " + path.filename().string() + " not stored: " + s.error());
      continue;
    }
    ++outcome.stored;
  }
  return outcome;
}

}  // namespace quorvane::crash
