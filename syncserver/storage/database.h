// The database binding `db`: SQLite connections from a pool, and the unit of work in
// which each request (and each start-up job) reads and writes.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace app::storage {

// A value as SQLite stores it: null, integer, real or text (json types null,
// number_integer, number_float, string). Booleans bind as 0/1.
using Value = nlohmann::json;
// One result row: column name -> value.
using Row = nlohmann::json;

// The current row of a statement being stepped, read in place without copies. Valid only
// inside the callback that receives it. Read type() first: asking text() of a number
// converts the stored value.
class RowView {
 public:
  explicit RowView(sqlite3_stmt* stmt) : stmt_(stmt) {}
  int size() const { return sqlite3_column_count(stmt_); }
  // SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB or SQLITE_NULL.
  int type(int i) const { return sqlite3_column_type(stmt_, i); }
  std::int64_t integer(int i) const { return sqlite3_column_int64(stmt_, i); }
  double real(int i) const { return sqlite3_column_double(stmt_, i); }
  // The bytes of a text or blob value; empty for null.
  std::string_view text(int i) const;
  // The value as query() gives it (blobs as text).
  Value value(int i) const;

 private:
  sqlite3_stmt* stmt_;
};

class StatementCache;

// An SQLite failure; what() holds sqlite3_errmsg, code() the extended result code.
class DatabaseError : public std::runtime_error {
 public:
  DatabaseError(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

// No free pooled connection came within the pool's wait. Code SQLITE_BUSY, so that callers
// treat it like a database that stayed locked.
class PoolTimeout : public DatabaseError {
 public:
  explicit PoolTimeout(const std::string& message) : DatabaseError(SQLITE_BUSY, message) {}
};

// Most connections the binding has open at once (each holds the database file and its
// write-ahead log open: two descriptors, three with the shared-memory index).
inline constexpr std::size_t MAX_POOL_CONNECTIONS = 64;
// How long acquire() waits for a free connection before it throws PoolTimeout.
inline constexpr std::chrono::milliseconds POOL_TIMEOUT{30000};
// Idle connections beyond the core are closed once idle this long: each keeps its own page
// cache, which a burst would otherwise leave behind for good.
inline constexpr std::size_t POOL_CORE_CONNECTIONS = 4;
inline constexpr std::chrono::milliseconds POOL_IDLE_TIMEOUT{5000};

// A stop of the process while the database is waited on or worked (start-up): from the call
// on, every wait of this process's connections for a locked file ends at once with
// SQLITE_BUSY, and statements that run long end with SQLITE_INTERRUPT, so that the work
// under way fails and its transaction rolls back. Nothing undoes it: the process is to end.
void interrupt_database_work();
bool database_work_interrupted();

// Turns SQLite's memory statistics off (they take one process-wide mutex on every
// allocation and free, so concurrent queries queue on it). Takes effect only before SQLite
// initializes; the library calls it when it is loaded. True when the statistics are off.
bool turn_off_memory_statistics();

// While one lives on a thread, that thread's connections are handed out before those of
// threads without one: work whose answer has begun, or that holds the push lock, must not
// be what times out while work not yet begun waits too. Scoped; nests.
class PoolPrecedence {
 public:
  PoolPrecedence();
  ~PoolPrecedence();
  PoolPrecedence(const PoolPrecedence&) = delete;
  PoolPrecedence& operator=(const PoolPrecedence&) = delete;

 private:
  bool previous_;
};

// Owns one sqlite3 handle.
class Connection {
 public:
  explicit Connection(sqlite3* handle) : handle_(handle) {}
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  sqlite3* get() const { return handle_; }
  // Closes now (the destructor closes quietly otherwise); throws DatabaseError when
  // SQLite refuses. Calling it again does nothing.
  void close();
  // Opens a file; busy_timeout_ms is the wait for a locked file. Throws DatabaseError.
  static std::unique_ptr<Connection> open(const std::filesystem::path& path, int busy_timeout_ms);
  // Runs statements with no result; throws DatabaseError.
  void exec(const std::string& sql);
  std::vector<Row> query(const std::string& sql, const std::vector<Value>& params = {});
  int64_t execute(const std::string& sql, const std::vector<Value>& params = {});  // rows changed

 private:
  sqlite3* handle_;
};

// The file a database URI names: the text after "sqlite:///", as it is (a relative path
// against the working folder); nothing for a URI that bind() refuses.
std::optional<std::filesystem::path> sqlite_file_of_uri(const std::string& uri);

// The binding: unbound until bind(); hands out pooled connections, each of which got the
// connect hook (the per-connection settings) once when it was opened.
class Database {
 public:
  Database() = default;
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Accepts "sqlite:///<path>" (path = the text after the three slashes, so four slashes
  // give an absolute path). Any other URI throws std::invalid_argument. Rebinding
  // disposes the previous pool first.
  void bind(const std::string& uri, int connect_timeout_seconds = 30);
  bool bound() const;
  std::string uri() const;
  // The file the pool's connections open: the bound URI's text after "sqlite:///", as it
  // is (a relative path against the working folder). Not the default file of recovery,
  // shutdown and start-up backup (sqlite_db_path), nor the version reset's copy source,
  // which is searched for in more folders. Throws when unbound.
  std::filesystem::path file_path() const;

  // Runs on every new raw connection, once, before it is first handed out.
  void set_connect_hook(std::function<void(sqlite3*)> hook);

  // A connection from the pool: an idle one, else a new one while fewer than the bound are
  // open, else the first one released within the pool's wait (PoolTimeout after it).
  // Threads under a PoolPrecedence are served first: while one waits, others neither take
  // an idle connection nor open one. A thread that already holds one of the pool's
  // connections never waits: it gets a new one beyond the bound, so nested units of work
  // cannot deadlock the pool. Throws logic_error when unbound, DatabaseError when opening
  // fails.
  sqlite3* acquire();
  // Back to the pool (rolled back first if a transaction is open); wakes one waiter, one
  // with precedence first. Closes idle connections past the idle time-out beyond the core.
  void release(sqlite3* handle);
  // The bound and the wait of acquire() (MAX_POOL_CONNECTIONS and POOL_TIMEOUT unless set).
  void set_pool_limits(std::size_t max_connections, std::chrono::milliseconds timeout);
  // How many connections stay open however long they are idle, and how long the others may
  // (POOL_CORE_CONNECTIONS and POOL_IDLE_TIMEOUT unless set).
  void set_idle_limits(std::size_t core, std::chrono::milliseconds idle_timeout);
  // Closes idle connections beyond the core that have been idle at least `idle_for`
  // (oldest first); returns how many it closed. For a quiet server: nothing else would.
  std::size_t close_idle_connections(std::chrono::milliseconds idle_for);
  // Closes every idle connection; connections still lent out close when they come back.
  void dispose();

  struct PoolStats {
    std::size_t open = 0;     // idle, lent and being opened
    std::size_t idle = 0;
    std::size_t waiting = 0;  // threads waiting in acquire()
    std::size_t waiting_first = 0;  // of them, under a PoolPrecedence
  };
  PoolStats pool_stats() const;

 private:
  friend class UnitOfWork;
  // A pooled connection and the statements prepared on it, which live and die with it.
  struct Entry {
    sqlite3* handle = nullptr;
    std::uint64_t generation = 0;
    std::shared_ptr<StatementCache> statements;
    std::thread::id holder;  // the thread it is lent to
    std::chrono::steady_clock::time_point idle_since;  // while idle
  };
  Entry acquire_entry();
  static void close_entry(Entry& entry);

  bool holds_one(std::thread::id thread) const;  // requires mutex_
  // Moves idle connections beyond the core, idle at least idle_for, into `out`. Requires
  // mutex_.
  void take_stale(std::chrono::milliseconds idle_for, std::vector<Entry>& out);
  // Wakes one waiter, one with precedence first. Requires mutex_.
  void wake_one();

  mutable std::mutex mutex_;  // guards everything below
  std::condition_variable freed_;  // a connection came back or closed (waiters without precedence)
  std::condition_variable freed_first_;  // the same, for waiters with precedence
  std::size_t waiting_ = 0;
  std::size_t waiting_first_ = 0;
  std::string uri_;
  std::filesystem::path path_;
  int connect_timeout_ms_ = 30000;
  bool bound_ = false;
  std::uint64_t generation_ = 0;  // bumped by dispose/bind; stale connections close on release
  std::vector<Entry> idle_;  // the most recently released last
  std::vector<Entry> lent_;
  std::size_t opening_ = 0;  // connections being opened, counted against the bound
  std::size_t max_connections_ = MAX_POOL_CONNECTIONS;
  std::chrono::milliseconds pool_timeout_ = POOL_TIMEOUT;
  std::size_t core_connections_ = POOL_CORE_CONNECTIONS;
  std::chrono::milliseconds idle_timeout_ = POOL_IDLE_TIMEOUT;
  std::function<void(sqlite3*)> connect_hook_;
};

// The module's binding.
extern Database db;

// One unit of work on one pooled connection. Its statements are prepared once per connection
// and reused by later units of work on it (a bounded number; the SQL text is the key). Reads run outside a transaction unless one
// is open; the first write (execute) opens one with BEGIN IMMEDIATE, so that concurrent
// writers queue on the busy timeout instead of failing on a stale snapshot. commit() ends
// it; a unit of work destroyed or closed without commit rolls everything back.
// Not thread-safe: one thread owns it.
class UnitOfWork {
 public:
  explicit UnitOfWork(Database& database = db);
  ~UnitOfWork();
  UnitOfWork(const UnitOfWork&) = delete;
  UnitOfWork& operator=(const UnitOfWork&) = delete;

  // Takes the write lock now (BEGIN IMMEDIATE) unless a transaction is open.
  void begin_write();
  void commit();    // no-op without an open transaction
  void rollback();  // no-op without an open transaction
  bool in_transaction() const;
  // Rolls back and gives the connection back; the next use takes a new one.
  void close();

  // A statement that writes (opens the write transaction first); returns rows changed.
  int64_t execute(const std::string& sql, const std::vector<Value>& params = {});
  // A statement that reads; no transaction is opened.
  std::vector<Row> query(const std::string& sql, const std::vector<Value>& params = {});
  // Like query(), but hands each row to `fn` as it is stepped, without building rows. `fn`
  // may run other statements of this unit of work; an exception from it ends the read.
  void each_row(const std::string& sql, const std::vector<Value>& params,
                const std::function<void(const RowView&)>& fn);
  // First column of the first row, or null when there is no row.
  Value scalar(const std::string& sql, const std::vector<Value>& params = {});
  // Runs a schema or pragma statement as it is, inside the open transaction if any.
  void exec_raw(const std::string& sql);
  std::int64_t last_insert_rowid();
  sqlite3* connection();

 private:
  Database& database_;
  sqlite3* handle_ = nullptr;
  StatementCache* statements_ = nullptr;  // of handle_, while it is held
};

}  // namespace app::storage
