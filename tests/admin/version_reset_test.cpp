// The global version reset over HTTP: the numbering it gives, its messages, its backup copy
// and its rollback.
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "storage/database.h"
#include "support/app_server.h"
#include "support/db_file.h"
#include "support/log_probes.h"
#include "support/test_clock.h"

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::AppServer;
using testsupport::DbFile;

namespace {

// A success message is kSuccessHead, the entry count and kSuccessTail; kNoFileNote is appended
// when the URI names no existing file.
const std::string kSuccessHead = "重置成功！流水账清空并重新生成了 ";
const std::string kSuccessTail =
    " 条记录。<br><strong>重要：客户端已无法增量同步，请提示用户重新安装或清空本地数据！</strong>";
const std::string kNoFileNote =
    "<br><small "
    "class='text-muted'>注：系统连接正常，但未在根目录探测到物理文件实体，本次自动跳过了文件备份阶段。</"
    "small>";

class VersionResetTest : public ::testing::Test {
 protected:
  struct Answer {
    int status = 0;
    json body;
  };
  // When no response arrives, the status is 0 and the body null, so the caller's expectations fail
  // without any parsing.
  Answer reset() {
    auto res = server.client()->Post("/system/reset_versions");
    EXPECT_TRUE(res);
    if (!res) return {};
    return {res->status, json::parse(res->body)};
  }
  // Every version and the whole change log, to compare states.
  json snapshot() {
    // Rows are ordered by rowid, and the change log by version, so equal states give equal JSON.
    json s;
    for (const char* t : {"resources", "tags", "folders", "notes"})
      s[t] = db.rows(std::string("SELECT id, version, is_deleted FROM ") + t + " ORDER BY rowid");
    s["note_tags"] = db.rows("SELECT note_id, tag_id, version FROM note_tags ORDER BY rowid");
    s["change_logs"] =
        db.rows("SELECT version, item_id, item_type, action FROM change_logs ORDER BY version");
    return s;
  }
  std::vector<fs::path> copies() {
    // Any name in the database's folder that contains ".bak." counts as a reset's backup copy.
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(server.db_path().parent_path()))
      if (e.path().filename().string().find(".bak.") != std::string::npos) out.push_back(e.path());
    return out;
  }
  // The worked example: 2 resources, 1 tag, 1 folder, 3 notes, 2 links, inserted out of
  // kind order (r2 before r1: stored order, not key order) and with an old change log of
  // creates and updates.
  void seed() {
    // Versions 40 to 48 are each used once, and the change log holds versions 1 to 48: odd
    // versions are creates and even versions updates.
    db.insert("notes", {{"id", "n1"},
                        {"title", "a"},
                        {"version", 40},
                        {"is_deleted", 0},
                        {"created_at", 7},
                        {"updated_at", 8}});
    db.insert("resources", {{"id", "r2"},
                            {"filename", "g"},
                            {"file_path", "q"},
                            {"file_size", 1},
                            {"version", 46},
                            {"is_deleted", 1},
                            {"binary_ready", 0},
                            {"created_at", 1},
                            {"updated_at", 1}});
    db.insert("resources", {{"id", "r1"},
                            {"filename", "f"},
                            {"file_path", "p"},
                            {"file_size", 1},
                            {"version", 41},
                            {"is_deleted", 0},
                            {"binary_ready", 1},
                            {"created_at", 1},
                            {"updated_at", 1}});
    db.insert("notes", {{"id", "n2"},
                        {"title", "b"},
                        {"version", 42},
                        {"is_deleted", 1},
                        {"created_at", 7},
                        {"updated_at", 8}});
    db.insert("tags", {{"id", "t1"}, {"name", "t"}, {"version", 43}, {"created_at", 1}, {"updated_at", 1}});
    db.insert("folders",
              {{"id", "f1"}, {"title", "f"}, {"version", 44}, {"created_at", 1}, {"updated_at", 1}});
    db.insert("notes", {{"id", "n3"}, {"title", "c"}, {"version", 45}, {"created_at", 7}, {"updated_at", 8}});
    db.insert("note_tags", {{"note_id", "n1"}, {"tag_id", "t1"}, {"version", 47}, {"is_deleted", 0}});
    db.insert("note_tags", {{"note_id", "n3"}, {"tag_id", "t1"}, {"version", 48}, {"is_deleted", 1}});
    for (int v = 1; v <= 48; ++v)
      db.insert("change_logs", {{"version", v},
                                {"item_id", "old"},
                                {"item_type", "note"},
                                {"action", v % 2 ? "create" : "update"}});
  }

  AppServer server;
  DbFile db{server.db_path()};
};

}  // namespace

TEST_F(VersionResetTest, RenumbersKindByKindAndTwoResetsAgree) {
  seed();
  const auto mark = testsupport::log_mark();
  auto a = reset();
  // Worked numbering for the 9 entities: resources (r2=1, r1=2), then the tag 3, the folder 4,
  // notes 5-7 and links 8-9. Each kind is numbered in rowid order. A row with is_deleted 1 gets a
  // delete entry; 0 or null gets a create. A link's item_id is note|tag.
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, (json{{"status", "success"}, {"message", kSuccessHead + "9" + kSuccessTail}}));

  struct Expect {
    std::string sql;
    json rows;
  } expected[] = {
      {"SELECT id, version FROM resources ORDER BY rowid",
       json::parse(R"([{"id":"r2","version":1},{"id":"r1","version":2}])")},
      {"SELECT id, version FROM tags", json::parse(R"([{"id":"t1","version":3}])")},
      {"SELECT id, version FROM folders", json::parse(R"([{"id":"f1","version":4}])")},
      {"SELECT id, version, is_deleted FROM notes ORDER BY rowid",
       json::parse(
           R"([{"id":"n1","version":5,"is_deleted":0},{"id":"n2","version":6,"is_deleted":1},{"id":"n3","version":7,"is_deleted":null}])")},
      {"SELECT note_id, version FROM note_tags ORDER BY rowid",
       json::parse(R"([{"note_id":"n1","version":8},{"note_id":"n3","version":9}])")},
      {"SELECT version, item_id, item_type, action FROM change_logs ORDER BY version", json::parse(R"([
        {"version":1,"item_id":"r2","item_type":"resource","action":"delete"},
        {"version":2,"item_id":"r1","item_type":"resource","action":"create"},
        {"version":3,"item_id":"t1","item_type":"tag","action":"create"},
        {"version":4,"item_id":"f1","item_type":"folder","action":"create"},
        {"version":5,"item_id":"n1","item_type":"note","action":"create"},
        {"version":6,"item_id":"n2","item_type":"note","action":"delete"},
        {"version":7,"item_id":"n3","item_type":"note","action":"create"},
        {"version":8,"item_id":"n1|t1","item_type":"note_tag","action":"create"},
        {"version":9,"item_id":"n3|t1","item_type":"note_tag","action":"delete"}])")},
      // Nothing else of a row changes.
      {"SELECT title, created_at, updated_at FROM notes WHERE id = 'n1'",
       json::parse(R"([{"title":"a","created_at":7,"updated_at":8}])")},
  };
  for (const auto& e : expected) EXPECT_EQ(db.rows(e.sql), e.rows) << e.sql;

  // Matched as substrings, and only among lines logged after the mark.
  for (const std::string& line : std::vector<std::string>{
           "【危险操作】管理员触发了全局版本重置功能！", ">>> 开始全局版本重置流程 >>>",
           "流水账表已物理重建，自增序列已被强制归零！", "-> 正在重建 [note_tag] 的版本流水账，共计 2 项",
           "<<< 版本重置事务提交成功！共生成了 9 条全新日志。<<<",
           "成功备份数据库到: " + server.db_path().string() + ".bak.", "系统运行良好，已清理临时备份文件: "})
    EXPECT_TRUE(testsupport::logged_containing(mark, line)) << line;
  // After a successful reset, its backup copy has been removed.
  EXPECT_TRUE(copies().empty());

  const json first = snapshot();
  EXPECT_EQ(reset().status, 200);
  // A second reset over the renumbered store gives an identical state.
  EXPECT_EQ(snapshot(), first);

  // The numbering goes on after the reset's entries.
  db.insert("change_logs", {{"item_id", "x"}, {"item_type", "note"}, {"action", "update"}});
  // The next entry takes number 10, right after the reset's 9 entries.
  EXPECT_EQ(db.max_version(), 10);
}

TEST_F(VersionResetTest, AnEmptyStoreGivesAnEmptyLog) {
  // The old entry at 5 is dropped, and no entities means no new entries.
  db.insert("change_logs", {{"version", 5}, {"item_id", "x"}, {"item_type", "note"}, {"action", "update"}});
  auto a = reset();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body["message"], kSuccessHead + "0" + kSuccessTail);
  EXPECT_EQ(db.count("change_logs"), 0);
}

TEST_F(VersionResetTest, DatabaseKindAndFileDecideTheBackup) {
  seed();
  struct Case {
    std::string uri;
    int status;
    std::string message;
    bool renumbered;
  } cases[] = {
      {"postgresql://u@h/db", 400, "该功能仅支持 SQLite 数据库。", false},
      {"", 400, "该功能仅支持 SQLite 数据库。", false},
      {"sqlite:///no/such/dir/x.db", 200, kSuccessHead + "9" + kSuccessTail + kNoFileNote, true},
      // Relative to the instance folder.
      {"sqlite:///sync_server.db", 200, kSuccessHead + "9" + kSuccessTail, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    // Every note is set to 77 first, so renumbering shows as a maximum of 7, n3's new version.
    db.exec("UPDATE notes SET version = 77");
    const auto mark = testsupport::log_mark();
    // Non-SQLite and empty URIs are refused with 400, and nothing is renumbered. A missing file
    // skips only the copy and adds the note. A relative path is resolved inside the instance
    // folder.
    server.app().config["DATABASE_URI"] = c.uri;
    auto a = reset();
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, (json{{"status", c.status == 200 ? "success" : "error"}, {"message", c.message}}));
    EXPECT_EQ(db.rows("SELECT max(version) AS v FROM notes")[0]["v"], c.renumbered ? 7 : 77);
    EXPECT_EQ(testsupport::logged_containing(
                  mark, "无法定位数据库物理文件 no/such/dir/x.db，将跳过备份流程直接重置。"),
              c.message.ends_with(kNoFileNote));
    EXPECT_TRUE(copies().empty());
  }
}

TEST_F(VersionResetTest, AFailedCopyChangesNothing) {
  seed();
  // The file the URI names is no database, so copying it fails.
  std::ofstream(server.db_path().parent_path() / "junk.db") << "not a database";
  server.app().config["DATABASE_URI"] = "sqlite:///junk.db";
  const json before = snapshot();
  auto a = reset();
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body["status"], "error");
  EXPECT_EQ(a.body["message"].get<std::string>().rfind("备份数据库失败: ", 0), 0u) << a.body;
  EXPECT_EQ(snapshot(), before);
  // The failed copy leaves no file behind.
  EXPECT_TRUE(copies().empty());  // nothing half-written is left behind
}

TEST_F(VersionResetTest, TheMessageCarriesItsTextsEscaped) {
  seed();
  // The fixed clock pins the timestamp that forms the backup name, so the expected path can be
  // built.
  testsupport::TestClock clock(testsupport::day_noon(2030, 5, 6));
  const std::string stamp = app::clock::format_local(clock.now(), "%Y%m%d%H%M%S");
  const fs::path odd = server.db_path().parent_path() / "x<b>&'.db";
  fs::copy_file(server.db_path(), odd);
  // The trigger aborts every version update with markup in its message, so each reset fails and
  // the error text must come back escaped.
  db.exec(
      "CREATE TRIGGER refuse BEFORE UPDATE OF version ON notes "
      "BEGIN SELECT RAISE(ABORT, '<img src=x onerror=alert(1)>&'); END");
  struct Case {
    std::string uri, head;
  } cases[] = {
      {"sqlite:///x<b>&'.db", "重建异常，数据库已回滚。备份文件已安全保留在: <br><code>" +
                                  odd.parent_path().string() + "/x&lt;b&gt;&amp;&apos;.db.bak." + stamp +
                                  "</code><br>异常详情: "},
      {"sqlite:///no/<such>.db", "重建过程中发生异常，数据库已回滚。<br>异常详情: "},
  };
  // With an existing file, the message names the kept copy with the path's characters escaped.
  // With a missing file, no copy exists and a shorter head is used.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    server.app().config["DATABASE_URI"] = c.uri;
    const std::string message = reset().body.value("message", "");
    EXPECT_EQ(message.rfind(c.head, 0), 0u) << message;
    EXPECT_NE(message.find("&lt;img src=x onerror=alert(1)&gt;&amp;"), std::string::npos) << message;
    EXPECT_EQ(message.find("<img"), std::string::npos);
  }
}

TEST_F(VersionResetTest, ACopyNeverTakesTheNameOfAnother) {
  seed();
  testsupport::TestClock clock(testsupport::day_noon(2030, 5, 6));
  const std::string base =
      server.db_path().string() + ".bak." + app::clock::format_local(clock.now(), "%Y%m%d%H%M%S");
  // A copy an earlier reset of the same second kept, and a folder under the next name.
  auto kept = app::storage::Connection::open(base, 1000);
  kept->exec("CREATE TABLE marker (x)");
  kept->close();
  fs::create_directories(base + "-2");
  const auto marked = [&] {
    return DbFile(base).rows("SELECT name FROM sqlite_master WHERE name = 'marker'");
  };
  ASSERT_EQ(marked().size(), 1u);

  // The trigger refuses version 6, n2's new number, so the reset fails partway through and keeps
  // its copy at "-3".
  db.exec(
      "CREATE TRIGGER refuse BEFORE UPDATE OF version ON notes WHEN NEW.version = 6 "
      "BEGIN SELECT RAISE(ABORT, 'refused by test'); END");
  auto failed = reset();
  EXPECT_EQ(failed.status, 500);
  EXPECT_NE(failed.body.value("message", "").find("<code>" + base + "-3</code>"), std::string::npos)
      << failed.body;
  db.exec("DROP TRIGGER refuse");
  EXPECT_EQ(reset().status, 200);

  // The success removed only its own copy (-4); every other copy is as it was.
  EXPECT_EQ(marked().size(), 1u);
  EXPECT_TRUE(fs::is_directory(base + "-2"));
  // "-3" holds the store as it was before any reset (maximum version 48). The successful reset
  // used "-4" and removed it afterwards.
  EXPECT_EQ(DbFile(base + "-3").max_version(), 48);
  EXPECT_FALSE(fs::exists(base + "-4"));
}

TEST_F(VersionResetTest, AFailureRollsBackAndKeepsTheCopy) {
  seed();
  db.exec(
      "CREATE TRIGGER refuse BEFORE UPDATE OF version ON notes WHEN NEW.version = 6 "
      "BEGIN SELECT RAISE(ABORT, 'refused by test'); END");
  const json before = snapshot();
  const auto mark = testsupport::log_mark();
  auto a = reset();
  EXPECT_EQ(a.status, 500);
  const std::string message = a.body.value("message", "");
  std::smatch m;
  // Captures the kept copy's path, ending in a 14-digit timestamp, and the error details.
  ASSERT_TRUE(std::regex_match(
      message, m,
      std::regex("重建异常，数据库已回滚。备份文件已安全保留在: <br><code>(.*\\.bak\\.[0-9]{14})"
                 "</code><br>异常详情: (.*)")))
      << message;
  EXPECT_EQ(fs::path(m[1].str()).parent_path(), server.db_path().parent_path());
  EXPECT_NE(m[2].str().find("refused by test"), std::string::npos);
  EXPECT_TRUE(
      testsupport::logged_containing(mark, "重建过程中发生异常中断，数据库事务已被安全回滚。Error: "));

  // Versions, log entries and the log's numbering are as they were; the copy holds the store.
  EXPECT_EQ(snapshot(), before);
  db.insert("change_logs", {{"item_id", "x"}, {"item_type", "note"}, {"action", "update"}});
  EXPECT_EQ(db.max_version(), 49);
  ASSERT_TRUE(fs::exists(m[1].str()));
  // The kept copy holds the store as it was before the reset: 3 notes, maximum version 48.
  DbFile copy(m[1].str());
  EXPECT_EQ(copy.count("notes"), 3);
  EXPECT_EQ(copy.max_version(), 48);
}
