#include "database.h"

#include <algorithm>
#include <atomic>
#include <iterator>
#include <limits>
#include <unordered_map>
#include <utility>

namespace app::storage {

Database db;

bool turn_off_memory_statistics() {
  // sqlite3_config refuses (SQLITE_MISUSE) once SQLite has initialized, with them on.
  static const bool off = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK;
  return off;
}

namespace {

// Before anything in the process can open a database.
[[maybe_unused]] const bool memory_statistics_off_at_load = turn_off_memory_statistics();

std::atomic<bool> work_interrupted{false};

// SQLite's busy handler (the one PRAGMA busy_timeout sets too) sleeps through the file's VFS
// between its tries and counts the time it asked for, not the time slept. The process's
// default VFS is a copy of SQLite's own whose sleep returns at once after a stop, so that any
// wait for a lock ends then, whatever busy timeout is set.
int (*default_sleep)(sqlite3_vfs*, int) = nullptr;

int stoppable_sleep(sqlite3_vfs* vfs, int microseconds) {
  if (work_interrupted.load(std::memory_order_relaxed)) return microseconds;
  return default_sleep(vfs, microseconds);
}

// Made the default when the library loads, before anything can open a database, so that
// every connection of the process uses it, and a VFS that a caller later stacks on the
// default wraps it. Should SQLite refuse it, connections work as ever; only a stop does not
// end their waits.
bool register_stoppable_vfs() {
  sqlite3_vfs* base = sqlite3_vfs_find(nullptr);
  if (!base) return false;
  static sqlite3_vfs copy = *base;
  default_sleep = base->xSleep;
  copy.xSleep = stoppable_sleep;
  copy.zName = "quillmere-stoppable";
  return sqlite3_vfs_register(&copy, 1) == SQLITE_OK;
}

[[maybe_unused]] const bool stoppable_vfs_at_load = register_stoppable_vfs();

// Work that runs long (a migration, an integrity check) ends soon after a stop.
int stop_long_work(void*) { return work_interrupted.load(std::memory_order_relaxed) ? 1 : 0; }

[[noreturn]] void throw_error(sqlite3* handle, int rc) {
  int code = handle ? sqlite3_extended_errcode(handle) : rc;
  if (code == SQLITE_OK) code = rc;
  std::string message = handle ? sqlite3_errmsg(handle) : sqlite3_errstr(rc);
  throw DatabaseError(code, message);
}

Value column_value(sqlite3_stmt* stmt, int i) {
  switch (sqlite3_column_type(stmt, i)) {
    case SQLITE_INTEGER:
      return Value(static_cast<std::int64_t>(sqlite3_column_int64(stmt, i)));
    case SQLITE_FLOAT:
      return Value(sqlite3_column_double(stmt, i));
    case SQLITE_TEXT: {
      auto p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
      return Value(std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, i))));
    }
    case SQLITE_BLOB: {
      auto p = static_cast<const char*>(sqlite3_column_blob(stmt, i));
      return Value(std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, i))));
    }
    default:
      return Value(nullptr);
  }
}

sqlite3_stmt* prepare(sqlite3* handle, const std::string& sql, unsigned flags) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v3(handle, sql.c_str(), static_cast<int>(sql.size()), flags, &stmt, nullptr);
  if (rc != SQLITE_OK) throw_error(handle, rc);
  if (!stmt) throw DatabaseError(SQLITE_MISUSE, "empty statement");
  return stmt;
}

}  // namespace

void interrupt_database_work() { work_interrupted.store(true); }

bool database_work_interrupted() { return work_interrupted.load(); }

// Statements of one connection by SQL text. Only the connection's current user touches it,
// so it has no lock. A statement in use is marked busy: a nested use of the same text gets
// a statement of its own.
class StatementCache {
 public:
  explicit StatementCache(sqlite3* handle) : handle_(handle) {}
  ~StatementCache() { clear(); }
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;

  // The statement for `sql`, marked busy; nullptr `slot` means a one-off statement.
  sqlite3_stmt* take(const std::string& sql, bool*& busy) {
    busy = nullptr;
    if (auto it = slots_.find(sql); it != slots_.end()) {
      if (!it->second.busy) {
        it->second.busy = true;
        busy = &it->second.busy;
        return it->second.stmt;
      }
      return prepare(handle_, sql, 0);
    }
    if (slots_.size() >= kMaxStatements) evict_one();
    if (slots_.size() >= kMaxStatements) return prepare(handle_, sql, 0);
    sqlite3_stmt* stmt = prepare(handle_, sql, SQLITE_PREPARE_PERSISTENT);
    auto& slot = slots_[sql];
    slot.stmt = stmt;
    slot.busy = true;
    busy = &slot.busy;
    return stmt;
  }

  void clear() {
    for (auto& [sql, slot] : slots_) sqlite3_finalize(slot.stmt);
    slots_.clear();
  }

 private:
  // Statement texts come from our code, so they are few; the bound only guards against a
  // caller that builds texts from values.
  static constexpr std::size_t kMaxStatements = 128;

  struct Slot {
    sqlite3_stmt* stmt = nullptr;
    bool busy = false;
  };

  void evict_one() {
    for (auto it = slots_.begin(); it != slots_.end(); ++it) {
      if (it->second.busy) continue;
      sqlite3_finalize(it->second.stmt);
      slots_.erase(it);
      return;
    }
  }

  sqlite3* handle_;
  std::unordered_map<std::string, Slot> slots_;
};

namespace {

// One use of a statement: prepared anew, or taken from a connection's cache and handed back
// reset (so it holds no read snapshot) with its bindings cleared.
class Statement {
 public:
  Statement(sqlite3* handle, const std::string& sql, StatementCache* cache = nullptr) : handle_(handle) {
    stmt_ = cache ? cache->take(sql, busy_) : prepare(handle, sql, 0);
  }
  ~Statement() {
    if (!busy_) {
      sqlite3_finalize(stmt_);
      return;
    }
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    *busy_ = false;
  }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  void bind(const std::vector<Value>& params) {
    if (static_cast<int>(params.size()) != sqlite3_bind_parameter_count(stmt_)) {
      throw std::invalid_argument("statement expects " + std::to_string(sqlite3_bind_parameter_count(stmt_)) +
                                  " parameters, got " + std::to_string(params.size()));
    }
    for (std::size_t i = 0; i < params.size(); ++i) bind_one(static_cast<int>(i) + 1, params[i]);
  }

  // true while a row is available.
  bool step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    throw_error(handle_, rc);
  }

  sqlite3_stmt* get() const { return stmt_; }
  int column_count() const { return sqlite3_column_count(stmt_); }
  Value column(int i) const { return column_value(stmt_, i); }

  Row row() const {
    Row out = Row::object();
    for (int i = 0, n = column_count(); i < n; ++i) out[sqlite3_column_name(stmt_, i)] = column(i);
    return out;
  }

 private:
  void bind_one(int index, const Value& v) {
    int rc = SQLITE_OK;
    switch (v.type()) {
      case Value::value_t::null:
        rc = sqlite3_bind_null(stmt_, index);
        break;
      case Value::value_t::boolean:
        rc = sqlite3_bind_int64(stmt_, index, v.get<bool>() ? 1 : 0);
        break;
      case Value::value_t::number_integer:
        rc = sqlite3_bind_int64(stmt_, index, v.get<std::int64_t>());
        break;
      case Value::value_t::number_unsigned: {
        auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
          throw std::out_of_range("integer parameter " + std::to_string(u) + " does not fit in 64 bits");
        }
        rc = sqlite3_bind_int64(stmt_, index, static_cast<std::int64_t>(u));
        break;
      }
      case Value::value_t::number_float:
        rc = sqlite3_bind_double(stmt_, index, v.get<double>());
        break;
      case Value::value_t::string: {
        const auto& s = v.get_ref<const std::string&>();
        rc = sqlite3_bind_text64(stmt_, index, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        break;
      }
      default:
        throw std::invalid_argument(std::string("cannot bind a JSON ") + v.type_name() + " as an SQL value");
    }
    if (rc != SQLITE_OK) throw_error(handle_, rc);
  }

  sqlite3* handle_;
  sqlite3_stmt* stmt_ = nullptr;
  bool* busy_ = nullptr;  // the cache's mark, when the statement is the cache's
};


void exec_on(sqlite3* handle, const std::string& sql) {
  char* err = nullptr;
  int rc = sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string message = err ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    int code = sqlite3_extended_errcode(handle);
    throw DatabaseError(code == SQLITE_OK ? rc : code, message);
  }
}

std::vector<Row> query_on(sqlite3* handle, const std::string& sql, const std::vector<Value>& params,
                          StatementCache* cache = nullptr) {
  Statement stmt(handle, sql, cache);
  stmt.bind(params);
  std::vector<Row> rows;
  while (stmt.step()) rows.push_back(stmt.row());
  return rows;
}

std::int64_t execute_on(sqlite3* handle, const std::string& sql, const std::vector<Value>& params,
                        StatementCache* cache = nullptr) {
  Statement stmt(handle, sql, cache);
  stmt.bind(params);
  while (stmt.step()) {
  }
  return sqlite3_changes64(handle);
}

Value scalar_on(sqlite3* handle, const std::string& sql, const std::vector<Value>& params,
                StatementCache* cache = nullptr) {
  Statement stmt(handle, sql, cache);
  stmt.bind(params);
  if (!stmt.step() || stmt.column_count() == 0) return Value(nullptr);
  return stmt.column(0);
}

sqlite3* open_handle(const std::filesystem::path& path, int busy_timeout_ms) {
  sqlite3* handle = nullptr;
  // FULLMUTEX: a connection may move between threads (one user at a time).
  int rc = sqlite3_open_v2(path.c_str(), &handle,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    std::string message = handle ? sqlite3_errmsg(handle) : sqlite3_errstr(rc);
    int code = handle ? sqlite3_extended_errcode(handle) : rc;
    sqlite3_close_v2(handle);
    throw DatabaseError(code, message);
  }
  sqlite3_extended_result_codes(handle, 1);
  sqlite3_busy_timeout(handle, busy_timeout_ms);
  sqlite3_progress_handler(handle, 1000, stop_long_work, nullptr);
  return handle;
}

}  // namespace

// ---- Connection ----

Connection::~Connection() {
  if (handle_) sqlite3_close_v2(handle_);
}

void Connection::close() {
  if (!handle_) return;
  int rc = sqlite3_close(handle_);
  if (rc != SQLITE_OK) throw_error(handle_, rc);
  handle_ = nullptr;
}

std::unique_ptr<Connection> Connection::open(const std::filesystem::path& path, int busy_timeout_ms) {
  return std::make_unique<Connection>(open_handle(path, busy_timeout_ms));
}

void Connection::exec(const std::string& sql) { exec_on(handle_, sql); }

std::vector<Row> Connection::query(const std::string& sql, const std::vector<Value>& params) {
  return query_on(handle_, sql, params);
}

int64_t Connection::execute(const std::string& sql, const std::vector<Value>& params) {
  return execute_on(handle_, sql, params);
}

// ---- RowView ----

std::string_view RowView::text(int i) const {
  // The pointer first, then the size, as SQLite asks.
  auto p = static_cast<const char*>(sqlite3_column_blob(stmt_, i));
  return p ? std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i))) : std::string_view();
}

Value RowView::value(int i) const { return column_value(stmt_, i); }

// ---- Database ----

Database::~Database() {
  for (auto& entry : idle_) close_entry(entry);
  idle_.clear();
}

void Database::close_entry(Entry& entry) {
  // Statements first: a connection with live statements would linger as a zombie.
  if (entry.statements) entry.statements->clear();
  entry.statements.reset();
  sqlite3_close_v2(entry.handle);
  entry.handle = nullptr;
}

std::optional<std::filesystem::path> sqlite_file_of_uri(const std::string& uri) {
  static const std::string prefix = "sqlite:///";
  if (uri.compare(0, prefix.size(), prefix) != 0 || uri.size() == prefix.size()) return std::nullopt;
  return std::filesystem::path(uri.substr(prefix.size()));
}

void Database::bind(const std::string& uri, int connect_timeout_seconds) {
  const auto file = sqlite_file_of_uri(uri);
  if (!file) throw std::invalid_argument("unsupported database URI: " + uri);
  dispose();
  std::lock_guard lock(mutex_);
  uri_ = uri;
  path_ = *file;
  connect_timeout_ms_ = connect_timeout_seconds * 1000;
  bound_ = true;
}

bool Database::bound() const {
  std::lock_guard lock(mutex_);
  return bound_;
}

std::string Database::uri() const {
  std::lock_guard lock(mutex_);
  return uri_;
}

std::filesystem::path Database::file_path() const {
  std::lock_guard lock(mutex_);
  if (!bound_) throw std::logic_error("database binding is not bound");
  return path_;
}

void Database::set_connect_hook(std::function<void(sqlite3*)> hook) {
  std::lock_guard lock(mutex_);
  connect_hook_ = std::move(hook);
}

void Database::set_pool_limits(std::size_t max_connections, std::chrono::milliseconds timeout) {
  {
    std::lock_guard lock(mutex_);
    max_connections_ = max_connections;
    pool_timeout_ = timeout;
  }
  freed_.notify_all();
  freed_first_.notify_all();
}

void Database::set_idle_limits(std::size_t core, std::chrono::milliseconds idle_timeout) {
  std::lock_guard lock(mutex_);
  core_connections_ = core;
  idle_timeout_ = idle_timeout;
}

Database::PoolStats Database::pool_stats() const {
  std::lock_guard lock(mutex_);
  return {idle_.size() + lent_.size() + opening_, idle_.size(), waiting_, waiting_first_};
}

sqlite3* Database::acquire() { return acquire_entry().handle; }

bool Database::holds_one(std::thread::id thread) const {
  return std::any_of(lent_.begin(), lent_.end(), [&](const Entry& e) { return e.holder == thread; });
}

void Database::wake_one() {
  if (waiting_first_ > 0) {
    freed_first_.notify_one();
  } else {
    freed_.notify_one();
  }
}

void Database::take_stale(std::chrono::milliseconds idle_for, std::vector<Entry>& out) {
  const auto now = std::chrono::steady_clock::now();
  // idle_ is used from its back, so its front holds the connections idle the longest.
  std::size_t stale = 0;
  const std::size_t open = idle_.size() + lent_.size() + opening_;
  while (stale < idle_.size() && open - stale > core_connections_ && now - idle_[stale].idle_since >= idle_for)
    ++stale;
  if (stale == 0) return;
  std::move(idle_.begin(), idle_.begin() + static_cast<std::ptrdiff_t>(stale), std::back_inserter(out));
  idle_.erase(idle_.begin(), idle_.begin() + static_cast<std::ptrdiff_t>(stale));
}

std::size_t Database::close_idle_connections(std::chrono::milliseconds idle_for) {
  std::vector<Entry> closing;
  {
    std::lock_guard lock(mutex_);
    take_stale(idle_for, closing);
  }
  for (auto& entry : closing) close_entry(entry);
  return closing.size();
}

namespace {
thread_local bool has_precedence = false;
}  // namespace

PoolPrecedence::PoolPrecedence() : previous_(std::exchange(has_precedence, true)) {}
PoolPrecedence::~PoolPrecedence() { has_precedence = previous_; }

Database::Entry Database::acquire_entry() {
  const auto me = std::this_thread::get_id();
  const bool first = has_precedence;
  std::filesystem::path path;
  int timeout_ms = 0;
  std::uint64_t gen = 0;
  std::function<void(sqlite3*)> hook;
  {
    std::unique_lock lock(mutex_);
    const auto deadline = std::chrono::steady_clock::now() + pool_timeout_;
    for (;;) {
      if (!bound_) throw std::logic_error("database binding is not bound");
      // Without precedence a thread steps aside while one with it waits.
      const bool my_turn = first || waiting_first_ == 0;
      if (my_turn && !idle_.empty()) {
        Entry entry = std::move(idle_.back());
        idle_.pop_back();
        entry.holder = me;
        lent_.push_back(entry);
        return entry;
      }
      if ((my_turn && lent_.size() + opening_ < max_connections_) || holds_one(me)) break;
      if (std::chrono::steady_clock::now() >= deadline) {
        throw PoolTimeout("no free database connection within " + std::to_string(pool_timeout_.count()) +
                          " ms (" + std::to_string(max_connections_) + " in use)");
      }
      auto& waiters = first ? waiting_first_ : waiting_;
      ++waiters;
      (first ? freed_first_ : freed_).wait_until(lock, deadline);
      --waiters;
      // The last waiter with precedence gone: the others' turn, if something is free.
      if (first && waiting_first_ == 0 && waiting_ > 0) freed_.notify_all();
    }
    ++opening_;
    path = path_;
    timeout_ms = connect_timeout_ms_;
    gen = generation_;
    hook = connect_hook_;
  }
  // Opening and the hook run without the lock: they may wait on the busy timeout.
  Entry entry{nullptr, gen, nullptr, me, {}};
  try {
    entry.handle = open_handle(path, timeout_ms);
    entry.statements = std::make_shared<StatementCache>(entry.handle);
    if (hook) hook(entry.handle);
  } catch (...) {
    if (entry.handle) close_entry(entry);
    {
      std::lock_guard lock(mutex_);
      --opening_;
      wake_one();
    }
    throw;
  }
  std::lock_guard lock(mutex_);
  --opening_;
  lent_.push_back(entry);
  return entry;
}

void Database::release(sqlite3* handle) {
  if (!handle) return;
  Entry entry;
  {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(lent_.begin(), lent_.end(), [&](const Entry& e) { return e.handle == handle; });
    if (it == lent_.end()) return;  // not ours, or released twice: do not touch it
    entry = std::move(*it);
    // Still counted as lent until it is pooled or closed, so that the bound holds.
    it->holder = std::thread::id();
  }
  if (!sqlite3_get_autocommit(handle)) sqlite3_exec(handle, "ROLLBACK", nullptr, nullptr, nullptr);
  auto forget = [&] {
    lent_.erase(std::find_if(lent_.begin(), lent_.end(), [&](const Entry& e) { return e.handle == handle; }));
  };
  std::vector<Entry> stale;
  {
    std::lock_guard lock(mutex_);
    // A connection still inside a transaction after the rollback is not fit for reuse; one
    // opened beyond the bound by a nested unit of work closes.
    if (entry.generation == generation_ && bound_ && idle_.size() + lent_.size() + opening_ <= max_connections_ &&
        sqlite3_get_autocommit(handle)) {
      forget();
      entry.idle_since = std::chrono::steady_clock::now();
      idle_.push_back(entry);
      entry.handle = nullptr;
      take_stale(idle_timeout_, stale);
      wake_one();
    }
  }
  for (auto& e : stale) close_entry(e);
  if (entry.handle) {
    // Closed before its place is given up, so that the bound holds for open descriptors too.
    close_entry(entry);
    std::lock_guard lock(mutex_);
    forget();
    wake_one();
  }
}

void Database::dispose() {
  std::vector<Entry> closing;
  {
    std::lock_guard lock(mutex_);
    closing.swap(idle_);
    ++generation_;
  }
  for (auto& entry : closing) close_entry(entry);
  freed_.notify_all();
  freed_first_.notify_all();
}

// ---- UnitOfWork ----

UnitOfWork::UnitOfWork(Database& database) : database_(database) {}

UnitOfWork::~UnitOfWork() { close(); }

sqlite3* UnitOfWork::connection() {
  if (!handle_) {
    auto entry = database_.acquire_entry();
    handle_ = entry.handle;
    // The pool keeps the cache alive while the connection is lent to us.
    statements_ = entry.statements.get();
  }
  return handle_;
}

bool UnitOfWork::in_transaction() const { return handle_ && !sqlite3_get_autocommit(handle_); }

void UnitOfWork::begin_write() {
  sqlite3* h = connection();
  if (sqlite3_get_autocommit(h)) execute_on(h, "BEGIN IMMEDIATE", {}, statements_);
}

void UnitOfWork::commit() {
  if (in_transaction()) execute_on(handle_, "COMMIT", {}, statements_);
}

void UnitOfWork::rollback() {
  if (in_transaction()) exec_on(handle_, "ROLLBACK");
}

void UnitOfWork::close() {
  if (!handle_) return;
  sqlite3* h = std::exchange(handle_, nullptr);
  statements_ = nullptr;
  try {
    if (!sqlite3_get_autocommit(h)) exec_on(h, "ROLLBACK");
  } catch (...) {
    // release() tries once more and drops a connection it cannot clean
  }
  database_.release(h);
}

int64_t UnitOfWork::execute(const std::string& sql, const std::vector<Value>& params) {
  begin_write();
  return execute_on(handle_, sql, params, statements_);
}

std::vector<Row> UnitOfWork::query(const std::string& sql, const std::vector<Value>& params) {
  sqlite3* h = connection();
  return query_on(h, sql, params, statements_);
}

void UnitOfWork::each_row(const std::string& sql, const std::vector<Value>& params,
                          const std::function<void(const RowView&)>& fn) {
  sqlite3* h = connection();
  Statement stmt(h, sql, statements_);
  stmt.bind(params);
  const RowView row(stmt.get());
  while (stmt.step()) fn(row);
}

Value UnitOfWork::scalar(const std::string& sql, const std::vector<Value>& params) {
  sqlite3* h = connection();
  return scalar_on(h, sql, params, statements_);
}

void UnitOfWork::exec_raw(const std::string& sql) { exec_on(connection(), sql); }

std::int64_t UnitOfWork::last_insert_rowid() { return sqlite3_last_insert_rowid(connection()); }

}  // namespace app::storage
