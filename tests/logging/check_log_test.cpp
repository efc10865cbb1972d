/*
 * Tests the daily check log: a TimedRotatingFileHandler driven by a TestClock, and the
 * process-wide check logger that setup_check_log attaches it to. The rotation tests build records
 * directly and step the clock past the one-day boundary, then compare rollover_at() and the dated
 * backup names with the helpers below. The threading test writes through a named logger and checks
 * that every line is whole. The set-up tests work on the shared check logger, so their fixture
 * removes its handlers after each test.
 */
#include "logging/check_log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "support/temp_dir.h"
#include "support/test_clock.h"

namespace fs = std::filesystem;
namespace lg = app::logging;
using testsupport::day_noon;
using testsupport::read_file;
using testsupport::TestClock;
using testsupport::write_file;

namespace {

// rollover_at() is a count of seconds since the epoch as a double, so times are turned into the
// same unit before EXPECT_DOUBLE_EQ.
double seconds_of(app::clock::SystemTime t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

// The local date is the suffix that rotated files get, e.g. "db_checks.log.2024-03-10" for t0_.
std::string date_of(app::clock::SystemTime t) { return app::clock::format_local(t, "%Y-%m-%d"); }

// The handler starts a carried-over file's period at its modification time, so tests fake that
// time by converting to the file clock.
void set_mtime(const fs::path& p, app::clock::SystemTime t) {
  fs::last_write_time(p, std::chrono::file_clock::from_sys(t));
}

// Records go straight to handler->handle, past any logger; their time comes from the clock, which
// the tests pin.
lg::LogRecord record(const std::string& message, lg::Level level = lg::Level::INFO) {
  return lg::LogRecord{"db_checks", level, app::clock::now(), message};
}

// 300 is the backup count that KeepsThe300NewestDatedFiles relies on; the message-only format
// makes file contents exactly the messages plus newlines.
std::shared_ptr<lg::TimedRotatingFileHandler> make_handler(const fs::path& path) {
  auto h = std::make_shared<lg::TimedRotatingFileHandler>(path, 300);
  h->set_formatter(std::make_shared<lg::Formatter>("%(message)s"));
  return h;
}

// Sorted, so the result can be compared with a literal vector whatever order the directory lists.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Members are built in order: log_ needs dir_, and clock_ needs t0_, so none of them can be moved
// above the one it reads.
class CheckLogRotation : public testing::Test {
 protected:
  testsupport::TempDir dir_{"qs-checklog"};
  fs::path log_ = dir_ / "db_checks.log";
  app::clock::SystemTime t0_ = day_noon(2024, 3, 10);
  TestClock clock_{t0_};
};

// With no file there is no earlier write to go by, so the period starts at the pinned time t0_ and
// ends 86400 s later.
TEST_F(CheckLogRotation, FirstPeriodStartsAtCreationWhenThereIsNoFile) {
  auto h = make_handler(log_);
  EXPECT_TRUE(fs::exists(log_));  // opened at once
  EXPECT_DOUBLE_EQ(h->rollover_at(), seconds_of(t0_) + 86400);
}

TEST_F(CheckLogRotation, CarriedOverFileRotatesADayAfterItsLastWrite) {
  write_file(log_, "old run\n");
  // 30 hours back puts the file's rollover, last_write + 86400, six hours before t0_, so the first
  // record rotates it.
  const auto last_write = t0_ - std::chrono::hours(30);
  set_mtime(log_, last_write);
  const fs::path dated = dir_ / ("db_checks.log." + date_of(last_write));
  write_file(dated, "stale copy\n");  // replaced, not appended to

  auto h = make_handler(log_);
  EXPECT_DOUBLE_EQ(h->rollover_at(), seconds_of(last_write) + 86400);
  h->handle(record("after restart"));

  // The backup takes the date of the period start, the last write, and its old contents are gone;
  // the next period counts from the rotation at t0_.
  EXPECT_EQ(read_file(dated), "old run\n");
  EXPECT_EQ(read_file(log_), "after restart\n");
  EXPECT_DOUBLE_EQ(h->rollover_at(), seconds_of(t0_) + 86400);
}

TEST_F(CheckLogRotation, NewFileEvery24HoursNamedAfterThePeriodStart) {
  auto h = make_handler(log_);
  h->handle(record("day one"));
  // At 23 hours the one-day boundary is not yet reached, so only the live file exists.
  clock_.set(t0_ + std::chrono::hours(23));
  h->handle(record("still day one"));
  EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"db_checks.log"});

  const auto later = t0_ + std::chrono::hours(24) + std::chrono::seconds(1);
  clock_.set(later);
  h->handle(record("day two"));
  EXPECT_EQ(read_file(dir_ / ("db_checks.log." + date_of(t0_))), "day one\nstill day one\n");
  EXPECT_EQ(read_file(log_), "day two\n");
  // The next rollover is one day after the rotation time itself: later + 86400, not t0_ + 48
  // hours.
  EXPECT_DOUBLE_EQ(h->rollover_at(), seconds_of(later) + 86400);
}

TEST_F(CheckLogRotation, KeepsThe300NewestDatedFiles) {
  // 299 plain dated files, one dated file with a word suffix that sorts first, and
  // names that are not dated backups at all (these are never counted nor deleted).
  auto day = std::chrono::sys_days{std::chrono::year{2001} / 1 / 1};
  // 299 plain files plus the one ".old" file are 300 backups before rotation; the new file for t0_
  // makes 301, so exactly one, the name that sorts first, is deleted.
  for (int i = 0; i < 299; ++i, day += std::chrono::days{1}) {
    std::chrono::year_month_day ymd{day};
    char name[64];
    std::snprintf(name, sizeof name, "db_checks.log.%04d-%02u-%02u", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
    write_file(dir_ / name, "x\n");
  }
  const std::vector<std::string> smallest = {"db_checks.log.2000-06-01.old"};
  const std::vector<std::string> foreign = {"db_checks.log.1999-1-1", "db_checks.log.1999-01-01x",
                                            "other.log.1999-01-01", "db_checks.log.1999-01-01.a.b"};
  for (const auto& n : smallest) write_file(dir_ / n, "x\n");
  for (const auto& n : foreign) write_file(dir_ / n, "x\n");

  auto h = make_handler(log_);
  clock_.set(t0_ + std::chrono::hours(25));
  h->handle(record("rotate"));

  const auto names = names_in(dir_.path());
  // A backup is the dated name with at most one word suffix; the foreign names miss this by a
  // one-digit month, a suffix without a dot, another prefix or two suffixes, and though they sort
  // earliest they must survive.
  const std::regex dated(R"(db_checks\.log\.\d{4}-\d{2}-\d{2}(\.\w+)?)");
  EXPECT_EQ(std::count_if(names.begin(), names.end(),
                          [&](const std::string& n) { return std::regex_match(n, dated); }),
            300);
  EXPECT_FALSE(fs::exists(dir_ / smallest[0]));
  EXPECT_TRUE(fs::exists(dir_ / "db_checks.log.2001-01-01"));
  EXPECT_TRUE(fs::exists(dir_ / ("db_checks.log." + date_of(t0_))));
  for (const auto& n : foreign) EXPECT_TRUE(fs::exists(dir_ / n)) << n;
}

TEST_F(CheckLogRotation, FailedRotationKeepsTheRecordAndRetriesLater) {
  auto h = make_handler(log_);
  h->handle(record("before"));
  // A non-empty folder under the dated name makes both the delete and the rename fail.
  const fs::path dated = dir_ / ("db_checks.log." + date_of(t0_));
  // The blocker file keeps the dated folder non-empty.
  write_file(dated / "blocker", "x");

  clock_.set(t0_ + std::chrono::hours(25));
  testing::internal::CaptureStderr();
  EXPECT_NO_THROW(h->handle(record("during failure")));
  const std::string report = testing::internal::GetCapturedStderr();
  EXPECT_NE(report.find("cannot rotate"), std::string::npos) << report;
  // The failure is reported on stderr instead of thrown, and the record still lands in the current
  // file.
  EXPECT_EQ(read_file(log_), "before\nduring failure\n");

  fs::remove_all(dated);
  // The rollover time was not moved by the failed attempt, so this record retries the rotation and
  // the backup gets both earlier lines.
  h->handle(record("after fix"));
  EXPECT_EQ(read_file(dated), "before\nduring failure\n");
  EXPECT_EQ(read_file(log_), "after fix\n");
}

// Eight threads write 200 padded lines each; a torn or interleaved write breaks the full-line
// regex, and the set of 1600 distinct tags shows that none was lost or doubled.
TEST(CheckLogThreads, ConcurrentRecordsAreWrittenWhole) {
  testsupport::TempDir dir("qs-checklog");
  auto h = std::make_shared<lg::TimedRotatingFileHandler>(dir / "db_checks.log");
  h->set_formatter(std::make_shared<lg::Formatter>("[%(asctime)s] %(levelname)s: %(message)s"));
  lg::Logger& logger = lg::get_logger("test.checklog.threads");
  logger.clear_handlers();
  logger.add_handler(h);

  constexpr int kThreads = 8, kPerThread = 200;
  const std::string padding(200, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i)
        logger.info("t" + std::to_string(t) + "-" + std::to_string(i) + " " + padding);
    });
  for (auto& th : threads) th.join();
  // Detached before the flush so no write can follow it.
  logger.clear_handlers();
  h->flush();

  std::istringstream in(read_file(dir / "db_checks.log"));
  const std::regex line_re(R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\] INFO: (t\d+-\d+) x{200})");
  std::set<std::string> seen;
  std::string line;
  std::smatch m;
  while (std::getline(in, line)) {
    ASSERT_TRUE(std::regex_match(line, m, line_re)) << line;
    seen.insert(m[1]);
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kPerThread));
}

// Counts flushes; optionally fails them.
class FlushProbe : public lg::Handler {
 public:
  explicit FlushProbe(bool fail) : fail_(fail) {}
  // Throwing on request lets a test see whether flushing carries on to the next handler.
  void flush() override {
    ++flushes;
    if (fail_) throw std::runtime_error("flush failed");
  }
  int flushes = 0;

 protected:
  void emit(const lg::LogRecord&) override {}

 private:
  bool fail_;
};

class CheckLogSetup : public testing::Test {
 protected:
  // The check logger is shared by the whole process; clearing its handlers keeps one test's file
  // from catching another's records.
  void TearDown() override { lg::check_logger().clear_handlers(); }
  testsupport::TempDir dir_{"qs-checklog"};
};

TEST_F(CheckLogSetup, AttachesTheDailyFileOnceAndWritesInfoLines) {
  TestClock clock(day_noon(2024, 5, 1));
  // reset=true drops any handler left over; the later call without it finds the one attached and
  // adds nothing.
  lg::setup_check_log(dir_.path(), /*reset=*/true);
  EXPECT_EQ(lg::CHECK_LOG_PATH, dir_ / "db_checks.log");
  EXPECT_TRUE(fs::exists(lg::CHECK_LOG_PATH));  // exists before anything is written
  lg::setup_check_log(dir_.path());             // a second set-up attaches nothing more

  auto handlers = lg::check_logger().handlers();
  ASSERT_EQ(handlers.size(), 1u);
  EXPECT_NE(std::dynamic_pointer_cast<lg::TimedRotatingFileHandler>(handlers[0]), nullptr);
  EXPECT_EQ(lg::check_logger().level(), lg::Level::INFO);
  EXPECT_EQ(lg::check_logger().name(), "db_checks");

  lg::check_logger().debug("not written");
  lg::check_logger().info("检查通过");
  lg::check_logger().error("broken");
  // Flushed before reading so the lines are on disk; the level is INFO, so the debug line is
  // dropped, and the UTF-8 text is written as given.
  lg::_flush_check_logger();
  const std::string stamp = app::clock::format_local(clock.now(), "%Y-%m-%d %H:%M:%S");
  EXPECT_EQ(read_file(lg::CHECK_LOG_PATH), "[" + stamp + "] INFO: 检查通过\n[" + stamp + "] ERROR: broken\n");
}

TEST_F(CheckLogSetup, FallsBackToADiscardingHandlerWhenTheFileCannotBeOpened) {
  write_file(dir_ / "not-a-folder", "x");
  // A regular file where the folder should be makes opening fail; set-up then attaches a
  // NullHandler instead of throwing.
  lg::setup_check_log(dir_ / "not-a-folder", /*reset=*/true);
  auto handlers = lg::check_logger().handlers();
  ASSERT_EQ(handlers.size(), 1u);
  EXPECT_NE(std::dynamic_pointer_cast<lg::NullHandler>(handlers[0]), nullptr);
  EXPECT_NO_THROW(lg::check_logger().error("goes nowhere"));
  EXPECT_NO_THROW(lg::_flush_check_logger());
}

TEST_F(CheckLogSetup, FlushGoesOnPastAFailingHandler) {
  // Cleared first, so only the two probes are flushed; the first one's exception must neither stop
  // the second nor reach the caller.
  lg::check_logger().clear_handlers();
  auto failing = std::make_shared<FlushProbe>(true);
  auto next = std::make_shared<FlushProbe>(false);
  lg::check_logger().add_handler(failing);
  lg::check_logger().add_handler(next);
  EXPECT_NO_THROW(lg::_flush_check_logger());
  EXPECT_EQ(failing->flushes, 1);
  EXPECT_EQ(next->flushes, 1);
}

}  // namespace
