/*
 * Turns JSON from the front end into typed records, and a replicated change back into JSON. Each
 * public reader first checks the shape of the value, then reads field by field and stops at the
 * first failure, so a caller gets a complete record or an error. Results travel as std::any, and
 * whoever unpacks one must name the exact type stored here. The two macros carry the early returns
 * that keep the readers flat.
 */
#include "db/records.hpp"

namespace quorvane::db {
namespace {

// Reads an optional field: absent keeps the default, present must have the right type.
template <class T, class Reader>
Status read_optional(const json& object, std::string_view field, T& target, Reader reader) {
  // Only a missing key counts as absent. A key present with null still goes to the reader, which
  // decides.
  if (!object.contains(field)) return Status::success();
  auto value = reader(object, field);
  if (!value) return value.failure();
  // Assigned only after a successful read, so a failure leaves the default in place.
  target = std::move(value.value());
  return Status::success();
}

// Returns from the enclosing function on failure, so it fits only functions whose result can be
// made from a failure. The do/while makes it a single statement, and gives each use its own read_.
#define QV_READ(target, reader, object, field) \
  do {                                         \
    auto read_ = reader(object, field);        \
    if (!read_) return read_.failure();        \
    target = std::move(read_.value());         \
  } while (0)

// Here the target must already hold its default, since an absent field leaves it untouched.
#define QV_READ_OPTIONAL(target, reader, object, field)       \
  do {                                                        \
    Status read_ = read_optional(object, field, target, reader); \
    if (!read_) return read_.failure();                       \
  } while (0)

}  // namespace

// Fields are read in the order written, which decides the error reported: if both body and
// timestamp are bad, the caller hears about body.
Result<std::any> read_chat_message_payload(const json& value) {
  if (!value.is_object()) return fail(invalid_type(value, "struct ChatMessagePayload"));
  ChatMessagePayload m;
  QV_READ(m.id, read_string_field, value, "id");
  QV_READ(m.sender_peer_id, read_string_field, value, "senderPeerId");
  QV_READ(m.sender_name, read_string_field, value, "senderName");
  QV_READ(m.recipient_peer_id, read_string_field, value, "recipientPeerId");
  QV_READ(m.body, read_string_field, value, "body");
  QV_READ(m.timestamp, read_i64_field, value, "timestamp");
  // From here on, absence is allowed and the struct's initial values stand: not encrypted, type
  // "text", an empty replyTo and expiresAt 0.
  QV_READ_OPTIONAL(m.encrypted, read_bool_field, value, "encrypted");
  QV_READ_OPTIONAL(m.message_type, read_string_field, value, "messageType");
  QV_READ_OPTIONAL(m.reply_to, read_string_field, value, "replyTo");
  QV_READ_OPTIONAL(m.expires_at, read_i64_field, value, "expiresAt");
  return std::any(std::move(m));
}

Result<std::any> read_index_message_payload(const json& value) {
  if (!value.is_object()) return fail(invalid_type(value, "struct IndexMessagePayload"));
  IndexMessagePayload m;
  QV_READ(m.message_id, read_string_field, value, "messageId");
  QV_READ(m.plaintext_body, read_string_field, value, "plaintextBody");
  QV_READ(m.sender_name, read_string_field, value, "senderName");
  QV_READ(m.timestamp, read_i64_field, value, "timestamp");
  return std::any(std::move(m));
}

Result<std::any> read_crash_report_payload(const json& value) {
  if (!value.is_object()) return fail(invalid_type(value, "struct CrashReportPayload"));
  CrashReportPayload r;
  QV_READ(r.id, read_string_field, value, "id");
  QV_READ(r.timestamp, read_i64_field, value, "timestamp");
  QV_READ(r.error, read_string_field, value, "error");
  QV_READ(r.stack, read_string_field, value, "stack");
  QV_READ(r.app_version, read_string_field, value, "appVersion");
  QV_READ(r.os, read_string_field, value, "os");
  QV_READ(r.source, read_string_field, value, "source");
  return std::any(std::move(r));
}

namespace {

// Returns the plain struct rather than std::any, because the list reader collects these by value.
Result<CrChange> read_cr_change(const json& value) {
  if (!value.is_object()) return fail(invalid_type(value, "struct CrChange"));
  CrChange c;
  QV_READ(c.table, read_string_field, value, "table");
  QV_READ(c.pk, read_string_field, value, "pk");
  QV_READ(c.cid, read_string_field, value, "cid");
  // A missing val and a null val both end as an empty optional, later bound as SQL NULL. Other
  // values must already be text: "5" is accepted, the number 5 is refused.
  if (auto it = value.find("val"); it != value.end() && !it->is_null()) {
    if (!it->is_string()) return fail(invalid_type(*it, "a string"));
    c.val = it->get<std::string>();
  }
  QV_READ(c.col_version, read_i64_field, value, "colVersion");
  QV_READ(c.db_version, read_i64_field, value, "dbVersion");
  QV_READ(c.site_id, read_string_field, value, "siteId");
  QV_READ(c.cl, read_i64_field, value, "cl");
  QV_READ(c.seq, read_i64_field, value, "seq");
  return c;
}

}  // namespace

// One bad item rejects the whole list, before any change reaches the database. An empty array is
// valid and gives an empty list.
Result<std::any> read_cr_change_list(const json& value) {
  if (!value.is_array()) return fail(invalid_type(value, "a sequence"));
  CrChangeList changes;
  changes.reserve(value.size());
  for (const auto& item : value) {
    auto change = read_cr_change(item);
    if (!change) return change.failure();
    changes.push_back(std::move(change.value()));
  }
  // Stored as CrChangeList, the type db_apply_changes asks for.
  return std::any(std::move(changes));
}

// Uses the same key names as read_cr_change, so the two must change together for the output to be
// readable again.
json to_json(const CrChange& c) {
  json out = json::object();
  out["table"] = c.table;
  out["pk"] = c.pk;
  out["cid"] = c.cid;
  // An empty value is written as null rather than left out. Both arms are json so that the
  // conditional has one type.
  out["val"] = c.val ? json(*c.val) : json(nullptr);
  out["colVersion"] = c.col_version;
  out["dbVersion"] = c.db_version;
  out["siteId"] = c.site_id;
  out["cl"] = c.cl;
  out["seq"] = c.seq;
  return out;
}

}  // namespace quorvane::db
