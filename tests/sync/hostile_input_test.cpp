// Hostile requests against the sync routes, each followed by a normal request that must
// still be served: bodies over the 50 MiB limit, malformed multipart uploads, and header
// values with control characters.
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <string>

#include "support/test_clock.h"
#include "support/app_server.h"
#include "support/sync_client.h"
#include "sync/push_lock.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::RawConnection;
using testsupport::status_of;
using testsupport::SyncClient;

constexpr std::size_t kLimit = 52428800;

class HostileInput : public ::testing::Test {
 protected:
  void SetUp() override {
    app::sync::_reset_push_lock_for_tests();
    auto t = sync.acquire("hostile");
    ASSERT_TRUE(t);
    token = *t;
    auto meta =
        sync.push(token, {{"resources", {{{"id", "r"}, {"filename", "r.bin"}, {"file_path", "r.bin"}}}}});
    ASSERT_EQ(meta.status, 200) << meta.body;
  }
  void TearDown() override { app::sync::_reset_push_lock_for_tests(); }

  // A normal upload and pull still work, and no stray file was left behind.
  void expect_still_served() {
    auto up = sync.upload(token, "r", "fine");
    EXPECT_EQ(up.status, 200) << up.body;
    EXPECT_EQ(sync.download("r").body, "fine");
    EXPECT_EQ(sync.delta(0).status, 200);
    for (const auto& entry : fs::recursive_directory_iterator(server.base() / "uploads"))
      EXPECT_EQ(entry.path().filename(), "r.bin");
  }

  // Stopped, so that the push lease outlives sending the hostile bodies, which takes
  // longer than the lease under sanitizers on a busy machine.
  testsupport::TestClock clock{testsupport::day_noon(2024, 5, 1)};
  testsupport::AppServer server;
  SyncClient sync{server.port()};
  std::string token;
};

TEST_F(HostileInput, BodiesOverTheLimitAre413) {
  httplib::Client http("127.0.0.1", server.port());
  http.set_read_timeout(120);  // the server reads the whole declared body; slow under sanitizers
  http.set_write_timeout(120);
  const httplib::Headers lock{{"X-Push-Lock-Token", token}};
  const std::string over(kLimit + 1, '[');
  auto form = testsupport::upload_form(std::string(kLimit, 'f'), std::nullopt);

  struct Case {
    const char* name;
    httplib::Result result;
  };
  Case cases[] = {
      {"push, declared length", http.Post("/api/sync/push", lock, over, "application/json")},
      {"upload, declared length",
       http.Post("/api/sync/resource/upload/r", lock, form.body, form.content_type.c_str())},
      {"push, chunked", http.Post(
                            "/api/sync/push", lock,
                            [&](std::size_t offset, httplib::DataSink& sink) {
                              if (offset > kLimit) {
                                sink.done();
                                return true;
                              }
                              return sink.write(over.data(), 1 << 20);
                            },
                            "application/json")},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Refused with 413, or (when the server is slow to drain, as under sanitizers) the
    // connection closed on the client mid-body: never accepted.
    if (c.result) {
      EXPECT_EQ(c.result->status, 413);
    }
  }
  expect_still_served();
  EXPECT_EQ(sync.download("r").body, "fine");
}

TEST_F(HostileInput, MalformedMultipartStoresNothing) {
  const std::string good_head =
      "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"x.bin\"\r\n\r\n";
  struct Case {
    const char* name;
    std::string content_type;
    std::string body;
  };
  const Case cases[] = {
      {"no boundary parameter", "multipart/form-data", good_head + "data\r\n--b--\r\n"},
      {"empty boundary", "multipart/form-data; boundary=", good_head + "data\r\n--b--\r\n"},
      {"never closed", "multipart/form-data; boundary=b", good_head + "data without an end"},
      {"head never ends", "multipart/form-data; boundary=b",
       "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"x.bin\"\r\n" +
           std::string(100'000, 'h')},
      {"no delimiter at all", "multipart/form-data; boundary=b", std::string(200'000, '-')},
      {"header line without colon", "multipart/form-data; boundary=b",
       "--b\r\nContent-Disposition form-data\r\n\r\ndata\r\n--b--\r\n"},
      {"unterminated quote", "multipart/form-data; boundary=b",
       "--b\r\nContent-Disposition: form-data; name=\"file; filename=\"x\r\n\r\ndata\r\n--b--\r\n"},
      {"boundary of 5000 bytes", "multipart/form-data; boundary=" + std::string(5000, 'q'),
       "--" + std::string(5000, 'q') + "\r\n\r\n"},
  };
  httplib::Client http("127.0.0.1", server.port());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = http.Post("/api/sync/resource/upload/r", {{"X-Push-Lock-Token", token}}, c.body,
                       c.content_type.c_str());
    EXPECT_TRUE(r);
    if (!r) continue;
    EXPECT_EQ(r->status / 100, 4) << r->status << " " << r->body;
    // Nothing reached the resource's path.
    EXPECT_FALSE(fs::exists(server.base() / "uploads" / "r.bin"));
  }
  expect_still_served();
}

TEST_F(HostileInput, ControlCharactersInHeaderValues) {
  const std::string values[] = {
      std::string("a\0b", 3),
      "\x01\x02\x03",
      "tab\there",
      "esc\x1b[31mred",
      "del\x7f",
      "bare\rcr",
      "\xff\xfe",
      std::string(4000, '\x07'),
  };
  for (const auto& value : values) {
    for (const char* name : {"X-Push-Lock-Token", "X-Sync-Password", "Content-Type", "Authorization"}) {
      SCOPED_TRACE(std::string(name) + ": " + std::to_string(value.size()) + " bytes");
      RawConnection conn(server.port());
      ASSERT_TRUE(conn.connected());
      const std::string lock =
          name == std::string("X-Push-Lock-Token") ? "" : "X-Push-Lock-Token: " + token + "\r\n";
      conn.send("POST /api/sync/push HTTP/1.1\r\nHost: 127.0.0.1\r\n" + lock + name + ": " + value +
                "\r\nContent-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
      // Answered as a client error, a push of nothing, or the connection closed: never a
      // failure of the server.
      const std::string answer = conn.read_to_close();
      EXPECT_NE(status_of(answer) / 100, 5) << answer;
    }
  }
  expect_still_served();
}

}  // namespace
