// Resource records in a push: relative paths from client paths, the fields copied onto a
// row, and the create / update / conflict / delete branches in the push's unit of work.
#include "sync/resources.h"

#include <gtest/gtest.h>

#include <random>

#include "config.h"
#include "storage/changelog.h"
#include "storage/database.h"
#include "storage/entity_json.h"
#include "storage/models.h"
#include "support/app_server.h"
#include "support/temp_database.h"
#include "support/temp_dir.h"
#include "sync/push_lock.h"
#include "sync/values.h"
#include "web/json.h"

namespace {

namespace fs = std::filesystem;
using app::storage::Row;
using app::storage::UnitOfWork;
using app::sync::_apply_resource_fields;
using app::sync::_push_resource;
using app::sync::_resolve_upload_path;
using app::sync::_sanitize_relative_path;
using nlohmann::json;

// ---------------------------------------------------------------- relative paths

TEST(SanitizeRelativePath, TableOfClientPaths) {
  struct Case {
    json client_path;
    json fallback;
    std::string expected;
  };
  // Worked examples: in "C:\\Users\\me\\Pictures\\cat.png" the backslashes become separators and
  // the "C:" segment is dropped. "a:b/c" shows that any segment holding a colon is dropped.
  // "a/../b" shows that ".." segments are removed, not resolved against their parent. "..."
  // survives because only "." and ".." are special. A non-string client path uses the fallback,
  // except a number, which becomes its text. A fallback that itself reduces to nothing gives
  // "file".
  const std::vector<Case> cases = {
      {"C:\\Users\\me\\Pictures\\cat.png", "x.png", "Users/me/Pictures/cat.png"},
      {"/a//b/./c.txt", "x.png", "a/b/c.txt"},
      {"../../x/y.png", "x.png", "x/y.png"},
      {"a/../b", "x.png", "a/b"},
      {"a:b/c", "x.png", "c"},
      {" \tx /y", "x.png", "x/y"},
      {"...", "x.png", "..."},
      {"", "cat.png", "cat.png"},
      {"/", "cat.png", "cat.png"},
      {"..", "cat.png", "cat.png"},
      {"C:", "cat.png", "cat.png"},
      {"./../.\\..\\C:", "cat.png", "cat.png"},
      {"..", nullptr, "file"},
      {"..", "", "file"},
      {"..", "中文", "file"},
      {nullptr, "cat.png", "cat.png"},
      {false, "cat.png", "cat.png"},
      {0, "cat.png", "cat.png"},
      {42, "cat.png", "42"},
      // Control characters go, the rest of the segment stays; a segment of nothing but
      // control characters and white space is dropped.
      {"a\x01"
       "b\x7f"
       "c/d.png",
       "x", "abc/d.png"},
      {"a/\x01\t \x1f/b", "x", "a/b"},
      // Unicode white space at either end of a segment is trimmed, inside it is kept.
      {"\u3000\u00a0dir\u2009x\u2003/\u0085f.png\u202f", "x", "dir\u2009x/f.png"},
      // U+0080 and above are no control characters here.
      {"\u0080a/é.png", "x", "\u0080a/é.png"},
      {"dir/ ./ .. /x", "x", "dir/x"},
      {"a\\\\b", "x", "a/b"},
  };
  for (const auto& c : cases) {
    // dump() keeps the JSON type visible in the trace, so the client path 0 and "0" are told apart
    // when a row fails.
    SCOPED_TRACE(c.client_path.dump() + " / " + c.fallback.dump());
    EXPECT_EQ(_sanitize_relative_path(c.client_path, c.fallback), c.expected);
  }
}

// Points the global Config.UPLOAD_FOLDER at a folder inside a fresh temp directory for each test,
// and restores the previous value afterwards.
class UploadFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // The old value is saved first so that TearDown can put it back; otherwise later tests in the
    // same process would see this test's folder.
    saved_ = app::Config.UPLOAD_FOLDER;
    app::Config.UPLOAD_FOLDER = uploads().string();
  }
  void TearDown() override { app::Config.UPLOAD_FOLDER = saved_; }
  fs::path uploads() const { return dir_.path() / "uploads"; }

  // Whether `p` names a place strictly inside the upload folder.
  bool inside_uploads(const fs::path& p) const {
    // weakly_canonical resolves the parts of the path that exist and needs no file to be present.
    // lexically_relative then gives the way from the upload folder to p. For example,
    // uploads/a/b.png gives "a/b.png", and uploads/../x gives "../x".
    auto rel = fs::weakly_canonical(p).lexically_relative(fs::weakly_canonical(uploads()));
    // An empty result means no relative path exists, such as a different root. A leading ".."
    // means outside the folder, and "." is the folder itself, which does not count as strictly
    // inside.
    return !rel.empty() && *rel.begin() != ".." && !rel.is_absolute() && rel != ".";
  }

 private:
  testsupport::TempDir dir_{"qs-resources"};
  std::string saved_;
};

TEST_F(UploadFolder, ResolveJoinsInsideTheFolderOrRefuses) {
  // An empty relative path has no file to name, so it is refused.
  EXPECT_EQ(_resolve_upload_path(""), std::nullopt);
  EXPECT_EQ(_resolve_upload_path("a/b.png"), uploads() / "a" / "b.png");
  // For these inputs either outcome passes: a refusal, or a joined path that still lies inside the
  // folder.
  for (const char* bad : {"../x", "a/../../x", "/etc/passwd"}) {
    SCOPED_TRACE(bad);
    auto p = _resolve_upload_path(bad);
    EXPECT_TRUE(!p || inside_uploads(*p));
  }
}

// Whatever a client sends, the path that comes out is a plain relative path whose file
// lies inside the upload folder.
TEST_F(UploadFolder, NoClientPathLeadsOutOfTheFolder) {
  // Hand-picked inputs cover drive letters, UNC forms with both separators, Unicode white space
  // around "..", an embedded NUL and repeated dots. The loop below adds random ones to them.
  std::vector<std::string> paths = {
      "../../../../etc/passwd",
      "..\\..\\Windows\\win.ini",
      "/etc/passwd",
      "C:\\Windows\\System32",
      "\\\\server\\share\\x",
      "//server/share/x",
      "..\u2000/x",
      "\u3000..\u3000/x",
      ". ./x",
      "..\t/..\n/x",
      std::string("..\0/x", 5),
      "D:/../../x",
      "a/b/../../../../x",
      "%2e%2e/x",
      "....//....//x",
  };
  // A fixed seed gives the same 3000 random paths on every run, so a failure can be reproduced.
  std::mt19937 rng(20240611);
  // Each token is a whole piece, such as a drive, U+3000, NUL or DEL. This keeps every random path
  // valid UTF-8 while mixing the separators, dots and white space that path handling must reduce.
  const std::vector<std::string> alphabet = {
      ".", "..", "/", "\\", ":", "a", " ", "\t", std::string(1, '\0'), "C:", "\u3000", "\x7f", "~"};
  for (int i = 0; i < 3000; ++i) {
    std::string p;
    // rng() % 12 gives n from 0 to 11. The loop runs n+1 times, so each path has 1 to 12 tokens;
    // with n=0 it is a single token.
    for (int n = static_cast<int>(rng() % 12); n >= 0; --n) p += alphabet[rng() % alphabet.size()];
    paths.push_back(p);
  }
  for (const auto& p : paths) {
    // ensure_ascii escapes NUL and non-ASCII bytes so the trace prints readably. The replace
    // handler keeps dump from throwing on invalid UTF-8.
    SCOPED_TRACE(json(p).dump(-1, ' ', true, json::error_handler_t::replace));
    // The fallback "f.png" gives a name whenever the client path reduces to nothing, so the result
    // must never be empty.
    std::string rel = _sanitize_relative_path(p, "f.png");
    EXPECT_FALSE(rel.empty());
    // Skipping here keeps rel.front() below from being called on an empty string.
    if (rel.empty()) continue;
    EXPECT_EQ(rel.find('\\'), std::string::npos);
    EXPECT_EQ(rel.find(':'), std::string::npos);
    EXPECT_EQ(rel.find('\0'), std::string::npos);
    EXPECT_NE(rel.front(), '/');
    // `start <= size` together with `end = min(find, size)` makes the last segment get checked
    // too. For "a/b": the first pass gives "a" (0..1), the second gives "b" (2..3), and then start
    // is 4 and the loop stops. A trailing '/' would yield an empty final segment and fail.
    for (std::size_t start = 0; start <= rel.size();) {
      auto end = std::min(rel.find('/', start), rel.size());
      std::string seg = rel.substr(start, end - start);
      EXPECT_FALSE(seg.empty() || seg == "." || seg == "..") << rel;
      start = end + 1;
    }
    // A sanitized path must always be accepted by the resolver, and must then land strictly inside
    // the folder.
    auto resolved = _resolve_upload_path(rel);
    EXPECT_TRUE(resolved.has_value()) << rel;
    if (!resolved.has_value()) continue;
    EXPECT_TRUE(inside_uploads(*resolved)) << resolved->string();
  }
}

// ---------------------------------------------------------------- fields of a row

TEST(ApplyResourceFields, CopiesPresentKeysAndPicksThePath) {
  // row is the stored state before the call and item is what the client sent. Only the members
  // listed in expected are checked.
  struct Case {
    const char* what;
    json row;
    json item;
    json expected;  // members checked on the row afterwards
  };
  // In these cases file_path wins over local_path, and local_path gets the same reduction (a
  // backslash becomes '/'). A null or empty file_path falls back to the file name, not to
  // local_path. When no filename is sent, the stored one supplies the path. A null filename
  // reduces to "file".
  const std::vector<Case> cases = {
      {"path from filename when no path is sent",
       {{"filename", "old.png"}},
       {{"filename", "a.png"}},
       {{"filename", "a.png"}, {"file_path", "a.png"}}},
      {"file_path first",
       {},
       {{"filename", "a.png"}, {"file_path", "d/x.png"}, {"local_path", "l/y.png"}},
       {{"file_path", "d/x.png"}}},
      {"local_path when file_path is absent",
       {},
       {{"filename", "a.png"}, {"local_path", "l\\y.png"}},
       {{"file_path", "l/y.png"}}},
      {"a null file_path does not fall through to local_path",
       {},
       {{"filename", "a.png"}, {"file_path", nullptr}, {"local_path", "l/y.png"}},
       {{"file_path", "a.png"}}},
      {"an empty file_path neither",
       {},
       {{"filename", "a.png"}, {"file_path", ""}, {"local_path", "l/y.png"}},
       {{"file_path", "a.png"}}},
      {"absent keys keep the stored values",
       {{"filename", "s.png"}, {"file_size", 9}, {"mime_type", "image/png"}},
       json::object(),
       {{"filename", "s.png"}, {"file_size", 9}, {"mime_type", "image/png"}, {"file_path", "s.png"}}},
      {"values stored as sent, null included",
       {{"filename", "s.png"}, {"file_size", 9}},
       {{"file_size", "12"}, {"mime_type", nullptr}},
       {{"file_size", "12"}, {"mime_type", nullptr}}},
      {"null filename leaves the reduced fallback",
       {{"filename", "s.png"}},
       {{"filename", nullptr}},
       {{"filename", nullptr}, {"file_path", "file"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A case written as {} builds a null json, so it is replaced by an empty object before the
    // call.
    Row row = c.row.is_null() ? json::object() : c.row;
    _apply_resource_fields(row, c.item);
    // The "<absent>" default differs from every expected value, null included, so a missing member
    // is told apart from a stored null.
    for (const auto& [k, v] : c.expected.items()) EXPECT_EQ(row.value(k, json("<absent>")), v) << k;
    // In none of these cases does the function set created_at or binary_ready.
    EXPECT_FALSE(row.contains("created_at") || row.contains("binary_ready"));
  }
}

// ---------------------------------------------------------------- _push_resource

class PushResource : public ::testing::Test, protected testsupport::TempDatabase {
 protected:
  // Each test works on its own database file inside a temp directory.
  PushResource() : TempDatabase("qs-push-resource", "sync.db") {}
  // The schema is created and committed before each test, so every push starts on empty tables.
  void SetUp() override {
    UnitOfWork setup(database);
    app::storage::create_all(setup);
    setup.commit();
  }

  // Applies the items as one push and commits; the results map.
  json push(const std::vector<json>& items) {
    // All items share one unit of work and one results object, as in a real push, so a later item
    // sees the uncommitted writes of earlier ones.
    UnitOfWork uow(database);
    json results = json::object();
    for (const auto& item : items) _push_resource(uow, results, item);
    uow.commit();
    return results;
  }
  // Results are keyed by the id's text, so a numeric id 77 is looked up as "77".
  json push_one(const json& item) { return push({item})[app::sync::value_text(item["id"])]; }

  std::optional<Row> row(const std::string& id) {
    UnitOfWork uow(database);
    return app::storage::get(uow, app::storage::Resource, id);
  }
  // Writes the fields straight to the row through storage, without going through a push. The tests
  // use it to mark a file as arrived. Judging by the versions they expect afterwards, it adds no
  // change-log entry.
  void set(const std::string& id, const json& changes) {
    UnitOfWork uow(database);
    Row r = changes;
    r["id"] = id;
    app::storage::update(uow, app::storage::Resource, r);
    uow.commit();
  }
  // (item_id, action) of every change-log entry, in version order.
  std::vector<std::pair<std::string, std::string>> log_entries() {
    UnitOfWork uow(database);
    std::vector<std::pair<std::string, std::string>> out;
    // Every entry must be of type resource, because only resources are pushed here.
    for (auto& r : uow.query("SELECT item_id, item_type, action FROM change_logs ORDER BY version")) {
      EXPECT_EQ(r["item_type"], "resource");
      out.emplace_back(r["item_id"], r["action"]);
    }
    return out;
  }
  // Versions come from one counter across the change log: each accepted item gets the next number,
  // and a conflict or a failure takes none.
  std::int64_t max_version() {
    UnitOfWork uow(database);
    return uow.scalar("SELECT max(version) FROM change_logs").get<std::int64_t>();
  }
};

TEST_F(PushResource, CreateStoresTheRecordNotReady) {
  // The client's binary_ready true and created_at 5 are not stored; the server sets both itself.
  auto result = push_one({{"id", "r1"},
                          {"filename", "a.png"},
                          {"file_size", 10},
                          {"mime_type", "image/png"},
                          {"binary_ready", true},
                          {"created_at", 5},
                          {"updated_at", 6}});
  EXPECT_EQ(result, json({{"status", "ok"}, {"version", 1}}));
  auto r = row("r1");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["file_path"], "a.png");
  EXPECT_EQ((*r)["file_size"], 10);
  EXPECT_EQ((*r)["mime_type"], "image/png");
  EXPECT_EQ((*r)["binary_ready"], false);
  EXPECT_EQ((*r)["is_deleted"], false);
  EXPECT_EQ((*r)["version"], 1);
  // Timestamps are the server's own.
  EXPECT_GT((*r)["created_at"].get<std::int64_t>(), 1'000'000'000'000);
  EXPECT_EQ(log_entries(), (decltype(log_entries()){{"r1", "create"}}));

  // A numeric id is stored and answered as its text.
  EXPECT_EQ(push({{{"id", 77}, {"filename", "n.png"}}}), json({{"77", {{"status", "ok"}, {"version", 2}}}}));
  EXPECT_TRUE(row("77"));
}

TEST_F(PushResource, UpdateKeepsReadinessUnlessThePathChanges) {
  // Creates r1 at version 1. The set below then marks its file as arrived.
  push_one({{"id", "r1"}, {"filename", "a.png"}, {"file_path", "d/a.png"}, {"file_size", 1}});
  set("r1", {{"binary_ready", true}});

  // Same path, other size and type: applies, stays ready.
  auto same = push_one({{"id", "r1"},
                        {"version", 1},
                        {"filename", "a.png"},
                        {"file_path", "d/a.png"},
                        {"file_size", 2},
                        {"mime_type", "image/x"}});
  EXPECT_EQ(same, json({{"status", "ok"}, {"version", 2}}));
  EXPECT_EQ((*row("r1"))["binary_ready"], true);
  EXPECT_EQ((*row("r1"))["file_size"], 2);

  // Equal version applies; a rename that moves the path clears readiness.
  auto moved = push_one({{"id", "r1"}, {"version", "2"}, {"filename", "b.png"}, {"file_path", "d/b.png"}});
  EXPECT_EQ(moved, json({{"status", "ok"}, {"version", 3}}));
  EXPECT_EQ((*row("r1"))["file_path"], "d/b.png");
  EXPECT_EQ((*row("r1"))["binary_ready"], false);
  EXPECT_EQ((*row("r1"))["file_size"], 2);  // not sent: kept

  // A path that came from the file name moves with a rename.
  push_one({{"id", "r2"}, {"filename", "c.png"}});
  set("r2", {{"binary_ready", true}});
  // r2 was created at version 4, after r1's 1 to 3, so sending 4 equals the stored version.
  push_one({{"id", "r2"}, {"version", 4}, {"filename", "c2.png"}});
  EXPECT_EQ((*row("r2"))["file_path"], "c2.png");
  EXPECT_EQ((*row("r2"))["binary_ready"], false);

  // Each accepted item leaves exactly one entry, in the order it was applied.
  EXPECT_EQ(log_entries(),
            (decltype(log_entries()){
                {"r1", "create"}, {"r1", "update"}, {"r1", "update"}, {"r2", "create"}, {"r2", "update"}}));
}

TEST_F(PushResource, OlderClientVersionIsAConflictThatChangesNothing) {
  push_one({{"id", "r1"}, {"filename", "a.png"}});
  push_one({{"id", "r1"}, {"version", 1}, {"filename", "a.png"}, {"mime_type", "t"}});
  auto before = *row("r1");
  // r1 is at version 2 after the update above, and 1.9 is below it, so this is a conflict.
  // is_deleted false does not make it a deletion.
  auto result = push_one({{"id", "r1"}, {"version", 1.9}, {"filename", "z.png"}, {"is_deleted", false}});
  EXPECT_EQ(result["status"], "conflict");
  EXPECT_EQ(result["version"], 2);
  // A conflict answers with the stored version and the serialized stored row, so the client can
  // merge.
  EXPECT_EQ(result["server"], app::storage::_serialize(app::storage::Resource, before));
  EXPECT_EQ(result["server"]["filename"], "a.png");
  EXPECT_EQ(*row("r1"), before);
  // Nothing is written and no version is taken: the maximum stays at 2.
  EXPECT_EQ(max_version(), 2);
}

TEST_F(PushResource, DeletionAlwaysAppliesAndKeepsPathAndReadiness) {
  push_one({{"id", "r1"}, {"filename", "a.png"}, {"file_path", "d/a.png"}});
  set("r1", {{"binary_ready", true}});
  // The text "false" is set, so this is a deletion; versions are not compared.
  auto first = push_one({{"id", "r1"}, {"is_deleted", "false"}, {"version", 0}, {"filename", "other.png"}});
  EXPECT_EQ(first, json({{"status", "ok"}, {"version", 2}}));
  // Each deletion takes a new version (2, then 3), even when the row is already deleted.
  auto second = push_one({{"id", "r1"}, {"is_deleted", true}});
  EXPECT_EQ(second, json({{"status", "ok"}, {"version", 3}}));
  auto r = *row("r1");
  EXPECT_EQ(r["is_deleted"], true);
  EXPECT_EQ(r["binary_ready"], true);
  EXPECT_EQ(r["file_path"], "d/a.png");
  EXPECT_EQ(r["filename"], "a.png");
  EXPECT_EQ(r["version"], 3);

  // An accepted update brings it back.
  push_one({{"id", "r1"}, {"version", 3}, {"filename", "a.png"}, {"file_path", "d/a.png"}});
  EXPECT_EQ((*row("r1"))["is_deleted"], false);
  EXPECT_EQ((*row("r1"))["binary_ready"], true);

  EXPECT_EQ(log_entries(), (decltype(log_entries()){
                               {"r1", "create"}, {"r1", "delete"}, {"r1", "delete"}, {"r1", "update"}}));
}

TEST_F(PushResource, DeletionOfAMissingRowLeavesATombstoneWithoutPath) {
  // is_deleted 1 counts as a deletion. Since no row exists, a tombstone is created: it takes the
  // sent filename, but its file_path stays empty.
  EXPECT_EQ(
      push_one({{"id", "t1"}, {"is_deleted", 1}, {"filename", "gone.png"}, {"file_path", "x/gone.png"}}),
      json({{"status", "ok"}, {"version", 1}}));
  EXPECT_EQ(push_one({{"id", "t2"}, {"is_deleted", true}}), json({{"status", "ok"}, {"version", 2}}));
  auto t1 = *row("t1");
  EXPECT_EQ(t1["filename"], "gone.png");
  EXPECT_EQ(t1["file_path"], "");
  EXPECT_EQ(t1["binary_ready"], false);
  EXPECT_EQ(t1["is_deleted"], true);
  EXPECT_EQ(t1["file_size"], 0);
  // A deletion sent without a filename leaves an empty filename on the tombstone.
  EXPECT_EQ((*row("t2"))["filename"], "");
  EXPECT_EQ(log_entries(), (decltype(log_entries()){{"t1", "delete"}, {"t2", "delete"}}));
}

TEST_F(PushResource, ASecondItemWithTheSameIdMeetsTheFirstOnesRow) {
  // Both items share one key in results, so only the second one's answer remains. That item has no
  // version, meets the row the first one created, and gets a conflict at version 1.
  auto results = push({{{"id", "r1"}, {"filename", "a.png"}}, {{"id", "r1"}, {"filename", "b.png"}}});
  EXPECT_EQ(results.size(), 1u);
  EXPECT_EQ(results["r1"]["status"], "conflict");
  EXPECT_EQ(results["r1"]["version"], 1);
  EXPECT_EQ((*row("r1"))["filename"], "a.png");

  results =
      push({{{"id", "r2"}, {"filename", "a2.png"}}, {{"id", "r2"}, {"version", 2}, {"filename", "b2.png"}}});
  EXPECT_EQ(results["r2"], json({{"status", "ok"}, {"version", 3}}));
  EXPECT_EQ((*row("r2"))["filename"], "b2.png");
}

TEST_F(PushResource, FailuresReachThePushAndWriteNothing) {
  push_one({{"id", "r1"}, {"filename", "a.png"}});
  struct Case {
    const char* what;
    json item;
  };
  const std::vector<Case> cases = {
      {"no id", {{"filename", "a.png"}}},
      {"not an object", json::array({"r9"})},
      {"a version that is no integer, even on a deletion",
       {{"id", "r9"}, {"is_deleted", true}, {"version", "1.5"}}},
      {"a creation without filename", {{"id", "r9"}, {"file_size", 3}}},
      {"a creation with a null filename", {{"id", "r9"}, {"filename", nullptr}}},
      {"an update with a null file_size", {{"id", "r1"}, {"version", 1}, {"file_size", nullptr}}},
      {"an update with a null filename", {{"id", "r1"}, {"version", 1}, {"filename", nullptr}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    UnitOfWork uow(database);
    json results = json::object();
    // Failures come out as exceptions, not as entries in results. Each case rolls back its own
    // unit of work.
    EXPECT_ANY_THROW(_push_resource(uow, results, c.item));
    uow.rollback();
  }
  // The exception for a missing id has the exact text "'id'".
  try {
    UnitOfWork uow(database);
    json results = json::object();
    _push_resource(uow, results, {{"filename", "a.png"}});
    ADD_FAILURE() << "no failure";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "'id'");
  }
  // None of the failing cases left anything behind: r9 does not exist, and the only version is
  // r1's creation.
  EXPECT_FALSE(row("r9"));
  EXPECT_EQ(max_version(), 1);
}

// Two resources never share a file: a path that another resource holds gets a variant
// that carries the resource's id, and keeps it while the client keeps sending the path.
TEST_F(PushResource, CoincidingPathsAreMadeDistinct) {
  // A variant puts "~" and the id before the extension. "IMAGE.png" clashes with "image.png" when
  // case is ignored, so r3 gets "IMAGE~r3.png".
  push_one({{"id", "r1"}, {"filename", "image.png"}});
  push_one({{"id", "r2"}, {"filename", "image.png"}});
  push_one({{"id", "r3"}, {"filename", "IMAGE.png"}});  // one file on a case-blind disk
  push_one({{"id", "中"}, {"filename", "x"}, {"file_path", "d/image.png"}});
  push_one({{"id", "字"}, {"filename", "x"}, {"file_path", "d/image.png"}});
  EXPECT_EQ((*row("r1"))["file_path"], "image.png");
  EXPECT_EQ((*row("r2"))["file_path"], "image~r2.png");
  EXPECT_EQ((*row("r3"))["file_path"], "IMAGE~r3.png");
  EXPECT_EQ((*row("中"))["file_path"], "d/image.png");
  EXPECT_EQ((*row("字"))["file_path"], "d/image~r.png");

  // The same item again keeps the variant, and with it the arrived file.
  set("r2", {{"binary_ready", true}});
  // r2 was created at version 2, so this update applies. It keeps both the variant path and
  // readiness.
  push_one({{"id", "r2"}, {"version", 2}, {"filename", "image.png"}, {"mime_type", "image/png"}});
  EXPECT_EQ((*row("r2"))["file_path"], "image~r2.png");
  EXPECT_EQ((*row("r2"))["binary_ready"], true);
  // Also once the path is free again.
  push_one({{"id", "r1"}, {"version", 1}, {"filename", "moved.png"}});
  // Versions so far: r1 1, r2 2, r3 3, 中 4, 字 5, r2's update 6, r1's move 7. So version 6 matches
  // r2's stored version.
  push_one({{"id", "r2"}, {"version", 6}, {"filename", "image.png"}});
  EXPECT_EQ((*row("r2"))["file_path"], "image~r2.png");
  EXPECT_EQ((*row("r2"))["binary_ready"], true);

  // A tombstone still holds its path (its file stays on disk).
  push_one({{"id", "r1"}, {"is_deleted", true}});
  // The deleted r1 still holds "moved.png", so r4 gets a variant.
  push_one({{"id", "r4"}, {"filename", "moved.png"}});
  EXPECT_EQ((*row("r4"))["file_path"], "moved~r4.png");
  // Within one push the second item sees the first one's path.
  auto results = push({{{"id", "p1"}, {"filename", "same"}}, {{"id", "p2"}, {"filename", "same"}}});
  EXPECT_EQ((*row("p1"))["file_path"], "same");
  EXPECT_EQ((*row("p2"))["file_path"], "same~p2");
}

// Paths that the disk cannot hold side by side (a file where another resource needs a
// folder, or a name the start-up sweep would delete) are made distinct at push too.
TEST_F(PushResource, PathsThatClashOnDiskAreMadeDistinct) {
  struct Case {
    std::vector<std::string> pushed;  // file paths, pushed by ids c<case>_0, c<case>_1, ...
    std::string last_stored;          // path stored for the last one
  };
  // In k1, "k1/a" is already a folder of c1_0, so the file gets "a~c1_1". k4 shows that a
  // ".uploading" name alone forces a variant. In k6, c6_2's "a" first clashes with c6_0's file and
  // becomes "a~c6_2". That folder already holds c6_1's "z", so the second rename adds "-2".
  const std::vector<Case> cases = {
      {{"k0/a", "k0/a/inner.txt"}, "k0/a~c0_1/inner.txt"},
      {{"k1/a/inner.txt", "k1/a"}, "k1/a~c1_1"},
      {{"k2/A", "k2/a/b/c.txt"}, "k2/a~c2_1/b/c.txt"},
      {{"k3/a/b/c.txt", "k3/A/B"}, "k3/A/B~c3_1"},
      {{"k4/keep.uploading"}, "k4/keep.uploading~c4_0"},
      {{"k5/x", "k5/x/y.uploading"}, "k5/x~c5_1/y.uploading~c5_1-2"},
      {{"k6/a", "k6/a~c6_2/z", "k6/a/z"}, "k6/a~c6_2/z~c6_2-2"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    std::string id;
    for (std::size_t k = 0; k < cases[i].pushed.size(); ++k) {
      // The id is rebuilt for each item, so after the loop it names the last one pushed in the
      // case.
      id = "c" + std::to_string(i) + "_" + std::to_string(k);
      push_one({{"id", id}, {"filename", "f"}, {"file_path", cases[i].pushed[k]}});
    }
    EXPECT_EQ((*row(id))["file_path"], cases[i].last_stored);
  }
}

// ---------------------------------------------------------------- through the push route

TEST(PushResourceOverHttp, ResourcesAreAppliedInThePushTransaction) {
  testsupport::AppServer server;
  app::sync::_reset_push_lock_for_tests();  // the lock outlives earlier servers of this process
  auto client = server.client();
  // The push route needs a lock token, sent in the X-Push-Lock-Token header.
  auto lock = client->Post("/api/sync/lock/acquire", "{}", "application/json");
  ASSERT_TRUE(lock);
  ASSERT_EQ(lock->status, 200) << lock->body;
  httplib::Headers headers = {{"X-Push-Lock-Token", json::parse(lock->body)["token"].get<std::string>()}};

  // The "C:" segment of local_path is dropped, giving "notes/res/a.png". t1 is a deletion of a row
  // that does not exist.
  json body = {
      {"resources",
       {{{"id", "r1"}, {"filename", "a.png"}, {"local_path", "C:\\notes\\res\\a.png"}, {"file_size", 3}},
        {{"id", "t1"}, {"is_deleted", true}}}}};
  auto res = client->Post("/api/sync/push", headers, body.dump(), "application/json");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  auto answer = json::parse(res->body);
  EXPECT_EQ(answer["results"]["r1"]["status"], "ok");
  EXPECT_EQ(answer["results"]["t1"]["status"], "ok");
  {
    UnitOfWork uow;
    auto r1 = app::storage::get(uow, app::storage::Resource, "r1");
    ASSERT_TRUE(r1);
    EXPECT_EQ((*r1)["file_path"], "notes/res/a.png");
    EXPECT_EQ((*r1)["binary_ready"], false);
    EXPECT_EQ((*app::storage::get(uow, app::storage::Resource, "t1"))["file_path"], "");
  }

  // A resource that fails the push rolls back the whole push, earlier items included.
  body = {{"resources", {{{"id", "r2"}, {"filename", "b.png"}}, {{"id", "r3"}, {"version", "x"}}}}};
  res = client->Post("/api/sync/push", headers, body.dump(), "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  UnitOfWork uow;
  EXPECT_FALSE(app::storage::get(uow, app::storage::Resource, "r2"));
}

}  // namespace
