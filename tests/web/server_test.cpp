// The server around the application: binding, stopping, threads, files and pages.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <system_error>

#include "support/live_server.h"
#include "support/raw_http.h"
#include "support/temp_dir.h"
#include "web/files.h"
#include "web/router.h"
#include "web/server.h"
#include "web/templates.h"

using app::web::Request;
using app::web::Response;
using app::web::RouteGroup;
using app::web::Server;
using testsupport::client_for;
using testsupport::LiveServer;

namespace {

// The download route serves only from the "files" folder of the fixture's temporary dir, so
// secret.txt written beside that folder must stay out of reach.
class ServerTest : public testsupport::WebAppTest {
 protected:
  void SetUp() override {
    RouteGroup g("test");
    g.route("GET", "/ping", "ping",
            [](Request& r) { return Response::text(200, "pong from " + r.remote_addr()); });
    // An absent "path" becomes an empty path, which must be refused; an absent "as" names the
    // attachment "file".
    g.route("GET", "/download", "download", [this](Request& r) {
      return app::web::send_file_attachment(dir.path() / "files", r.query_arg("path").value_or(""),
                                            r.query_arg("as").value_or("file"));
    });
    g.route("GET", "/page/<name>", "page", [this](Request& r) {
      // The data covers escaped and raw text, a list of objects, an integer and a real, true,
      // false and null, for the template test.
      return app::web::render_template(app, r.path_param("name"),
                                       {{"title", "同步服务器 <1>"},
                                        {"items", {{{"name", "a"}, {"n", 1}}, {{"name", "b"}, {"n", 2.5}}}},
                                        {"flag", true},
                                        {"off", false},
                                        {"none", nullptr},
                                        {"raw", "<b>"}});
    });
    g.route("POST", "/echo", "echo", [](Request& r) { return Response::text(200, "got " + r.body()); });
    g.route("GET", "/big", "big", [](Request&) { return Response::text(200, std::string(40000, 'b')); });
    // Sleeps 1.5 s, longer than the 500 ms quiet time of the quiet-hook test, to keep a request
    // running across it.
    g.route("GET", "/slow", "slow", [](Request&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      return Response::text(200, "slow");
    });
    app.register_group(g);
  }
};

// Waits (bounded) for serve() to come back, so that a lost stop fails instead of hanging.
bool returns_soon(std::future<void>& served) {
  // Ten seconds bounds the wait; a ready status means serve() has returned.
  return served.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
}

TEST_F(ServerTest, ServesOnTheGivenHosts) {
  const std::vector<std::pair<std::string, std::string>> hosts = {
      {"127.0.0.1", "127.0.0.1"}, {"0.0.0.0", "127.0.0.1"}, {"::1", "::1"}};
  for (const auto& [bind_host, connect_host] : hosts) {
    std::unique_ptr<LiveServer> server;
    try {
      server = std::make_unique<LiveServer>(app, bind_host);
    } catch (const std::system_error& e) {
      // Only an IPv6 bind may fail and be skipped; a failure on either IPv4 address ends the test.
      if (bind_host == "::1") continue;  // no IPv6 on this machine
      FAIL() << bind_host << ": " << e.what();
    }
    httplib::Client cli(connect_host, server->port());
    cli.set_read_timeout(10);
    auto res = cli.Get("/ping");
    EXPECT_TRUE(res) << bind_host;
    if (!res) continue;
    EXPECT_EQ(res->body, "pong from " + connect_host);
  }
}

TEST_F(ServerTest, APortInUseFailsToBind) {
  LiveServer first(app);
  Server second(app);
  try {
    second.bind("127.0.0.1", first.port());
    FAIL() << "a second server bound a port in use";
  } catch (const std::system_error& e) {
    // The system_error's code must compare equal to address_in_use, not merely be any bind
    // failure.
    EXPECT_EQ(e.code(), std::errc::address_in_use) << e.what();
  }
  Server out_of_range(app);
  // Ports outside 0 to 65535, too large or negative, also throw system_error.
  EXPECT_THROW(out_of_range.bind("127.0.0.1", 70000), std::system_error);
  EXPECT_THROW(out_of_range.bind("127.0.0.1", -1), std::system_error);
}

TEST_F(ServerTest, TheSamePortBindsAgainAfterAStop) {
  int port = 0;
  {
    // Leaving this block destroys the server after one answered request, so the rebind below needs
    // the stop to have released the port.
    LiveServer server(app);
    port = server.port();
    auto cli = client_for(port);
    ASSERT_TRUE(cli.Get("/ping"));
  }
  Server again(app);
  EXPECT_NO_THROW(again.bind("127.0.0.1", port));
}

TEST_F(ServerTest, AStopBeforeServeIsNotLost) {
  {
    Server server(app);
    server.bind("127.0.0.1", 0);
    // The stop comes after bind but before serve() has started; serve() must see it and return.
    server.stop();
    auto served = std::async(std::launch::async, [&] { server.serve(); });
    EXPECT_TRUE(returns_soon(served));
    // If serve() is still running, stop it again, since the std::async future's destructor would
    // otherwise block forever.
    if (!returns_soon(served)) server.stop();
  }
  {
    Server server(app);
    server.stop();  // even before binding
    server.bind("127.0.0.1", 0);
    auto served = std::async(std::launch::async, [&] { server.serve(); });
    EXPECT_TRUE(returns_soon(served));
  }
  // A stop racing the start of serve() on another thread.
  for (int i = 0; i < 30; ++i) {
    Server server(app);
    server.bind("127.0.0.1", 0);
    auto served = std::async(std::launch::async, [&] { server.serve(); });
    server.stop();
    ASSERT_TRUE(returns_soon(served)) << "round " << i;
  }
}

// Connections that hold their thread (idle keep-alive, or a request still arriving) must
// not keep a new client waiting.
TEST_F(ServerTest, EveryConnectionHasItsOwnThread) {
  LiveServer server(app);
  std::vector<std::unique_ptr<testsupport::RawConnection>> held;
  // Ten connections left idle in keep-alive after one answer each, then ten whose headers never
  // end; all twenty stay open.
  for (int i = 0; i < 10; ++i) {
    auto conn = std::make_unique<testsupport::RawConnection>(server.port());
    ASSERT_TRUE(conn->send("GET /ping HTTP/1.1\r\nHost: t\r\n\r\n"));
    ASSERT_EQ(testsupport::status_of(conn->read_response()), 200);
    held.push_back(std::move(conn));
  }
  for (int i = 0; i < 10; ++i) {
    auto conn = std::make_unique<testsupport::RawConnection>(server.port());
    ASSERT_TRUE(conn->send("GET /ping HTTP/1.1\r\nHost: t\r\n"));  // headers never finished
    held.push_back(std::move(conn));
  }
  httplib::Client cli("127.0.0.1", server.port());
  // A 3 s read timeout makes the test fail rather than wait if no thread is left for this client.
  cli.set_read_timeout(3);
  auto res = cli.Get("/ping");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

// Answers are gathered before they are sent: an interim answer must still reach a client
// that waits for it, and answers on one connection must come whole and in order.
TEST_F(ServerTest, AnswersReachTheClientWholeAndInOrder) {
  LiveServer server(app);
  testsupport::RawConnection conn(server.port());
  ASSERT_TRUE(conn.send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
  // 5000 ms for the 100 Continue, which must be sent before the body is, since the body only
  // follows it.
  ASSERT_TRUE(conn.wait_readable(5000)) << "the interim answer was held back";
  ASSERT_EQ(testsupport::status_of(conn.read_head()), 100);
  ASSERT_TRUE(conn.send("hello"));
  EXPECT_EQ(testsupport::body_of(conn.read_response()), "got hello");

  // Three requests sent at once; the middle answer is larger than what is gathered.
  ASSERT_TRUE(conn.send("GET /ping HTTP/1.1\r\nHost: t\r\n\r\nGET /big HTTP/1.1\r\nHost: t\r\n\r\n"
                        "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nend"));
  EXPECT_EQ(testsupport::body_of(conn.read_response()), "pong from 127.0.0.1");
  EXPECT_EQ(testsupport::body_of(conn.read_response()), std::string(40000, 'b'));
  EXPECT_EQ(testsupport::body_of(conn.read_response()), "got end");
}

TEST_F(ServerTest, FilesAreSentAsAttachments) {
  const std::string content = [] {
    std::string s(3 * 1024 * 1024 + 17, '\0');
    // Bytes from i*7 plus i>>12 differ from block to block, so a misplaced or repeated block
    // changes the body; the size, 3 MiB plus 17, is deliberately uneven.
    for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(i * 7 + (i >> 12));
    return s;
  }();
  testsupport::write_file(dir.path() / "files" / "sub" / "report.bin", content);
  testsupport::write_file(dir.path() / "files" / "empty.bin", "");
  testsupport::write_file(dir.path() / "secret.txt", "secret");
  LiveServer server(app);
  auto cli = client_for(server.port());

  auto res = cli.Get("/download?path=sub/report.bin&as=report%201.pdf", {{"Range", "bytes=0-9"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);  // ranges are not honoured: the whole file comes
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/octet-stream");
  EXPECT_EQ(res->get_header_value("Content-Disposition"), "attachment; filename=\"report 1.pdf\"");
  EXPECT_EQ(res->get_header_value("Content-Length"), std::to_string(content.size()));
  // EXPECT_TRUE instead of EXPECT_EQ so a mismatch does not print both 3 MiB bodies.
  EXPECT_TRUE(res->body == content);

  // httplib's client percent-decodes header values, so this one is read raw.
  testsupport::RawConnection raw(server.port());
  ASSERT_TRUE(raw.send(
      "HEAD /download?path=sub/report.bin&as=%E6%8A%A5%E5%91%8A%20%22x%22.pdf HTTP/1.1\r\nHost: t\r\n\r\n"));
  // filename= keeps only the ASCII characters with quotes escaped, while filename* carries the
  // whole name percent-encoded as UTF-8.
  EXPECT_NE(raw.read_head().find("\r\nContent-Disposition: attachment; filename=\" \\\"x\\\".pdf\"; "
                                 "filename*=UTF-8''%E6%8A%A5%E5%91%8A%20%22x%22.pdf\r\n"),
            std::string::npos);

  auto head = cli.Head("/download?path=sub/report.bin");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->get_header_value("Content-Length"), std::to_string(content.size()));
  EXPECT_EQ(head->body, "");

  auto empty = cli.Get("/download?path=empty.bin");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->status, 200);
  EXPECT_EQ(empty->body, "");

  // A missing file, a path leading out of the folder, a directory and an empty path are each a
  // plain 404 without an attachment header.
  for (const char* refused : {"/download?path=missing.bin", "/download?path=../secret.txt",
                              "/download?path=sub", "/download?path="}) {
    auto miss = cli.Get(refused);
    EXPECT_TRUE(miss);
    if (!miss) continue;
    EXPECT_EQ(miss->status, 404) << refused;
    EXPECT_FALSE(miss->has_header("Content-Disposition"));
  }
}

TEST_F(ServerTest, PagesRenderAsUtf8Html) {
  testsupport::write_file(
      dir.path() / "templates" / "page.html",
      "<meta charset=\"utf-8\"><h1>{{title}}</h1>"
      "{{#items}}<li>{{name}}={{n}}</li>{{/items}}"
      "{{#flag}}F{{/flag}}{{#off}}O{{/off}}{{^none}}N{{/none}}[{{none}}]{{{raw}}}{{raw}}");
  LiveServer server(app);
  auto cli = client_for(server.port());
  auto res = cli.Get("/page/page.html");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8");
  // Double braces escape and triple braces do not; the false section is dropped, the inverted null
  // section shows N, a null value renders empty, and 2.5 stays 2.5.
  EXPECT_EQ(
      res->body,
      "<meta charset=\"utf-8\"><h1>同步服务器 &lt;1&gt;</h1><li>a=1</li><li>b=2.5</li>FN[]<b>&lt;b&gt;");

  auto missing = cli.Get("/page/nothing.html");
  ASSERT_TRUE(missing);
  // A template that cannot be found is a 500, not a 404.
  EXPECT_EQ(missing->status, 500);
}

}  // namespace

namespace {

template <class Done>
bool eventually(Done done) {
  // Polls up to 1000 times every 10 ms, about ten seconds, and returns the last check, so success
  // at the final moment still counts.
  for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return done();
}

TEST_F(ServerTest, QuietHooksRunOnceAfterServingAndNeverDuringARequest) {
  std::atomic<int> quiet{0};
  app.when_quiet([&] { ++quiet; });
  app::web::ServerLimits limits;
  // 500 ms without requests counts as quiet, but only after something has been served.
  limits.quiet_after = std::chrono::milliseconds(500);
  LiveServer server(app, "127.0.0.1", limits);
  auto cli = client_for(server.port());

  // 800 ms idle before any request, longer than the quiet time, yet no call is expected.
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  EXPECT_EQ(quiet, 0);  // nothing served: nothing to give back
  auto slow = cli.Get("/slow");  // longer than the quiet time, but a request is running
  ASSERT_TRUE(slow);
  EXPECT_EQ(slow->status, 200);
  // The handler slept past the quiet time, but no call happened while it ran.
  EXPECT_EQ(quiet, 0);
  EXPECT_TRUE(eventually([&] { return quiet == 1; }));
  // A further second with no requests must not bring a second call for the same spell.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  EXPECT_EQ(quiet, 1);  // once per quiet spell

  auto again = cli.Get("/ping");  // served at once after the quiet spell
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
  // A request after the spell starts a new one, which brings exactly one more call.
  EXPECT_TRUE(eventually([&] { return quiet == 2; }));
}

}  // namespace
