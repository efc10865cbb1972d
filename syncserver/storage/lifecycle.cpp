#include "lifecycle.h"

#include <chrono>
#include <string>
#include <thread>

#include "../config.h"
#include "../logging/check_log.h"

namespace app::storage {

namespace {

std::filesystem::path with_suffix(const std::filesystem::path& path, const char* suffix) {
  return std::filesystem::path(path.string() + suffix);
}

bool file_exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

// Message routing of the recovery: the given logger, else the check log.
void _log(logging::Logger* logger, const std::string& msg, const std::string& level = "info") {
  // With a logger, "warning" goes to warning() and any other level to info(); without one, only
  // "info" goes to info() on the check log and any other level becomes a warning.
  if (logger) {
    if (level == "warning") {
      logger->warning(msg);
    } else {
      logger->info(msg);
    }
    return;
  }
  if (level == "info") {
    logging::check_logger().info(msg);
  } else {
    logging::check_logger().warning(msg);
  }
}

}  // namespace

std::filesystem::path sqlite_db_path() { return app::INSTANCE_DIR / "sync_server.db"; }

void _apply_sqlite_pragmas(sqlite3* dbapi_connection) {
  if (!dbapi_connection) return;
  // Built once per process; it caps the size of the log file that is kept after checkpoints.
  static const std::string size_limit = "PRAGMA journal_size_limit=" + std::to_string(JOURNAL_SIZE_LIMIT_BYTES);
  for (const char* sql : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL", "PRAGMA busy_timeout=5000",
                          size_limit.c_str()}) {
    char* err = nullptr;
    int rc = sqlite3_exec(dbapi_connection, sql, nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
      std::string message = err ? err : sqlite3_errstr(rc);
      sqlite3_free(err);
      logging::get_logger("app").warning("设置 SQLite PRAGMA 失败: " + message);
      return;
    }
  }
}

void recover_sqlite_after_unclean_shutdown(logging::Logger* logger) {
  const auto db_path = sqlite_db_path();
  if (!file_exists(db_path)) return;
  const auto wal_path = with_suffix(db_path, "-wal");
  const auto shm_path = with_suffix(db_path, "-shm");
  // Only a leftover log or shared-memory file marks an unclean stop; with neither there is nothing
  // to recover.
  if (!file_exists(wal_path) && !file_exists(shm_path)) return;

  std::string done_line;
  std::string failure;
  try {
    auto conn = Connection::open(db_path, 15000);
    try {
      conn->exec("PRAGMA busy_timeout=15000");
      conn->exec("PRAGMA journal_mode=WAL");
      sqlite3_stmt* stmt = nullptr;
      int rc = sqlite3_prepare_v2(conn->get(), "PRAGMA wal_checkpoint(TRUNCATE)", -1, &stmt, nullptr);
      std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> guard(stmt, sqlite3_finalize);
      if (rc == SQLITE_OK) rc = sqlite3_step(stmt);
      if (rc != SQLITE_ROW)
        throw DatabaseError(sqlite3_extended_errcode(conn->get()), sqlite3_errmsg(conn->get()));
      // The checkpoint answers one row of three integers, logged as a tuple such as "(0, 12, 12)".
      std::string row = "(";
      for (int i = 0; i < 3; ++i) {
        row += (i ? ", " : "") + std::to_string(sqlite3_column_int64(stmt, i));
      }
      row += ")";
      guard.reset();
      if (!sqlite3_get_autocommit(conn->get())) conn->exec("COMMIT");
      done_line = "启动前 WAL checkpoint 完成: " + row;
    } catch (...) {
      // The close is attempted quietly before rethrowing, so the outer handler records the
      // checkpoint's error rather than a close error.
      try {
        conn->close();
      } catch (...) {
      }
      throw;
    }
    // A close that SQLite refuses also counts as a failed recovery.
    conn->close();
  } catch (const std::exception& e) {
    failure = e.what();
    done_line.clear();
  }

  if (!done_line.empty()) {
    _log(logger, done_line);
    return;
  }
  _log(logger, "启动前 WAL checkpoint 失败: " + failure, "warning");
  // A stop ended the wait: the files stay as they are for the next start.
  if (database_work_interrupted()) return;
  // A stale shared-memory index is rebuilt from the log when the file is next opened;
  // the log itself holds committed data and is never removed here.
  if (file_exists(shm_path)) {
    try {
      std::filesystem::remove(shm_path);
      _log(logger, "已移除残留 sync_server.db-shm，将在打开时重建", "warning");
    } catch (const std::filesystem::filesystem_error& e) {
      _log(logger, std::string("移除 sync_server.db-shm 失败: ") + e.what(), "warning");
    }
  }
}

// Every step's exceptions are swallowed, so nothing escapes to the caller. The pool's idle
// connections are closed before the final checkpoint truncates the log. With no database file, it
// returns before the check log is flushed.
void shutdown_db_resources(Database* binding) {
  try {
    const auto db_path = sqlite_db_path();
    try {
      if (binding) binding->dispose();
    } catch (...) {
    }
    if (!file_exists(db_path)) return;
    try {
      auto conn = Connection::open(db_path, 10000);
      try {
        conn->exec("PRAGMA busy_timeout=10000");
        conn->exec("PRAGMA wal_checkpoint(TRUNCATE)");
        if (!sqlite3_get_autocommit(conn->get())) conn->exec("COMMIT");
      } catch (...) {
      }
      conn->close();
    } catch (...) {
    }
    logging::_flush_check_logger();
  } catch (...) {
  }
}

// Copies the whole database in backup steps of all remaining pages (-1), retrying every 250 ms
// while the source is busy or locked, until a stop interrupts the retries.
void _sqlite_safe_backup(const std::filesystem::path& src_path, const std::filesystem::path& dest_path) {
  if (dest_path.has_parent_path()) std::filesystem::create_directories(dest_path.parent_path());
  auto src = Connection::open(src_path, 5000);
  std::unique_ptr<Connection> dest;
  std::exception_ptr failure;
  try {
    dest = Connection::open(dest_path, 5000);
    sqlite3_backup* backup = sqlite3_backup_init(dest->get(), "main", src->get(), "main");
    if (!backup) throw DatabaseError(sqlite3_extended_errcode(dest->get()), sqlite3_errmsg(dest->get()));
    int rc;
    for (;;) {
      rc = sqlite3_backup_step(backup, -1);
      // An interrupt ends the retries with rc still BUSY or LOCKED, which then throws below.
      if ((rc != SQLITE_BUSY && rc != SQLITE_LOCKED) || database_work_interrupted()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    sqlite3_backup_finish(backup);
    if (rc != SQLITE_DONE) {
      int code = sqlite3_extended_errcode(dest->get());
      // When the destination handle reports no error, the step's own code and text are used
      // instead.
      throw DatabaseError(code == SQLITE_OK ? rc : code,
                          code == SQLITE_OK ? sqlite3_errstr(rc) : sqlite3_errmsg(dest->get()));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // Destination first, then source; the first failure wins.
  for (Connection* c : {dest.get(), src.get()}) {
    if (!c) continue;
    try {
      c->close();
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  }
  // Rethrown only after both closes have been tried, so a failed backup still releases both
  // handles.
  if (failure) std::rethrow_exception(failure);
}

}  // namespace app::storage
