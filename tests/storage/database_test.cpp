// The thin SQLite layer: value binding, the connection pool and the unit of work.
#include "storage/database.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "storage/changelog.h"
#include "storage/lifecycle.h"
#include "storage/models.h"
#include "support/busy_pool.h"
#include "support/temp_dir.h"

namespace {

using app::storage::Database;
using app::storage::DatabaseError;
using app::storage::UnitOfWork;
using app::storage::Value;
using nlohmann::json;

class DatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override { database.bind("sqlite:///" + (dir / "test.db").string()); }

  testsupport::TempDir dir{"qs-storage-db"};
  Database database;
};

TEST_F(DatabaseTest, ValuesRoundTripWithTheirSqliteTypes) {
  struct Case {
    Value in;
    Value out;
    const char* sql_type;
  };
  const std::vector<Case> cases = {
      {nullptr, nullptr, "null"},
      {true, 1, "integer"},
      {false, 0, "integer"},
      {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::min(), "integer"},
      {json::parse("9223372036854775807"), std::numeric_limits<std::int64_t>::max(), "integer"},
      {2.5, 2.5, "real"},
      {"中文 text", "中文 text", "text"},
      {std::string("a\0b", 3), std::string("a\0b", 3), "text"},
  };
  UnitOfWork uow(database);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.dump());
    auto rows = uow.query("SELECT ? AS v, typeof(?) AS t", {c.in, c.in});
    EXPECT_EQ(rows.size(), 1u);
    if (rows.size() != 1u) continue;
    EXPECT_EQ(rows[0]["v"], c.out);
    EXPECT_EQ(rows[0]["t"], c.sql_type);
    EXPECT_EQ(rows[0]["v"].type(), c.out.type());
  }
  // A blob reads back as text.
  EXPECT_EQ(uow.scalar("SELECT x'414243'"), "ABC");
  EXPECT_TRUE(uow.scalar("SELECT 1 WHERE 0").is_null());
}

TEST_F(DatabaseTest, UnbindableValuesThrow) {
  UnitOfWork uow(database);
  EXPECT_THROW(uow.query("SELECT ?", {json::parse("18446744073709551615")}), std::out_of_range);
  EXPECT_THROW(uow.query("SELECT ?", {json::object()}), std::invalid_argument);
  EXPECT_THROW(uow.query("SELECT ?", {json::array()}), std::invalid_argument);
  EXPECT_THROW(uow.query("SELECT ?, ?", {1}), std::invalid_argument);
  try {
    uow.query("SELECT * FROM no_such_table");
    FAIL() << "expected DatabaseError";
  } catch (const DatabaseError& e) {
    EXPECT_EQ(e.code(), SQLITE_ERROR);
    EXPECT_STREQ(e.what(), "no such table: no_such_table");
  }
}

TEST(DatabaseBind, AcceptsOnlySqliteFileUris) {
  Database d;
  EXPECT_FALSE(d.bound());
  EXPECT_THROW(d.acquire(), std::logic_error);
  for (const char* uri : {"", "sqlite:///", "sqlite://", "postgresql://host/db", "mysql:///x"}) {
    EXPECT_THROW(d.bind(uri), std::invalid_argument) << uri;
  }
  d.bind("sqlite:////tmp/x.db");
  EXPECT_EQ(d.file_path(), "/tmp/x.db");
  d.bind("sqlite:///relative.db");
  EXPECT_EQ(d.file_path(), "relative.db");
}

TEST_F(DatabaseTest, PoolRunsTheHookOncePerConnectionAndDropsStaleOnes) {
  std::atomic<int> hooked{0};
  database.set_connect_hook([&](sqlite3*) { ++hooked; });
  sqlite3* a = database.acquire();
  sqlite3* b = database.acquire();  // a thread that holds one gets another at once
  EXPECT_NE(a, b);
  EXPECT_EQ(hooked, 2);
  database.release(a);
  EXPECT_EQ(database.acquire(), a);  // the idle one is reused, no new hook
  EXPECT_EQ(hooked, 2);

  database.dispose();
  database.release(a);  // lent before dispose: closed, not pooled
  database.release(a);  // a second release of a closed handle is ignored
  database.release(b);
  sqlite3* c = database.acquire();
  EXPECT_EQ(hooked, 3);
  database.release(c);
}

TEST_F(DatabaseTest, ReleaseRollsBackAnOpenTransaction) {
  UnitOfWork setup(database);
  setup.exec_raw("CREATE TABLE t (x INTEGER)");
  {
    UnitOfWork uow(database);
    uow.execute("INSERT INTO t VALUES (1)");
    EXPECT_TRUE(uow.in_transaction());
    sqlite3* raw = uow.connection();
    uow.close();
    EXPECT_FALSE(uow.in_transaction());
    // The pooled connection came back clean.
    sqlite3* again = database.acquire();
    EXPECT_EQ(again, raw);
    EXPECT_TRUE(sqlite3_get_autocommit(again));
    database.release(again);
  }
  {
    UnitOfWork uow(database);
    uow.execute("INSERT INTO t VALUES (2)");
  }  // destroyed without commit
  EXPECT_EQ(setup.scalar("SELECT count(*) FROM t"), 0);

  UnitOfWork uow(database);
  uow.execute("INSERT INTO t VALUES (3)");
  uow.commit();
  EXPECT_FALSE(uow.in_transaction());
  uow.commit();  // nothing open: no-op
  uow.rollback();
  EXPECT_EQ(setup.scalar("SELECT count(*) FROM t"), 1);
}

TEST_F(DatabaseTest, QueryOpensNoTransactionButExecuteTakesTheWriteLock) {
  UnitOfWork setup(database);
  setup.exec_raw("PRAGMA journal_mode=WAL");
  setup.exec_raw("CREATE TABLE t (x INTEGER)");

  UnitOfWork writer(database);
  writer.query("SELECT count(*) FROM t");
  EXPECT_FALSE(writer.in_transaction());
  writer.execute("INSERT INTO t VALUES (1)");
  EXPECT_TRUE(writer.in_transaction());

  // While the writer holds the lock, another BEGIN IMMEDIATE is refused (no wait here).
  UnitOfWork other(database);
  other.exec_raw("PRAGMA busy_timeout=0");
  try {
    other.begin_write();
    FAIL() << "expected SQLITE_BUSY";
  } catch (const DatabaseError& e) {
    EXPECT_EQ(e.code() & 0xff, SQLITE_BUSY);
  }
  writer.commit();
  other.begin_write();
  EXPECT_TRUE(other.in_transaction());
}

// Writers that read first and then write queue on the busy timeout instead of failing on
// a stale snapshot, and each change gets its own version.
TEST_F(DatabaseTest, ConcurrentReadThenWriteTransactionsAllSucceed) {
  database.set_connect_hook([](sqlite3* c) { app::storage::_apply_sqlite_pragmas(c); });
  {
    UnitOfWork setup(database);
    app::storage::create_all(setup);
  }
  constexpr int kThreads = 4;
  constexpr int kEach = 25;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        try {
          UnitOfWork uow(database);
          auto before = uow.scalar("SELECT count(*) FROM change_logs").get<std::int64_t>();
          auto v =
              app::storage::_generate_changelog_and_version(uow, "n" + std::to_string(t), "note", "update");
          if (v <= before) ++failures;
          uow.commit();
        } catch (const std::exception&) {
          ++failures;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  UnitOfWork check(database);
  auto rows = check.query("SELECT count(*) AS n, min(version) AS lo, max(version) AS hi FROM change_logs");
  EXPECT_EQ(rows[0]["n"], kThreads * kEach);
  EXPECT_EQ(rows[0]["lo"], 1);
  EXPECT_EQ(rows[0]["hi"], kThreads * kEach);
}

// Statements are kept per connection and reused; a kept statement must come back to the next
// user reset: no stale snapshot, no bindings, and usable again from inside its own rows.
TEST_F(DatabaseTest, ReusedStatementsHoldNoSnapshotAndNest) {
  UnitOfWork setup(database);
  setup.exec_raw("PRAGMA journal_mode=WAL");
  setup.exec_raw("CREATE TABLE t (x INTEGER, s TEXT)");
  setup.execute("INSERT INTO t VALUES (1, 'a'), (2, NULL), (3, '中' || char(0) || 'b')");
  setup.commit();

  UnitOfWork reader(database);
  // Reads only the first of three rows: the statement stops mid-way.
  EXPECT_EQ(reader.scalar("SELECT x FROM t ORDER BY x"), 1);
  {
    UnitOfWork writer(database);
    writer.execute("UPDATE t SET x = x + 10");
    writer.commit();
  }
  EXPECT_EQ(reader.scalar("SELECT x FROM t ORDER BY x"), 11);

  // The same text again while its rows are being read, and typed access to each row.
  std::vector<std::string> seen;
  reader.each_row("SELECT x, s FROM t WHERE x > ? ORDER BY x", {10}, [&](const app::storage::RowView& row) {
    std::string line = std::to_string(row.integer(0)) + ":";
    line += row.type(1) == SQLITE_NULL ? "null" : std::string(row.text(1));
    std::size_t inner = 0;
    reader.each_row("SELECT x, s FROM t WHERE x > ? ORDER BY x", {row.integer(0)},
                    [&](const app::storage::RowView&) { ++inner; });
    seen.push_back(line + "/" + std::to_string(inner));
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"11:a/2", "12:null/1", std::string("13:中\0b/0", 10)}));
  // A failure inside the callback leaves the statement fit for the next use.
  EXPECT_THROW(reader.each_row("SELECT x FROM t", {},
                               [](const app::storage::RowView&) { throw std::runtime_error("stop"); }),
               std::runtime_error);
  EXPECT_EQ(reader.query("SELECT x FROM t").size(), 3u);

  // A table dropped and made anew with other columns: the kept statement follows it.
  reader.close();
  setup.exec_raw("DROP TABLE t");
  setup.exec_raw("CREATE TABLE t (s TEXT, x INTEGER)");
  setup.exec_raw("INSERT INTO t VALUES ('z', 7)");
  EXPECT_EQ(reader.scalar("SELECT x FROM t ORDER BY x"), 7);
}

// The pool never has more than MAX_POOL_CONNECTIONS open for threads that each hold one: the
// next such thread waits for a release or times out, while a thread that already holds one
// (a nested unit of work) gets another at once instead of waiting on itself.
TEST_F(DatabaseTest, PoolIsBoundedAndOnlyEmptyHandedThreadsWait) {
  using app::storage::MAX_POOL_CONNECTIONS;
  using app::storage::PoolTimeout;
  database.set_pool_limits(MAX_POOL_CONNECTIONS, std::chrono::milliseconds(100));
  std::mutex m;
  std::condition_variable cv;
  std::size_t holding = 0;
  bool done = false;
  std::vector<std::thread> holders;
  for (std::size_t i = 0; i + 1 < MAX_POOL_CONNECTIONS; ++i) {
    holders.emplace_back([&] {
      UnitOfWork uow(database);
      uow.scalar("SELECT 1");
      std::unique_lock lock(m);
      ++holding;
      cv.notify_all();
      cv.wait(lock, [&] { return done; });
    });
  }
  {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return holding + 1 == MAX_POOL_CONNECTIONS; });
  }
  sqlite3* mine = database.acquire();  // the last free place

  auto elsewhere = [&] {
    return std::async(std::launch::async, [&] {
      sqlite3* h = database.acquire();
      database.release(h);
      return h;
    });
  };
  try {
    elsewhere().get();
    ADD_FAILURE() << "a connection beyond the bound was lent";
  } catch (const PoolTimeout& e) {
    EXPECT_EQ(e.code(), SQLITE_BUSY);  // read like a database that stayed locked
  }

  {
    UnitOfWork nested(database);  // on this thread, which holds `mine`
    EXPECT_EQ(nested.scalar("SELECT 2"), 2);
  }

  database.set_pool_limits(MAX_POOL_CONNECTIONS, std::chrono::seconds(60));
  auto waiter = elsewhere();
  database.release(mine);
  EXPECT_EQ(waiter.get(), mine);  // handed the released one, not a new one

  {
    std::lock_guard lock(m);
    done = true;
  }
  cv.notify_all();
  for (auto& t : holders) t.join();
}

}  // namespace

namespace {

TEST_F(DatabaseTest, SqliteKeepsNoMemoryStatistics) {
  // On, they take one process-wide mutex on every allocation: concurrent queries queue on it.
  EXPECT_TRUE(app::storage::turn_off_memory_statistics());
  UnitOfWork uow(database);
  uow.execute("CREATE TABLE t (x TEXT)");
  for (int i = 0; i < 100; ++i) uow.execute("INSERT INTO t VALUES (?)", {std::string(1000, 'x')});
  uow.commit();
  EXPECT_EQ(uow.scalar("SELECT count(*) FROM t"), 100);
  EXPECT_EQ(sqlite3_memory_used(), 0);
  EXPECT_EQ(sqlite3_memory_highwater(0), 0);
}

// Polls until `done` holds (the pool's waiters are seen through its statistics).
template <class Done>
bool eventually(Done done) {
  for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return done();
}

TEST_F(DatabaseTest, ThreadsWithPrecedenceAreServedFirst) {
  database.set_pool_limits(1, std::chrono::seconds(60));
  sqlite3* held = database.acquire();
  std::mutex m;
  std::vector<std::string> order;
  auto take = [&](const char* who, bool first) {
    return std::thread([&, who, first] {
      std::optional<app::storage::PoolPrecedence> precedence;
      if (first) precedence.emplace();
      sqlite3* h = database.acquire();
      {
        std::lock_guard lock(m);
        order.push_back(who);
      }
      database.release(h);
    });
  };
  auto plain = take("plain", false);
  EXPECT_TRUE(eventually([&] { return database.pool_stats().waiting == 1; }));
  auto begun = take("begun", true);
  EXPECT_TRUE(eventually([&] { return database.pool_stats().waiting_first == 1; }));
  database.release(held);
  begun.join();
  plain.join();
  EXPECT_EQ(order, (std::vector<std::string>{"begun", "plain"}));
}

TEST_F(DatabaseTest, WorkWithPrecedenceIsNotStarvedByPlainWork) {
  // One connection, taken again and again by plain work the moment it comes back: work with
  // precedence (an answer sent in batches) gets the next one freed instead of timing out.
  database.set_pool_limits(1, std::chrono::seconds(1));
  int served = 0;
  {
    testsupport::BusyPool busy(4, database);
    ASSERT_TRUE(eventually([&] { return database.pool_stats().waiting > 0; }));
    for (int batch = 0; batch < 10; ++batch) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the batch goes out
      app::storage::PoolPrecedence first;
      try {
        UnitOfWork uow(database);
        uow.scalar("SELECT 1");
        ++served;
      } catch (const app::storage::PoolTimeout&) {
      }
    }
  }
  EXPECT_EQ(served, 10);
}

TEST_F(DatabaseTest, IdleConnectionsBeyondTheCoreAreClosed) {
  database.set_idle_limits(2, std::chrono::milliseconds(500));
  std::vector<sqlite3*> handles;
  for (int i = 0; i < 6; ++i) handles.push_back(database.acquire());  // one thread may hold many
  for (auto* h : handles) database.release(h);
  EXPECT_EQ(database.pool_stats().open, 6u);  // none idle long enough yet

  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  {
    UnitOfWork uow(database);  // served at once by a pooled connection
    EXPECT_EQ(uow.scalar("SELECT 1"), 1);
  }
  EXPECT_EQ(database.pool_stats().open, 2u);  // the core stays

  database.set_idle_limits(1, std::chrono::minutes(1));
  EXPECT_EQ(database.close_idle_connections(std::chrono::milliseconds(0)), 1u);
  EXPECT_EQ(database.pool_stats().open, 1u);
  UnitOfWork uow(database);
  EXPECT_EQ(uow.scalar("SELECT 2"), 2);
}

}  // namespace
