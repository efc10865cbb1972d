/*
 * Builds the SQL for the seven table models and runs keyed reads and writes through a UnitOfWork.
 * The small column helpers fill Column records, and make_model collects the primary key from the
 * columns flagged as keys. Every statement is put together from quoted identifiers, with values
 * passed as bound parameters in the same order as their placeholders. Defaults never reach the
 * SQL: insert writes them into the caller's row, and from_db turns stored 0 or 1 in boolean
 * columns back into false or true.
 */
#include "models.h"

#include <algorithm>
#include <stdexcept>

#include "changelog.h"

namespace app::storage {

namespace {

// Shorthands for the column kinds. Only key_text marks a primary key, flag always defaults to
// false, and timestamp is a NOT NULL BIGINT that defaults to the insert time in epoch
// milliseconds.
Column text(std::string name, int length, bool nullable, Default def = Default::None) {
  return Column{std::move(name), ColumnType::Text, length, nullable, def, false};
}
Column key_text(std::string name, int length) {
  return Column{std::move(name), ColumnType::Text, length, false, Default::None, true};
}
Column integer(std::string name, bool nullable, Default def) {
  return Column{std::move(name), ColumnType::Integer, 0, nullable, def, false};
}
Column flag(std::string name, bool nullable) {
  return Column{std::move(name), ColumnType::Boolean, 0, nullable, Default::False, false};
}
Column long_text(std::string name, bool nullable, Default def = Default::None) {
  return Column{std::move(name), ColumnType::LongText, 0, nullable, def, false};
}
Column timestamp(std::string name) {
  return Column{std::move(name), ColumnType::BigInt, 0, false, Default::NowEpochMs, false};
}

// The key follows the declared column order, so NoteTag's key is note_id then tag_id, and
// ChangeLog's is its version column.
Model make_model(std::string class_name, std::string table, std::vector<Column> columns,
                 std::string version_index) {
  Model m{std::move(class_name), std::move(table), std::move(columns), {}, std::move(version_index)};
  for (const auto& c : m.columns) {
    if (c.primary_key) m.primary_key.push_back(c.name);
  }
  return m;
}

// An unknown name gives false, so from_db leaves members that are not columns as they are.
bool is_boolean_column(const Model& model, const std::string& name) {
  const Column* c = model.column(name);
  return c && c->type == ColumnType::Boolean;
}

// Lists every column in declared order, for example SELECT "key", "value" FROM "system_settings".
std::string select_sql(const Model& model) {
  std::string sql = "SELECT ";
  bool first = true;
  for (const auto& c : model.columns) {
    if (!first) sql += ", ";
    sql += quote_identifier(c.name);
    first = false;
  }
  return sql + " FROM " + quote_identifier(model.table);
}

// Key values are appended to params in primary key order to match the ? marks, for example ` WHERE
// "note_id" = ? AND "tag_id" = ?` for NoteTag. Members of key that are not key columns are
// ignored.
std::string key_where(const Model& model, const Row& key, std::vector<Value>& params) {
  if (!key.is_object()) throw std::invalid_argument("key of " + model.table + " must be an object");
  std::string where;
  for (const auto& k : model.primary_key) {
    if (!key.contains(k))
      throw std::invalid_argument("key column " + k + " of " + model.table + " is missing");
    where += where.empty() ? " WHERE " : " AND ";
    where += quote_identifier(k) + " = ?";
    params.push_back(key.at(k));
  }
  return where;
}

// Checks member names only, not types or nullability, so an empty object passes.
void check_known_columns(const Model& model, const Row& row) {
  if (!row.is_object()) throw std::invalid_argument("a row of " + model.table + " must be an object");
  for (const auto& [name, value] : row.items()) {
    if (!model.has_column(name)) throw std::invalid_argument(model.table + " has no column " + name);
  }
}

}  // namespace

// Each inner double quote is doubled, so a"b becomes "a""b".
std::string quote_identifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// The final return is reached only for a value outside the listed enumerators.
std::string Column::sql_type() const {
  switch (type) {
    case ColumnType::Text:
      return "VARCHAR(" + std::to_string(length) + ")";
    case ColumnType::Integer:
      return "INTEGER";
    case ColumnType::BigInt:
      return "BIGINT";
    case ColumnType::Boolean:
      return "BOOLEAN";
    case ColumnType::LongText:
      return "TEXT";
  }
  return "TEXT";
}

bool Model::has_column(std::string_view name) const { return column(name) != nullptr; }

// A linear scan that returns the first match. The pointer stays valid while the model's columns
// vector is unchanged.
const Column* Model::column(std::string_view name) const {
  for (const auto& c : columns) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

std::vector<std::string> Model::column_names() const {
  std::vector<std::string> names;
  names.reserve(columns.size());
  for (const auto& c : columns) names.push_back(c.name);
  return names;
}

// For SystemSetting this gives the columns "key" VARCHAR(64) NOT NULL and "value" TEXT NOT NULL,
// then PRIMARY KEY ("key"). The comma after the last column is valid because the key clause always
// follows it.
std::string Model::create_sql() const {
  std::string sql = "CREATE TABLE IF NOT EXISTS " + quote_identifier(table) + " (";
  for (const auto& c : columns) {
    sql += "\n\t" + quote_identifier(c.name) + " " + c.sql_type();
    if (!c.nullable) sql += " NOT NULL";
    sql += ",";
  }
  // A single INTEGER key declared this way is SQLite's row id alias (no AUTOINCREMENT):
  // the change log's versions are the row ids.
  sql += "\n\tPRIMARY KEY (";
  for (std::size_t i = 0; i < primary_key.size(); ++i)
    sql += (i ? ", " : "") + quote_identifier(primary_key[i]);
  sql += ")\n)";
  return sql;
}

const Model Folder = make_model(
    "Folder", "folders",
    {key_text("id", 20), text("title", 255, false), text("title_pinyin", 16, true, Default::EmptyText),
     text("parent_id", 20, true), integer("version", false, Default::Zero), flag("is_deleted", true),
     timestamp("created_at"), timestamp("updated_at")},
    "idx_folders_version");

const Model Note = make_model(
    "Note", "notes",
    {key_text("id", 20), text("title", 255, false), text("title_pinyin", 16, true, Default::EmptyText),
     long_text("content", true), text("folder_id", 20, true), integer("version", false, Default::Zero),
     flag("is_deleted", true), timestamp("created_at"), timestamp("updated_at")},
    "idx_notes_version");

const Model Tag =
    make_model("Tag", "tags",
               {key_text("id", 20), text("name", 100, false),
                text("name_pinyin", 16, true, Default::EmptyText), integer("version", false, Default::Zero),
                flag("is_deleted", true), timestamp("created_at"), timestamp("updated_at")},
               "idx_tags_version");

const Model NoteTag = make_model("NoteTag", "note_tags",
                                 {key_text("note_id", 20), key_text("tag_id", 20),
                                  integer("version", false, Default::Zero), flag("is_deleted", true)},
                                 "idx_note_tags_version");

const Model Resource =
    make_model("Resource", "resources",
               {key_text("id", 20), text("filename", 255, false), text("file_path", 512, false),
                integer("file_size", false, Default::Zero), text("mime_type", 100, true),
                integer("version", false, Default::Zero), flag("is_deleted", true),
                flag("binary_ready", false), timestamp("created_at"), timestamp("updated_at")},
               "idx_resources_version");

// version defaults to RowId, so insert leaves it out when it is absent or null, and SQLite's
// assigned row id is written back into the row. created_at holds local date-time text up to 19
// characters long.
const Model ChangeLog =
    make_model("ChangeLog", "change_logs",
               {Column{"version", ColumnType::Integer, 0, false, Default::RowId, true},
                text("item_id", 20, false), text("item_type", 20, false), text("action", 10, false),
                text("created_at", 19, true, Default::LocalDateTime)},
               "");

const Model SystemSetting =
    make_model("SystemSetting", "system_settings",
               {key_text("key", 64), long_text("value", false, Default::EmptyText)}, "");

// Built on the first call and kept for the life of the program.
const std::vector<const Model*>& all_models() {
  static const std::vector<const Model*> models = {&Folder,   &Note,      &Tag,          &NoteTag,
                                                   &Resource, &ChangeLog, &SystemSetting};
  return models;
}

// A table's existence is checked in sqlite_master, not left to IF NOT EXISTS, so an index is only
// made together with a new table. An existing table that lacks its version index does not get one
// here.
void create_all(UnitOfWork& uow) {
  // One transaction of its own unless the caller has one open, so a failure leaves no
  // table without its index.
  const bool own = !uow.in_transaction();
  if (own) uow.begin_write();
  try {
    for (const Model* m : all_models()) {
      auto exists =
          uow.scalar("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?", {m->table});
      if (exists.get<std::int64_t>() > 0) continue;
      uow.exec_raw(m->create_sql());
      if (!m->version_index.empty()) {
        uow.exec_raw("CREATE INDEX IF NOT EXISTS " + quote_identifier(m->version_index) + " ON " +
                     quote_identifier(m->table) + " (\"version\")");
      }
    }
    if (own) uow.commit();
  } catch (...) {
    if (own) {
      try {
        // A failed rollback is swallowed so that the original exception is the one rethrown.
        uow.rollback();
      } catch (...) {
      }
    }
    throw;
  }
}

// Only integers in boolean columns are converted: 1 becomes true and 0 becomes false, while 2,
// null or text stay as stored.
Row from_db(const Model& model, Row raw) {
  for (auto& [name, value] : raw.items()) {
    if (!is_boolean_column(model, name) || !value.is_number_integer()) continue;
    auto v = value.get<std::int64_t>();
    if (v == 0 || v == 1) value = (v == 1);
  }
  return raw;
}

// If several rows match, only the first one returned is used.
std::optional<Row> find(UnitOfWork& uow, const Model& model, const Row& key) {
  std::vector<Value> params;
  std::string sql = select_sql(model) + key_where(model, key, params);
  auto rows = uow.query(sql, params);
  if (rows.empty()) return std::nullopt;
  return from_db(model, std::move(rows.front()));
}

std::optional<Row> get(UnitOfWork& uow, const Model& model, const Value& id) {
  // NoteTag is the only composite key among the seven models, so it is the one refused here.
  if (model.primary_key.size() != 1) throw std::invalid_argument(model.table + " has a composite key");
  return find(uow, model, Row{{model.primary_key.front(), id}});
}

void insert(UnitOfWork& uow, const Model& model, Row& row) {
  check_known_columns(model, row);
  // One reading of the clock per row, so created_at and updated_at agree.
  std::optional<std::int64_t> now_ms;
  std::optional<std::string> now_text;
  const Column* rowid = nullptr;
  std::string names, marks;
  std::vector<Value> params;
  // Columns are visited in declared order, and each included column adds one name, one mark and
  // one parameter in step. For example, Tag {"id":"t1","name":"x"} gains name_pinyin "", version 0
  // and is_deleted false, with created_at and updated_at set to the same millisecond.
  for (const auto& c : model.columns) {
    if (c.def == Default::RowId && (!row.contains(c.name) || row[c.name].is_null())) {
      rowid = &c;
      continue;
    }
    // Only an absent member gets a default. A member present as null is bound as null, except for
    // the RowId column.
    if (!row.contains(c.name)) {
      switch (c.def) {
        case Default::None:
          row[c.name] = nullptr;
          break;
        case Default::EmptyText:
          row[c.name] = "";
          break;
        case Default::Zero:
          row[c.name] = 0;
          break;
        case Default::False:
          row[c.name] = false;
          break;
        case Default::NowEpochMs:
          if (!now_ms) now_ms = _now_epoch_ms();
          row[c.name] = *now_ms;
          break;
        case Default::LocalDateTime:
          if (!now_text) now_text = _now_local_datetime_str();
          row[c.name] = *now_text;
          break;
        case Default::RowId:
          break;
      }
    }
    names += (names.empty() ? "" : ", ") + quote_identifier(c.name);
    marks += marks.empty() ? "?" : ", ?";
    params.push_back(row[c.name]);
  }
  std::string sql =
      "INSERT INTO " + quote_identifier(model.table) + " (" + names + ") VALUES (" + marks + ")";
  // names is empty only when every column was skipped, which only happens for a model whose sole
  // column is a RowId column.
  if (names.empty()) sql = "INSERT INTO " + quote_identifier(model.table) + " DEFAULT VALUES";
  uow.execute(sql, params);
  // Written back only after execute succeeds, so a failed insert leaves the row-id member unset.
  if (rowid) row[rowid->name] = uow.last_insert_rowid();
}

// Key columns never appear in SET. key_where appends their values after the SET values, in
// placeholder order: Tag {"id":"t1","version":3} gives SET "version" = ? WHERE "id" = ? with
// parameters [3, "t1"].
void update(UnitOfWork& uow, const Model& model, const Row& row) {
  check_known_columns(model, row);
  std::string set;
  std::vector<Value> params;
  for (const auto& c : model.columns) {
    if (c.primary_key || !row.contains(c.name)) continue;
    set += (set.empty() ? "" : ", ") + quote_identifier(c.name) + " = ?";
    params.push_back(row[c.name]);
  }
  // A row holding only key members returns here without checking that its key is complete.
  if (set.empty()) return;
  std::string sql = "UPDATE " + quote_identifier(model.table) + " SET " + set;
  sql += key_where(model, row, params);
  uow.execute(sql, params);
}

}  // namespace app::storage
