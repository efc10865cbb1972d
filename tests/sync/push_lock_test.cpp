// The push lock over HTTP: the lease, its 45-second expiry, takeover, release, the
// lock-required check of push, and the bodies the lock routes refuse.
#include "sync/push_lock.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "logging/memory_log.h"
#include "support/app_server.h"
#include "support/log_probes.h"
#include "support/test_clock.h"

namespace {

using nlohmann::json;
using testsupport::log_mark;
using testsupport::logged;
using namespace std::chrono_literals;

constexpr const char* kLockRequired =
    R"({"code":"lock_required","message":"Push lock missing or expired; acquire lock first.","status":"error"})";

class PushLockTest : public ::testing::Test {
 protected:
  void SetUp() override { app::sync::_reset_push_lock_for_tests(); }
  void TearDown() override { app::sync::_reset_push_lock_for_tests(); }

  void at(std::chrono::microseconds offset) { clock.set(t0 + offset); }

  httplib::Result post(const std::string& path, const std::string& body, const httplib::Headers& headers = {},
                       const char* type = "application/json") {
    return http->Post(path, headers, body, type);
  }
  // The token, or "" when the acquisition was refused.
  std::string acquire(const std::string& client_id) {
    auto r = post("/api/sync/lock/acquire", json{{"client_id", client_id}}.dump());
    EXPECT_TRUE(r);
    if (r->status != 200) {
      EXPECT_EQ(r->status, 409);
      EXPECT_EQ(json::parse(r->body),
                json({{"status", "busy"}, {"message", "Push lock held by another client"}}));
      return "";
    }
    return json::parse(r->body).at("token").get<std::string>();
  }
  bool release(const json& body) {
    auto r = post("/api/sync/lock/release", body.dump());
    EXPECT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    auto answer = json::parse(r->body);
    EXPECT_EQ(answer["status"], "success");
    return answer.at("released").get<bool>();
  }
  // A push of an empty change set with the token: 200 when the lock accepted it.
  int push_with(const std::optional<std::string>& token, const std::string& body = "{}") {
    httplib::Headers headers;
    if (token) headers.emplace("X-Push-Lock-Token", *token);
    auto r = post("/api/sync/push", body, headers);
    EXPECT_TRUE(r);
    if (r->status == 409) {
      EXPECT_EQ(r->body, kLockRequired);
    }
    return r->status;
  }

  const app::clock::SystemTime t0 = app::clock::SystemTime(1'700'000'000s);
  testsupport::TestClock clock{t0};
  testsupport::AppServer server;
  std::unique_ptr<httplib::Client> http = server.client();
};

TEST_F(PushLockTest, GrantGivesAFreshVersion4TokenAndTheTimeoutWithItsFraction) {
  auto r = post("/api/sync/lock/acquire", R"({"client_id":"alice"})");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200);
  EXPECT_NE(r->body.find(R"("timeout_seconds":45.0)"), std::string::npos) << r->body;
  auto answer = json::parse(r->body);
  EXPECT_EQ(answer["status"], "success");
  const std::string token = answer["token"];
  ASSERT_EQ(token.size(), 32u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(token[12], '4');
  EXPECT_NE(std::string("89ab").find(token[16]), std::string::npos);

  // Every grant draws a new token.
  ASSERT_TRUE(release({{"token", token}}));
  std::string second = acquire("alice");
  EXPECT_EQ(second.size(), 32u);
  EXPECT_NE(second, token);
}

TEST_F(PushLockTest, LeaseIsLiveAtExactly45SecondsAndExpiredJustAfter) {
  std::string token = acquire("alice");
  ASSERT_FALSE(token.empty());

  at(45s);  // exactly the timeout: still live; the push renews the lease here
  EXPECT_EQ(acquire("bob"), "");
  EXPECT_EQ(push_with(token), 200);

  at(90s);  // 45.0 s after the renewal
  EXPECT_EQ(acquire("bob"), "");

  at(90s + 1ms);  // 45.001 s after the renewal: expired, and a push does not revive it
  EXPECT_EQ(push_with(token), 409);
  std::string bob = acquire("bob");
  ASSERT_FALSE(bob.empty());
  EXPECT_NE(bob, token);

  // The replaced token matches nothing any more; the new one works.
  EXPECT_EQ(push_with(token), 409);
  EXPECT_FALSE(release({{"token", token}}));
  EXPECT_EQ(push_with(bob), 200);
}

TEST_F(PushLockTest, RefusedAcquisitionDoesNotRenewTheLease) {
  std::string token = acquire("alice");
  at(30s);
  EXPECT_EQ(acquire("alice"), "");  // the holder itself is refused too
  EXPECT_EQ(acquire("bob"), "");
  at(45s + 500ms);  // counted from the grant, not from the refused calls
  EXPECT_FALSE(acquire("bob").empty());
}

TEST_F(PushLockTest, EveryPushThatPassesTheCheckRenewsEvenWhenItFails) {
  std::string token = acquire("alice");
  for (int i = 1; i <= 4; ++i) {
    at(std::chrono::seconds(40 * i));
    // A bad body still passed the lock check first.
    EXPECT_EQ(push_with(token, i % 2 ? "[1]" : "{}"), i % 2 ? 400 : 200);
  }
  at(160s + 45s);
  EXPECT_EQ(acquire("bob"), "");
}

TEST_F(PushLockTest, ExpiredLeaseNobodyTookOverIsReleasedByItsOwnToken) {
  std::string token = acquire("alice");
  at(100s);
  EXPECT_EQ(push_with(token), 409);  // expired: refused, but its token stays in place
  EXPECT_TRUE(release({{"token", token}}));
  EXPECT_FALSE(release({{"token", token}}));  // already free
  EXPECT_FALSE(acquire("bob").empty());
}

TEST_F(PushLockTest, ReleaseThatFreesNothingAnswersReleasedFalse) {
  EXPECT_FALSE(release(json::object()));  // lock free
  std::string token = acquire("alice");
  for (const json& body :
       {json::object(), json{{"token", ""}}, json{{"token", nullptr}}, json{{"token", "nope"}},
        json{{"token", 5}}, json{{"token", json::array({token})}}}) {
    SCOPED_TRACE(body.dump());
    EXPECT_FALSE(release(body));
  }
  EXPECT_EQ(push_with(token), 200);  // still held
  const auto mark = log_mark();
  EXPECT_TRUE(release({{"token", token}}));
  EXPECT_TRUE(logged(mark, "INFO", "[Lock API] 释放 push 锁: 成功"));
  EXPECT_FALSE(release({{"token", token}}));
  EXPECT_TRUE(logged(mark, "INFO", "[Lock API] 释放 push 锁: 忽略（token 无效或已过期）"));
}

TEST_F(PushLockTest, ClientIdIsTheBodysValueElseThePeerAddress) {
  struct Case {
    std::string body;
    std::string client;
  };
  const std::vector<Case> cases = {
      {R"({"client_id":"alice"})", "alice"},
      {R"({"client_id":7})", "7"},
      {R"({"client_id":0})", "127.0.0.1"},
      {R"({"client_id":false})", "127.0.0.1"},
      {R"({"client_id":""})", "127.0.0.1"},
      {R"({})", "127.0.0.1"},
      {R"(null)", "127.0.0.1"},
      {R"([])", "127.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    app::sync::_reset_push_lock_for_tests();
    auto mark = log_mark();
    auto r = post("/api/sync/lock/acquire", c.body);
    EXPECT_TRUE(r);
    if (!r) continue;
    EXPECT_EQ(r->status, 200);
    EXPECT_TRUE(logged(mark, "INFO", "[Lock API] " + c.client + " 获取 push 锁成功"));

    // The refusal names the holder whose live lease caused it.
    mark = log_mark();
    EXPECT_EQ(acquire("zed"), "");
    EXPECT_TRUE(logged(mark, "INFO", "[Lock API] zed 获锁失败，当前持有者: " + c.client));
  }
}

TEST_F(PushLockTest, LockRoutesRefuseBodiesThatAreNotJsonObjects) {
  struct Case {
    std::string body;
    const char* type;
    int status;
  };
  const std::vector<Case> cases = {
      {"", nullptr, 415},  // no body, no content type
      {R"({"client_id":"x"})", "text/plain", 415},
      {"", "application/json", 400},
      {"{not json", "application/json", 400},
      {"[1]", "application/json", 500},  // true-ish but no object
      {R"("text")", "application/json", 500},
      {"3", "application/json", 500},
  };
  std::string token = acquire("alice");
  for (const char* path : {"/api/sync/lock/acquire", "/api/sync/lock/release"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(path) + " " + c.body);
      httplib::Result r = c.type ? post(path, c.body, {}, c.type) : http->Post(path);
      EXPECT_TRUE(r);
      if (!r) continue;
      EXPECT_EQ(r->status, c.status);
    }
  }
  // Nothing changed: the holder's lease is intact.
  EXPECT_EQ(push_with(token), 200);
  EXPECT_EQ(acquire("bob"), "");
}

TEST_F(PushLockTest, PushWithoutAValidTokenIsRefusedWithTheLockRequiredAnswer) {
  std::string token = acquire("alice");
  std::string upper = token;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  for (const std::optional<std::string>& bad :
       {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>("0123"),
        std::optional<std::string>(upper)}) {
    SCOPED_TRACE(bad.value_or("<none>"));
    auto mark = log_mark();
    // Whatever the body holds, the lock is checked first.
    EXPECT_EQ(push_with(bad, R"({"folders":[{"id":"f1","title":"t"}]})"), 409);
    EXPECT_TRUE(logged(mark, "WARNING", "[Push API] 拒绝无有效锁的 push 请求（来自 127.0.0.1）"));
  }
  // The header name matches without regard to case.
  auto r = post("/api/sync/push", "{}", {{"x-push-lock-token", token}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST_F(PushLockTest, ConcurrentAcquisitionsGrantExactlyOne) {
  constexpr int kThreads = 16;
  std::atomic<int> granted{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      auto c = server.client();
      auto r = c->Post("/api/sync/lock/acquire", json{{"client_id", "c" + std::to_string(i)}}.dump(),
                       "application/json");
      if (r && r->status == 200) ++granted;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(granted.load(), 1);
}

}  // namespace

// Each request's client id would otherwise sit whole in the 1000-line buffer and in the log
// feed's answer: twenty such ids once held gigabytes.
TEST_F(PushLockTest, HugeClientIdsLeaveTheLogBufferAndTheFeedSmall) {
  const auto mark = log_mark();
  const std::string huge(4 * 1024 * 1024, 'c');
  const std::string body = json{{"client_id", huge}}.dump();
  for (int i = 0; i < 20; ++i) {
    auto r = post("/api/sync/lock/acquire", body);
    EXPECT_TRUE(r);
    if (!r) continue;
    EXPECT_EQ(r->status, i == 0 ? 200 : 409);
  }
  std::size_t bytes = 0;
  for (const auto& entry : app::logging::memory_handler->get_logs_since(mark)) bytes += entry.msg.size();
  EXPECT_LT(bytes, 64u * 1024);
  EXPECT_TRUE(testsupport::logged_containing(mark, "…(cut, 4194304 bytes) 获锁失败，当前持有者: "));

  // The next, normal request is served, and the feed answers only a little text.
  EXPECT_EQ(acquire("after"), "");
  auto feed = http->Get("/api/sync/system/logs/data");
  ASSERT_TRUE(feed);
  EXPECT_EQ(feed->status, 200);
  EXPECT_LT(feed->body.size(), 1024u * 1024);
}
