// The seven tables of the store: their columns as declared, the defaults applied on insert,
// and row access by key. Rows are JSON objects column -> value; flag columns read as
// true/false when they hold 0 or 1, every other value comes back as stored.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "database.h"

namespace app::storage {

enum class ColumnType { Text, Integer, BigInt, Boolean, LongText };
// Defaults belong to the data model, evaluated per row at insert; the SQL has none.
enum class Default { None, EmptyText, Zero, False, NowEpochMs, LocalDateTime, RowId };

struct Column {
  std::string name;
  ColumnType type;
  int length = 0;  // declared length of VARCHAR columns (not enforced)
  bool nullable = true;
  Default def = Default::None;
  bool primary_key = false;
  std::string sql_type() const;  // "VARCHAR(20)", "INTEGER", "BIGINT", "BOOLEAN", "TEXT"
};

struct Model {
  std::string class_name;  // "Folder"
  std::string table;       // "folders"
  std::vector<Column> columns;  // in declared order
  std::vector<std::string> primary_key;
  std::string version_index;  // "" for tables without one

  bool has_column(std::string_view name) const;
  const Column* column(std::string_view name) const;
  std::vector<std::string> column_names() const;
  // CREATE TABLE IF NOT EXISTS with the declared types, nullability and keys, no defaults.
  std::string create_sql() const;
};

// `name` as an SQL identifier in double quotes (an inner double quote doubled), so that no
// table or column name is ever read as a keyword.
std::string quote_identifier(std::string_view name);

extern const Model Folder, Note, Tag, NoteTag, Resource, ChangeLog, SystemSetting;

// All seven, in declaration order.
const std::vector<const Model*>& all_models();

// Tables whose timestamps the migration rewrites, in order.
inline constexpr std::array<std::string_view, 4> ENTITY_TIMESTAMP_TABLES = {"folders", "notes", "tags",
                                                                              "resources"};
// (index, table) pairs of the five version indexes, in order.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 5> VERSION_INDEXES = {{
    {"idx_folders_version", "folders"},
    {"idx_notes_version", "notes"},
    {"idx_tags_version", "tags"},
    {"idx_note_tags_version", "note_tags"},
    {"idx_resources_version", "resources"},
}};

// Creates every missing table and its version index; existing tables are left unchanged.
// Runs in one transaction of its own and commits it, or inside the caller's open one.
void create_all(UnitOfWork& uow);

// Converts a raw result row of this model's table to model form (flags as booleans).
Row from_db(const Model& model, Row raw);

// The row whose primary key columns equal those of `key` (an object), or nothing.
std::optional<Row> find(UnitOfWork& uow, const Model& model, const Row& key);
// Shortcut for single-key tables.
std::optional<Row> get(UnitOfWork& uow, const Model& model, const Value& id);

// Inserts `row`, first filling every column it lacks with its model default (written back
// into `row`, including an assigned row id). A NOT NULL column left null fails with
// DatabaseError, as the database refuses it. Opens the write transaction when none is open.
// A member that names no column of the model throws std::invalid_argument.
void insert(UnitOfWork& uow, const Model& model, Row& row);
// Writes every non-key column present in `row` to the row with the same key (a missing key
// column or a member that names no column throws std::invalid_argument).
void update(UnitOfWork& uow, const Model& model, const Row& row);

}  // namespace app::storage
