// The replication commands through the registry: this replica's site id, export and
// import of change sets, and devices that converge after exchanging them in any order.
#include <algorithm>
#include <cctype>
#include <functional>
#include <map>
#include <memory>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/testing.hpp"
#include "db/sqlite.hpp"

namespace quorvane::db {
namespace {

using quorvane::testing::ScopedDataDir;
using quorvane::testing::TempDir;

// Sets an environment variable for its lifetime.
class ScopedEnv {
 public:
  // The old value is copied before setenv runs, because the pointer from getenv may stop being
  // valid once the environment changes.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) previous_ = old;
    ::setenv(name, value, 1);
  }
  // An empty previous_ means the variable was not set at all, so it is unset again. A variable
  // that was set to an empty text gets that empty text back.
  ~ScopedEnv() {
    if (previous_) {
      ::setenv(name_, previous_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  // A copy would restore the variable a second time, at the end of its own life.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  // Only the pointer is kept, so the name must outlive this object; a string literal does.
  const char* name_;
  std::optional<std::string> previous_;
};

// One whole application with its own data directory, standing for one device. Tests act on it
// through the registry, as the front end does, and use raw_db(), sql() and number() to look at the
// database or to prepare states that no command produces.
class Device {
 public:
  enum class Extension { kLoaded, kMissing };

  // Starts an application in `dir` (a fresh directory when none is given).
  explicit Device(Extension extension = Extension::kLoaded, std::optional<std::filesystem::path> dir = std::nullopt)
      : dir_(dir.value_or(temp_.path())) {
    // In force until the constructor ends, which covers setup(). Several devices can therefore be
    // started one after the other, each in its own directory.
    ScopedDataDir data_dir(dir_);
    // Held in an optional so that the variable is touched only for kMissing. It gets its old value
    // back when the constructor ends, so a device started later loads the extension again.
    std::optional<ScopedEnv> skip;
    if (extension == Extension::kMissing) skip.emplace("QUORVANE_SKIP_BUILD_EXTENSION", "1");
    ::testing::internal::CaptureStdout();
    // gtest allows one capture of stdout at a time, so the capture is closed right after setup()
    // and before anything is checked.
    Status started = app_.setup();
    start_log_ = ::testing::internal::GetCapturedStdout();
    // EXPECT and not ASSERT: a fatal assertion returns from the function it is in with an
    // expression, which a constructor cannot do. A test goes on after a failed start.
    EXPECT_TRUE(started.ok()) << started.error();
  }

  CommandResult call(const std::string& name, const json& args = json::object()) {
    return app_.registry().call(name, args);
  }
  // For calls that must succeed. A failure is recorded with the command's error text and answered
  // as null, because a failed result has no value to hand out.
  json ok(const std::string& name, const json& args = json::object()) {
    auto result = call(name, args);
    EXPECT_TRUE(result.ok()) << name << ": " << result.error();
    return result.ok() ? result.value() : json();
  }
  // For calls that must fail. An unexpected success is recorded and answered as an empty text, so
  // a comparison with the expected error fails as well.
  std::string err(const std::string& name, const json& args = json::object()) {
    auto result = call(name, args);
    EXPECT_FALSE(result.ok()) << name << " unexpectedly answered " << (result.ok() ? result.value().dump() : "");
    return result.ok() ? std::string() : result.error();
  }

  // The lock is held only while the pointer is read and is released on return, so a command called
  // next can take it.
  sqlite3* raw_db() {
    auto db = app_.state().db->lock();
    return (*db)->connection();
  }
  // Returns void because ASSERT_TRUE needs that. A failure leaves only this helper, and the
  // calling test runs on.
  void sql(const std::string& text) {
    Status s = db::exec(raw_db(), text);
    ASSERT_TRUE(s.ok()) << s.error() << " in " << text;
  }
  // The first column of the first row, or -1 when the query does not prepare or has no row. Counts
  // and versions are not negative, so -1 stands out. MAX over an empty table does give a row,
  // holding NULL, which reads as 0.
  std::int64_t number(const std::string& query) {
    auto stmt = db::Statement::prepare(raw_db(), query);
    EXPECT_TRUE(stmt.ok()) << stmt.error();
    if (!stmt || !stmt->step().value()) return -1;
    return stmt->column_int64(0);
  }

  std::string site_id() { return ok("db_get_site_id").get<std::string>(); }
  // What a peer would ask this device for: its changes above `since`, without those the peer made
  // itself. The default of 0 asks for the full history.
  json changes_for(Device& peer, std::int64_t since = 0) {
    return ok("db_get_changes_since", {{"peerSiteId", peer.site_id()}, {"sinceVersion", since}});
  }
  std::int64_t apply(const json& changes) { return ok("db_apply_changes", {{"changes", changes}}).get<std::int64_t>(); }

  // Every stored message with every column in SQL literal form (so a number stored as
  // text shows), ordered by id.
  std::vector<std::string> messages() {
    // Each column goes through quote() for NULL as well: in SQL, joining NULL to a text gives NULL
    // and would blank the whole row, while quote(NULL) is the text NULL.
    auto stmt = db::Statement::prepare(
        raw_db(),
        "SELECT quote(id) || ',' || quote(sender_peer_id) || ',' || quote(sender_name) || ',' || "
        "quote(recipient_peer_id) || ',' || quote(body) || ',' || quote(timestamp) || ',' || quote(encrypted) || ',' || "
        "quote(message_type) || ',' || quote(reply_to) || ',' || quote(edited) || ',' || quote(edited_at) || ',' || "
        "quote(delivered) || ',' || quote(expires_at) FROM messages ORDER BY id");
    EXPECT_TRUE(stmt.ok()) << stmt.error();
    std::vector<std::string> rows;
    while (stmt && stmt->step().value()) rows.push_back(stmt->column_text(0));
    return rows;
  }

  const std::string& start_log() const { return start_log_; }
  const std::filesystem::path& dir() const { return dir_; }
  Application& app() { return app_; }

 private:
  // The order of the members matters. dir_ is initialised from temp_, so temp_ comes first; app_
  // comes last, so it is destroyed first, while its directory still exists.
  TempDir temp_;
  std::filesystem::path dir_;
  std::string start_log_;
  Application app_;
};

// The operations of the message store, as the front end calls them.
json message(const std::string& id, const std::string& body, std::int64_t timestamp = 1'700'000'000'000) {
  // Everything but id, body and timestamp is fixed, so two devices that add the same id and body
  // hand over equal messages, as if both had received it from one sender.
  return {{"id", id},          {"senderPeerId", "aa11"}, {"senderName", "Ann"}, {"recipientPeerId", "bb22"},
          {"body", body},      {"timestamp", timestamp}, {"encrypted", false},  {"messageType", "text"},
          {"replyTo", ""},     {"expiresAt", 0}};
}
void add(Device& d, const std::string& id, const std::string& body, std::int64_t timestamp = 1'700'000'000'000) {
  d.ok("db_add_message", {{"message", message(id, body, timestamp)}});
}
// The default edited_at is the same for each call, so concurrent edits on two devices compete by
// their body and not by their time.
void edit(Device& d, const std::string& id, const std::string& body, std::int64_t edited_at = 1'700'000'000'500) {
  d.ok("db_edit_message", {{"id", id}, {"newBody", body}, {"encrypted", true}, {"editedAt", edited_at}});
}
void deliver(Device& d, const std::string& id, int status) {
  d.ok("db_mark_delivered", {{"id", id}, {"status", status}});
}
void remove(Device& d, const std::string& id) { d.ok("db_delete_single_message", {{"id", id}}); }

// Sends everything `from` has that `to` did not make itself.
void send(Device& from, Device& to) { to.apply(from.changes_for(to)); }

// Exchanges change sets between every pair until no device records anything new.
// Returns false if that does not happen within a few rounds.
bool settle(const std::vector<Device*>& devices) {
  // The highest version of each device, 0 for one that has recorded nothing. It rises with local
  // writes and with imports that bring something new, but not when known changes arrive again, so
  // equal lists before and after a round mean that nothing moved.
  auto versions = [&] {
    std::vector<std::int64_t> v;
    for (Device* d : devices) v.push_back(d->number("SELECT COALESCE(MAX(db_version), 0) FROM crsql_changes"));
    return v;
  };
  // Each round sends over every ordered pair, 12 sends for four devices, and a later send already
  // carries what an earlier one brought. The last round has to be a quiet one, so at most seven
  // rounds may change something.
  for (int round = 0; round < 8; ++round) {
    auto before = versions();
    for (Device* from : devices)
      for (Device* to : devices)
        if (from != to) send(*from, *to);
    if (versions() == before) return true;
  }
  return false;
}

// The change of `cid` in a change set, or null when there is none.
json change_of(const json& changes, const std::string& cid) {
  // The first match is returned whatever its message, so callers pass a set that holds the changes
  // of a single message.
  for (const json& c : changes)
    if (c["cid"] == cid) return c;
  return json();
}

std::string lower(std::string text) {
  // Taken as unsigned char because tolower is undefined for a negative char.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

const std::string kUnknownSite(32, '0');

// ---- This replica's site id and the export ----

TEST(ReplicationCommands, SiteIdIsUpperCaseHexAndSurvivesARestart) {
  // Owned by the test and not by a Device, so the directory outlives the first device and the
  // second finds its database there.
  TempDir dir;
  std::string first;
  {
    // The inner scope shuts the first application down before another one opens the same
    // directory.
    Device d(Device::Extension::kLoaded, dir.path());
    first = d.site_id();
  }
  Device again(Device::Extension::kLoaded, dir.path());
  EXPECT_EQ(again.site_id(), first);
  // 16 bytes, two hex digits each.
  EXPECT_EQ(first.size(), 32u);
  EXPECT_EQ(first.find_first_not_of("0123456789ABCDEF"), std::string::npos) << first;
  Device other;
  EXPECT_NE(other.site_id(), first);
}

TEST(ReplicationCommands, ExportCarriesIntegerColumnsAsDecimalTextAndImportRestoresTheirType) {
  Device a, b;
  add(a, "01A", "hello", 1'700'000'000'123);
  deliver(a, "01A", 2);
  json changes = a.changes_for(b);

  ASSERT_FALSE(changes.empty());
  std::vector<std::string> keys;
  for (auto it = changes[0].begin(); it != changes[0].end(); ++it) keys.push_back(it.key());
  // Peers receive the keys in this order, so the order is compared along with the names. It is the
  // order in which write_change writes them.
  EXPECT_EQ(keys, (std::vector<std::string>{"table", "pk", "cid", "val", "colVersion", "dbVersion", "siteId", "cl", "seq"}));
  for (const json& c : changes) {
    EXPECT_EQ(c["table"], "messages");
    EXPECT_EQ(c["pk"], "'01A'");
    EXPECT_EQ(c["siteId"], a.site_id());
  }
  for (std::size_t i = 1; i < changes.size(); ++i) {
    // Strictly rising pairs also mean that no two changes share a version and a seq. Paging
    // depends on that: a page continues with seq greater than the last one, and would skip a
    // second change with the same pair.
    auto order = [](const json& c) { return std::pair(c["dbVersion"].get<std::int64_t>(), c["seq"].get<std::int64_t>()); };
    EXPECT_LT(order(changes[i - 1]), order(changes[i]));
  }
  EXPECT_EQ(change_of(changes, "timestamp")["val"], "1700000000123");
  EXPECT_EQ(change_of(changes, "delivered")["val"], "2");
  EXPECT_EQ(change_of(changes, "body")["val"], "hello");

  b.apply(changes);
  ASSERT_EQ(b.messages().size(), 1u);
  EXPECT_EQ(b.messages(), a.messages());  // quote() would show '1700000000123' for text
}

TEST(ReplicationCommands, ExportLeavesOutChangesAtOrBelowTheVersionAndThePeersOwn) {
  Device a, b;
  add(a, "01A", "from a");
  send(a, b);
  add(b, "01B", "from b");
  // The import from a took a lower local version than the message b added afterwards. Asking above
  // highest - 1 therefore finds only b's own changes, and asking above highest finds none.
  const std::int64_t highest = b.number("SELECT MAX(db_version) FROM crsql_changes");
  const std::string a_site = a.site_id(), b_site = b.site_id();

  struct Case {
    const char* name;
    std::string peer_site;
    std::int64_t since;
    std::vector<std::string> origins;  // site ids of the changes expected, deduplicated
  };
  // The last two cases follow from SQL: unhex() gives NULL for a text that is not hex or has an
  // odd number of digits (31 here), a comparison with NULL is not true, and so no row passes the
  // filter. Lower-case digits decode to the same bytes as upper-case ones.
  const std::vector<Case> cases = {
      {"an unknown peer gets everything", kUnknownSite, 0, {a_site, b_site}},
      {"the peer's own changes stay out", a_site, 0, {b_site}},
      {"in either case of hex digits", lower(a_site), 0, {b_site}},
      {"only changes above the version", kUnknownSite, highest - 1, {b_site}},
      {"nothing at the highest version", kUnknownSite, highest, {}},
      {"nothing above it", kUnknownSite, highest + 10, {}},
      {"nothing for a site id that is not hex", "not-hex", 0, {}},
      {"nothing for an odd number of digits", a_site.substr(1), 0, {}},
  };
  for (const Case& c : cases) {
    json changes = b.ok("db_get_changes_since", {{"peerSiteId", c.peer_site}, {"sinceVersion", c.since}});
    std::vector<std::string> origins;
    for (const json& change : changes) {
      EXPECT_GT(change["dbVersion"].get<std::int64_t>(), c.since) << c.name;
      std::string origin = change["siteId"];
      if (std::find(origins.begin(), origins.end(), origin) == origins.end()) origins.push_back(origin);
    }
    // Both lists are sorted because this test is about which origins appear, not about their
    // order.
    std::sort(origins.begin(), origins.end());
    std::vector<std::string> expected = c.origins;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(origins, expected) << c.name;
  }
}

// Pages of the export, walked with (sinceVersion, afterSeq) of the last change of each,
// give the same changes in the same order as the export in one piece, whatever the
// page size, also through versions that hold more changes than a page and through
// columns changed again after their row was made.
TEST(ReplicationCommands, PagedExportWalksTheSameChangesAsTheWholeExport) {
  Device a, b;
  // The ids run from 01M100 to 01M139.
  for (int i = 0; i < 40; ++i) add(a, "01M" + std::to_string(100 + i), "body " + std::to_string(i));
  edit(a, "01M105", "edited");
  deliver(a, "01M110", 2);
  remove(a, "01M120");
  send(a, b);  // one import: a single local version holding a few hundred changes
  add(b, "01N1", "after the import");
  edit(b, "01M101", "edited on b");
  const json whole = b.ok("db_get_changes_since", {{"peerSiteId", kUnknownSite}, {"sinceVersion", 0}});
  // More than 300 changes make sure that limits 1, 7 and 64 need many pages: at 7 there are at
  // least 43, and most of them begin and end inside the one version of the import.
  ASSERT_GT(whole.size(), 300u);
  for (std::int64_t limit : {1, 7, 64, 1000}) {
    json walked = json::array();
    std::int64_t since = 0;
    std::optional<std::int64_t> after;
    // The cap ends a walk that does not move forward, which then shows as a difference from the
    // whole export. Limit 1 needs a page for each change and an empty one at the end.
    for (int pages = 0; pages < 2000; ++pages) {
      json args = {{"peerSiteId", kUnknownSite}, {"sinceVersion", since}, {"limit", limit}};
      // The first page leaves afterSeq out, since there is no last change yet. Later pages need
      // it: sinceVersion alone would skip the rest of a version that the previous page cut in two.
      if (after) args["afterSeq"] = *after;
      const json page = b.ok("db_get_changes_since", args);
      ASSERT_LE(page.size(), static_cast<std::size_t>(limit));
      // Only an empty page ends the walk; a short one is followed like any other.
      if (page.empty()) break;
      for (const json& change : page) walked.push_back(change);
      since = page.back()["dbVersion"].get<std::int64_t>();
      after = page.back()["seq"].get<std::int64_t>();
    }
    EXPECT_EQ(walked, whole) << "limit " << limit;
  }
}

// limit and afterSeq can be given together, alone or not at all. With neither, the export runs as
// one query; with either, it is read in windows of versions.
TEST(ReplicationCommands, PagedExportArguments) {
  Device a, b;
  add(a, "01A", "one");
  add(a, "01B", "two");
  const json whole = a.changes_for(b);
  const std::int64_t first = whole.front()["dbVersion"].get<std::int64_t>();
  const std::int64_t first_seq = whole.front()["seq"].get<std::int64_t>();
  auto page = [&](json extra) {
    json args = {{"peerSiteId", b.site_id()}, {"sinceVersion", 0}};
    args.update(extra);
    return a.ok("db_get_changes_since", args);
  };
  EXPECT_EQ(page({{"limit", 1}}), json::array({whole.front()}));
  // A limit above the number of changes is no error: the windows end at the highest version with
  // part of the limit unused.
  EXPECT_EQ(page({{"limit", 100000}}), whole);
  // afterSeq alone: every change after that point, no limit.
  json rest = whole;
  rest.erase(rest.begin());
  EXPECT_EQ(page({{"sinceVersion", first}, {"afterSeq", first_seq}}), rest);
  // Without afterSeq, nothing at sinceVersion itself.
  for (const json& change : page({{"sinceVersion", first}, {"limit", 100}})) {
    EXPECT_GT(change["dbVersion"].get<std::int64_t>(), first);
  }
  // Null counts as left out, so this takes the same path as a call without either argument.
  EXPECT_EQ(page({{"limit", nullptr}, {"afterSeq", nullptr}}), whole);
  // A limit of 0 would give an empty page, which a caller walking the pages takes for the end, so
  // it is an error instead.
  EXPECT_EQ(a.err("db_get_changes_since", {{"peerSiteId", b.site_id()}, {"sinceVersion", 0}, {"limit", 0}}),
            "invalid limit: must be at least 1");
}

TEST(ReplicationCommands, MessagesByIdsAnswerTheStoredRowsInTheOrderAsked) {
  Device a;
  add(a, "01A", "one");
  add(a, "01B", "two");
  remove(a, "01B");
  // 01B was deleted and 01C never existed. Both are left out of the answer, without an error and
  // without a null in their place.
  const json rows = a.ok("db_get_messages_by_ids", {{"ids", {"01B", "01C", "01A"}}});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["id"], "01A");
  EXPECT_EQ(rows[0]["body"], "one");
  EXPECT_EQ(a.ok("db_get_messages_by_ids", {{"ids", json::array()}}), json::array());
  // The limit counts the ids asked for, not the different ones: here the same id is repeated.
  EXPECT_EQ(a.err("db_get_messages_by_ids", {{"ids", std::vector<std::string>(10'001, "01A")}}), "too many ids: at most 10000");
}

// The export reads numbers as their decimal text whatever form the change table hands
// them in; a BLOB has no text form and ends the export. A plain table stands in for the
// extension's change table here.
TEST(ReplicationCommands, ExportReadsNumbersAsTextAndRefusesBlobs) {
  // Without the extension the name crsql_changes is free for a plain table, whose rows can hold
  // values of any storage class.
  Device d(Device::Extension::kMissing);
  // pk and val have no declared type and so no affinity: a number inserted there stays a number,
  // and the export has to turn it into text itself.
  d.sql("CREATE TABLE crsql_changes ([table] TEXT, [pk], [cid] TEXT, [val], [col_version] INTEGER,"
        " [db_version] INTEGER, [site_id] BLOB, [cl] INTEGER, [seq] INTEGER)");
  d.sql("INSERT INTO crsql_changes VALUES ('messages', '01A', 'timestamp', 1700000000123, 1, 1, x'0a0b', 1, 0),"
        " ('messages', '01A', 'body', 2.5, 1, 2, x'0a0b', 1, 0), ('messages', 7, '-1', NULL, 1, 3, x'0a0b', 1, 0)");
  // The peer id must be valid hex and differ from 0a0b, or the filter would drop the rows before
  // their values are read.
  json changes = d.ok("db_get_changes_since", {{"peerSiteId", "FF"}, {"sinceVersion", 0}});
  ASSERT_EQ(changes.size(), 3u);
  EXPECT_EQ(changes[0]["val"], "1700000000123");
  EXPECT_EQ(changes[1]["val"], "2.5");
  EXPECT_EQ(changes[2]["val"], json());
  EXPECT_EQ(changes[2]["pk"], "7");
  EXPECT_EQ(changes[2]["siteId"], "0A0B");

  // Version 4 sorts after the three readable rows, so the failure comes when those are already
  // written. The caller still gets only the error, not a partial list.
  d.sql("INSERT INTO crsql_changes VALUES ('messages', '01B', 'body', x'00ff', 1, 4, x'0a0b', 1, 0)");
  std::string error = d.err("db_get_changes_since", {{"peerSiteId", "FF"}, {"sinceVersion", 0}});
  // rfind with position 0 looks only at the start of the text, so this checks the prefix and
  // leaves the rest of the message open.
  EXPECT_EQ(error.rfind("row read failed: ", 0), 0u) << error;
}

TEST(ReplicationCommands, ExportOfABlobStoredInAMessageFailsAsARowReadError) {
  Device a, b;
  add(a, "01A", "hello");
  // Column affinity does not convert a BLOB, so it is stored as it is and the export meets it as
  // the value of the body.
  a.sql("UPDATE messages SET body = x'00ff' WHERE id = '01A'");
  std::string error = a.err("db_get_changes_since", {{"peerSiteId", b.site_id()}, {"sinceVersion", 0}});
  EXPECT_EQ(error.rfind("row read failed: ", 0), 0u) << error;
}

// ---- The import ----

TEST(ReplicationCommands, ImportAnswersTheHighestLocalVersion) {
  Device a, b;
  // An empty list still goes through the transaction and the sweep. With nothing recorded yet, the
  // highest version is 0.
  EXPECT_EQ(b.apply(json::array()), 0);
  add(a, "01A", "from a");
  add(b, "01B", "from b");
  const std::int64_t merged = b.apply(a.changes_for(b));
  EXPECT_EQ(merged, b.number("SELECT MAX(db_version) FROM crsql_changes"));
  EXPECT_GT(merged, 1);
  EXPECT_EQ(b.apply(json::array()), merged);
  EXPECT_EQ(b.apply(a.changes_for(b)), merged);  // nothing new in a repeat
  EXPECT_EQ(b.messages().size(), 2u);
}

TEST(ReplicationCommands, AMalformedElementRefusesTheWholeListBeforeAnythingIsMerged) {
  Device a, b;
  add(a, "01A", "from a");
  const json good = a.changes_for(b);
  ASSERT_FALSE(good.empty());
  struct Case {
    const char* name;
    std::function<void(json&)> spoil;
  };
  // Each spoiled element has a field missing or of the wrong JSON type, so reading the argument
  // fails and apply_changes is not called. The element stands last in the list, and still none of
  // the good ones before it is merged.
  const std::vector<Case> cases = {
      {"without pk", [](json& c) { c.erase("pk"); }},
      {"colVersion as text", [](json& c) { c["colVersion"] = "1"; }},
      {"seq as a fraction", [](json& c) { c["seq"] = 1.5; }},
      {"val as a number", [](json& c) { c["val"] = 5; }},
      {"without siteId", [](json& c) { c.erase("siteId"); }},
  };
  for (const Case& c : cases) {
    json changes = good;
    json bad = good.back();
    c.spoil(bad);
    changes.push_back(bad);
    b.err("db_apply_changes", {{"changes", changes}});
    EXPECT_TRUE(b.messages().empty()) << c.name;
    // The change table is checked as well as the messages: a merge would leave records there that
    // b would pass on.
    EXPECT_EQ(b.number("SELECT count(*) FROM crsql_changes"), 0) << c.name;
  }
}

TEST(ReplicationCommands, ARefusedChangeStopsTheImportKeepingTheChangesBeforeIt) {
  Device a, b;
  add(a, "01A", "from a");
  add(b, "01T", "left over");
  // Written directly because db_delete_single_message would remove the message too. With both the
  // message and its deletion mark present, 01T shows whether the sweep has run.
  b.sql("INSERT INTO deleted_messages (id, deleted_at) VALUES ('01T', 1)");
  const json good = a.changes_for(b);
  struct Case {
    const char* name;
    std::function<void(json&)> spoil;
  };
  // These changes have the right fields and types, so they pass the reader and are refused only
  // when inserted. The last key reaches the insert as a bound value and fails as a malformed key.
  const std::vector<Case> cases = {
      {"unknown column", [](json& c) { c["cid"] = "no_such_column"; }},
      {"table that is not replicated", [](json& c) { c["table"] = "contacts"; }},
      {"site id that is not hex", [](json& c) { c["siteId"] = "zz"; }},
      {"key that is not a quoted value", [](json& c) { c["pk"] = "01A'); DROP TABLE messages; --"; }},
  };
  for (const Case& c : cases) {
    json changes = good;
    json bad = good.front();
    c.spoil(bad);
    // Last in the list, so its index is good.size(): after the rollback all the good changes are
    // merged again and committed.
    changes.push_back(bad);
    std::string error = b.err("db_apply_changes", {{"changes", changes}});
    EXPECT_EQ(error.rfind("failed to apply change: ", 0), 0u) << c.name << ": " << error;
    EXPECT_EQ(b.number("SELECT count(*) FROM messages WHERE id = '01A'"), 1) << c.name;
    // the clean-up of deleted messages does not run after a failure
    EXPECT_EQ(b.number("SELECT count(*) FROM messages WHERE id = '01T'"), 1) << c.name;
  }
  // An import of nothing runs the sweep alone, and 01T goes now that no change has failed.
  b.apply(json::array());
  EXPECT_EQ(b.number("SELECT count(*) FROM messages WHERE id = '01T'"), 0);
}

// The import runs in one transaction, but a change that fails half-way through its merge
// leaves nothing of itself behind, and the changes before it are committed.
TEST(ReplicationCommands, AChangeThatFailsInsideItsMergeLeavesNoPartOfItself) {
  Device a, b;
  add(a, "01A", "from a");
  json changes = a.changes_for(b);
  json bad = change_of(changes, "body");
  bad["pk"] = "'01Z'";  // a message b has never seen: merging it creates the row first
  bad["val"] = nullptr;  // then fails: body is NOT NULL
  changes.push_back(bad);
  std::string error = b.err("db_apply_changes", {{"changes", changes}});
  EXPECT_EQ(error.rfind("failed to apply change: ", 0), 0u) << error;
  EXPECT_EQ(b.number("SELECT count(*) FROM messages WHERE id = '01A'"), 1);
  EXPECT_EQ(b.number("SELECT count(*) FROM messages WHERE id = '01Z'"), 0);
  // A row that is gone could still have left its change record, which would then travel to other
  // devices.
  for (const json& c : b.changes_for(a)) EXPECT_NE(c["pk"], "'01Z'") << c.dump();
  // Nothing is left open: the next import and local writes work as usual.
  add(b, "01B", "from b");
  EXPECT_GT(b.apply(json::array()), 0);
  EXPECT_EQ(b.number("SELECT count(*) FROM messages"), 2);
}

// A change that fails in the middle of a list: the import ends as an import of only the
// changes before it would have (the same messages, the same changes passed on, under the
// same version), and nothing after it is merged.
TEST(ReplicationCommands, AChangeFailingMidListLeavesWhatAnImportEndingBeforeItWould) {
  // only_before is the yardstick: it imports just the changes that precede the bad one, and b must
  // end up equal to it.
  Device a, b, only_before;
  add(a, "01A", "before");
  add(a, "01C", "after");
  json before = json::array(), after = json::array();
  for (const json& c : a.changes_for(b)) (c["pk"] == "'01A'" ? before : after).push_back(c);
  ASSERT_FALSE(before.empty());
  ASSERT_FALSE(after.empty());
  json bad = change_of(before, "body");
  bad["pk"] = "'01Z'";
  bad["val"] = nullptr;  // creates the row, then fails: body is NOT NULL
  json changes = before;
  changes.push_back(bad);
  for (const json& c : after) changes.push_back(c);

  std::string error = b.err("db_apply_changes", {{"changes", changes}});
  EXPECT_EQ(error.rfind("failed to apply change: ", 0), 0u) << error;
  only_before.apply(before);
  EXPECT_EQ(b.messages(), only_before.messages());
  EXPECT_EQ(b.number("SELECT count(*) FROM messages WHERE id IN ('01C', '01Z')"), 0);
  // Sequence numbers within a version may differ; everything else is the same.
  auto without_seq = [](json list) {
    for (json& c : list) c.erase("seq");
    return list;
  };
  // Both devices were empty before, so equal lists also show that the first attempt, which b
  // rolled back, used up no version number.
  EXPECT_EQ(without_seq(b.changes_for(only_before)), without_seq(only_before.changes_for(b)));
  // The import goes on from there as usual.
  EXPECT_GT(b.apply(after), 0);
  EXPECT_EQ(b.number("SELECT count(*) FROM messages WHERE id = '01C'"), 1);
}

TEST(ReplicationCommands, AMessageDeletedHereStaysDeletedAndTheDeletionTravels) {
  Device a, b;
  remove(b, "01A");  // deleted before it ever arrived
  add(a, "01A", "hello");
  add(a, "01B", "kept");
  // The row for 01A is merged and then swept within the same import. The sweep is a write of b's
  // own, so its record has b as origin and the next send does not filter it out for a.
  send(a, b);
  EXPECT_EQ(b.number("SELECT count(*) FROM messages WHERE id = '01A'"), 0);
  EXPECT_EQ(b.number("SELECT count(*) FROM messages WHERE id = '01B'"), 1);
  send(b, a);
  EXPECT_EQ(a.number("SELECT count(*) FROM messages WHERE id = '01A'"), 0);
  EXPECT_EQ(a.messages(), b.messages());
}

TEST(ReplicationCommands, AMergedDeletionTakesTheSearchTextAndReactionsWithIt) {
  Device a, b;
  auto index = [](Device& d, const std::string& id, const std::string& text) {
    d.ok("db_index_message",
         {{"message", {{"messageId", id}, {"plaintextBody", text}, {"senderName", "Ann"}, {"timestamp", 1}}}});
  };
  auto react = [](Device& d, const std::string& id) {
    d.ok("db_add_reaction", {{"messageId", id}, {"emoji", "👍"}, {"peerId", "p"}});
  };
  add(a, "01A", "sealed a");
  add(a, "01B", "sealed b");
  add(a, "01C", "sealed c");
  send(a, b);
  // Search text and reactions are added on b alone, after the import, so whatever disappears from
  // them later goes because b's message goes.
  for (const char* id : {"01A", "01B", "01C"}) {
    index(b, id, std::string("findable words ") + id);
    react(b, id);
  }
  ASSERT_EQ(b.ok("db_search_messages", {{"query", "findable"}}).size(), 3u);

  // 01A is deleted on the other device; 01C was deleted here before (a tombstone only, as
  // when the message came back from a third device), and the sweep after the merge removes it.
  remove(a, "01A");
  b.sql("INSERT INTO deleted_messages (id, deleted_at) VALUES ('01C', 1)");
  send(a, b);

  EXPECT_EQ(b.number("SELECT count(*) FROM messages"), 1);
  json hits = b.ok("db_search_messages", {{"query", "findable"}});
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0]["messageId"], "01B");
  json reactions = b.ok("db_get_all_reactions");
  ASSERT_EQ(reactions.size(), 1u);
  EXPECT_EQ(reactions[0]["messageId"], "01B");
}

TEST(ReplicationCommands, ADeletedMessageCannotComeBackUnderABlobKey) {
  Device a, b;
  add(a, "m1", "hello");
  send(a, b);
  remove(b, "m1");
  // a has not heard of the deletion, so its export still holds the whole message.
  json revive = a.changes_for(b);
  for (json& c : revive) c["pk"] = "X'6d31'";  // the bytes of "m1"
  std::string error = b.err("db_apply_changes", {{"changes", revive}});
  // In SQLite a BLOB does not equal a text with the same bytes. A row stored under the BLOB key
  // would not match the id in deleted_messages, and the sweep would leave it in place; the key is
  // refused at the insert.
  EXPECT_EQ(error, "failed to apply change: pk of messages must be a quoted text literal");
  EXPECT_EQ(b.number("SELECT count(*) FROM messages"), 0);
  // Unquoted numbers are refused in the same way. Only the first change is altered, so the import
  // stops at once.
  for (const char* pk : {"6", "6.5"}) {
    json other = a.changes_for(b);
    other[0]["pk"] = pk;
    EXPECT_EQ(b.err("db_apply_changes", {{"changes", other}}),
              "failed to apply change: pk of messages must be a quoted text literal");
  }
}

TEST(ReplicationCommands, AVersionAboveTwoToTheFiftyThreeIsRefused) {
  Device a, b;
  add(a, "01A", "hello");
  json changes = a.changes_for(b);
  json& body = changes[0];
  // 9007199254740993, the first whole number that a double cannot hold exactly. It passes the
  // reader as a 64-bit integer and is refused at the insert.
  body["colVersion"] = (std::int64_t{1} << 53) + 1;
  std::string error = b.err("db_apply_changes", {{"changes", json::array({body})}});
  EXPECT_EQ(error.rfind("failed to apply change: col_version out of range", 0), 0u) << error;
}

// ---- Devices converge ----

TEST(Replication, TwoDevicesAgreeAfterEveryKindOfChange) {
  Device a, b;
  add(a, "01A", "hello");
  add(a, "01B", "second");
  add(b, "01C", "from b");
  send(a, b);
  send(b, a);
  ASSERT_EQ(a.messages().size(), 3u);

  // From here both devices change things without hearing of each other. The edit and the delivery
  // status of 01A touch different columns, so both survive the merge. 01B, 01C and 01D are each
  // deleted once, and adding the latter two again does not bring them back.
  edit(a, "01A", "edited");
  deliver(b, "01A", 2);
  deliver(b, "01B", 3);
  remove(b, "01B");
  remove(a, "01C");
  add(a, "01C", "re-added where it was deleted");
  add(b, "01D", "new on b");
  remove(b, "01D");
  add(b, "01D", "re-added on b");
  ASSERT_TRUE(settle({&a, &b}));

  EXPECT_EQ(a.messages(), b.messages());
  EXPECT_EQ(a.number("SELECT count(*) FROM messages"), 1);
  EXPECT_EQ(b.ok("db_get_all_messages")[0]["body"], "edited");
  EXPECT_EQ(a.number("SELECT delivered FROM messages WHERE id = '01A'"), 2);
}

TEST(Replication, AMessageAddedAgainFromItsSenderAfterADeletionElsewhereStaysDeleted) {
  // b's deletion has to win over two copies that were stored independently, one on a and one on c.
  Device a, b, c;
  add(a, "01A", "hello");
  send(a, b);
  remove(b, "01A");
  add(c, "01A", "hello");  // c got it from the sender itself, as did a
  ASSERT_TRUE(settle({&a, &b, &c}));
  for (Device* d : {&a, &b, &c}) EXPECT_TRUE(d->messages().empty());
}

TEST(Replication, ConcurrentEditsOfOneColumnPickTheSameWinnerInEitherOrder) {
  struct Case {
    const char* name;
    std::vector<std::string> a_edits, b_edits;
    std::string winner;
  };
  // The change with the higher colVersion wins, and that number rises with each edit: two edits
  // ending in avocado beat one edit to zebra. At equal versions the greater value wins, so zebra
  // beats apple.
  const std::vector<Case> cases = {
      {"one edit each: the greater value", {"apple"}, {"zebra"}, "zebra"},
      {"more edits win over a greater value", {"apple", "avocado"}, {"zebra"}, "avocado"},
      {"the same value on both", {"same"}, {"same"}, "same"},
  };
  for (const Case& c : cases) {
    for (bool a_first : {true, false}) {
      // New devices for each order, since the order of the two sends is what may not matter.
      Device a, b;
      add(a, "01A", "original");
      send(a, b);
      for (const auto& body : c.a_edits) edit(a, "01A", body);
      for (const auto& body : c.b_edits) edit(b, "01A", body);
      if (a_first) {
        send(a, b);
        send(b, a);
      } else {
        send(b, a);
        send(a, b);
      }
      EXPECT_EQ(a.messages(), b.messages()) << c.name;
      EXPECT_EQ(a.ok("db_get_all_messages")[0]["body"], c.winner) << c.name << (a_first ? ", a first" : ", b first");
    }
  }
}

TEST(Replication, KeysWithQuotesAndSqlTravelAsValues) {
  Device a, b;
  // Each id is paired with the key expected on the wire, an SQL text literal in which a quote
  // inside is doubled: it's becomes 'it''s'.
  const std::vector<std::pair<std::string, std::string>> keys = {
      {"it's", "'it''s'"},
      {"'); DROP TABLE messages; --", "'''); DROP TABLE messages; --'"},
      {"", "''"},
  };
  for (const auto& [id, quoted] : keys) add(a, id, "body of " + id);
  json changes = a.changes_for(b);
  for (const auto& [id, quoted] : keys) {
    bool found = false;
    for (const json& c : changes) found = found || c["pk"] == quoted;
    EXPECT_TRUE(found) << quoted;
  }
  b.apply(changes);
  EXPECT_EQ(b.messages(), a.messages());
  // Keys that arrived from a peer must also work for local edits and deletions. One of the three
  // messages is deleted, which leaves two.
  edit(b, "it's", "edited");
  remove(b, "'); DROP TABLE messages; --");
  send(b, a);
  EXPECT_EQ(a.messages(), b.messages());
  EXPECT_EQ(a.messages().size(), 2u);
}

TEST(Replication, ChangesRelayThroughAThirdDeviceWithTheirOrigin) {
  Device a, b, c;
  add(a, "01A", "from a");
  send(a, b);
  json relayed = b.changes_for(c);
  ASSERT_FALSE(relayed.empty());
  // b passes a's changes on under a's site id and not its own. The filter that keeps a peer's
  // changes from going back to it needs that.
  for (const json& change : relayed) EXPECT_EQ(change["siteId"], a.site_id());
  c.apply(relayed);  // c never hears from a directly
  EXPECT_EQ(c.messages(), a.messages());
  EXPECT_TRUE(c.changes_for(a).empty());  // nothing of a's goes back to a

  edit(c, "01A", "edited on c");
  deliver(c, "01A", 3);
  // The way back also leads through b: its export for a leaves out what a made and carries what c
  // made.
  send(c, b);
  send(b, a);
  EXPECT_EQ(a.messages(), c.messages());
  EXPECT_EQ(a.number("SELECT delivered FROM messages WHERE id = '01A'"), 3);
}

// Many devices, random operations, change sets delivered late, out of order and twice.
class RandomReplication : public ::testing::TestWithParam<unsigned> {};

TEST_P(RandomReplication, DevicesConverge) {
  std::mt19937 rng(GetParam());
  // A number from 0 to n - 1. n must be at least 1, because 0 - 1 wraps around to the largest
  // size_t.
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  constexpr std::size_t kDevices = 4;
  std::vector<std::unique_ptr<Device>> devices;
  for (std::size_t i = 0; i < kDevices; ++i) devices.push_back(std::make_unique<Device>());
  // Few ids for 160 steps, so that devices often change the same message.
  const std::vector<std::string> ids = {"01A", "01B", "01C", "01D", "01E", "it's"};
  // The changes are as they were when exported; what the sender does afterwards is not in them.
  struct InFlight {
    std::size_t to;
    json changes;
  };
  std::vector<InFlight> in_flight;
  // The highest version already exported from one device to another. A pair not seen yet starts at
  // 0, as map::operator[] creates it.
  std::map<std::pair<std::size_t, std::size_t>, std::int64_t> watermark;  // (from, to)

  for (int step = 0; step < 160; ++step) {
    Device& d = *devices[pick(kDevices)];
    const std::string& id = ids[pick(ids.size())];
    const std::string text = "v" + std::to_string(step);
    // Of eight draws two add, two export, and one each edits, marks delivered, may delete, or
    // hands over a change set. The message may not exist on the device; d.ok() requires the
    // command to succeed all the same.
    switch (pick(8)) {
      case 0:
      case 1: add(d, id, text, step); break;
      case 2: edit(d, id, text, step); break;
      case 3: deliver(d, id, static_cast<int>(1 + pick(3))); break;
      case 4:
        // One step in 32, about five in a run. Since a deleted message stays deleted everywhere,
        // more deletions would soon use up the six ids.
        if (pick(4) == 0) remove(d, id);
        break;
      case 5:
      case 6: {
        // Adding 1 to 3 modulo 4 never leads back to the sender: from 3 it gives 0, 1 or 2.
        std::size_t from = pick(kDevices), to = (from + 1 + pick(kDevices - 1)) % kDevices;
        std::int64_t& seen = watermark[{from, to}];
        // Half of the exports start again from 0 and repeat what was sent before. The others carry
        // on from the watermark, which moves at export although the set may arrive much later;
        // what remains in flight is delivered after the loop.
        json changes = devices[from]->changes_for(*devices[to], pick(2) == 0 ? 0 : seen);
        for (const json& c : changes) seen = std::max(seen, c["dbVersion"].get<std::int64_t>());
        in_flight.push_back({to, std::move(changes)});
        break;
      }
      default:
        if (!in_flight.empty()) {
          // Any waiting set may be chosen, so a later export can arrive before an earlier one.
          std::size_t i = pick(in_flight.size());
          devices[in_flight[i].to]->apply(in_flight[i].changes);
          // sometimes kept, so that it arrives a second time later
          if (pick(3) != 0) in_flight.erase(in_flight.begin() + static_cast<std::ptrdiff_t>(i));
        }
    }
  }
  // Whatever is still waiting arrives now in random order, including sets kept for a second
  // delivery.
  std::shuffle(in_flight.begin(), in_flight.end(), rng);
  for (const InFlight& f : in_flight) devices[f.to]->apply(f.changes);

  std::vector<Device*> all;
  for (auto& d : devices) all.push_back(d.get());
  ASSERT_TRUE(settle(all));
  // Agreement with the first device means that all of them agree.
  for (std::size_t i = 1; i < kDevices; ++i) EXPECT_EQ(devices[i]->messages(), devices[0]->messages()) << "device " << i;
}

// Each seed is a test of its own and repeats the same steps on each run. Another standard library
// may draw other steps from it, because the distributions and shuffle are not fixed by the
// standard.
INSTANTIATE_TEST_SUITE_P(Seeds, RandomReplication, ::testing::Values(1u, 7u, 42u, 2024u, 99991u));

// ---- Without the extension ----

TEST(Replication, WithoutTheExtensionMessagesWorkAndReplicationFailsToPrepare) {
  Device d(Device::Extension::kMissing);
  // The start goes on without the extension and only logs it, so this text is the visible sign
  // that the device runs in that state.
  EXPECT_NE(d.start_log().find("[db] cr-sqlite extension not found, running without CRDT sync\n"), std::string::npos)
      << d.start_log();
  add(d, "01A", "hello");
  EXPECT_EQ(d.ok("db_get_all_messages").size(), 1u);
  // The function crsql_site_id and the table crsql_changes come from the extension, so the
  // statements fail when prepared, before anything is bound or run.
  EXPECT_EQ(d.err("db_get_site_id"), "failed to prepare site_id query: no such function: crsql_site_id");
  EXPECT_EQ(d.err("db_get_changes_since", {{"peerSiteId", kUnknownSite}, {"sinceVersion", 0}}),
            "failed to prepare changes query: no such table: crsql_changes");
  // Even an empty list fails, because the insert is prepared before the list is looked at.
  EXPECT_EQ(d.err("db_apply_changes", {{"changes", json::array()}}),
            "failed to prepare apply changes: no such table: crsql_changes");
}


}  // namespace
}  // namespace quorvane::db
