// The start-up consistency check, its verdict, and the dated backup taken after a pass.
#include "admin/startup_checks.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <set>

#include "clock.h"
#include "config.h"
#include "logging/check_log.h"
#include "logging/facility.h"
#include "storage/database.h"
#include "storage/lifecycle.h"
#include "storage/models.h"
#include "support/app_server.h"
#include "support/full_disk_vfs.h"
#include "support/power_loss_files.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using app::logging::Level;
using app::storage::Connection;
using app::storage::UnitOfWork;
using nlohmann::json;

// One captured log record, reduced to its level and message; the defaulted equality lets whole
// vectors of captured lines be compared in a single EXPECT_EQ.
struct Line {
  Level level;
  std::string message;
  bool operator==(const Line&) const = default;
};
// Prints the level name and then the message, so gtest shows a readable line when two captured
// lines differ.
std::ostream& operator<<(std::ostream& os, const Line& l) {
  return os << app::logging::level_name(l.level) << " " << l.message;
}

// Log handler that keeps every record it receives, in arrival order, so a test can compare exactly
// what was logged.
class CaptureHandler : public app::logging::Handler {
 public:
  // Returns a copy taken under the lock, so the caller's vector does not change if more lines
  // arrive afterwards.
  std::vector<Line> lines() {
    std::lock_guard lock(lock_);
    return lines_;
  }
  // Called between runs so that each run is checked only against its own lines.
  void clear() {
    std::lock_guard lock(lock_);
    lines_.clear();
  }

 protected:
  // Only the level and the message are kept, so comparisons ignore every other field of the
  // record.
  void emit(const app::logging::LogRecord& record) override {
    lines_.push_back({record.level, record.message});
  }

 private:
  std::vector<Line> lines_;
};

// The fixed lines of the checks, compared exactly: the header comes first, the pass line follows a
// clean check, and the last two open and close the backup phase.
const std::string kHeader = "=== 启动时数据库一致性深度自检流程 ===";
const std::string kPassed = "🎉 数据库物理与逻辑一致性检测全部通过！客户端可以正常请求同步。";
const std::string kBackupStart = "开始检查是否需要启动备份...";
const std::string kBackupEnd = "启动备份检查结束。";

// A local wall-clock time, whatever zone the tests run in.
app::clock::SystemTime local_time(int y, int mon, int d, int h) {
  // Value-initialising the struct zeroes the minutes and seconds.
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  // A value of -1 lets mktime decide whether daylight saving applies, so the result is hour h
  // local time in any zone and season.
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

class StartupChecksTest : public ::testing::Test {
 protected:
  // INSTANCE_DIR has to point into the temp folder before open_database, because sqlite_db_path
  // and the backup folder are both derived from it; the old value is kept so that TearDown can
  // restore it.
  void SetUp() override {
    saved_instance_ = app::INSTANCE_DIR;
    app::INSTANCE_DIR = dir / "instance";
    fs::create_directories(app::INSTANCE_DIR);
    // The checks alone: without the module's per-connection settings and their log lines.
    app::storage::db.set_connect_hook({});
    open_database(app::storage::sqlite_db_path());
    // Noon of 15 June 2024: today is 20240615, the 7-day cutoff 20240608.
    app::clock::set_now_for_tests([] { return local_time(2024, 6, 15, 12); });
    application.logger().add_handler(app_log);
    app::logging::check_logger().add_handler(check_log);
  }
  // Undoes each step of SetUp, and also clears any backup file system a test installed, so no
  // test's handlers, clock or binding reach the next one.
  void TearDown() override {
    application.logger().remove_handler(app_log);
    app::logging::check_logger().remove_handler(check_log);
    app::clock::set_now_for_tests({});
    app::admin::set_backup_file_system(nullptr);
    app::storage::db.dispose();
    app::INSTANCE_DIR = saved_instance_;
  }

  // Binds the module's database to a file with the current tables, in WAL mode.
  void open_database(const fs::path& path) {
    app::storage::db.bind("sqlite:///" + path.string());
    UnitOfWork uow;
    // WAL mode gives the file -wal and -shm companions, which the missing-file test deletes along
    // with it.
    uow.exec_raw("PRAGMA journal_mode=WAL");
    app::storage::create_all(uow);
  }
  void exec(const std::string& sql) {
    UnitOfWork uow;
    uow.exec_raw(sql);
  }
  // The checks run on a fresh unit of work, and whether they pass, fail or crash, they must leave
  // it with no open transaction.
  void run() {
    UnitOfWork uow;
    app::admin::run_startup_checks_and_backups(application, uow);
    EXPECT_FALSE(uow.in_transaction());
  }
  void expect_verdict(bool consistent, const std::string& error) {
    // A missing key reads as JSON null, which equals neither a bool nor a string, so a run that
    // records no verdict fails both expectations.
    EXPECT_EQ(application.config.value("DB_CONSISTENT", json()), json(consistent));
    EXPECT_EQ(application.config.value("DB_CONSISTENCY_ERROR", json()), json(error));
  }
  // Every line reaches both the application log and the check log.
  std::vector<Line> lines() {
    auto lines = app_log->lines();
    // The check log must match the application log line for line, and not only in its final line.
    EXPECT_EQ(lines, check_log->lines());
    return lines;
  }
  bool logged(const std::string& message) {
    // Only the application log is searched, and a message matches only if it is exactly equal;
    // substrings do not count.
    for (const auto& l : app_log->lines())
      if (l.message == message) return true;
    return false;
  }
  fs::path backups() const { return app::INSTANCE_DIR / "backups"; }

  // Declaration order matters here: dir is built before application, which takes its paths from
  // it, and it is destroyed after application.
  testsupport::TempDir dir{"qs-admin-checks"};
  app::web::Application application{dir.path(), dir / "instance", dir / "templates"};
  // Shared pointers let the same handler be registered with a logger and still be read by the
  // test.
  std::shared_ptr<CaptureHandler> app_log = std::make_shared<CaptureHandler>();
  std::shared_ptr<CaptureHandler> check_log = std::make_shared<CaptureHandler>();

 private:
  fs::path saved_instance_;
};

TEST_F(StartupChecksTest, RecordsTheVerdictOfTheLogicalAndVersionChecks) {
  const std::string note_tag = "INSERT INTO note_tags (note_id, tag_id, version, is_deleted) VALUES ";
  // Three change-log entries, so the change-log watermark the entity versions are compared against
  // is 3.
  const std::string change_logs =
      "INSERT INTO change_logs (version, item_id, item_type, action) VALUES (1, 'x', 'note', 'create'), "
      "(2, 'x', 'note', 'update'), (3, 'x', 'note', 'update');";
  // A note whose version is stored as given (a REAL stays a REAL in the INTEGER column).
  auto note = [](const std::string& version, const std::string& id = "n1") {
    // The version is spliced into the SQL as raw text, so "3.7", "1e30" and "'v2'" are stored as a
    // REAL, a REAL and TEXT respectively.
    return "INSERT INTO notes (id, title, version, is_deleted, created_at, updated_at) VALUES ('" + id +
           "', 't', " + version + ", 0, 1, 1);";
  };
  struct Case {
    const char* name;
    std::string sql;
    std::string error;  // empty: a pass
    std::string line;   // the error line
  };
  // Worked cases: in the links case, x1 and x2 name no note (2) and y1 names no tag (1), while
  // n1/t1 is valid. The deleted folder at version 5 still counts and outranks the tag at 4, giving
  // 5 against 3. An empty change log counts as 0. The deleted link ('gone','gone') is not counted
  // as broken. Both 2.5 and 3.0 are at or below 3, so they pass.
  const std::vector<Case> cases = {
      {"empty database", "", "", ""},
      {"tombstones count, deleted links do not, equal versions pass",
       change_logs +
           "INSERT INTO notes (id, title, version, is_deleted, created_at, updated_at) VALUES ('n1', 't', 3, "
           "1, 1, 1);"
           "INSERT INTO tags (id, name, version, is_deleted, created_at, updated_at) VALUES ('t1', 't', 2, "
           "0, 1, 1);" +
           note_tag + "('n1', 't1', 3, 0), ('gone', 'gone', 1, 1);",
       "", ""},
      {"links without their note or tag",
       "INSERT INTO notes (id, title, version, is_deleted, created_at, updated_at) VALUES ('n1', 't', 0, 0, "
       "1, 1);"
       "INSERT INTO tags (id, name, version, is_deleted, created_at, updated_at) VALUES ('t1', 't', 0, 0, 1, "
       "1);" +
           note_tag + "('x1', 't1', 0, 0), ('x2', 't1', 0, 0), ('n1', 'y1', 0, 0), ('n1', 't1', 0, 0);",
       "Logical relationship broken: 发现 2 条指向不存在笔记的标签关联，以及 1 条指向不存在标签的关联。",
       "【数据库一致性检测失败】逻辑关系损坏。 发现 2 条指向不存在笔记的标签关联，以及 1 "
       "条指向不存在标签的关联。"},
      {"an entity ahead of the change log",
       change_logs + "INSERT INTO folders (id, title, version, is_deleted, created_at, updated_at) VALUES "
                     "('f1', 't', 5, 1, 1, 1);"
                     "INSERT INTO tags (id, name, version, is_deleted, created_at, updated_at) VALUES ('t1', "
                     "'t', 4, 0, 1, 1);",
       "Version mismatch: Entity version (5) is ahead of ChangeLog (3).",
       "【数据库一致性检测失败】实体最大版本号 (5) 大于 ChangeLog 水位线 (3)，可能存在断流或同步数据孤儿。"},
      {"an entity with an empty change log",
       "INSERT INTO resources (id, filename, file_path, file_size, version, binary_ready, created_at, "
       "updated_at) "
       "VALUES ('r1', 'a', 'a', 0, 1, 0, 1, 1);",
       "Version mismatch: Entity version (1) is ahead of ChangeLog (0).",
       "【数据库一致性检测失败】实体最大版本号 (1) 大于 ChangeLog 水位线 (0)，可能存在断流或同步数据孤儿。"},
      // Versions compare as SQLite orders them, written as SQLite writes them as text.
      {"a fractional version above the change log", change_logs + note("3.7"),
       "Version mismatch: Entity version (3.7) is ahead of ChangeLog (3).",
       "【数据库一致性检测失败】实体最大版本号 (3.7) 大于 ChangeLog 水位线 (3)，可能存在断流或同步数据孤儿。"},
      {"a version beyond 64 bits", change_logs + note("1e30"),
       "Version mismatch: Entity version (1.0e+30) is ahead of ChangeLog (3).",
       "【数据库一致性检测失败】实体最大版本号 (1.0e+30) 大于 ChangeLog 水位线 (3)，可能存在断流或同步数据孤儿。"},
      {"a text version is above every number", change_logs + note("'v2'"),
       "Version mismatch: Entity version (v2) is ahead of ChangeLog (3).",
       "【数据库一致性检测失败】实体最大版本号 (v2) 大于 ChangeLog 水位线 (3)，可能存在断流或同步数据孤儿。"},
      {"fractional versions up to the change log pass", change_logs + note("2.5") + note("3.0", "n2"), "",
       ""},
      {"a check that crashes", "DROP TABLE note_tags;", "Logical check crashed: no such table: note_tags",
       "【数据库自检中断】执行逻辑验证时遇到未捕获异常。详情: no such table: note_tags"},
  };
  // Each case gets its own file, named by its index in the vector, so rows from an earlier case
  // never reach a later one. The backups, logs and config are reset as well, so an earlier verdict
  // cannot satisfy this case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    open_database(dir / (std::string("case-") + std::to_string(&c - cases.data()) + ".db"));
    if (!c.sql.empty()) exec(c.sql);
    fs::remove_all(backups());
    app_log->clear();
    check_log->clear();
    application.config = json::object();

    run();
    expect_verdict(c.error.empty(), c.error);
    auto got = lines();
    // EXPECT_GE records the failure, and the continue keeps the indexing below from reading past
    // the end of the vector.
    EXPECT_GE(got.size(), 2u);
    if (got.size() < 2u) continue;
    EXPECT_EQ(got[0], (Line{Level::INFO, kHeader}));
    // On a pass, only the start of the backup phase is checked here; what that phase does is
    // covered by the backup tests.
    if (c.error.empty()) {
      EXPECT_GE(got.size(), 3u);
      if (got.size() < 3u) continue;
      EXPECT_EQ(got[1], (Line{Level::INFO, kPassed}));
      EXPECT_EQ(got[2], (Line{Level::INFO, kBackupStart}));
    } else {
      // A failed check ends the job: no backup phase at all.
      EXPECT_EQ(got, (std::vector<Line>{{Level::INFO, kHeader}, {Level::ERROR, c.line}}));
      // A failed check never creates the backup folder.
      EXPECT_FALSE(fs::exists(backups()));
    }
  }
}

TEST_F(StartupChecksTest, APhysicalCheckThatFailsOrCannotRunRefusesSync) {
  // An index whose definition no longer matches its entries: integrity_check reports one
  // row per problem, and only the first is recorded.
  {
    // The file is built on a plain connection, without the module's tables. writable_schema lets
    // the index's stored definition be rewritten to column b while its entries still index column
    // a, which integrity_check then reports.
    auto conn = Connection::open(dir / "corrupt.db", 1000);
    conn->exec(
        "CREATE TABLE t (a INTEGER, b INTEGER); CREATE INDEX ti ON t (a);"
        "INSERT INTO t VALUES (1, 10), (2, 20), (3, 30); PRAGMA writable_schema = ON;"
        "UPDATE sqlite_master SET sql = 'CREATE INDEX ti ON t (b)' WHERE name = 'ti';");
    conn->close();
  }
  // Bound without open_database, so no WAL setting and no tables are added to the corrupted file.
  app::storage::db.bind("sqlite:///" + (dir / "corrupt.db").string());
  run();
  expect_verdict(false, "SQLite physical integrity check failed: row 1 missing from index ti");
  EXPECT_EQ(lines().back(),
            (Line{Level::ERROR,
                  "【数据库一致性检测失败】SQLite 底层物理检测失败。异常信息: row 1 missing from index ti"}));

  // 4096 bytes of 'x' have no SQLite header, so the physical check cannot run at all. This is
  // logged under a different line from a check that runs and fails.
  testsupport::write_file(dir / "garbage.db", std::string(4096, 'x'));
  app::storage::db.bind("sqlite:///" + (dir / "garbage.db").string());
  // Clearing here makes the logged() check below cover only the second run.
  app_log->clear();
  check_log->clear();
  run();
  expect_verdict(false, "Failed to execute physical check: file is not a database");
  EXPECT_EQ(lines().back(),
            (Line{Level::ERROR,
                  "【数据库自检中断】无法执行 SQLite 物理完整性自检。异常信息: file is not a database"}));
  // Neither physical failure reaches the backup phase.
  EXPECT_FALSE(logged(kBackupStart));
  EXPECT_FALSE(fs::exists(backups()));
}

// ---- The start-up backup ----

std::string backup_name(const std::string& date) { return "sync_server_backup_" + date + ".db"; }

TEST_F(StartupChecksTest, TakesADatedBackupWhenDueAndKeepsTheThreeNewest) {
  // One folder row, so each new copy can be opened and shown to contain the data.
  exec(
      "INSERT INTO folders (id, title, version, is_deleted, created_at, updated_at) VALUES ('f1', 't', 0, 0, "
      "1, 1)");
  const std::string today = backup_name("20240615");
  // Placeholder that the loop below replaces with the success line, which carries the full target
  // path.
  const std::string copied = "COPIED";  // stands for the success line with the target path
  // Names that do not fit the backup pattern exactly; the case that adds them expects them neither
  // counted, pruned nor counted as the newest.
  const std::vector<std::string> others = {"notes.txt", "sync_server_backup_20240101.db.tmp",
                                           "backup_20240101.db"};
  struct Case {
    const char* name;
    std::vector<std::string> existing;
    std::vector<std::string> remaining;
    std::vector<std::string> lines;  // between the phase's first and last line
    bool with_others = false;
    std::vector<std::string> folders = {};  // made as folders, and expected to stay
  };
  // With today 20240615 and the cutoff 20240608: 20240608 is skipped and 20240607 is copied. The
  // future date is skipped too. By name order, "20240610x" and "latest" are the newest, and their
  // unreadable dates force a backup. With five old files, the new copy comes first and then
  // 0501-0503 are pruned oldest first, leaving three. With five recent files, no copy is made and
  // 0610 and 0611 are pruned.
  const std::vector<Case> cases = {
      {"no backup yet", {}, {today}, {"尚无历史备份，启动时执行首次物理备份...", copied}},
      {"exactly 7 days old",
       {backup_name("20240608")},
       {backup_name("20240608")},
       {"距上次备份不超过7天，跳过本次备份 (最新: sync_server_backup_20240608.db)"}},
      {"8 days old",
       {backup_name("20240607")},
       {backup_name("20240607"), today},
       {"距上次备份已超过7天 (最新: sync_server_backup_20240607.db)，启动时执行物理备份...", copied}},
      {"dated in the future",
       {backup_name("20240701")},
       {backup_name("20240701")},
       {"距上次备份不超过7天，跳过本次备份 (最新: sync_server_backup_20240701.db)"}},
      {"newest name carries no readable date",
       {backup_name("20240601"), backup_name("20240610x")},
       {backup_name("20240601"), backup_name("20240610x"), today},
       {"最新备份文件名无法解析日期 (sync_server_backup_20240610x.db)，启动时重新备份...", copied}},
      {"undated newest name and today's copy already there",
       {today, backup_name("latest")},
       {today, backup_name("latest")},
       {"最新备份文件名无法解析日期 (sync_server_backup_latest.db)，启动时重新备份...",
        "今日备份已存在，跳过重复备份: " + today}},
      {"five old backups and a copy due",
       {backup_name("20240501"), backup_name("20240502"), backup_name("20240503"), backup_name("20240504"),
        backup_name("20240505")},
       {backup_name("20240504"), backup_name("20240505"), today},
       {"距上次备份已超过7天 (最新: sync_server_backup_20240505.db)，启动时执行物理备份...", copied,
        "已自动清除超期历史备份: sync_server_backup_20240501.db",
        "已自动清除超期历史备份: sync_server_backup_20240502.db",
        "已自动清除超期历史备份: sync_server_backup_20240503.db"},
       true},
      {"five recent backups",
       {backup_name("20240610"), backup_name("20240611"), backup_name("20240612"), backup_name("20240613"),
        backup_name("20240614")},
       {backup_name("20240612"), backup_name("20240613"), backup_name("20240614")},
       {"距上次备份不超过7天，跳过本次备份 (最新: sync_server_backup_20240614.db)",
        "已自动清除超期历史备份: sync_server_backup_20240610.db",
        "已自动清除超期历史备份: sync_server_backup_20240611.db"}},
      {"a folder named like a backup is neither counted nor removed",
       {backup_name("20240612"), backup_name("20240613"), backup_name("20240614")},
       {backup_name("20240612"), backup_name("20240613"), backup_name("20240614")},
       {"距上次备份不超过7天，跳过本次备份 (最新: sync_server_backup_20240614.db)"},
       false,
       {backup_name("20240101")}},
      {"a date in digits of another script is readable",
       {backup_name("20240610"), backup_name("\u0662\u0660\u0662\u0664\u0660\u0666\u0661\u0660")},
       {backup_name("20240610"), backup_name("\u0662\u0660\u0662\u0664\u0660\u0666\u0661\u0660")},
       {"距上次备份不超过7天，跳过本次备份 (最新: " +
        backup_name("\u0662\u0660\u0662\u0664\u0660\u0666\u0661\u0660") + ")"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(backups());
    // Each existing backup holds the text "old", so a later read shows whether it was overwritten.
    for (const auto& name : c.existing) testsupport::write_file(backups() / name, "old");
    if (c.with_others) {
      for (const auto& name : others) testsupport::write_file(backups() / name, "other");
    }
    for (const auto& name : c.folders) fs::create_directories(backups() / name);
    app_log->clear();
    check_log->clear();

    run();
    expect_verdict(true, "");

    // The first two lines, the header and the pass line, are skipped when comparing; the backup
    // phase is compared in full, from its start line to its end line.
    std::vector<Line> expected = {{Level::INFO, kBackupStart}};
    for (const auto& l : c.lines)
      expected.push_back(
          {Level::INFO, l == copied ? "启动自动物理备份成功: " + (backups() / today).string() : l});
    expected.push_back({Level::INFO, kBackupEnd});
    auto got = lines();
    EXPECT_GE(got.size(), 2u);
    if (got.size() < 2u) continue;
    EXPECT_EQ(std::vector<Line>(got.begin() + 2, got.end()), expected);

    // The whole folder is compared, so a leftover temporary file or an unexpected deletion fails
    // the case.
    std::set<std::string> on_disk;
    for (const auto& e : fs::directory_iterator(backups())) on_disk.insert(e.path().filename().string());
    std::set<std::string> want(c.remaining.begin(), c.remaining.end());
    if (c.with_others) want.insert(others.begin(), others.end());
    want.insert(c.folders.begin(), c.folders.end());
    EXPECT_EQ(on_disk, want);

    // An existing file is never overwritten; a new copy is a readable database with the data.
    const bool made_copy = std::find(c.lines.begin(), c.lines.end(), copied) != c.lines.end();
    // When today's file existed beforehand and no copy was made, it must still hold "old", so it
    // was not overwritten.
    if (fs::exists(backups() / today) && !made_copy) {
      EXPECT_EQ(testsupport::read_file(backups() / today), "old");
    }
    if (made_copy) {
      // Reading the folder row shows that the copy is a complete database and not just a file of
      // the right name.
      auto conn = Connection::open(backups() / today, 1000);
      EXPECT_EQ(conn->query("SELECT id FROM folders"), std::vector<json>{json::object({{"id", "f1"}})});
      conn->close();
    }
  }
}

// A copy is a backup only once it is complete: one that fails leaves nothing that counts,
// one cut short when the process ended is cleared at the next start, and neither keeps
// that start from taking today's backup.
TEST_F(StartupChecksTest, AnUnfinishedCopyNeverCountsAsABackup) {
  // The row lets the copy made at the final start be checked for content.
  exec(
      "INSERT INTO folders (id, title, version, is_deleted, created_at, updated_at) VALUES ('f1', 't', 0, 0, "
      "1, 1)");
  const std::string today = backup_name("20240615");
  struct Case {
    const char* name;
    bool disk_full_first;               // a start whose copy finds the disk full comes first
    std::vector<std::string> left;      // files of copies cut short
    std::vector<std::string> cleared;   // the unfinished copies the start clears
  };
  // Worked cases: today's .partial and its -journal are both removed, yet only the .partial name
  // is logged. For 0602 only the journal existed, but the cleared line still names 0602's
  // .partial. In every case the start then takes a first backup, because the unfinished copies do
  // not count.
  const std::vector<Case> cases = {
      {"a copy that finds the disk full", true, {}, {}},
      {"today's copy cut short, with its hot journal", false,
       {today + ".partial", today + ".partial-journal"}, {today + ".partial"}},
      {"older cut copies, one of them only a journal", false,
       {backup_name("20240601") + ".partial", backup_name("20240602") + ".partial-journal"},
       {backup_name("20240601") + ".partial", backup_name("20240602") + ".partial"}},
  };
  auto on_disk = [&] {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(backups())) names.insert(e.path().filename().string());
    return names;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(backups());
    fs::create_directories(backups());
    for (const auto& name : c.left) testsupport::write_file(backups() / name, "cut");

    // The full disk applies only inside the block, so its scope ends before the next run.
    if (c.disk_full_first) {
      app_log->clear();
      check_log->clear();
      {
        testsupport::FullDisk full(backups());
        run();
      }
      // A backup that fails leaves the consistency verdict untouched.
      expect_verdict(true, "");
      const auto got = lines();
      ASSERT_FALSE(got.empty());
      EXPECT_EQ(got.back().level, Level::ERROR);
      EXPECT_EQ(got.back().message.rfind("启动备份时遭遇异常中断: ", 0), 0u) << got.back().message;
      EXPECT_EQ(on_disk(), std::set<std::string>{}) << "a failed copy leaves nothing behind";
    }

    // The next start, with room.
    app_log->clear();
    check_log->clear();
    // The cleared lines come before the first-backup line, so the leftovers are removed before the
    // folder is read for existing backups.
    run();
    std::vector<Line> expected = {{Level::INFO, kBackupStart}};
    for (const auto& name : c.cleared) expected.push_back({Level::INFO, "已清除未完成的备份: " + name});
    expected.push_back({Level::INFO, "尚无历史备份，启动时执行首次物理备份..."});
    expected.push_back({Level::INFO, "启动自动物理备份成功: " + (backups() / today).string()});
    expected.push_back({Level::INFO, kBackupEnd});
    const auto got = lines();
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(std::vector<Line>(got.begin() + 2, got.end()), expected);
    // Only today's finished copy remains; every .partial file and journal is gone.
    EXPECT_EQ(on_disk(), std::set<std::string>{today});
    auto conn = Connection::open(backups() / today, 1000);
    EXPECT_EQ(conn->query("SELECT id FROM folders"), std::vector<json>{json::object({{"id", "f1"}})});
    conn->close();
  }
}

// A backup that was reported taken survives a power loss right after: its folder is made
// durably, and the rename that gives the copy its name is synced into the folder.
TEST_F(StartupChecksTest, ABackupTakenSurvivesAPowerLoss) {
  exec(
      "INSERT INTO folders (id, title, version, is_deleted, created_at, updated_at) VALUES ('f1', 't', 0, 0, "
      "1, 1)");
  const std::string today = backup_name("20240615");
  testsupport::PowerLossFiles files;
  // Routes the backup's file operations through the power-loss double; TearDown sets this back to
  // nullptr.
  app::admin::set_backup_file_system(&files);
  run();
  ASSERT_TRUE(logged("启动自动物理备份成功: " + (backups() / today).string()));
  // Power is cut only after the success line is logged; whatever was not made durable by then is
  // lost.
  files.lose_power();
  ASSERT_TRUE(fs::is_regular_file(backups() / today));
  EXPECT_FALSE(fs::exists(backups() / (today + ".partial")));
  auto conn = Connection::open(backups() / today, 1000);
  EXPECT_EQ(conn->query("SELECT id FROM folders"), std::vector<json>{json::object({{"id", "f1"}})});
  conn->close();
}

TEST_F(StartupChecksTest, AMissingDatabaseFileOrABrokenBackupFolderIsOnlyLogged) {
  // The checks run on another file; the default database file does not exist.
  open_database(dir / "elsewhere.db");
  // The -wal and -shm companions are removed too, so nothing of the default file is left.
  for (const char* suffix : {"", "-wal", "-shm"})
    fs::remove(app::storage::sqlite_db_path().string() + suffix);
  run();
  // The checks ran on elsewhere.db and passed; the missing file only stops the backup.
  expect_verdict(true, "");
  auto got = lines();
  EXPECT_EQ(got.back(), (Line{Level::WARNING,
                              "自动备份失败：数据库文件不存在: " + app::storage::sqlite_db_path().string()}));
  EXPECT_FALSE(logged(kBackupEnd));
  EXPECT_FALSE(fs::exists(backups()));

  // A file where the backup folder belongs: the phase ends with its error line.
  open_database(app::storage::sqlite_db_path());
  // A regular file where the folder belongs makes the backup phase fail with an error line, and no
  // end line is logged.
  testsupport::write_file(backups(), "not a folder");
  app_log->clear();
  check_log->clear();
  run();
  expect_verdict(true, "");
  got = lines();
  EXPECT_EQ(got.back().level, Level::ERROR);
  EXPECT_EQ(got.back().message.rfind("启动备份时遭遇异常中断: ", 0), 0u) << got.back().message;
  EXPECT_FALSE(logged(kBackupEnd));
}

// ---- Through create_app ----

TEST(StartupEndToEnd, ALegacyInconsistentDatabaseIsUpgradedAndSyncStaysRefused) {
  // Before the app starts, the base folder gets an old-style folders table with text DATETIMEs and
  // a created_at_ms column, current note_tags and tags tables with one link to a missing note, and
  // an unfinished upload file.
  testsupport::AppServer server([](const fs::path& base) {
    fs::create_directories(base / "instance");
    auto conn = Connection::open(base / "instance" / "sync_server.db", 1000);
    conn->exec(
        "CREATE TABLE folders (id VARCHAR(20) PRIMARY KEY NOT NULL, title VARCHAR(255) NOT NULL,"
        " title_pinyin VARCHAR(16), parent_id VARCHAR(20), version INTEGER NOT NULL, is_deleted BOOLEAN,"
        " created_at DATETIME, updated_at DATETIME, created_at_ms BIGINT);"
        "INSERT INTO folders (id, title, version, is_deleted, created_at, updated_at, created_at_ms)"
        " VALUES ('f1', 'old', 1, 0, '2024-03-05 08:09:10', '2024-03-05 08:09:10', 1700000000000);" +
        app::storage::NoteTag.create_sql() + ";" + app::storage::Tag.create_sql() +
        ";"
        "INSERT INTO tags (id, name, version, is_deleted, created_at, updated_at) VALUES ('t1', 't', 1, 0, "
        "1, 1);"
        "INSERT INTO note_tags (note_id, tag_id, version, is_deleted) VALUES ('no-such-note', 't1', 1, 0);");
    conn->close();
    testsupport::write_file(base / "uploads" / "r1" / "x.uploading", "partial");
  });

  // One link to a missing note and none to a missing tag.
  const std::string error =
      "Logical relationship broken: 发现 1 条指向不存在笔记的标签关联，以及 0 条指向不存在标签的关联。";
  EXPECT_EQ(server.app().config.value("DB_CONSISTENT", json()), json(false));
  EXPECT_EQ(server.app().config.value("DB_CONSISTENCY_ERROR", json()), json(error));

  // The upgrade and the sweep ran before the check.
  {
    auto conn = Connection::open(server.db_path(), 1000);
    auto rows = conn->query("SELECT created_at, typeof(updated_at) AS t FROM folders");
    ASSERT_EQ(rows.size(), 1u);
    // created_at took the old created_at_ms value, updated_at is now an integer, and the
    // created_at_ms column is gone.
    EXPECT_EQ(rows[0]["created_at"], 1700000000000);
    EXPECT_EQ(rows[0]["t"], "integer");
    EXPECT_TRUE(
        conn->query("SELECT 1 FROM pragma_table_info('folders') WHERE name = 'created_at_ms'").empty());
    conn->close();
  }
  EXPECT_FALSE(fs::exists(server.base() / "uploads" / "r1" / "x.uploading"));
  // No backup folder is created, because the check failed; the failure line still reaches
  // db_checks.log in the instance folder.
  EXPECT_FALSE(fs::exists(server.base() / "instance" / "backups"));
  EXPECT_NE(testsupport::read_file(server.base() / "instance" / "db_checks.log")
                .find("【数据库一致性检测失败】逻辑关系损坏。 发现 1 条"),
            std::string::npos);

  // Sync requests are refused with status 500 and a message carrying the recorded error.
  auto res = server.client()->Get("/api/sync/delta");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  EXPECT_EQ(
      json::parse(res->body).value("message", ""),
      "Sync disabled: Server database is inconsistent. Please contact administrator. Details: " + error);
}

}  // namespace
