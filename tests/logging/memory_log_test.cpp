/*
 * Tests the in-memory log: a ring of formatted lines numbered by rising ids that readers page
 * through with get_logs_since, plus the Formatter's time text, ApiLogFilter, _id_digest,
 * payload_json and _log_payload. Loggers come from the shared get_logger registry, so each test
 * wraps its own named logger in AttachedLogger, which clears handlers and filters when it starts
 * and ends. make_memory_handler gives a capacity of 1000 and the "[time] LEVEL [name]: message"
 * line, while a handler built directly holds 3000 and, with a plain Formatter, stores the message
 * alone. LogPayload saves and restores the DEBUG_PAYLOAD_LOG switch around each test.
 */
#include "logging/memory_log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "config.h"
#include "support/test_clock.h"

namespace lg = app::logging;
using nlohmann::json;
using testsupport::day_noon;
using testsupport::TestClock;

namespace {

// A logger of its own per test, with the given handler attached; detached afterwards.
class AttachedLogger {
 public:
  // Handlers or filters left on this name by another test would otherwise see or drop these
  // records; DEBUG lets every level through.
  AttachedLogger(const std::string& name, std::shared_ptr<lg::Handler> handler,
                 lg::Level level = lg::Level::DEBUG)
      : logger_(lg::get_logger(name)) {
    logger_.clear_handlers();
    logger_.clear_filters();
    logger_.set_level(level);
    logger_.add_handler(std::move(handler));
  }
  // Detaching here stops the handler receiving records once the test is over.
  ~AttachedLogger() {
    logger_.clear_handlers();
    logger_.clear_filters();
  }
  lg::Logger* operator->() { return &logger_; }

 private:
  lg::Logger& logger_;
};

std::vector<std::int64_t> ids_of(const std::vector<lg::LogEntry>& entries) {
  std::vector<std::int64_t> ids;
  for (const auto& e : entries) ids.push_back(e.id);
  return ids;
}

TEST(MemoryLogHandler, LineFormatOfTheSharedBuffer) {
  TestClock clock(day_noon(2024, 3, 10));
  auto handler = lg::make_memory_handler();
  EXPECT_EQ(handler->capacity(), 1000u);
  AttachedLogger logger("test.memory.format", handler);
  // The newline stays inside one entry instead of starting a second.
  logger->warning("disk almost full\nsecond line");

  auto entries = handler->get_logs_since();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].id, 1);
  EXPECT_EQ(entries[0].msg, "[" + app::clock::format_local(clock.now(), "%Y-%m-%d %H:%M:%S") +
                                "] WARNING [test.memory.format]: disk almost full\nsecond line");
}

TEST(MemoryLogHandler, RingKeepsTheNewestAndAnswersAboveAnId) {
  auto handler = lg::make_memory_handler();
  AttachedLogger logger("test.memory.ring", handler);
  // 1001 records into a ring of 1000 push out id 1, leaving ids 2 to 1001.
  for (int i = 1; i <= 1001; ++i) logger->info("record " + std::to_string(i));

  auto all = handler->get_logs_since(0);
  ASSERT_EQ(all.size(), 1000u);
  for (std::size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i].id, static_cast<std::int64_t>(i + 2));
  EXPECT_NE(all.front().msg.find("record 2"), std::string::npos);
  EXPECT_NE(all.back().msg.find("record 1001"), std::string::npos);

  struct Case {
    std::int64_t last_id;
    std::size_t count;
    std::int64_t first_id;
  };
  // Only ids above last_id come back: 0, negatives and 1 give all 1000 from id 2; last_id 2 gives
  // ids 3 to 1001, 999 entries; 1001 or above gives none.
  for (const Case& c : std::vector<Case>{{0, 1000, 2},
                                         {-7, 1000, 2},
                                         {1, 1000, 2},
                                         {2, 999, 3},
                                         {1000, 1, 1001},
                                         {1001, 0, 0},
                                         {5000, 0, 0}}) {
    SCOPED_TRACE("last_id=" + std::to_string(c.last_id));
    auto got = handler->get_logs_since(c.last_id);
    EXPECT_EQ(got.size(), c.count);
    // A wrong count would make the front() check meaningless or out of range.
    if (got.size() != c.count) continue;
    if (c.count) {
      EXPECT_EQ(got.front().id, c.first_id);
    }
  }
}

TEST(MemoryLogHandler, ReaderHoldingAnOldIdSeesNothingAfterARestart) {
  auto fresh = lg::make_memory_handler();
  AttachedLogger logger("test.memory.restart", fresh);
  for (int i = 0; i < 3; ++i) logger->info("after restart");
  // The new handler numbers from 1, so ids 1 to 3 are all at or below 500 and nothing is returned.
  EXPECT_TRUE(fresh->get_logs_since(500).empty());
  EXPECT_EQ(fresh->get_logs_since(0).size(), 3u);
}

// Throws for one message, as a formatter does when a message does not fit its arguments.
class FailingFormatter : public lg::Formatter {
 public:
  std::string format(const lg::LogRecord& record) const override {
    if (record.message == "boom") throw std::runtime_error("cannot format boom");
    return Formatter::format(record);
  }
};

TEST(MemoryLogHandler, FormattingFailureCostsAnIdAndIsReported) {
  auto handler = std::make_shared<lg::MemoryLogHandler>();
  // The failing record still takes id 5, so readers see ids 4, 6, 7; the error goes to stderr, and
  // "r6" shows the plain Formatter storing the message alone.
  EXPECT_EQ(handler->capacity(), 3000u);
  handler->set_formatter(std::make_shared<FailingFormatter>());
  AttachedLogger logger("test.memory.failing", handler);
  for (const char* m : {"r1", "r2", "r3", "r4"}) logger->info(m);

  testing::internal::CaptureStderr();
  EXPECT_NO_THROW(logger->info("boom"));
  const std::string report = testing::internal::GetCapturedStderr();
  logger->info("r6");
  logger->info("r7");

  EXPECT_NE(report.find("cannot format boom"), std::string::npos) << report;
  auto entries = handler->get_logs_since(3);
  EXPECT_EQ(ids_of(entries), (std::vector<std::int64_t>{4, 6, 7}));
  EXPECT_EQ(entries[1].msg, "r6");
}

TEST(MemoryLogHandler, ConcurrentWritersAndAReaderSeeRisingIds) {
  auto handler = std::make_shared<lg::MemoryLogHandler>(1000);
  AttachedLogger logger("test.memory.threads", handler);
  constexpr int kThreads = 4, kPerThread = 500;
  std::atomic<bool> done{false};
  std::atomic<bool> reader_ok{true};

  // The reader polls while writers run; any batch whose ids do not rise past the last seen, or
  // with an empty line, clears reader_ok, which is atomic because the main thread reads it after
  // join.
  std::thread reader([&] {
    std::int64_t last = 0;
    while (!done) {
      auto got = handler->get_logs_since(last);
      for (const auto& e : got) {
        if (e.id <= last || e.msg.empty()) reader_ok = false;
        last = e.id;
      }
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t)
    writers.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) logger->info("t" + std::to_string(t) + " #" + std::to_string(i));
    });
  for (auto& w : writers) w.join();
  done = true;
  reader.join();

  EXPECT_TRUE(reader_ok);
  auto all = handler->get_logs_since(0);
  ASSERT_EQ(all.size(), 1000u);
  // 2000 records into 1000 slots leave ids 1001 to 2000: 4 * 500 - 999 + 0 = 1001 for the first.
  for (std::size_t i = 0; i < all.size(); ++i)
    ASSERT_EQ(all[i].id, static_cast<std::int64_t>(kThreads * kPerThread - 999 + i));
}

// Lines are formatted outside the handler's lock: each must still be whole, numbered
// without gaps, and in its own thread's order.
TEST(MemoryLogHandler, LinesOfManyThreadsAreWholeAndInTheirThreadsOrder) {
  // 3000 slots hold all 2400 records, so ids must run 1 to 2400 without gaps.
  auto handler = std::make_shared<lg::MemoryLogHandler>(3000);
  handler->set_formatter(std::make_shared<lg::Formatter>("%(levelname)s [%(name)s]: %(message)s"));
  AttachedLogger logger("test.memory.order", handler);
  constexpr int kThreads = 8, kPerThread = 300;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t)
    writers.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) logger->info(std::to_string(t) + " " + std::to_string(i));
    });
  for (auto& w : writers) w.join();

  auto all = handler->get_logs_since(0);
  ASSERT_EQ(all.size(), static_cast<std::size_t>(kThreads * kPerThread));
  // next[t] is the number thread t must show next; a line out of its thread's order fails the
  // EXPECT_EQ.
  std::vector<int> next(kThreads, 0);
  for (std::size_t i = 0; i < all.size(); ++i) {
    ASSERT_EQ(all[i].id, static_cast<std::int64_t>(i + 1));
    int t = -1, n = -1;
    ASSERT_EQ(std::sscanf(all[i].msg.c_str(), "INFO [test.memory.order]: %d %d", &t, &n), 2) << all[i].msg;
    ASSERT_TRUE(t >= 0 && t < kThreads) << all[i].msg;
    EXPECT_EQ(all[i].msg, "INFO [test.memory.order]: " + std::to_string(t) + " " + std::to_string(next[t]));
    next[t] = n + 1;
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kPerThread) << "thread " << t;
}

// The time text is kept per second and thread: a record of another second, or a handler
// with another date format, must not get a stale one.
TEST(Formatter, TimeTextFollowsEachRecordsSecondAndFormat) {
  using std::chrono::milliseconds;
  const auto noon = day_noon(2024, 3, 10);
  TestClock clock(noon);
  auto full = std::make_shared<lg::MemoryLogHandler>();
  full->set_formatter(std::make_shared<lg::Formatter>("%(asctime)s %(message)s"));
  auto clock_only = std::make_shared<lg::MemoryLogHandler>();
  clock_only->set_formatter(std::make_shared<lg::Formatter>("%(asctime)s", "%H:%M:%S"));
  AttachedLogger logger("test.formatter.seconds", full);
  logger->add_handler(clock_only);

  // Same second (999 ms), the next second, back to an earlier second, and the next day at the same
  // clock time: each probes a reused time text, and the two handlers format one record with two
  // date formats.
  const std::vector<app::clock::SystemTime> times = {noon, noon + milliseconds(999), noon + milliseconds(1000),
                                                     noon, noon + std::chrono::hours(24) + milliseconds(1)};
  for (auto t : times) {
    clock.set(t);
    logger->info("m");
  }
  const auto lines = full->get_logs_since(0), clocks = clock_only->get_logs_since(0);
  ASSERT_EQ(lines.size(), times.size());
  ASSERT_EQ(clocks.size(), times.size());
  for (std::size_t i = 0; i < times.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(lines[i].msg, app::clock::format_local(times[i], "%Y-%m-%d %H:%M:%S") + " m");
    EXPECT_EQ(clocks[i].msg, app::clock::format_local(times[i], "%H:%M:%S"));
  }
}

TEST(ApiLogFilter, KeepsTheConsolePollingOutOfTheRequestLog) {
  auto handler = lg::make_memory_handler();
  AttachedLogger logger("test.http.filter", handler, lg::Level::INFO);
  logger->add_filter(std::make_shared<lg::ApiLogFilter>());

  struct Case {
    std::string message;
    bool kept;
  };
  const std::vector<Case> cases = {
      {R"(127.0.0.1 - - "GET /api/sync/system/logs/data HTTP/1.1" 200 -)", false},
      {R"(127.0.0.1 - - "GET /api/sync/system/logs/data?last_id=42 HTTP/1.1" 200 -)", false},
      {R"(127.0.0.1 - - "GET /api/sync/delta?since=3 HTTP/1.1" 200 -)", true},
      {R"(127.0.0.1 - - "GET /logs HTTP/1.1" 200 -)", true},
      {R"(127.0.0.1 - - "GET /api/sync/system/logs HTTP/1.1" 404 -)", true},
  };
  // last moves only on kept lines, so each step reads just the latest record; only the log-data
  // endpoint, with or without a query, is dropped.
  std::int64_t last = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    logger->info(c.message);
    auto got = handler->get_logs_since(last);
    EXPECT_EQ(got.size(), c.kept ? 1u : 0u);
    if (got.size() != (c.kept ? 1u : 0u)) continue;
    if (c.kept) {
      EXPECT_NE(got[0].msg.find(c.message), std::string::npos);
      last = got[0].id;
    }
  }
}

TEST(IdDigest, ShortTextForAListOfIds) {
  struct Case {
    std::vector<json> ids;
    std::size_t limit;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{}, 5, "无"},
      {{"a", "b", "c", "d", "e"}, 5, "a, b, c, d, e"},
      {{"a", "b", "c", "d", "e", "f"}, 5, "a, b, c, d, e, ...(共 6 项)"},
      {{"a", "b", "c", "d", "e", "f", "g"}, 5, "a, b, c, d, e, ...(共 7 项)"},
      {{1, -20, 300, 1234567890123}, 5, "1, -20, 300, 1234567890123"},
      {{"n1|t1", 7, "n2|t2"}, 2, "n1|t1, 7, ...(共 3 项)"},
  };
  // At most limit ids are shown, then the total; an empty list gives its own placeholder, and
  // numbers are written as given.
  for (const Case& c : cases) {
    EXPECT_EQ(lg::_id_digest(c.ids, c.limit), c.expected);
  }
  // With no limit given the list is cut after five.
  EXPECT_EQ(lg::_id_digest({"x", "y", "z", "u", "v", "w"}), "x, y, z, u, v, ...(共 6 项)");
}

TEST(PayloadJson, UsesSpacedSeparatorsKeepsUnicodeAndWritesNonFiniteNumbers) {
  json value = {{"b", {1, 2.5}},
                {"a", "中"},
                {"nan", std::nan("")},
                {"inf", std::numeric_limits<double>::infinity()},
                {"ninf", -std::numeric_limits<double>::infinity()},
                {"o", json::object()}};
  // Keys come out sorted, with ", " and ": " separators, non-ASCII text unescaped, and non-finite
  // numbers as bare NaN and Infinity tokens.
  EXPECT_EQ(
      lg::payload_json(value),
      "{\"a\": \"中\", \"b\": [1, 2.5], \"inf\": Infinity, \"nan\": NaN, \"ninf\": -Infinity, \"o\": {}}");
}

class LogPayload : public testing::Test {
 protected:
  void SetUp() override {
    saved_switch_ = app::DEBUG_PAYLOAD_LOG;
    app_logger_.set_level(lg::Level::DEBUG);
    app_logger_.add_handler(handler_);
  }
  void TearDown() override {
    // Only this fixture's handler is removed, so other handlers on the "app" logger stay attached.
    app_logger_.remove_handler(handler_);
    app::DEBUG_PAYLOAD_LOG = saved_switch_;
  }
  std::vector<std::string> messages() {
    std::vector<std::string> out;
    for (const auto& e : handler_->get_logs_since()) out.push_back(e.msg);
    return out;
  }

  lg::Logger& app_logger_ = lg::get_logger("app");
  std::shared_ptr<lg::MemoryLogHandler> handler_ = std::make_shared<lg::MemoryLogHandler>();
  bool saved_switch_ = false;
};

TEST_F(LogPayload, SwitchOffWritesNothing) {
  app::DEBUG_PAYLOAD_LOG = false;
  // With the switch off not even an empty line is written.
  lg::_log_payload("push", json{{"title", "笔记"}});
  EXPECT_TRUE(messages().empty());
}

TEST_F(LogPayload, SwitchOnWritesOneLineWithTextUnescaped) {
  app::DEBUG_PAYLOAD_LOG = true;
  struct Case {
    json data;
    std::string expected;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<Case> cases = {
      {json{{"title", "中文笔记"}, {"version", 3}, {"items", json::array({1.5, nullptr, true, 45.0})}},
       R"({"items": [1.5, null, true, 45.0], "title": "中文笔记", "version": 3})"},
      {json{{"q", "say \"hi\"\n\ttab\\ \x01"}, {"empty", json::object()}, {"list", json::array()}},
       R"({"empty": {}, "list": [], "q": "say \"hi\"\n\ttab\\ \u0001"})"},
      {json::array({std::nan(""), inf, -inf, -0.25}), "[NaN, Infinity, -Infinity, -0.25]"},
      {json("plain"), R"("plain")"},
  };
  for (const Case& c : cases) lg::_log_payload("push", c.data);

  auto got = messages();
  ASSERT_EQ(got.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(got[i], "[push] JSON: " + cases[i].expected);
}

TEST_F(LogPayload, UnserializableDataGivesThePlaceholder) {
  app::DEBUG_PAYLOAD_LOG = true;
  lg::_log_payload("fetch", json{{"title", std::string("bad \xff\xfe utf-8")}});
  lg::_log_payload("fetch", json{{std::string("\xc3"), 1}});
  lg::_log_payload("fetch", json::binary({1, 2, 3}));
  // Invalid UTF-8 in a value or a key, and binary data, cannot be written as JSON; each gives the
  // placeholder line instead of an exception.
  EXPECT_EQ(messages(), std::vector<std::string>(3, "[fetch] JSON: <不可序列化>"));
}

}  // namespace
