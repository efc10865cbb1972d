// The access password and the gate in front of every request.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include <unistd.h>

#include "admin/access.h"
#include "support/app_server.h"
#include "support/base64.h"
#include "support/db_file.h"
#include "support/sync_client.h"
#include "text.h"
#include "web/application.h"
#include "web/connection.h"
#include "web/request.h"

using nlohmann::json;
using namespace std::string_literals;
using testsupport::AppServer;
using testsupport::base64;
using testsupport::raw_request;

namespace {

// Base64 of "user:password", so an empty user still yields the leading colon.
std::string basic(const std::string& user, const std::string& password) {
  return "Basic " + base64(user + ":" + password);
}

// Posts from the test client, a loopback connection, and requires 200. A failing ASSERT here
// returns only from this helper, not from the calling test. The type parameter lets callers send
// bodies that are not JSON.
void set_password(AppServer& server, const std::string& body, const std::string& type = "application/json") {
  auto res = server.client()->Post("/api/system/sync_password", body, type);
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
}

}  // namespace

// Calls _is_loopback_request on a Request built from a bare httplib::Request, so only remote_addr
// varies. Blanks around the address are accepted; other 127.x addresses, the IPv4-mapped form, the
// name localhost and the empty string are not.
TEST(AccessGate, LoopbackTestTakesOnlyTheTwoExactForms) {
  app::web::Application application("/", "/", "/");
  struct Case {
    std::string addr;
    bool loopback;
  } cases[] = {{"127.0.0.1", true}, {"::1", true},     {" 127.0.0.1 ", true}, {"127.0.0.2", false},
               {"::ffff:127.0.0.1", false}, {"localhost", false}, {"", false},        {"10.0.0.1", false}};
  for (const auto& c : cases) {
    httplib::Request raw;
    raw.remote_addr = c.addr;
    app::web::Request request(application, raw, nullptr, 1024);
    EXPECT_EQ(app::admin::_is_loopback_request(request), c.loopback) << c.addr;
  }
}

TEST(AccessGate, NewDatabaseLetsEverythingThrough) {
  AppServer server;
  auto res = server.client()->Get("/api/system/sync_password");
  ASSERT_TRUE(res);
  EXPECT_EQ(json::parse(res->body), (json{{"success", true}, {"password", ""}}));
  auto remote = raw_request("127.0.0.2", server.port(),
                            "GET /api/sync/system/logs/data HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(remote.status, 200);
}

TEST(AccessGate, PasswordIsAskedForAndCheckedExactly) {
  AppServer server;
  set_password(server, R"({"password": "s3 cr\u00e9t%41"})");
  const std::string pw = "s3 cr\xc3\xa9t%41";
  auto cli = server.client();

  // Refusals carry the challenge; unknown paths are refused before routing.
  for (const char* path : {"/api/sync/delta", "/no/such/path"}) {
    auto res = cli->Get(path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 401) << path;
    EXPECT_EQ(res->get_header_value("WWW-Authenticate"), "Basic realm=\"Quillmere sync\"");
    EXPECT_EQ(json::parse(res->body),
              (json{{"status", "error"}, {"message", "Unauthorized: invalid or missing password"}}));
  }

  // Header names match in any case, while values must match byte for byte. Basic ignores the user
  // name and takes the scheme in any case. When both forms are sent, one right form is enough.
  struct Case {
    httplib::Headers headers;
    int status;
    const char* what;
  } cases[] = {
      {{{"X-Sync-Password", pw}}, 200, "header"},
      {{{"x-sync-password", pw}}, 200, "header name in another case"},
      {{{"X-Sync-Password", "s3cr\xc3\xa9t%41"}}, 401, "inner blank matters"},
      {{{"X-Sync-Password", "S3 CR\xc3\xa9T%41"}}, 401, "case matters"},
      {{{"Authorization", basic("anyone", pw)}}, 200, "basic, any user"},
      {{{"Authorization", basic("", pw)}}, 200, "basic, empty user"},
      {{{"Authorization", "bAsIc " + base64("u:" + pw)}}, 200, "scheme in any case"},
      {{{"Authorization", basic("u", "wrong")}}, 401, "basic, wrong"},
      {{{"Authorization", "Basic !!!not-base64"}}, 401, "undecodable"},
      {{{"X-Sync-Password", "wrong"}, {"Authorization", basic("u", pw)}}, 200, "wrong header, right basic"},
      {{{"X-Sync-Password", pw}, {"Authorization", basic("u", "wrong")}}, 200, "right header, wrong basic"},
  };
  for (const auto& c : cases) {
    auto res = cli->Get("/api/sync/system/logs/data", c.headers);
    // EXPECT instead of ASSERT, so one lost response still lets the remaining cases run.
    EXPECT_TRUE(res);
    if (!res) continue;
    EXPECT_EQ(res->status, c.status) << c.what;
  }
}

// Spaces around a stored password belong to it: only the padded form opens the gate, and the API
// returns it unchanged.
TEST(AccessGate, BlanksAroundThePasswordAreKept) {
  AppServer server;
  set_password(server, R"({"password": " pad "})");
  auto cli = server.client();
  EXPECT_EQ(cli->Get("/api/sync/system/logs/data", {{"Authorization", basic("u", " pad ")}})->status, 200);
  EXPECT_EQ(cli->Get("/api/sync/system/logs/data", {{"Authorization", basic("u", "pad")}})->status, 401);
  EXPECT_EQ(json::parse(cli->Get("/api/system/sync_password")->body)["password"], " pad ");
}

TEST(AccessGate, SyncPasswordApiIsOpenToLoopbackOnly) {
  AppServer server;
  set_password(server, R"({"password": "pw"})");
  const std::string get = "GET /api/system/sync_password HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";

  auto local = server.client()->Get("/api/system/sync_password");
  ASSERT_TRUE(local);
  EXPECT_EQ(json::parse(local->body)["password"], "pw");
  // A trailing slash passes the gate from loopback, then routing answers.
  auto slash = server.client()->Get("/api/system/sync_password/");
  ASSERT_TRUE(slash);
  EXPECT_EQ(slash->status, 404);
  // Other paths from loopback still need the password.
  auto other = server.client()->Get("/api/sync/system/logs/data");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 401);

  // The remote POST of {} would clear the password if it passed the gate. The final read proves it
  // did not.
  EXPECT_EQ(raw_request("127.0.0.2", server.port(), get + "\r\n").status, 401);
  EXPECT_EQ(raw_request("127.0.0.2", server.port(), get + "X-Sync-Password: pw\r\n\r\n").status, 200);
  auto remote_set = raw_request("127.0.0.2", server.port(),
                                "POST /api/system/sync_password HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                                "Content-Type: application/json\r\nContent-Length: 2\r\n\r\n{}");
  EXPECT_EQ(remote_set.status, 401);
  EXPECT_EQ(json::parse(server.client()->Get("/api/system/sync_password")->body)["password"], "pw");
}

TEST(AccessGate, SettingThePasswordTakesEffectAtOnce) {
  AppServer server;
  auto cli = server.client();
  set_password(server, R"({"password": "old"})");
  auto res = cli->Post("/api/system/sync_password", R"({"password": "new"})", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(json::parse(res->body), (json{{"success", true}, {"password", "new"}, {"message", "同步密码已保存"}}));
  // The answer is ASCII-escaped JSON.
  EXPECT_NE(res->body.find("\\u540c"), std::string::npos) << res->body;
  // The new password is in force on the very next request: the old one is refused and the new one
  // accepted.
  EXPECT_EQ(cli->Get("/api/sync/system/logs/data", {{"X-Sync-Password", "old"}})->status, 401);
  EXPECT_EQ(cli->Get("/api/sync/system/logs/data", {{"X-Sync-Password", "new"}})->status, 200);

  // Whole numbers are stored as their decimal text.
  set_password(server, R"({"password": -42})");
  EXPECT_EQ(cli->Get("/api/sync/system/logs/data", {{"X-Sync-Password", "-42"}})->status, 200);

  // Not an object: the request fails and nothing changes.
  auto bad = cli->Post("/api/system/sync_password", "[1]", "application/json");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 500);
  EXPECT_EQ(json::parse(cli->Get("/api/system/sync_password")->body)["password"], "-42");

  // An empty object, a body that is not JSON, or no body at all clear it.
  for (auto [body, type] : {std::pair{"{}", "application/json"}, std::pair{"password=x", "text/plain"},
                            std::pair{"", "application/json"}}) {
    // Each round first stores a password, so the clear is observable. It then checks both the
    // empty read-back and that an unauthenticated request is served again.
    set_password(server, R"({"password": "again"})");
    set_password(server, body, type);
    EXPECT_EQ(json::parse(cli->Get("/api/system/sync_password")->body)["password"], "") << body;
    EXPECT_EQ(cli->Get("/api/sync/system/logs/data")->status, 200);
  }
}

// A password is stored only when a client can send it both as X-Sync-Password and as Basic
// credentials within one head line; lengths count UTF-8 bytes, not characters.
TEST(AccessGate, APasswordNoClientCouldSendIsRefusedAndTheOldOneStays) {
  AppServer server;
  auto cli = server.client();
  // Basic credentials with an empty user name are the tighter form: whole base64 groups
  // after "Authorization: Basic ", before the line end, less the colon.
  const std::size_t limit = (app::web::MAX_REQUEST_LINE_BYTES - "Authorization: Basic "s.size() - 2) / 4 * 3 - 1;
  std::string cjk;
  while (cjk.size() + 3 <= limit) cjk += "长";
  std::string pasted;
  // 9000 bytes of UTF-8; the case list expects this to exceed the limit.
  for (int i = 0; i < 3000; ++i) pasted += "长";

  // One byte more no longer fits the line.
  auto over = cli->Get("/api/sync/system/logs/data", {{"Authorization", basic("", std::string(limit + 1, 'x'))}});
  ASSERT_TRUE(over);
  EXPECT_EQ(over->status, 431);

  struct Case {
    const char* what;
    std::string password;
    bool stored;
  } cases[] = {
      {"ASCII at the limit", std::string(limit, 'x'), true},
      {"ASCII one byte over", std::string(limit + 1, 'x'), false},
      {"CJK at the limit", cjk + std::string(limit - cjk.size(), 'x'), true},
      {"CJK one byte over, fewer characters than the limit", cjk + std::string(limit + 1 - cjk.size(), 'x'), false},
      {"3000 CJK characters", pasted, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    set_password(server, R"({"password": "old"})");
    auto res = cli->Post("/api/system/sync_password", json{{"password", c.password}}.dump(), "application/json");
    ASSERT_TRUE(res);
    const std::string head = res->body.substr(0, 200);  // long passwords come back whole
    const std::string stored = json::parse(cli->Get("/api/system/sync_password")->body)["password"];
    if (c.stored) {
      EXPECT_EQ(res->status, 200) << head;
      // EXPECT_TRUE on == prints no values on failure, where EXPECT_EQ would print both strings,
      // which can be thousands of bytes.
      EXPECT_TRUE(stored == c.password);
      // Usable in both forms.
      EXPECT_EQ(cli->Get("/api/sync/system/logs/data", {{"X-Sync-Password", c.password}})->status, 200);
      EXPECT_EQ(cli->Get("/api/sync/system/logs/data", {{"Authorization", basic("", c.password)}})->status, 200);
    } else {
      EXPECT_EQ(res->status, 400) << head;
      const json answer = json::parse(res->body);
      // A refusal is exactly status and message, and the message contains the limit as a decimal
      // number.
      EXPECT_EQ(answer.size(), 2u) << head;
      EXPECT_EQ(answer.value("status", ""), "error") << head;
      EXPECT_NE(answer.value("message", "").find(std::to_string(limit)), std::string::npos) << head;
      EXPECT_TRUE(stored == "old") << stored.substr(0, 20);
      EXPECT_EQ(cli->Get("/api/sync/system/logs/data", {{"X-Sync-Password", "old"}})->status, 200);
    }
  }
}

// Reads the database file with sqlite3 while the server still runs. The sync_password row of
// system_settings holds the password as plain text.
TEST(AccessGate, PasswordIsStoredInTheSettingsTable) {
  {
    AppServer server;
    set_password(server, R"({"password": "kept"})");
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(server.db_path().c_str(), &db), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT value FROM system_settings WHERE key = 'sync_password'", -1, &st, nullptr);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "kept");
    sqlite3_finalize(st);
    sqlite3_close(db);
  }
}

// A page that a browser on this machine shows (another site, or a name rebound to
// 127.0.0.1) gets neither the loopback exemption nor a say in any request.
TEST(AccessGate, CrossSiteAndRebindingRequestsAreRefused) {
  AppServer server;
  set_password(server, R"({"password": "pw"})");
  const std::string port = std::to_string(server.port());
  struct Case {
    std::string path;
    std::string headers;  // besides Host, when a host is given
    std::string host;     // "" sends none
    int status;
  };
  const std::string own = "127.0.0.1:" + port;
  const std::vector<Case> cases = {
      {"/api/system/sync_password", "Origin: http://evil.example\r\n", own, 403},
      {"/api/system/sync_password", "Origin: null\r\n", own, 403},
      {"/api/system/sync_password", "", "evil.example:" + port, 403},
      {"/api/system/sync_password", "Origin: http://evil.example:" + port + "\r\n", "evil.example:" + port, 403},
      {"/api/sync/delta", "X-Sync-Password: pw\r\nOrigin: http://evil.example\r\n", own, 403},
      {"/api/system/sync_password", "Origin: http://" + own + "\r\n", own, 200},
      {"/api/system/sync_password", "Origin: http://LOCALHOST:" + port + "\r\n", "localhost:" + port, 200},
      {"/api/system/sync_password", "", "[::1]:" + port, 200},
      {"/api/system/sync_password", "", "", 400},  // HTTP/1.1 must name a host
      {"/api/sync/delta", "X-Sync-Password: pw\r\nOrigin: http://" + own + "\r\n", own, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " | " + c.host + " | " + c.headers);
    // The cross-site form of a browser: a text body, which would clear the password.
    const std::string method = c.path == "/api/sync/delta" ? "GET " : "POST ";
    std::string request = method + c.path + " HTTP/1.1\r\n";
    if (!c.host.empty()) request += "Host: " + c.host + "\r\n";
    request += c.headers + "Connection: close\r\nContent-Type: text/plain\r\nContent-Length: 1\r\n\r\nx";
    auto res = raw_request("127.0.0.1", server.port(), request);
    EXPECT_EQ(res.status, c.status) << res.body;
    // The password is read back after every request. A request that was not served must leave it
    // at pw, and one that cleared it is undone below.
    const std::string stored = json::parse(server.client()->Get("/api/system/sync_password")->body)["password"];
    if (c.status != 200) {
      EXPECT_EQ(stored, "pw");
    }
    if (c.status == 403) {
      EXPECT_EQ(json::parse(res.body)["status"], "error");
    }
    if (stored != "pw") set_password(server, R"({"password": "pw"})");
  }
}

// Accepted: IP literals with or without a valid port, bracketed IPv6, localhost, this machine's
// name alone or with .local (case ignored), the configured name, and a missing Host. Refused:
// suffixed names, unbracketed or unclosed IPv6, empty or broken ports, NUL or %00 inside, and user
// info.
TEST(AccessGate, HostMustNameThisServer) {
  app::web::Application application("/", "/", "/");
  application.config[app::admin::SERVER_HOST_KEY] = "Sync.Example.Lan";
  char own[256] = {};
  // gethostname need not terminate a truncated name, hence the zeroed buffer and the size less
  // one.
  ASSERT_EQ(gethostname(own, sizeof own - 1), 0);
  const std::string me = own;
  struct Case {
    std::optional<std::string> host;  // nullopt sends none
    bool known;
  } cases[] = {
      {"127.0.0.1", true},          {"127.0.0.1:9900", true},       {"192.168.1.20:9900", true},
      {"[::1]", true},              {"[::1]:9900", true},           {"[fe80::1]:80", true},
      {"localhost", true},          {"LocalHost:9900", true},       {me, true},
      {me + ":9900", true},         {me + ".local:9900", true},     {me + ".LOCAL", true},
      {"sync.example.lan:9900", true}, {std::nullopt, true},
      {"evil.example:9900", false}, {"evil.example", false},        {"", false},
      {"localhost.evil.example", false}, {"127.0.0.1.evil.example", false}, {me + ".evil", false},
      {"::1", false},               {"[::1", false},                {"[evil]:9900", false},
      {"127.0.0.1:", false},        {"127.0.0.1:99x", false},       {"127.0.0.1:9900:1", false},
      {"[::1]x", false},            {"1.2.3", false},               {":9900", false},
      {"127.0.0.1\0.evil"s, false},   {"[::1\0]"s, false}, {"127.0.0.1%00.evil", false},
      {"evil@127.0.0.1", false},
  };
  for (const auto& c : cases) {
    httplib::Request raw;
    // The fifth argument is the Host as read from the head; nullopt stands for a head without one.
    app::web::Request request(application, raw, nullptr, 1024, c.host);
    EXPECT_EQ(app::admin::_is_known_host(request), c.known) << c.host.value_or("(none)");
  }
}

// With no password set, a page under a name rebound to 127.0.0.1 reads and changes nothing;
// the same requests under the address are served.
TEST(AccessGate, RequestsUnderAForeignHostNameAreRefused) {
  // A note titled "secret" is pushed first, so any response that leaks data shows it.
  AppServer server;
  testsupport::SyncClient sync(server.port());
  auto token = sync.acquire("c1");
  ASSERT_TRUE(token);
  ASSERT_EQ(sync.push(*token, {{"notes", {{{"id", "n1"}, {"title", "secret"}, {"version", 0}}}}}).status, 200);
  sync.release(*token);
  const auto instance = server.db_path().parent_path();
  // Counts files whose names contain ".bak."; the assertion below treats any such file as a sign
  // that the version reset ran.
  auto copies = [&] {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(instance))
      n += e.path().filename().string().find(".bak.") != std::string::npos;
    return n;
  };

  const std::string port = std::to_string(server.port());
  const std::string evil = "evil.example:" + port;
  const std::string body = R"({"from_version": 0, "to_version": 1000})";
  // Each POST carries a foreign Host and a matching Origin. The data route, the reset route and an
  // unknown path must all answer 403 without the note's text.
  for (const std::string path : {"/api/sync/fetch", "/system/reset_versions", "/no/such/path"}) {
    SCOPED_TRACE(path);
    auto res = raw_request("127.0.0.1", server.port(),
                           "POST " + path + " HTTP/1.1\r\nHost: " + evil + "\r\nOrigin: http://" + evil +
                               "\r\nConnection: close\r\nContent-Type: application/json\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\n\r\n" + body);
    EXPECT_EQ(res.status, 403);
    EXPECT_EQ(res.body.find("secret"), std::string::npos) << res.body;
  }
  EXPECT_EQ(copies(), 0) << "the version reset ran";
  // The same fetch under the server's own name still returns the note, so the refusals came from
  // the host check, not from missing data.
  auto fetched = sync.fetch(0, 1000);
  EXPECT_EQ(fetched.status, 200);
  EXPECT_NE(fetched.body.find("secret"), std::string::npos) << fetched.body;
}

// The Host is read as it came: a head HTTP/1.1 calls malformed gets 400 before anything is
// read, whatever httplib would make of it (the first of two Hosts, "%00" decoded to a NUL,
// "Host :" filed under another name); the forms browsers and clients send are served.
TEST(AccessGate, MalformedHostHeadsGetBadRequestAndNoData) {
  // The console template lets GET /data/notes render a page, so each head is tried on a page route
  // as well as on the POST fetch.
  AppServer server{testsupport::install_console_template};
  testsupport::SyncClient sync(server.port());
  auto token = sync.acquire("c1");
  ASSERT_TRUE(token);
  ASSERT_EQ(sync.push(*token, {{"notes", {{{"id", "n1"}, {"title", "secret"}, {"version", 0}}}}}).status, 200);
  sync.release(*token);
  char me[256] = {};
  ASSERT_EQ(gethostname(me, sizeof me - 1), 0);

  const std::string port = std::to_string(server.port());
  const std::string own = "127.0.0.1:" + port;
  struct Case {
    std::string version;
    std::string lines;  // the head's lines between the request line and "Connection: close"
    int status;
  };
  // HTTP/1.1 needs exactly one Host line with a non-blank value, and no header may have a space
  // before its colon. HTTP/1.0 may leave Host out. A well-formed foreign Host draws 403, not 400.
  const std::vector<Case> cases = {
      {"HTTP/1.1", "Host:\r\n", 400},
      {"HTTP/1.1", "Host: \t \r\n", 400},
      {"HTTP/1.1", "Host : evil.example\r\n", 400},
      {"HTTP/1.1", "Host: " + own + "\r\nX-Note : 1\r\n", 400},
      {"HTTP/1.1", "Host: " + own + "\r\nHost: evil.example\r\n", 400},
      {"HTTP/1.1", "host: " + own + "\r\nHOST: " + own + "\r\n", 400},
      {"HTTP/1.1", "Host: 127.0.0.1\0.evil.example\r\n"s, 400},
      {"HTTP/1.1", "Host: 127.0.0.1%00.evil.example\r\n", 400},
      {"HTTP/1.1", "Host: evil@" + own + "\r\n", 400},
      {"HTTP/1.1", "Host: 127.0.0.1 evil\r\n", 400},
      {"HTTP/1.1", "", 400},
      {"HTTP/1.0", "", 200},
      {"HTTP/1.0", "Host: " + own + "\r\n", 200},
      {"HTTP/1.1", "Host: " + own + "\r\n", 200},
      {"HTTP/1.1", "Host: 127.0.0.1\r\n", 200},
      {"HTTP/1.1", "Host:\t[::1]:9900 \r\n", 200},
      {"HTTP/1.1", "HOST: LocalHost\r\n", 200},
      {"HTTP/1.1", "Host: " + std::string(me) + ".LOCAL:" + port + "\r\n", 200},
      {"HTTP/1.1", "Host: evil.example:" + port + "\r\n", 403},
  };
  const std::string body = R"({"from_version": 0, "to_version": 1000})";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version + " " + app::text::quoted_literal(c.lines));
    for (const std::string start : {"POST /api/sync/fetch ", "GET /data/notes "}) {
      std::string request = start + c.version + "\r\n" + c.lines + "Connection: close\r\n";
      // Only the POST carries a JSON body and its length; the GET ends at the blank line.
      if (start[0] == 'P')
        request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
      auto res = raw_request("127.0.0.1", server.port(), request + "\r\n" + (start[0] == 'P' ? body : ""));
      EXPECT_EQ(res.status, c.status) << start << res.body;
      // The note's title appears exactly when the request was served, on either route.
      EXPECT_EQ(res.body.find("secret") != std::string::npos, c.status == 200) << start << res.body;
    }
  }
}

// A set that waits for the database holds no lock that other requests need.
TEST(AccessGate, ASetWaitingForTheDatabaseStallsNoOtherRequest) {
  AppServer server;
  testsupport::DbFile writer(server.db_path());
  // The open IMMEDIATE transaction keeps the password set from finishing until COMMIT.
  writer.exec("BEGIN IMMEDIATE");  // another writer holds the database
  std::atomic<bool> set_done{false};
  auto set = std::async(std::launch::async, [&] {
    auto res = server.client()->Post("/api/system/sync_password", R"({"password": "pw"})", "application/json");
    set_done = true;
    return res ? res->status : 0;
  });
  // Give the set time to reach the database; the test holds no timing, only an order.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // No password is stored yet, so this request passes the gate. It must be answered while the set
  // is still waiting.
  auto delta = server.client()->Get("/api/sync/delta");
  ASSERT_TRUE(delta);
  EXPECT_EQ(delta->status, 200);
  EXPECT_FALSE(set_done) << "the unrelated request waited for the set";
  // Committing frees the database, so the set completes; after that, requests without pw are
  // refused.
  writer.exec("COMMIT");
  EXPECT_EQ(set.get(), 200);
  EXPECT_EQ(server.client()->Get("/api/sync/delta")->status, 401);
}
