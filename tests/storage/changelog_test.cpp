// The version clock: the change log's row id hands out versions, without gaps and across
// restarts; and the clock readings the tables and the console use.
#include "storage/changelog.h"

#include <gtest/gtest.h>

#include <ctime>
#include <future>
#include <memory>
#include <thread>

#include "clock.h"
#include "storage/models.h"
#include "support/temp_dir.h"

namespace {

using namespace app::storage;

// A local wall-clock time as a time point.
app::clock::SystemTime local_time(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // -1 lets mktime decide daylight saving, so the result is the instant whose local reading is
  // exactly these fields.
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

class ChangeLogTest : public ::testing::Test {
 protected:
  // A file database, so a second Database bound to the same URI sees the committed rows.
  void SetUp() override {
    database.bind(uri());
    UnitOfWork setup(database);
    create_all(setup);
  }
  // Clearing the override returns later tests to the real clock.
  void TearDown() override { app::clock::set_now_for_tests({}); }
  std::string uri() const { return "sqlite:///" + (dir / "clock.db").string(); }
  void set_now(app::clock::SystemTime t) {
    app::clock::set_now_for_tests([t] { return t; });
  }

  testsupport::TempDir dir{"qs-storage-clock"};
  Database database;
};

// Versions are row ids: a rollback, or dropping the unit of work without commit, discards row 3,
// so 3 is handed out again.
TEST_F(ChangeLogTest, VersionsStartAtOneAndRolledBackNumbersAreReused) {
  {
    UnitOfWork uow(database);
    EXPECT_EQ(_generate_changelog_and_version(uow, "f1", "folder", "create"), 1);
    EXPECT_EQ(_generate_changelog_and_version(uow, "f2", "folder", "create"), 2);
    EXPECT_TRUE(uow.in_transaction());  // never commits by itself
    uow.commit();
  }
  {
    UnitOfWork uow(database);
    EXPECT_EQ(_generate_changelog_and_version(uow, "n1", "note", "update"), 3);
    uow.rollback();
  }
  {
    UnitOfWork uow(database);
    EXPECT_EQ(_generate_changelog_and_version(uow, "n1", "note", "update"), 3);
  }  // dropped without commit
  UnitOfWork uow(database);
  EXPECT_EQ(_generate_changelog_and_version(uow, "n1", "note", "update"), 3);
  uow.commit();
  EXPECT_EQ(uow.scalar("SELECT max(version) FROM change_logs"), 3);
}

TEST_F(ChangeLogTest, NumberingContinuesAfterReopeningAndRestartsOnAnEmptyLog) {
  {
    UnitOfWork uow(database);
    for (int i = 0; i < 5; ++i) _generate_changelog_and_version(uow, "t1", "tag", "update");
    uow.commit();
  }
  // After dispose and reopening, numbering goes on from the stored rows, giving 6.
  database.dispose();
  Database reopened;
  reopened.bind(uri());
  {
    UnitOfWork uow(reopened);
    EXPECT_EQ(_generate_changelog_and_version(uow, "t1", "tag", "delete"), 6);
    uow.commit();
  }
  // Numbers are the row ids, not a separate counter: nothing remembers deleted rows.
  UnitOfWork uow(reopened);
  // Rows 5 and 6 go, the highest left is 4, so the next version is 5.
  uow.execute("DELETE FROM change_logs WHERE version >= 5");
  EXPECT_EQ(_generate_changelog_and_version(uow, "t1", "tag", "delete"), 5);
  uow.execute("DELETE FROM change_logs");
  EXPECT_EQ(_generate_changelog_and_version(uow, "t1", "tag", "delete"), 1);
}

TEST_F(ChangeLogTest, RowsCarryTheirFieldsWholeAndTheLocalCreationTime) {
  set_now(local_time(2024, 2, 29, 7, 5, 9));
  const std::string long_id = "abcdefghij0123456789|klmnopqrst0123456789";
  UnitOfWork uow(database);
  auto v = _generate_changelog_and_version(uow, long_id, "note_tag", "create");
  // The long id with its "|" is stored whole, and created_at is the pinned local time as text.
  auto row = get(uow, ChangeLog, v);
  ASSERT_TRUE(row);
  EXPECT_EQ(*row, (nlohmann::json{{"version", v},
                                  {"item_id", long_id},
                                  {"item_type", "note_tag"},
                                  {"action", "create"},
                                  {"created_at", "2024-02-29 07:05:09"}}));
}

TEST_F(ChangeLogTest, ClockReadingsFollowTheClockSeam) {
  set_now(app::clock::SystemTime(std::chrono::microseconds(1700000000123999)));
  EXPECT_EQ(_now_epoch_ms(), 1700000000123);  // fraction of a millisecond dropped
  // The date and time texts are local readings of the clock seam.
  set_now(local_time(1999, 12, 31, 23, 59, 59));
  EXPECT_EQ(_today_date_str(), "1999-12-31");
  EXPECT_EQ(_now_local_datetime_str(), "1999-12-31 23:59:59");
}

TEST_F(ChangeLogTest, TodayCountMatchesOnlyRowsOfTheLocalDate) {
  UnitOfWork uow(database);
  auto log_at = [&](app::clock::SystemTime t) {
    set_now(t);
    _generate_changelog_and_version(uow, "x", "note", "update");
  };
  // Rows at both ends of 1 June count for that date, 00:00:00 on 2 June only for 2 June, and 31
  // May for none of the days asked; the row with NULL created_at never counts, giving 2, 1 and 0.
  log_at(local_time(2024, 6, 1, 0, 0, 0));
  log_at(local_time(2024, 6, 1, 23, 59, 59));
  log_at(local_time(2024, 6, 2, 0, 0, 0));
  log_at(local_time(2024, 5, 31, 23, 59, 59));
  uow.execute(
      "INSERT INTO change_logs (item_id, item_type, action, created_at) VALUES ('y', 'note', 'update', "
      "NULL)");
  uow.commit();

  set_now(local_time(2024, 6, 1, 12, 0, 0));
  EXPECT_EQ(_today_changelog_count(uow), 2);
  set_now(local_time(2024, 6, 2, 12, 0, 0));
  EXPECT_EQ(_today_changelog_count(uow), 1);
  set_now(local_time(2024, 6, 3, 12, 0, 0));
  EXPECT_EQ(_today_changelog_count(uow), 0);
  // Counting must not leave a transaction open.
  EXPECT_FALSE(uow.in_transaction());
}

TEST_F(ChangeLogTest, AFailedInsertReachesTheCaller) {
  UnitOfWork uow(database);
  // With the table gone the insert fails, and the DatabaseError reaches the caller instead of
  // being swallowed.
  uow.exec_raw("DROP TABLE change_logs");
  EXPECT_THROW(_generate_changelog_and_version(uow, "x", "note", "update"), DatabaseError);
}

}  // namespace

// A test clock runs outside the clock's own lock: one that reads the clock itself (or
// blocks) must not stall every other reader.
TEST(ClockSeam, ATestClockMayReadTheClockItself) {
  // depth lets the override call now() once: the nested call sees depth 1 and returns at once; a
  // now() that kept its lock while calling the override would block on that nested read.
  thread_local int depth = 0;
  app::clock::set_now_for_tests([] {
    if (depth++ == 0) (void)app::clock::now();
    --depth;
    return app::clock::SystemTime(std::chrono::seconds(1000));
  });
  // On a thread of its own, so that a deadlock fails the test instead of hanging it.
  auto reading = std::make_shared<std::promise<app::clock::SystemTime>>();
  auto result = reading->get_future();
  // The promise is shared so a deadlocked, detached thread still has it to write to after the test
  // returns.
  std::thread([reading] { reading->set_value(app::clock::now()); }).detach();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the clock deadlocked";
  EXPECT_EQ(result.get(), app::clock::SystemTime(std::chrono::seconds(1000)));
  // Removing the override returns later tests to the real clock.
  app::clock::set_now_for_tests({});
}
