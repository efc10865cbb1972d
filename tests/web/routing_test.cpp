// Routing, hooks and error answers of the web application, over real loopback HTTP.
#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <utility>

#include "support/live_server.h"
#include "support/log_capture.h"
#include "support/raw_http.h"
#include "web/router.h"

using app::web::HttpError;
using app::web::Request;
using app::web::Response;
using app::web::RouteGroup;
using testsupport::client_for;
using testsupport::LiveServer;

namespace {

// Every test here starts a LiveServer over the fixture's app after SetUp has registered both
// groups and the app-wide hook, and reads back through take_trail which hooks and handlers ran.
class RoutingTest : public testsupport::WebAppTest {
 protected:
  // Hooks and handlers append here on server threads while the test thread reads it, so every
  // access goes through trail_mutex.
  std::vector<std::string> trail;  // hooks and handlers that ran, in order
  std::mutex trail_mutex;

  void note(const std::string& what) {
    std::lock_guard lock(trail_mutex);
    trail.push_back(what);
  }
  std::vector<std::string> take_trail() {
    std::lock_guard lock(trail_mutex);
    // std::exchange hands back what was recorded and leaves the trail empty, so each call sees
    // only what ran since the previous call.
    return std::exchange(trail, {});
  }

  // "sync" under /api/sync with its own gate, "ui" without prefix, and an app-wide gate
  // that refuses requests carrying "X-Deny".
  void SetUp() override {
    // Routes of this group match under the "/api/sync" prefix: "/resource/download/<resource_id>"
    // answers "/api/sync/resource/download/r-42".
    RouteGroup sync("sync_api", "/api/sync");
    // A group hook that returns a Response ends the request with that answer; std::nullopt lets
    // the matched handler run.
    sync.before_request([this](Request& r) -> std::optional<Response> {
      note("sync-hook");
      if (r.header("X-Sync-Closed")) return Response::error(500, "closed");
      return std::nullopt;
    });
    sync.route("GET", "/resource/download/<resource_id>", "download", [this](Request& r) {
      note("download");
      return Response::json(200, {{"id", r.path_param("resource_id")}});
    });
    // The same pattern under GET and POST is what makes the 405 answer for DELETE list POST in
    // Allow next to GET, HEAD and OPTIONS.
    sync.route("POST", "/resource/download/<resource_id>", "upload_here", [this](Request&) {
      note("post");
      return Response::text(200, "posted");
    });
    // A plain exception is expected to reach the client only as a bare 500, with its message going
    // to the "app" log.
    sync.route("GET", "/boom", "boom", [](Request&) -> Response { throw std::runtime_error("kaput"); });
    // HttpError carries a finished Response, which is sent as it stands: 418 with the JSON error
    // body.
    sync.route("GET", "/teapot", "teapot",
               [](Request&) -> Response { throw HttpError(Response::error(418, "short and stout")); });

    // Without a prefix, this group's patterns match from the root, so "/" is its index.
    RouteGroup ui("web_ui");
    ui.route("GET", "/", "index", [this](Request&) {
      note("index");
      return Response::html(200, "<p>home</p>");
    });
    ui.route("GET", "/echo/<a>/<b>", "echo", [](Request& r) {
      return Response::json(200, {{"a", r.path_param("a")},
                                  {"b", r.path_param("b")},
                                  {"path", r.path()},
                                  {"x", r.query_arg("x").value_or("<none>")},
                                  {"token", r.header("x-push-lock-token").value_or("<none>")},
                                  {"remote", r.remote_addr()}});
    });

    app.register_group(sync);
    app.register_group(ui);
    // Registered after both groups, yet the tests expect it to run before any group hook, so
    // registration order does not set hook order.
    app.before_request([this](Request& r) -> std::optional<Response> {
      note("app-hook " + r.method() + " " + r.path());
      // Only the header's presence is checked; any value refuses the request with 401.
      if (r.header("X-Deny")) return Response::error(401, "Unauthorized");
      return std::nullopt;
    });
  }
};

TEST_F(RoutingTest, PathVariablesTakeOneNonEmptySegment) {
  LiveServer server(app);
  auto cli = client_for(server.port());

  auto res = cli.Get("/api/sync/resource/download/r-42");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(res->body, R"({"id":"r-42"})");

  // No match for an empty segment, two segments, an encoded slash inside one segment, or a missing
  // segment: each must be 404.
  for (const char* path : {"/api/sync/resource/download/", "/api/sync/resource/download/a/b",
                           "/api/sync/resource/download/a%2Fb", "/api/sync/resource/download"}) {
    auto miss = cli.Get(path);
    // EXPECT and continue rather than ASSERT, so one failed request still lets the remaining paths
    // be checked.
    EXPECT_TRUE(miss);
    if (!miss) continue;
    EXPECT_EQ(miss->status, 404) << path;
  }
}

TEST_F(RoutingTest, PathIsPercentDecodedAndQueryArgsTakeTheFirstOccurrence) {
  LiveServer server(app);
  testsupport::RawConnection conn(server.port());
  // Sent over a raw connection so the request line and the upper-case header name go out exactly
  // as written.
  ASSERT_TRUE(conn.send(
      "GET /echo/a%20b/%E4%B8%AD?x=1&x=2&y=3 HTTP/1.1\r\nHost: t\r\nX-PUSH-LOCK-TOKEN: tok\r\n\r\n"));
  auto response = conn.read_response();
  ASSERT_EQ(testsupport::status_of(response), 200) << response;
  auto body = nlohmann::json::parse(testsupport::body_of(response));
  // "%20" decodes to a space and "%E4%B8%AD" to the UTF-8 bytes of 中, both in the variables and in
  // the whole path; x=1&x=2 gives "1".
  EXPECT_EQ(body["a"], "a b");
  EXPECT_EQ(body["b"], "中");
  EXPECT_EQ(body["path"], "/echo/a b/中");
  EXPECT_EQ(body["x"], "1");
  EXPECT_EQ(body["token"], "tok");  // header names match without regard to case
  EXPECT_EQ(body["remote"], "127.0.0.1");
}

TEST_F(RoutingTest, HeaderValuesArriveInTheFormHeaderValueAsReceivedGives) {
  LiveServer server(app);
  testsupport::RawConnection conn(server.port());
  // Each value, including bad escapes and surrounding spaces, goes over the same keep-alive
  // connection; the expected token is whatever header_value_as_received makes of the trimmed
  // value, not a fixed string.
  for (std::string sent : {"plain", "100%25", "a%20b%zz+c%", "%u4e2d", " x%41 "}) {
    ASSERT_TRUE(conn.send("GET /echo/a/b HTTP/1.1\r\nHost: t\r\nX-Push-Lock-Token: " + sent + "\r\n\r\n"));
    auto body = nlohmann::json::parse(testsupport::body_of(conn.read_response()));
    EXPECT_EQ(body["token"], app::web::header_value_as_received(testsupport::trim(sent))) << sent;
  }
}

TEST_F(RoutingTest, UnknownPathIs404AndAnotherMethodIs405WithAllow) {
  LiveServer server(app);
  auto cli = client_for(server.port());

  // 404 when no pattern matches under any method; 405 when the path matches but the method does
  // not.
  auto missing = cli.Post("/api/sync/nothing", "{}", "application/json");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);

  auto wrong = cli.Delete("/api/sync/resource/download/r1");
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 405);
  EXPECT_EQ(wrong->get_header_value("Allow"), "GET, HEAD, OPTIONS, POST");

  auto put_index = cli.Put("/", "x", "text/plain");
  ASSERT_TRUE(put_index);
  EXPECT_EQ(put_index->status, 405);
  EXPECT_EQ(put_index->get_header_value("Allow"), "GET, HEAD, OPTIONS");

  // OPTIONS is answered with 200 and the same Allow list although no OPTIONS route is registered.
  auto options = cli.Options("/");
  ASSERT_TRUE(options);
  EXPECT_EQ(options->status, 200);
  EXPECT_EQ(options->get_header_value("Allow"), "GET, HEAD, OPTIONS");

  // A trailing slash is another path.
  auto slash = cli.Get("/echo/a/b/");
  ASSERT_TRUE(slash);
  EXPECT_EQ(slash->status, 404);
}

TEST_F(RoutingTest, AppHooksRunForEveryRequestBeforeGroupHooks) {
  LiveServer server(app);
  auto cli = client_for(server.port());

  // Refused by the app hook before routing: 401, not 404, and no group hook.
  auto denied = cli.Get("/no/such/path", {{"X-Deny", "1"}});
  ASSERT_TRUE(denied);
  EXPECT_EQ(denied->status, 401);
  // This request alone would be 405; the 401 shows the app hook runs before the method is checked.
  auto denied_405 = cli.Delete("/api/sync/resource/download/r1", {{"X-Deny", "1"}});
  ASSERT_TRUE(denied_405);
  EXPECT_EQ(denied_405->status, 401);
  EXPECT_EQ(take_trail(), (std::vector<std::string>{"app-hook GET /no/such/path",
                                                    "app-hook DELETE /api/sync/resource/download/r1"}));

  // Unrouted paths under the group's prefix see the app hook only.
  ASSERT_TRUE(cli.Get("/api/sync/unknown"));
  EXPECT_EQ(take_trail(), std::vector<std::string>{"app-hook GET /api/sync/unknown"});

  ASSERT_TRUE(cli.Get("/api/sync/resource/download/r1"));
  EXPECT_EQ(take_trail(), (std::vector<std::string>{"app-hook GET /api/sync/resource/download/r1",
                                                    "sync-hook", "download"}));

  // A group hook that answers ends the request before the handler.
  auto closed = cli.Get("/api/sync/resource/download/r1", {{"X-Sync-Closed", "1"}});
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->status, 500);
  // Response::error makes a JSON body holding the message and "status":"error".
  EXPECT_EQ(closed->body, R"({"message":"closed","status":"error"})");
  EXPECT_EQ(take_trail(),
            (std::vector<std::string>{"app-hook GET /api/sync/resource/download/r1", "sync-hook"}));

  // The other group has no hook of its own.
  ASSERT_TRUE(cli.Get("/"));
  EXPECT_EQ(take_trail(), (std::vector<std::string>{"app-hook GET /", "index"}));
}

TEST_F(RoutingTest, HeadIsServedByGetRoutesWithoutABody) {
  LiveServer server(app);
  auto cli = client_for(server.port());
  auto res = cli.Head("/");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "");
  // 11 is the length of "<p>home</p>", the body GET would send; the handler still runs for HEAD,
  // as the trail shows.
  EXPECT_EQ(res->get_header_value("Content-Length"), "11");
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(take_trail(), (std::vector<std::string>{"app-hook HEAD /", "index"}));
}

TEST_F(RoutingTest, HandlerFailuresBecomeTheirAnswersAndTheServerKeepsServing) {
  // The capture is made before the server starts, so lines logged from the handler's thread are
  // caught.
  testsupport::LogCapture app_log("app");
  LiveServer server(app);
  auto cli = client_for(server.port());

  auto boom = cli.Get("/api/sync/boom");
  ASSERT_TRUE(boom);
  EXPECT_EQ(boom->status, 500);
  EXPECT_EQ(boom->body, "Internal Server Error");
  // Neither the exception text nor a header carrying it may reach the client.
  EXPECT_FALSE(boom->has_header("EXCEPTION_WHAT"));
  EXPECT_TRUE(app_log.wait_for("Exception on /api/sync/boom [GET]: kaput"));

  auto teapot = cli.Get("/api/sync/teapot");
  ASSERT_TRUE(teapot);
  EXPECT_EQ(teapot->status, 418);
  EXPECT_EQ(teapot->body, R"({"message":"short and stout","status":"error"})");

  // After both failures the same client is still served normally.
  auto next = cli.Get("/api/sync/resource/download/after");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200);
}

// TRACE matches no route under any method; with X-Deny it still gets the app hook's 401, and
// without it 405.
TEST_F(RoutingTest, MethodsOutsideTheRouteTableStillPassTheAppHooks) {
  LiveServer server(app);
  testsupport::RawConnection conn(server.port());
  ASSERT_TRUE(conn.send("TRACE /api/sync/resource/download/r1 HTTP/1.1\r\nHost: t\r\nX-Deny: 1\r\n\r\n"));
  EXPECT_EQ(testsupport::status_of(conn.read_response()), 401);
  ASSERT_TRUE(conn.send("TRACE /api/sync/resource/download/r1 HTTP/1.1\r\nHost: t\r\n\r\n"));
  EXPECT_EQ(testsupport::status_of(conn.read_response()), 405);
}

TEST_F(RoutingTest, RequestLinesGoToTheHttpLogger) {
  testsupport::LogCapture http_log(app::logging::HTTP_LOGGER_NAME);
  LiveServer server(app);
  auto cli = client_for(server.port());
  ASSERT_TRUE(cli.Get("/echo/a/b?x=1"));
  ASSERT_TRUE(cli.Get("/missing"));
  // The expected line holds the peer address, two dashes, the quoted request line with its query,
  // the status, and "-" for the size.
  EXPECT_TRUE(http_log.wait_for(R"(127.0.0.1 - - "GET /echo/a/b?x=1 HTTP/1.1" 200 -)"));
  EXPECT_TRUE(http_log.wait_for(R"(127.0.0.1 - - "GET /missing HTTP/1.1" 404 -)"));
}

}  // namespace
