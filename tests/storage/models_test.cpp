// The seven tables as created in a database file, and the defaults applied on insert.
#include "storage/models.h"

#include <gtest/gtest.h>

#include <map>

#include "clock.h"
#include "storage/changelog.h"
#include "support/temp_dir.h"

namespace {

using namespace app::storage;
using nlohmann::json;

// Each test gets a fresh database file in its own temporary folder. SetUp binds it and creates the
// tables with create_all before the test body runs.
class ModelsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    database.bind("sqlite:///" + (dir / "models.db").string());
    UnitOfWork setup(database);
    create_all(setup);
  }
  // Passes an empty function to undo the fixed clock that
  // InsertAppliesTheModelDefaultsAtInsertTime installs, so no later test sees a frozen time.
  void TearDown() override { app::clock::set_now_for_tests({}); }

  // "name TYPE [NN] [PKn] [DEFAULT x]" per column, in table order.
  std::vector<std::string> table_info(const std::string& table) {
    // table_info opens its own UnitOfWork, apart from any the calling test holds.
    UnitOfWork uow(database);
    std::vector<std::string> out;
    for (auto& r : uow.query("SELECT * FROM pragma_table_info(?) ORDER BY cid", {table})) {
      std::string s = r["name"].get<std::string>() + " " + r["type"].get<std::string>();
      if (r["notnull"] == 1) s += " NN";
      // pk is the column's 1-based place in the primary key and 0 outside it, so note_tags reads
      // "note_id ... PK1" and "tag_id ... PK2".
      if (r["pk"] != 0) s += " PK" + std::to_string(r["pk"].get<int>());
      // dflt_value is dumped as JSON, so a text default would show quoted. No expected column
      // carries DEFAULT, which shows that defaults come from the models and not from the SQL.
      if (!r["dflt_value"].is_null()) s += " DEFAULT " + r["dflt_value"].dump();
      out.push_back(s);
    }
    return out;
  }

  testsupport::TempDir dir{"qs-storage-models"};
  Database database;
};

TEST_F(ModelsTest, TablesAreCreatedAsDeclaredWithoutSqlDefaults) {
  // The tables in the file, each with its columns in declaration order, in the same "name TYPE
  // [NN] [PKn]" form that table_info builds.
  const std::map<std::string, std::vector<std::string>> expected = {
      {"folders",
       {"id VARCHAR(20) NN PK1", "title VARCHAR(255) NN", "title_pinyin VARCHAR(16)", "parent_id VARCHAR(20)",
        "version INTEGER NN", "is_deleted BOOLEAN", "created_at BIGINT NN", "updated_at BIGINT NN"}},
      {"notes",
       {"id VARCHAR(20) NN PK1", "title VARCHAR(255) NN", "title_pinyin VARCHAR(16)", "content TEXT",
        "folder_id VARCHAR(20)", "version INTEGER NN", "is_deleted BOOLEAN", "created_at BIGINT NN",
        "updated_at BIGINT NN"}},
      {"tags",
       {"id VARCHAR(20) NN PK1", "name VARCHAR(100) NN", "name_pinyin VARCHAR(16)", "version INTEGER NN",
        "is_deleted BOOLEAN", "created_at BIGINT NN", "updated_at BIGINT NN"}},
      {"note_tags",
       {"note_id VARCHAR(20) NN PK1", "tag_id VARCHAR(20) NN PK2", "version INTEGER NN",
        "is_deleted BOOLEAN"}},
      {"resources",
       {"id VARCHAR(20) NN PK1", "filename VARCHAR(255) NN", "file_path VARCHAR(512) NN",
        "file_size INTEGER NN", "mime_type VARCHAR(100)", "version INTEGER NN", "is_deleted BOOLEAN",
        "binary_ready BOOLEAN NN", "created_at BIGINT NN", "updated_at BIGINT NN"}},
      {"change_logs",
       {"version INTEGER NN PK1", "item_id VARCHAR(20) NN", "item_type VARCHAR(20) NN",
        "action VARCHAR(10) NN", "created_at VARCHAR(19)"}},
      {"system_settings", {"key VARCHAR(64) NN PK1", "value TEXT NN"}},
  };
  UnitOfWork uow(database);
  auto tables = uow.query("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name");
  ASSERT_EQ(tables.size(), expected.size());  // no sqlite_sequence: no AUTOINCREMENT
  for (const auto& [table, columns] : expected) {
    EXPECT_EQ(table_info(table), columns) << table;
  }
  // The models list the same columns in the same order.
  for (const Model* m : all_models()) {
    std::vector<std::string> names;
    // The column name is the text up to the first space, e.g. "title_pinyin VARCHAR(16)" gives
    // "title_pinyin". expected.at throws if a model names a table the map lacks.
    for (const auto& c : expected.at(m->table)) names.push_back(c.substr(0, c.find(' ')));
    EXPECT_EQ(m->column_names(), names) << m->table;
  }
}

TEST_F(ModelsTest, VersionIndexesExistAndNothingElseIsIndexedByHand) {
  UnitOfWork uow(database);
  // The five tables that carry version each get one plain index on it. change_logs and
  // system_settings must have no hand-made index at all.
  const std::map<std::string, std::string> version_index = {{"folders", "idx_folders_version"},
                                                            {"notes", "idx_notes_version"},
                                                            {"tags", "idx_tags_version"},
                                                            {"note_tags", "idx_note_tags_version"},
                                                            {"resources", "idx_resources_version"},
                                                            {"change_logs", ""},
                                                            {"system_settings", ""}};
  for (const auto& [table, index] : version_index) {
    std::vector<std::string> created;  // origin "c": CREATE INDEX, not a key's own index
    for (auto& r : uow.query("SELECT * FROM pragma_index_list(?)", {table})) {
      // Primary-key and unique-constraint indexes carry another origin and are skipped, so only
      // hand-made indexes are counted.
      if (r["origin"] != "c") continue;
      created.push_back(r["name"]);
      EXPECT_EQ(r["unique"], 0);
      auto cols = uow.query("SELECT name FROM pragma_index_info(?)", {r["name"]});
      EXPECT_EQ(cols.size(), 1u);
      // Stops before reading cols[0] when the expectation above has already failed, so an index of
      // zero or several columns is never indexed blindly.
      if (cols.size() != 1u) continue;
      EXPECT_EQ(cols[0]["name"], "version");
    }
    // An empty name in the map stands for no index, so that table is compared against an empty
    // vector.
    EXPECT_EQ(created, index.empty() ? std::vector<std::string>{} : std::vector<std::string>{index}) << table;
  }
}

TEST_F(ModelsTest, CreateAllLeavesExistingTablesAndRowsAlone) {
  {
    UnitOfWork uow(database);
    uow.exec_raw("DROP TABLE tags");
    // The replaced tags table has two columns and no NOT NULL, as a file made by an older schema
    // would. create_all must keep it as it is.
    uow.exec_raw("CREATE TABLE tags (id VARCHAR(20) PRIMARY KEY, name VARCHAR(100))");  // an older shape
    uow.execute(
        "INSERT INTO folders (id, title, version, created_at, updated_at) VALUES ('f1', 't', 0, 1, 1)");
    // Committed so the folders row is already in the file before create_all runs on a new
    // UnitOfWork.
    uow.commit();
  }
  UnitOfWork uow(database);
  create_all(uow);
  EXPECT_FALSE(uow.in_transaction());
  EXPECT_EQ(uow.scalar("SELECT count(*) FROM folders"), 1);
  // tags keeps exactly the two columns it was recreated with. No column is added and no NOT NULL
  // appears.
  EXPECT_EQ(table_info("tags"), (std::vector<std::string>{"id VARCHAR(20) PK1", "name VARCHAR(100)"}));
}

TEST_F(ModelsTest, InsertAppliesTheModelDefaultsAtInsertTime) {
  // 2024-03-05 12:34:56.789 UTC
  const auto t = app::clock::SystemTime(std::chrono::milliseconds(1709642096789));
  app::clock::set_now_for_tests([t] { return t; });
  // ms is the millisecond count behind t. It is expected in created_at and updated_at of every
  // model that has them.
  const std::int64_t ms = 1709642096789;
  // change_logs.created_at is a VARCHAR(19) of local time text shaped "YYYY-MM-DD HH:MM:SS". Its
  // hours depend on the machine's time zone, so the expectation is built with the same
  // format_local.
  const std::string local = app::clock::format_local(t, "%Y-%m-%d %H:%M:%S");

  struct Case {
    const Model* model;
    json given;
    json expected;  // the whole row as read back
  };
  // Each case gives a partial row. The expected row shows which columns took defaults: empty
  // pinyin texts, version 0, is_deleted false, binary_ready false, file_size 0 and timestamps of
  // ms. Given values such as Note's created_at 5, or Tag's version 7 and is_deleted true, survive.
  // ChangeLog's version comes back as 1, the first key of an empty change_logs.
  const std::vector<Case> cases = {
      {&Folder,
       {{"id", "f1"}, {"title", "F"}},
       {{"id", "f1"},
        {"title", "F"},
        {"title_pinyin", ""},
        {"parent_id", nullptr},
        {"version", 0},
        {"is_deleted", false},
        {"created_at", ms},
        {"updated_at", ms}}},
      {&Note,
       {{"id", "n1"}, {"title", "N"}, {"created_at", 5}},
       {{"id", "n1"},
        {"title", "N"},
        {"title_pinyin", ""},
        {"content", nullptr},
        {"folder_id", nullptr},
        {"version", 0},
        {"is_deleted", false},
        {"created_at", 5},
        {"updated_at", ms}}},
      {&Tag,
       {{"id", "t1"}, {"name", "T"}, {"is_deleted", true}, {"version", 7}},
       {{"id", "t1"},
        {"name", "T"},
        {"name_pinyin", ""},
        {"version", 7},
        {"is_deleted", true},
        {"created_at", ms},
        {"updated_at", ms}}},
      {&NoteTag,
       {{"note_id", "n1"}, {"tag_id", "t1"}},
       {{"note_id", "n1"}, {"tag_id", "t1"}, {"version", 0}, {"is_deleted", false}}},
      {&Resource,
       {{"id", "r1"}, {"filename", "a.png"}, {"file_path", "r1/a.png"}},
       {{"id", "r1"},
        {"filename", "a.png"},
        {"file_path", "r1/a.png"},
        {"file_size", 0},
        {"mime_type", nullptr},
        {"version", 0},
        {"is_deleted", false},
        {"binary_ready", false},
        {"created_at", ms},
        {"updated_at", ms}}},
      {&SystemSetting, {{"key", "sync_password"}}, {{"key", "sync_password"}, {"value", ""}}},
      {&ChangeLog,
       {{"item_id", "n1|t1"}, {"item_type", "note_tag"}, {"action", "create"}},
       {{"version", 1},
        {"item_id", "n1|t1"},
        {"item_type", "note_tag"},
        {"action", "create"},
        {"created_at", local}}},
  };
  UnitOfWork uow(database);
  // Each case is copied because insert writes the defaults into c.given, and cases is const.
  for (auto c : cases) {
    SCOPED_TRACE(c.model->table);
    insert(uow, *c.model, c.given);
    EXPECT_EQ(c.given, c.expected);  // defaults written back into the row
    json key;
    // The key is built from the model's primary_key names, so NoteTag's find uses both note_id and
    // tag_id and ChangeLog's uses version.
    for (const auto& k : c.model->primary_key) key[k] = c.expected[k];
    auto back = find(uow, *c.model, key);
    EXPECT_TRUE(back.has_value());
    // Skips the comparison when find returned nothing, so the empty optional is never
    // dereferenced.
    if (!back.has_value()) continue;
    EXPECT_EQ(*back, c.expected);
  }
  uow.commit();
}

TEST_F(ModelsTest, InsertAndUpdateRefuseBadRows) {
  UnitOfWork uow(database);
  json no_title = {{"id", "f1"}};
  EXPECT_THROW(insert(uow, Folder, no_title), DatabaseError);  // NOT NULL without default
  json no_id = {{"title", "x"}};
  // A missing id gets no default either, so the database's NOT NULL on the key refuses the row.
  EXPECT_THROW(insert(uow, Folder, no_id), DatabaseError);
  json typo = {{"id", "f1"}, {"title", "x"}, {"titel", "y"}};
  // An unknown column name raises std::invalid_argument rather than DatabaseError.
  EXPECT_THROW(insert(uow, Folder, typo), std::invalid_argument);
  EXPECT_THROW(update(uow, Folder, json{{"title", "x"}}), std::invalid_argument);  // no key
  // get takes one key value. NoteTag's key has two columns, so the call is refused.
  EXPECT_THROW(get(uow, NoteTag, "n1"), std::invalid_argument);
}

TEST_F(ModelsTest, UpdateWritesOnlyTheGivenColumnsAndFlagsReadAsBooleans) {
  UnitOfWork uow(database);
  json row = {{"id", "f1"}, {"title", "old"}, {"created_at", 10}, {"updated_at", 10}};
  insert(uow, Folder, row);
  // Only id, title and is_deleted are given. created_at and updated_at are not in the update.
  update(uow, Folder, json{{"id", "f1"}, {"title", "new"}, {"is_deleted", true}});
  auto back = get(uow, Folder, "f1");
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)["title"], "new");
  EXPECT_EQ((*back)["is_deleted"], true);
  EXPECT_EQ((*back)["updated_at"], 10);  // no column changes by itself
  // A missing row yields an empty optional rather than an exception.
  EXPECT_FALSE(get(uow, Folder, "missing").has_value());

  // A flag holding something other than 0/1 (raw SQL) comes back as stored.
  uow.execute("UPDATE folders SET is_deleted = 2 WHERE id = 'f1'");
  // Only 0 and 1 become booleans. The raw 2 here, and the NULL below, come back unchanged.
  EXPECT_EQ((*get(uow, Folder, "f1"))["is_deleted"], 2);
  uow.execute("UPDATE folders SET is_deleted = NULL WHERE id = 'f1'");
  EXPECT_TRUE((*get(uow, Folder, "f1"))["is_deleted"].is_null());
}

}  // namespace
