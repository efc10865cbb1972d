// The console pages over HTTP, read the way a browser shows them: the dashboard's figures,
// the password page and the table browser with its search, sort and paging.
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "storage/changelog.h"
#include "storage/database.h"
#include "storage/models.h"
#include "support/app_server.h"
#include "support/db_file.h"
#include "text.h"

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::AppServer;
using testsupport::DbFile;

namespace {

// &amp; is handled last, so "&amp;lt;" becomes "&lt;" and not "<". Each search resumes after the
// inserted text, so nothing is replaced twice.
std::string unescape(std::string s) {
  const std::pair<std::string, std::string> entities[] = {
      {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}, {"&amp;", "&"}};
  for (const auto& [from, to] : entities)
    for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
      s.replace(at, from.size(), to);
  return s;
}

// The text after `open` up to `close`; "" when `open` is absent.
std::string between(const std::string& s, const std::string& open, const std::string& close,
                    size_t from = 0) {
  auto a = s.find(open, from);
  if (a == std::string::npos) return "";
  a += open.size();
  // When close is missing, find returns npos and substr runs to the end of s.
  return s.substr(a, s.find(close, a) - a);
}

// Each figure sits in the element with id stat-<key>, up to the next </div>.
std::string stat(const std::string& html, const std::string& key) {
  return between(html, "id=\"stat-" + key + "\">", "</div>");
}

// The cells of each row of the table browser, as a user reads them.
std::vector<std::vector<std::string>> rows_of(const std::string& html) {
  const std::string body = between(html, "<tbody>", "</tbody>");
  std::vector<std::vector<std::string>> rows;
  // Each row is read from its own <tr>. Rows with class "empty" are skipped, so a page without
  // data gives no rows.
  for (auto tr = body.find("<tr>"); tr != std::string::npos; tr = body.find("<tr>", tr + 1)) {
    const std::string row = between(body, "<tr>", "</tr>", tr);
    if (row.find("class=\"empty\"") != std::string::npos) continue;
    std::vector<std::string> cells;
    for (auto td = row.find("<td"); td != std::string::npos; td = row.find("<td", td + 1))
      cells.push_back(unescape(between(row, ">", "</td>", td)));
    rows.push_back(cells);
  }
  return rows;
}

std::vector<std::string> column_of(const std::string& html, size_t index) {
  std::vector<std::string> out;
  for (const auto& row : rows_of(html)) out.push_back(row.at(index));
  return out;
}

std::vector<std::string> headings_of(const std::string& html) {
  const std::string head = between(html, "<thead>", "</thead>");
  std::vector<std::string> out;
  for (auto th = head.find("<th"); th != std::string::npos; th = head.find("<th", th + 1)) {
    // Each heading's name is its link text up to the first space; anything after the space is
    // dropped.
    std::string name = between(head, "\">", "</a>", head.find("<a ", th));
    out.push_back(name.substr(0, name.find(' ')));
  }
  return out;
}

class ConsoleTest : public ::testing::Test {
 protected:
  // Sends no password, so it is served only while none is set.
  std::string page(const std::string& path, int expected_status = 200) {
    auto res = server.client()->Get(path);
    EXPECT_TRUE(res);
    if (!res) return "";
    EXPECT_EQ(res->status, expected_status) << path;
    return res->body;
  }
  // Fills every column a note needs; extra overrides or adds columns such as is_deleted, content
  // or folder_id.
  void note(const std::string& id, const json& title, json extra = json::object()) {
    json row = {{"id", id},        {"title", title},  {"version", 1},
                {"is_deleted", 0}, {"created_at", 1}, {"updated_at", 1}};
    row.update(extra);
    db.insert("notes", row);
  }

  // Declared before db, so the server is built first and db opens the file the server created.
  AppServer server{testsupport::install_console_template};
  DbFile db{server.db_path()};
};

}  // namespace

TEST_F(ConsoleTest, DashboardShowsEveryFigure) {
  std::string html = page("/");
  for (const char* key :
       {"notes", "folders", "tags", "resources", "change_logs", "max_version", "today_changelog_count"})
    EXPECT_EQ(stat(html, key), "0") << key;
  EXPECT_NE(stat(html, "sync_password_set").find("未设置"), std::string::npos);
  EXPECT_NE(html.find("data-consistent=\"true\""), std::string::npos);

  note("n1", "live");
  note("n2", "gone", {{"is_deleted", 1}});  // tombstones count
  db.insert("folders", {{"id", "f1"}, {"title", "f"}, {"version", 0}, {"created_at", 1}, {"updated_at", 1}});
  db.insert("tags", {{"id", "t1"}, {"name", "t"}, {"version", 0}, {"created_at", 1}, {"updated_at", 1}});
  db.insert("tags", {{"id", "t2"}, {"name", "u"}, {"version", 0}, {"created_at", 1}, {"updated_at", 1}});
  db.insert("resources", {{"id", "r1"},
                          {"filename", "a"},
                          {"file_path", "a"},
                          {"file_size", 0},
                          {"version", 0},
                          {"binary_ready", 0},
                          {"created_at", 1},
                          {"updated_at", 1}});
  db.insert("note_tags", {{"note_id", "n1"}, {"tag_id", "t1"}, {"version", 0}});
  const std::string now = app::storage::_now_local_datetime_str();
  // One change-log row is on a fixed past date and two are now. That gives today's count 2, the
  // total 3 and max_version 9.
  for (auto [version, created] : {std::pair<int, std::string>{3, "2001-01-01 10:00:00"}, {9, now}, {5, now}})
    db.insert("change_logs", {{"version", version},
                              {"item_id", "x"},
                              {"item_type", "note"},
                              {"action", "create"},
                              {"created_at", created}});
  // The password is set after the inserts, so the second read of the dashboard must send it.
  server.client()->Post("/api/system/sync_password", R"({"password": "pw"})", "application/json");

  html = server.client()->Get("/", {{"X-Sync-Password", "pw"}})->body;
  const std::pair<const char*, const char*> expected[] = {{"notes", "2"},
                                                          {"folders", "1"},
                                                          {"tags", "2"},
                                                          {"resources", "1"},
                                                          {"change_logs", "3"},
                                                          {"max_version", "9"},
                                                          {"today_changelog_count", "2"}};
  for (const auto& [key, value] : expected) EXPECT_EQ(stat(html, key), value) << key;
  EXPECT_NE(stat(html, "sync_password_set").find("已设置"), std::string::npos);
}

TEST(ConsoleStartupCheck, DashboardShowsAFailedCheckWithItsText) {
  // The database is prepared before start with a note at version 5 and no change-log rows. The
  // dashboard still answers 200 and shows the check's failure text.
  AppServer server([](const fs::path& base) {
    testsupport::install_console_template(base);
    fs::create_directories(base / "instance");
    auto conn = app::storage::Connection::open(base / "instance" / "sync_server.db", 1000);
    for (const auto* model : app::storage::all_models()) conn->exec(model->create_sql());
    conn->exec(
        "INSERT INTO notes (id, title, version, is_deleted, created_at, updated_at) VALUES ('n1', 't', 5, 0, "
        "1, 1)");
    conn->close();
  });
  auto res = server.client()->Get("/");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_NE(res->body.find("data-consistent=\"false\""), std::string::npos);
  EXPECT_EQ(unescape(between(res->body, "<pre id=\"consistency-error\">", "</pre>")),
            "Version mismatch: Entity version (5) is ahead of ChangeLog (0).");
}

TEST_F(ConsoleTest, PasswordPageShowsThePasswordEscaped) {
  std::string html = page("/password");
  // With no password, the span is present but empty and hidden.
  EXPECT_NE(html.find("<span class=\"secret\" id=\"current-password\" hidden></span>"), std::string::npos);

  const std::string pw = "<b>&\"'x";
  server.client()->Post("/api/system/sync_password", json{{"password", pw}}.dump(), "application/json");
  html = server.client()->Get("/password", {{"X-Sync-Password", pw}})->body;
  // All five HTML specials are escaped, the apostrophe included.
  EXPECT_EQ(between(html, "id=\"current-password\" >", "</span>"), "&lt;b&gt;&amp;&quot;&apos;x");
  EXPECT_EQ(html.find("<b>&"), std::string::npos);
}

TEST_F(ConsoleTest, TableKeysAreExactAndHeadingsFollowTheDeclaredColumns) {
  // Table keys match exactly. Another case, a trailing blank or semicolon, an unknown name and
  // sqlite_master all get the same 404 text.
  for (const char* key : {"Notes", "nope", "sqlite_master", "notes ", "notes;"}) {
    SCOPED_TRACE(key);
    auto res = server.client()->Get(std::string("/data/") + app::text::percent_encode(key));
    EXPECT_TRUE(res);
    if (!res) continue;
    EXPECT_EQ(res->status, 404);
    EXPECT_EQ(res->body, "Table not found");
  }
  for (const auto* model : app::storage::all_models()) {
    SCOPED_TRACE(model->table);
    EXPECT_EQ(headings_of(page("/data/" + model->table)), model->column_names());
  }
}

TEST_F(ConsoleTest, PagingCutsFifteenRowsAndFallsBackToPageOne) {
  // 32 rows at 15 per page make 3 pages of 15, 15 and 2.
  for (int i = 0; i < 32; ++i) note("n" + std::to_string(100 + i), "t");
  struct Case {
    std::string arg;
    std::string page_shown;
    size_t rows;
    std::string first_id;
  } cases[] = {{"", "1", 15, "n100"},
               {"0", "1", 15, "n100"},
               {"-3", "1", 15, "n100"},
               {"abc", "1", 15, "n100"},
               {"2", "2", 15, "n115"},
               {" 3 ", "3", 2, "n130"},
               {"4", "4", 0, ""},
               {"0004", "4", 0, ""},
               // Past the last page is empty, whatever the number's size, and shown as asked.
               {"614891469123651721", "614891469123651721", 0, ""},
               {"9223372036854775807", "9223372036854775807", 0, ""},
               {"99999999999999999999", "99999999999999999999", 0, ""},
               {"-99999999999999999999", "1", 15, "n100"}};
  for (const auto& c : cases) {
    SCOPED_TRACE("page=" + c.arg);
    const std::string html = page("/data/notes?page=" + app::text::percent_encode(c.arg));
    auto ids = column_of(html, 0);
    EXPECT_EQ(ids.size(), c.rows);
    if (!ids.empty()) {
      EXPECT_EQ(ids.front(), c.first_id);
    }
    // Every case, past the end included, shows the page asked for out of 3 pages and the total of
    // 32.
    EXPECT_NE(html.find("第 " + c.page_shown + " / 3 页"), std::string::npos);
    EXPECT_NE(html.find("共 32 条"), std::string::npos);
  }
  // A page far past the end is empty, not an error.
  EXPECT_TRUE(rows_of(page("/data/notes?page=9223372036854775807")).empty());
  // Its previous page is the number below it, also beyond 64 bits.
  for (const auto& [asked, previous] :
       {std::pair<std::string, std::string>{"10000000000000000000", "9999999999999999999"},
        {"9223372036854775808", "9223372036854775807"}}) {
    const std::string html = page("/data/notes?page=" + asked);
    // The previous link is the asked page minus one, even beyond 64 bits. It carries the empty
    // search and sort and the default asc.
    EXPECT_NE(html.find("?page=" + previous + "&amp;search=&amp;sort=&amp;dir=asc\" rel=\"prev\""),
              std::string::npos)
        << asked;
  }
}

TEST_F(ConsoleTest, CellsHoldTheWholeStoredValue) {
  // Grows past 100000 bytes, mixing 3-byte characters, markup, an entity and a newline.
  std::string huge;
  while (huge.size() < 100000) huge += "长文本 <b>&amp;\"'\n";
  struct Case {
    std::string content;
    bool folded;
  } cases[] = {{std::string(240, 'x'), false}, {std::string(241, 'x'), true}, {huge + "END", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content.size());
    note("n1", "t", {{"content", c.content}});
    const std::string html = page("/data/notes");
    const std::string shown = column_of(html, 3).at(0);
    if (c.folded) {
      EXPECT_EQ(shown, "<div class=\"fold\" tabindex=\"0\" title=\"点击展开或收起\">" + c.content + "</div>");
    } else {
      EXPECT_EQ(shown, c.content);
    }
    EXPECT_EQ(html.find("<b>&"), std::string::npos);  // escaped
    // Empties notes, so the next case can insert n1 again.
    db.exec("DELETE FROM notes");
  }
}

TEST_F(ConsoleTest, QueryTextsLoseUnicodeWhiteSpaceAround) {
  // Search, sort and dir lose Unicode spaces such as U+3000, U+00A0, U+2003 and U+2028. dir is
  // matched in any case, and a search of spaces alone matches every row.
  for (int i = 0; i < 3; ++i) note("n" + std::to_string(i), i == 1 ? "苹果 b" : "梨 " + std::to_string(i));
  struct Case {
    std::string search, sort, dir;
    std::string search_shown;
    std::vector<std::string> ids;
  } cases[] = {
      {"\u3000苹果", "", "", "苹果", {"n1"}},  // the ideographic space of Chinese input methods
      {"\u00a0苹果\u2003\t", "", "", "苹果", {"n1"}},
      {"\u3000\u3000", "", "", "", {"n0", "n1", "n2"}},
      {"", "\u3000title\u3000", "\u3000DESC\u00a0", "", {"n1", "n2", "n0"}},
      {"梨\u3000", "title", "desc\u2028", "梨", {"n2", "n0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("search=" + c.search + " sort=" + c.sort + " dir=" + c.dir);
    const std::string html =
        page("/data/notes?search=" + app::text::percent_encode(c.search) +
             "&sort=" + app::text::percent_encode(c.sort) + "&dir=" + app::text::percent_encode(c.dir));
    EXPECT_EQ(column_of(html, 0), c.ids);
    EXPECT_EQ(unescape(between(html, "id=\"search-input\" value=\"", "\"")), c.search_shown);
  }
}

TEST_F(ConsoleTest, SearchIsABoundLikePatternOverEveryColumn) {
  note("a", "100% pure");
  note("b", "a_c");
  note("c", "abc");
  note("d", "O'Brien", {{"content", "<script>alert(1)</script>"}});
  note("e", "plain", {{"folder_id", "XYZ"}});
  note("f", "100 items");
  // ASCII case is ignored ("ABC" finds "abc"), every column is searched ("xyz" finds a folder_id),
  // and a backslash is an ordinary character that no row holds.
  struct Case {
    std::string search;
    std::vector<std::string> ids;
  } cases[] = {
      // "%" and "_" keep their wildcard meaning; the text never becomes part of the statement.
      {"%", {"a", "b", "c", "d", "e", "f"}},
      {"_", {"a", "b", "c", "d", "e", "f"}},
      {"a_c", {"b", "c"}},
      {"100%", {"a", "f"}},
      {"') OR 1=1 --", {}},
      {"'", {"d"}},
      {"ABC", {"c"}},
      {" xyz ", {"e"}},
      {"<script>", {"d"}},
      {"100", {"a", "f"}},
      {"\\", {}},
      {"nothing", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("search=" + c.search);
    const std::string html = page("/data/notes?search=" + app::text::percent_encode(c.search));
    EXPECT_EQ(column_of(html, 0), c.ids);
    // The search box shows the trimmed text, escaped, whatever it matched.
    EXPECT_EQ(unescape(between(html, "id=\"search-input\" value=\"", "\"")),
              std::string(app::text::trim(c.search)));
  }
  // Stored text is shown, never run.
  const std::string html = page("/data/notes?search=d");
  EXPECT_EQ(html.find("<script>alert"), std::string::npos);
  EXPECT_NE(html.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
}

TEST_F(ConsoleTest, SortTakesOnlyAColumnOfTheTable) {
  note("n1", "b");
  note("n2", "c", {{"folder_id", "2"}});
  note("n3", "a", {{"folder_id", "1"}});
  // A sort applies only when the trimmed name is exactly a column of notes. dir is then desc in
  // any case, or asc for anything else, and NULL comes first on asc. Any other sort keeps the
  // stored order.
  struct Case {
    std::string sort, dir;
    std::vector<std::string> ids;
  } cases[] = {
      {"title", "", {"n3", "n1", "n2"}},
      {" title ", " DESC ", {"n2", "n1", "n3"}},
      {"title", "down", {"n3", "n1", "n2"}},
      {"folder_id", "asc", {"n1", "n3", "n2"}},  // NULL first
      {"folder_id", "desc", {"n2", "n3", "n1"}},
      {"Title", "desc", {"n1", "n2", "n3"}},  // not a column: stored order
      {"name", "desc", {"n1", "n2", "n3"}},   // a column of another table
      {"title; DROP TABLE notes", "asc", {"n1", "n2", "n3"}},
      {"\"title\"", "desc", {"n1", "n2", "n3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("sort=" + c.sort + " dir=" + c.dir);
    const std::string html = page("/data/notes?sort=" + app::text::percent_encode(c.sort) +
                                  "&dir=" + app::text::percent_encode(c.dir));
    EXPECT_EQ(column_of(html, 0), c.ids);
    // The requested sort is carried on by the search form, also when it names no column.
    EXPECT_EQ(unescape(between(html, "name=\"sort\" value=\"", "\"")), std::string(app::text::trim(c.sort)));
  }
  // All three rows remain, so the sort text never ran as part of the statement.
  EXPECT_EQ(db.count("notes"), 3);
}
