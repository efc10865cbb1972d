// Delta and fetch over HTTP against rows written straight into the database file.
#include "sync/pull.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config.h"
#include "logging/facility.h"
#include "storage/database.h"
#include "storage/entity_json.h"
#include "support/app_server.h"
#include "support/busy_pool.h"
#include "support/db_file.h"
#include "support/log_probes.h"
#include "web/json.h"
#include "web/response.h"

namespace {

using nlohmann::json;
using testsupport::log_mark;
using testsupport::logged;
using testsupport::logged_containing;

// Each test starts its own server; DbFile opens the same database file, so rows written through db
// reach the HTTP routes without going through push.
class PullTest : public ::testing::Test {
 protected:
  testsupport::AppServer server;
  std::unique_ptr<httplib::Client> http = server.client();
  testsupport::DbFile db{server.db_path()};

  // (status, parsed body or null)
  std::pair<int, json> get_delta(const std::optional<std::string>& last_version) {
    std::string path = "/api/sync/delta";
    // The value is percent-encoded so the server sees it byte for byte; unencoded, the "+" of "+2"
    // would arrive as a space.
    if (last_version) path += "?last_version=" + httplib::detail::encode_query_param(*last_version);
    auto r = http->Get(path);
    EXPECT_TRUE(r);
    // The body is parsed only on 200, so an error answer whose body is not JSON does not throw
    // inside the helper.
    return {r->status, r->status == 200 ? json::parse(r->body) : json()};
  }
  // The content type can be overridden so tests can send a body declared as something other than
  // JSON.
  std::pair<int, json> fetch(const std::string& body, const char* type = "application/json") {
    auto r = http->Post("/api/sync/fetch", body, type);
    EXPECT_TRUE(r);
    return {r->status, r->status == 200 ? json::parse(r->body) : json()};
  }
  // n notes of about 6 KiB of answer each, versions 1..n.
  void seed_large_notes(int n) {
    // Each note's content is the hex of 3000 random bytes, 6000 characters, which is where the
    // roughly 6 KiB per note in the answer comes from; note i gets version i and is not deleted.
    db.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(n) +
            ") INSERT INTO notes SELECT 'n' || i, 'N', '', hex(randomblob(3000)), NULL, i, 0, 1000, 2000 FROM n");
  }
  void seed_changes(int n) {
    // Folder f1 is logged as a create and every later version as an update, all with the same
    // created_at.
    for (int v = 1; v <= n; ++v)
      db.exec("INSERT INTO change_logs (version, item_id, item_type, action, created_at) VALUES (" +
              std::to_string(v) + ", 'f" + std::to_string(v) + "', 'folder', '" +
              (v == 1 ? "create" : "update") + "', '2024-05-01 10:00:00')");
  }
};

// A client that sends a fetch, reads the head of its answer and then nothing more: the
// server's writes stall once the socket buffers are full (a few MiB on loopback).
class StalledFetch {
 public:
  StalledFetch(int port, const std::string& body) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The receive buffer is shrunk before connect so the window the client advertises stays small
    // and the server's writes block sooner.
    const int small = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // If connect or send fails the constructor returns early with status_ still 0, which the
    // tests' status checks treat as failure.
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    const std::string request = "POST /api/sync/fetch HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                "Content-Type: application/json\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
    if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return;
    std::string head;
    char buf[512];
    pollfd p{fd_, POLLIN, 0};
    // Reading stops at the blank line that ends the head, or after 60 s without data; body bytes
    // that came with the head are dropped, and the rest is left unread in the kernel buffers.
    while (head.find("\r\n\r\n") == std::string::npos && ::poll(&p, 1, 60000) == 1) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      head.append(buf, static_cast<std::size_t>(n));
    }
    // The code is read from the status line: "HTTP/1.1 200 OK" gives atoi("200 OK"), which is 200.
    if (head.rfind("HTTP/1.1 ", 0) == 0) status_ = std::atoi(head.c_str() + 9);
  }
  // Closing with the answer still unread makes the server's pending write fail instead of waiting
  // on.
  ~StalledFetch() { ::close(fd_); }
  // Reads on until the server closes or 10 s pass without data; what came after the head.
  std::string read_rest() {
    std::string rest;
    char buf[65536];
    pollfd p{fd_, POLLIN, 0};
    while (::poll(&p, 1, 10000) == 1) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      rest.append(buf, static_cast<std::size_t>(n));
      // The request does not ask for the connection to be closed, so the zero-length last chunk is
      // what marks the end of a chunked answer, not the server closing.
      if (rest.size() >= 5 && rest.compare(rest.size() - 5, 5, "0\r\n\r\n") == 0) break;  // the last chunk
    }
    return rest;
  }
  // Copies are deleted because two objects would close the same descriptor.
  StalledFetch(const StalledFetch&) = delete;
  StalledFetch& operator=(const StalledFetch&) = delete;
  int status() const { return status_; }

 private:
  int fd_ = -1;
  int status_ = 0;
};

// at() throws when an entry has no version, which fails the test instead of reading a default.
std::vector<std::int64_t> versions_of(const json& list) {
  std::vector<std::int64_t> out;
  for (const auto& e : list) out.push_back(e.at("version").get<std::int64_t>());
  return out;
}

// read_as is the number the server logs as the last version: text that is not a whole number reads
// as 0, and surrounding spaces and a leading plus sign are accepted, so " 3 " becomes 3 and lists
// versions 4 and 5.
TEST_F(PullTest, DeltaListsEveryEntryAboveLastVersion) {
  seed_changes(5);
  using V = std::vector<std::int64_t>;
  struct Case {
    std::optional<std::string> arg;
    std::int64_t read_as;
    V versions;
  };
  const std::vector<Case> cases = {
      {std::nullopt, 0, {1, 2, 3, 4, 5}},
      {"", 0, {1, 2, 3, 4, 5}},
      {"abc", 0, {1, 2, 3, 4, 5}},
      {"1.5", 0, {1, 2, 3, 4, 5}},
      {"-7", -7, {1, 2, 3, 4, 5}},
      {" 3 ", 3, {4, 5}},
      {"+2", 2, {3, 4, 5}},
      {"4", 4, {5}},
      {"5", 5, {}},
      {"99", 99, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg.value_or("<absent>"));
    const auto mark = log_mark();
    auto [status, answer] = get_delta(c.arg);
    EXPECT_EQ(status, 200);
    if (status != 200) continue;
    EXPECT_EQ(answer["status"], "success");
    // current_server_version is the highest version in the change log, whatever last_version was.
    EXPECT_EQ(answer["current_server_version"], 5);
    EXPECT_EQ(versions_of(answer["changes"]), c.versions);
    EXPECT_TRUE(
        logged(mark, "INFO",
               "=== [Delta API] 客户端请求增量更新, Last Version: " + std::to_string(c.read_as) + " ==="));
    EXPECT_TRUE(logged(mark, "INFO",
                       "返回 " + std::to_string(c.versions.size()) + " 条增量记录, Server Max Version: 5"));
  }
  auto [status, answer] = get_delta("4");
  // Each change carries only action, item_id, item_type and version; created_at is not answered.
  EXPECT_EQ(answer["changes"],
            json::parse(R"([{"action":"update","item_id":"f5","item_type":"folder","version":5}])"));
}

// With no change-log rows the current version is 0 and the list is empty for any last_version,
// negative or positive.
TEST_F(PullTest, DeltaOnAnEmptyLogAnswersVersionZero) {
  for (const char* arg : {"0", "-1", "10"}) {
    auto [status, answer] = get_delta(std::string(arg));
    EXPECT_EQ(status, 200);
    EXPECT_EQ(answer, json::parse(R"({"status":"success","current_server_version":0,"changes":[]})"));
  }
}

// Values beyond 64 bits are compared without overflow; "1_0" reads as 10 and lists 11 and 12; the
// no-break and ideographic spaces are stripped, so 3 lists 4 to 12; the Arabic-Indic digits read
// as 11 and list only 12.
TEST_F(PullTest, DeltaReadsLastVersionAsAWholeNumberOfAnySize) {
  seed_changes(12);
  struct Case {
    std::string arg;
    std::size_t listed;
  };
  const Case cases[] = {
      {"99999999999999999999", 0},  // above every version
      {"-99999999999999999999", 12},
      {"1_0", 2},
      {"\u00a0" "3\u3000", 9},
      {"\u0661\u0661", 1},  // Arabic-Indic digits
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    auto [status, answer] = get_delta(c.arg);
    EXPECT_EQ(status, 200);
    EXPECT_EQ(answer["changes"].size(), c.listed);
    EXPECT_EQ(answer["current_server_version"], 12);
  }
}

class FetchTest : public PullTest {
 protected:
  // Folders and tags sit at versions 10, 20 and 21, notes at 10, 15, 20 and 21, resources at 10,
  // 12, 14, 16 and 20, and note_tags at 11 and 21, so each kind has rows on both bounds of the
  // interval and just past it.
  void SetUp() override {
    for (int v : {10, 20, 21}) {
      const std::string s = std::to_string(v);
      db.exec("INSERT INTO folders VALUES ('f" + s + "', 'F', '', NULL, " + s + ", 0, 1000, 2000)");
      db.exec("INSERT INTO tags VALUES ('t" + s + "', 'T', '', " + s + ", 0, 1000, 2000)");
    }
    db.exec("INSERT INTO notes VALUES ('n10', 'N', '', 'x', 'f10', 10, 0, 1000, 2000)");
    db.exec("INSERT INTO notes VALUES ('n20', 'N', '', 'x', 'f10', 20, 1, 1000, 2000)");  // tombstone
    db.exec("INSERT INTO notes VALUES ('n15', 'N', '', NULL, 'f10', 15, 0, 1000, 2000)");
    db.exec("INSERT INTO notes VALUES ('n21', 'N', '', 'x', 'f10', 21, 0, 1000, 2000)");
    // id, version, is_deleted, binary_ready
    for (auto [id, v, deleted, ready] : std::vector<std::tuple<const char*, int, int, int>>{
             {"r10", 10, 0, 1}, {"r12", 12, 0, 1}, {"r14", 14, 0, 0}, {"r16", 16, 1, 0}, {"r20", 20, 0, 1}}) {
      db.exec(std::string("INSERT INTO resources VALUES ('") + id + "', 'a.png', 'a.png', 3, 'image/png', " +
              std::to_string(v) + ", " + std::to_string(deleted) + ", " + std::to_string(ready) +
              ", 1000, 2000)");
    }
    db.exec("INSERT INTO note_tags VALUES ('n10', 't10', 11, 1)");
    db.exec("INSERT INTO note_tags VALUES ('n10', 't20', 21, 0)");
  }
};

TEST_F(FetchTest, ReturnsCurrentRowsOfTheHalfOpenIntervalTombstonesIncluded) {
  const auto mark = log_mark();
  // The interval excludes from_version and includes to_version: f10 at 10 and f21 at 21 are left
  // out, and note_tags give only the row at 11.
  auto [status, answer] = fetch(R"({"from_version":10,"to_version":20})");
  ASSERT_EQ(status, 200);
  EXPECT_EQ(answer["status"], "success");
  EXPECT_EQ(answer["folders"].size(), 1u);
  EXPECT_EQ(answer["folders"][0]["id"], "f20");
  EXPECT_EQ(answer["tags"].size(), 1u);
  EXPECT_EQ(answer["tags"][0]["id"], "t20");
  ASSERT_EQ(answer["notes"].size(), 2u);
  EXPECT_EQ(answer["notes"][0]["id"], "n15");
  EXPECT_EQ(answer["notes"][1]["id"], "n20");
  EXPECT_EQ(answer["notes"][1]["is_deleted"], true);
  // The tombstone still carries content_hash in its serialized form.
  EXPECT_TRUE(answer["notes"][1].contains("content_hash"));
  // Resources only once their file arrived, or as tombstones.
  std::vector<std::string> resource_ids;
  for (const auto& r : answer["resources"]) resource_ids.push_back(r["id"]);
  EXPECT_EQ(resource_ids, (std::vector<std::string>{"r12", "r16", "r20"}));
  EXPECT_EQ(answer["note_tags"],
            json::parse(R"([{"note_id":"n10","tag_id":"t10","version":11,"is_deleted":true}])"));

  EXPECT_TRUE(logged(mark, "INFO", "=== [Fetch API] 批量拉取实体数据, 版本区间: (10, 20] ==="));
  // The total 8 is 1 folder, 2 notes, 1 tag, 1 relation and 3 resources.
  EXPECT_TRUE(
      logged(mark, "INFO", "成功拉取打包共计 8 个实体对象（目录 1, 笔记 2, 标签 1, 关系 1, 资源 3）"));
  EXPECT_TRUE(logged(mark, "INFO", "笔记 id: n15, n20"));
}

// Numbers are truncated toward zero (5.9 to 5, -2.9 to -2, 20.7 to 20), true reads as 1, and null,
// false and empty containers read as 0; decimal strings such as "12.0", a double underscore,
// non-empty containers, and top-level [1] or "text" fail with 500.
TEST_F(FetchTest, ReadsTheIntervalBoundsByTheClientIntegerRule) {
  struct Case {
    std::string body;
    std::optional<std::string> interval;  // nothing: the request fails with 500
    std::size_t folders = 0;
  };
  const std::vector<Case> cases = {
      {R"({"from_version":5.9,"to_version":"12"})", "(5, 12]", 1},
      {R"({"from_version":" 10 ","to_version":20.7})", "(10, 20]", 1},
      {R"({"from_version":-2.9,"to_version":true})", "(-2, 1]", 0},
      {R"({"from_version":"+9","to_version":"-1"})", "(9, -1]", 0},  // no test of the interval
      {R"({"from_version":null,"to_version":[]})", "(0, 0]", 0},
      {R"({"from_version":false,"to_version":{}})", "(0, 0]", 0},
      {R"({"from_version":0})", "(0, 0]", 0},
      {R"({})", "(0, 0]", 0},
      {R"(null)", "(0, 0]", 0},
      {R"([])", "(0, 0]", 0},
      {R"(0)", "(0, 0]", 0},
      {R"({"to_version":"12.0"})", std::nullopt},
      {R"({"to_version":"abc"})", std::nullopt},
      {R"({"from_version":[1]})", std::nullopt},
      {R"({"from_version":{"a":1}})", std::nullopt},
      {R"({"to_version":99999999999999999999})", "(0, 100000000000000000000]", 3},
      {R"({"from_version":"-99999999999999999999","to_version":"1_0"})", "(-99999999999999999999, 10]", 1},
      {R"({"from_version":"99999999999999999999","to_version":"99999999999999999999"})",
       "(99999999999999999999, 99999999999999999999]", 0},
      {R"({"from_version":"\u00a05","to_version":"\u0661\u0662"})", "(5, 12]", 1},
      {R"({"to_version":"1__0"})", std::nullopt},
      {R"([1])", std::nullopt},
      {R"("text")", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto mark = log_mark();
    auto [status, answer] = fetch(c.body);
    if (!c.interval) {
      EXPECT_EQ(status, 500);
      // A failing body leaves no Fetch API log line, so the bounds are read before the handler's
      // first log.
      EXPECT_FALSE(logged_containing(mark, "[Fetch API]"));  // fails before its first line
      continue;
    }
    EXPECT_EQ(status, 200);
    if (status != 200) continue;
    EXPECT_TRUE(logged(mark, "INFO", "=== [Fetch API] 批量拉取实体数据, 版本区间: " + *c.interval + " ==="));
    EXPECT_EQ(answer["folders"].size(), c.folders);
    // Every kind key is present as an array, even when nothing is selected.
    for (const char* key : {"folders", "tags", "notes", "resources", "note_tags"})
      EXPECT_TRUE(answer[key].is_array()) << key;
  }
}

TEST_F(FetchTest, BodyMustBeDeclaredAndParseAsJson) {
  // A body not declared as JSON, or no body at all, gets 415; a declared JSON body that is empty
  // or truncated gets 400.
  EXPECT_EQ(fetch(R"({"from_version":0,"to_version":30})", "text/plain").first, 415);
  auto none = http->Post("/api/sync/fetch");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 415);
  EXPECT_EQ(fetch("").first, 400);
  EXPECT_EQ(fetch("{\"from_version\":").first, 400);
}

// Every JSON body is read in time linear in its size: a long list of small objects once
// took seconds per hundred thousand. Too deep a body is still refused, and the server goes on.
TEST_F(FetchTest, LargeBodiesOfSmallObjectsAreAnsweredAndDepthIsStillLimited) {
  constexpr int kObjects = 200000;
  std::string list = "[";
  // 200000 empty objects make a body of about 600 KB, enough to show any cost worse than linear.
  for (int i = 0; i < kObjects; ++i) list += i ? ",{}" : "{}";
  list += "]";
  // A non-empty top-level array is parsed in full and then fails with 500, like [1] above.
  EXPECT_EQ(fetch(list).first, 500);  // parsed whole, then refused as not an object
  // The same list under an unknown key is ignored and the interval is answered.
  auto [status, answer] = fetch(R"({"from_version":10,"to_version":20,"pad":)" + list + "}");
  ASSERT_EQ(status, 200);
  EXPECT_EQ(answer["folders"].size(), 1u);

  // 200 levels of nesting go past the parser's depth limit and get 400; the next fetch answering
  // 200 shows the server goes on serving.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  EXPECT_EQ(fetch(R"({"from_version":10,"to_version":20,"pad":)" + deep + "}").first, 400);
  EXPECT_EQ(fetch(R"({"from_version":0,"to_version":30})").first, 200);
}

}  // namespace

// Answers far longer than one piece go out in chunks with the bytes the whole answer has,
// and their summaries are logged once all rows are written.
TEST_F(PullTest, LongAnswersAreStreamedWithTheWholeAnswersBytes) {
  // 600 notes of about 2.4 KiB of answer each, with flags beyond 0/1, text timestamps and
  // bad UTF-8; 5000 change-log entries.
  db.exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 600) "
      "INSERT INTO notes SELECT 'n' || i, '标题 \"' || i || '\"', '', "
      "i || replace(hex(zeroblob(100)), '00', '中文') || CAST(X'0AE4B8FF' AS TEXT), NULL, i, i % 3, "
      "CASE WHEN i % 5 = 0 THEN '2024-05-01' ELSE i * 1000 END, i * 1000.5 FROM n");
  // The 5000 change-log entries make the delta answer long enough to be streamed too.
  db.exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5000) "
      "INSERT INTO change_logs (version, item_id, item_type, action, created_at) "
      "SELECT i, 'n' || i, 'note', 'update', '2024-05-01 10:00:00' FROM n");

  // The expected bytes come from the same serializer and dumps over the same rows, so a streamed
  // body must equal the whole answer byte for byte, including key order and the bad UTF-8.
  json notes = json::array();
  for (const auto& row : db.rows("SELECT * FROM notes ORDER BY version"))
    notes.push_back(app::storage::_serialize(app::storage::Note, row));
  const std::string fetch_expected = app::web::dumps(
      {{"folders", json::array()}, {"note_tags", json::array()}, {"notes", notes},
       {"resources", json::array()}, {"status", "success"}, {"tags", json::array()}});
  json changes = json::array();
  for (const auto& row :
       db.rows("SELECT version, item_id, item_type, action FROM change_logs ORDER BY version"))
    changes.push_back(row);
  const std::string delta_expected =
      app::web::dumps({{"changes", changes}, {"current_server_version", 5000}, {"status", "success"}});

  const auto mark = log_mark();
  auto fetched = http->Post("/api/sync/fetch", R"({"from_version":0,"to_version":600})", "application/json");
  auto delta = http->Get("/api/sync/delta?last_version=0");
  for (const auto& [answer, expected] :
       {std::pair{&fetched, &fetch_expected}, std::pair{&delta, &delta_expected}}) {
    EXPECT_TRUE(*answer);
    if (!*answer) continue;
    EXPECT_EQ((*answer)->status, 200);
    // Checking the size against WHOLE_ANSWER_LIMIT makes sure the chunked path is the one
    // exercised.
    EXPECT_GT(expected->size(), app::web::WHOLE_ANSWER_LIMIT);
    EXPECT_EQ((*answer)->get_header_value("Transfer-Encoding"), "chunked");
    EXPECT_EQ((*answer)->get_header_value("Content-Type"), "application/json");
    EXPECT_TRUE((*answer)->body == *expected) << "the streamed answer differs from the whole one";
  }
  // The summaries are checked only after both answers have been read in full.
  EXPECT_TRUE(
      logged(mark, "INFO", "成功拉取打包共计 600 个实体对象（目录 0, 笔记 600, 标签 0, 关系 0, 资源 0）"));
  // The logged id list shows the first five ids and then the total.
  EXPECT_TRUE(logged(mark, "INFO", "笔记 id: n1, n2, n3, n4, n5, ...(共 600 项)"));
  EXPECT_TRUE(logged(mark, "INFO", "返回 5000 条增量记录, Server Max Version: 5000"));
}

// Rows that share a version (a store written by hand) are each answered once, in row order,
// however many batches they span.
TEST_F(PullTest, RowsOfOneVersionAreEachAnsweredOnceInRowOrder) {
  // Tag ids run downward, t4999 for i = 1 to t2500 for i = 2500, with the first 1200 at version 7
  // and the rest at 8, so ordering by id would not match row order.
  db.exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2500) "
      "INSERT INTO tags SELECT 't' || (5000 - i), 'T', '', CASE WHEN i <= 1200 THEN 7 ELSE 8 END, 0, 1000, 2000 "
      "FROM n");
  std::vector<std::string> expected;
  // Row order is version, then rowid, which is insertion order.
  for (const auto& row : db.rows("SELECT id FROM tags ORDER BY version, rowid")) expected.push_back(row["id"]);
  // Both intervals take in versions 7 and 8, from different lower bounds.
  for (const char* body : {R"({"from_version":0,"to_version":8})", R"({"from_version":6,"to_version":99})"}) {
    SCOPED_TRACE(body);
    auto [status, answer] = fetch(body);
    EXPECT_EQ(status, 200);
    std::vector<std::string> ids;
    for (const auto& tag : answer["tags"]) ids.push_back(tag["id"]);
    EXPECT_EQ(ids, expected);
  }
}

// While bodies are logged, answers are written whole: the same bytes, and the payload line.
TEST_F(PullTest, LoggedAnswersKeepTheirBytes) {
  seed_changes(1);
  const std::string expected =
      R"({"changes":[{"action":"create","item_id":"f1","item_type":"folder","version":1}],)"
      R"("current_server_version":1,"status":"success"})";
  // The logger level and DEBUG_PAYLOAD_LOG are changed only around the one request and restored
  // before the ASSERT, so a failure does not leave them set for later tests.
  auto& logger = app::logging::get_logger("app");
  const auto level = logger.level();
  logger.set_level(app::logging::Level::DEBUG);
  app::DEBUG_PAYLOAD_LOG = true;
  const auto mark = log_mark();
  auto logged_answer = http->Get("/api/sync/delta?last_version=0");
  app::DEBUG_PAYLOAD_LOG = false;
  logger.set_level(level);
  ASSERT_TRUE(logged_answer);
  // The body is compact, while the logged payload uses ", " and ": " separators; only the logged
  // form gets spaces.
  EXPECT_EQ(logged_answer->body, expected);
  EXPECT_TRUE(logged(mark, "DEBUG",
                     R"([Delta API 响应] JSON: {"changes": [{"action": "create", "item_id": "f1", )"
                     R"("item_type": "folder", "version": 1}], "current_server_version": 1, "status": "success"})"));
}

// A client that stops reading a long fetch holds no read snapshot while the server waits to
// write: changes go on, a checkpoint gets past them and the log file is emptied.
TEST_F(PullTest, AStalledFetchKeepsNoSnapshotFromTheCheckpoint) {
  seed_large_notes(3000);  // an answer of about 18 MiB
  StalledFetch stalled(server.port(), R"({"from_version":0,"to_version":3000})");
  // 200 means the head arrived; the server is now blocked writing the rest of about 18 MiB.
  ASSERT_EQ(stalled.status(), 200);
  seed_changes(20);
  // busy_timeout lets the checkpoint wait up to 1 s for readers instead of reporting busy at once.
  db.exec("PRAGMA busy_timeout=1000");
  // A TRUNCATE checkpoint completes with busy 0 and an empty WAL file only if no reader holds a
  // snapshot older than the 20 new changes.
  const auto checkpoint = db.rows("PRAGMA wal_checkpoint(TRUNCATE)");
  EXPECT_EQ(checkpoint[0]["busy"], 0) << "a reader held its snapshot";
  const auto wal = std::filesystem::path(server.db_path().string() + "-wal");
  EXPECT_EQ(std::filesystem::file_size(wal), 0u);
  auto [status, answer] = get_delta("0");
  EXPECT_EQ(status, 200);
  // The delta sees all 20 changes written while the fetch was stalled.
  EXPECT_EQ(answer["changes"].size(), 20u);
}

// Fetches whose clients stop reading hold no pooled connection while they wait to write:
// more of them than the pool has connections are all answered, and so is the next request.
TEST_F(PullTest, StalledFetchesBeyondThePoolAreAllAnswered) {
  constexpr std::size_t kPool = 4;
  seed_large_notes(1000);  // an answer of about 6 MiB, more than a socket's buffers hold
  // The pool is cut to 4 connections with a 5 s wait, and twice that many fetches are stalled, so
  // if each kept a connection the eighth fetch or the delta would wait past the limit.
  app::storage::db.set_pool_limits(kPool, std::chrono::seconds(5));
  std::vector<std::unique_ptr<StalledFetch>> stalled;
  for (std::size_t i = 0; i < 2 * kPool; ++i) {
    stalled.push_back(std::make_unique<StalledFetch>(server.port(), R"({"from_version":0,"to_version":1000})"));
    EXPECT_EQ(stalled.back()->status(), 200) << "fetch " << i;
  }
  auto [status, answer] = get_delta("0");
  EXPECT_EQ(status, 200);
  // The default pool limits are restored so later tests get the full pool.
  app::storage::db.set_pool_limits(app::storage::MAX_POOL_CONNECTIONS, app::storage::POOL_TIMEOUT);
}

TEST_F(PullTest, ABegunAnswerIsServedBeforeWorkThatHasNotBegun) {
  seed_large_notes(1000);  // an answer of about 6 MiB, read in several batches
  StalledFetch fetch(server.port(), R"({"from_version":0,"to_version":1000})");
  ASSERT_EQ(fetch.status(), 200);
  // The pool is cut to one connection only after the head arrived, so the rest of the answer must
  // come through while the pool is limited and BusyPool is in scope.
  app::storage::db.set_pool_limits(1, std::chrono::seconds(1));
  std::string rest;
  {
    testsupport::BusyPool busy;
    rest = fetch.read_rest();
  }
  // The default pool limits are restored before the assertions so a failed ASSERT does not leave
  // the pool at one connection.
  app::storage::db.set_pool_limits(app::storage::MAX_POOL_CONNECTIONS, app::storage::POOL_TIMEOUT);
  ASSERT_GE(rest.size(), 5u);
  EXPECT_EQ(rest.substr(rest.size() - 5), "0\r\n\r\n");  // whole, not cut
  // More than 5 MiB after the head, ending in the last chunk, shows the whole answer arrived
  // rather than being cut off.
  EXPECT_GT(rest.size(), std::size_t{5} << 20);
}
