// The database file outside ordinary work: connection settings, recovery after a killed
// writer, the clean shutdown and the online backup.
#include "storage/lifecycle.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "config.h"
#include "logging/check_log.h"
#include "support/temp_dir.h"

namespace {

using namespace app::storage;
using app::logging::Level;
namespace fs = std::filesystem;

class Capture : public app::logging::Handler {
 public:
  std::vector<std::pair<Level, std::string>> records;
  int flushes = 0;
  void flush() override { ++flushes; }

 protected:
  void emit(const app::logging::LogRecord& r) override { records.emplace_back(r.level, r.message); }
};

class LifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app::INSTANCE_DIR = dir.path();
    for (auto* logger : {&app_logger, &check_logger, &own_logger}) {
      captures.push_back(std::make_shared<Capture>());
      logger->add_handler(captures.back());
    }
  }
  void TearDown() override {
    app_logger.remove_handler(captures[0]);
    check_logger.remove_handler(captures[1]);
    own_logger.remove_handler(captures[2]);
  }
  Capture& app_log() { return *captures[0]; }
  Capture& check_log() { return *captures[1]; }
  Capture& own_log() { return *captures[2]; }

  fs::path db_file() const { return dir / "sync_server.db"; }
  fs::path wal_file() const { return dir / "sync_server.db-wal"; }
  fs::path shm_file() const { return dir / "sync_server.db-shm"; }
  std::string uri() const { return "sqlite:///" + db_file().string(); }

  testsupport::TempDir dir{"qs-storage-life"};
  app::logging::Logger& app_logger = app::logging::get_logger("app");
  app::logging::Logger& check_logger = app::logging::check_logger();
  app::logging::Logger& own_logger = app::logging::get_logger("lifecycle-test");
  std::vector<std::shared_ptr<Capture>> captures;
};

TEST_F(LifecycleTest, DefaultFileLiesInTheInstanceFolder) { EXPECT_EQ(sqlite_db_path(), db_file()); }

TEST_F(LifecycleTest, EveryBindingConnectionGetsTheSettings) {
  Database d;
  d.bind(uri());
  d.set_connect_hook([](sqlite3* c) { _apply_sqlite_pragmas(c); });
  UnitOfWork uow(d);
  EXPECT_EQ(uow.scalar("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(uow.scalar("PRAGMA synchronous"), 1);
  EXPECT_EQ(uow.scalar("PRAGMA busy_timeout"), 5000);
  EXPECT_TRUE(app_log().records.empty());
}

// A reader that held its snapshot let the log grow past the limit; once it is gone, the next
// checkpoint empties the log and the file is cut back to the limit.
TEST_F(LifecycleTest, TheLogFileShrinksBackOnceNothingPinsIt) {
  Database d;
  d.bind(uri());
  d.set_connect_hook([](sqlite3* c) { _apply_sqlite_pragmas(c); });
  UnitOfWork writer(d);
  writer.exec_raw("CREATE TABLE t (x)");
  UnitOfWork reader(d);
  EXPECT_EQ(reader.scalar("PRAGMA journal_size_limit"), JOURNAL_SIZE_LIMIT_BYTES);
  reader.exec_raw("BEGIN");
  reader.scalar("SELECT count(*) FROM t");
  for (int i = 0; i < 4; ++i) {
    writer.execute("INSERT INTO t VALUES (zeroblob(4 * 1024 * 1024))");
    writer.commit();
  }
  EXPECT_GT(fs::file_size(wal_file()), static_cast<std::uintmax_t>(2 * JOURNAL_SIZE_LIMIT_BYTES));
  reader.close();
  for (int i = 0; i < 2; ++i) {  // the first checkpoints the whole log, the second starts it anew
    writer.execute("INSERT INTO t VALUES (1)");
    writer.commit();
  }
  EXPECT_LE(fs::file_size(wal_file()), static_cast<std::uintmax_t>(JOURNAL_SIZE_LIMIT_BYTES));
  EXPECT_EQ(writer.scalar("SELECT count(*) FROM t"), 6);
}

TEST_F(LifecycleTest, AFailedSettingIsLoggedAndTheRestSkipped) {
  testsupport::write_file(db_file(), std::string(4096, 'x'));
  Database d;
  d.bind(uri());
  d.set_connect_hook([](sqlite3* c) { _apply_sqlite_pragmas(c); });
  UnitOfWork uow(d);
  EXPECT_EQ(uow.scalar("PRAGMA busy_timeout"), 30000);  // the connection is still handed out
  ASSERT_EQ(app_log().records.size(), 1u);
  EXPECT_EQ(app_log().records[0],
            std::make_pair(Level::WARNING, std::string("设置 SQLite PRAGMA 失败: file is not a database")));
}

TEST_F(LifecycleTest, RecoveryIsSilentWithoutLeftovers) {
  recover_sqlite_after_unclean_shutdown(&own_logger);  // no file at all
  EXPECT_FALSE(fs::exists(db_file()));
  {
    auto c = Connection::open(db_file(), 1000);
    c->exec("CREATE TABLE t (x)");
  }  // closed cleanly: no -wal, no -shm
  recover_sqlite_after_unclean_shutdown(&own_logger);
  recover_sqlite_after_unclean_shutdown();
  EXPECT_TRUE(own_log().records.empty());
  EXPECT_TRUE(check_log().records.empty());
  EXPECT_FALSE(fs::exists(wal_file()));
}

TEST_F(LifecycleTest, RecoveryCheckpointsTheLogOfAKilledWriter) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // A writer that dies without closing its connection.
    sqlite3* h = nullptr;
    if (sqlite3_open(db_file().c_str(), &h) != SQLITE_OK) _exit(2);
    if (sqlite3_exec(h, "PRAGMA journal_mode=WAL; CREATE TABLE t (x); INSERT INTO t VALUES (42);", nullptr,
                     nullptr, nullptr) != SQLITE_OK) {
      _exit(3);
    }
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ASSERT_TRUE(fs::exists(shm_file()));
  ASSERT_GT(fs::file_size(wal_file()), 0u);

  recover_sqlite_after_unclean_shutdown();  // no logger: the check log

  ASSERT_EQ(check_log().records.size(), 1u);
  // TRUNCATE resets the log, so the row reads (0, 0, 0) once everything was copied back.
  EXPECT_EQ(check_log().records[0],
            std::make_pair(Level::INFO, std::string("启动前 WAL checkpoint 完成: (0, 0, 0)")));
  EXPECT_TRUE(!fs::exists(wal_file()) || fs::file_size(wal_file()) == 0);
  auto c = Connection::open(db_file(), 1000);
  EXPECT_EQ(c->query("SELECT x FROM t").at(0)["x"], 42);
}

TEST_F(LifecycleTest, RecoveryOfANonSqliteFileLogsTheFailure) {
  testsupport::write_file(db_file(), std::string(4096, 'x'));
  testsupport::write_file(wal_file(), "wal bytes");
  testsupport::write_file(shm_file(), "shm bytes");

  recover_sqlite_after_unclean_shutdown(&own_logger);

  // SQLite itself drops the two files when the failed connection closes (the log holds
  // no valid frame), so the removal line shows only when the index is still there.
  const auto& records = own_log().records;
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records[0], std::make_pair(Level::WARNING,
                                       std::string("启动前 WAL checkpoint 失败: file is not a database")));
  if (records.size() > 1) {
    EXPECT_EQ(records[1],
              std::make_pair(Level::WARNING, std::string("已移除残留 sync_server.db-shm，将在打开时重建")));
  }
  EXPECT_LE(records.size(), 2u);
  EXPECT_FALSE(fs::exists(shm_file()));
  EXPECT_TRUE(check_log().records.empty());
}

TEST_F(LifecycleTest, RecoveryThatCannotOpenTheFileDropsOnlyTheShm) {
  fs::create_directories(db_file());  // exists, but no database can be opened there
  testsupport::write_file(wal_file(), "wal bytes");
  testsupport::write_file(shm_file(), "shm bytes");

  recover_sqlite_after_unclean_shutdown(&own_logger);

  using R = std::pair<Level, std::string>;
  EXPECT_EQ(own_log().records,
            (std::vector<R>{{Level::WARNING, "启动前 WAL checkpoint 失败: unable to open database file"},
                            {Level::WARNING, "已移除残留 sync_server.db-shm，将在打开时重建"}}));
  EXPECT_FALSE(fs::exists(shm_file()));
  EXPECT_EQ(testsupport::read_file(wal_file()), "wal bytes");
}

TEST_F(LifecycleTest, RecoveryLogsAFailedShmRemovalAndGoesOn) {
  fs::create_directories(db_file());
  testsupport::write_file(shm_file() / "inside", "x");  // a folder that cannot simply be removed

  recover_sqlite_after_unclean_shutdown();  // no logger: warnings go to the check log

  const auto& records = check_log().records;
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].first, Level::WARNING);
  EXPECT_EQ(records[1].first, Level::WARNING);
  EXPECT_EQ(records[1].second.rfind("移除 sync_server.db-shm 失败: ", 0), 0u) << records[1].second;
  EXPECT_TRUE(fs::exists(shm_file()));
}

TEST_F(LifecycleTest, ShutdownWithoutAFileDoesNothing) {
  Database unbound;
  shutdown_db_resources(&unbound);
  shutdown_db_resources(nullptr);
  EXPECT_FALSE(fs::exists(db_file()));
  EXPECT_EQ(check_log().flushes, 0);
}

TEST_F(LifecycleTest, ShutdownDisposesThePoolAndEmptiesTheLog) {
  Database d;
  d.bind(uri());
  int opened = 0;
  d.set_connect_hook([&](sqlite3* c) {
    ++opened;
    _apply_sqlite_pragmas(c);
  });
  {
    UnitOfWork uow(d);
    uow.exec_raw("CREATE TABLE t (x)");
    uow.execute("INSERT INTO t VALUES (1)");
    uow.commit();
  }  // the connection goes back to the pool
  // Another reader keeps the log file in place after the pool closes.
  auto reader = Connection::open(db_file(), 1000);
  reader->query("SELECT count(*) FROM t");
  ASSERT_GT(fs::file_size(wal_file()), 0u);

  shutdown_db_resources(&d);
  shutdown_db_resources(&d);  // repeating is harmless

  EXPECT_EQ(fs::file_size(wal_file()), 0u);
  EXPECT_EQ(check_log().flushes, 2);
  UnitOfWork uow(d);
  EXPECT_EQ(uow.scalar("SELECT x FROM t"), 1);
  EXPECT_EQ(opened, 2);  // the pooled connection was closed
}

TEST_F(LifecycleTest, BackupCopiesIntoANewFolderAndReplacesOldContent) {
  {
    auto src = Connection::open(db_file(), 1000);
    src->exec("PRAGMA journal_mode=WAL; CREATE TABLE t (x); INSERT INTO t VALUES ('kept')");
  }
  const fs::path dest = dir / "backups" / "deep" / "copy.db";
  _sqlite_safe_backup(db_file(), dest);
  {
    auto c = Connection::open(dest, 1000);
    EXPECT_EQ(c->query("SELECT x FROM t").at(0)["x"], "kept");
  }

  const fs::path other = dir / "other.db";
  {
    auto c = Connection::open(other, 1000);
    c->exec("CREATE TABLE old (y)");
  }
  _sqlite_safe_backup(db_file(), other);
  {
    auto c = Connection::open(other, 1000);
    EXPECT_EQ(c->query("SELECT name FROM sqlite_master"), (std::vector<Row>{{{"name", "t"}}}));
  }

  // A missing source becomes an empty database, and so does the copy.
  _sqlite_safe_backup(dir / "none.db", dir / "none-copy.db");
  EXPECT_TRUE(fs::exists(dir / "none.db"));
  auto c = Connection::open(dir / "none-copy.db", 1000);
  EXPECT_TRUE(c->query("SELECT name FROM sqlite_master").empty());
}

TEST_F(LifecycleTest, BackupFailuresReachTheCaller) {
  fs::create_directories(dir / "a-folder");
  EXPECT_THROW(_sqlite_safe_backup(db_file(), dir / "a-folder"), DatabaseError);
  testsupport::write_file(dir / "file", "x");
  EXPECT_THROW(_sqlite_safe_backup(db_file(), dir / "file" / "under" / "copy.db"), fs::filesystem_error);
  testsupport::write_file(dir / "garbage.db", std::string(4096, 'x'));
  EXPECT_THROW(_sqlite_safe_backup(dir / "garbage.db", dir / "copy.db"), DatabaseError);
}

}  // namespace
