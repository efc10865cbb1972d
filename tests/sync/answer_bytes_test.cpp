// The exact bytes of a fetch and a delta answer over a small store of awkward values: text
// in CJK, emoji beyond the BMP, control characters, quotes and backslashes, invalid UTF-8,
// numbers at the edges of 64 bits, and stored values of unexpected types. However answers
// come to be written, clients must keep receiving these bytes.
#include <gtest/gtest.h>
#include <httplib.h>

#include <string>

#include "storage/entity_json.h"
#include "support/app_server.h"
#include "support/db_file.h"
#include "support/test_clock.h"
#include "sync/push_lock.h"

namespace {

using nlohmann::json;

// Text that exercises every escape: quotes, backslash, slash, each kind of control
// character, DEL, CJK, a line separator, the last BMP character and an emoji pair.
using namespace std::string_literals;
// The s suffix makes a std::string literal, so the leading \0 is kept; a plain C string would end
// before it.
const std::string kAwkward =
    "\0空字符 引号\"反斜杠\\斜杠/ \x01\x08\t\n\x0c\r\x1f\x7f 中文笔记\xe2\x80\xa8\xef\xbf\xbf \xf0\x9f\x98\x80\xf0\x9f\x93\x9d"s;

// Each test starts from a store filled by one push plus rows written straight into the database
// file, then compares whole answer bodies byte for byte.
class AnswerBytesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clears any lock an earlier test left, so acquire answers 200.
    app::sync::_reset_push_lock_for_tests();
    auto lock = http->Post("/api/sync/lock/acquire", R"({"client_id":"bytes"})", "application/json");
    ASSERT_TRUE(lock);
    ASSERT_EQ(lock->status, 200);
    // The token is needed only for the push below.
    const std::string token = json::parse(lock->body)["token"];

    // Content whose hash is computed with _sha256_text and pushed with the note.
    const std::string hashed = "带哈希的正文 \xf0\x9f\x8c\x8f \"quoted\" \\ end";
    // f2 pairs created_at at the int64 maximum with an updated_at given as fullwidth digits, which
    // the expected answer shows as 1714560000001; the first note has created_at 2^53+1, which a
    // double cannot hold exactly, and a fractional updated_at that comes back as 1714560000000.
    // n-gone and the unbind action should come back deleted.
    const json body = {
        {"folders",
         {{{"id", "f1"}, {"title", "文件夹 \"一\""}, {"title_pinyin", "wenjianjia"}, {"parent_id", nullptr}},
          {{"id", "f2"},
           {"title", kAwkward},
           {"parent_id", "f1"},
           {"created_at", 9223372036854775807LL},
           {"updated_at", "１７１４５６００００００１"}}}},
        {"notes",
         {{{"id", "笔记-\xf0\x9f\x98\x80"},
           {"title", "标题\ttab"},
           {"content", kAwkward},
           {"folder_id", "f2"},
           {"created_at", 9007199254740993LL},
           {"updated_at", 1714560000000.75}},
          {{"id", "n-hash"},
           {"title", "hash"},
           {"content", hashed},
           {"content_hash", app::storage::_sha256_text(hashed)},
           {"folder_id", "f1"}},
          {{"id", "n-null"}, {"title", ""}, {"content", nullptr}},
          {{"id", "n-gone"}, {"title", "x"}, {"is_deleted", true}, {"updated_at", 1714560000000LL}}}},
        {"tags", {{{"id", "t1"}, {"name", "标签\\\""}, {"name_pinyin", "biaoqian"}}}},
        {"note_tags",
         {{{"note_id", "笔记-\xf0\x9f\x98\x80"}, {"tag_id", "t1"}},
          {{"note_id", "n-hash"}, {"tag_id", "t1"}, {"action", "unbind"}}}},
        {"resources",
         {{{"id", "r-gone"}, {"filename", "图片 \"1\".png"}, {"is_deleted", true}},
          {{"id", "r-wait"}, {"filename", "wait.png"}, {"file_size", 10}}}},
    };
    auto pushed =
        http->Post("/api/sync/push", {{"X-Push-Lock-Token", token}}, body.dump(), "application/json");
    ASSERT_TRUE(pushed);
    ASSERT_EQ(pushed->status, 200) << pushed->body;
    // The push's token is never released, so the lock is reset here.
    app::sync::_reset_push_lock_for_tests();

    // Stored values no push writes: a ready resource, flags beyond 0/1, a real and a
    // text timestamp, a negative one, invalid UTF-8, and versions beyond 2^53.
    db.exec(
        "INSERT INTO resources VALUES ('r-ready', '资料.pdf', 'docs/资料.pdf', 9007199254740993, "
        "'application/pdf', 100, 0, 1, 1714560000000, 1714560000001)");
    // Positional values: id, title, title_pinyin, content, folder_id, version 101, is_deleted 2, a
    // real created_at and a text updated_at; in the expected answer the invalid bytes become
    // U+FFFD and is_deleted stays 2.
    db.exec(
        "INSERT INTO notes VALUES ('n-odd', CAST(X'41FF42C328' AS TEXT), '', CAST(X'E4B8ADFE' AS TEXT), "
        "'f1', 101, 2, 1714560000000.5, '2024-05-01 10:00:00')");
    // Columns: id, name, name_pinyin, version 102, is_deleted 0, created_at -5, updated_at 0.
    db.exec("INSERT INTO tags VALUES ('t-neg', 'neg', '', 102, 0, -5, 0)");
    // Version 2^53+1, with created_at 1 and updated_at 2.
    db.exec("INSERT INTO folders VALUES ('f-big', 'big', '', NULL, 9007199254740993, 0, 1, 2)");
    // Only f-big gets a change log among the rows written directly, so r-ready, n-odd and t-neg
    // appear in the fetch but not in the delta, and 2^53+1 becomes the server's current version.
    db.exec(
        "INSERT INTO change_logs (version, item_id, item_type, action, created_at) VALUES "
        "(9007199254740993, 'f-big', 'folder', 'create', '2024-05-01 12:00:00')");
  }
  // Frees the lock in case a test failed before the reset in SetUp.
  void TearDown() override { app::sync::_reset_push_lock_for_tests(); }

  // Declared first, so it is in place before the server is constructed; pushed rows without
  // timestamps get this instant as created_at and updated_at.
  testsupport::TestClock clock{testsupport::day_noon(2024, 5, 1)};  // defaults to 1714564800000
  testsupport::AppServer server;
  std::unique_ptr<httplib::Client> http = server.client();
  // Opens the server's own database file so SetUp can write rows no push would.
  testsupport::DbFile db{server.db_path()};
};

// ASSERT_TRUE returns only from this helper, so a missing answer ends the check here while the
// test goes on.
void expect_json_answer(const httplib::Result& r, const std::string& expected) {
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(r->body, expected);
}

TEST_F(AnswerBytesTest, FetchOfTheWholeRange) {
  expect_json_answer(
      http->Post("/api/sync/fetch", R"({"from_version":0,"to_version":9223372036854775807})",
                 "application/json"),
      R"j({"folders":[)j"
      R"j({"created_at":1714564800000,"id":"f1","is_deleted":false,"parent_id":null,"title":"\u6587\u4ef6\u5939 \"\u4e00\"","title_pinyin":"wenjianjia","updated_at":1714564800000,"version":1},)j"
      R"j({"created_at":9223372036854775807,"id":"f2","is_deleted":false,"parent_id":"f1","title":"\u0000\u7a7a\u5b57\u7b26 \u5f15\u53f7\"\u53cd\u659c\u6760\\\u659c\u6760/ \u0001\b\t\n\f\r\u001f\u007f \u4e2d\u6587\u7b14\u8bb0\u2028\uffff \ud83d\ude00\ud83d\udcdd","title_pinyin":"","updated_at":1714560000001,"version":2},)j"
      R"j({"created_at":1,"id":"f-big","is_deleted":false,"parent_id":null,"title":"big","title_pinyin":"","updated_at":2,"version":9007199254740993}],"note_tags":[)j"
      R"j({"is_deleted":false,"note_id":"\u7b14\u8bb0-\ud83d\ude00","tag_id":"t1","version":8},)j"
      R"j({"is_deleted":true,"note_id":"n-hash","tag_id":"t1","version":9}],"notes":[)j"
      R"j({"content":"\u0000\u7a7a\u5b57\u7b26 \u5f15\u53f7\"\u53cd\u659c\u6760\\\u659c\u6760/ \u0001\b\t\n\f\r\u001f\u007f \u4e2d\u6587\u7b14\u8bb0\u2028\uffff \ud83d\ude00\ud83d\udcdd","content_hash":"1d378dd8827e297844fe0f01785a2483afd786c9bc0dd43c822ed6d62be7f770","created_at":9007199254740993,"folder_id":"f2","id":"\u7b14\u8bb0-\ud83d\ude00","is_deleted":false,"title":"\u6807\u9898\ttab","title_pinyin":"","updated_at":1714560000000,"version":3},)j"
      R"j({"content":"\u5e26\u54c8\u5e0c\u7684\u6b63\u6587 \ud83c\udf0f \"quoted\" \\ end","content_hash":"beb37f4dd80defd7f5db1c681b546c80569407ead6ceb2de6e749927cadf2aba","created_at":1714564800000,"folder_id":"f1","id":"n-hash","is_deleted":false,"title":"hash","title_pinyin":"","updated_at":1714564800000,"version":4},)j"
      R"j({"content":null,"content_hash":"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855","created_at":1714564800000,"folder_id":null,"id":"n-null","is_deleted":false,"title":"","title_pinyin":"","updated_at":1714564800000,"version":5},)j"
      R"j({"content":"","content_hash":"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855","created_at":1714564800000,"folder_id":"","id":"n-gone","is_deleted":true,"title":"x","title_pinyin":"","updated_at":1714560000000,"version":6},)j"
      R"j({"content":"\u4e2d\ufffd","content_hash":"b33e05273724e2580236d7f4dcaed908e14aefe5eed7d9ca1e98cf91e42dc854","created_at":1714560000000,"folder_id":"f1","id":"n-odd","is_deleted":2,"title":"A\ufffdB\ufffd(","title_pinyin":"","updated_at":"2024-05-01 10:00:00","version":101}],"resources":[)j"
      R"j({"binary_ready":false,"created_at":1714564800000,"file_path":"","file_size":0,"filename":"\u56fe\u7247 \"1\".png","id":"r-gone","is_deleted":true,"mime_type":null,"updated_at":1714564800000,"version":10},)j"
      R"j({"binary_ready":true,"created_at":1714560000000,"file_path":"docs/\u8d44\u6599.pdf","file_size":9007199254740993,"filename":"\u8d44\u6599.pdf","id":"r-ready","is_deleted":false,"mime_type":"application/pdf","updated_at":1714560000001,"version":100}],"status":"success","tags":[)j"
      R"j({"created_at":1714564800000,"id":"t1","is_deleted":false,"name":"\u6807\u7b7e\\\"","name_pinyin":"biaoqian","updated_at":1714564800000,"version":7},)j"
      R"j({"created_at":-5,"id":"t-neg","is_deleted":false,"name":"neg","name_pinyin":"","updated_at":0,"version":102}]})j");
}

// Versions 1 to 11 follow the order of the pushed body: folders, notes, tags, note_tags,
// resources. A deleted item or an unbind gives "delete", and a note_tag id joins note and tag with
// "|".
TEST_F(AnswerBytesTest, DeltaFromZero) {
  expect_json_answer(
      http->Get("/api/sync/delta?last_version=0"),
      R"j({"changes":[)j"
      R"j({"action":"create","item_id":"f1","item_type":"folder","version":1},)j"
      R"j({"action":"create","item_id":"f2","item_type":"folder","version":2},)j"
      R"j({"action":"create","item_id":"\u7b14\u8bb0-\ud83d\ude00","item_type":"note","version":3},)j"
      R"j({"action":"create","item_id":"n-hash","item_type":"note","version":4},)j"
      R"j({"action":"create","item_id":"n-null","item_type":"note","version":5},)j"
      R"j({"action":"delete","item_id":"n-gone","item_type":"note","version":6},)j"
      R"j({"action":"create","item_id":"t1","item_type":"tag","version":7},)j"
      R"j({"action":"create","item_id":"\u7b14\u8bb0-\ud83d\ude00|t1","item_type":"note_tag","version":8},)j"
      R"j({"action":"delete","item_id":"n-hash|t1","item_type":"note_tag","version":9},)j"
      R"j({"action":"delete","item_id":"r-gone","item_type":"resource","version":10},)j"
      R"j({"action":"create","item_id":"r-wait","item_type":"resource","version":11},)j"
      R"j({"action":"create","item_id":"f-big","item_type":"folder","version":9007199254740993}],"current_server_version":9007199254740993,"status":"success"})j");
}

TEST_F(AnswerBytesTest, EmptyAnswers) {
  const std::string fetch_none =
      R"({"folders":[],"note_tags":[],"notes":[],"resources":[],"status":"success","tags":[]})";
  struct Case {
    const char* what;
    httplib::Result answer;
    std::string expected;
  };
  // All three requests are sent while the array is built, before any check runs; a fetch with no
  // versions given answers the same empty lists as an empty range.
  Case cases[] = {
      {"fetch of an empty range",
       http->Post("/api/sync/fetch", R"({"from_version":11,"to_version":11})", "application/json"),
       fetch_none},
      {"fetch of an empty object", http->Post("/api/sync/fetch", "{}", "application/json"), fetch_none},
      {"delta at the head", http->Get("/api/sync/delta?last_version=9007199254740993"),
       R"({"changes":[],"current_server_version":9007199254740993,"status":"success"})"},
  };
  for (const auto& c : cases) {
    // Labels any failure with the name of its case.
    SCOPED_TRACE(c.what);
    expect_json_answer(c.answer, c.expected);
  }
}

}  // namespace
