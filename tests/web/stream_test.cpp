// JSON answers written piece by piece: whole with their length while short, chunked when
// long, the same bytes as the JSON writer either way, and cut off cleanly when they fail.
#include <gtest/gtest.h>

#include <stdexcept>

#include "support/live_server.h"
#include "support/log_capture.h"
#include "web/json.h"
#include "web/router.h"
#include "web/server.h"

using app::web::JsonWriter;
using app::web::Request;
using app::web::Response;
using nlohmann::json;
using testsupport::client_for;
using testsupport::LiveServer;

namespace {

const std::string kText = "行 \"q\" \\ \x01\t\xf0\x9f\x98\x80 \xff end";

// {"rows":[{"i":0,"text":kText,"x":0.5},...],"status":"ok"}; throws at row fail_at.
void write_rows(JsonWriter& w, int rows, int fail_at) {
  w.raw("{\"rows\":[");
  for (int i = 0; i < rows; ++i) {
    if (i == fail_at) throw std::runtime_error("the row store failed");
    w.raw(i ? ",{\"i\":" : "{\"i\":");
    w.integer(i);
    w.raw(",\"text\":");
    w.string(kText);
    w.raw(",\"x\":");
    w.real(i + 0.5);
    w.raw("}");
    w.piece_done();
  }
  w.raw("],\"status\":\"ok\"}");
}

std::string expected_rows(int rows) {
  json list = json::array();
  for (int i = 0; i < rows; ++i) list.push_back({{"i", i}, {"text", kText}, {"x", i + 0.5}});
  return app::web::dumps({{"rows", list}, {"status", "ok"}});
}

class StreamTest : public testsupport::WebAppTest {
 protected:
  void SetUp() override {
    app::web::RouteGroup g("test");
    g.route("GET", "/rows", "rows", [](Request& r) {
      const int rows = std::stoi(r.query_arg("n").value_or("0"));
      const int fail_at = std::stoi(r.query_arg("fail_at").value_or("-1"));
      return Response::json_stream(200, [rows, fail_at](JsonWriter& w) { write_rows(w, rows, fail_at); });
    });
    g.route("GET", "/ping", "ping", [](Request&) { return Response::text(200, "pong"); });
    app.register_group(g);
  }
  LiveServer server{app};
  httplib::Client http = client_for(server.port());
};

TEST_F(StreamTest, ShortAnswersGoWholeAndLongOnesInChunksWithTheSameBytes) {
  struct Case {
    int rows;
    bool chunked;
  };
  // About 100 bytes a row: 6000 rows are well past the whole-answer limit.
  for (const Case c : {Case{0, false}, Case{10, false}, Case{6000, true}}) {
    SCOPED_TRACE(c.rows);
    auto res = http.Get("/rows?n=" + std::to_string(c.rows));
    EXPECT_TRUE(res);
    if (!res) continue;
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
    EXPECT_EQ(res->has_header("Content-Length"), !c.chunked);
    EXPECT_EQ(res->get_header_value("Transfer-Encoding"), c.chunked ? "chunked" : "");
    EXPECT_EQ(res->body, expected_rows(c.rows));
  }
}

TEST_F(StreamTest, AFailureBeforeTheAnswerIsLongIsA500AndLaterItCutsTheConnection) {
  auto early = http.Get("/rows?n=6000&fail_at=10");
  ASSERT_TRUE(early);
  EXPECT_EQ(early->status, 500);
  EXPECT_EQ(early->body, "Internal Server Error");

  // Past the whole-answer limit the head is out already: the client sees the body end early.
  testsupport::LogCapture log("app");
  auto late = http.Get("/rows?n=6000&fail_at=5000");
  EXPECT_FALSE(late);
  EXPECT_TRUE(log.wait_for("Exception on /rows [GET]: the row store failed"));

  auto after = http.Get("/ping");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, "pong");
  auto whole = http.Get("/rows?n=6000");
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->body, expected_rows(6000));
}

}  // namespace
