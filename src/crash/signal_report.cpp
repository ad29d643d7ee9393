/*
 * Splits the reporting of a fatal signal into ordinary preparation and a small handler part.
 * prepare_signal_reports must run first: it fills static arrays with the texts for each signal and
 * the folder path, then raises a flag for each of the two. write_signal_report finds the entry for
 * its signal, writes the report file if the folder is ready, and prints the fault line. The file
 * carries a temporary name until its contents are complete.
 */
#include "crash/signal_report.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <iterator>
#include <system_error>

#include "crash/pending_reports.hpp"

namespace quorvane::crash {
namespace fs = std::filesystem;

namespace {

// Room for the report's fields and the printed line; the texts are short and ours.
constexpr std::size_t kTextCapacity = 1024;
// A file name: the time in hex, a dash, the pid and the suffix.
constexpr std::size_t kNameCapacity = 64;

struct PreparedSignal {
  int signal = 0;
  char fields[kTextCapacity] = {};  // the report after the time's digits
  std::size_t fields_size = 0;
  char line[kTextCapacity] = {};  // printed to standard error
  std::size_t line_size = 0;
};

PreparedSignal g_signals[std::size(kFatalSignals)];
char g_folder[PATH_MAX] = {};  // ends with '/'
std::size_t g_folder_size = 0;
// Two flags, because the printed line needs only the texts while the file also needs the folder.
volatile sig_atomic_t g_texts_ready = 0;
volatile sig_atomic_t g_folder_ready = 0;

// Written by the handler only; one thread at a time gets there (crash_hook.cpp). A report
// is the head, the time (at most 20 digits) and the prepared fields.
char g_report[kPendingReportHead.size() + 32 + kTextCapacity];
char g_partial_path[PATH_MAX + kNameCapacity];
char g_final_path[PATH_MAX + kNameCapacity];

// Formats into a fixed buffer, async-signal-safe; what does not fit is cut off.
class FixedText {
 public:
  FixedText(char* buffer, std::size_t capacity) : buffer_(buffer), capacity_(capacity) {}
  FixedText& append(const char* bytes, std::size_t size) {
    // One byte stays free for the terminator: with a capacity of 4, "abcdef" becomes "abc". The
    // capacity must be at least 1.
    for (std::size_t i = 0; i < size && size_ + 1 < capacity_; ++i) buffer_[size_++] = bytes[i];
    buffer_[size_] = '\0';
    return *this;
  }
  FixedText& append(const char* text) { return append(text, std::strlen(text)); }
  // Digits come out lowest first and are appended in reverse: 26 in base 16 yields 'a', then '1',
  // and reads "1a". The loop body runs at least once, so 0 prints as "0". The 24 places hold the
  // 20 decimal digits of the largest 64-bit value; a base as low as 2 would not fit.
  FixedText& number(unsigned long long value, unsigned base) {
    char digits[24];
    std::size_t count = 0;
    do {
      digits[count++] = "0123456789abcdef"[value % base];
      value /= base;
    } while (value != 0);
    while (count > 0) append(&digits[--count], 1);
    return *this;
  }
  std::size_t size() const { return size_; }

 private:
  char* buffer_;
  std::size_t capacity_;
  std::size_t size_ = 0;
};

// Refuses a text that does not fit instead of cutting it, leaving the output untouched; 1024 bytes
// hold at most 1023 characters.
bool copy_text(const std::string& text, char* out, std::size_t capacity, std::size_t& size) {
  if (text.size() + 1 > capacity) return false;
  std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  size = text.size();
  return true;
}

const char* signal_name(int signal) {
  switch (signal) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
  }
  return "unknown";
}

// Continues after a short write and retries when interrupted. It only ever clears ok, so the
// caller must set it to true first.
void write_all(int fd, const char* bytes, std::size_t size, bool& ok) {
  while (size > 0) {
    const ssize_t written = ::write(fd, bytes, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      ok = false;
      return;
    }
    bytes += written;
    size -= static_cast<std::size_t>(written);
  }
}

// Yields 0 if the clock fails or stands before the epoch, so the casts to unsigned are harmless.
// 1712345678 s and 901234567 ns give 1712345678901.
long long wall_clock_millis() {
  timespec now{};
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0 || now.tv_sec < 0) return 0;
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void write_report_file(const PreparedSignal& prepared) {
  const long long millis = wall_clock_millis();
  FixedText partial(g_partial_path, sizeof g_partial_path);
  partial.append(g_folder, g_folder_size).number(static_cast<unsigned long long>(millis), 16).append("-");
  partial.number(static_cast<unsigned long long>(::getpid()), 10);
  FixedText final_path(g_final_path, sizeof g_final_path);
  // The final path copies the shared stem before the partial suffix is added to it; the other
  // order would carry ".partial" into the finished name. Time 255 and pid 7 give "ff-7.partial"
  // and "ff-7.report".
  final_path.append(g_partial_path, partial.size()).append(kPendingReportSuffix.data(), kPendingReportSuffix.size());
  partial.append(kPartialReportSuffix.data(), kPartialReportSuffix.size());

  FixedText report(g_report, sizeof g_report);
  report.append(kPendingReportHead.data(), kPendingReportHead.size()).number(static_cast<unsigned long long>(millis), 10);
  report.append(prepared.fields, prepared.fields_size);

  // O_NOFOLLOW makes the open fail if the name is a symbolic link, and O_TRUNC drops old contents
  // under the same name.
  const int fd = ::open(g_partial_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  bool ok = true;
  write_all(fd, g_report, report.size(), ok);
  // Survives the machine's end as well as the process's.
  if (ok && ::fsync(fd) != 0) ok = false;
  // Closing can still report a failed write, so it counts too.
  if (::close(fd) != 0) ok = false;
  // The rename stays within one folder and swaps the name in one step, so a reader finds the
  // finished name only on a complete file.
  if (!ok || ::rename(g_partial_path, g_final_path) != 0) ::unlink(g_partial_path);
}

}  // namespace

std::string signal_fault_text(int signal) {
  // strsignal is not async-signal-safe, so this text is built during preparation and the handler
  // uses the copy.
  return std::string("fatal signal ") + signal_name(signal) + " (" + ::strsignal(signal) + ")";
}

Status prepare_signal_reports(const fs::path& data_dir) {
  // Both flags drop first because a repeated call overwrites the texts in place.
  g_texts_ready = 0;
  g_folder_ready = 0;
  for (std::size_t i = 0; i < std::size(kFatalSignals); ++i) {
    PreparedSignal& prepared = g_signals[i];
    prepared.signal = kFatalSignals[i];
    const CrashReport report{.error = signal_fault_text(prepared.signal), .stack = kSignalFaultStack};
    const std::string line = "[crash] fatal fault at " + report.stack + ": " + report.error + "\n";
    if (!copy_text(pending_report_fields(report), prepared.fields, sizeof prepared.fields, prepared.fields_size) ||
        !copy_text(line, prepared.line, sizeof prepared.line, prepared.line_size)) {
      return fail("report text too long");
    }
  }
  // Raised before the folder work: if that fails, the handler can still print its line.
  g_texts_ready = 1;

  const fs::path folder = data_dir / kPendingReportsFolder;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail("failed to create " + folder.string() + ": " + ec.message());
  // create_directories leaves the mode of an existing folder alone, so it is set explicitly.
  if (::chmod(folder.c_str(), 0700) != 0) {
    return fail("failed to restrict " + folder.string() + ": " + std::error_code(errno, std::generic_category()).message());
  }
  // Joining an empty name adds the trailing separator, which lets the handler append a file name
  // directly.
  const std::string folder_text = (folder / "").string();
  if (!copy_text(folder_text, g_folder, sizeof g_folder, g_folder_size)) return fail("path too long: " + folder_text);
  g_folder_ready = 1;
  return Status::success();
}

void write_signal_report(int signal) noexcept {
  if (!g_texts_ready) return;
  for (const PreparedSignal& prepared : g_signals) {
    if (prepared.signal != signal) continue;
    // The file comes before the print, so a blocked standard error cannot hold up the report.
    if (g_folder_ready) write_report_file(prepared);
    bool ignored = true;
    write_all(STDERR_FILENO, prepared.line, prepared.line_size, ignored);
    return;
  }
}

}  // namespace quorvane::crash
