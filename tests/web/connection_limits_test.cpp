// Hostile clients at the connection level: heads that never end, heads sent a byte at a
// time, more connections than threads. After each, a normal request must be served.
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "support/live_server.h"
#include "support/raw_http.h"
#include "web/connection.h"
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
    g.route("POST", "/body", "body", [](Request& r) { return Response::text(200, std::to_string(r.body().size())); });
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
      // "X-Fill-0: " and the line end take 12 bytes of a header line.
      {"header line at the line limit", head_with(1, app::web::MAX_REQUEST_LINE_BYTES - 12), 200},
      {"header line beyond the line limit", head_with(1, app::web::MAX_REQUEST_LINE_BYTES - 11), 431},
      {"request line beyond the line limit",
       "GET /ping?q=" + std::string(app::web::MAX_REQUEST_LINE_BYTES, 'q') + " HTTP/1.1\r\nHost: x\r\n\r\n", 414},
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

// A body must keep coming at a least pace once it is being read: a trickle is cut off with
// 408 (and the connection closed) soon after its allowance; a steady body is not.
TEST_F(ConnectionLimitsTest, BodiesBelowTheLeastPaceAre408) {
  ServerLimits limits;
  limits.body_start_allowance = std::chrono::milliseconds(1000);
  limits.body_min_bytes_per_second = 500;
  LiveServer server(app, "127.0.0.1", limits);
  struct Case {
    const char* name;
    std::size_t bytes_per_tick;  // a tick is about 100 ms
    int status;
  };
  const std::vector<Case> cases = {{"a byte a tick", 1, 408}, {"about 2000 bytes a second", 200, 200}};
  constexpr std::size_t kLength = 4000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection conn(server.port());
    ASSERT_TRUE(conn.send("POST /body HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(kLength) + "\r\n\r\n"));
    std::size_t sent = 0;
    // At most about 10 s, long past the allowance.
    for (int tick = 0; tick < 100 && sent < kLength && !conn.wait_readable(100); ++tick) {
      const std::size_t n = std::min(c.bytes_per_tick, kLength - sent);
      if (!conn.send(std::string(n, 'b'))) break;
      sent += n;
    }
    EXPECT_TRUE(conn.wait_readable(5'000));
    const std::string answer = conn.read_to_close();
    EXPECT_EQ(status_of(answer), c.status);
    if (c.status == 408) {
      EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
    }
  }
  expect_served(server.port());
}

// One address cannot take every slot: beyond its share it is refused while another
// address is still served.
TEST_F(ConnectionLimitsTest, OneAddressHoldsAtMostItsShareOfTheSlots) {
  ServerLimits limits;
  limits.max_connections = 16;
  limits.max_connections_per_address = 3;
  LiveServer server(app, "127.0.0.1", limits);
  std::vector<std::unique_ptr<RawConnection>> held;
  for (std::size_t i = 0; i < limits.max_connections_per_address; ++i) {
    held.push_back(std::make_unique<RawConnection>(server.port()));
    ASSERT_TRUE(held.back()->send("GET /ping HTTP/1.1\r\nX-Slow: "));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let their threads take their slots
  RawConnection extra(server.port());
  ASSERT_TRUE(extra.wait_readable(10'000));
  EXPECT_EQ(status_of(extra.read_to_close()), 503);
  auto other = testsupport::raw_request("127.0.0.2", server.port(), "GET /ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(other.status, 200);
  held.clear();
  expect_served(server.port());
}

// With every slot taken, keep-alive connections waiting between requests make room for a
// new connection.
TEST_F(ConnectionLimitsTest, IdleKeepAliveConnectionsMakeRoom) {
  ServerLimits limits;
  limits.max_connections = 3;
  LiveServer server(app, "127.0.0.1", limits);
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (std::size_t i = 0; i < limits.max_connections; ++i) {
    idle.push_back(std::make_unique<RawConnection>(server.port()));
    ASSERT_TRUE(idle.back()->send("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_EQ(status_of(idle.back()->read_response()), 200);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // back to waiting for a request
  expect_served(server.port());
}

TEST(ConnectionSlots, FollowTheOpenFileLimit) {
  struct Case {
    std::size_t max_connections, open_files, reserved, per_connection, slots, per_address;
  };
  const std::vector<Case> cases = {
      {1000, 1024, 256, 2, 384, 48},          // the usual soft limit
      {1000, 1048576, 256, 2, 1000, 125},     // a raised one: the thread cap decides
      {1000, 200, 256, 2, 1, 4},              // below the reserve: one slot, never none
      {1000, 4096, 1024, 3, 1000, 125},
      {3, 4096, 256, 2, 3, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.open_files << " files, " << c.reserved << " reserved");
    ServerLimits limits;
    limits.max_connections = c.max_connections;
    limits.reserved_descriptors = c.reserved;
    limits.descriptors_per_connection = c.per_connection;
    const std::size_t slots = app::web::connection_slots(limits, c.open_files);
    EXPECT_EQ(slots, c.slots);
    EXPECT_EQ(app::web::connection_slots_per_address(limits, slots), c.per_address);
  }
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
