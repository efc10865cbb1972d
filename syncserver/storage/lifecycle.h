// Everything that touches the database file outside ordinary work: per-connection settings,
// recovery after an unclean shutdown, the clean shutdown and online backup.
#pragma once

#include <filesystem>

#include <sqlite3.h>

#include "../logging/facility.h"
#include "database.h"

namespace app::storage {

// The default database file, INSTANCE_DIR/sync_server.db, whatever URI is configured: the
// file of the recovery, the clean shutdown and the start-up backup. Pure; reads no config.
std::filesystem::path sqlite_db_path();

// What the write-ahead log file is cut back to once a checkpoint has emptied it; without a
// limit the file keeps the largest size it ever reached.
inline constexpr long long JOURNAL_SIZE_LIMIT_BYTES = 8LL * 1024 * 1024;

// journal_mode=WAL, synchronous=NORMAL, busy_timeout=5000, journal_size_limit (above) on a
// new connection; an SQLite error logs "设置 SQLite PRAGMA 失败: ..." on logger "app" and
// skips the rest.
void _apply_sqlite_pragmas(sqlite3* dbapi_connection);

// Checkpoints a leftover write-ahead log before the first connection; logs, never throws
// for SQLite or file errors. Without a logger the lines go to the check log.
void recover_sqlite_after_unclean_shutdown(logging::Logger* logger = nullptr);

// Disposes the binding's pool, then checkpoints (TRUNCATE) the default database file if it
// exists and flushes the check log. Silent; swallows every failure.
void shutdown_db_resources(Database* binding = &db);

// Online backup of src into dest (folder created), retrying every 250 ms while busy.
// Throws DatabaseError / filesystem_error after closing both connections.
void _sqlite_safe_backup(const std::filesystem::path& src_path, const std::filesystem::path& dest_path);

}  // namespace app::storage
