// create_app: its start-up jobs in their order, its configuration, and the log feed.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <vector>
#include <string>

#include "config.h"
#include "logging/memory_log.h"
#include "module.h"
#include "storage/database.h"
#include "support/app_server.h"

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::AppServer;

namespace {

// Gathers the message of each entry the in-memory log handler returns from id 0 on, in its order,
// so a test can check which start-up lines were written and in what order.
std::vector<std::string> buffered_lines() {
  std::vector<std::string> out;
  for (const auto& e : app::logging::memory_handler->get_logs_since(0)) out.push_back(e.msg);
  return out;
}

// Gives the index of the first line that holds needle anywhere in it, or -1 when no line does; for
// lines {"a", "bxb"} and needle "x" it returns 1.
std::ptrdiff_t index_of(const std::vector<std::string>& lines, const std::string& needle) {
  for (size_t i = 0; i < lines.size(); ++i)
    if (lines[i].find(needle) != std::string::npos) return static_cast<std::ptrdiff_t>(i);
  return -1;
}

// A writer that dies without closing leaves its write-ahead log behind.
void crash_a_writer(const fs::path& db) {
  // sqlite3_open does not make missing folders, so instance/ must exist before the child opens the
  // database there.
  fs::create_directories(db.parent_path());
  // The write happens in a child that leaves through _exit without sqlite3_close, so the
  // connection is never closed and its -wal file stays beside the database.
  pid_t pid = fork();
  if (pid == 0) {
    sqlite3* h = nullptr;
    sqlite3_open(db.c_str(), &h);
    // WAL is switched on before the table is made, so the insert lands in the -wal file; return
    // codes are not checked.
    sqlite3_exec(h, "PRAGMA journal_mode=WAL; CREATE TABLE t(x); INSERT INTO t VALUES (1);", nullptr, nullptr,
                 nullptr);
    _exit(0);
  }
  int status = 0;
  // Waiting for the child means the files are exactly as the dead writer left them before the
  // server is built on them.
  waitpid(pid, &status, 0);
}

}  // namespace

TEST(CreateApp, RunsItsStartUpJobsInOrder) {
  // The callback gets the base folder and leaves both a crashed writer's database and a
  // half-written .uploading file in it.
  AppServer server([](const fs::path& base) {
    crash_a_writer(base / "instance" / "sync_server.db");
    testsupport::write_file(base / "uploads" / "x" / "half.uploading", "partial");
  });
  auto lines = buffered_lines();
  auto recovered = index_of(lines, "INFO [app]: 启动前 WAL checkpoint 完成: (0, ");
  auto swept = index_of(lines, "[Cleanup] 已清理 1 个残留的 .uploading 临时文件");
  auto checked = index_of(lines, "=== 启动时数据库一致性深度自检流程 ===");
  auto backed_up = index_of(lines, "启动自动物理备份成功: ");
  // Only the first line is required to be found; a later line that is missing gives -1 and fails
  // the ordering check against it.
  ASSERT_GE(recovered, 0);
  EXPECT_LT(recovered, swept);
  EXPECT_LT(swept, checked);
  EXPECT_LT(checked, backed_up);
  EXPECT_FALSE(fs::exists(server.base() / "uploads" / "x" / "half.uploading"));

  const auto& config = server.app().config;
  EXPECT_EQ(config["DB_CONSISTENT"], true);
  EXPECT_EQ(config["DB_CONSISTENCY_ERROR"], "");
  EXPECT_EQ(config["UPLOAD_FOLDER"], (server.base() / "uploads").string());
  // 52428800 is 50 × 1024 × 1024 bytes.
  EXPECT_EQ(config["MAX_CONTENT_LENGTH"], 52428800);
  // The crashed writer's table survived the recovery next to ours.
  sqlite3* h = nullptr;
  // The server's own database file is opened again: table t with its one row shows the left-behind
  // WAL was merged in, not thrown away.
  ASSERT_EQ(sqlite3_open(server.db_path().c_str(), &h), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(h, "SELECT count(*) FROM t", -1, &st, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(st, 0), 1);
  sqlite3_finalize(st);
  sqlite3_close(h);
}

TEST(CreateApp, AFileInTheWayOfTheUploadFolderStopsTheStartBeforeAnyJob) {
  testsupport::TempDir base;
  testsupport::write_file(base.path() / "blocker", "x");
  testsupport::ScopedEnv env({{"QUILLMERE_UPLOAD", (base.path() / "blocker").string()},
                              {"QUILLMERE_DB", std::nullopt}});
  // load_module sets the folders that create_app reads, so it must run first.
  app::load_module(base.path());
  // Making the upload folder fails on the file in its way; since no database file exists
  // afterwards, that step comes before any job touches the store.
  EXPECT_THROW(app::create_app(), std::filesystem::filesystem_error);
  EXPECT_FALSE(fs::exists(base.path() / "instance" / "sync_server.db"));
}

TEST(LogFeed, AnswersBufferedLinesAboveAnId) {
  AppServer server;
  auto cli = server.client();
  auto all = json::parse(cli->Get("/api/sync/system/logs/data?last_id=0")->body);
  ASSERT_EQ(all["status"], "success");
  ASSERT_FALSE(all["logs"].empty());
  const auto newest = all["logs"].back()["id"].get<std::int64_t>();
  for (size_t i = 1; i < all["logs"].size(); ++i)
    EXPECT_LT(all["logs"][i - 1]["id"].get<std::int64_t>(), all["logs"][i]["id"].get<std::int64_t>());

  // The feed's own polling never reaches the buffer.
  auto again = json::parse(cli->Get("/api/sync/system/logs/data?last_id=" + std::to_string(newest))->body);
  EXPECT_TRUE(again["logs"].empty()) << again.dump();
  // A last_id that is not a number gives the same lines as last_id=0.
  auto garbage = json::parse(cli->Get("/api/sync/system/logs/data?last_id=abc")->body);
  EXPECT_EQ(garbage["logs"].size(), all["logs"].size());
  // Beyond 64 bits an id still lies above, or below, every buffered id.
  auto above = json::parse(cli->Get("/api/sync/system/logs/data?last_id=99999999999999999999")->body);
  EXPECT_TRUE(above["logs"].empty()) << above.dump();
  auto below = json::parse(cli->Get("/api/sync/system/logs/data?last_id=-99999999999999999999")->body);
  EXPECT_EQ(below["logs"].size(), all["logs"].size());

  // Other requests are logged with their request line.
  cli->Get("/api/system/sync_password");
  auto after = json::parse(cli->Get("/api/sync/system/logs/data?last_id=" + std::to_string(newest))->body);
  // Exactly one new line appears: the request to another route, logged with its request line and
  // status 200.
  ASSERT_EQ(after["logs"].size(), 1u);
  EXPECT_NE(after["logs"][0]["msg"].get<std::string>().find("\"GET /api/system/sync_password HTTP/1.1\" 200"),
            std::string::npos);
}

TEST(CreateApp, AQuietServerClosesThePoolsExtraConnections) {
  AppServer server;
  auto& db = app::storage::db;
  std::vector<std::unique_ptr<app::storage::UnitOfWork>> burst;
  for (std::size_t i = 0; i < 3 * app::storage::POOL_CORE_CONNECTIONS; ++i) {
    // Each unit of work is kept alive in the vector, so the connection it used stays taken until
    // the vector is cleared.
    burst.push_back(std::make_unique<app::storage::UnitOfWork>());
    burst.back()->scalar("SELECT 1");  // one thread may hold many connections
  }
  burst.clear();
  // Released connections stay open in the pool, so at least three times the core count remain
  // open.
  EXPECT_GE(db.pool_stats().open, 3 * app::storage::POOL_CORE_CONNECTIONS);
  // The quiet hooks close the extra connections and keep the core ones.
  server.app().run_quiet_hooks();
  EXPECT_EQ(db.pool_stats().open, app::storage::POOL_CORE_CONNECTIONS);
  auto res = server.client()->Get("/api/sync/delta?last_version=0");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}
