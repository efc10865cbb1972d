// The sync gate: sync is refused while the start-up check marked the database inconsistent.
#include <gtest/gtest.h>

#include "support/app_server.h"

using nlohmann::json;
using testsupport::AppServer;

// The two config keys are set after the server and client already exist, and the refusals still
// follow, so the gate reads DB_CONSISTENT and DB_CONSISTENCY_ERROR on each request rather than
// once at start-up.
TEST(SyncGate, RefusesEverySyncRouteButTheLogFeed) {
  AppServer server;
  auto cli = server.client();
  server.app().config["DB_CONSISTENT"] = false;
  server.app().config["DB_CONSISTENCY_ERROR"] = "x";
  // The refusal text is a fixed prefix with the DB_CONSISTENCY_ERROR value appended as given, here
  // "x".
  const std::string message =
      "Sync disabled: Server database is inconsistent. Please contact administrator. Details: x";

  struct Case {
    const char* method;
    const char* path;
  } cases[] = {{"GET", "/api/sync/delta"},
               {"POST", "/api/sync/fetch"},
               {"POST", "/api/sync/lock/acquire"},
               {"POST", "/api/sync/lock/release"},
               {"POST", "/api/sync/push"},
               {"POST", "/api/sync/resource/upload/r1"},
               {"GET", "/api/sync/resource/download/r1"}};
  // POST cases send an empty JSON object so that a refusal cannot come from a missing body; the
  // 500 with the gate's message shows the gate answers before each handler.
  for (const auto& c : cases) {
    auto res = std::string(c.method) == "GET" ? cli->Get(c.path) : cli->Post(c.path, "{}", "application/json");
    EXPECT_TRUE(res);
    if (!res) continue;
    EXPECT_EQ(res->status, 500) << c.path;
    EXPECT_EQ(json::parse(res->body), (json{{"status", "error"}, {"message", message}})) << c.path;
  }
  // The log feed stays reachable while the gate is shut; the check of the logged refusal further
  // down reads through this route.
  EXPECT_EQ(cli->Get("/api/sync/system/logs/data")->status, 200);
  // Paths the group does not serve get routing's answers, not the gate's.
  EXPECT_EQ(cli->Get("/api/sync/nothing")->status, 404);
  // Push is served only for POST, so a GET gets routing's 405 before the gate is consulted.
  EXPECT_EQ(cli->Get("/api/sync/push")->status, 405);
  // OPTIONS asks the group's gate like any other method.
  auto options = cli->Options("/api/sync/delta");
  ASSERT_TRUE(options);
  EXPECT_EQ(options->status, 500);
  EXPECT_EQ(json::parse(options->body), (json{{"status", "error"}, {"message", message}}));

  // Each refusal is logged at ERROR with the client address and the detail; the OR over all
  // entries accepts the line at any position in the feed.
  auto logs = json::parse(cli->Get("/api/sync/system/logs/data")->body)["logs"];
  bool logged = false;
  for (const auto& l : logs)
    logged |= l["msg"].get<std::string>().find("ERROR [app]: 【同步拒绝】由于数据库不一致，已拦截来自 127.0.0.1 "
                                                "的同步请求！错误详情: x") != std::string::npos;
  EXPECT_TRUE(logged);
}

TEST(SyncGate, DefaultsOfTheTwoKeys) {
  AppServer server;
  auto cli = server.client();
  server.app().config["DB_CONSISTENT"] = false;
  // With the detail key removed, the message falls back to a fixed start-up failure text.
  server.app().config.erase("DB_CONSISTENCY_ERROR");
  auto res = cli->Get("/api/sync/delta");
  EXPECT_EQ(json::parse(res->body)["message"],
            "Sync disabled: Server database is inconsistent. Please contact administrator. Details: Database "
            "consistency check failed on startup.");
  // With DB_CONSISTENT removed as well, the gate lets the request through, so an absent key counts
  // as consistent.
  server.app().config.erase("DB_CONSISTENT");
  EXPECT_EQ(cli->Get("/api/sync/delta")->status, 200);
}

TEST(SyncGate, TheAccessGateDecidesFirst) {
  AppServer server;
  auto cli = server.client();
  ASSERT_EQ(cli->Post("/api/system/sync_password", R"({"password":"pw"})", "application/json")->status, 200);
  server.app().config["DB_CONSISTENT"] = false;
  // Once a sync password is set, a request without it gets 401 even though the database is
  // inconsistent; only with the right password does the consistency gate answer 500.
  EXPECT_EQ(cli->Get("/api/sync/delta")->status, 401);
  EXPECT_EQ(cli->Get("/api/sync/delta", {{"X-Sync-Password", "pw"}})->status, 500);
}
