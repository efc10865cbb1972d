// Push over HTTP: the outcome of each kind of item, the shared results map, the one
// transaction with its rollback, version numbering, bad bodies and concurrent pushes.
#include "sync/push.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/app_server.h"
#include "support/busy_pool.h"
#include "support/db_file.h"
#include "support/log_probes.h"
#include "support/sync_client.h"
#include "support/temp_dir.h"
#include "sync/push_lock.h"
#include "sync/values.h"
#include "web/body_budget.h"

namespace {

using nlohmann::json;
using testsupport::log_mark;
using testsupport::logged;
using testsupport::logged_containing;

// Lowercase 64-hex digests that the record cases pass as content_hash. The first goes with content
// "hello" in the accepted "right digest" case. The second is what an item without content must
// match, which shows that omitted content is hashed as empty text.
constexpr const char* kSha256Hello = "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";
constexpr const char* kSha256Empty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Searches again from just past each inserted text, so a replacement that itself contains the
// searched text is not expanded again. For example, replace_all("folder ({id})", "{id}", "i3")
// gives "folder (i3)". The tests use it only to put an item's id into an expected log line.
std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (auto pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
    s.replace(pos, from.size(), to);
  return s;
}

// Each test starts from a reset lock and holds a fresh lease for client "tester", so every push in
// the fixture passes the lock check. TearDown resets the lock again so a held lease cannot reach
// the next test.
class PushTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Reset first: an acquisition while another lease is live is refused with 409, and the ASSERTs
    // below would then stop the test before its body runs.
    app::sync::_reset_push_lock_for_tests();
    auto r = http->Post("/api/sync/lock/acquire", R"({"client_id":"tester"})", "application/json");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200);
    // Every push in the fixture sends this token in X-Push-Lock-Token.
    token = json::parse(r->body)["token"];
  }
  void TearDown() override { app::sync::_reset_push_lock_for_tests(); }

  // One HTTP reply. It keeps the raw text for messages and exact-text checks, plus the parsed body
  // for field checks.
  struct Answer {
    int status = 0;
    std::string text;
    json body;  // null when the body is no JSON
  };
  // Sends the body text unchanged, so tests can post text that is not JSON, non-object JSON or
  // another content type, always with the fixture's token.
  Answer push_text(const std::string& body, const char* type = "application/json") {
    auto r = http->Post("/api/sync/push", {{"X-Push-Lock-Token", token}}, body, type);
    EXPECT_TRUE(r);
    Answer a{r->status, r->body, json()};
    // Parsing without exceptions turns bad text into a discarded value. That value is replaced by
    // null, so a body that is not JSON fails field comparisons instead of throwing.
    a.body = json::parse(r->body, nullptr, false);
    if (a.body.is_discarded()) a.body = nullptr;
    return a;
  }
  // Serializes the body, so it cannot send text that is not valid JSON; use push_text for that.
  Answer push(const json& body) { return push_text(body.dump()); }

  // Members initialize in declaration order, so the server is running before the client and the
  // database handle are built from it.
  testsupport::AppServer server;
  std::unique_ptr<httplib::Client> http = server.client();
  // Opens the server's own database file directly, so tests seed rows and read results without
  // going through HTTP.
  testsupport::DbFile db{server.db_path()};
  std::string token;
};

// One item against an optional stored row: its result, its change-log entry and the row
// stored afterwards.
struct RecordCase {
  // Shown by SCOPED_TRACE, so a failure names its case.
  const char* name;
  // Also the table name, and, without its last letter, the change-log item_type ("folders" gives
  // "folder").
  const char* kind;  // "folders", "notes", "tags"
  json seed;         // stored row before the push (the id is added), or null for none
  json item;         // the pushed item (the id is added)
  // One of "ok", "error", "conflict" or "delete_rejected"; each of these gets its own shape check
  // in EachRecordOutcome.
  const char* status;
  // Tested by its first character, so "" means the push must write no change-log entry.
  const char* action;  // expected change-log action; "" for none
  // Only the listed columns are compared. kNextVersion in a value is replaced by the version the
  // test computes for the case.
  json stored;         // expected columns of the row afterwards (raw SQLite values); null: no row
  std::string log_level = "";
  // Checked only when not empty; log_level names the level the line must carry.
  std::string log_line = "";  // "{id}" stands for the item's id
};

// Stands for the version the push is expected to assign.
constexpr const char* kNextVersion = "<next version>";

// Stored at version 3 with updated_at 5000. Every conflict and delete_rejected case depends on
// these two numbers, because the result check expects exactly them.
const json kFolder = {{"title", "old"},  {"title_pinyin", "jiu"}, {"parent_id", "p0"}, {"version", 3},
                      {"is_deleted", 0}, {"created_at", 1000},    {"updated_at", 5000}};
// A copy of kFolder with is_deleted set to 1, built once by an immediately called lambda so that
// it can stay const.
const json kDeletedFolder = [] {
  json f = kFolder;
  f["is_deleted"] = 1;
  return f;
}();
// Content "hello" stays stored in the cases where the digest or the deletion leaves content
// untouched.
const json kNote = {{"title", "old"},  {"content", "hello"}, {"folder_id", "f"},  {"version", 3},
                    {"is_deleted", 0}, {"created_at", 1000}, {"updated_at", 5000}};
// Also version 3 and updated_at 5000, so tag conflicts return the same numbers as folder
// conflicts.
const json kTag = {
    {"name", "old"}, {"version", 3}, {"is_deleted", 0}, {"created_at", 1000}, {"updated_at", 5000}};

std::vector<RecordCase> record_cases() {
  // The accepted digest in upper case. Its "error" result shows that the digest is compared
  // exactly, not without regard to case.
  const std::string upper_hello = [] {
    std::string s = kSha256Hello;
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  }();
  // Worked examples against the stored version 3. Version 3.9 is cut to 3, which equals the stored
  // version, so the update applies. Version 2.9 is cut to 2, which is below 3, so the result is a
  // conflict and the log line reports 2. A missing version reads as 0, which also conflicts.
  // Deletions compare updated_at with the stored 5000 instead: 5000 deletes, but 4999 is rejected.
  return {
      // Updates and conflicts: the stored version against the client's.
      {"update at equal version",
       "folders",
       kFolder,
       {{"version", 3}, {"title", "new"}},
       "ok",
       "update",
       {{"title", "new"},
        {"title_pinyin", "jiu"},
        {"parent_id", "p0"},
        {"is_deleted", 0},
        {"updated_at", 5000}}},
      {"version as text",
       "folders",
       kFolder,
       {{"version", " 7 "}, {"title_pinyin", "x"}},
       "ok",
       "update",
       {{"title", "old"}, {"title_pinyin", "x"}}},
      {"fraction cut toward zero applies",
       "folders",
       kFolder,
       {{"version", 3.9}, {"title", "new"}},
       "ok",
       "update",
       {{"title", "new"}}},
      {"conflict below stored version",
       "folders",
       kFolder,
       {{"version", 2.9}, {"title", "new"}},
       "conflict",
       "",
       {{"title", "old"}, {"version", 3}},
       "WARNING",
       "冲突拦截: folder ({id}) 客户端版本 2 < 服务端版本 3"},
      {"no version reads 0", "folders", kFolder, {{"title", "new"}}, "conflict", "", {{"title", "old"}}},
      {"null stores no value",
       "folders",
       kFolder,
       {{"version", 3}, {"parent_id", nullptr}},
       "ok",
       "update",
       {{"parent_id", nullptr}, {"title", "old"}}},
      {"client times that coerce",
       "folders",
       kFolder,
       {{"version", 3}, {"created_at", "1500"}, {"updated_at", 9000.7}},
       "ok",
       "update",
       {{"created_at", 1500}, {"updated_at", 9000}}},
      {"update revives a deleted row",
       "folders",
       kDeletedFolder,
       {{"version", 3}},
       "ok",
       "update",
       {{"is_deleted", 0}}},
      {"is_deleted 0 is no deletion",
       "folders",
       kFolder,
       {{"version", 3}, {"is_deleted", 0}},
       "ok",
       "update",
       {{"is_deleted", 0}}},
      {"is_deleted false is no deletion",
       "folders",
       kFolder,
       {{"version", 3}, {"is_deleted", false}},
       "ok",
       "update",
       {{"is_deleted", 0}}},
      // Deletions compare times, not versions.
      {"delete at equal time",
       "folders",
       kFolder,
       {{"is_deleted", true}, {"updated_at", 5000}},
       "ok",
       "delete",
       {{"is_deleted", 1}, {"title", "old"}, {"version", kNextVersion}}},
      {"delete older than the stored change",
       "folders",
       kFolder,
       {{"is_deleted", true}, {"updated_at", 4999}},
       "delete_rejected",
       "",
       {{"is_deleted", 0}, {"version", 3}},
       "INFO",
       "删除取消: folder ({id}) 服务端修改(5000) 晚于删除动作(4999)"},
      {"delete without time",
       "folders",
       kFolder,
       {{"is_deleted", true}},
       "ok",
       "delete",
       {{"is_deleted", 1}}},
      {"delete with time 0",
       "folders",
       kFolder,
       {{"is_deleted", 1}, {"updated_at", 0}},
       "ok",
       "delete",
       {{"is_deleted", 1}}},
      {"delete with negative time",
       "folders",
       kFolder,
       {{"is_deleted", 1}, {"updated_at", -5}},
       "ok",
       "delete",
       {{"is_deleted", 1}}},
      {"delete with time true",
       "folders",
       kFolder,
       {{"is_deleted", 1}, {"updated_at", true}},
       "ok",
       "delete",
       {{"is_deleted", 1}}},
      {"text false is a deletion",
       "folders",
       kFolder,
       {{"is_deleted", "false"}, {"version", 99}},
       "ok",
       "delete",
       {{"is_deleted", 1}}},
      {"text 0 is a deletion",
       "folders",
       kFolder,
       {{"is_deleted", "0"}},
       "ok",
       "delete",
       {{"is_deleted", 1}}},
      {"delete ignores versions",
       "folders",
       kFolder,
       {{"is_deleted", 1}, {"version", 0}, {"updated_at", 6000}},
       "ok",
       "delete",
       {{"is_deleted", 1}, {"updated_at", 6000}, {"title", "old"}}},
      {"deleted row is deleted again",
       "folders",
       kDeletedFolder,
       {{"is_deleted", 1}, {"updated_at", 10}},
       "ok",
       "delete",
       {{"is_deleted", 1}, {"updated_at", 10}}},
      {"delete of an unknown id makes a tombstone",
       "folders",
       nullptr,
       {{"is_deleted", true}, {"title", "t"}, {"parent_id", ""}, {"updated_at", 7000}},
       "ok",
       "delete",
       {{"title", "t"}, {"title_pinyin", ""}, {"parent_id", ""}, {"is_deleted", 1}, {"updated_at", 7000}}},
      // Creates.
      {"create",
       "folders",
       nullptr,
       {{"title", "t"}, {"created_at", 100}, {"updated_at", 200}},
       "ok",
       "create",
       {{"title", "t"},
        {"title_pinyin", ""},
        {"parent_id", nullptr},
        {"is_deleted", 0},
        {"created_at", 100},
        {"updated_at", 200},
        {"version", kNextVersion}}},
      {"create with null pinyin takes the default",
       "tags",
       nullptr,
       {{"name", "n"}, {"name_pinyin", nullptr}},
       "ok",
       "create",
       {{"name", "n"}, {"name_pinyin", ""}, {"is_deleted", 0}}},
      {"tag conflict",
       "tags",
       kTag,
       {{"version", 1}, {"name", "x"}},
       "conflict",
       "",
       {{"name", "old"}},
       "WARNING",
       "冲突拦截: tag ({id}) 客户端版本 1 < 服务端版本 3"},
      // Note content digests.
      {"right digest",
       "notes",
       nullptr,
       {{"title", "n"}, {"content", "hello"}, {"content_hash", kSha256Hello}},
       "ok",
       "create",
       {{"content", "hello"}, {"title_pinyin", ""}}},
      {"upper-case digest",
       "notes",
       nullptr,
       {{"title", "n"}, {"content", "hello"}, {"content_hash", upper_hello}},
       "error",
       "",
       nullptr,
       "ERROR",
       "完整性校验失败: note ({id}) 正文哈希不匹配，拒绝落库"},
      {"digest with blanks",
       "notes",
       nullptr,
       {{"title", "n"}, {"content", "hello"}, {"content_hash", std::string(kSha256Hello) + " "}},
       "error",
       "",
       nullptr},
      {"digest that is no text",
       "notes",
       nullptr,
       {{"title", "n"}, {"content", "hello"}, {"content_hash", 5}},
       "error",
       "",
       nullptr},
      {"empty digest is not tested",
       "notes",
       nullptr,
       {{"title", "n"}, {"content", "x"}, {"content_hash", ""}},
       "ok",
       "create",
       {{"content", "x"}}},
      {"omitted content is compared as empty text",
       "notes",
       kNote,
       {{"version", 3}, {"content_hash", kSha256Empty}},
       "ok",
       "update",
       {{"content", "hello"}}},
      {"digest comes before the version test",
       "notes",
       kNote,
       {{"version", 1}, {"content_hash", "bad"}},
       "error",
       "",
       {{"content", "hello"}, {"version", 3}}},
      {"deletions are not tested for the digest",
       "notes",
       kNote,
       {{"is_deleted", true}, {"content", "zzz"}, {"content_hash", "bad"}},
       "ok",
       "delete",
       {{"is_deleted", 1}, {"content", "hello"}}},
  };
}

// Every case runs against the same database in one test. Each case gets its own id, so rows and
// change-log entries from earlier cases never match a later case's queries.
TEST_F(PushTest, EachRecordOutcome) {
  const auto cases = record_cases();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string id = "i" + std::to_string(i);
    const std::string table = c.kind;
    // A null seed means the item arrives for an id that has no stored row.
    if (!c.seed.is_null()) {
      json seed = c.seed;
      seed["id"] = id;
      db.insert(table, seed);
    }
    json item = c.item;
    item["id"] = id;
    // Taken after seeding and before the push, so it is the one version number this case's applied
    // change should carry. Refused cases leave it unused.
    const std::int64_t next = db.max_version() + 1;
    // Log checks see only lines written after this mark.
    const auto mark = log_mark();

    // The body holds just this one kind, with a one-item array.
    auto a = push({{c.kind, json::array({item})}});
    EXPECT_EQ(a.status, 200) << a.text;
    EXPECT_EQ(a.body["status"], "success");
    // One item yields exactly one key in the shared results map.
    EXPECT_EQ(a.body["results"].size(), 1u);
    const json& result = a.body["results"][id];
    EXPECT_EQ(result["status"], c.status) << result.dump();

    // Each outcome has a fixed shape. "ok" holds status and version, "error" holds status and the
    // integrity message, and refusals hold status, version and the server's row.
    const std::string status = c.status;
    if (status == "ok") {
      EXPECT_EQ(result, json({{"status", "ok"}, {"version", next}}));
    } else if (status == "error") {
      EXPECT_EQ(result, json({{"status", "error"}, {"message", "content integrity check failed"}}));
    } else {  // conflict, delete_rejected: the stored row and version
      // The row's version and time echo the seed constants, which are stored at version 3 with
      // updated_at 5000.
      EXPECT_EQ(result["version"], 3);
      EXPECT_EQ(result["server"]["id"], id);
      EXPECT_EQ(result["server"]["version"], 3);
      EXPECT_EQ(result["server"]["updated_at"], 5000);
      // Exactly the three keys status, version and server.
      EXPECT_EQ(result.size(), 3u);
    }

    // Earlier cases used only versions below next, so any entry at or above it was written by this
    // push.
    auto entries = db.rows("SELECT * FROM change_logs WHERE version >= ?", {next});
    if (*c.action) {
      EXPECT_EQ(entries.size(), 1u);
      EXPECT_EQ(entries[0]["version"], next);
      EXPECT_EQ(entries[0]["item_id"], id);
      // For example, the table "notes" gives "note".
      EXPECT_EQ(entries[0]["item_type"], table.substr(0, table.size() - 1));
      EXPECT_EQ(entries[0]["action"], c.action);
    } else {
      EXPECT_TRUE(entries.empty()) << entries.dump();
    }

    // The table name comes from the test's own case list, which is why it is quoted into the text;
    // the id is bound as a parameter.
    auto rows = db.rows("SELECT * FROM \"" + table + "\" WHERE id = ?", {id});
    if (c.stored.is_null()) {
      EXPECT_TRUE(rows.empty()) << rows.dump();
    } else {
      EXPECT_EQ(rows.size(), 1u);
      // Only the columns a case lists are compared, so unlisted columns may hold anything.
      for (const auto& [col, want] : c.stored.items()) {
        json expected = want == kNextVersion ? json(next) : want;
        EXPECT_EQ(rows[0][col], expected) << col;
      }
      // An applied change stamps its row with the version of its own change-log entry.
      if (*c.action) {
        EXPECT_EQ(rows[0]["version"], next);
      }
    }
    // The expected line has "{id}" replaced by this case's generated id.
    if (!c.log_line.empty()) {
      EXPECT_TRUE(logged(mark, c.log_level, replace_all(c.log_line, "{id}", id)));
    }
  }
}

// Links are keyed "note_id|tag_id". Only an action of exactly "unbind" deletes; any other action,
// a missing action or is_deleted binds. Versions are compared only for binds.
TEST_F(PushTest, NoteTagOutcomes) {
  struct Case {
    const char* name;
    // A null seed means no link row exists before the push.
    json seed;  // version and is_deleted of a stored link, or null
    json item;
    const char* status;
    const char* action;
    // The is_deleted the link row must hold afterwards. It is read unchecked, so every case sets
    // it.
    std::optional<int> stored_deleted;
    // When false only the note's row is left out; tag "t" is stored once for every case.
    bool ends_stored = true;  // the link's note and tag have rows
  };
  const std::vector<Case> cases = {
      {"unbind of a link that never existed, to nothing stored",
       nullptr,
       {{"action", "unbind"}},
       "ok",
       "delete",
       1,
       false},
      {"unbind ignores versions",
       {{"version", 3}, {"is_deleted", 0}},
       {{"action", "unbind"}, {"version", 0}},
       "ok",
       "delete",
       1},
      {"unbind of an unbound link",
       {{"version", 3}, {"is_deleted", 1}},
       {{"action", "unbind"}},
       "ok",
       "delete",
       1},
      {"bind new", nullptr, {{"action", "bind"}}, "ok", "create", 0},
      {"bind without action", nullptr, json::object(), "ok", "create", 0},
      {"other case binds", nullptr, {{"action", "Unbind"}}, "ok", "create", 0},
      {"is_deleted is not read", nullptr, {{"is_deleted", true}}, "ok", "create", 0},
      {"rebind at equal version", {{"version", 3}, {"is_deleted", 1}}, {{"version", "3"}}, "ok", "update", 0},
      {"bind below the stored version",
       {{"version", 3}, {"is_deleted", 1}},
       {{"version", 2}},
       "conflict",
       "",
       1},
      {"a newer row is a conflict before its missing note is judged",
       {{"version", 3}, {"is_deleted", 1}},
       {{"version", 2}},
       "conflict",
       "",
       1,
       false},
  };
  // Shared by all cases; each case links it to its own note.
  json tag = kTag;
  tag["id"] = "t";
  db.insert("tags", tag);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    // A distinct note per case keeps the link keys of cases apart.
    const std::string note_id = "n" + std::to_string(i);
    const std::string key = note_id + "|t";
    if (c.ends_stored) {
      json note = kNote;
      note["id"] = note_id;
      db.insert("notes", note);
    }
    if (!c.seed.is_null()) {
      json seed = c.seed;
      seed["note_id"] = note_id;
      seed["tag_id"] = "t";
      db.insert("note_tags", seed);
    }
    json item = c.item;
    item["note_id"] = note_id;
    item["tag_id"] = "t";
    const std::int64_t next = db.max_version() + 1;
    const auto mark = log_mark();

    auto a = push({{"note_tags", json::array({item})}});
    EXPECT_EQ(a.status, 200) << a.text;
    // The result is looked up by the joined key, not by either id alone.
    const json& result = a.body["results"][key];
    if (std::string(c.status) == "ok") {
      EXPECT_EQ(result, json({{"status", "ok"}, {"version", next}}));
    } else {
      // The conflict answer reports the stored is_deleted 1 as JSON true, and the server row holds
      // the link's ids, version and flag.
      EXPECT_EQ(result, json::parse(R"({"status":"conflict","version":3,"server":{"note_id":")" + note_id +
                                    R"(","tag_id":"t","version":3,"is_deleted":true}})"));
      // Unlike records, a link conflict writes no conflict log line.
      EXPECT_FALSE(logged_containing(mark, "冲突拦截"));
    }
    auto entries = db.rows("SELECT * FROM change_logs WHERE version >= ?", {next});
    if (*c.action) {
      EXPECT_EQ(entries.size(), 1u);
      EXPECT_EQ(entries[0]["item_id"], key);
      EXPECT_EQ(entries[0]["item_type"], "note_tag");
      EXPECT_EQ(entries[0]["action"], c.action);
    } else {
      EXPECT_TRUE(entries.empty());
    }
    // Even a rejected or first-time unbind leaves exactly one link row.
    auto rows = db.rows("SELECT * FROM note_tags WHERE note_id = ? AND tag_id = 't'", {note_id});
    EXPECT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["is_deleted"], *c.stored_deleted);
    // An applied change moves the link to the new version. A conflict leaves the seeded 3; only
    // seeded cases can conflict.
    EXPECT_EQ(rows[0]["version"], *c.action ? next : 3);
  }
}

// An empty object still opens and commits a transaction. It yields an empty results map, zero
// counts in the log and no change-log entries.
TEST_F(PushTest, EmptyPushCommitsNothing) {
  const auto mark = log_mark();
  auto a = push(json::object());
  ASSERT_EQ(a.status, 200);
  // Compared as exact text, which also fixes the key order of the reply.
  EXPECT_EQ(a.text, R"({"results":{},"status":"success"})");
  EXPECT_TRUE(logged(mark, "INFO", "包含变动: 目录(0), 笔记(0), 标签(0), 关系(0), 资源(0)"));
  EXPECT_TRUE(logged(mark, "INFO", "笔记 id: 无"));
  EXPECT_TRUE(logged(mark, "INFO", "推送数据应用事务 Commit 成功，结果分布: 空"));
  EXPECT_EQ(db.count("change_logs"), 0);
}

TEST_F(PushTest, ResultsMapIsSharedByAllKindsAndALaterItemReplacesTheResult) {
  json tag = kTag;
  tag["id"] = "t";
  db.insert("tags", tag);
  const auto mark = log_mark();
  // Trace: folder x is created at version 1, and the second x has no version, so it reads 0, below
  // 1, and conflicts. Folder y takes 2, note y takes 3, note x fails its digest and replaces x's
  // result, and link y|t takes 4 because note y exists by then and tag t was seeded.
  auto a = push({
      {"folders",
       {{{"id", "x"}, {"title", "a"}}, {{"id", "x"}, {"title", "b"}}, {{"id", "y"}, {"title", "c"}}}},
      {"notes", {{{"id", "y"}, {"title", "m"}}, {{"id", "x"}, {"title", "n"}, {"content_hash", "bad"}}}},
      {"note_tags", {{{"note_id", "y"}, {"tag_id", "t"}}}},
  });
  ASSERT_EQ(a.status, 200) << a.text;
  // x: folder created (1), then refused by version, last the note's digest error; y: the
  // folder (2), then the note (3); the link (4).
  EXPECT_EQ(a.body["results"], json::parse(R"({
      "x": {"status": "error", "message": "content integrity check failed"},
      "y": {"status": "ok", "version": 3},
      "y|t": {"status": "ok", "version": 4}})"));
  // Counts in the order each key first appeared; a replaced key keeps its place.
  EXPECT_TRUE(logged(mark, "INFO", "推送数据应用事务 Commit 成功，结果分布: {'error': 1, 'ok': 2}"));
  // Counts are of items sent per kind, including duplicates and refused items.
  EXPECT_TRUE(logged(mark, "INFO", "包含变动: 目录(3), 笔记(2), 标签(0), 关系(1), 资源(0)"));
  // Note ids in the order they were sent, whatever their outcome.
  EXPECT_TRUE(logged(mark, "INFO", "笔记 id: y, x"));
  EXPECT_TRUE(logged(mark, "INFO", "=== [Push API] 接收客户端修改 ==="));

  // Only applied changes get entries. The folder conflict and the note error took no version
  // number, so the numbers run 1 to 4 with no gap.
  EXPECT_EQ(db.rows("SELECT version, item_id, item_type, action FROM change_logs ORDER BY version"),
            json::parse(R"([
      {"version": 1, "item_id": "x", "item_type": "folder", "action": "create"},
      {"version": 2, "item_id": "y", "item_type": "folder", "action": "create"},
      {"version": 3, "item_id": "y", "item_type": "note", "action": "create"},
      {"version": 4, "item_id": "y|t", "item_type": "note_tag", "action": "create"}])"));
  // The conflicting second item left folder x as the first one stored it.
  EXPECT_EQ(db.rows("SELECT title, version FROM folders WHERE id = 'x'"),
            json::parse(R"([{"title": "a", "version": 1}])"));
  // Only note y was stored; note x was refused for its digest.
  EXPECT_EQ(db.count("notes"), 1);
}

// A client version is a whole number of any size and script: beyond 64 bits it is newer
// than every stored version, never a failure.
TEST_F(PushTest, ClientVersionIsReadAsAWholeNumber) {
  // Every case is sent against a stored row at version 3, so "ok" means the text was read as at
  // least 3 and "conflict" as below 3.
  struct Case {
    std::string version;  // JSON text
    const char* status;
  };
  // Versions beyond 64 bits in either sign, digits with an underscore, a leading non-breaking
  // space and a digit of another script are all read as numbers, never as a failure.
  const std::vector<Case> cases = {
      {"99999999999999999999", "ok"},   {"\"99999999999999999999\"", "ok"},
      {"\"1_0\"", "ok"},                {"\"\\u00a03\"", "ok"},
      {"\"\\u0663\"", "ok"},          {"\"2\"", "conflict"},
      {"\"-99999999999999999999\"", "conflict"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.version);
    const std::string id = "v" + std::to_string(i);
    // A fresh folder at version 3 for each case.
    db.insert("folders", {{"id", id}, {"title", "old"}, {"version", 3}, {"created_at", 1000}, {"updated_at", 5000}});
    // The same item text is pushed as a folder and as a resource. It carries both title and
    // filename so one body suits both kinds.
    for (const char* kind : {"folders", "resources"}) {
      if (std::string(kind) == "resources")
        db.insert("resources", {{"id", id},
                                {"filename", "a.png"},
                                {"file_path", id + ".png"},
                                {"file_size", 1},
                                {"mime_type", "image/png"},
                                {"version", 3},
                                {"is_deleted", 0},
                                {"binary_ready", 0},
                                {"created_at", 1000},
                                {"updated_at", 5000}});
      // Built as raw text so the version reaches the server with its digits exactly as written.
      // Parsing a 20-digit number through the test's JSON value would first turn it into a double.
      auto a = push_text(std::string(R"({")") + kind + R"(":[{"id":")" + id +
                         R"(","title":"new","filename":"a.png","version":)" + c.version + "}]}");
      EXPECT_EQ(a.status, 200) << kind << ": " << a.text;
      EXPECT_EQ(a.body["results"][id]["status"], c.status) << kind;
    }
  }
}

TEST_F(PushTest, RolledBackPushLeavesNoGapInVersions) {
  // Folder b has no title, so the whole push fails and folder a, though valid, is rolled back with
  // it.
  auto failed = push({{"folders", {{{"id", "a"}, {"title", "t"}}, {{"id", "b"}}}}});  // b has no title
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body["status"], "error");
  EXPECT_TRUE(failed.body["message"].is_string());
  EXPECT_EQ(db.count("folders"), 0);
  EXPECT_EQ(db.count("change_logs"), 0);

  auto ok = push({{"folders", {{{"id", "c"}, {"title", "t"}}}}});
  ASSERT_EQ(ok.status, 200);
  // The rolled-back push consumed no numbering, so the next applied change again takes version 1
  // and the one after takes 2.
  EXPECT_EQ(ok.body["results"]["c"]["version"], 1);  // the number of the rolled-back change again
  ok = push({{"tags", {{{"id", "d"}, {"name", "t"}}}}});
  EXPECT_EQ(ok.body["results"]["d"]["version"], 2);
}

// Each failing body also carries valid folder ok1. A count of 0 afterwards therefore proves that
// the whole transaction was rolled back, not just the bad item.
TEST_F(PushTest, FailuresStoreNothing) {
  const json ok_folder = {{"id", "ok1"}, {"title", "t"}};
  struct Case {
    std::string body;
    // With generic set, the reply must not be this code's error object.
    std::optional<std::string> message;  // nothing: any message of ours; "generic": the framework's 500
    bool generic = false;
  };
  // Extra keys are added to the body, and a "folders" key among them replaces the default list.
  auto with = [&](const json& extra) {
    json body = {{"folders", {ok_folder}}};
    for (const auto& [k, v] : extra.items()) body[k] = v;
    return body.dump();
  };
  // Failures inside the transaction answer with a two-key error object and a rollback log line; a
  // missing id gives the message "'id'". The cases marked generic fail before the transaction
  // starts and log no rollback line.
  const std::vector<Case> cases = {
      {with({{"folders", {ok_folder, {{"title", "no id"}}}}}), "'id'"},
      {with({{"notes", {{{"title", "no id"}}}}}), "'id'"},
      {with({{"tags", {{{"name", "no id"}}}}}), "'id'"},
      {with({{"folders", {ok_folder, {{"id", "b"}, {"title", "t"}, {"version", "abc"}}}}}), std::nullopt},
      {with({{"folders", {ok_folder, {{"id", "b"}, {"is_deleted", true}, {"version", "1.5"}}}}}),
       std::nullopt},
      {with({{"folders", {ok_folder, {{"id", "ok1"}, {"version", 1}, {"title", nullptr}}}}}), std::nullopt},
      {with({{"folders", {ok_folder, {{"id", "c"}}}}}), std::nullopt},
      {with({{"folders", {ok_folder, {{"id", nullptr}, {"title", "t"}}}}}), std::nullopt},
      {with({{"folders", {ok_folder, {{"id", "d"}, {"title", {{"a", 1}}}}}}}), std::nullopt},
      {with({{"folders", {ok_folder, "text"}}}), std::nullopt},
      {with({{"tags", "ab"}}), std::nullopt},
      {with({{"note_tags", {{{"note_id", "n"}}}}}), std::nullopt},
      {with({{"note_tags", {{{"note_id", "n"}, {"tag_id", "t"}, {"action", "unbind"}, {"version", {1}}}}}}),
       std::nullopt},
      {with({{"resources", {{{"filename", "no id"}}}}}), "'id'"},
      // Before the transaction: the framework's own 500.
      {R"({"folders":null})", std::nullopt, true},
      {with({{"notes", 5}}), std::nullopt, true},
      {with({{"resources", true}}), std::nullopt, true},
      {with({{"notes", {"x"}}}), std::nullopt, true},
      {with({{"notes", {{"a", 1}}}}), std::nullopt, true},
  };
  // The counts are checked after every case, so each case also proves that nothing from earlier
  // cases was stored.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto mark = log_mark();
    auto a = push_text(c.body);
    EXPECT_EQ(a.status, 500);
    if (c.generic) {
      // The framework's generic 500 must not look like this code's error answer.
      EXPECT_FALSE(a.body.is_object() && a.body.contains("status")) << a.text;
      EXPECT_FALSE(logged_containing(mark, "推送解析失败"));
    } else {
      EXPECT_TRUE(a.body.is_object()) << a.text;
      if (!a.body.is_object()) continue;
      // Exactly status and message.
      EXPECT_EQ(a.body.size(), 2u);
      EXPECT_EQ(a.body["status"], "error");
      const std::string message = a.body["message"];
      if (c.message) {
        EXPECT_EQ(message, *c.message);
      }
      EXPECT_FALSE(message.empty());
      // The logged message is the one returned to the client.
      EXPECT_TRUE(logged(mark, "ERROR", "推送解析失败，触发回滚: " + message));
    }
    EXPECT_EQ(db.count("folders"), 0);
    EXPECT_EQ(db.count("notes"), 0);
    EXPECT_EQ(db.count("tags"), 0);
    EXPECT_EQ(db.count("note_tags"), 0);
    EXPECT_EQ(db.count("change_logs"), 0);
  }
}

// JSON that is not an object, text that is not JSON, an empty body and a non-JSON content type all
// get the same 400 text and a warning naming the peer address.
TEST_F(PushTest, BodiesThatAreNotJsonObjectsGet400) {
  struct Case {
    std::string body;
    const char* type;
  };
  const std::vector<Case> cases = {
      {R"([{"folders":[]}])", "application/json"},
      {"not json", "application/json"},
      {"", "application/json"},
      {"null", "application/json"},
      {R"("x")", "application/json"},
      {R"({})", "text/plain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body + " as " + c.type);
    const auto mark = log_mark();
    auto a = push_text(c.body, c.type);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.text, R"({"message":"Invalid or missing JSON body","status":"error"})");
    EXPECT_TRUE(logged(mark, "WARNING", "[Push API] 拒绝无效 JSON 请求体（来自 127.0.0.1）"));
  }
  // None of the refused bodies wrote a change.
  EXPECT_EQ(db.count("change_logs"), 0);
}

// Quotes, SQL text and '|' in ids are stored verbatim. A numeric id is stored and keyed as the
// text "5".
TEST_F(PushTest, ClientValuesAreStoredAsSentAndNeverReachSqlText) {
  const std::string evil = "x'); DROP TABLE folders;--";
  json note = kNote, tag = kTag;
  note["id"] = "n'1";
  tag["id"] = "t|2";
  db.insert("notes", note);
  db.insert("tags", tag);
  auto a = push({
      {"folders", {{{"id", evil}, {"title", "a\"b'c"}}, {{"id", 5}, {"title", "numeric id"}}}},
      {"note_tags", {{{"note_id", "n'1"}, {"tag_id", "t|2"}}}},
  });
  ASSERT_EQ(a.status, 200) << a.text;
  EXPECT_EQ(a.body["results"][evil]["status"], "ok");
  EXPECT_EQ(a.body["results"]["5"]["status"], "ok");
  EXPECT_EQ(a.body["results"]["n'1|t|2"]["status"], "ok");
  // Ordered by version, so the folder sent first comes first.
  auto rows = db.rows("SELECT id, title, created_at, updated_at FROM folders ORDER BY version");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["id"], evil);
  EXPECT_EQ(rows[0]["title"], "a\"b'c");
  EXPECT_EQ(rows[1]["id"], "5");
  // Without client times a create takes the insertion time.
  EXPECT_GT(rows[0]["created_at"].get<std::int64_t>(), 1'600'000'000'000);
  EXPECT_EQ(rows[0]["created_at"], rows[0]["updated_at"]);
  // The link key joins both ids with '|' even when an id already contains '|'.
  EXPECT_EQ(db.rows("SELECT item_id FROM change_logs WHERE item_type = 'note_tag'")[0]["item_id"], "n'1|t|2");
}

// 8 threads each send 5 pushes of two folders and one link, so 120 changes are made. Each push
// must commit all three items, and the highest version being 120 shows that the numbers have
// neither gaps nor duplicates.
TEST_F(PushTest, ConcurrentPushesWithTheSameTokenAllCommitWithDistinctVersions) {
  constexpr int kThreads = 8;
  constexpr int kPushes = 5;
  json tag = kTag;
  tag["id"] = "tag";
  db.insert("tags", tag);
  for (int t = 0; t < kThreads; ++t) {
    for (int p = 0; p < kPushes; ++p) {
      // Pre-stored notes give every link an existing note, and the tag is stored above.
      json note = kNote;
      note["id"] = "t" + std::to_string(t) + "p" + std::to_string(p);
      db.insert("notes", note);
    }
  }
  std::atomic<int> succeeded{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread uses its own client, so the requests run in parallel.
      auto c = server.client();
      for (int p = 0; p < kPushes; ++p) {
        const std::string base = "t" + std::to_string(t) + "p" + std::to_string(p);
        json body = {
            {"folders", {{{"id", base + "a"}, {"title", "a"}}, {{"id", base + "b"}, {"title", "b"}}}},
            {"note_tags", {{{"note_id", base}, {"tag_id", "tag"}}}}};
        auto r = c->Post("/api/sync/push", {{"X-Push-Lock-Token", token}}, body.dump(), "application/json");
        // A push counts only if all three of its items got a result.
        if (r && r->status == 200 && json::parse(r->body)["results"].size() == 3) ++succeeded;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(succeeded.load(), kThreads * kPushes);
  const int changes = kThreads * kPushes * 3;
  EXPECT_EQ(db.count("change_logs"), changes);
  EXPECT_EQ(db.max_version(), changes);
  // Every row carries the version of its own change-log entry.
  EXPECT_EQ(db.rows("SELECT count(*) AS n FROM folders f JOIN change_logs c ON c.version = f.version AND "
                    "c.item_id = f.id AND c.item_type = 'folder'")[0]["n"],
            kThreads * kPushes * 2);
  // Link rows are matched to their entries through the joined note_id|tag_id key.
  EXPECT_EQ(db.rows("SELECT count(*) AS n FROM note_tags l JOIN change_logs c ON c.version = l.version AND "
                    "c.item_id = l.note_id || '|' || l.tag_id")[0]["n"],
            kThreads * kPushes);
}

}  // namespace

// A push takes its room in the process's body budget (set small here): one whose parsed
// tree could never fit is refused whole, one of long notes of the same size goes through.
TEST_F(PushTest, APushWhoseTreeCannotFitIs413AndStoresNothing) {
  // The budget is process-wide. It is restored right after the two pushes and before any ASSERT,
  // so a failing check cannot leave it small for later tests.
  auto& budget = app::web::BodyBudget::process();
  budget.set_limits(1 << 20, std::chrono::milliseconds(200));
  json empties = json::array();
  // 20000 empty objects make a short text but a parsed tree that the small budget cannot hold.
  for (int i = 0; i < 20000; ++i) empties.push_back(json::object());
  json notes = json::array();
  // 40 notes of 1500 characters make text of a similar size, and this one fits.
  for (int i = 0; i < 40; ++i)
    notes.push_back({{"id", "n" + std::to_string(i)}, {"title", "t"}, {"content", std::string(1500, 'x')}});
  const auto refused = push({{"notes", empties}});
  const auto stored = push({{"notes", notes}});
  budget.set_limits(app::web::BodyBudget::kDefaultCapacity, app::web::BodyBudget::kDefaultWait);

  // The oversized push is refused whole, and the notes count below shows that it stored nothing.
  EXPECT_EQ(refused.status, 413);
  ASSERT_EQ(stored.status, 200);
  EXPECT_EQ(stored.body["results"].size(), 40u);
  for (const auto& [id, result] : stored.body["results"].items()) EXPECT_EQ(result["status"], "ok") << id;
  EXPECT_EQ(db.count("notes"), 40);
  EXPECT_EQ(db.count("change_logs"), 40);
}

TEST_F(PushTest, APushUnderThePushLockIsServedBeforeWorkThatHasNotBegun) {
  // A pool of one connection with a one-second wait. The busy pool below occupies it with other
  // work that has not begun.
  app::storage::db.set_pool_limits(1, std::chrono::seconds(1));
  std::vector<Answer> answers;
  {
    testsupport::BusyPool busy;
    // Gives the busy pool time to start before the pushes arrive.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (int round = 0; round < 5; ++round) {
      json notes = json::array();
      for (int i = 0; i < 10; ++i)
        notes.push_back({{"id", "p" + std::to_string(round) + "-" + std::to_string(i)},
                         {"title", "t"},
                         {"content", "c"},
                         {"version", 0}});
      // Five pushes of ten new notes each, sent while the pool is busy.
      answers.push_back(push({{"notes", notes}}));
    }
  }
  // Restored after the busy pool has ended and before the checks, so a failure cannot leave the
  // pool limited.
  app::storage::db.set_pool_limits(app::storage::MAX_POOL_CONNECTIONS, app::storage::POOL_TIMEOUT);
  for (const auto& answer : answers) EXPECT_EQ(answer.status, 200) << answer.text;
  // Every note of all five pushes was stored: 5 × 10 = 50.
  EXPECT_EQ(db.rows("SELECT count(*) AS n FROM notes")[0]["n"], 50);
}

// ---- What a push stores, the next start accepts ----

namespace {

// The application started on a database file of the test's own, as the server starts, so
// that a later start finds what an earlier one stored.
struct StartedOn {
  // The database variable points the server at this file. The client is built on the server's
  // port, which works because server is declared before client.
  explicit StartedOn(const std::filesystem::path& db)
      : server({}, {{"QUILLMERE_DB", "sqlite:///" + db.string()}}), client(server.port()) {}
  // Pushes under a push lock of its own.
  testsupport::Answer push(const json& body) {
    // Reset on both sides, so each push holds a fresh lease and leaves no lease behind for the
    // next push or start.
    app::sync::_reset_push_lock_for_tests();
    auto token = client.acquire("tester");
    // An empty optional means the acquisition was refused; the push is then sent with "" and will
    // fail.
    EXPECT_TRUE(token);
    auto answer = client.push(token.value_or(""), body);
    app::sync::_reset_push_lock_for_tests();
    return answer;
  }
  // Sync counts as on only when start-up marked the database consistent and a delta from version 0
  // answers 200.
  bool sync_on() {
    return server.app().config.value("DB_CONSISTENT", json()) == json(true) && client.delta(0).status == 200;
  }

  testsupport::AppServer server;
  testsupport::SyncClient client;
};

}  // namespace

// A bind that would leave a live link to a note or tag without a row is refused per item,
// so that a push the server accepts never switches sync off at the next start.
TEST(PushThenRestart, LinksToNotesOrTagsThatAreNotStoredAreRefusedAndSyncStaysOn) {
  const json note = {{"id", "n1"}, {"title", "n"}, {"content", "hello"}};
  const json tag = {{"id", "t1"}, {"name", "t"}};
  const json link = {{"note_id", "n1"}, {"tag_id", "t1"}};
  const json ok = {{"status", "ok"}};
  // The per-item error result for a link, with the given message.
  auto refused = [](const char* message) { return json{{"status", "error"}, {"message", message}}; };
  struct Case {
    const char* name;
    std::vector<json> earlier;  // pushes before the one judged
    json push;
    json results;  // the status (and message) of each key of the judged push
  };
  // In the last case, numeric note id 5 is stored as "5", so the link with "5" matches it, but 5.0
  // becomes the key "5.0|t1" and finds no note.
  const std::vector<Case> cases = {
      {"a link alone", {}, {{"note_tags", {link}}}, {{"n1|t1", refused("note and tag do not exist")}}},
      {"a note refused for its digest beside its tag and link",
       {},
       {{"tags", {tag}},
        {"notes", {{{"id", "n1"}, {"title", "n"}, {"content", "hello"}, {"content_hash", "bad"}}}},
        {"note_tags", {link}}},
       {{"t1", ok},
        {"n1", refused("content integrity check failed")},
        {"n1|t1", refused("note does not exist")}}},
      {"a stored note, a tag never pushed",
       {{{"notes", {note}}}},
       {{"note_tags", {link}}},
       {{"n1|t1", refused("tag does not exist")}}},
      {"a rebind of an unbound link whose note was never stored",
       {{{"tags", {tag}}, {"note_tags", {{{"note_id", "n1"}, {"tag_id", "t1"}, {"action", "unbind"}}}}}},
       {{"note_tags", {{{"note_id", "n1"}, {"tag_id", "t1"}, {"version", 1000}}}}},
       {{"n1|t1", refused("note does not exist")}}},
      {"a note and a tag in the same push as their link",
       {},
       {{"notes", {note}}, {"tags", {tag}}, {"note_tags", {link}}},
       {{"n1", ok}, {"t1", ok}, {"n1|t1", ok}}},
      {"a note that is a tombstone",
       {{{"notes", {note}}, {"tags", {tag}}}},
       {{"notes", {{{"id", "n1"}, {"is_deleted", true}}}}, {"note_tags", {link}}},
       {{"n1", ok}, {"n1|t1", ok}}},
      {"ids compared as they are stored",
       {},
       {{"notes", {{{"id", 5}, {"title", "n"}}}},
        {"tags", {tag}},
        {"note_tags", {{{"note_id", "5"}, {"tag_id", "t1"}}, {{"note_id", 5.0}, {"tag_id", "t1"}}}}},
       {{"5", ok}, {"t1", ok}, {"5|t1", ok}, {"5.0|t1", refused("note does not exist")}}},
  };
  // One file per case keeps the cases apart across restarts.
  testsupport::TempDir dir("qs-push-restart");
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    const auto path = dir / ("case-" + std::to_string(i) + ".db");
    std::int64_t before = 0;
    {
      // Scoped so the first server stops before the second one opens the same file.
      StartedOn first(path);
      for (const auto& body : c.earlier) EXPECT_EQ(first.push(body).status, 200);
      // Versions up to this one belong to the earlier pushes. The change-log check below counts
      // only entries above it.
      before = testsupport::DbFile(path).max_version();
      const auto mark = log_mark();
      auto answer = first.push(c.push);
      ASSERT_EQ(answer.status, 200) << answer.body;
      const json& results = answer.json["results"];
      EXPECT_EQ(results.size(), c.results.size()) << results.dump();
      for (const auto& [key, want] : c.results.items()) {
        // value() reads a missing key as null instead of inserting it, so a missing result fails
        // the comparison.
        EXPECT_EQ(results.value(key, json())["status"], want["status"]) << key;
        if (!want.contains("message")) continue;
        EXPECT_EQ(results[key], want) << key;
        // Only link keys contain '|', and only link refusals write this log line.
        if (key.find('|') != std::string::npos) {
          EXPECT_TRUE(logged_containing(mark, "关联拒绝: note_tag (" + key + ") 指向不存在的")) << key;
        }
      }
    }

    // Start-up checks the file; a refused link must not leave anything there that switches sync
    // off.
    StartedOn again(path);
    // On failure the message shows the consistency error that start-up recorded.
    EXPECT_TRUE(again.sync_on()) << again.server.app().config.value("DB_CONSISTENCY_ERROR", json());
    testsupport::DbFile db(path);
    for (const auto& item : c.push.value("note_tags", json::array())) {
      // Ids are turned into the text form the server stores, so 5.0 gives "5.0", matching the key
      // the results used.
      const std::string note_id = app::sync::value_text(item["note_id"]);
      const std::string tag_id = app::sync::value_text(item["tag_id"]);
      const std::string key = note_id + "|" + tag_id;
      // An accepted link must leave one live row and one new change-log entry; a refused link must
      // leave neither.
      const std::size_t applied = c.results[key]["status"] == "ok" ? 1 : 0;
      EXPECT_EQ(db.rows("SELECT 1 FROM note_tags WHERE note_id = ? AND tag_id = ? AND is_deleted = 0",
                        {note_id, tag_id})
                    .size(),
                applied)
          << key;
      EXPECT_EQ(db.rows("SELECT 1 FROM change_logs WHERE item_id = ? AND version > ?", {key, before}).size(),
                applied)
          << key;
    }
  }
}

// The start-up check still guards the file against what did not come through a push.
TEST(PushThenRestart, ALiveLinkToAMissingNoteWrittenIntoTheFileStillSwitchesSyncOff) {
  testsupport::TempDir dir("qs-push-restart");
  const auto path = dir / "sync.db";
  {
    StartedOn first(path);
    ASSERT_EQ(first.push({{"tags", {{{"id", "t1"}, {"name", "t"}}}}}).status, 200);
  }
  // Written straight into the file, bypassing the push checks: a live link to note "gone", which
  // has no row.
  testsupport::DbFile(path).insert(
      "note_tags", {{"note_id", "gone"}, {"tag_id", "t1"}, {"version", 0}, {"is_deleted", 0}});
  StartedOn again(path);
  // Start-up counts one link to a missing note and none to missing tags, and records this as the
  // consistency error.
  EXPECT_EQ(
      again.server.app().config.value("DB_CONSISTENCY_ERROR", json()),
      "Logical relationship broken: 发现 1 条指向不存在笔记的标签关联，以及 0 条指向不存在标签的关联。");
  // With sync off, a delta request answers 500.
  EXPECT_EQ(again.client.delta(0).status, 500);
}
