// The records the database keeps sealed under keys of the identity: contact records
// (sealed with the contact key), group keys (sealed at rest) and the app settings that
// hold sealed values (the key pairs of former identities). Domain values only: the
// commands and identity rotation decide what to do with them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sqlite3.h>

#include "base/result.hpp"

namespace quorvane::db {

struct SealedContact {
  std::string peer_id;
  std::vector<std::uint8_t> sealed;  // the encrypted_data column
};

struct GroupKeyRow {
  std::string group_id;
  std::string symmetric_key;  // as the front end stored it: sealed at rest (hex) or legacy plain hex
};

// Failures carry SQLite's text; callers add the step.
Result<std::vector<SealedContact>> read_sealed_contacts(sqlite3* conn);
Status replace_contact_seal(sqlite3* conn, const std::string& peer_id, const std::vector<std::uint8_t>& sealed);

Result<std::vector<GroupKeyRow>> read_group_keys(sqlite3* conn);
Status replace_group_key(sqlite3* conn, const std::string& group_id, const std::string& stored);

// The value of an app setting, or nothing when the key is absent.
Result<std::optional<std::string>> read_app_setting(sqlite3* conn, std::string_view key);
Status write_app_setting(sqlite3* conn, std::string_view key, std::string_view value);

}  // namespace quorvane::db
