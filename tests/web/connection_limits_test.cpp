// Hostile clients at the connection level: heads that never end, heads sent a byte at a
// time, more connections than threads. After each, a normal request must be served.
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <memory>
#include <vector>

#include "support/live_server.h"
#include "support/raw_http.h"
#include "web/router.h"
#include "web/server.h"

using app::web::Request;
using app::web::Response;
using app::web::RouteGroup;
using app::web::ServerLimits;
using testsupport::LiveServer;
using testsupport::RawConnection;
using testsupport::status_of;

namespace {

class ConnectionLimitsTest : public testsupport::WebAppTest {
 protected:
  void SetUp() override {
    RouteGroup g("test");
    g.route("GET", "/ping", "ping", [](Request&) { return Response::text(200, "pong"); });
    app.register_group(g);
  }

  static void expect_served(int port) {
    auto cli = testsupport::client_for(port);
    auto res = cli.Get("/ping");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "pong");
  }
};

std::string head_with(std::size_t fill_lines, std::size_t fill_size) {
  std::string head = "GET /ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
  for (std::size_t i = 0; i < fill_lines; ++i)
    head += "X-Fill-" + std::to_string(i) + ": " + std::string(fill_size, 'a') + "\r\n";
  return head + "\r\n";
}

TEST_F(ConnectionLimitsTest, HeadsBeyondTheLineOrSizeLimitAre431) {
  LiveServer server(app);
  constexpr std::size_t kLines = app::web::MAX_REQUEST_HEADER_LINES;
  constexpr std::size_t kBytes = app::web::MAX_REQUEST_HEAD_BYTES;
  struct Case {
    const char* name;
    std::string head;
    int status;
  };
  const std::vector<Case> cases = {
      {"lines at the limit", head_with(kLines - 2, 10), 200},  // Host and Connection count too
      {"one line too many", head_with(kLines - 1, 10), 431},
      {"size within the limit", head_with(kBytes / 8000 - 1, 8000), 200},
      {"size beyond the limit", head_with(kBytes / 8000 + 1, 8000), 431},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(testsupport::raw_request("", server.port(), c.head).status, c.status);
    expect_served(server.port());
  }
}

// The server once stored every line it was sent: about 1.5 MB of memory per MB.
TEST_F(ConnectionLimitsTest, EndlessHeaderLinesAreCutOffAtTheLimit) {
  LiveServer server(app);
  RawConnection conn(server.port());
  ASSERT_TRUE(conn.send("GET /ping HTTP/1.1\r\nHost: x\r\n"));
  const std::string line = "X-Fill: " + std::string(8000, 'a') + "\r\n";
  constexpr std::size_t kGiveUp = 64 << 20;
  std::size_t sent = 0;
  while (sent < kGiveUp && conn.send(line)) sent += line.size();
  EXPECT_LT(sent, kGiveUp) << "the server kept reading";
  EXPECT_EQ(status_of(conn.read_to_close()), 431);
  expect_served(server.port());
}

// Clients that send their heads a byte at a time, faster than any single read times out,
// hold every connection thread only until the head deadline; a connection beyond the
// threads is refused at once instead of waiting (or holding up the accepting thread).
TEST_F(ConnectionLimitsTest, TricklingClientsDoNotKeepOthersOut) {
  ServerLimits limits;
  limits.max_connections = 3;
  limits.head_deadline = std::chrono::milliseconds(1000);
  LiveServer server(app, "127.0.0.1", limits);

  std::vector<std::unique_ptr<RawConnection>> slow;
  for (std::size_t i = 0; i < limits.max_connections; ++i) {
    slow.push_back(std::make_unique<RawConnection>(server.port()));
    ASSERT_TRUE(slow.back()->send("GET /ping HTTP/1.1\r\nX-Slow: "));
  }
  RawConnection extra(server.port());
  ASSERT_TRUE(extra.wait_readable(10'000));
  EXPECT_EQ(status_of(extra.read_to_close()), 503);

  // One byte per connection about every 100 ms, for at most 20 s.
  std::vector<int> answers(slow.size(), -1);
  for (int round = 0; round < 200; ++round) {
    bool open = false;
    for (std::size_t i = 0; i < slow.size(); ++i) {
      if (answers[i] >= 0) continue;
      if (!slow[i]->send("a") || slow[i]->wait_readable(30)) {
        answers[i] = status_of(slow[i]->read_to_close());
      } else {
        open = true;
      }
    }
    if (!open) break;
  }
  for (int status : answers) EXPECT_EQ(status, 408);
  expect_served(server.port());
}

// A stop does not wait past its deadline: a client still sending is cut off, and a handler
// that does not end (a long parse, a database wait) is left running and reported; only
// the server's destructor waits for it.
TEST_F(ConnectionLimitsTest, AStopEndsWithinItsDeadline) {
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  RouteGroup g("stuck");
  g.route("GET", "/stuck", "stuck", [&](Request&) {
    entered.set_value();
    released.wait();
    return Response::text(200, "late");
  });
  app.register_group(g);
  ServerLimits limits;
  limits.stop_deadline = std::chrono::milliseconds(200);
  limits.stop_grace = std::chrono::milliseconds(200);
  app::web::Server server(app, limits);
  server.bind("127.0.0.1", 0);
  auto served = std::async(std::launch::async, [&] { server.serve(); });
  struct Release {
    std::promise<void>& p;
    ~Release() { p.set_value(); }
  } release_at_end{release};  // before the server waits for the handler

  RawConnection stuck(server.port());
  ASSERT_TRUE(stuck.send("GET /stuck HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  RawConnection slow(server.port());
  ASSERT_TRUE(slow.send("GET /ping HTTP/1.1\r\nX-Slow: "));
  ASSERT_TRUE(testsupport::client_for(server.port()).Get("/ping"));  // the slow one is accepted by now

  server.stop();
  ASSERT_EQ(served.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(server.unfinished_connections(), 1u);
  EXPECT_EQ(slow.read_to_close(), "");
}

// Each connection takes a descriptor: the usual soft limit of 1024 would cap the server
// long before its thread cap.
TEST(OpenFileLimit, IsRaisedToTheHardLimit) {
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max == RLIM_INFINITY) GTEST_SKIP() << "no hard limit here";
  limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 256);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
  EXPECT_EQ(app::web::raise_open_file_limit(), limit.rlim_max);
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  EXPECT_EQ(limit.rlim_cur, limit.rlim_max);
}

}  // namespace
