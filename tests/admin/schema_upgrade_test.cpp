// Bringing older database files to the current layout, and sweeping unfinished uploads.
#include "admin/schema_upgrade.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#include "clock.h"
#include "config.h"
#include "logging/facility.h"
#include "storage/database.h"
#include "storage/models.h"
#include "support/temp_database.h"
#include "support/temp_dir.h"
#include "sync/file_transfer.h"

namespace {

namespace fs = std::filesystem;
using app::admin::_existing_columns;
using app::admin::_legacy_datetime_str_to_epoch_ms;
using app::admin::_looks_like_datetime_str;
using app::admin::_resolve_legacy_epoch_ms;
using app::storage::Database;
using app::storage::UnitOfWork;
using nlohmann::json;

// 2024-03-05 08:09:10 in Asia/Shanghai (UTC+8, no summer time), the zone these tests run in.
constexpr std::int64_t kMarch5 = 1709597350000;
// The fixed "now" of the tests: the fallback time of every migration run.
constexpr std::int64_t kNow = 1718000000000;

// Keeps every record the application logger hands it, in arrival order, so tests can compare whole
// sequences of log lines against an expected vector.
class CaptureHandler : public app::logging::Handler {
 public:
  // Returns a copy taken under the lock, so callers iterate a snapshot rather than the live
  // vector.
  std::vector<app::logging::LogRecord> records() {
    std::lock_guard lock(lock_);
    return records_;
  }
  // rfind(prefix, 0) == 0 only matches at position 0, so this is a starts-with test; the level
  // must also match exactly, so asking for INFO never returns WARNING lines.
  std::vector<std::string> messages_starting(const std::string& prefix, app::logging::Level level) {
    std::vector<std::string> out;
    for (const auto& r : records()) {
      if (r.level == level && r.message.rfind(prefix, 0) == 0) out.push_back(r.message);
    }
    return out;
  }

 protected:
  void emit(const app::logging::LogRecord& record) override { records_.push_back(record); }

 private:
  std::vector<app::logging::LogRecord> records_;
};

// Each test gets a temporary "legacy.db" database, an Application built on the fixture's temporary
// directory, a fixed clock and a log capture attached to that application's logger.
class SchemaTest : public ::testing::Test, protected testsupport::TempDatabase {
 protected:
  SchemaTest() : TempDatabase("qs-admin-schema", "legacy.db") {}
  // Runs once before the suite; TZ is set to Asia/Shanghai and tzset applied, so local-time
  // conversion uses UTC+8, which kMarch5 and every -86400000 expectation depend on.
  static void SetUpTestSuite() {
    setenv("TZ", "Asia/Shanghai", 1);
    tzset();
  }

  void SetUp() override {
    // Every migration run in a test sees kNow, so rows with no usable timestamp end up holding
    // exactly kNow, which the expected maps spell out.
    app::clock::set_now_for_tests([] { return app::clock::SystemTime(std::chrono::milliseconds(kNow)); });
    // Attached per test and detached in TearDown, so the logger never holds the handler of a
    // finished fixture.
    application.logger().add_handler(capture);
  }
  void TearDown() override {
    application.logger().remove_handler(capture);
    // Clears the clock override set in SetUp; two tests change it mid-test and this undoes that
    // too.
    app::clock::set_now_for_tests({});
  }

  // Runs setup statements in their own connection, committed at once.
  void exec(const std::string& sql) {
    UnitOfWork setup(database);
    // The text may hold several statements separated by semicolons, as craft_legacy_database
    // passes.
    setup.exec_raw(sql);
  }
  std::vector<json> rows(const std::string& sql) {
    UnitOfWork reader(database);
    // Each row comes back as a json object keyed by column name or alias, e.g. r["tc"] for
    // "typeof(created_at) AS tc".
    return reader.query(sql);
  }
  std::set<std::string> columns(const std::string& table) {
    UnitOfWork reader(database);
    // Uses the same helper the upgrade uses to inspect a table, so checks see the layout as the
    // upgrade sees it.
    return _existing_columns(reader, table);
  }
  std::vector<std::string> schema_lines() {
    // Only INFO lines; failed drops log WARNING and are counted separately by the tests that
    // expect them.
    return capture->messages_starting("[Schema] ", app::logging::Level::INFO);
  }

  // Every table of an older layout: text timestamps, legacy *_ms columns, no binary_ready,
  // and the obsolete change-log index.
  void craft_legacy_database() {
    // Builds a legacy layout with edge cases. f1's positive legacy milliseconds should win over
    // its text. f2's legacy 0 and -5 do not count, so its "Z" and ".250" text decides. f3 has an
    // impossible month and NULLs. f4 has junk text and an all-digit string. notes has only
    // created_at_ms. tags has no legacy column but one text value. resources is empty but has
    // updated_at_ms. change_logs carries the index that should be dropped.
    exec(R"(
      CREATE TABLE folders (id VARCHAR(20) PRIMARY KEY NOT NULL, title VARCHAR(255), version INTEGER,
                            is_deleted BOOLEAN, created_at DATETIME, updated_at DATETIME,
                            created_at_ms BIGINT, updated_at_ms BIGINT);
      INSERT INTO folders VALUES ('f1', 'ms wins', 1, 0, '2020-01-01 00:00:00', '2020-01-01 00:00:00', 111, 222);
      INSERT INTO folders VALUES ('f2', 'text', 2, 0, '2024-03-05T08:09:10Z', '2024-03-05 08:09:10.250', 0, -5);
      INSERT INTO folders VALUES ('f3', 'bad', 3, 0, '2024-13-05 08:09:10', NULL, NULL, NULL);
      INSERT INTO folders VALUES ('f4', 'junk', 4, 0, 'yesterday', '1709597350000', NULL, NULL);

      CREATE TABLE notes (id VARCHAR(20) PRIMARY KEY NOT NULL, title VARCHAR(255), version INTEGER,
                          is_deleted BOOLEAN, created_at BIGINT, updated_at BIGINT, created_at_ms BIGINT);
      INSERT INTO notes VALUES ('n1', 'a', 1, 0, 1000, 2000, 333);
      INSERT INTO notes VALUES ('n2', 'b', 2, 0, 1500, 2500, 0);

      CREATE TABLE tags (id VARCHAR(20) PRIMARY KEY NOT NULL, name VARCHAR(64), version INTEGER,
                         is_deleted BOOLEAN, created_at BIGINT, updated_at BIGINT);
      INSERT INTO tags VALUES ('t1', 'keep', 1, 0, 1000, 2000);
      INSERT INTO tags VALUES ('t2', 'one text', 2, 0, 3000, '2024-03-05 08:09:10');

      CREATE TABLE resources (id VARCHAR(20) PRIMARY KEY NOT NULL, filename VARCHAR(255), version INTEGER,
                              is_deleted BOOLEAN, created_at BIGINT, updated_at BIGINT, updated_at_ms BIGINT);

      CREATE TABLE note_tags (note_id VARCHAR(20) NOT NULL, tag_id VARCHAR(20) NOT NULL, version INTEGER,
                              is_deleted BOOLEAN, PRIMARY KEY (note_id, tag_id));
      CREATE TABLE change_logs (version INTEGER PRIMARY KEY, item_id VARCHAR(20), item_type VARCHAR(20),
                                action VARCHAR(20), created_at VARCHAR(19));
      CREATE INDEX idx_changelog_version ON change_logs (version);
    )");
  }

  // Built from the fixture's temporary directory, with "instance" and "templates" beneath it.
  app::web::Application application{dir.path(), dir / "instance", dir / "templates"};
  std::shared_ptr<CaptureHandler> capture = std::make_shared<CaptureHandler>();
};

// The shape check and the parse are separate: "2024-13-05 08:09:10" looks like a date-time yet
// parses to nothing. Surrounding whitespace is trimmed, and anything after the seconds (".250",
// "Z", "+05:00") is ignored, so all of these read as local time truncated to the second.
TEST_F(SchemaTest, DateTimeTextIsReadAsLocalTimeToTheWholeSecond) {
  struct Case {
    json value;
    bool looks;
    std::optional<std::int64_t> ms;
  };
  // Worked case: "1969-12-31 08:00:00" at UTC+8 is 1969-12-31 00:00 UTC, one day or 86,400,000 ms
  // before the epoch, hence -86400000.
  const std::vector<Case> cases = {
      {"2024-03-05 08:09:10", true, kMarch5},
      {"2024-03-05T08:09:10Z", true, kMarch5},  // "Z" does not make it UTC
      {"2024-03-05 08:09:10.250", true, kMarch5},
      {"  2024-03-05 08:09:10\n", true, kMarch5},
      {"2024-03-05 08:09:10+05:00", true, kMarch5},
      {"1969-12-31 08:00:00", true, -86400000},
      {"2024-13-05 08:09:10", true, std::nullopt},  // month 13
      {"2024-02-30 08:09:10", true, std::nullopt},  // no such day
      {"2024-03-05 24:00:00", true, std::nullopt},
      {"2024-03-5  8:09:10x", true, std::nullopt},  // every field has its full width
      {"2024-03-05x08:09:10", false, std::nullopt},
      {"2024-03-05 08:09", false, std::nullopt},
      {"2024-03-05 08:09:é", false, std::nullopt},  // 18 characters (19 bytes)
      {"1709597350000", false, std::nullopt},
      {json(1709597350000), false, std::nullopt},
      {"", false, std::nullopt},
      {0, false, std::nullopt},
      {nullptr, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    // Both functions are checked on every case, since a value can pass the shape test and still
    // fail the parse.
    EXPECT_EQ(_looks_like_datetime_str(c.value), c.looks);
    EXPECT_EQ(_legacy_datetime_str_to_epoch_ms(c.value), c.ms);
  }
}

// The fallback is 42 so it cannot be mistaken for any value resolved from the inputs.
TEST_F(SchemaTest, ResolvingPrefersLegacyMillisecondsThenTextThenFallback) {
  const std::int64_t fallback = 42;
  struct Case {
    json ms;
    json value;
    std::int64_t expected;
  };
  // Cases: a positive legacy value wins, even as the string "555". A legacy 0, -1 or true does not
  // count, so the value decides. 1000.9 truncates to 1000. An all-digit string is read as an
  // integer only when it does not look like a date-time. A parse giving exactly 0, or a value of
  // 0, falls back, while a negative pre-1970 time is kept.
  const std::vector<Case> cases = {
      {555, "2024-03-05 08:09:10", 555},
      {"555", 1000, 555},
      {0, "2024-03-05 08:09:10", kMarch5},
      {-1, 1000, 1000},
      {nullptr, 1000.9, 1000},
      {nullptr, "1709597350000", kMarch5},         // digits too short for date-time text
      {nullptr, "2024-13-01 00:00:00", fallback},  // looks like a date-time, so no integer reading
      {nullptr, "1970-01-01 08:00:00", fallback},  // the epoch itself reads as "no value"
      {nullptr, "1969-12-31 08:00:00", -86400000},
      {nullptr, "abc", fallback},
      {nullptr, nullptr, fallback},
      {nullptr, 0, fallback},
      {true, 1000, 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ms.dump() + " / " + c.value.dump());
    EXPECT_EQ(_resolve_legacy_epoch_ms(c.ms, c.value, fallback), c.expected);
  }
}

// Runs the full upgrade over the crafted database, then reads every table back.
TEST_F(SchemaTest, UpgradesALegacyDatabaseInOneCommit) {
  craft_legacy_database();
  {
    UnitOfWork uow(database);
    app::admin::upgrade_schema(application, uow);
    // After the upgrade returns, no transaction is left open on the unit of work.
    EXPECT_FALSE(uow.in_transaction());
  }

  // Timestamps: integers everywhere, legacy milliseconds first, then text, then the fallback.
  auto ts = [&](const std::string& table) {
    std::map<std::string, std::pair<json, json>> out;
    for (const auto& r :
         rows("SELECT id, created_at, updated_at, typeof(created_at) AS tc, typeof(updated_at) AS tu"
              " FROM " +
              table)) {
      EXPECT_EQ(r["tc"], "integer") << table << " " << r["id"];
      EXPECT_EQ(r["tu"], "integer") << table << " " << r["id"];
      out[r["id"].get<std::string>()] = {r["created_at"], r["updated_at"]};
    }
    return out;
  };
  using P = std::pair<json, json>;
  // f1 keeps its legacy 111/222. f2 reads both from text, since legacy 0 and -5 do not count. f3's
  // bad month and NULLs fall back to kNow. f4's "yesterday" falls back, while its digit string
  // reads as kMarch5.
  std::map<std::string, P> expected_folders = {
      {"f1", P{111, 222}}, {"f2", P{kMarch5, kMarch5}}, {"f3", P{kNow, kNow}}, {"f4", P{kNow, kMarch5}}};
  EXPECT_EQ(ts("folders"), expected_folders);
  // n1's created_at comes from legacy 333. n2's legacy 0 is ignored, so 1500 stays. updated_at has
  // no legacy column in notes and keeps its value.
  std::map<std::string, P> expected_notes = {{"n1", P{333, 2000}}, {"n2", P{1500, 2500}}};
  EXPECT_EQ(ts("notes"), expected_notes);
  // One text value rewrites the whole table; values already in milliseconds stay.
  std::map<std::string, P> expected_tags = {{"t1", P{1000, 2000}}, {"t2", P{3000, kMarch5}}};
  EXPECT_EQ(ts("tags"), expected_tags);

  // Legacy columns gone; binary_ready added.
  for (const char* table : {"folders", "notes", "resources"}) {
    auto cols = columns(table);
    EXPECT_FALSE(cols.count("created_at_ms") || cols.count("updated_at_ms")) << table;
  }
  // The added binary_ready column is present on resources.
  EXPECT_TRUE(columns("resources").count("binary_ready"));

  // Indexes: the five version indexes exist, the obsolete one is gone.
  std::set<std::string> indexes;
  for (const auto& r : rows("SELECT name FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_%'"))
    indexes.insert(r["name"].get<std::string>());
  // idx_changelog_version is absent from this exact set, which shows the upgrade dropped it.
  EXPECT_EQ(indexes, (std::set<std::string>{"idx_folders_version", "idx_notes_version", "idx_tags_version",
                                            "idx_note_tags_version", "idx_resources_version"}));

  // The lines, in order; the empty resources table still reports its 0 rows; notes had
  // no updated_at_ms, so no drop of it is tried.
  EXPECT_EQ(schema_lines(), (std::vector<std::string>{
                                "[Schema] folders 时间戳已迁移为 epoch 毫秒（4 行）",
                                "[Schema] folders 删除列 created_at_ms",
                                "[Schema] folders 删除列 updated_at_ms",
                                "[Schema] notes 时间戳已迁移为 epoch 毫秒（2 行）",
                                "[Schema] notes 删除列 created_at_ms",
                                "[Schema] tags 时间戳已迁移为 epoch 毫秒（2 行）",
                                "[Schema] resources 时间戳已迁移为 epoch 毫秒（0 行）",
                                "[Schema] resources 删除列 updated_at_ms",
                                "[Schema] resources 增加列 binary_ready，存量行标记为已就绪",
                            }));
}

// Existing rows are r1 and a soft-deleted r2. The other tables have no created_at or updated_at,
// which exercises the skip path.
TEST_F(SchemaTest, ExistingResourcesCountAsHavingTheirFile) {
  exec(R"(
    CREATE TABLE resources (id VARCHAR(20) PRIMARY KEY NOT NULL, version INTEGER, is_deleted BOOLEAN,
                            created_at BIGINT, updated_at BIGINT);
    INSERT INTO resources VALUES ('r1', 1, 0, 10, 20), ('r2', 2, 1, 30, 40);
    CREATE TABLE folders (id VARCHAR(20) PRIMARY KEY, version INTEGER);
    CREATE TABLE notes (id VARCHAR(20) PRIMARY KEY, version INTEGER);
    CREATE TABLE tags (id VARCHAR(20) PRIMARY KEY, version INTEGER);
    CREATE TABLE note_tags (note_id VARCHAR(20), tag_id VARCHAR(20), version INTEGER);
  )");
  {
    UnitOfWork uow(database);
    app::admin::upgrade_schema(application, uow);
  }
  // Every pre-existing row is marked 1, the deleted r2 included.
  for (const auto& r : rows("SELECT binary_ready FROM resources")) EXPECT_EQ(r["binary_ready"], 1);
  // A resource inserted later starts without its file.
  exec("INSERT INTO resources (id, version, is_deleted, created_at, updated_at) VALUES ('r3', 3, 0, 1, 1)");
  // The new column's default is 0; only rows present at upgrade time were set to 1.
  EXPECT_EQ(rows("SELECT binary_ready FROM resources WHERE id = 'r3'")[0]["binary_ready"], 0);
  // Tables without timestamp columns are skipped, not rewritten.
  EXPECT_EQ(schema_lines(),
            (std::vector<std::string>{"[Schema] resources 增加列 binary_ready，存量行标记为已就绪"}));
}

// Proves the upgrade is idempotent on an upgraded database and silent on a fresh current-layout
// one.
TEST_F(SchemaTest, ASecondRunAndTheCurrentLayoutChangeNothing) {
  craft_legacy_database();
  {
    UnitOfWork uow(database);
    app::admin::upgrade_schema(application, uow);
  }
  auto dump = [&] {
    json all = json::array();
    for (const char* t : {"folders", "notes", "tags", "resources"})
      all.push_back(rows(std::string("SELECT * FROM ") + t));
    return all;
  };
  const json before = dump();
  const auto lines_before = schema_lines().size();
  // Moves "now" before the second run, so any fallback written again would show up as a changed
  // value in the dump.
  app::clock::set_now_for_tests([] { return app::clock::SystemTime(std::chrono::milliseconds(kNow + 99)); });
  {
    UnitOfWork uow(database);
    app::admin::upgrade_schema(application, uow);
  }
  EXPECT_EQ(dump(), before);
  EXPECT_EQ(schema_lines().size(), lines_before);

  // A fresh database of the current layout.
  Database fresh;
  // A separate file, so the fresh layout does not touch the legacy test database.
  fresh.bind("sqlite:///" + (dir / "fresh.db").string());
  UnitOfWork uow(fresh);
  // create_all builds the current layout; the upgrade that follows must find nothing to log.
  app::storage::create_all(uow);
  app::admin::upgrade_schema(application, uow);
  // The INFO count is unchanged, so the current layout produced no schema line.
  EXPECT_EQ(schema_lines().size(), lines_before);
}

TEST_F(SchemaTest, AColumnThatCannotBeDroppedStaysAndTheRestStillCommits) {
  craft_legacy_database();
  // SQLite refuses to drop an indexed column.
  exec("CREATE INDEX folders_legacy ON folders (created_at_ms)");
  {
    UnitOfWork uow(database);
    app::admin::upgrade_schema(application, uow);
  }
  auto warnings = capture->messages_starting("[Schema] ", app::logging::Level::WARNING);
  ASSERT_EQ(warnings.size(), 1u);
  // Only the prefix is compared, since the error text that follows comes from SQLite.
  EXPECT_EQ(warnings[0].rfind("[Schema] folders 删除列 created_at_ms 失败: ", 0), 0u) << warnings[0];
  auto cols = columns("folders");
  EXPECT_TRUE(cols.count("created_at_ms"));
  EXPECT_FALSE(cols.count("updated_at_ms"));
  // f2 was still migrated and committed despite the failed drop.
  EXPECT_EQ(rows("SELECT created_at FROM folders WHERE id = 'f2'")[0]["created_at"], kMarch5);
  // The later binary_ready step still ran after the failed drop.
  EXPECT_TRUE(columns("resources").count("binary_ready"));
}

// A legacy column that stays never steers a later start: a time written since (as a push
// writes it) and a time before 1970 from the first migration survive every restart.
TEST_F(SchemaTest, ALegacyColumnThatStaysNeverPutsBackAnOldTime) {
  craft_legacy_database();
  // f5 adds a pre-1970 text time. resources is rebuilt with a NOT NULL DEFAULT 0 legacy column
  // holding 4444. The four indexes block dropping all four legacy columns, so they survive every
  // start.
  exec(R"(
    INSERT INTO folders VALUES ('f5', 'before 1970', 5, 0, '1969-12-31 08:00:00', '1969-12-31 08:00:00',
                                NULL, NULL);
    DROP TABLE resources;
    CREATE TABLE resources (id VARCHAR(20) PRIMARY KEY NOT NULL, filename VARCHAR(255), version INTEGER,
                            is_deleted BOOLEAN, created_at BIGINT, updated_at BIGINT,
                            updated_at_ms BIGINT NOT NULL DEFAULT 0);
    INSERT INTO resources VALUES ('r1', 'a', 1, 0, 1000, 2000, 4444);
    CREATE INDEX folders_created ON folders (created_at_ms);
    CREATE INDEX folders_updated ON folders (updated_at_ms);
    CREATE INDEX notes_created ON notes (created_at_ms);
    CREATE INDEX resources_updated ON resources (updated_at_ms);
  )");
  // Each call stands for one application start running the upgrade on a new unit of work.
  auto start = [&] {
    UnitOfWork uow(database);
    app::admin::upgrade_schema(application, uow);
  };
  start();

  struct Case {
    const char* table;
    const char* id;
    const char* column;
    std::optional<std::int64_t> written;  // nothing: left as the first start made it
    std::int64_t expected;
  };
  // Written values stand for later writes. They must survive restarts even though the legacy
  // column beside them still holds an older time.
  const std::vector<Case> cases = {
      {"folders", "f1", "created_at", kNow + 1, kNow + 1},       // legacy created_at_ms 111
      {"folders", "f1", "updated_at", kNow + 2, kNow + 2},       // legacy updated_at_ms 222
      {"notes", "n1", "created_at", kNow + 3, kNow + 3},         // legacy created_at_ms 333
      {"resources", "r1", "updated_at", kNow + 4, kNow + 4},     // legacy updated_at_ms 4444, NOT NULL
      {"folders", "f5", "updated_at", std::nullopt, -86400000},  // not the fallback of a later start
  };
  for (const auto& c : cases) {
    // Only cases with a written value are updated; f5 keeps what the first start produced.
    if (c.written)
      exec(std::string("UPDATE ") + c.table + " SET " + c.column + " = " + std::to_string(*c.written) +
           " WHERE id = '" + c.id + "'");
  }
  for (int restart = 1; restart <= 2; ++restart) {
    // Restart 1 sees kNow + 1000 and restart 2 sees kNow + 2000, so a fallback re-applied to f5
    // would be visible.
    app::clock::set_now_for_tests(
        [restart] { return app::clock::SystemTime(std::chrono::milliseconds(kNow + 1000 * restart)); });
    start();
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.table) + " " + c.id + " " + c.column + ", restart " +
                   std::to_string(restart));
      const auto got =
          rows(std::string("SELECT ") + c.column + " AS v FROM " + c.table + " WHERE id = '" + c.id + "'");
      ASSERT_EQ(got.size(), 1u);
      // Checked after each restart, not only the last, so a change that one start makes and the
      // next undoes is still caught.
      EXPECT_EQ(got[0]["v"], c.expected);
    }
  }
  // The columns are still there, and each start says so again.
  EXPECT_TRUE(columns("folders").count("created_at_ms") && columns("folders").count("updated_at_ms"));
  EXPECT_TRUE(columns("resources").count("updated_at_ms"));
  // Four blocked columns per start times three starts gives 12 warnings.
  EXPECT_EQ(capture->messages_starting("[Schema] ", app::logging::Level::WARNING).size(), 12u);
}

// Dropping note_tags makes the upgrade throw DatabaseError. The checks below show nothing was
// committed: the legacy column remains, binary_ready is absent and f2 still holds its original
// text.
TEST_F(SchemaTest, AnyOtherFailureReachesTheCallerAndCommitsNothing) {
  craft_legacy_database();
  exec("DROP TABLE note_tags");  // its version index cannot be created
  {
    UnitOfWork uow(database);
    EXPECT_THROW(app::admin::upgrade_schema(application, uow), app::storage::DatabaseError);
  }
  EXPECT_TRUE(columns("folders").count("created_at_ms"));
  EXPECT_FALSE(columns("resources").count("binary_ready"));
  EXPECT_EQ(rows("SELECT created_at FROM folders WHERE id = 'f2'")[0]["created_at"], "2024-03-05T08:09:10Z");
}

// ---- Upload sweep ----

class SweepTest : public SchemaTest {
 protected:
  // Matches "[Cleanup] " lines at any level, unlike schema_lines, which keeps only INFO.
  std::vector<std::string> cleanup_lines() {
    std::vector<std::string> out;
    for (const auto& r : capture->records())
      if (r.message.rfind("[Cleanup] ", 0) == 0) out.push_back(r.message);
    return out;
  }
};

// Only regular files whose name ends in lowercase ".uploading" are removed, at any depth. That
// includes "sub/.uploading", whose whole name is the suffix. "c.UPLOADING" is kept by case,
// "d.uploading.part" because the suffix is not at the end, and "g.uploading" because it is a
// folder. Three files are removed, matching the logged count.
TEST_F(SweepTest, DeletesUnfinishedUploadsAtAnyDepthOnly) {
  const fs::path uploads = dir / "uploads";
  const fs::path outside = dir / "outside";
  for (const char* name : {"a.uploading", "sub/deeper/b.uploading", "c.UPLOADING", "d.uploading.part",
                           "e.bin", "sub/.uploading"})
    testsupport::write_file(uploads / name, "x");
  testsupport::write_file(outside / "f.uploading", "x");
  // The link sits inside uploads but points outside; f.uploading surviving shows the walk does not
  // enter it.
  fs::create_directory_symlink(outside, uploads / "link");  // a link to a folder is not followed
  fs::create_directories(uploads / "g.uploading");          // a folder is no upload file

  // The application's own config entry selects the folder to sweep.
  application.config["UPLOAD_FOLDER"] = uploads.string();
  app::sync::cleanup_stale_uploads(application);

  EXPECT_FALSE(fs::exists(uploads / "a.uploading"));
  EXPECT_FALSE(fs::exists(uploads / "sub/deeper/b.uploading"));
  EXPECT_FALSE(fs::exists(uploads / "sub/.uploading"));
  for (const char* kept : {"c.UPLOADING", "d.uploading.part", "e.bin", "g.uploading"})
    EXPECT_TRUE(fs::exists(uploads / kept)) << kept;
  EXPECT_TRUE(fs::exists(outside / "f.uploading"));
  EXPECT_EQ(cleanup_lines(), (std::vector<std::string>{"[Cleanup] 已清理 3 个残留的 .uploading 临时文件"}));
}

TEST_F(SweepTest, FallsBackToTheConfiguredFolderAndIsQuietWithNothingToDo) {
  // The global setting is saved here and restored at the end, since this test overwrites it.
  const std::string saved = app::Config.UPLOAD_FOLDER;
  app::Config.UPLOAD_FOLDER = (dir / "configured").string();
  testsupport::write_file(dir / "configured" / "x.uploading", "x");

  // A missing entry and an empty string both fall back to app::Config.UPLOAD_FOLDER. The first run
  // deletes x.uploading and logs one line; the second finds nothing and logs nothing.
  for (json setting : {json(nullptr), json("")}) {
    if (setting.is_null())
      application.config.erase("UPLOAD_FOLDER");
    else
      application.config["UPLOAD_FOLDER"] = setting;
    app::sync::cleanup_stale_uploads(application);
  }
  EXPECT_FALSE(fs::exists(dir / "configured" / "x.uploading"));
  EXPECT_EQ(cleanup_lines().size(), 1u);  // the second run found nothing: no line

  application.config["UPLOAD_FOLDER"] = (dir / "missing").string();
  // A folder that does not exist is neither an error nor a log line.
  EXPECT_NO_THROW(app::sync::cleanup_stale_uploads(application));
  EXPECT_EQ(cleanup_lines().size(), 1u);
  // Restores the global setting for later tests.
  app::Config.UPLOAD_FOLDER = saved;
}

}  // namespace
