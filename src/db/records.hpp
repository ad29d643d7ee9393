// Records that the front end hands to the database commands, with their readers.
#pragma once

#include <any>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "command/args.hpp"

namespace quorvane::db {

// A message as the front end stores it.
struct ChatMessagePayload {
  std::string id;
  std::string sender_peer_id;
  std::string sender_name;
  std::string recipient_peer_id;
  std::string body;
  std::int64_t timestamp = 0;
  bool encrypted = false;
  std::string message_type = "text";
  std::string reply_to;
  std::int64_t expires_at = 0;
};

// The readable text of a message, for the full-text index.
struct IndexMessagePayload {
  std::string message_id;
  std::string plaintext_body;
  std::string sender_name;
  std::int64_t timestamp = 0;
};

struct CrashReportPayload {
  std::string id;
  std::int64_t timestamp = 0;
  std::string error;
  std::string stack;
  std::string app_version;
  std::string os;
  std::string source;
};

// One change of a replicated table, as exchanged between devices.
struct CrChange {
  std::string table;
  std::string pk;
  std::string cid;
  std::optional<std::string> val;
  std::int64_t col_version = 0;
  std::int64_t db_version = 0;
  std::string site_id;
  std::int64_t cl = 0;
  std::int64_t seq = 0;
};
using CrChangeList = std::vector<CrChange>;

Result<std::any> read_chat_message_payload(const json& value);
Result<std::any> read_index_message_payload(const json& value);
Result<std::any> read_crash_report_payload(const json& value);
Result<std::any> read_cr_change_list(const json& value);

json to_json(const CrChange& change);

}  // namespace quorvane::db
