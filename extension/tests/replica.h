// A test replica: one database file with the messages table as the application creates it,
// opened with or without the extension, plus export and import exactly as the core runs them.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace crsql_test {

struct Change {
  std::string table, pk, cid;
  std::optional<std::string> val;
  std::int64_t col_version = 0, db_version = 0;
  std::string site_id;  // upper-case hex
  std::int64_t cl = 0, seq = 0;
};

enum class Schema { kCurrent, kBeforeDelivered };

std::filesystem::path fresh_directory();

class Replica {
 public:
  explicit Replica(std::filesystem::path file, bool with_extension = true, Schema schema = Schema::kCurrent);
  ~Replica();
  Replica(const Replica&) = delete;
  Replica& operator=(const Replica&) = delete;

  sqlite3* db() const { return db_; }
  const std::filesystem::path& file() const { return file_; }
  void exec(const std::string& sql);
  // The error text of a statement that is expected to fail ("" if it succeeded).
  std::string exec_error(const std::string& sql);
  std::int64_t query_int(const std::string& sql);
  std::string query_text(const std::string& sql);

  std::string site_id();
  std::vector<Change> changes_since(const std::string& peer_site_id, std::int64_t since);
  // Imports like the core: one insert per change, tombstone clean-up, then the max version.
  // Returns the error text of the first failing change, or "" on success.
  std::string apply(const std::vector<Change>& changes, std::int64_t* max_version = nullptr);
  std::int64_t max_version();

  // Every messages row, every column quoted, ordered by id.
  std::vector<std::string> messages();

 private:
  void open_like_the_core();
  std::filesystem::path file_;
  bool with_extension_;
  sqlite3* db_ = nullptr;
};

// Sends what `from` has that `to` has not seen (watermark per pair) and applies it.
class Link {
 public:
  Link(Replica& from, Replica& to) : from_(from), to_(to) {}
  void sync();

 private:
  Replica& from_;
  Replica& to_;
  std::int64_t watermark_ = 0;
};

}  // namespace crsql_test
